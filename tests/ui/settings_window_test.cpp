// The Settings window body drawn on its own in headless frames: tabs, pages,
// their change rule, the quantiser rows and the saved effect presets.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "app/persist.hpp"
#include "settings/presets.hpp"
#include "ui/items.hpp"
#include "ui/settings_window.hpp"
#include "ui/theme.hpp"
#include "draw_probe.hpp"
#include "ui_harness.hpp"

namespace tazu::test {
namespace {

// Draws only the Settings body, themed at the app's interface zoom, in a borderless, fixed window
// filling the main viewport, so each test sees the pages without the rest of the workbench.
void draw_settings(TazuApp& app, ui::UiContext& ui) {
    ui::apply_theme(ui, app.interface_zoom_factor);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    if (ImGui::Begin("Settings", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings))
        ui::settings_window_body(app, ui);
    // End runs whether or not Begin returned true, as Dear ImGui requires after every Begin.
    ImGui::End();
}

// Turns a built-in look id into its full effects settings, used as the expected value in
// comparisons.
PreRenderEffectsSettings look(std::string_view id) { return pre_render_effects_settings_from_preset(id); }

// Harness whose frames draw only the Settings body, plus helpers for sections, combos and open
// lists. Each helper reads the recorder of the last frame, so item pointers from one call are
// stale after the next frame.
struct SettingsUi : HeadlessUi {
    SettingsUi() {
        surface = draw_settings;
        window_pixels = ImVec2(1200, 2400);  // tall enough that open sections need no scrolling
    }
    // Writes the tab index straight into the app instead of clicking a tab button, then runs two
    // frames so the recorder holds the page as drawn after its first appearance.
    void show(std::size_t tab) {
        app->selected_settings_tab = tab;
        frames(2);
    }
    // Clicks only when the section is not already marked selected, so calling this twice leaves
    // the section open instead of toggling it shut. The extra frame records the opened contents.
    void open_section(std::string_view title) {
        const ui::DrawnItem* s = find(title, "section");
        ASSERT_TRUE(s) << title;
        if (!s->selected) click(title, "section");
        frame();
    }
    // Opens a combo and clicks one entry of its list.
    void choose(std::string_view combo, std::string_view entry) {
        // ASSERT in a void helper returns from the helper only; the failure is still recorded
        // against the test.
        ASSERT_TRUE(click(combo, "combo")) << combo;
        frame();  // the list's first frame only measures it
        pick(entry);
    }
    // Clicks an entry of the open list.
    void pick(std::string_view entry) {
        ASSERT_TRUE(click(entry, "combo_item")) << entry;
        frame();
    }
    // A click on empty window space closes any open list.
    void close_popups() { click_at(ImVec2(window_pixels.x - 20, window_pixels.y - 20)); }
    // Returns the entry texts of the open list in draw order. It does not check that the click
    // found the combo, so a missing combo gives an empty vector for the caller to compare.
    std::vector<std::string> open_list(std::string_view combo) {
        click(combo, "combo");
        frame();
        std::vector<std::string> out;
        for (const auto& it : recorder.items)
            if (it.kind == "combo_item") out.push_back(it.text);
        return out;
    }
    // Lists hold eight rows at a time: wheel the open one to its end.
    void scroll_list_to_end() {
        // The empty prefix takes the first list entry, whose centre puts the mouse over the list
        // so the wheel scrolls that list.
        const ui::DrawnItem* first = find_prefix("", "combo_item");
        ASSERT_TRUE(first);
        mouse = first->centre();
        // A negative wheel scrolls down in Dear ImGui; 50 steps is far more than any list here
        // needs. The harness consumes the wheel in one frame, so the second frame settles the
        // scroll.
        wheel = -50.0f;
        frames(2);
    }
    // Zero-based: n counts down only on matching items, because && skips the decrement otherwise.
    // For n = 1 the first match turns n to 0 and the second match is returned.
    const ui::DrawnItem* nth(std::string_view text, std::string_view kind, int n) const {
        for (const auto& it : recorder.items)
            if (it.text == text && it.kind == kind && n-- == 0) return &it;
        return nullptr;
    }
    // The sentinel lets a missing combo fail EXPECT_EQ with readable text instead of dereferencing
    // null.
    std::string combo_text(std::string_view combo) const {
        const ui::DrawnItem* c = find(combo, "combo");
        return c ? c->detail : "<no combo>";
    }
};

TEST(SettingsTabs, FirstStartStatusLineOfEachPage) {
    SettingsUi h;
    // First-start status lines of tabs 1 to 4 on a fresh app. Each tab's button comes from
    // SETTINGS_TAB_LABELS at the same index as selected_settings_tab.
    const std::pair<std::size_t, const char*> lines[] = {
        {1, "Current: Classic Scene Clean | Outline 0.78 | Split 0.82"},
        {2, "Current space: RGB"},
        {3, "Preset: Clean"},
        {4, "Current: Off | Enabled: No | Contrast 0.00"},
    };
    for (const auto& [tab, line] : lines) {
        h.show(tab);
        EXPECT_TRUE(h.shows(line)) << tab;
        const ui::DrawnItem* button = h.find(ui::SETTINGS_TAB_LABELS[tab], "selectable");
        ASSERT_TRUE(button);
        EXPECT_TRUE(button->selected);
    }
    // The default render style and look also show their descriptions and name themselves in their
    // combos.
    h.show(1);
    EXPECT_TRUE(h.shows("Strong separation, safer pairs, and restrained backgrounds for oldschool ANSI scenes."));
    EXPECT_EQ(h.combo_text("render_style_preset"), "Classic Scene Clean");
    h.show(3);
    EXPECT_EQ(h.combo_text("Look"), "Clean");
    EXPECT_TRUE(h.shows("No image effects. Keep only the pre-render color operations."));
    EXPECT_TRUE(h.shows("Color space, channel routing, grading, and quantization still live in Pre-Render Colors."));
    h.show(4);
    EXPECT_EQ(h.combo_text("Preset"), "Off");
    EXPECT_TRUE(h.shows("No cell-space cleanup after conversion."));
}

TEST(SettingsTabs, UnderlineFollowsTheTabReadBeforeEachButton) {
    SettingsUi h;
    h.show(0);
    // The underline spans from the selected button's right edge to the content edge, which is the
    // window width less the style padding.
    const float row_end = h.window_pixels.x - ImGui::GetStyle().WindowPadding.x;
    auto underline_starts_at = [&](std::string_view tab) {
        const ui::DrawnItem* line = h.find("settings_tab_underline", "line");
        const ui::DrawnItem* button = h.find(tab, "selectable");
        ASSERT_TRUE(line);
        ASSERT_TRUE(button);
        EXPECT_FLOAT_EQ(line->min.x, button->max.x) << tab;
        EXPECT_FLOAT_EQ(line->min.y, button->max.y) << tab;
        EXPECT_FLOAT_EQ(line->max.y, button->max.y) << tab;
        EXPECT_FLOAT_EQ(line->max.x, row_end) << tab;
        EXPECT_EQ(line->color, ui::colors::PINK);
    };
    underline_starts_at("Controls");

    // The frame of the click still underlines the old tab; the next one the new tab.
    ASSERT_TRUE(h.click("Pre-FX", "selectable"));
    // The click changes the index during its frames, but the items recorded in the click's last
    // frame still reflect the old tab.
    EXPECT_EQ(h.app->selected_settings_tab, 3u);
    underline_starts_at("Controls");
    EXPECT_FALSE(h.find("Pre-FX", "selectable")->selected);
    h.frame();
    underline_starts_at("Pre-FX");
    EXPECT_TRUE(h.find("Pre-FX", "selectable")->selected);

    // Moving left: the click frame draws no underline at all.
    ASSERT_TRUE(h.click("Render Style", "selectable"));
    EXPECT_FALSE(h.find("settings_tab_underline", "line"));
    h.frame();
    underline_starts_at("Render Style");
}

TEST(SettingsTabs, IndexAboveFourShowsControlsWithNothingSelected) {
    SettingsUi h;
    // Index 7 lies past the five labels: no button is selected, no underline is drawn, and no
    // page-specific line from the other tabs appears.
    h.show(7);
    EXPECT_FALSE(h.find("settings_tab_underline", "line"));
    for (std::string_view tab : ui::SETTINGS_TAB_LABELS) {
        ASSERT_TRUE(h.find(tab, "selectable")) << tab;
        EXPECT_FALSE(h.find(tab, "selectable")->selected) << tab;
    }
    for (const char* page_line : {"Current space: RGB", "Preset: Clean", "Render Styles", "Postrender"})
        EXPECT_FALSE(h.shows(page_line)) << page_line;
}

TEST(SettingsTabs, PresetCombosListTheirTables) {
    SettingsUi h;
    h.show(1);
    EXPECT_EQ(h.open_list("render_style_preset"),
              (std::vector<std::string>{"Neutral", "Classic Scene Clean", "Quorvell Grit", "Toon Face", "Folded Font",
                                        "Metal Split"}));
    // The list marks the entry equal to the current render style as selected.
    EXPECT_TRUE(h.find("Classic Scene Clean", "combo_item")->selected);
    EXPECT_FALSE(h.find("Neutral", "combo_item")->selected);
    h.close_popups();

    h.show(3);
    // A frame after adding the saved preset lets the Look list include it.
    h.app->saved_effect_presets = {{"mine", look("clean")}};
    h.frame();
    const auto looks = h.open_list("Look");
    // Twelve entries are the eleven built-in looks, with Glitch Scanline last at index 10,
    // followed by one "Saved:" entry for each saved preset.
    ASSERT_EQ(looks.size(), 12u);
    EXPECT_EQ(looks.front(), "Clean");
    EXPECT_EQ(looks[10], "Glitch Scanline");
    EXPECT_EQ(looks[11], "Saved: mine");
    // The saved preset equals the built-in Clean: both show selected, the combo names the saved one.
    EXPECT_TRUE(h.find("Clean", "combo_item")->selected);
    EXPECT_TRUE(h.find("Saved: mine", "combo_item")->selected);
    EXPECT_EQ(h.combo_text("Look"), "Saved: mine");
    h.close_popups();

    // The Filter combo sits inside the Color Looks section, so the section is opened first.
    h.open_section("Color Looks");
    const auto filters = h.open_list("Filter");
    ASSERT_EQ(filters.size(), 23u);
    EXPECT_EQ(filters.front(), "None");
    EXPECT_EQ(filters.back(), "Lo-Fi");
}

// ---------------------------------------------------------------- quantiser rows

TEST(PreColorQuantiser, RowsOnlyFromTwoColoursAndADitherListPerMethod) {
    SettingsUi h;
    PreRenderColorSettings& c = h.app->current_settings.pre_render_colors;
    h.show(2);
    h.open_section("Color Effects");
    // Zero and one colours both hide the method and dither rows.
    for (uint8_t n : {0, 1}) {
        c.quantize_colors = n;
        h.frame();
        EXPECT_FALSE(h.find("quantize_method", "combo")) << int(n);
        EXPECT_FALSE(h.find("quantize_dither", "combo")) << int(n);
    }
    // Two colours is the smallest count that shows the method row; the default Legacy K-Means
    // shows no dither row.
    c.quantize_colors = 2;
    h.frame();
    EXPECT_EQ(h.combo_text("quantize_method"), "Legacy K-Means");
    EXPECT_FALSE(h.find("quantize_dither", "combo"));
    EXPECT_EQ(h.open_list("quantize_method"),
              (std::vector<std::string>{"Legacy K-Means", "Cluster Refine", "Wu", "Spatial"}));
    // Picking the current entry closes the list without changing the method.
    h.pick("Legacy K-Means");

    // Each other method offers its own dither list: Cluster Refine 3 entries, Wu 16 and Spatial 5,
    // each starting with None.
    const std::pair<QuantizationMethod, std::vector<std::string>> lists[] = {
        {QuantizationMethod::ClusterRefine, {"None", "Ordered 2x2", "Floyd-Steinberg"}},
        {QuantizationMethod::Wu,
         {"None", "Floyd-Steinberg", "Atkinson", "Burkes", "Jarvis-Judice-Ninke", "Stucki", "Sierra",
          "Sierra Two-Row", "Sierra Lite", "Ordered 2x2", "Bayer 4x4", "Bayer 8x8", "Bayer 16x16", "Noise IGN",
          "Noise Spatial Hash", "Noise BlueNoise"}},
        {QuantizationMethod::Spatial, {"None", "Floyd-Steinberg", "Noise IGN", "Noise Spatial Hash", "Noise BlueNoise"}},
    };
    for (const auto& [method, expected] : lists) {
        c.quantize_method = method;
        h.frame();
        EXPECT_EQ(h.open_list("quantize_dither"), expected) << label(method);
        h.pick("None");  // closes the list again
    }
}

TEST(PreColorQuantiser, StoredDitherSurvivesAMethodWithoutIt) {
    SettingsUi h;
    PreRenderColorSettings& c = h.app->current_settings.pre_render_colors;
    c.quantize_colors = 16;
    c.quantize_method = QuantizationMethod::Wu;
    c.quantize_dither = QuantizationDither::Atkinson;
    h.show(2);
    h.open_section("Color Effects");
    EXPECT_EQ(h.combo_text("quantize_dither"), "Atkinson");
    // Cluster Refine's list has no Atkinson, yet the stored dither stays Atkinson and the combo
    // still previews it.
    h.choose("quantize_method", "Cluster Refine");
    EXPECT_EQ(c.quantize_method, QuantizationMethod::ClusterRefine);
    EXPECT_EQ(c.quantize_dither, QuantizationDither::Atkinson);
    EXPECT_EQ(h.combo_text("quantize_dither"), "Atkinson");
    // Offered entries show none as selected, since Atkinson is not among them.
    h.open_list("quantize_dither");
    for (const auto& it : h.recorder.items)
        if (it.kind == "combo_item") {
            EXPECT_FALSE(it.selected) << it.text;
        }
    // Choosing from the shorter list does overwrite the stored dither.
    h.pick("Ordered 2x2");
    EXPECT_EQ(c.quantize_dither, QuantizationDither::Ordered2x2);

    // Legacy K-Means has no dither row; the stored dither stays.
    h.choose("quantize_method", "Legacy K-Means");
    EXPECT_FALSE(h.find("quantize_dither", "combo"));
    EXPECT_EQ(c.quantize_dither, QuantizationDither::Ordered2x2);
}

// ---------------------------------------------------------------- conditional rows

TEST(SettingsPages, ConditionalRowsAppearWithTheirCondition) {
    // One row that appears only once its setting is changed; section "" means the row sits on the
    // page itself.
    struct Case {
        std::size_t tab;
        const char* section;  // "" for none
        const char* row;
        std::function<void(ConversionSettings&)> set;
    };
    const Case cases[] = {
        {2, "", "Threshold", [](auto& s) { s.pre_render_colors.color_space = PreRenderColorSpace::BlackWhite; }},
        {2, "Color Effects", "Tint Hue", [](auto& s) { s.pre_render_colors.grayscale_tint_strength = 0.01f; }},
        {2, "Color Effects", "Dark", [](auto& s) { s.pre_render_colors.colorize_strength = 0.5f; }},
        {2, "Color Effects", "Light", [](auto& s) { s.pre_render_colors.colorize_strength = 1.0f; }},
        {2, "Brightness & Contrast", "White level is clamped above black level.",
         [](auto& s) {
             // Equal levels already bring up the clamp note.
             s.pre_render_colors.black_level = 0.5f;
             s.pre_render_colors.white_level = 0.5f;
         }},
        {2, "Selective Color Operations", "Pick the hue to keep. Everything else is pushed toward gray.",
         [](auto& s) { s.pre_render_colors.color_mask_enabled = true; }},
        {2, "Selective Color Operations", "Replace Strength",
         [](auto& s) { s.pre_render_colors.color_replace_enabled = true; }},
        {3, "Blur & Smooth", "Motion Angle", [](auto& s) { s.pre_render_effects.motion_blur = 0.1f; }},
        {3, "Sharpen & Edge", "Edge Strength",
         [](auto& s) { s.pre_render_effects.edge_detect_mode = EdgeMode::Laplacian; }},
        {3, "Color Looks", "Filter Strength",
         [](auto& s) { s.pre_render_effects.color_look = ColorLookPreset::Golden; }},
        {3, "Tone Adjust", "Clip High", [](auto& s) { s.pre_render_effects.tone_auto_stretch = true; }},
        {3, "Morphological", "Radius", [](auto& s) { s.pre_render_effects.morphology = MorphologyMode::Closing; }},
    };
    // A fresh harness per case keeps one case's setting from revealing another case's row.
    for (const Case& c : cases) {
        SettingsUi h;
        h.show(c.tab);
        if (*c.section) h.open_section(c.section);
        // Checking absence first shows the row depends on its condition rather than always being
        // drawn.
        EXPECT_FALSE(h.shows(c.row)) << c.row;
        // The setting is written directly, and the next frame redraws the page with it.
        c.set(h.app->current_settings);
        h.frame();
        EXPECT_TRUE(h.shows(c.row)) << c.row;
    }
}

TEST(SettingsPages, PostFxSlidersAreDisabledNotHidden) {
    SettingsUi h;
    h.show(4);
    // All eight sliders are drawn while postrender is off, only disabled.
    const char* sliders[] = {"Black Outline",        "Boundary Cleanup",   "Clutter Cull",  "Overshade Reducer",
                             "Halfblock Continuity", "Background Flatten", "Contrast Push", "Focus Boost"};
    for (const char* s : sliders) {
        ASSERT_TRUE(h.find(s)) << s;
        EXPECT_FALSE(h.find(s)->enabled) << s;
    }
    // Turning postrender on also changes the status line from Off to Custom.
    ASSERT_TRUE(h.click("Enable postrender", "checkbox"));
    h.frame();
    EXPECT_TRUE(h.app->current_settings.post_render.enabled);
    for (const char* s : sliders) EXPECT_TRUE(h.find(s)->enabled) << s;
    EXPECT_TRUE(h.shows("Current: Custom | Enabled: Yes | Contrast 0.00"));
    EXPECT_TRUE(h.shows("Custom cell-space cleanup and style shaping."));
}

// ---------------------------------------------------------------- change rule

struct EditCase {
    const char* what;
    std::size_t tab;
    const char* section;
    std::function<void(SettingsUi&)> edit;
    std::string label;
    std::function<bool(const ConversionSettings&)> took;
};

// Built once and shared by both change-rule tests; the lambdas capture nothing, so sharing them is
// harmless.
const std::vector<EditCase>& edit_cases() {
    static const std::vector<EditCase> cases = {
        {"render style preset", 1, "", [](SettingsUi& h) { h.choose("render_style_preset", "Neutral"); },
         "Applying render style",
         [](const ConversionSettings& s) { return s.render_style == render_style_settings_from_preset("neutral"); }},
        {"post-render checkbox", 4, "", [](SettingsUi& h) { h.click("Enable postrender", "checkbox"); },
         "Applying postrender", [](const ConversionSettings& s) { return s.post_render.enabled; }},
        {"post-render preset", 4, "", [](SettingsUi& h) { h.choose("Preset", "Toon Face"); }, "Applying postrender",
         [](const ConversionSettings& s) {
             // The check requires the Toon Face values and postrender being enabled.
             return s.post_render == post_render_settings_from_preset("toon_face") && s.post_render.enabled;
         }},
        {"colour space combo", 2, "", [](SettingsUi& h) { h.choose("Working space", "Black & White"); },
         "Applying pre-render colors (Black & White)",
         [](const ConversionSettings& s) {
             return s.pre_render_colors.color_space == PreRenderColorSpace::BlackWhite;
         }},
        {"colour checkbox", 2, "Per-Channel Manipulations", [](SettingsUi& h) { h.click("Zero G", "checkbox"); },
         "Applying pre-render colors (RGB)", [](const ConversionSettings& s) { return s.pre_render_colors.zero_green; }},
        {"built-in look", 3, "", [](SettingsUi& h) { h.choose("Look", "Toon Ink"); }, "Applying pre-render effects",
         [](const ConversionSettings& s) { return s.pre_render_effects == look("toon_ink"); }},
        {"effects enum combo", 3, "Sharpen & Edge", [](SettingsUi& h) { h.choose("Edge Detection", "Sobel"); },
         "Applying pre-render effects",
         [](const ConversionSettings& s) { return s.pre_render_effects.edge_detect_mode == EdgeMode::Sobel; }},
        {"effects checkbox", 3, "Tone Adjust", [](SettingsUi& h) { h.click("Auto Stretch", "checkbox"); },
         "Applying pre-render effects",
         [](const ConversionSettings& s) { return s.pre_render_effects.tone_auto_stretch; }},
    };
    return cases;
}

TEST(SettingsChangeRule, EachControlFamilyPushesUndoAndQueuesItsTabLabel) {
    for (const EditCase& c : edit_cases()) {
        SettingsUi h;
        // With a source image loaded, an edit also records undo and queues a render job.
        install_source(*h.app, 8, 8);
        h.show(c.tab);
        if (*c.section) h.open_section(c.section);
        // Snapshot taken before the edit, to compare with the single undo entry.
        const ConversionSettings before = h.app->current_settings;
        EXPECT_TRUE(h.app->undo_history.empty()) << c.what;
        c.edit(h);
        // Two frames let the edit's status and job bookkeeping settle before the checks.
        h.frames(2);
        EXPECT_TRUE(c.took(h.app->current_settings)) << c.what;
        ASSERT_EQ(h.app->undo_history.size(), 1u) << c.what;
        EXPECT_TRUE(h.app->undo_history[0] == before) << c.what;
        EXPECT_EQ(h.app->status_text, c.label + ": queued.") << c.what;
        // Job ids start at 1, so exactly one job was queued for one edit.
        EXPECT_EQ(h.app->latest_job_id, 1u) << c.what;
    }
}

TEST(SettingsChangeRule, WithoutASourceEditsStayButNothingIsRecorded) {
    for (const EditCase& c : edit_cases()) {
        SettingsUi h;
        // No source is installed: edits still change the settings, but the undo history, status
        // line and job counter stay at their start values.
        h.show(c.tab);
        if (*c.section) h.open_section(c.section);
        c.edit(h);
        h.frame();
        EXPECT_TRUE(c.took(h.app->current_settings)) << c.what;
        EXPECT_TRUE(h.app->undo_history.empty()) << c.what;
        EXPECT_EQ(h.app->status_text, "Load a source image to begin.") << c.what;
        EXPECT_EQ(h.app->latest_job_id, 0u) << c.what;
    }
}

TEST(SettingsChangeRule, HistoryKeepsTheFiveNewest) {
    SettingsUi h;
    install_source(*h.app, 8, 8);
    h.show(4);
    // Each click snapshots first, then toggles. Starting off, the snapshots are off, on, off, on,
    // off, on; the cap of five drops the first, leaving index 0 on, and six toggles end off with
    // six jobs queued.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(h.click("Enable postrender", "checkbox"));
    h.frame();
    ASSERT_EQ(h.app->undo_history.size(), 5u);
    // Snapshots alternate; the first (disabled) one was dropped.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(h.app->undo_history[i].post_render.enabled, i % 2 == 0) << i;
    EXPECT_FALSE(h.app->current_settings.post_render.enabled);
    EXPECT_EQ(h.app->latest_job_id, 6u);
}

TEST(SettingsChangeRule, PresetButtonsAloneRecordNothing) {
    SettingsUi h;
    install_source(*h.app, 8, 8);
    h.show(3);
    // The name is set directly; a frame puts it in the field before Save is clicked.
    h.app->effect_preset_name = "Mine";
    h.frame();
    ASSERT_TRUE(h.click("Save", "button"));
    h.frame();
    EXPECT_EQ(h.app->status_text, "Saved pre-render effects preset 'Mine'.");
    EXPECT_TRUE(h.app->undo_history.empty());
    // Saving a preset changes no settings, so no undo entry or job follows.
    EXPECT_EQ(h.app->latest_job_id, 0u);
}

// ---------------------------------------------------------------- saved presets

TEST(PreFxPresets, SaveAndDeleteThroughThePage) {
    SettingsUi h;
    // One saved preset "comic" holds Toon Ink while the current effects are Comic Ink.
    h.app->saved_effect_presets = {{"comic", look("toon_ink")}};
    h.app->current_settings.pre_render_effects = look("comic_ink");
    h.show(3);
    // With the name field empty, Delete starts disabled.
    EXPECT_FALSE(h.find("Delete", "button")->enabled);

    // Typed text reaches the focused field on the next frame.
    ASSERT_TRUE(h.click("Save As", "text_field"));
    h.typed_text = "Comic";
    h.frame();
    EXPECT_EQ(h.app->effect_preset_name, "Comic");
    EXPECT_TRUE(h.find("Delete", "button")->enabled);
    ASSERT_TRUE(h.click("Save", "button"));
    h.frame();
    // Saving "Comic" leaves one entry, named Comic and holding the current Comic Ink settings,
    // instead of adding a second entry beside "comic".
    ASSERT_EQ(h.app->saved_effect_presets.size(), 1u);
    EXPECT_EQ(h.app->saved_effect_presets[0].name, "Comic");
    EXPECT_EQ(h.app->saved_effect_presets[0].settings, look("comic_ink"));
    EXPECT_EQ(h.app->status_text, "Saved pre-render effects preset 'Comic'.");
    // The save is also written to the presets file under the harness's paths, read back here.
    auto file = load_saved_effect_presets(h.app->paths().presets());
    ASSERT_TRUE(file.value) << file.error;
    ASSERT_EQ(file.value->size(), 1u);
    EXPECT_EQ((*file.value)[0].name, "Comic");
    EXPECT_TRUE(h.shows("Preset: Saved: Comic"));
    EXPECT_TRUE(h.shows("Saved preset: Comic"));

    // Case and surrounding spaces differ from the saved "Comic", yet Delete still removes it; the
    // status quotes the trimmed typed form.
    h.app->effect_preset_name = "  COMIC  ";
    h.frame();
    ASSERT_TRUE(h.click("Delete", "button"));
    h.frame();
    EXPECT_TRUE(h.app->saved_effect_presets.empty());
    EXPECT_EQ(h.app->effect_preset_name, "");
    EXPECT_EQ(h.app->status_text, "Deleted pre-render effects preset 'COMIC'.");
    EXPECT_EQ(h.find("Save As", "text_field")->detail, "");
    // The current effects are unchanged and now match the built-in Comic Ink, so the status names
    // it.
    EXPECT_TRUE(h.shows("Preset: Comic Ink"));
}

TEST(PreFxPresets, EmptyNameSaveLeavesTheFileAlone) {
    SettingsUi h;
    h.show(3);
    // A name of spaces only counts as empty.
    h.app->effect_preset_name = "   ";
    h.frame();
    ASSERT_TRUE(h.click("Save", "button"));
    EXPECT_EQ(h.app->status_text, "Enter a preset name first.");
    // No frame follows the click: the click's own frames already set the status, and no presets
    // file is created.
    EXPECT_FALSE(std::filesystem::exists(h.app->paths().presets()));
}

TEST(PreFxPresets, OddNamesDisplayVerbatimAndPickTheirOwnEntry) {
    SettingsUi h;
    // "%s" and "##" test that names are shown verbatim; Dear ImGui otherwise hides text after "##"
    // in a label.
    h.app->saved_effect_presets = {{"50%s ##x", look("toon_ink")},
                                   {"50%s ##y", look("comic_ink")},
                                   {"dup", look("halftone_print")},
                                   {"dup", look("glitch_scanline")}};
    h.show(3);
    h.open_list("Look");
    ASSERT_TRUE(h.find("Saved: 50%s ##x", "combo_item"));
    // Lists show eight rows at a time, so the fourth saved entry needs scrolling.
    h.scroll_list_to_end();
    h.pick("Saved: 50%s ##y");
    EXPECT_EQ(h.app->current_settings.pre_render_effects, look("comic_ink"));
    // Picking a saved entry also fills the name field with its name.
    EXPECT_EQ(h.app->effect_preset_name, "50%s ##y");
    EXPECT_EQ(h.combo_text("Look"), "Saved: 50%s ##y");
    EXPECT_TRUE(h.shows("Preset: Saved: 50%s ##y"));
    EXPECT_TRUE(h.shows("Saved preset: 50%s ##y"));
    EXPECT_EQ(h.find("Save As", "text_field")->detail, "50%s ##y");

    // Two entries of one name are still two entries.
    h.open_list("Look");
    h.scroll_list_to_end();
    // click() takes the first match by text, so the second "dup" is clicked by its own position.
    const ui::DrawnItem* second = h.nth("Saved: dup", "combo_item", 1);
    ASSERT_TRUE(second);
    h.click_at(second->centre());
    h.frame();
    EXPECT_EQ(h.app->current_settings.pre_render_effects, look("glitch_scanline"));

    // A built-in look clears the name field.
    h.choose("Look", "Soft Watercolor");
    EXPECT_EQ(h.app->current_settings.pre_render_effects, look("soft_watercolor"));
    EXPECT_EQ(h.app->effect_preset_name, "");
}

}  // namespace
}  // namespace tazu::test

