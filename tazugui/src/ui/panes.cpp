// The source and preview panes of the central panel.
#include "ui/panes.hpp"

#include "ui/items.hpp"

namespace tazu::ui {

void central_panel_contents(TazuApp&, UiContext&) {}

}  // namespace tazu::ui
