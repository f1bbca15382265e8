// Short texts the status bar, panes and menus show, undo, and the eyedropper's cancel.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/app_state.hpp"

namespace tazu {

// When auto rows is on and a processed image exists, the row count comes from the preview grid and
// is raised to at least 1. Otherwise the configured rows are shown. Example: 80 columns with an
// empty grid gives "80 x 1".
std::string TazuApp::current_target_text() const {
    std::size_t rows = current_settings.rows;
    if (current_settings.auto_rows && processed_rgba) rows = std::max<std::size_t>(preview_grid.rows, 1);
    return std::to_string(current_settings.columns) + " x " + std::to_string(rows);
}

std::string TazuApp::interface_zoom_label(float zoom) {
    char buf[32];
    // Rounding first means "%.0f" only formats the number. Example: 1.254 becomes 125.4, which
    // rounds to 125 and shows as "125%".
    std::snprintf(buf, sizeof buf, "%.0f%%", static_cast<double>(std::round(zoom * 100.0f)));
    return buf;
}

std::optional<std::string> TazuApp::selection_status_text() const {
    const std::optional<PixelSelection> s = active_selection_px();
    if (!s) return std::nullopt;
    // The width and height are 0 when an edge is not past its start, instead of the unsigned
    // subtraction wrapping around.
    const std::size_t w = s->x1 > s->x0 ? s->x1 - s->x0 : 0;
    const std::size_t h = s->y1 > s->y0 ? s->y1 - s->y0 : 0;
    return "Selection " + std::to_string(w) + "x" + std::to_string(h) + " @ " + std::to_string(s->x0) + "," +
           std::to_string(s->y0);
}

void TazuApp::undo_last_change() {
    if (undo_history.empty()) {
        status_text = "Nothing to undo.";
        return;
    }
    // The back of the history is the most recent snapshot. It replaces the whole settings before
    // it is popped, so the count shown is what remains after this undo.
    current_settings = std::move(undo_history.back());
    undo_history.pop_back();
    status_text = "Undid change (" + std::to_string(undo_history.size()) + " left in history).";
    // The restored mode may need the other output profile; the job must carry the one the chip will show.
    sync_output_profile_for_mode();
    // A render is queued only when a source image is loaded; without one, undo just restores the
    // settings.
    if (source_rgba) queue_render_job("Undo");
}

void TazuApp::cancel_source_color_pick() {
    // With no picker active this returns early, so the status text is left as it was.
    if (color_pick_target == ColorPickTarget::None) return;
    color_pick_target = ColorPickTarget::None;
    status_text = "Cancelled source color picker.";
}

void TazuApp::set_floating_panel_font_size(float size) {
    // A NaN size falls back to 14; other sizes are clamped to 11..26, so 30 becomes 26 and 8
    // becomes 11. Every call saves the window state.
    floating_panel_font_size = std::isnan(size) ? 14.0f : std::clamp(size, 11.0f, 26.0f);
    save_window_state();
}

}  // namespace tazu
