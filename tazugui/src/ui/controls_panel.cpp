// The Controls tab of the Settings window.
#include "ui/controls_panel.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "app/utf8_text.hpp"
#include "ui/controls_fields.hpp"
#include "ui/items.hpp"
#include "ui/widgets.hpp"

namespace tazu::ui {

namespace {

// Both limits, columns and rows, use this cap. The panel clamps to it after every frame's edits,
// and the status line reports it.
constexpr std::size_t GRID_LIMIT = 500;  // columns and rows
// The ramp section edits at most this many entries. Any entries beyond it are neither shown nor
// changed.
constexpr std::size_t RAMP_ROWS_SHOWN = 12;
constexpr ImU32 HINT_GREY = rgb(150, 150, 150);

// Shown as status text whenever sync_output_profile_for_mode reports that it switched the profile.
constexpr std::string_view MODE4_STATUS = "Mode 4 uses the XBIN target with a protected custom font bank.";

// ------------------------------------------------------------ open lists of the combo rows

template <class E>
std::vector<ComboEntry<E>> labelled_entries() {
    // One entry per variant in all_variants order, with label(v) as the text and no hover text.
    std::vector<ComboEntry<E>> out;
    for (E v : all_variants<E>()) out.push_back({v, label(v), {}});
    return out;
}

// One hover text per CharDetectionMethod, indexed by the enumerator's integer value. The
// static_assert below ties the count to the enumeration, but not the order.
constexpr std::array<std::string_view, 19> CHAR_DETECTION_HOVER{
    "Simple average of cell colors",
    "Prioritizes center pixels, good for photos",
    "Emphasizes edges, good for line art",
    "Adaptive edge-weighted sampling for mixed content",
    "Jittered samples per subcell to reduce aliasing",
    "Edge-guided sampling using gradient strength",
    "Stylized XDoG-like edge emphasis for artistic scans",
    "Automatically picks the best sampling per cell",
    "Blend multi-scale samples for stability",
    "Finds most common color in cell",
    "Uses color histogram peaks",
    "Median of each quadrant, balanced",
    "Detects gradients within cells",
    "K-means clustering for color matching",
    "Color quantization matching",
    "Detects vertical gradients (top to bottom)",
    "Detects horizontal gradients (left to right)",
    "Auto-splits cells into top/bottom or left/right for halfblocks",
    "Uses sample_cell(cell) from the loaded cell sampler script",
};
static_assert(CHAR_DETECTION_HOVER.size() == variant_count<CharDetectionMethod>);

// Indexed by ColorMetric's integer value, like the detection texts above. Entries for metrics that
// offered_metric drops are never read.
constexpr std::array<std::string_view, 34> COLOR_METRIC_HOVER{
    "No color metric, use default",
    "Simple RGB Euclidean distance",
    "Manhattan (L1) distance",
    "Weighted RGB distance",
    "Redmean color difference",
    "CIE76 Delta E (CIE Lab)",
    "CIE94 Delta E",
    "CIEDE2000 Delta E (most accurate)",
    "CIE L*u*v* (perceptual)",
    "OKLab color space",
    "OKHSV (perceptual hue/sat/value)",
    "YCbCr luma/chroma",
    "Luminance only",
    "Red channel only",
    "Green channel only",
    "Blue channel only",
    "Cyan channel only",
    "Magenta channel only",
    "Yellow channel only",
    "Amber channel only",
    "Grayscale only",
    "Auto-detect color family",
    "Hybrid Albert/Bradford AB",
    "OKLab Euclidean",
    "CMC l:c color difference",
    "Saturation weighted",
    "CIE2000 with alpha weighting",
    "CIE94 with alpha weighting",
    "OKLab with alpha weighting",
    "Suppress dark/bright issues",
    "Simple RGB Euclidean",
    "CIE76 with alpha weighting",
    "ANSI real color matching",
    "CIEDE2000 + DOS luma/saturation bias",
};
static_assert(COLOR_METRIC_HOVER.size() == variant_count<ColorMetric>);

// The single-channel and family metrics are not offered (a loaded one still shows when closed).
constexpr bool offered_metric(ColorMetric m) {
    // Metrics from Red through Gray inclusive, in declaration order, are dropped from the list. A
    // loaded one still shows as the closed text, since combo_row is given label(value).
    return static_cast<int>(m) < static_cast<int>(ColorMetric::Red) ||
           static_cast<int>(m) > static_cast<int>(ColorMetric::Gray);
}

// Built once on first use and kept static. Unlike the other lists, the text is variant_name(m)
// rather than label(m).
const std::vector<ComboEntry<CharDetectionMethod>>& char_detection_entries() {
    static const auto entries = [] {
        std::vector<ComboEntry<CharDetectionMethod>> out;
        for (CharDetectionMethod m : all_variants<CharDetectionMethod>())
            out.push_back({m, variant_name(m), CHAR_DETECTION_HOVER[static_cast<std::size_t>(m)]});
        return out;
    }();
    return entries;
}

// Built once, filtered through offered_metric. Hover texts are looked up by each kept metric's own
// index, so the filtering does not shift them.
const std::vector<ComboEntry<ColorMetric>>& color_metric_entries() {
    static const auto entries = [] {
        std::vector<ComboEntry<ColorMetric>> out;
        for (ColorMetric m : all_variants<ColorMetric>())
            if (offered_metric(m)) out.push_back({m, label(m), COLOR_METRIC_HOVER[static_cast<std::size_t>(m)]});
        return out;
    }();
    return entries;
}

// Hand-written lists with hover texts. Only the variants named here appear in their combos.
const std::vector<ComboEntry<EdgeMode>>& edge_mode_entries() {
    static const std::vector<ComboEntry<EdgeMode>> entries{
        {EdgeMode::None, "None", "No edge detection"},
        {EdgeMode::Sobel, "Sobel", "Classic Sobel edge detection"},
        {EdgeMode::Laplacian, "Laplacian", "Laplacian edge detection, sharper edges"},
        {EdgeMode::XDoG, "XDoG", "Extended Difference of Gaussians, artistic edges"},
    };
    return entries;
}

const std::vector<ComboEntry<ShadingDirection>>& shading_entries() {
    static const std::vector<ComboEntry<ShadingDirection>> entries{
        {ShadingDirection::Omnidirectional, "Omnidirectional", "No preference, uses any character"},
        {ShadingDirection::PreferVertical, "PreferVertical", "Prefers vertical line characters"},
        {ShadingDirection::PreferHorizontal, "PreferHorizontal", "Prefers horizontal line characters"},
    };
    return entries;
}

const std::vector<ComboEntry<ArtisticMode>>& artistic_entries() {
    static const std::vector<ComboEntry<ArtisticMode>> entries{
        {ArtisticMode::None, "None", "No artistic mode, raw conversion"},
        {ArtisticMode::LogoText, "Logo/Text", "Optimized for logos and text"},
        {ArtisticMode::Photo, "Photo", "Optimized for photographs"},
        {ArtisticMode::Scene, "Scene", "Optimized for scenes with mixed content"},
        {ArtisticMode::LineArt, "LineArt", "Optimized for line art and high contrast"},
    };
    return entries;
}

// One static list per enumeration type, built on first call and then returned by reference to
// every caller.
template <class E>
const std::vector<ComboEntry<E>>& plain_entries() {
    static const auto entries = labelled_entries<E>();
    return entries;
}

// ------------------------------------------------------------ rows shared by sections

// A script slot: its load button and its "Clear" button (enabled while the slot holds a script).
void script_slot_row(TazuApp& app, std::size_t slot) {
    // The slot keys the id so the two slots' identical "Clear" buttons stay distinct. Slot 0 is
    // the source filter; any other slot reads the sampler fields.
    IdScope id(static_cast<int>(slot));
    const bool filter = slot == 0;
    if (button(filter ? "Load Source Filter..." : "Load Cell Sampler...")) app.load_plugin_dialog(slot);
    same_line();
    const OptionalText& script =
        filter ? app.current_settings.source_plugin_script : app.current_settings.sampler_plugin_script;
    // "Clear" is enabled only while the slot's script holds a value.
    if (button("Clear", script.has_value())) app.clear_plugin_slot(slot);
}

// A label and a slider without value text beside a number field, both over 1..500.
bool grid_size_row(std::string_view name, uint64_t& value) {
    // The slider edits a size_t copy and reserves room for the number field on its row. It writes
    // back before the drag field runs, so the field shows a slider move in the same frame. The row
    // reports true if either widget changed.
    IdScope id(name);
    ImGui::AlignTextToFramePadding();
    text(name);
    same_line();
    ImGui::PushItemWidth(220.0f);
    std::size_t v = value;
    bool changed = WindowsSlider<std::size_t>(v, 1, GRID_LIMIT)
                       .show_value(false)
                       .reserve(ImGui::GetStyle().ItemSpacing.x + DRAG_U64_WIDTH)
                       .add()
                       .changed;
    ImGui::PopItemWidth();
    if (v != value) value = v;
    same_line();
    changed |= drag_u64(name, value, 1, GRID_LIMIT);
    return changed;
}

// ------------------------------------------------------------ sections

void conversion_mode_section(ConversionSettings& s) {
    heading("Conversion Mode");
    bool first = true;
    // The first button starts the row. Each later one joins it only when fits_on_row says its
    // label still fits; otherwise it begins a new line.
    for (AnsiConversionMode m : all_variants<AnsiConversionMode>()) {
        const std::string_view name = label(m);
        if (!first && fits_on_row(name)) same_line();
        first = false;
        if (selectable(name, s.mode == m)) s.mode = m;
    }
}

void output_mode_section(TazuApp& app, ControlsRequests& req) {
    heading("Output Mode");
    text("Current export target for the live ANSI preview.");
    const AnsiConversionMode mode = app.current_settings.mode;
    // Choosing the profile that is already selected does nothing, so the panel does not force a
    // render again.
    auto choose = [&](std::size_t index) {
        if (app.selected_profile == index) return;
        app.set_output_profile_internal(index);
        req.force_render = true;
    };
    // In the XBIN font mode only the XBIN profile, slot 4, is offered. The full list below uses
    // that same slot for its XBIN button.
    if (mode == AnsiConversionMode::XbinFont) {
        text("Mode 4 is locked to XBIN so the custom font and bright backgrounds survive export.");
        if (selectable("XBIN", app.selected_profile == 4)) choose(4);
    } else {
        static constexpr std::pair<std::string_view, std::size_t> BUTTONS[] = {
            {"ANSI", 0}, {"iCE ANSI", 1}, {"ANSI-256", 2}, {"XBIN", 4}};
        bool first = true;
        for (const auto& [name, index] : BUTTONS) {
            if (!first) same_line();
            first = false;
            if (selectable(name, app.selected_profile == index)) choose(index);
        }
    }
    // Both plugin modes show the source-filter slot, slot 0. The text and fallback message change
    // with the mode.
    if (mode == AnsiConversionMode::PluginRender || mode == AnsiConversionMode::PluginCoverageRamp) {
        const bool mode5 = mode == AnsiConversionMode::PluginRender;
        vertical_space(6.0f);
        text_wrapped(mode5 ? "Mode 5 runs a JavaScript source filter before geometric ANSI conversion."
                           : "Mode 6 runs a JavaScript source filter before Mode 2 coverage-ramp conversion.");
        text_wrapped(
            "Source filter scripts must define main(). Load the same file into the cell sampler slot too if it "
            "also defines sample_cell(cell).");
        script_slot_row(app, 0);
        if (const OptionalText& name = app.current_settings.source_plugin_name)
            text("Loaded source filter: " + *name);
        else
            text(mode5 ? "No source filter loaded. Mode 5 will use the unmodified source image."
                       : "No source filter loaded. Mode 6 will use the unmodified source image.");
    }
}

void output_size_section(TazuApp& app, ControlsRequests& req) {
    ConversionSettings& s = app.current_settings;
    heading("Output Size");
    text("Default target is 80 columns with auto-calculated rows from the image.");
    // The checkbox does not request a render itself. The settings comparison in
    // controls_panel_contents still sees the change and queues a job.
    checkbox("Auto rows", s.auto_rows);
    if (grid_size_row("Columns", s.columns)) req.force_render = true;
    if (s.auto_rows) {
        if (app.processed_rgba)
            text("Rows: auto (" + std::to_string(app.preview_grid.rows) + ")");
        else
            text("Rows: auto (load an image to calculate)");
    } else if (grid_size_row("Rows", s.rows)) {
        req.force_render = true;
    }
    // Profiles may carry any count; the grid never goes past these limits.
    s.columns = std::clamp<uint64_t>(s.columns, 1, GRID_LIMIT);
    s.rows = std::clamp<uint64_t>(s.rows, 1, GRID_LIMIT);
    if (combo_row<SelectionDownsampleMode>("Selection Resize", "selection_downsample", s.selection_downsample,
                                           label(s.selection_downsample), plain_entries<SelectionDownsampleMode>()))
        req.force_render = true;
    text("Applies only to the selected region before conversion.");
}

void sampling_section(ConversionSettings& s, ControlsRequests& req) {
    GeometricScanSettings& g = s.geometric_scan;
    heading("Sampling");
    // "Custom" is highlighted only for this exact resolution, the same one as the "Std" preset.
    // Clicking it resets any custom values to it.
    static constexpr ScanResolution CUSTOM_STD = ScanResolution::custom(8, 16, 4, 4);
    if (selectable("Adaptive", g.scan_resolution.kind == ScanResolutionKind::AdaptiveMixed))
        g.scan_resolution = ScanResolution::AdaptiveMixed;
    hover_text("Automatically selects block size based on image content");
    same_line();
    if (selectable("Custom", g.scan_resolution == CUSTOM_STD)) g.scan_resolution = CUSTOM_STD;
    hover_text("Manually specify block and sample sizes");

    // is_custom holds for any custom resolution, so the presets and fields stay open after edits
    // even once "Custom" is no longer highlighted.
    if (g.scan_resolution.is_custom()) {
        ScanResolution& r = g.scan_resolution;
        ImGui::AlignTextToFramePadding();
        text("Presets:");
        static constexpr std::pair<std::string_view, ScanResolution> PRESETS[] = {
            {"Fine", ScanResolution::custom(4, 8, 2, 2)},
            {"Std", ScanResolution::custom(8, 16, 4, 4)},
            {"Coarse", ScanResolution::custom(16, 32, 8, 8)},
            {"8x8", ScanResolution::custom(8, 8, 4, 4)},
        };
        for (const auto& [name, value] : PRESETS) {
            same_line();
            if (button(name)) {
                r = value;
                req.force_render = true;
            }
        }

        // The sizes are edited through int copies because drag_i32 takes int. `store` writes each
        // one back clamped to 0..255 and only when it differs; the fields themselves keep 1..32.
        int bw = r.block_w, bh = r.block_h, sw = r.sample_w, sh = r.sample_h;
        bool edited = false;
        ImGui::AlignTextToFramePadding();
        text("Block:");
        same_line();
        edited |= drag_i32("block_w", bw, 1, 32);
        same_line();
        text("x");
        same_line();
        edited |= drag_i32("block_h", bh, 1, 32);
        {
            // The sample pair follows on the row while it fits there.
            const ImGuiStyle& st = ImGui::GetStyle();
            // The sample pair joins the block row only if its label, its "x", both fields and
            // three spacings fit; otherwise it wraps below.
            same_line_if_fits(text_width("  Sample:") + text_width("x") + 2.0f * DRAG_I32_WIDTH + 3.0f * st.ItemSpacing.x);
        }
        ImGui::AlignTextToFramePadding();
        text("  Sample:");
        same_line();
        edited |= drag_i32("sample_w", sw, 1, 32);
        same_line();
        text("x");
        same_line();
        edited |= drag_i32("sample_h", sh, 1, 32);
        if (edited) req.force_render = true;
        auto store = [](uint8_t& field, int v) {
            const auto b = static_cast<uint8_t>(std::clamp(v, 0, 255));
            if (field != b) field = b;
        };
        store(r.block_w, bw);
        store(r.block_h, bh);
        store(r.sample_w, sw);
        store(r.sample_h, sh);
        // The product is taken in unsigned arithmetic. With 4 by 4 samples the line reads "= 16
        // samples per cell".
        small(std::to_string(r.block_w) + "x" + std::to_string(r.block_h) + " block, " + std::to_string(r.sample_w) +
                  "x" + std::to_string(r.sample_h) + " sample = " +
                  std::to_string(static_cast<unsigned>(r.sample_w) * r.sample_h) + " samples per cell",
              HINT_GREY);
    }
    // The combo's return value is not needed here, because the settings comparison after the panel
    // picks up the change.
    combo_row<InterlaceSampling>("Interlace sampling:", "interlace_sampling", g.interlace_sampling,
                                 label(g.interlace_sampling), plain_entries<InterlaceSampling>());
    text("Skip every other sample row/column during conversion (all modes).");
}

void preview_scale_section(ConversionSettings& s, ControlsRequests& req) {
    heading("Preview Scale");
    // Two halves of one row; the second goes below the first where the window is narrow.
    const ImGuiStyle& st = ImGui::GetStyle();
    // `fixed` is the part of each half that is not slider: the wider label, spacing, inner spacing
    // and the "cells" text.
    const float fixed = text_width("Height: ") + st.ItemSpacing.x + st.ItemInnerSpacing.x + text_width("cells");
    const float half = (room_on_line() - st.ItemSpacing.x) * 0.5f;
    // For example, with 600 points of room and 8 of spacing, half is 296. If fixed is 90, then 206
    // ≥ MIN_SLIDER_WIDTH, so the halves share one row and each slider gets min(206, 140) = 140.
    const bool split = half - fixed >= MIN_SLIDER_WIDTH;
    const float slider_w = split ? std::min(half - fixed, 140.0f) : std::min(room_on_line() - fixed, 140.0f);
    ImGui::AlignTextToFramePadding();
    text("Width: ");
    same_line();
    // The max keeps a slider at least MIN_SLIDER_WIDTH wide even when the room left is smaller
    // than that.
    bool changed = slider_u64("preview_scale_x", "cells", s.preview_scale_x, 4, 32, std::max(slider_w, MIN_SLIDER_WIDTH));
    if (split) same_line();
    ImGui::AlignTextToFramePadding();
    text("Height: ");
    same_line();
    changed |= slider_u64("preview_scale_y", "cells", s.preview_scale_y, 8, 64, std::max(slider_w, MIN_SLIDER_WIDTH));
    if (changed) req.force_render = true;
}

void color_math_section(ConversionSettings& s, ControlsRequests& req) {
    heading("Color Math");
    // This toggle sets both requests. controls_label only selects the "Applying conversion
    // controls" job text.
    if (checkbox("Use colorspace-corrected conversions", s.colorspace_corrected)) {
        req.force_render = true;
        req.controls_label = true;
    }
    hover_text("Toggle between legacy and colorspace-based conversions for Lab/Delta-E.");
    if (combo_row<OutputColorSpace>("Preview/PNG color space:", "output_color_space", s.output_color_space,
                                    label(s.output_color_space), plain_entries<OutputColorSpace>()))
        req.force_render = true;
}

void char_detection_section(TazuApp& app, ControlsRequests& req) {
    GeometricScanSettings& g = app.current_settings.geometric_scan;
    heading("Character Detection");
    combo_row<CharDetectionMethod>("Detection method:", "char_detection", g.char_detection_method,
                                   label(g.char_detection_method), char_detection_entries());
    text("How to determine which character best represents each cell");
    hover_text("Character detection method tooltip");
    // Only AdaptiveSplit and Scripted bring extra controls. The scripted case adds the
    // cell-sampler slot, slot 1.
    if (g.char_detection_method == CharDetectionMethod::AdaptiveSplit) {
        if (checkbox("AdaptiveSplit fallback (gradient pairing)", g.adaptive_split_fallback))
            req.force_render = true;
        hover_text("If no clean split is detected, use gradient pairing before ranked colors");
    } else if (g.char_detection_method == CharDetectionMethod::Scripted) {
        vertical_space(6.0f);
        text_wrapped(
            "Scripted detection uses a separate JavaScript cell sampler. Use ansi.nearest_color(...) and metric IDs "
            "there when you want custom palette matching.");
        script_slot_row(app, 1);
        if (const OptionalText& name = app.current_settings.sampler_plugin_name)
            text("Loaded cell sampler: " + *name);
        else
            text("No cell sampler loaded. Scripted detection will fall back to the built-in sampler.");
    }
}

// True only when both hold the same number of entries and each pair compares equal.
bool same_entries(const std::vector<CoverageRampEntry>& a, std::span<const CoverageRampEntry> b) {
    return std::ranges::equal(a, b);
}

void coverage_ramp_section(ConversionSettings& s, ControlsRequests& req) {
    heading("Coverage Ramp");
    text(s.mode == AnsiConversionMode::ReservedMode3
             ? "Mode 3 reuses the ramp but samples the source on an interlaced checker pattern."
             : "Up to 12 CP437 glyphs with editable foreground coverage.");
    std::vector<CoverageRampEntry>& entries = s.coverage_ramp.entries;
    // The closed text stays "Custom" unless the entries equal a preset's exactly; the first
    // matching preset names it.
    std::string closed = "Custom";
    for (const CoverageRampPreset& p : COVERAGE_RAMP_PRESETS)
        if (same_entries(entries, p.entries)) {
            closed = ramp_preset_text(p);
            break;
        }
    if (combo_begin("coverage_ramp_preset", "Preset", closed, 320.0f)) {
        for (const CoverageRampPreset& p : COVERAGE_RAMP_PRESETS) {
            // The font scope is opened inside the loop, so each preset item is drawn in the
            // monospace style and the style is restored after it.
            FontScope mono_font(TextStyle::Monospace);
            if (combo_item(ramp_preset_text(p), same_entries(entries, p.entries))) {
                // Choosing a preset replaces the whole coverage_ramp settings built from it, not
                // just the entries.
                s.coverage_ramp = coverage_ramp_settings_from_preset(p.entries);
                req.force_render = true;
            }
        }
        combo_end();
    }

    for (std::size_t i = 0; i < std::min(entries.size(), RAMP_ROWS_SHOWN); ++i) {
        CoverageRampEntry& e = entries[i];
        IdScope row(static_cast<int>(i));
        ImGui::Checkbox("##enabled", &e.enabled);
        draw_state_border();
        // The raw ImGui checkbox is recorded by hand, with an empty name.
        record_item("checkbox", "", 0, e.enabled);
        same_line();
        const std::size_t n = i + 1;  // at most 12
        // Two digits are always written: row 7 gives "07" and row 12 gives "12". This is correct
        // only below 100, which RAMP_ROWS_SHOWN keeps.
        const char number[3] = {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10), '\0'};
        ImGui::AlignTextToFramePadding();
        mono(number, colors::GREY);
        same_line();
        // The box keeps its 150 points: its closed text is drawn smaller to fit whole, and its
        // list, as wide as its widest entry, lines up the glyphs in the monospace style.
        if (combo_begin("mode2_ramp_code", "", cp437_combo_label(e.code), 150.0f, true, TextStyle::Small)) {
            {
                FontScope mono_font(TextStyle::Monospace);
                // All 256 codes are listed. Clicking the current one stores the same code again.
                for (int c = 0; c < 256; ++c)
                    if (combo_item(cp437_combo_label(static_cast<uint8_t>(c)), e.code == c))
                        e.code = static_cast<uint8_t>(c);
            }
            combo_end();
        }
        same_line();
        ImGui::PushItemWidth(160.0f);
        // The slider and the drag field both edit coverage_percent over 0..100. The slider draws
        // only the "%" text and leaves room for the field.
        WindowsSlider<uint8_t>(e.coverage_percent, 0, 100)
            .text("%")
            .show_value(false)
            .reserve(ImGui::GetStyle().ItemSpacing.x + DRAG_U8_WIDTH)
            .add();
        ImGui::PopItemWidth();
        same_line();
        drag_u8("coverage_percent", e.coverage_percent, 0, 100);
    }
}

void xbin_font_section(TazuApp& app) {
    heading("XBIN Font");
    text("Mode 4 uses a protected 8x16 custom font bank.");
    text("ASCII, space, and the core block/shade glyphs stay intact.");
    text_wrapped(
        "Unused extended slots are repurposed for extra ramps, corners, diagonals, bands, and dither shapes.");
    separator();
    // A file name that is not UTF-8 still names the loaded font; it is shown with replacement marks.
    if (app.custom_font_path && !app.custom_font_path->filename().empty())
        text("Loaded: " + lossy_utf8(app.custom_font_path->filename().string()));
    else
        text("Built-in protected XBIN font");
    if (button("Load FNT/XBIN/ADF")) app.load_mode4_font_dialog();
    same_line();
    // "Use Built-In" is enabled only while a custom font is loaded.
    if (button("Use Built-In", app.custom_font != nullptr)) app.use_builtin_mode4_font();
    text_wrapped(
        "Custom fonts accept raw 8x16 banks, XBIN files with embedded 256-char fonts, and ArtWorx ADF files.");
}

void edge_outline_section(GeometricScanSettings& g) {
    heading("Edge Outline");
    combo_row<EdgeMode>("Detection:", "edge_detection", g.edge_mode, label(g.edge_mode), edge_mode_entries());
    text("Edge detection method for outlines around shapes");
    hover_text("Edge detection method for outlines");
    WindowsSlider<float>(g.edge_outline_strength, 0.0f, 2.0f).text("Black outline strength").add();
    hover_text("How strong the black edge outlines appear");
}

void color_metric_section(GeometricScanSettings& g, ControlsRequests& req) {
    heading("Color Metric");
    combo_row<ColorMetric>("Palette match:", "color_metric", g.color_metric, label(g.color_metric),
                           color_metric_entries());
    text("How to match colors to the terminal palette");
    hover_text("Color metric tooltip");
    combo_row<FgBgSelectionMethod>("FG/BG selection:", "fg_bg_select", g.fg_bg_selection, label(g.fg_bg_selection),
                                   plain_entries<FgBgSelectionMethod>());
    text("How the foreground/background colors are chosen per cell");
    checkbox("Monochrome", g.monochrome);

    // The checkbox state comes from the value itself, where 1.0 means off. Ticking it sets 1.05
    // and unticking restores 1.0. Dragging the boost back to exactly 1.0 hides the field and
    // clears the tick.
    bool boost = g.palette_boost != 1.0f;
    if (checkbox("Palette Boost", boost)) {
        g.palette_boost = boost ? 1.05f : 1.0f;
        req.force_render = true;
    }
    if (g.palette_boost != 1.0f) {
        same_line();
        drag_f32("Boost: ", g.palette_boost, 0.5f, 2.0f, 0.01f);
    }
    // Same scheme as the boost: 0.0 means off, and ticking it sets 0.1.
    bool bias = g.level_bias != 0.0f;
    if (checkbox("Level Bias", bias)) {
        g.level_bias = bias ? 0.1f : 0.0f;
        req.force_render = true;
    }
    if (g.level_bias != 0.0f) {
        same_line();
        drag_f32("Bias: ", g.level_bias, -1.0f, 1.0f, 0.01f);
    }
    drag_f32("Prefilter: ", g.prefilter_strength, 0.0f, 1.0f, 0.01f);
    drag_f32("Geometry Tol: ", g.geometry_tolerance, 0.0f, 1.0f, 0.01f);
    drag_f32("Edge Halfblock: ", g.edge_halfblock_bias, 0.0f, 1.0f, 0.01f);
    hover_text("Bias toward halfblock/sideblock at edges");
    drag_f32("Pattern Bias: ", g.pattern_bias, 0.0f, 1.0f, 0.01f);
}

void artistic_section(GeometricScanSettings& g, ControlsRequests& req) {
    heading("Artistic Enhancements");
    combo_row<ShadingDirection>("Shading Direction:", "shading_dir", g.shading_direction, label(g.shading_direction),
                                shading_entries());
    if (checkbox("Use Artistic Dithering", g.use_artistic_dithering)) req.controls_label = true;
    hover_text("Applies artistic dithering patterns instead of random");
    if (checkbox("Large Shading (2x2/3x3)", g.large_shading)) req.force_render = true;
    hover_text("Uses multi-cell shading for smoother gradients");
    if (checkbox("Color Fades", g.color_fade)) req.force_render = true;
    hover_text("Enables smooth color transitions between cells");
    combo_row<ArtisticMode>("Artistic Mode:", "artistic_mode", g.artistic_mode, label(g.artistic_mode),
                            artistic_entries());
    if (drag_f32("Edge Enhance: ", g.edge_enhance, 0.0f, 1.0f, 0.01f)) req.controls_label = true;
}

// The assignment happens only when the two values differ.
void adopt_one(OptionalText& to, const OptionalText& from) {
    if (to != from) to = from;
}

// The current script fields are copied into the snapshot, so script loads and clears never count
// as a settings change and are never pushed onto the undo history.
void adopt_script_slots(ConversionSettings& to, const ConversionSettings& from) {
    adopt_one(to.source_plugin_script, from.source_plugin_script);
    adopt_one(to.source_plugin_name, from.source_plugin_name);
    adopt_one(to.sampler_plugin_script, from.sampler_plugin_script);
    adopt_one(to.sampler_plugin_name, from.sampler_plugin_name);
}

void status_section(const TazuApp& app) {
    heading("Status");
    for (const std::string& line : controls_status_lines(app)) mono(line, colors::GREY);
}

}  // namespace

