// Status bar at the bottom of the main window.
#pragma once

#include "app/app_state.hpp"
#include "ui/ui_context.hpp"

namespace tazu::ui {

void status_bar_panel(TazuApp& app, UiContext& ui);

}  // namespace tazu::ui
