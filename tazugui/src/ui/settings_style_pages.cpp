// The Render Style and Post-FX pages of the Settings window.
#include "settings/presets.hpp"
#include "ui/settings_page_items.hpp"
#include "ui/settings_window.hpp"

namespace tazu::ui {

namespace {

// One table row per style slider. The member pointer lets a single loop edit each field with the
// same code.
struct StyleRow {
    std::string_view label;
    std::string_view hover;
    float RenderStyleSettings::*field;
};

// The table's order is the order the sliders are drawn.
constexpr StyleRow STYLE_ROWS[] = {
    {"Outline Priority", "Priority for characters that form outlines", &RenderStyleSettings::outline_priority},
    {"Black Separator Bias", "Bias toward using black as separator color", &RenderStyleSettings::black_separator_bias},
    {"Background Restraint", "Restrain background colors", &RenderStyleSettings::background_restraint},
    {"Safe Color Pairs", "Prefer colors that work well together", &RenderStyleSettings::safe_color_pairs},
    {"Edge Fade Bias", "Bias toward fading at edges", &RenderStyleSettings::edge_fade_bias},
    {"Halfblock Curve Bias", "Bias toward halfblock characters for curves", &RenderStyleSettings::halfblock_curve_bias},
};

// Like StyleRow, but these sliders have no hover text.
struct PostRow {
    std::string_view label;
    float PostRenderSettings::*field;
};

// Each field is drawn as a 0–1 slider, in table order.
constexpr PostRow POST_ROWS[] = {
    {"Black Outline", &PostRenderSettings::black_outline_strength},
    {"Boundary Cleanup", &PostRenderSettings::color_boundary_cleanup},
    {"Clutter Cull", &PostRenderSettings::clutter_cull},
    {"Overshade Reducer", &PostRenderSettings::overshade_reducer},
    {"Halfblock Continuity", &PostRenderSettings::halfblock_continuity},
    {"Background Flatten", &PostRenderSettings::background_flatten},
    {"Contrast Push", &PostRenderSettings::contrast_push},
    {"Focus Boost", &PostRenderSettings::focus_boost},
};

}  // namespace

void render_style_tab(TazuApp& app) {
    RenderStyleSettings& style = app.current_settings.render_style;
    heading("Render Styles");
    text("Tutorial-driven biases applied during cell selection and color assignment.");

    text("Preset:");
    same_line();
    // The same deferred pattern as the look combo: the match is found before drawing, and a click
    // is applied only after combo_end.
    const RenderStylePreset* match = render_style_preset_for_settings(style);
    const RenderStylePreset* chosen = nullptr;
    // Keyed by "render_style_preset" with an empty label, because the "Preset:" text sits before
    // it.
    if (combo_begin("render_style_preset", "", app.current_render_style_name())) {
        for (const RenderStylePreset& row : RENDER_STYLE_PRESETS)
            if (combo_item(row.label, &row == match)) chosen = &row;
        combo_end();
    }
    if (chosen) style = render_style_settings_from_preset(chosen->id);

    text("Quick presets for different image types");
    hover_text("Render style presets tooltip");
    // Looked up again after any pick, so the description matches this frame's settings.
    const RenderStylePreset* now = render_style_preset_for_settings(style);
    mono(now ? now->description : "Custom render-style mix based on the tutorial heuristics.", PAGE_GREY);
    separator();

    for (const StyleRow& row : STYLE_ROWS) {
        text(row.label);
        hover_text(row.hover);
        // The slider has no text of its own, since the label and hover are drawn above it. It is
        // keyed by the row label so each stays distinct.
        page_slider("", style.*row.field, 0.0f, 1.0f, row.label);
    }

    separator();
    // The status names only two fields, each printed by fixed2. For example, 0.5 becomes "0.50".
    mono("Current: " + app.current_render_style_name() + " | Outline " + fixed2(style.outline_priority) + " | Split " +
             fixed2(style.black_separator_bias),
         PAGE_GREY);
}

void post_render_tab(TazuApp& app) {
    PostRenderSettings& post = app.current_settings.post_render;
    heading("Postrender");
    text("Cell-space cleanup and style shaping after the ANSI grid is built.");
    checkbox("Enable postrender", post.enabled);

    const PostRenderPreset* match = post_render_preset_for_settings(post);
    const PostRenderPreset* chosen = nullptr;
    // The combo is labelled and keyed "Preset". Its closed text is the current post-render name.
    if (combo_begin("Preset", "Preset", app.current_post_render_name())) {
        for (const PostRenderPreset& row : POST_RENDER_PRESETS)
            if (combo_item(row.label, &row == match)) chosen = &row;
        combo_end();
    }
    // A picked preset replaces all post-render settings, including `enabled` if the preset sets
    // it.
    if (chosen) post = post_render_settings_from_preset(chosen->id);

    // Queried after the pick, so the description follows this frame's change.
    const PostRenderPreset* now = post_render_preset_for_settings(post);
    mono(now ? now->description : "Custom cell-space cleanup and style shaping.", PAGE_GREY);
    separator();
    {
        // Shown but not editable while the cleanup is off.
        DisabledScope off(!post.enabled);
        // Values are kept while disabled, and take effect again when the checkbox is turned back
        // on.
        for (const PostRow& row : POST_ROWS) page_slider(row.label, post.*row.field, 0.0f, 1.0f);
    }
    separator();
    // Contrast is the only slider value repeated in the status line.
    mono("Current: " + app.current_post_render_name() + " | Enabled: " + (post.enabled ? "Yes" : "No") +
             " | Contrast " + fixed2(post.contrast_push),
         PAGE_GREY);
}

}  // namespace tazu::ui