// The preset's label, two spaces, then its glyph string.
std::string ramp_preset_text(const CoverageRampPreset& preset) {
    return std::string(preset.label) + "  " + std::string(preset.glyphs);
}

std::string cp437_combo_label(uint8_t code) {
    // Codes with a name get a fixed label. Printable ASCII from 33 to 126 comes out as, for
    // example, "065 ASCII 'A'", and every other code as its hex, so code 7 gives "007 0x07".
    switch (code) {
        case 22: return "022 BAR          \u25AC";
        case 32: return "032 SPACE";
        case 176: return "176 LIGHT SHADE  \u2591";
        case 177: return "177 MEDIUM SHADE \u2592";
        case 178: return "178 DARK SHADE   \u2593";
        case 219: return "219 FULL BLOCK   \u2588";
        case 220: return "220 LOWER HALF   \u2584";
        case 221: return "221 LEFT HALF    \u258C";
        case 222: return "222 RIGHT HALF   \u2590";
        case 223: return "223 UPPER HALF   \u2580";
        case 250: return "250 DOT          \u00B7";
        default: break;
    }
    char buf[32];
    if (code >= 33 && code <= 126)
        std::snprintf(buf, sizeof buf, "%03u ASCII '%c'", static_cast<unsigned>(code), static_cast<char>(code));
    else
        std::snprintf(buf, sizeof buf, "%03u 0x%02X", static_cast<unsigned>(code), static_cast<unsigned>(code));
    return buf;
}

