// The source and preview panes of the central panel.
#pragma once

#include "app/app_state.hpp"
#include "ui/ui_context.hpp"

namespace tazu::ui {

void central_panel_contents(TazuApp& app, UiContext& ui);

}  // namespace tazu::ui
