// The Pre-Color page of the Settings window.
#include "ui/settings_page_items.hpp"
#include "ui/settings_window.hpp"

namespace tazu::ui {

namespace {

// Draws one hue picker; a pressed pick button asks for its target.
void hue_picker(std::string_view label, float& hue, ColorPickTarget target, bool can_pick, ColorPickTarget armed,
                ColorPickTarget& pick_request) {
    // Keys the picker's widget IDs by its label, so the Mask, From and To pickers in the same
    // section stay apart.
    IdScope scope(label);
    bool changed = false;
    // Kept so a NaN hue from the row can be undone below. As in page_slider, a hue that was
    // already NaN is left alone.
    const float old = hue;
    // The row is told whether this picker's own eyedropper is the armed one. A press only records
    // this target in pick_request, and settings_tab_contents acts on it after the page is drawn.
    // If two buttons were pressed in one frame, the later one wins. The row's `changed` flag is
    // not read here; the caller finds edits by comparing the settings.
    if (hue_picker_row_with_source_pick(label, hue, changed, can_pick, armed == target)) pick_request = target;
    // Puts the previous hue back when the row produced a NaN, so a NaN never reaches the settings.
    if (std::isnan(hue) && !std::isnan(old)) hue = old;
}

void quantiser_rows(PreRenderColorSettings& c) {
    ImGui::AlignTextToFramePadding();
    text("Quantize method:");
    same_line();
    // The combo has an empty label and is keyed by "quantize_method". Its caption is the text
    // drawn just before it on the same line.
    const auto& methods = all_variants<QuantizationMethod>();
    enum_combo<QuantizationMethod>("quantize_method", "", c.quantize_method,
                                   std::span<const QuantizationMethod>(methods.data(), methods.size()));
    // The offered dithers depend on the method chosen this frame. For example, ClusterRefine
    // offers three and Wu sixteen. Any other method gets an empty list, and the row is hidden.
    const std::span<const QuantizationDither> dithers = quantize_dithers_for(c.quantize_method);
    if (dithers.empty()) return;
    // The stored dither stays as it is even when this list lacks it.
    ImGui::AlignTextToFramePadding();
    text("Dither:");
    same_line();
    // The closed combo shows label(value), so a stored dither that is missing from this list still
    // appears as the current choice.
    enum_combo<QuantizationDither>("quantize_dither", "", c.quantize_dither, dithers);
}

}  // namespace

void pre_render_colors_tab(TazuApp& app, bool can_pick_source, ColorPickTarget armed, ColorPickTarget& pick_request) {
    // Edits write straight into the live settings. settings_tab_contents compares them with its
    // snapshot after the page to decide on undo and re-render.
    PreRenderColorSettings& c = app.current_settings.pre_render_colors;
    heading("Color Space");
    text("Build a working source image before edge detection and ANSI conversion.");
    checkbox("Auto-normalize on load", c.auto_normalize_on_load);
    // The slider shares the row while it fits beside the checkbox with its label.
    same_line_if_fits(MIN_SLIDER_WIDTH + ImGui::GetStyle().ItemInnerSpacing.x + text_width("Normalize strength"));
    page_slider("Normalize strength", c.auto_normalize_strength, 0.0f, 1.0f);
    // The two-argument form offers every variant, and its label also serves as the combo's ID.
    enum_combo("Working space", c.color_space);
    // The threshold only shows for BlackWhite. Its value is kept while another space is selected.
    if (c.color_space == PreRenderColorSpace::BlackWhite) page_slider("Threshold", c.bw_threshold, 0.0f, 1.0f);

    if (collapsing("Per-Channel Manipulations", false)) {
        // The section scope keeps these label-keyed widget IDs apart from same-labelled widgets in
        // other sections of the page.
        IdScope scope("per_channel");
        bool changed = false;
        channel_source_combo("Output R", c.out_r_source, changed);
        channel_source_combo("Output G", c.out_g_source, changed);
        channel_source_combo("Output B", c.out_b_source, changed);
        checkbox("Zero R", c.zero_red);
        same_line();
        checkbox("Zero G", c.zero_green);
        same_line();
        checkbox("Zero B", c.zero_blue);
        page_slider("Red Gain", c.red_gain, 0.0f, 3.0f);
        page_slider("Green Gain", c.green_gain, 0.0f, 3.0f);
        page_slider("Blue Gain", c.blue_gain, 0.0f, 3.0f);
    }
    if (collapsing("Brightness & Contrast", false)) {
        IdScope scope("brightness");
        // Neither range forces black below white. Black can reach 0.99 while white can drop to
        // 0.01, and the note below appears in that case.
        page_slider("Black Level", c.black_level, 0.0f, 0.99f);
        page_slider("White Level", c.white_level, 0.01f, 1.0f);
        page_slider("Brightness", c.brightness, -1.0f, 1.0f);
        page_slider("Contrast", c.contrast, 0.0f, 3.0f);
        page_slider("Gamma", c.gamma, 0.2f, 3.0f);
        checkbox("Histogram Equalization", c.histogram_equalization);
        page_slider("CLAHE", c.clahe_strength, 0.0f, 1.0f);
        // The note appears when black is at or above white, for example black 0.6 with white 0.4.
        if (c.black_level >= c.white_level) mono("White level is clamped above black level.", PAGE_GREY);
    }
    if (collapsing("Hue / Saturation / Value", false)) {
        IdScope scope("hsv");
        page_slider("Hue Rotate", c.hue_rotate_deg, -180.0f, 180.0f);
        page_slider("Saturation", c.saturation, 0.0f, 3.0f);
        page_slider("Value", c.value, 0.0f, 3.0f);
    }
    if (collapsing("Color Boosts", false)) {
        IdScope scope("boosts");
        page_slider("Vibrance", c.vibrance, 0.0f, 2.0f);
        page_slider("Clarity", c.clarity, 0.0f, 1.0f);
        page_slider("Shadow Recovery (Pre)", c.shadow_recovery, 0.0f, 1.0f);
        page_slider("Highlight Recovery (Pre)", c.highlight_recovery, 0.0f, 1.0f);
        page_slider("Soft Clip", c.soft_clip, 0.0f, 1.0f);
        page_slider("Edge Saturation Damp", c.edge_saturation_damp, 0.0f, 1.0f);
    }
    if (collapsing("Color Effects", false)) {
        IdScope scope("effects");
        checkbox("Invert", c.invert);
        page_slider("Sepia", c.sepia, 0.0f, 1.0f);
        page_slider("Grayscale Tint", c.grayscale_tint_strength, 0.0f, 1.0f);
        // The hue slider is shown only while the tint has strength. The stored hue is kept when it
        // is hidden.
        if (c.grayscale_tint_strength > 0.0f) page_slider("Tint Hue", c.grayscale_tint_hue_deg, 0.0f, 360.0f);
        page_slider("Colorize", c.colorize_strength, 0.0f, 1.0f);
        if (c.colorize_strength > 0.0f) {
            bool changed = false;
            {
                IdScope dark("Dark");
                rgb_triplet_editor("Dark", c.colorize_dark, changed);
            }
            IdScope light("Light");
            rgb_triplet_editor("Light", c.colorize_light, changed);
        }
        page_slider("Posterize", c.posterize_levels, 0, 16);
        page_slider("Solarize", c.solarize_threshold, 0.0f, 1.0f);
        page_slider("Quantize", c.quantize_colors, 0, 32);
        // The method and dither rows appear only from two colours up. At 0 or 1 they are hidden.
        if (c.quantize_colors >= 2) quantiser_rows(c);
    }
    if (collapsing("Selective Color Operations", false)) {
        IdScope scope("selective");
        checkbox("Color Mask", c.color_mask_enabled);
        if (c.color_mask_enabled) {
            text("Pick the hue to keep. Everything else is pushed toward gray.");
            // Every picker gets the same can_pick and armed values, which were captured before the
            // page was drawn.
            hue_picker("Mask Color", c.color_mask_hue_deg, ColorPickTarget::MaskColor, can_pick_source, armed,
                       pick_request);
            // Tolerance starts at 1 degree, so the mask never covers zero width.
            page_slider("Tolerance", c.color_mask_width_deg, 1.0f, 180.0f);
        }
        checkbox("Color Replace", c.color_replace_enabled);
        if (c.color_replace_enabled) {
            text("Choose the source hue and the replacement hue visually.");
            hue_picker("From Color", c.color_replace_from_hue_deg, ColorPickTarget::ReplaceSourceColor,
                       can_pick_source, armed, pick_request);
            page_slider("Source Tolerance", c.color_replace_width_deg, 1.0f, 180.0f);
            hue_picker("To Color", c.color_replace_to_hue_deg, ColorPickTarget::ReplaceTargetColor, can_pick_source,
                       armed, pick_request);
            page_slider("Replace Strength", c.color_replace_strength, 0.0f, 1.0f);
        }
    }
    if (collapsing("White Balance", false)) {
        IdScope scope("white_balance");
        page_slider("Temperature", c.white_balance_temperature, -1.0f, 1.0f);
        page_slider("Tint", c.white_balance_tint, -1.0f, 1.0f);
    }
    if (collapsing("Color Grading", false)) {
        IdScope scope("grading");
        page_slider("Shadows Hue", c.shadows_hue_deg, 0.0f, 360.0f);
        page_slider("Shadows Amount", c.shadows_amount, -1.0f, 1.0f);
        page_slider("Midtones Hue", c.midtones_hue_deg, 0.0f, 360.0f);
        page_slider("Midtones Amount", c.midtones_amount, -1.0f, 1.0f);
        page_slider("Highlights Hue", c.highlights_hue_deg, 0.0f, 360.0f);
        page_slider("Highlights Amount", c.highlights_amount, -1.0f, 1.0f);
    }

    separator();
    // Reads the space after any change made by the combo above, so it matches this frame's choice.
    mono("Current space: " + std::string(label(c.color_space)), PAGE_GREY);
    small("HSV, Lab, YCrCb, and XYZ are shown as channel-mapped working views.", NOTE_GREY);
}

}  // namespace tazu::ui