// Four fixed lines. The outline strength is printed to two decimals, so 1.5 shows as "@ 1.50".
std::array<std::string, 4> controls_status_lines(const TazuApp& app) {
    const ConversionSettings& s = app.current_settings;
    const GeometricScanSettings& g = s.geometric_scan;
    char strength[32];
    std::snprintf(strength, sizeof strength, "%.2f", static_cast<double>(g.edge_outline_strength));
    return {
        "Conversion: " + std::string(label(s.mode)) + " | Output: " + std::string(output_profile(app.selected_profile).label) +
            " | Sampling: " + g.scan_resolution.label(),
        "Metric: " + std::string(label(g.color_metric)) + " | Outline: " + std::string(label(g.edge_mode)) + " @ " +
            strength,
        "Render Style: " + app.current_render_style_name() + " | Postrender: " + app.current_post_render_name(),
        "Target: " + app.current_target_text() + " | Limit: " + std::to_string(GRID_LIMIT) + " x " +
            std::to_string(GRID_LIMIT),
    };
}

// Sections run in a fixed order. The ramp modes add the coverage-ramp section, and XbinFont adds
// the font section, just before the edge outline section.
void controls_panel_sections(TazuApp& app, UiContext&, ControlsRequests& req) {
    ConversionSettings& s = app.current_settings;
    // The recorded caption carries the emoji, while the button always draws the plain "Refresh
    // Preview" text.
    if (refresh_button("\U0001F504 Refresh Preview")) req.force_render = true;
    separator();
    conversion_mode_section(s);
    separator();
    output_mode_section(app, req);
    separator();
    output_size_section(app, req);
    separator();
    sampling_section(s, req);
    separator();
    preview_scale_section(s, req);
    separator();
    color_math_section(s, req);
    separator();
    char_detection_section(app, req);
    separator();
    switch (s.mode) {
        case AnsiConversionMode::CoverageRamp:
        case AnsiConversionMode::ReservedMode3:
        case AnsiConversionMode::PluginCoverageRamp:
            coverage_ramp_section(s, req);
            separator();
            break;
        case AnsiConversionMode::XbinFont:
            xbin_font_section(app);
            separator();
            break;
        default: break;
    }
    edge_outline_section(s.geometric_scan);
    separator();
    color_metric_section(s.geometric_scan, req);
    separator();
    artistic_section(s.geometric_scan, req);
    separator();
    status_section(app);
    separator();
}

