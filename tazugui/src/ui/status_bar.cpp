// Status bar at the bottom of the main window: spinner, status, path, chips, source and selection.
#include "ui/status_bar.hpp"

#include <cmath>

#include <imgui_internal.h>

#include "settings/enums.hpp"
#include "settings/profiles.hpp"
#include "ui/items.hpp"
#include "ui/theme.hpp"

namespace tazu::ui {

namespace {

// The toolkit has no spinner: an arc turning once a second, in a square of the control height.
void spinner(double time) {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    const float side = ImGui::GetFrameHeight();
    const ImVec2 pos = w->DC.CursorPos;
    const ImRect bb(pos, pos + ImVec2(side, side));
    // Reserves the square in the layout first, so the next item is placed after it even if the
    // spinner is clipped.
    ImGui::ItemSize(bb.GetSize());
    // A clipped spinner is neither drawn nor recorded.
    if (!ImGui::ItemAdd(bb, 0)) return;
    const float r = side * 0.35f;
    // The fraction of the current second becomes the start angle. For example, time 3.25 gives
    // 0.25 × 2π = π/2.
    const float a0 = static_cast<float>(std::fmod(time, 1.0) * 2.0 * IM_PI);
    // The arc spans three quarters of a turn and is drawn with 24 segments.
    w->DrawList->PathArcTo(bb.GetCenter(), r, a0, a0 + IM_PI * 1.5f, 24);
    w->DrawList->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
    record_item("spinner", "");
}

// A text cut short to its width, whose whole text shows in a hover text.
void clipped_with_hover(const TazuApp& app, std::string_view s, float width, float height,
                        TextStyle style = TextStyle::Body) {
    // When text_clipped returns false, there is no hover.
    if (!text_clipped(s, width, height, 0, style)) return;
    if (!ImGui::IsItemHovered()) return;
    // The hover text uses the floating panels' font size while this scoped style lives.
    FloatingSurfaceTextStyle floating(app.floating_panel_font_size);
    hover_text(s);
}

}  // namespace

void status_bar_row(TazuApp& app, UiContext& ui) {
    // The height left in the bar is used as the clip height of each text.
    const float row_h = ImGui::GetContentRegionAvail().y;
    auto next = [] { ImGui::SameLine(); };
    // Puts a vertical separator between two items that share the line.
    auto sep = [&] {
        next();
        ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
        next();
    };
    if (app.render_busy) {
        spinner(ui.input.time);
        next();
    }
    clipped_with_hover(app, app.status_text, 240.0f, row_h);
    if (app.source_path) {
        sep();
        clipped_with_hover(app, app.source_path->string(), 280.0f, row_h, TextStyle::Monospace);
    }
    const ConversionSettings& s = app.current_settings;
    // The profile index is capped at 5. For example, a selected_profile of 9 reads entry 5.
    const std::string profile(OUTPUT_PROFILES[std::min<std::size_t>(app.selected_profile, 5)].label);
    sep();
    color_chip(std::string(label(s.mode)) + " | " + profile + " | " + label(s.geometric_scan.scan_resolution),
               colors::PINK);
    sep();
    color_chip("Target " + app.current_target_text(), colors::CYAN);
    sep();
    color_chip("UI " + TazuApp::interface_zoom_label(app.interface_zoom_factor), colors::AMBER);
    // Source dimensions are shown only once a source size is known.
    if (app.source_size) {
        sep();
        mono("Source " + std::to_string(app.source_size->first) + "x" + std::to_string(app.source_size->second),
             colors::AMBER);
    }
    // The selection part is added only when selection_status_text() returns a value.
    if (auto sel = app.selection_status_text()) {
        sep();
        mono(*sel, colors::GREEN);
    }
}

void status_bar_panel(TazuApp& app, UiContext& ui) {
    // Narrows only the horizontal gap between bar items to 6 and keeps the vertical gap.
    // PopStyleVar restores it after the row.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6.0f, ImGui::GetStyle().ItemSpacing.y));
    ImGui::AlignTextToFramePadding();
    status_bar_row(app, ui);
    ImGui::PopStyleVar();
}

}  // namespace tazu::ui
