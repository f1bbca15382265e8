// The per-frame update, the About window, and when the runner has to draw a frame.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/app_state.hpp"
#include "ui/frame_wishes.hpp"
#include "ui/secondary_windows.hpp"
#include "ui/ui_context.hpp"

namespace tazu::ui {

// One frame of the workbench: everything drawn in the main window, in its fixed order.
void update(TazuApp& app, UiContext& ui);

// Steps of the update, each usable on its own.
void handle_dropped_files(TazuApp& app, UiContext& ui);
void handle_alt_shortcuts(TazuApp& app, UiContext& ui);
void show_about_window(TazuApp& app, UiContext& ui);
void draw_file_drop_overlay(UiContext& ui);

// The overlay's text for the files being dragged over the window.
std::string file_drop_overlay_text(const std::vector<DroppedFile>& hovered);

inline constexpr const char* ABOUT_WINDOW_NAME = "About tazukelvaron";

// The wishes of the main window's frame just drawn (before its input is cleared).
FrameWishes frame_wishes(const TazuApp& app, const UiContext& ui);
// A digest of what a frame drew, to tell a frame that changed nothing.
uint64_t frame_output_hash(const ImDrawData& draw_data);

// When to draw: at once on input or a worker event, then a few more frames so hover and
// release states settle, and on until a frame draws the same as the one before; continuously
// while something animates; at the timers frames ask for. Otherwise nothing is drawn.
class FrameScheduler {
public:
    static constexpr int SETTLE_FRAMES = 3;
    // Input, a worker event, or anything else that may change what is drawn.
    void input() { settle_ = SETTLE_FRAMES; }
    // After each drawn frame, with the wishes of all its windows and the digest of its output.
    void drawn(const FrameWishes& wishes, uint64_t output_hash);
    bool wants_frame(double now) const { return settle_ > 0 || animating_ || now >= timer_; }
    // The time of the next timer (+inf: only input wakes the loop). Meaningless while a frame is wanted.
    double timer() const { return timer_; }

private:
    int settle_ = SETTLE_FRAMES;
    bool animating_ = false;
    double timer_ = std::numeric_limits<double>::infinity();
    bool has_hash_ = false;
    uint64_t last_hash_ = 0;
};

}  // namespace tazu::ui
