// The Controls tab of the Settings window.
#include "ui/controls_panel.hpp"

#include "ui/items.hpp"

namespace tazu::ui {

void controls_panel_contents(TazuApp&, UiContext&) {}

}  // namespace tazu::ui
