// The per-frame update and the floating Settings, Help and About windows.
#pragma once

#include <array>
#include <optional>

#include "app/app_state.hpp"
#include "ui/ui_context.hpp"

namespace tazu::ui {

// One frame of the workbench: everything drawn in the main window, in its fixed order.
void update(TazuApp& app, UiContext& ui);

void open_settings_window(TazuApp& app, UiContext& ui);
void open_help_window(TazuApp& app, UiContext& ui);
std::optional<std::array<float, 2>> spawn_position_over_main(const UiContext& ui, float width, float dx, float dy);

}  // namespace tazu::ui
