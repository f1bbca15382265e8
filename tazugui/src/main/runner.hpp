// The GLFW + OpenGL 3 runner: the main window and the Settings and Help windows, the
// toolkit's frames, fonts, textures, dialogs, clipboard.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/raster.hpp"
#include "ui/ui_context.hpp"

namespace tazu::runner {

inline constexpr const char* WINDOW_TITLE = "tazuKelvaron";
// The X window class (WM_CLASS) of every window of the program: its instance is the
// executable's name, its class the application's.
inline constexpr const char* WINDOW_INSTANCE = "tazukelvaron";
inline constexpr const char* WINDOW_CLASS = "tazuKelvaron";
inline constexpr int WINDOW_WIDTH = 1560, WINDOW_HEIGHT = 980;
inline constexpr int WINDOW_MIN_WIDTH = 1200, WINDOW_MIN_HEIGHT = 780;

// Hooks for the window tests; the program passes none.
struct RunProbe {
    std::function<void(TazuApp&)> started;
    // After each frame is drawn and before it is shown; false ends the run. With this hook
    // the main window is drawn every frame, so read_frame_pixels has the frame.
    std::function<bool(TazuApp&, long frame)> frame_drawn;
    // After each frame, drawn or not (a frame that changes nothing is not drawn); false ends the run.
    std::function<bool(TazuApp&, long frame)> after_frame;
    // Draw every frame (60 a second) as if something animated, for tests that step frame by frame.
    bool continuous = false;
    // Receives the items of the frame, the secondary windows' ones included (cleared when a frame
    // starts; positions in points of the window each is drawn in).
    ui::Recorder* recorder = nullptr;
};

// Opens the window, makes the application and runs frames until the window is closed
// (or destroyed). Nothing on a normal end; the error text when there is no display,
// no OpenGL context or no fonts.
std::optional<std::string> run_workbench(const AppPaths& paths, const RunProbe& probe = {});

// The frame just drawn (RGBA, top row first); only valid inside RunProbe::frame_drawn.
RgbaImage read_frame_pixels();

}  // namespace tazu::runner
