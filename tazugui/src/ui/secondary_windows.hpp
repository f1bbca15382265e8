// The two secondary windows, Settings and Help: opening, placing, focusing, closing and
// remembering where they were. Each is a native window of its own when the runner can make
// one (NativeWindowHost), else a floating window embedded in the main window.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "app/app_state.hpp"
#include "ui/ui_context.hpp"

namespace tazu::ui {

// Opens the window (placed where it was last closed, else over the main window) and asks
// for one focus command; a window already open is only brought to the front.
void open_settings_window(TazuApp& app, UiContext& ui);
void open_help_window(TazuApp& app, UiContext& ui);

// Shows the window for this frame (the frame loop calls these while the window is open).
void settings_window(TazuApp& app, UiContext& ui);
void help_window(TazuApp& app, UiContext& ui);

// The first position of a secondary window `width` points wide, offset (dx, dy) from
// the centre of the main window; none when the main window's rectangle is unknown.
std::optional<std::array<float, 2>> spawn_position_over_main(const UiContext& ui, float width, float dx, float dy);

// The corner `p` of a window of `size` moved so that the window lies within `area`, at the area's
// left or top edge where it is larger (in points, or all three in pixels).
std::array<float, 2> clamped_into(std::array<float, 2> p, ImVec2 size, const ScreenRect& area);

// Toolkit names of the embedded windows (shown title, then a fixed id).
inline constexpr const char* SETTINGS_WINDOW_NAME = "Settings###tazukelvaron_settings";
inline constexpr const char* HELP_WINDOW_NAME = "Help - Keyboard Shortcuts###tazukelvaron_help";
// Titles of the native windows.
inline constexpr const char* SETTINGS_WINDOW_TITLE = "Settings";
inline constexpr const char* HELP_WINDOW_TITLE = "Help - Keyboard Shortcuts";
// The panel that fills a native secondary window.
inline constexpr const char* NATIVE_WINDOW_PANEL = "secondary_window_panel";

}  // namespace tazu::ui
