/*
 * Headless UI tests for the controls panel. A fixture drives HeadlessUi frame by frame with only
 * the panel drawn, finds recorded items by text and kind, clicks, drags or types into them, and
 * checks the app's settings, undo history, job ids and status text. They cover the label helpers,
 * section order and the status block, combo and checkbox edits, the rule that edits record undo
 * and queue a job only once a source is loaded, the five-snapshot undo cap, profile and Mode 4
 * locking, grid clamping, sampling presets, the ramp editor, typed and dragged numbers, and the
 * script and font rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ranges>

#include "app/raster.hpp"
#include "settings/presets.hpp"
#include "ui/controls_panel.hpp"
#include "ui/items.hpp"
#include "ui_harness.hpp"

namespace tazu::test {
namespace {

class ControlsPanel : public ::testing::Test {
protected:
    HeadlessUi h;

    // Each test starts from a fresh app, with the panel as the only content and two frames already
    // drawn, so items can be found before any input.
    ControlsPanel() {
        // Tall enough that every section is on screen without scrolling.
        h.window_pixels = ImVec2(1560, 4600);
        // The other windows are closed so only the panel's items are recorded.
        h.app->settings_window_open = false;
        h.app->help_window_open = false;
        h.host = [](TazuApp& app, ui::UiContext& ui) { ui::controls_panel_contents(app, ui); };
        h.frames(2);
    }

    TazuApp& app() { return *h.app; }
    ConversionSettings& settings() { return h.app->current_settings; }

    // Returns every recorded item whose text matches exactly, optionally of one kind only; an
    // empty kind matches any.
    std::vector<const ui::DrawnItem*> all(std::string_view text, std::string_view kind = {}) const {
        std::vector<const ui::DrawnItem*> out;
        for (const ui::DrawnItem& it : h.recorder.items)
            if (it.text == text && (kind.empty() || it.kind == kind)) out.push_back(&it);
        return out;
    }
    // Index of the first recorded item with this text, or -1.
    long index_of(std::string_view text) const {
        // Searches in recording order, which the section-order test uses as on-screen order.
        for (std::size_t i = 0; i < h.recorder.items.size(); ++i)
            if (h.recorder.items[i].text == text) return static_cast<long>(i);
        return -1;
    }
    std::string status_line(std::string_view prefix) const {
        const ui::DrawnItem* it = h.find_prefix(prefix);
        // Returns a text naming the prefix instead of a null pointer, so a failed expectation
        // shows which status line was absent.
        return it ? it->text : std::string("<missing ") + std::string(prefix) + ">";
    }
    // Opens a combo; one more frame lets its list take its place.
    void open_combo(std::string_view salt) {
        // Clicks the closed combo identified by its salt text.
        ASSERT_TRUE(h.click(salt, "combo"));
        h.frame();
    }
    // Picks an entry from the open list, then draws a frame so the closed combo shows the change.
    void choose(std::string_view salt, std::string_view entry) {
        open_combo(salt);
        ASSERT_TRUE(h.click(entry, "combo_item"));
        h.frame();
    }
    // A source without a file; enough for jobs to be queued.
    void with_source() { install_source(app(), 64, 48); }
    // Runs frames_until_idle so a queued job settles before the next step.
    void idle() { h.frames_until_idle(); }
};

// ------------------------------------------------------------ pure texts

TEST(ControlsTexts, Cp437ComboLabels) {
    // Printable ASCII shows the character; control codes, 127 and unnamed codes show hex; named
    // CP437 glyphs show a padded name and the glyph. The number always has three digits.
    const std::pair<int, std::string_view> cases[] = {
        {65, "065 ASCII 'A'"},
        {7, "007 0x07"},
        {0, "000 0x00"},
        {33, "033 ASCII '!'"},
        {126, "126 ASCII '~'"},
        {127, "127 0x7F"},
        {255, "255 0xFF"},
        {22, "022 BAR          \u25AC"},
        {32, "032 SPACE"},
        {176, "176 LIGHT SHADE  \u2591"},
        {177, "177 MEDIUM SHADE \u2592"},
        {178, "178 DARK SHADE   \u2593"},
        {219, "219 FULL BLOCK   \u2588"},
        {220, "220 LOWER HALF   \u2584"},
        {221, "221 LEFT HALF    \u258C"},
        {222, "222 RIGHT HALF   \u2590"},
        {223, "223 UPPER HALF   \u2580"},
        {250, "250 DOT          \u00B7"},
        {251, "251 0xFB"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(ui::cp437_combo_label(static_cast<uint8_t>(code)), text) << code;
}

TEST(ControlsTexts, RampPresetTextIsLabelTwoBlanksGlyphs) {
    // The caption itself starts with the space glyph, so the label is followed by two blanks plus
    // that space: three spaces in all.
    EXPECT_EQ(ui::ramp_preset_text(COVERAGE_RAMP_PRESETS[0]), "Toon Blocks   \u2588\u2580\u2584\u258C\u2590");
    EXPECT_EQ(ui::ramp_preset_text(COVERAGE_RAMP_PRESETS[3]), "ASCII Clean   .:-=+*#%@");
}

// ------------------------------------------------------------ layout and status block

TEST_F(ControlsPanel, FirstStartShowsSectionsInOrderAndTheStatusBlock) {
    const char* order[] = {"\U0001F504 Refresh Preview", "Conversion Mode", "Output Mode", "Output Size", "Sampling",
                           "Preview Scale", "Color Math", "Character Detection", "Edge Outline", "Color Metric",
                           "Artistic Enhancements", "Status"};
    // Starting at -1, each heading must come after the one before; a heading that is not drawn
    // gets -1 and fails.
    long last = -1;
    for (const char* heading : order) {
        const long i = index_of(heading);
        EXPECT_GT(i, last) << heading;
        last = i;
    }
    // Mode 1 shows neither the ramp nor the font section.
    EXPECT_FALSE(h.shows("Coverage Ramp"));
    EXPECT_FALSE(h.shows("XBIN Font"));
    // Without an image the row count is not worked out, so no Rows field is drawn.
    EXPECT_TRUE(h.shows("Rows: auto (load an image to calculate)"));
    EXPECT_FALSE(h.find("Rows", "drag"));
    // The default profile, DOS ANSI, selects the ANSI button.
    EXPECT_TRUE(h.find("ANSI", "selectable")->selected);
    EXPECT_FALSE(h.find("XBIN", "selectable")->selected);

    EXPECT_EQ(status_line("Conversion: "),
              "Conversion: Mode 1 | Output: DOS ANSI | Sampling: 8x16 block / 4x4 sampling");
    EXPECT_EQ(status_line("Metric: "), "Metric: None / Legacy | Outline: XDoG @ 0.35");
    EXPECT_EQ(status_line("Render Style: "), "Render Style: " + app().current_render_style_name() +
                                                 " | Postrender: " + app().current_post_render_name());
    // 80 columns by 100 rows; the 500 x 500 limit is the cap the grid-size test below runs into.
    EXPECT_EQ(status_line("Target: "), "Target: 80 x 100 | Limit: 500 x 500");
    EXPECT_EQ(h.find_prefix("Target: ")->color, ui::colors::GREY);

    // Closed texts of the combo rows are the display labels.
    EXPECT_EQ(h.find("char_detection", "combo")->detail, "Average (default)");
    EXPECT_EQ(h.find("color_metric", "combo")->detail, "None / Legacy");
    EXPECT_EQ(h.find("edge_detection", "combo")->detail, "XDoG");
    EXPECT_EQ(h.find("output_color_space", "combo")->detail, "sRGB");
    EXPECT_EQ(h.find("shading_dir", "combo")->detail, "Omnidirectional");
    EXPECT_EQ(h.find("artistic_mode", "combo")->detail, "None");
    EXPECT_EQ(h.find("Columns", "drag")->detail, "80");
}

TEST_F(ControlsPanel, PaletteMatchOffersTwentySixMetricsAndShowsALoadedChannelMetric) {
    // Amber is set directly, as if loaded from a profile, since the list offers no such entry.
    settings().geometric_scan.color_metric = ColorMetric::Amber;
    h.frame();
    EXPECT_EQ(h.find("color_metric", "combo")->detail, "Amber");
    open_combo("color_metric");
    std::size_t offered = 0;
    bool channel_offered = false;
    for (const ui::DrawnItem& it : h.recorder.items)
        if (it.kind == "combo_item") {
            ++offered;
            channel_offered |= it.text == "Red" || it.text == "Gray" || it.text == "Amber";
        }
    // The open list offers 26 entries and no single-channel metric, yet a loaded channel metric
    // still shows its name in the closed combo.
    EXPECT_EQ(offered, 26u);
    EXPECT_FALSE(channel_offered);
    EXPECT_TRUE(h.find("ANSI DOS (Perceptual)", "combo_item"));
    EXPECT_TRUE(h.find("CIEDE2000 \u0394E", "combo_item"));
}

TEST_F(ControlsPanel, DetectionListShowsVariantNamesAndItsExtraRows) {
    // The open list uses variant names such as "AdaptiveSplit", while the closed combo shows the
    // spaced label, as with "Edge Weighted" below.
    open_combo("char_detection");
    EXPECT_TRUE(h.find("AdaptiveSplit", "combo_item"));
    EXPECT_FALSE(h.find("Adaptive Split (edges)", "combo_item"));
    ASSERT_NO_FATAL_FAILURE(h.click("EdgeWeighted", "combo_item"));
    h.frame();
    EXPECT_EQ(settings().geometric_scan.char_detection_method, CharDetectionMethod::EdgeWeighted);
    EXPECT_EQ(h.find("char_detection", "combo")->detail, "Edge Weighted");

    settings().geometric_scan.char_detection_method = CharDetectionMethod::AdaptiveSplit;
    h.frame();
    // The fallback checkbox appears only for AdaptiveSplit, and the sampler row only for Scripted.
    EXPECT_TRUE(h.find("AdaptiveSplit fallback (gradient pairing)", "checkbox"));
    EXPECT_FALSE(h.shows("Load Cell Sampler..."));

    settings().geometric_scan.char_detection_method = CharDetectionMethod::Scripted;
    h.frame();
    EXPECT_FALSE(h.find("AdaptiveSplit fallback (gradient pairing)", "checkbox"));
    EXPECT_TRUE(h.find("Load Cell Sampler...", "button")->enabled);
    EXPECT_FALSE(h.find("Clear", "button")->enabled);
    EXPECT_TRUE(h.shows("No cell sampler loaded. Scripted detection will fall back to the built-in sampler."));
    // Setting the script and name directly, without the dialog, is enough for the row to report a
    // loaded sampler.
    settings().sampler_plugin_script = "function sample_cell(c) { return null; }";
    settings().sampler_plugin_name = "edges";
    h.frame();
    EXPECT_TRUE(h.shows("Loaded cell sampler: edges"));
    EXPECT_TRUE(h.find("Clear", "button")->enabled);
}

TEST_F(ControlsPanel, ComboRowsStoreThePickedEntryAndShowItsLabel) {
    with_source();
    struct Case {
        const char* salt;
        const char* entry;   // text in the open list
        const char* closed;  // closed text afterwards
    } cases[] = {
        {"selection_downsample", "Drop Rows", "Drop Rows"},
        {"interlace_sampling", "Vertical", "Vertical"},
        {"output_color_space", "DCI-P3 D65", "DCI-P3 D65"},
        {"edge_detection", "Sobel", "Sobel"},
        {"fg_bg_select", "Edge Guided", "Edge Guided"},
        {"shading_dir", "PreferVertical", "Prefer Vertical"},
        {"artistic_mode", "LineArt", "Line Art"},
    };
    // Each pick records one snapshot, but the history holds at most five, so from the fifth case
    // on the expected size stays 5.
    std::size_t undo = 0;
    for (const Case& c : cases) {
        idle();
        // idle() first, so each pick starts with no job in flight.
        ASSERT_NO_FATAL_FAILURE(choose(c.salt, c.entry)) << c.salt;
        EXPECT_EQ(h.find(c.salt, "combo")->detail, c.closed) << c.salt;
        EXPECT_EQ(app().undo_history.size(), std::min<std::size_t>(++undo, 5)) << c.salt;
        // A starts-with check, because a fast worker may already have moved past "queued".
        EXPECT_EQ(app().status_text.rfind("Updating ANSI preview", 0), 0u) << c.salt << ": " << app().status_text;
    }
    const GeometricScanSettings& g = settings().geometric_scan;
    EXPECT_EQ(settings().selection_downsample, SelectionDownsampleMode::DropRows);
    EXPECT_EQ(g.interlace_sampling, InterlaceSampling::Vertical);
    EXPECT_EQ(settings().output_color_space, OutputColorSpace::DciP3D65);
    EXPECT_EQ(g.edge_mode, EdgeMode::Sobel);
    EXPECT_EQ(g.fg_bg_selection, FgBgSelectionMethod::EdgeGuided);
    EXPECT_EQ(g.shading_direction, ShadingDirection::PreferVertical);
    EXPECT_EQ(g.artistic_mode, ArtisticMode::LineArt);
    // The metric half keeps its default, while the outline reports the newly picked Sobel with the
    // unchanged 0.35.
    EXPECT_EQ(status_line("Metric: "), "Metric: None / Legacy | Outline: Sobel @ 0.35");
    idle();
}

// ------------------------------------------------------------ the change rule

TEST_F(ControlsPanel, WithoutASourceEditsStayButNothingIsRecordedOrQueued) {
    // With no source the checkbox still changes the setting, but no snapshot, job or status change
    // follows.
    ASSERT_TRUE(h.click("Monochrome", "checkbox"));
    EXPECT_TRUE(settings().geometric_scan.monochrome);
    EXPECT_TRUE(app().undo_history.empty());
    EXPECT_FALSE(app().render_busy);
    EXPECT_EQ(app().status_text, "Load a source image to begin.");
    ASSERT_TRUE(h.click("\U0001F504 Refresh Preview", "button"));
    EXPECT_FALSE(app().render_busy);
    // Refresh without a source queues nothing: the job id stays 0.
    EXPECT_EQ(app().latest_job_id, 0u);
}

TEST_F(ControlsPanel, RefreshQueuesWithoutUndoAndEditsQueueWithOne) {
    with_source();
    // Refresh re-renders the same settings, so it queues a job but records no snapshot.
    ASSERT_TRUE(h.click("\U0001F504 Refresh Preview", "button"));
    EXPECT_EQ(app().status_text, "Updating ANSI preview: queued.");
    EXPECT_TRUE(app().undo_history.empty());
    idle();

    // The snapshot taken on an edit is the whole settings value from before it.
    const ConversionSettings before = settings();
    ASSERT_TRUE(h.click("Use colorspace-corrected conversions", "checkbox"));
    EXPECT_FALSE(settings().colorspace_corrected);
    // This checkbox is labelled as a conversion-controls job, unlike combo edits, which report a
    // preview update.
    EXPECT_EQ(app().status_text, "Applying conversion controls: queued.");
    ASSERT_EQ(app().undo_history.size(), 1u);
    EXPECT_EQ(app().undo_history[0], before);
    idle();

    ASSERT_NO_FATAL_FAILURE(choose("color_metric", "RGB"));
    EXPECT_EQ(settings().geometric_scan.color_metric, ColorMetric::Rgb);
    EXPECT_EQ(app().undo_history.size(), 2u);
    EXPECT_EQ(app().status_text.rfind("Updating ANSI preview", 0), 0u) << app().status_text;
}

TEST_F(ControlsPanel, JobLabelsFollowTheControlThatChanged) {
    with_source();
    struct Case {
        const char* checkbox;
        const char* label;
    } cases[] = {
        {"Use Artistic Dithering", "Applying conversion controls: queued."},
        {"Large Shading (2x2/3x3)", "Updating ANSI preview: queued."},
        {"Color Fades", "Updating ANSI preview: queued."},
        {"Monochrome", "Updating ANSI preview: queued."},
        {"Auto rows", "Updating ANSI preview: queued."},
    };
    for (const Case& c : cases) {
        idle();
        ASSERT_TRUE(h.click(c.checkbox, "checkbox")) << c.checkbox;
        // On a loaded machine the worker's progress or result for that job may already have replaced "queued".
        const std::string job(c.label, std::string_view(c.label).find(':'));
        // Only the text before ':' is compared, so the queued status or any later status of the
        // same job passes.
        EXPECT_EQ(app().status_text.rfind(job, 0), 0u) << c.checkbox << ": " << app().status_text;
    }

    // Dragging the "Edge Enhance: " field is a controls-label change too.
    idle();
    const ui::DrawnItem* field = h.find("Edge Enhance: ", "drag");
    ASSERT_TRUE(field);
    // Drags 30 pixels right of the field's centre; the value must rise above 0 but stay within 1.
    h.drag(field->centre(), ImVec2(field->centre().x + 30, field->centre().y));
    EXPECT_GT(settings().geometric_scan.edge_enhance, 0.0f);
    EXPECT_LE(settings().geometric_scan.edge_enhance, 1.0f);
    // The drag's later frames may already show the worker's progress on that job, or its result.
    EXPECT_EQ(app().status_text.rfind("Applying conversion controls", 0), 0u) << app().status_text;
}

TEST_F(ControlsPanel, SevenEditsKeepTheFiveNewestSnapshots) {
    with_source();
    const char* modes[] = {"Mode 2", "Mode 3", "Mode 5 (Plugin)", "Mode 6 (Mode 2 + JS)", "Mode 1", "Mode 2", "Mode 3"};
    // Seven clicks record the mode from before each click: Mode 1, 2, 3, 5, 6, 1, 2; only the
    // newest five remain.
    for (const char* m : modes) ASSERT_TRUE(h.click(m, "selectable")) << m;
    EXPECT_EQ(settings().mode, AnsiConversionMode::ReservedMode3);
    ASSERT_EQ(app().undo_history.size(), 5u);
    const AnsiConversionMode kept[] = {AnsiConversionMode::ReservedMode3, AnsiConversionMode::PluginRender,
                                       AnsiConversionMode::PluginCoverageRamp, AnsiConversionMode::GeometricScan,
                                       AnsiConversionMode::CoverageRamp};
    // Index 0 holds the oldest kept snapshot: Mode 3, then Mode 5, Mode 6, Mode 1 and Mode 2.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(app().undo_history[i].mode, kept[i]) << i;
    idle();
}

TEST_F(ControlsPanel, ProfileChangeAloneQueuesWithoutUndo) {
    with_source();
    // Switching to iCE ANSI turns use_ice on, so the settings change and one snapshot is recorded.
    ASSERT_TRUE(h.click("iCE ANSI", "selectable"));
    EXPECT_EQ(app().selected_profile, 1u);
    EXPECT_TRUE(settings().use_ice);
    EXPECT_EQ(app().undo_history.size(), 1u);  // use_ice changed with the profile
    idle();
    // iCE ANSI and XBIN share a colour depth: the settings stay equal.
    ASSERT_TRUE(h.click("XBIN", "selectable"));
    EXPECT_EQ(app().selected_profile, 4u);
    // The preferred profile stays at iCE ANSI after XBIN is chosen.
    EXPECT_EQ(app().preferred_output_profile, 1u);
    // XBIN shares iCE ANSI's depth, so the settings stay equal: no new snapshot, though a preview
    // job is still queued.
    EXPECT_EQ(app().undo_history.size(), 1u);
    EXPECT_EQ(app().status_text, "Updating ANSI preview: queued.");
    idle();
}

TEST_F(ControlsPanel, Mode4LocksToXbinInTheSameFrameAndMode1RestoresAnsi256) {
    ASSERT_TRUE(h.click("ANSI-256", "selectable"));
    EXPECT_EQ(app().selected_profile, 2u);
    EXPECT_TRUE(settings().use_ansi_256);

    // With no source no job is queued, so the status keeps the Mode 4 note.
    ASSERT_TRUE(h.click("Mode 4", "selectable"));
    // The frame of the click already draws the Mode 4 row and has switched the profile.
    EXPECT_EQ(app().selected_profile, 4u);
    EXPECT_TRUE(settings().use_ice);
    EXPECT_TRUE(h.find("XBIN", "selectable"));
    // In Mode 4 the ANSI-256 button is not drawn at all; only XBIN is.
    EXPECT_FALSE(h.find("ANSI-256", "selectable"));
    EXPECT_TRUE(h.shows("Mode 4 is locked to XBIN so the custom font and bright backgrounds survive export."));
    EXPECT_EQ(app().status_text, "Mode 4 uses the XBIN target with a protected custom font bank.");
    h.frame();
    // The selected mark shows one frame after the click.
    EXPECT_TRUE(h.find("XBIN", "selectable")->selected);
    EXPECT_EQ(status_line("Conversion: "), "Conversion: Mode 4 | Output: XBIN | Sampling: 8x16 block / 4x4 sampling");

    ASSERT_TRUE(h.click("Mode 1", "selectable"));
    // Leaving Mode 4 goes back to ANSI 256, the profile chosen before Mode 4.
    EXPECT_EQ(app().selected_profile, 2u);
    EXPECT_EQ(output_profile(app().selected_profile).label, "ANSI 256");
    EXPECT_TRUE(settings().use_ansi_256);
    h.frame();
    EXPECT_TRUE(h.find("ANSI-256", "selectable")->selected);
    EXPECT_EQ(status_line("Conversion: "),
              "Conversion: Mode 1 | Output: ANSI 256 | Sampling: 8x16 block / 4x4 sampling");

    // With a source the queued job's text replaces the Mode 4 note.
    with_source();
    ASSERT_TRUE(h.click("Mode 4", "selectable"));
    EXPECT_EQ(app().selected_profile, 4u);
    // With a source loaded, the job's status replaces the Mode 4 note.
    EXPECT_EQ(app().status_text, "Updating ANSI preview: queued.");
    idle();
}

TEST_F(ControlsPanel, ProfileRowsWithoutAButtonSelectNone) {
    // Profile 5, AVATAR, has no button, so none of the four is selected, though the status row
    // names it.
    app().set_output_profile_internal(5);
    h.frame();
    for (const char* b : {"ANSI", "iCE ANSI", "ANSI-256", "XBIN"}) EXPECT_FALSE(h.find(b, "selectable")->selected) << b;
    EXPECT_EQ(status_line("Conversion: "), "Conversion: Mode 1 | Output: AVATAR | Sampling: 8x16 block / 4x4 sampling");
}

// ------------------------------------------------------------ grid size

TEST_F(ControlsPanel, LoadedOutOfRangeGridSizeIsClampedOnTheFirstFrameAndRendered) {
    // Columns above the 500 limit and zero rows with auto rows off, saved and reloaded through a
    // profile so they arrive unclamped.
    settings().columns = 900;
    settings().rows = 0;
    settings().auto_rows = false;
    const std::filesystem::path profile = h.dir / "wide.profile.json";
    app().save_profile_to_path(profile);
    app().reset_to_defaults();
    with_source();
    app().load_profile_from_path(profile);
    // Loading the profile does not clamp; the first drawn frame does.
    ASSERT_EQ(settings().columns, 900u);
    const std::size_t undo_before = app().undo_history.size();

    h.frame();
    // 900 clamps to the 500 limit and 0 rises to 1, recorded as one edit with its own job.
    EXPECT_EQ(settings().columns, 500u);
    EXPECT_EQ(settings().rows, 1u);
    EXPECT_EQ(app().undo_history.size(), undo_before + 1);
    EXPECT_EQ(app().status_text, "Updating ANSI preview: queued.");
    h.frame();
    EXPECT_EQ(h.find("Columns", "drag")->detail, "500");
    EXPECT_EQ(h.find("Rows", "drag")->detail, "1");
    EXPECT_EQ(status_line("Target: "), "Target: 500 x 1 | Limit: 500 x 500");
    idle();
}

TEST_F(ControlsPanel, Png640x480WithColourMathUntickedRenders80x30) {
    // A 640x480 gradient with full alpha: red follows x, green follows y and blue is (x + y) mod
    // 256.
    RgbaImage img{640, 480, std::vector<uint8_t>(640 * 480 * 4)};
    for (std::size_t y = 0; y < 480; ++y)
        for (std::size_t x = 0; x < 640; ++x) {
            uint8_t* p = &img.pixels[(y * 640 + x) * 4];
            p[0] = static_cast<uint8_t>(x * 255 / 639);
            p[1] = static_cast<uint8_t>(y * 255 / 479);
            p[2] = static_cast<uint8_t>((x + y) % 256);
            p[3] = 255;
        }
    const std::filesystem::path png = h.dir / "gradient.png";
    EncodedImage enc = encode_image_for_path(png, img);
    ASSERT_TRUE(enc.error.empty()) << enc.error;
    write_file(png, std::string(enc.bytes.begin(), enc.bytes.end()));
    // Loads through a real PNG file, so decoding and the auto row count run as they would for a
    // user's image.
    app().load_source_path(png, "Loaded image");
    idle();
    EXPECT_TRUE(h.shows("Rows: auto (30)"));

    ASSERT_TRUE(h.click("Use colorspace-corrected conversions", "checkbox"));
    EXPECT_FALSE(settings().colorspace_corrected);
    idle();
    // The finished job reports its size, 80x30 cells, and that it used the full image.
    EXPECT_EQ(app().status_text, "Applying conversion controls complete: 80x30 cells from full image.");
    EXPECT_EQ(app().undo_history.size(), 1u);
}

// ------------------------------------------------------------ sampling

TEST_F(ControlsPanel, CustomSamplingPresetsAndSummary) {
    EXPECT_FALSE(h.shows("Presets:"));
    // Clicking Custom while the preset resolution is active switches to a custom 8x16 block with
    // 4x4 samples.
    ASSERT_TRUE(h.click("Custom", "selectable"));
    EXPECT_EQ(settings().geometric_scan.scan_resolution, ScanResolution::custom(8, 16, 4, 4));
    h.frame();
    EXPECT_TRUE(h.find("Custom", "selectable")->selected);
    // The sample count is sample width times height: 4 x 4 = 16 here, 2 x 2 = 4 for Fine and 8 x 8
    // = 64 for Coarse.
    EXPECT_TRUE(h.shows("8x16 block, 4x4 sample = 16 samples per cell"));
    EXPECT_EQ(h.find("block_h", "drag")->detail, "16");

    // The Fine preset is a custom 4x8 block with 2x2 samples, and the Custom button is no longer
    // marked.
    ASSERT_TRUE(h.click("Fine", "button"));
    EXPECT_EQ(settings().geometric_scan.scan_resolution, ScanResolution::custom(4, 8, 2, 2));
    h.frame();
    EXPECT_FALSE(h.find("Custom", "selectable")->selected);
    EXPECT_TRUE(h.shows("4x8 block, 2x2 sample = 4 samples per cell"));
    EXPECT_EQ(status_line("Conversion: "), "Conversion: Mode 1 | Output: DOS ANSI | Sampling: Custom 4x8 / 2x2");

    // "Custom" while another custom size is set goes back to 8x16 / 4x4.
    ASSERT_TRUE(h.click("Custom", "selectable"));
    EXPECT_EQ(settings().geometric_scan.scan_resolution, ScanResolution::custom(8, 16, 4, 4));

    ASSERT_TRUE(h.click("Coarse", "button"));
    h.frame();
    EXPECT_TRUE(h.shows("16x32 block, 8x8 sample = 64 samples per cell"));

    // Adaptive leaves custom sizing, so the Presets row disappears.
    ASSERT_TRUE(h.click("Adaptive", "selectable"));
    EXPECT_EQ(settings().geometric_scan.scan_resolution, ScanResolution::AdaptiveMixed);
    h.frame();
    EXPECT_TRUE(h.find("Adaptive", "selectable")->selected);
    EXPECT_FALSE(h.shows("Presets:"));
}

// ------------------------------------------------------------ colour matching

TEST_F(ControlsPanel, PaletteBoostAndLevelBiasTicksFollowTheirValues) {
    // The default boost is 1.05: ticked, with its field.
    EXPECT_TRUE(h.find("Palette Boost", "checkbox")->selected);
    ASSERT_TRUE(h.find("Boost: ", "drag"));
    // Setting 1.0 directly acts like a typed value; the checkbox follows the value, not a stored
    // flag.
    settings().geometric_scan.palette_boost = 1.0f;  // as if typed into the field
    h.frame();
    EXPECT_FALSE(h.find("Palette Boost", "checkbox")->selected);
    EXPECT_FALSE(h.find("Boost: ", "drag"));
    // Ticking the box again restores 1.05, and Level Bias toggles between 0.1 and 0.
    ASSERT_TRUE(h.click("Palette Boost", "checkbox"));
    EXPECT_EQ(settings().geometric_scan.palette_boost, 1.05f);

    EXPECT_FALSE(h.find("Bias: ", "drag"));
    ASSERT_TRUE(h.click("Level Bias", "checkbox"));
    EXPECT_EQ(settings().geometric_scan.level_bias, 0.1f);
    h.frame();
    EXPECT_TRUE(h.find("Bias: ", "drag"));
    ASSERT_TRUE(h.click("Level Bias", "checkbox"));
    EXPECT_EQ(settings().geometric_scan.level_bias, 0.0f);

    for (const char* f : {"Prefilter: ", "Geometry Tol: ", "Edge Halfblock: ", "Pattern Bias: "})
        EXPECT_TRUE(h.find(f, "drag")) << f;
    // The drag field's detail holds its label and the value to three decimals.
    EXPECT_EQ(h.find("Prefilter: ", "drag")->detail, "Prefilter: 0.400");
}

// ------------------------------------------------------------ coverage ramp

TEST_F(ControlsPanel, RampEditorRowsPresetsAndCodes) {
    // Mode 2 shows the ramp editor with the nine default entries, numbered 01 to 09.
    ASSERT_TRUE(h.click("Mode 2", "selectable"));
    h.frame();
    EXPECT_TRUE(h.shows("Coverage Ramp"));
    EXPECT_TRUE(h.shows("Up to 12 CP437 glyphs with editable foreground coverage."));
    EXPECT_EQ(h.find("Preset", "combo")->detail, ui::ramp_preset_text(COVERAGE_RAMP_PRESETS[1]));
    EXPECT_TRUE(h.shows("09"));
    EXPECT_FALSE(h.shows("10"));
    EXPECT_EQ(all("mode2_ramp_code", "combo").size(), 9u);
    EXPECT_EQ(all("mode2_ramp_code", "combo")[1]->detail, "176 LIGHT SHADE  \u2591");

    // Fourteen entries: twelve rows, and no preset matches.
    auto& entries = settings().coverage_ramp.entries;
    entries.clear();
    // Fourteen entries with codes from 65 and coverage rising by 7 each; the editor draws only the
    // first twelve.
    for (int i = 0; i < 14; ++i) entries.push_back({true, static_cast<uint8_t>(65 + i), static_cast<uint8_t>(i * 7)});
    h.frame();
    EXPECT_TRUE(h.shows("12"));
    EXPECT_FALSE(h.shows("13"));
    EXPECT_EQ(all("mode2_ramp_code", "combo").size(), 12u);
    EXPECT_EQ(h.find("Preset", "combo")->detail, "Custom");
    EXPECT_EQ(h.find("01", "label")->color, ui::colors::GREY);

    // A preset replaces the whole list.
    open_combo("Preset");
    ASSERT_TRUE(h.click(ui::ramp_preset_text(COVERAGE_RAMP_PRESETS[3]), "combo_item"));
    // The chosen preset's entries replace the whole list, in order.
    EXPECT_TRUE(std::ranges::equal(entries, COVERAGE_RAMP_PRESETS[3].entries));
    h.frame();
    EXPECT_EQ(h.find("Preset", "combo")->detail, ui::ramp_preset_text(COVERAGE_RAMP_PRESETS[3]));

    // A code picked from the 256-entry list.
    entries[0].code = 1;
    h.frame();
    // Code 1 was set directly; the row's code combo is clicked by position, since every row shares
    // one salt, and its list offers all 256 codes.
    h.click_at(all("mode2_ramp_code", "combo")[0]->centre());
    h.frame();
    std::size_t listed = 0;
    for (const ui::DrawnItem& it : h.recorder.items) listed += it.kind == "combo_item";
    EXPECT_EQ(listed, 256u);
    ASSERT_TRUE(h.click("007 0x07", "combo_item"));
    EXPECT_EQ(entries[0].code, 7);
    h.frame();
    EXPECT_EQ(all("mode2_ramp_code", "combo")[0]->detail, "007 0x07");

    // The row checkbox without text edits `enabled`.
    const std::vector<const ui::DrawnItem*> boxes = all("", "checkbox");
    // Row checkboxes have no text; the test expects boxes[1] to be the second ramp row's box.
    ASSERT_GE(boxes.size(), 2u);
    h.click_at(boxes[1]->centre());
    EXPECT_FALSE(entries[1].enabled);

    // Mode 3 also shows the ramp editor, with a note of its own.
    settings().mode = AnsiConversionMode::ReservedMode3;
    h.frame();
    EXPECT_TRUE(h.shows("Mode 3 reuses the ramp but samples the source on an interlaced checker pattern."));
}

// ------------------------------------------------------------ typed and dragged numbers

// A value typed into a number field applies when the field is confirmed, as one edit.
TEST_F(ControlsPanel, TypedColumnsApplyOnceConfirmed) {
    with_source();
    settings().columns = 197;
    h.frame();
    idle();
    app().undo_history.clear();
    const uint64_t jobs = app().next_job_id;
    // Ctrl+click turns the drag into a text field; modifiers are released right after so later
    // frames run unmodified.
    auto start_typing = [&] {
        const ui::DrawnItem* field = h.find("Columns", "drag");
        ASSERT_TRUE(field);
        h.set_modifiers(false, true, false);  // Ctrl+click turns the field into a text field
        h.click_at(field->centre());
        h.set_modifiers(false, false, false);
    };
    start_typing();
    for (const char* typed : {"8", "0"}) {
        h.typed_text = typed;
        h.frame();
        // While typing, nothing is applied and no job is queued.
        EXPECT_EQ(settings().columns, 197u) << typed;
        EXPECT_EQ(app().next_job_id, jobs) << typed;
    }
    // Enter applies 80 in one step: one job and one snapshot holding 197.
    h.press_key(ui::key::Enter);
    EXPECT_EQ(settings().columns, 80u);
    EXPECT_EQ(app().next_job_id, jobs + 1);
    ASSERT_EQ(app().undo_history.size(), 1u);
    EXPECT_EQ(app().undo_history[0].columns, 197u);
    idle();
    // The U key with its modifier flag set undoes the edit, restoring 197 and emptying the
    // history.
    h.press_key(ui::key::U, true);
    EXPECT_EQ(settings().columns, 197u);
    EXPECT_TRUE(app().undo_history.empty());
    idle();

    // Escape gives the field back unchanged; a click elsewhere confirms what was typed.
    start_typing();
    h.typed_text = "12";
    h.frame();
    h.press_key(ui::key::Escape);
    h.frame();
    EXPECT_EQ(settings().columns, 197u);
    EXPECT_TRUE(app().undo_history.empty());
    start_typing();
    h.typed_text = "64";
    h.frame();
    EXPECT_EQ(settings().columns, 197u);
    // Clicking near the bottom-left corner, away from the field, confirms the typed 64 as one
    // edit.
    h.click_at(ImVec2(4, h.window_pixels.y - 4));
    EXPECT_EQ(settings().columns, 64u);
    EXPECT_EQ(app().undo_history.size(), 1u);
}

TEST_F(ControlsPanel, DraggedColumnsApplyAsTheyMove) {
    const ui::DrawnItem* field = h.find("Columns", "drag");
    ASSERT_TRUE(field);
    const ImVec2 c = field->centre();
    // Hover, press, then move 10, 20 and 30 pixels; each moving frame must raise the value.
    h.mouse = c;
    h.frame();
    h.mouse_down[0] = true;
    h.frame();
    std::vector<uint64_t> seen;
    for (int i = 1; i <= 3; ++i) {
        h.mouse = ImVec2(c.x + 10.0f * i, c.y);
        h.frame();
        seen.push_back(settings().columns);
    }
    h.mouse_down[0] = false;
    h.frame();
    EXPECT_GT(seen[0], 80u);
    EXPECT_GT(seen[1], seen[0]);
    EXPECT_GT(seen[2], seen[1]);
    // Releasing the button keeps the last dragged value.
    EXPECT_EQ(settings().columns, seen[2]);
}

// ------------------------------------------------------------ script and font rows

TEST_F(ControlsPanel, SourceFilterRowInModesFiveAndSix) {
    // Mode 5 shows the source filter row but not the ramp; Mode 6 shows both.
    ASSERT_TRUE(h.click("Mode 5 (Plugin)", "selectable"));
    h.frame();
    EXPECT_TRUE(h.shows("Mode 5 runs a JavaScript source filter before geometric ANSI conversion."));
    EXPECT_TRUE(h.shows("No source filter loaded. Mode 5 will use the unmodified source image."));
    EXPECT_TRUE(h.find("Load Source Filter...", "button")->enabled);
    EXPECT_FALSE(h.find("Clear", "button")->enabled);
    EXPECT_FALSE(h.shows("Coverage Ramp"));

    ASSERT_TRUE(h.click("Mode 6 (Mode 2 + JS)", "selectable"));
    h.frame();
    EXPECT_TRUE(h.shows("Mode 6 runs a JavaScript source filter before Mode 2 coverage-ramp conversion."));
    EXPECT_TRUE(h.shows("No source filter loaded. Mode 6 will use the unmodified source image."));
    EXPECT_TRUE(h.shows("Coverage Ramp"));
    // As with the sampler, setting the script and name directly is enough for the row to report a
    // loaded filter.
    settings().source_plugin_script = "function main(img) { return img; }";
    settings().source_plugin_name = "posterise";
    h.frame();
    EXPECT_TRUE(h.shows("Loaded source filter: posterise"));
    EXPECT_TRUE(h.find("Clear", "button")->enabled);
}

TEST_F(ControlsPanel, XbinFontRowShowsTheLoadedFont) {
    ASSERT_TRUE(h.click("Mode 4", "selectable"));
    h.frame();
    EXPECT_TRUE(h.shows("XBIN Font"));
    EXPECT_TRUE(h.shows("Built-in protected XBIN font"));
    EXPECT_TRUE(h.find("Load FNT/XBIN/ADF", "button")->enabled);
    EXPECT_FALSE(h.find("Use Built-In", "button")->enabled);

    // An empty font bank and a path are set directly; the row shows only the file name.
    app().custom_font = std::make_shared<const FontBank>();
    app().custom_font_path = h.dir.path / "fonts" / "topaz.fnt";
    h.frame();
    EXPECT_TRUE(h.shows("Loaded: topaz.fnt"));
    EXPECT_TRUE(h.find("Use Built-In", "button")->enabled);

    // A name that is not UTF-8 still shows, with a replacement mark.
    app().custom_font_path = h.dir.path / std::string("bad\xFFname.fnt");
    h.frame();
    // EF BF BD is the UTF-8 form of U+FFFD, which replaces the 0xFF byte in the shown name.
    EXPECT_TRUE(h.shows("Loaded: bad\xEF\xBF\xBDname.fnt"));
}

TEST_F(ControlsPanel, ScriptRowsLoadAndClearThroughTheDialog) {
    const std::filesystem::path js = h.dir / "scripts" / "invert.js";
    write_file(js, "function main(img) { return img; }\n");
    ASSERT_TRUE(h.click("Mode 5 (Plugin)", "selectable"));
    h.frame();
    // Each dialog call takes the next queued answer; nullopt acts as a cancel.
    h.dialog_answers.push_back(std::nullopt);  // cancelled: nothing changes
    ASSERT_TRUE(h.click("Load Source Filter...", "button"));
    EXPECT_FALSE(settings().source_plugin_script);
    h.dialog_answers.push_back(js);
    ASSERT_TRUE(h.click("Load Source Filter...", "button"));
    ASSERT_EQ(h.dialog_calls.size(), 2u);
    // The second call filters for "JavaScript Plugin", and the stored plugin name is the file
    // stem, "invert".
    EXPECT_EQ(h.dialog_calls[1].filter.name, "JavaScript Plugin");
    EXPECT_EQ(settings().source_plugin_name, "invert");
    h.frame();
    EXPECT_TRUE(h.shows("Loaded source filter: invert"));
    ASSERT_TRUE(h.find("Clear", "button")->enabled);
    ASSERT_TRUE(h.click("Clear", "button"));
    EXPECT_FALSE(settings().source_plugin_script);
    EXPECT_EQ(app().status_text, "Cleared source filter script.");
    h.frame();
    EXPECT_TRUE(h.shows("No source filter loaded. Mode 5 will use the unmodified source image."));
}

// With a source loaded, a slot operation queues only its own job and records no undo entry.
TEST_F(ControlsPanel, ScriptSlotsQueueTheirOwnJobsWithoutUndo) {
    const std::filesystem::path filter = h.dir / "scripts" / "invert.js";
    const std::filesystem::path sampler = h.dir / "scripts" / "edges.js";
    write_file(filter, "function main(img) { return img; }\n");
    write_file(sampler, "function sample_cell(cell) { return [[0, 0, 0]]; }\n");
    with_source();
    ASSERT_TRUE(h.click("Mode 5 (Plugin)", "selectable"));
    idle();
    // Clearing the history keeps the earlier mode switch out of the slot checks.
    app().undo_history.clear();

    h.dialog_answers.push_back(filter);
    ASSERT_TRUE(h.click("Load Source Filter...", "button"));
    EXPECT_EQ(settings().source_plugin_name, "invert");
    // Loading or clearing a slot queues a job labelled for that slot rather than a controls or
    // preview job.
    EXPECT_EQ(app().status_text, "Applying source filter: queued.");
    idle();
    ASSERT_TRUE(h.click("Clear", "button"));
    EXPECT_FALSE(settings().source_plugin_script);
    EXPECT_EQ(app().status_text, "Clearing source filter: queued.");
    idle();
    EXPECT_TRUE(app().undo_history.empty());

    settings().mode = AnsiConversionMode::GeometricScan;
    settings().geometric_scan.char_detection_method = CharDetectionMethod::Scripted;
    h.frame();
    idle();
    app().undo_history.clear();
    h.dialog_answers.push_back(sampler);
    ASSERT_TRUE(h.click("Load Cell Sampler...", "button"));
    EXPECT_EQ(settings().sampler_plugin_name, "edges");
    EXPECT_EQ(app().status_text, "Applying cell sampler: queued.");
    idle();
    ASSERT_TRUE(h.click("Clear", "button"));
    EXPECT_EQ(app().status_text, "Clearing cell sampler: queued.");
    idle();
    EXPECT_TRUE(app().undo_history.empty());

    // A later edit is recorded with the slots as they are now, so undoing it keeps them.
    h.dialog_answers.push_back(sampler);
    ASSERT_TRUE(h.click("Load Cell Sampler...", "button"));
    idle();
    // The edit after reloading the sampler records a snapshot that still names "edges".
    ASSERT_TRUE(h.click("Monochrome", "checkbox"));
    ASSERT_EQ(app().undo_history.size(), 1u);
    EXPECT_EQ(app().undo_history[0].sampler_plugin_name, "edges");
}

TEST_F(ControlsPanel, FontRowImportsAndRevertsTheMode4Font) {
    const std::filesystem::path fnt = h.dir / "fonts" / "topaz.fnt";
    // A 4096-byte file is written for the font row to import.
    write_file(fnt, std::string(4096, '\x3C'));
    ASSERT_TRUE(h.click("Mode 4", "selectable"));
    h.frame();
    h.dialog_answers.push_back(fnt);
    ASSERT_TRUE(h.click("Load FNT/XBIN/ADF", "button"));
    ASSERT_TRUE(app().custom_font);
    EXPECT_EQ(app().status_text, "Loaded Mode 4 font: " + fnt.string());
    // Importing a font records no snapshot.
    EXPECT_TRUE(app().undo_history.empty());
    h.frame();
    EXPECT_TRUE(h.shows("Loaded: topaz.fnt"));
    ASSERT_TRUE(h.click("Use Built-In", "button"));
    // Use Built-In drops the custom font, and the button is disabled again.
    EXPECT_FALSE(app().custom_font);
    h.frame();
    EXPECT_TRUE(h.shows("Built-in protected XBIN font"));
    EXPECT_FALSE(h.find("Use Built-In", "button")->enabled);
}

}  // namespace
}  // namespace tazu::test
