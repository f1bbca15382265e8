// What a drawn frame asks of the next ones: the frame loop gathers it from every window,
// and the runner's scheduler acts on it. Apart from the frame loop, so any surface can ask.
#pragma once

#include <limits>

#include "ui/ui_context.hpp"

namespace tazu::ui {

// What a drawn frame asks of the next ones, beyond new input.
struct FrameWishes {
    bool animating = false;  // draw continuously (the busy spinner and heading)
    double next_frame_at = std::numeric_limits<double>::infinity();  // input time of the next timer
};

// Asks for the frame at which the current toolkit context's text cursor next blinks.
void request_toolkit_frames(UiContext& ui);

}  // namespace tazu::ui