namespace tazu::test {
namespace {

TEST(PreColorEyedropper, PickArmsAgainDisarmsAndAnotherRearms) {
    SettingsUi h;
    install_source(*h.app, 8, 8);
    PreRenderColorSettings& c = h.app->current_settings.pre_render_colors;
    // Enabling both mask and replace gives three Pick Image buttons: index 0 samples the mask
    // colour, 1 the replace source and 2 the replace target.
    c.color_mask_enabled = true;
    c.color_replace_enabled = true;
    h.show(2);
    h.open_section("Selective Color Operations");
    ASSERT_TRUE(h.nth("Pick Image", "button", 2));
    h.click_at(h.nth("Pick Image", "button", 0)->centre());
    EXPECT_EQ(h.app->color_pick_target, ColorPickTarget::MaskColor);
    EXPECT_EQ(h.app->status_text, "Eyedropper active: click the source image to sample mask color.");
    h.frame();
    // While a pick is armed the page offers Cancel Pick.
    ASSERT_TRUE(h.click("Cancel Pick", "button"));
    EXPECT_EQ(h.app->color_pick_target, ColorPickTarget::None);
    EXPECT_EQ(h.app->status_text, "Cancelled source color picker.");
    h.frame();
    h.click_at(h.nth("Pick Image", "button", 2)->centre());
    EXPECT_EQ(h.app->status_text, "Eyedropper active: click the source image to sample replace target color.");
    h.frame();
    // Pressing another Pick Image while one is armed switches the target instead of disarming.
    h.click_at(h.nth("Pick Image", "button", 1)->centre());
    EXPECT_EQ(h.app->color_pick_target, ColorPickTarget::ReplaceSourceColor);
    EXPECT_EQ(h.app->status_text, "Eyedropper active: click the source image to sample replace source color.");
    // Arming changes no setting.
    EXPECT_TRUE(h.app->undo_history.empty());
}

// Escape closes an open list or the colour picker; an armed eyedropper takes the first Escape.
TEST(SettingsEscape, ClosesAnOpenListOrThePickerAfterAnArmedPick) {
    // The full workbench is drawn here, not the Settings body alone, so the test also shows Escape
    // leaves the settings window open.
    HeadlessUi h;
    install_source(*h.app, 8, 8);
    // Set directly; two frames then draw the Pre-Render Colors tab.
    h.app->selected_settings_tab = 2;
    h.frames(2);
    ASSERT_TRUE(h.click("Working space", "combo"));
    h.frame();
    ASSERT_TRUE(h.find("Black & White", "combo_item"));
    h.press_key(ui::key::Escape);
    EXPECT_FALSE(h.find("Black & White", "combo_item"));
    EXPECT_TRUE(h.app->settings_window_open);

    ASSERT_TRUE(h.click("Selective Color Operations", "section"));
    ASSERT_TRUE(h.click("Color Mask", "checkbox"));
    h.frame();
    const ui::DrawnItem* swatch = h.find("Mask Color", "swatch");
    ASSERT_TRUE(swatch);
    // The swatch bounds are copied because the next frame clears the recorder and leaves the
    // pointer stale.
    const ImVec2 lo = swatch->min, hi = swatch->max;
    h.click_at(swatch->centre());
    h.frame();
    // Green inside the swatch's area stands for the open picker here.
    EXPECT_TRUE(colours_in(lo, hi).count(ui::colors::GREEN));  // the picker is open
    h.press_key(ui::key::Escape);
    EXPECT_FALSE(colours_in(lo, hi).count(ui::colors::GREEN));

    // The mask's render must be over, or its progress could take the status line below.
    pump_until_idle(*h.app);
    // With a pick armed and the list open, the first Escape only disarms and the list stays open;
    // a second Escape closes the list.
    ASSERT_TRUE(h.click("Pick Image", "button"));
    ASSERT_EQ(h.app->color_pick_target, ColorPickTarget::MaskColor);
    ASSERT_TRUE(h.click("Working space", "combo"));
    h.frame();
    h.press_key(ui::key::Escape);
    EXPECT_EQ(h.app->color_pick_target, ColorPickTarget::None);
    EXPECT_EQ(h.app->status_text, "Cancelled source color picker.");
    EXPECT_TRUE(h.find("Black & White", "combo_item"));
    h.press_key(ui::key::Escape);
    EXPECT_FALSE(h.find("Black & White", "combo_item"));
}

TEST(SettingsPages, TypedSliderValuesAreClampedAndNeverNaN) {
    SettingsUi h;
    install_source(*h.app, 8, 8);
    h.show(2);
    h.open_section("Color Effects");
    float& sepia = h.app->current_settings.pre_render_colors.sepia;
    // Ctrl+click turns the slider into a text field; modifiers are released before the typed text
    // arrives.
    auto type_into = [&](const char* typed) {
        const ui::DrawnItem* s = h.find("Sepia", "slider");
        ASSERT_TRUE(s);
        h.set_modifiers(false, true, false);
        h.click_at(s->centre());
        h.set_modifiers(false, false, false);
        h.typed_text = typed;
        const float shown = sepia;
        h.frame();
        // The typed text waits for Enter.
        EXPECT_EQ(sepia, shown) << typed;
        h.press_key(ui::key::Enter);
        h.frame();
    };
    // Typed values above the range clamp to 1, and below it to 0.
    type_into("5");
    EXPECT_EQ(sepia, 1.0f);
    EXPECT_EQ(h.app->status_text, "Applying pre-render colors (RGB): queued.");
    type_into("-3");
    EXPECT_EQ(sepia, 0.0f);
    // 0 times infinity would be NaN.
    type_into("*1e999");
    EXPECT_FALSE(std::isnan(sepia));
    // Each undo snapshot is checked too, not only the live value.
    for (const ConversionSettings& s : h.app->undo_history) EXPECT_FALSE(std::isnan(s.pre_render_colors.sepia));
}

}  // namespace
}  // namespace tazu::test