void controls_panel_contents(TazuApp& app, UiContext& ui) {
    // A full copy taken before any widget runs. The comparison after the panel treats it as the
    // prior state, and it is the value pushed for undo.
    ConversionSettings before = app.current_settings;
    const std::size_t before_profile = app.selected_profile;
    // Read before the panel runs, so a source loaded during this frame does not count yet.
    const bool has_source = app.source_rgba != nullptr;

    ControlsRequests req;
    // EndChild is called whether or not BeginChild returned true, as Dear ImGui requires.
    if (ImGui::BeginChild("controls_panel_scroll", ImVec2(0, 0), false)) controls_panel_sections(app, ui, req);
    ImGui::EndChild();

    // The sync runs after the panel, so a mode picked this frame has its profile matched before
    // the settings are compared.
    if (app.sync_output_profile_for_mode()) app.status_text = std::string(MODE4_STATUS);

    // Loading or clearing a script queues its own job and is not undone: the slots stay out of the comparison.
    adopt_script_slots(before, app.current_settings);
    // A change is pushed for undo only when a source image exists. The history is then trimmed
    // from the oldest end down to UNDO_HISTORY_LIMIT.
    const bool changed = !(app.current_settings == before);
    if (changed) {
        if (has_source) {
            app.undo_history.push_back(before);
            while (app.undo_history.size() > UNDO_HISTORY_LIMIT) app.undo_history.erase(app.undo_history.begin());
        }
    } else if (!req.force_render && !req.controls_label && app.selected_profile == before_profile) {
        return;
    }
    // controls_label only chooses which text the queued job carries.
    app.queue_render_job(req.controls_label ? "Applying conversion controls" : "Updating ANSI preview");
}

}  // namespace tazu::ui
