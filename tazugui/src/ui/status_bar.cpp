// Status bar at the bottom of the main window.
#include "ui/status_bar.hpp"

#include "ui/items.hpp"

namespace tazu::ui {

void status_bar_panel(TazuApp&, UiContext&) {}

}  // namespace tazu::ui
