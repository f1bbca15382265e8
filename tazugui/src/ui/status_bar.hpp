// Status bar at the bottom of the main window: spinner, status, path, chips, source and selection.
#pragma once

#include "app/app_state.hpp"
#include "ui/ui_context.hpp"

namespace tazu::ui {

void status_bar_panel(TazuApp& app, UiContext& ui);
void status_bar_row(TazuApp& app, UiContext& ui);

}  // namespace tazu::ui
