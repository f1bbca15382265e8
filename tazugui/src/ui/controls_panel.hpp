// The Controls tab of the Settings window.
#pragma once

#include "app/app_state.hpp"
#include "ui/ui_context.hpp"

namespace tazu::ui {

void controls_panel_contents(TazuApp& app, UiContext& ui);

}  // namespace tazu::ui
