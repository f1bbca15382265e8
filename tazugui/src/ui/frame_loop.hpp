// The per-frame update and the floating Settings, Help and About windows.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "ui/ui_context.hpp"

namespace tazu::ui {

// One frame of the workbench: everything drawn in the main window, in its fixed order.
void update(TazuApp& app, UiContext& ui);

void open_settings_window(TazuApp& app, UiContext& ui);
void open_help_window(TazuApp& app, UiContext& ui);
std::optional<std::array<float, 2>> spawn_position_over_main(const UiContext& ui, float width, float dx, float dy);

// Steps of the update, each usable on its own.
void handle_dropped_files(TazuApp& app, UiContext& ui);
void handle_alt_shortcuts(TazuApp& app, UiContext& ui);
void settings_window(TazuApp& app, UiContext& ui);
void help_window(TazuApp& app, UiContext& ui);
void show_about_window(TazuApp& app, UiContext& ui);
void draw_file_drop_overlay(UiContext& ui);

// The overlay's text for the files being dragged over the window.
std::string file_drop_overlay_text(const std::vector<DroppedFile>& hovered);

// Toolkit names of the floating windows (shown title, then a fixed id).
inline constexpr const char* SETTINGS_WINDOW_NAME = "Settings###tazukelvaron_settings";
inline constexpr const char* HELP_WINDOW_NAME = "Help - Keyboard Shortcuts###tazukelvaron_help";
inline constexpr const char* ABOUT_WINDOW_NAME = "About tazukelvaron";

}  // namespace tazu::ui
