// Frames a toolkit context asks for by itself: its text cursor's blink.
#include "ui/frame_wishes.hpp"

#include <cmath>

#include <imgui_internal.h>

#include "ui/items.hpp"

namespace tazu::ui {

void request_toolkit_frames(UiContext& ui) {
    const ImGuiContext& g = *GImGui;
    if (g.ActiveId == 0 || g.InputTextState.ID != g.ActiveId || !g.IO.ConfigInputTextCursorBlink) return;
    // Our own fields blink on our clock (half a second on, half off).
    if (const auto next = cursor_blink_next_toggle()) {
        ui.request_frame_in(*next + 0.005);
        return;
    }
    // Any other field blinks on the toolkit's clock: on while its timer is below 0.8 s of
    // each 1.2 s, and before the first blink.
    const double a = g.InputTextState.CursorAnim;
    double next = 0.8 - a;
    if (a > 0.8) {
        const double m = std::fmod(a, 1.2);
        next = m <= 0.8 ? 0.8 - m : 1.2 - m;
    }
    ui.request_frame_in(next + 0.005);
}

}  // namespace tazu::ui
