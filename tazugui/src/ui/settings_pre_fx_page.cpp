// The Pre-FX page of the Settings window: built-in and saved looks, Save As,
// and the effect sections.
#include <imgui.h>

#include "app/effect_presets.hpp"
#include "settings/presets.hpp"
#include "ui/settings_page_items.hpp"
#include "ui/settings_window.hpp"

namespace tazu::ui {

namespace {

// The look combo: built-in rows, then the saved presets.
void look_combo(TazuApp& app) {
    // `match` is the built-in preset whose settings equal fx, or null if none does.
    PreRenderEffectsSettings& fx = app.current_settings.pre_render_effects;
    const PreRenderEffectsPreset* match = pre_render_effects_preset_for_settings(fx);
    // A clicked row is only recorded here. It is applied after combo_end, so every row is drawn
    // and highlighted against the settings as they were at the start.
    const PreRenderEffectsPreset* chosen_builtin = nullptr;
    std::optional<std::size_t> chosen_saved;
    // The closed text comes from current_effect_preset_name(), not from the highlighted row.
    if (combo_begin("Look", "Look", app.current_effect_preset_name())) {
        for (const PreRenderEffectsPreset& row : PRE_RENDER_EFFECTS_PRESETS)
            if (combo_item(row.label, &row == match)) chosen_builtin = &row;
        if (!app.saved_effect_presets.empty()) {
            separator();
            // A saved row is highlighted by equal settings, not by name. Two saved presets with
            // identical settings, or a saved one equal to a built-in, all show as selected
            // together.
            for (std::size_t i = 0; i < app.saved_effect_presets.size(); ++i) {
                // Saved names may repeat or hold "##": the index keys the entry.
                IdScope scope(static_cast<int>(i));
                const SavedEffectsPreset& p = app.saved_effect_presets[i];
                if (combo_item("Saved: " + p.name, p.settings == fx)) chosen_saved = i;
            }
        }
        combo_end();
    }
    // A built-in choice replaces the whole effect stack and clears the Save As name. Because of
    // the else-if, it takes precedence if both were recorded.
    if (chosen_builtin) {
        fx = pre_render_effects_settings_from_preset(chosen_builtin->id);
        app.effect_preset_name.clear();
    } else if (chosen_saved) {
        // A saved choice copies its settings and puts its name in the Save As field, so the Delete
        // button's name check matches it.
        const SavedEffectsPreset& p = app.saved_effect_presets[*chosen_saved];
        fx = p.settings;
        app.effect_preset_name = p.name;
    }
}

}  // namespace

void pre_fx_artistic_section(PreRenderEffectsSettings& fx) {
    // When the section is collapsed, nothing is drawn and fx is left untouched.
    if (!collapsing("Artistic", false)) return;
    IdScope scope("artistic");
    page_slider("Toon Levels", fx.toon_levels, 0, 16);
    page_slider("Toon Edge", fx.toon_edge_strength, 0.0f, 1.0f);
    page_slider("Watercolor", fx.watercolor, 0.0f, 1.0f);
    page_slider("Mosaic / Pixelate", fx.pixelate_size, 0, 32);
    page_slider("Stipple", fx.stipple, 0.0f, 1.0f);
    page_slider("Kuwahara", fx.kuwahara_radius, 0, 8);
}

void pre_render_effects_tab(TazuApp& app, bool& store_requested, bool& delete_requested) {
    PreRenderEffectsSettings& fx = app.current_settings.pre_render_effects;
    // The description is worked out before the look combo runs. After a pick it lags the settings
    // by one frame, while the Preset line below already reflects the pick.
    std::string description = "Custom effect stack.";
    {
        const SavedEffectsPreset* saved = nullptr;
        // The first saved preset with equal settings wins, even over a built-in with the same
        // settings. If neither matches, the text stays "Custom effect stack.".
        for (const SavedEffectsPreset& p : app.saved_effect_presets)
            if (p.settings == fx) {
                saved = &p;
                break;
            }
        if (saved)
            description = "Saved preset: " + saved->name;
        else if (const PreRenderEffectsPreset* row = pre_render_effects_preset_for_settings(fx))
            description = std::string(row->description);
    }

    text("Image-space filters that run after pre-render colors and before ANSI conversion.");
    separator();
    heading("Preset");
    look_combo(app);

    {
        // The field gives up width before the buttons leave the line.
        const ImGuiStyle& st = ImGui::GetStyle();
        // This is the width the two buttons need: both labels, padding on each side of each (4 ×
        // FramePadding.x), and the two gaps before them.
        const float buttons = text_width("Save") + text_width("Delete") + st.FramePadding.x * 4.0f + st.ItemSpacing.x * 2.0f;
        ImGui::AlignTextToFramePadding();
        text("Save As");
        same_line();
        // The field width is the leftover space clamped to 100–220. For example, 400 of room with
        // 130 for buttons gives 270, which is capped to 220. Only below 100 are the buttons pushed
        // off the line.
        text_field("Save As", app.effect_preset_name, std::clamp(room_on_line() - buttons, 100.0f, 220.0f));
        same_line();
        // The buttons only raise flags. Storing and deleting run in settings_tab_contents once the
        // page is drawn, before the undo comparison.
        if (button("Save")) store_requested = true;
        same_line();
        // The second argument is whether a saved preset has exactly the typed name.
        if (button("Delete", has_saved_preset_named(app.saved_effect_presets, app.effect_preset_name)))
            delete_requested = true;
    }

    if (collapsing("Blur & Smooth", false)) {
        IdScope scope("blur");
        page_slider("Box Blur", fx.box_blur, 0.0f, 1.0f);
        page_slider("Gaussian Blur", fx.gaussian_blur, 0.0f, 1.0f);
        page_slider("Median Blur", fx.median_blur_radius, 0, 4);
        page_slider("Bilateral Filter", fx.bilateral_strength, 0.0f, 1.0f);
        page_slider("Motion Blur", fx.motion_blur, 0.0f, 1.0f);
        // The angle is only offered while there is some motion blur. The stored angle is kept
        // otherwise.
        if (fx.motion_blur > 0.0f) page_slider("Motion Angle", fx.motion_blur_angle_deg, 0.0f, 360.0f);
    }
    if (collapsing("Sharpen & Edge", false)) {
        IdScope scope("sharpen");
        page_slider("Sharpen", fx.sharpen, 0.0f, 1.0f);
        page_slider("Unsharp Mask", fx.unsharp_amount, 0.0f, 1.0f);
        enum_combo("Edge Detection", fx.edge_detect_mode);
        // The strength slider is hidden when edge detection is None.
        if (fx.edge_detect_mode != EdgeMode::None)
            page_slider("Edge Strength", fx.edge_detect_strength, 0.0f, 1.0f);
        page_slider("Emboss", fx.emboss, 0.0f, 1.0f);
    }
    pre_fx_artistic_section(fx);
    if (collapsing("Light & Exposure", false)) {
        IdScope scope("light");
        page_slider("Bloom", fx.bloom, 0.0f, 1.0f);
        page_slider("Vignette", fx.vignette, 0.0f, 1.0f);
        page_slider("Shadow Recovery", fx.shadow_recovery, 0.0f, 1.0f);
        page_slider("Highlight Recovery", fx.highlight_recovery, 0.0f, 1.0f);
    }
    if (collapsing("Texture & Overlay", false)) {
        IdScope scope("texture");
        page_slider("Halftone", fx.halftone, 0.0f, 1.0f);
        page_slider("Noise", fx.noise, 0.0f, 1.0f);
        page_slider("Film Grain", fx.film_grain, 0.0f, 1.0f);
        page_slider("Glitch", fx.glitch, 0.0f, 1.0f);
    }
    if (collapsing("Color Looks", false)) {
        IdScope scope("looks");
        enum_combo("Filter", fx.color_look);
        if (fx.color_look != ColorLookPreset::None)
            page_slider("Filter Strength", fx.color_look_strength, 0.0f, 1.0f);
    }
    if (collapsing("Tone Adjust", false)) {
        IdScope scope("tone");
        page_slider("Exposure", fx.tone_exposure, -1.0f, 1.0f);
        page_slider("Contrast", fx.tone_contrast, -1.0f, 1.0f);
        page_slider("Gamma", fx.tone_gamma, 0.3f, 3.5f);
        // The pair shares one row when half a row fits each slider, and is stacked otherwise.
        page_slider_pair("Stretch Low", fx.tone_stretch_low, "Stretch High", fx.tone_stretch_high, 0.0f, 1.0f);
        checkbox("Auto Stretch", fx.tone_auto_stretch);
        if (fx.tone_auto_stretch)
            page_slider_pair("Clip Low", fx.tone_auto_clip_low, "Clip High", fx.tone_auto_clip_high, 0.0f, 0.1f);
    }
    // This section holds only the text line and no controls.
    if (collapsing("Row/Col Drop", false)) text("Disabled.");
    if (collapsing("Morphological", false)) {
        IdScope scope("morphology");
        enum_combo("Operation", fx.morphology);
        // The radius range starts at 1, so an active operation always has some reach.
        if (fx.morphology != MorphologyMode::None) page_slider("Radius", fx.morphology_radius, 1, 4);
    }

    separator();
    heading("Status");
    // The name is read after look_combo, so it reflects a pick made this frame.
    mono("Preset: " + app.current_effect_preset_name(), PAGE_GREY);
    small(description, PAGE_GREY);
    small("Color space, channel routing, grading, and quantization still live in Pre-Render Colors.", NOTE_GREY);
}

}  // namespace tazu::ui
