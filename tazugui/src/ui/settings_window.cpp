// The Settings window's body: tab bar, the page dispatcher and its change rule.
#include "ui/settings_window.hpp"

#include <array>
#include <optional>

#include <imgui_internal.h>

#include "ui/controls_panel.hpp"
#include "ui/items.hpp"
#include "ui/panes.hpp"
#include "ui/theme.hpp"

namespace tazu::ui {

namespace {

// Indexed by tab number. Tab 0 never reaches BeginChild, so its empty entry is never used as an
// ID.
constexpr const char* TAB_SCROLL_IDS[5] = {"", "render_style_scroll", "pre_render_colors_scroll",
                                           "pre_render_effects_scroll", "post_render_scroll"};

// Appends the line to the recorder, when one is attached, as a "line" item under the current
// window's name. It does nothing otherwise.
void record_line(std::string_view text, ImVec2 a, ImVec2 b, ImU32 color) {
    UiContext* ctx = current_context();
    if (!ctx || !ctx->recorder) return;
    DrawnItem it;
    it.kind = "line";
    it.text = std::string(text);
    it.min = a;
    it.max = b;
    it.color = color;
    it.window = ImGui::GetCurrentWindow()->Name;
    ctx->recorder->items.push_back(std::move(it));
}

}  // namespace

// The lists are static, so the returned spans stay valid after the call. Their order is the
// combo's row order.
std::span<const QuantizationDither> quantize_dithers_for(QuantizationMethod method) {
    using D = QuantizationDither;
    static constexpr std::array<D, 3> CLUSTER{D::None, D::Ordered2x2, D::FloydSteinberg};
    static constexpr std::array<D, 16> WU{D::None,        D::FloydSteinberg, D::Atkinson,         D::Burkes,
                                          D::JarvisJudiceNinke, D::Stucki, D::Sierra,      D::SierraTwoRow,
                                          D::SierraLite,  D::Ordered2x2,     D::Bayer4,           D::Bayer8,
                                          D::Bayer16,     D::NoiseIgn,       D::NoiseSpatialHash, D::NoiseBlueApprox};
    static constexpr std::array<D, 5> SPATIAL{D::None, D::FloydSteinberg, D::NoiseIgn, D::NoiseSpatialHash,
                                              D::NoiseBlueApprox};
    switch (method) {
        case QuantizationMethod::ClusterRefine: return CLUSTER;
        case QuantizationMethod::Wu: return WU;
        case QuantizationMethod::Spatial: return SPATIAL;
        // Any other method gets an empty span, and the page then skips its dither row.
        default: return {};
    }
}

// Tab 2 adds the current working space, for example "Applying pre-render colors (Lab)" for a space
// labelled Lab. Tab 0 and values past 4 give an empty string.
std::string settings_tab_render_label(std::size_t tab, const ConversionSettings& settings) {
    switch (tab) {
        case 1: return "Applying render style";
        case 2: return "Applying pre-render colors (" + std::string(label(settings.pre_render_colors.color_space)) + ")";
        case 3: return "Applying pre-render effects";
        case 4: return "Applying postrender";
        default: return {};
    }
}

void settings_tab_bar(TazuApp& app) {
    for (std::size_t i = 0; i < 5; ++i) {
        if (i > 0) same_line();
        // The underline follows the value read before this button, so it lags a click by one frame.
        const std::size_t current = app.selected_settings_tab;
        if (selectable(SETTINGS_TAB_LABELS[i], current == i)) app.selected_settings_tab = i;
        // The line runs along the button's bottom edge, from its right side to the content
        // region's right edge.
        if (i == current) {
            const ImRect bb = GImGui->LastItemData.Rect;
            const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
            const ImVec2 a(bb.Max.x, bb.Max.y), b(right, bb.Max.y);
            ImGui::GetWindowDrawList()->AddLine(a, b, colors::PINK, 2.0f);
            record_line("settings_tab_underline", a, b, colors::PINK);
        }
    }
}

// Tab 0, and any index past 4, falls back to the controls panel. This path does no undo or render
// handling.
void settings_tab_contents(TazuApp& app, UiContext& ui) {
    const std::size_t tab = app.selected_settings_tab;
    if (tab == 0 || tab > 4) {
        controls_panel_contents(app, ui);
        return;
    }

    // The snapshot is taken only when a source is loaded. Without one, edits make no undo entry
    // and queue no render.
    std::optional<ConversionSettings> before;
    if (app.source_rgba) before = app.current_settings;
    // Picking needs a known source size and at least one of the processed or source pixel buffers.
    const bool can_pick_source = app.source_size && (app.processed_rgba || app.source_rgba);
    // Captured before the page is drawn, so every picker this frame sees the same armed target.
    const ColorPickTarget armed = app.color_pick_target;
    ColorPickTarget pick_request = ColorPickTarget::None;
    bool store_requested = false, delete_requested = false;

    // EndChild below runs whether or not BeginChild returned true, as the toolkit requires.
    if (ImGui::BeginChild(TAB_SCROLL_IDS[tab], ImVec2(0, 0), false)) {
        switch (tab) {
            case 1: render_style_tab(app); break;
            case 2: pre_render_colors_tab(app, can_pick_source, armed, pick_request); break;
            case 3: pre_render_effects_tab(app, store_requested, delete_requested); break;
            // The default branch is tab 4, because 0 and values past 4 returned above.
            default: post_render_tab(app); break;
        }
    }
    ImGui::EndChild();

    if (pick_request != ColorPickTarget::None) {
        // Pressing the armed target's button again turns the eyedropper off. For example, with
        // MaskColor armed, a second Mask Color press sets None.
        if (pick_request == app.color_pick_target) {
            app.color_pick_target = ColorPickTarget::None;
            app.status_text = "Cancelled source color picker.";
        } else {
            app.color_pick_target = pick_request;
            app.status_text = "Eyedropper active: click the source image to sample " +
                              std::string(color_pick_target_name(pick_request)) + ".";
        }
    }
    // These run after the page and before the comparison, so any settings change they make counts
    // toward undo.
    if (store_requested) app.store_effect_preset();
    if (delete_requested) app.delete_effect_preset();

    // The comparison runs every frame, so a slider dragged over several frames pushes one undo
    // entry for each frame that changed a value.
    if (before && app.current_settings != *before) {
        app.undo_history.push_back(std::move(*before));
        // Drops the oldest entries so only the newest UNDO_HISTORY_LIMIT remain. With a limit of
        // 50 and 51 entries, the first one is erased.
        if (app.undo_history.size() > UNDO_HISTORY_LIMIT)
            app.undo_history.erase(app.undo_history.begin(), app.undo_history.end() - UNDO_HISTORY_LIMIT);
        app.queue_render_job(settings_tab_render_label(tab, app.current_settings));
    }
}

void settings_window_body(TazuApp& app, UiContext& ui) {
    // The text style and label wrapping are scoped objects that last until the body has been
    // drawn.
    FloatingSurfaceTextStyle style(app.floating_panel_font_size);
    // The pages keep to the window's width at any zoom: long labels wrap.
    WrappedLabels wrapped;
    settings_tab_bar(app);
    separator();
    if (ImGui::BeginChild("settings_body_scroll", ImVec2(0, 0), false)) {
        // Stick to the bottom: a page that was scrolled to its end stays there as it grows.
        const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
        settings_tab_contents(app, ui);
        // Puts the end of the new content at the bottom edge of the view.
        if (at_bottom) ImGui::SetScrollHereY(1.0f);
    }
    ImGui::EndChild();
}

}  // namespace tazu::ui
