// The Settings window's body: tab bar, tab pages, effect presets.
#pragma once

#include "app/app_state.hpp"
#include "ui/ui_context.hpp"

namespace tazu::ui {

void settings_window_body(TazuApp& app, UiContext& ui);

}  // namespace tazu::ui
