/*
 * Tests the conversion driver by passing synthetic RGBA buffers through render_preview_from_rgba
 * and comparing the resulting PreviewGrid cells, sizes and font fields. The buffers are either
 * flat colours or a busy picture of gradients, stripes and a disc. Most tests convert the same
 * input twice under different conditions and require identical grids. Those conditions include
 * thread caps set with tbb::global_control, plugin modes against their base modes, trailing bytes,
 * and toggled colour math. Grid sizing is checked separately through conversion_grid_size at its
 * clamp edges. Tests that change process-wide state, the colorspace-corrected flag or the template
 * index seed source, set it back before they end.
 */
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "engine/color.hpp"
#include "engine/driver.hpp"
#include "engine/template_index.hpp"
#include "engine/templates.hpp"
#include "settings/palette.hpp"
#include "settings/profiles.hpp"

namespace tazu {
namespace {

// Profiles are picked by their position in OUTPUT_PROFILES; the XbinFont mode is always paired
// with XBIN below.
const OutputProfile& DOS = OUTPUT_PROFILES[0];
const OutputProfile& ICE = OUTPUT_PROFILES[1];
const OutputProfile& ANSI256 = OUTPUT_PROFILES[2];
const OutputProfile& XBIN = OUTPUT_PROFILES[4];

// Baseline every test starts from: 80 columns, with iCE colours and 256-colour output off, and
// every other field left at its ConversionSettings default.
ConversionSettings startup_settings() {
    ConversionSettings s;
    s.columns = 80;
    s.use_ice = false;
    s.use_ansi_256 = false;
    return s;
}

// Returns w*h pixels in R,G,B,A byte order. The vector starts filled with 255 and only RGB is
// overwritten, so alpha stays opaque. The size_t casts keep w*h*4 out of 32-bit arithmetic.
std::vector<uint8_t> flat_image(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px(std::size_t(w) * h * 4, 255);
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
        px[4 * i] = r;
        px[4 * i + 1] = g;
        px[4 * i + 2] = b;
    }
    return px;
}

// A busy synthetic picture: gradients, stripes and a disc, so every rule of the cell pipeline is hit.
std::vector<uint8_t> busy_image(uint32_t w, uint32_t h) {
    // The disc covers pixels whose squared distance from the centre is below w*h/8; for 64x48 that
    // is under 384, a radius of about 19.6 pixels. Outside the disc, red ramps left to right and
    // blue top to bottom. Green alternates 40/200 in a checkerboard of 5-by-7 pixel blocks.
    std::vector<uint8_t> px(std::size_t(w) * h * 4, 255);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[4 * (std::size_t(y) * w + x)];
            const int dx = int(x) - int(w / 2), dy = int(y) - int(h / 2);
            const bool disc = dx * dx + dy * dy < int(w * h / 8);
            p[0] = uint8_t(disc ? 230 : (x * 255 / w));
            p[1] = uint8_t(((x / 5 + y / 7) % 2) ? 40 : 200);
            p[2] = uint8_t(disc ? 30 : (y * 255 / h));
        }
    return px;
}

// Records a failure when the driver returns nothing. It then returns an empty grid, so later
// comparisons fail instead of dereferencing an empty result.
PreviewGrid convert(const OutputProfile& p, const ConversionSettings& s, uint32_t w, uint32_t h,
                    const std::vector<uint8_t>& px, SharedFontBank font = nullptr) {
    auto g = render_preview_from_rgba(p, s, w, h, px, std::move(font));
    if (!g) ADD_FAILURE() << "no grid";
    return g ? *g : PreviewGrid{};
}

// Two grids count as the same only if size, every cell, the font handle and the xbin-font flag all
// match.
void expect_same_grid(const PreviewGrid& a, const PreviewGrid& b) {
    EXPECT_EQ(a.columns, b.columns);
    EXPECT_EQ(a.rows, b.rows);
    EXPECT_TRUE(a.cells == b.cells);
    EXPECT_EQ(a.font, b.font);
    EXPECT_EQ(a.uses_xbin_font, b.uses_xbin_font);
}

// Unusable input yields mock_preview(ICE) rather than a failure: zero width, a buffer one byte
// short, or zero height.
TEST(Driver, PlaceholderForUnusableInput) {
    ConversionSettings s = startup_settings();
    s.colorspace_corrected = false;
    const PreviewGrid mock = mock_preview(ICE);
    // The flag is forced true first, so the check below shows that converting with
    // colorspace_corrected false still writes the global flag.
    set_colorspace_corrected(true);
    expect_same_grid(convert(ICE, s, 0, 10, {}), mock);
    EXPECT_FALSE(colorspace_corrected());  // the flag is set even for the placeholder
    std::vector<uint8_t> px = flat_image(10, 10, 1, 2, 3);
    // A 10x10 image needs 400 bytes; dropping the last alpha byte leaves 399.
    px.pop_back();
    expect_same_grid(convert(ICE, s, 10, 10, px), mock);
    expect_same_grid(convert(ICE, s, 10, 0, px), mock);
    // The placeholder never runs the cleanup.
    s.post_render.enabled = true;
    s.post_render.clutter_cull = 1.0f;
    expect_same_grid(convert(ICE, s, 0, 0, {}), mock);
    // Restored so later tests start with corrected colour math.
    set_colorspace_corrected(true);
}

// The driver must read only the first w*h*4 bytes of the buffer.
TEST(Driver, ExtraBytesAreNeverRead) {
    const ConversionSettings s = startup_settings();
    std::vector<uint8_t> px = busy_image(64, 48);
    const PreviewGrid exact = convert(DOS, s, 64, 48, px);
    // Pads 4000 bytes of value 77 after the 12288 bytes the image needs.
    px.resize(px.size() + 4000, 77);
    expect_same_grid(convert(DOS, s, 64, 48, px), exact);
}

TEST(Driver, GridSizeClampsAndAutoRows) {
    ConversionSettings s = startup_settings();
    // Auto rows are columns * (height/width) * (block width/block height), rounded: 80 * 0.75 *
    // 0.5 = 30 with the startup settings.
    EXPECT_EQ(conversion_grid_size(s, 640, 480).rows, 30u);
    s.geometric_scan.scan_resolution = ScanResolution::Block8x8Sample4x4;
    // 8x8 blocks remove the 0.5 factor: 80 * 0.75 = 60.
    EXPECT_EQ(conversion_grid_size(s, 640, 480).rows, 60u);
    s.geometric_scan.scan_resolution = ScanResolution::Block8x16Sample4x4;
    // 80 * 1000 * 0.5 = 40000 is clamped to the 500-row ceiling.
    EXPECT_EQ(conversion_grid_size(s, 1, 1000).rows, 500u);
    s.columns = 1;
    // 1 * 0.001 * 0.5 rounds to 0 and is raised to the minimum of 1.
    EXPECT_EQ(conversion_grid_size(s, 1000, 1).rows, 1u);
    s.columns = 80;
    s.geometric_scan.scan_resolution = ScanResolution::custom(8, 0, 4, 4);
    EXPECT_EQ(conversion_grid_size(s, 640, 480).rows, 500u);  // infinite ratio
    s.geometric_scan.scan_resolution = ScanResolution::custom(0, 16, 4, 4);
    // A zero block width makes the ratio 0, which lands on the minimum.
    EXPECT_EQ(conversion_grid_size(s, 640, 480).rows, 1u);
    s.geometric_scan.scan_resolution = ScanResolution::custom(0, 0, 4, 4);
    EXPECT_EQ(conversion_grid_size(s, 640, 480).rows, 1u);  // NaN
    s.geometric_scan.scan_resolution = ScanResolution::Block8x16Sample4x4;
    s.columns = 0;
    // Columns are clamped to the range 1 to 500, like rows.
    EXPECT_EQ(conversion_grid_size(s, 640, 480).columns, 1u);
    s.columns = 1000;
    EXPECT_EQ(conversion_grid_size(s, 640, 480).columns, 500u);
    s.auto_rows = false;
    s.rows = 0;
    // Manual rows obey the same 1 to 500 clamp as auto rows.
    EXPECT_EQ(conversion_grid_size(s, 640, 480).rows, 1u);
    s.rows = 123456789;
    EXPECT_EQ(conversion_grid_size(s, 640, 480).rows, 500u);
    // Awkward aspect: 77 columns over 1411 x 997 with 8x16 blocks: 77 * 0.70659... * 0.5 = 27.20 -> 27.
    s.auto_rows = true;
    s.columns = 77;
    EXPECT_EQ(conversion_grid_size(s, 1411, 997).rows, 27u);
    // Exactly half way rounds away from zero: 3 columns over 4 x 4 with 8x16 blocks is 1.5 -> 2.
    s.columns = 3;
    EXPECT_EQ(conversion_grid_size(s, 4, 4).rows, 2u);
}

// 500 columns over a 100-pixel-wide image gives more cells than pixels; the column count must
// still be kept and the cell vector fully sized.
TEST(Driver, GridFinerThanTheImage) {
    ConversionSettings s = startup_settings();
    s.columns = 500;
    const auto px = busy_image(100, 20);
    const PreviewGrid g = convert(DOS, s, 100, 20, px);
    EXPECT_EQ(g.columns, 500u);
    EXPECT_EQ(g.cells.size(), g.columns * g.rows);
}

// The name only labels failure messages.
struct FlatCase {
    AnsiConversionMode mode;
    const char* name;
};

// Every conversion mode must turn the flat blue image into full blocks (219) with foreground index
// 1 over background 0, carrying the RGBA values of palette 0.
TEST(Driver, FlatColourThroughEveryMode) {
    const FlatCase modes[] = {{AnsiConversionMode::GeometricScan, "1"},   {AnsiConversionMode::CoverageRamp, "2"},
                              {AnsiConversionMode::ReservedMode3, "3"},   {AnsiConversionMode::XbinFont, "4"},
                              {AnsiConversionMode::PluginRender, "5"},    {AnsiConversionMode::PluginCoverageRamp, "6"}};
    const auto pal = palette_for_profile(0);
    const auto blue = flat_image(64, 64, 0, 0, 0xAA);
    const auto black = flat_image(64, 64, 0, 0, 0);
    for (const FlatCase& m : modes) {
        ConversionSettings s = startup_settings();
        s.mode = m.mode;
        s.columns = 8;
        // Mode 4 needs the XBIN profile; every other mode runs on DOS.
        const OutputProfile& p = m.mode == AnsiConversionMode::XbinFont ? XBIN : DOS;
        const PreviewGrid g = convert(p, s, 64, 64, blue);
        ASSERT_EQ(g.cells.size(), 8u * 4u) << m.name;
        for (const PreviewCell& c : g.cells) {
            EXPECT_EQ(c.code, 219) << m.name;
            EXPECT_EQ(c.fg_index, 1) << m.name;
            EXPECT_EQ(c.bg_index, 0) << m.name;
            EXPECT_EQ(c.fg, pal[1].rgba) << m.name;
            EXPECT_EQ(c.bg, pal[0].rgba) << m.name;
        }
        // Black: Mode 1 picks a space for foreground 0; the ramps and Mode 4 match the full glyph,
        // which stays (219, 0, 0) in canonical form.
        const bool scan = m.mode == AnsiConversionMode::GeometricScan || m.mode == AnsiConversionMode::PluginRender;
        for (const PreviewCell& c : convert(p, s, 64, 64, black).cells) {
            EXPECT_EQ(c.code, scan ? 32 : 219) << m.name;
            EXPECT_EQ(c.fg_index, 0) << m.name;
            EXPECT_EQ(c.bg_index, 0) << m.name;
        }
    }
}

// With no script set, each plugin mode must give exactly the grid of its base mode.
TEST(Driver, PluginModesWithoutScriptMatchTheirBaseModes) {
    const auto px = busy_image(96, 64);
    ConversionSettings s = startup_settings();
    s.mode = AnsiConversionMode::GeometricScan;
    const PreviewGrid m1 = convert(DOS, s, 96, 64, px);
    s.mode = AnsiConversionMode::PluginRender;
    expect_same_grid(convert(DOS, s, 96, 64, px), m1);
    s.mode = AnsiConversionMode::CoverageRamp;
    const PreviewGrid m2 = convert(DOS, s, 96, 64, px);
    s.mode = AnsiConversionMode::PluginCoverageRamp;
    expect_same_grid(convert(DOS, s, 96, 64, px), m2);
}

// A constant seed makes the template index seeding identical across the two runs being compared.
uint64_t fixed_seed() { return 12345; }

// Each case is converted once with parallelism capped at 1 and once at 8, and the grids must match
// cell for cell, cleanup pass included.
TEST(Driver, SameGridAtOneAndManyThreads) {
    set_template_index_seed_source(&fixed_seed);
    const auto px = busy_image(320, 240);
    struct Case {
        AnsiConversionMode mode;
        const OutputProfile* profile;
        CharDetectionMethod method;
        ColorMetric metric = ColorMetric::None;
    };
    const Case cases[] = {
        {AnsiConversionMode::GeometricScan, &DOS, CharDetectionMethod::Average},
        {AnsiConversionMode::GeometricScan, &ANSI256, CharDetectionMethod::AutoAdaptive},
        {AnsiConversionMode::GeometricScan, &ANSI256, CharDetectionMethod::Average, ColorMetric::Ciede2000},
        {AnsiConversionMode::GeometricScan, &DOS, CharDetectionMethod::AdaptiveSplit},
        {AnsiConversionMode::CoverageRamp, &ICE, CharDetectionMethod::KMeansCluster},
        {AnsiConversionMode::ReservedMode3, &DOS, CharDetectionMethod::Average},
        {AnsiConversionMode::XbinFont, &XBIN, CharDetectionMethod::Average},
    };
    for (const Case& c : cases) {
        ConversionSettings s = startup_settings();
        s.mode = c.mode;
        s.columns = 100;
        s.geometric_scan.char_detection_method = c.method;
        s.geometric_scan.color_metric = c.metric;
        s.post_render.enabled = true;
        s.post_render.clutter_cull = 0.6f;
        s.post_render.contrast_push = 0.5f;
        PreviewGrid one, many;
        {
            // global_control holds its cap only while in scope, so each run sits in its own block
            // and the cap ends before the next run.
            tbb::global_control gc(tbb::global_control::max_allowed_parallelism, 1);
            one = convert(*c.profile, s, 320, 240, px);
        }
        {
            tbb::global_control gc(tbb::global_control::max_allowed_parallelism, 8);
            many = convert(*c.profile, s, 320, 240, px);
        }
        expect_same_grid(one, many);
    }
    // Puts the default seed source back for later tests.
    set_template_index_seed_source(nullptr);
}

// Mode 4 with no user font must mark the grid as xbin, carry no font and use only BUILTIN_CODES.
// Spaces must keep foreground 0 and full blocks background 0.
TEST(Driver, Mode4CodesAndFont) {
    const auto px = busy_image(160, 128);
    ConversionSettings s = startup_settings();
    s.mode = AnsiConversionMode::XbinFont;
    s.columns = 40;
    const PreviewGrid builtin = convert(XBIN, s, 160, 128, px);
    EXPECT_TRUE(builtin.uses_xbin_font);
    EXPECT_EQ(builtin.font, nullptr);
    const auto& bc = BUILTIN_CODES();
    for (const PreviewCell& c : builtin.cells) {
        EXPECT_TRUE(std::find(bc.begin(), bc.end(), c.code) != bc.end()) << int(c.code);
        if (c.code == 32) {
            EXPECT_EQ(c.fg_index, 0);
        }
        if (c.code == 219) {
            EXPECT_EQ(c.bg_index, 0);
        }
    }
    // With a user bank, the grid must hold that bank and may use any of EXTENDED_CODES. Mode 1
    // must drop the font and the xbin flag even when a bank is passed.
    auto font = std::make_shared<const FontBank>(xbin_custom_font_8x16());
    const PreviewGrid user = convert(XBIN, s, 160, 128, px, font);
    EXPECT_EQ(user.font, font);  // the very same shared bank
    EXPECT_TRUE(user.uses_xbin_font);
    const auto& ec = EXTENDED_CODES();
    for (const PreviewCell& c : user.cells)
        EXPECT_TRUE(std::find(ec.begin(), ec.end(), c.code) != ec.end()) << int(c.code);
    s.mode = AnsiConversionMode::GeometricScan;
    const PreviewGrid m1 = convert(XBIN, s, 160, 128, px, font);
    EXPECT_EQ(m1.font, nullptr);
    EXPECT_FALSE(m1.uses_xbin_font);
}

// With a custom 3x3 sample grid, Mode 4 may emit only codes 22, 32 and 219.
TEST(Driver, Mode4CustomGridFallsBackToTheFirstCode) {
    const auto px = busy_image(64, 64);
    ConversionSettings s = startup_settings();
    s.mode = AnsiConversionMode::XbinFont;
    s.columns = 8;
    s.geometric_scan.scan_resolution = ScanResolution::custom(8, 16, 3, 3);
    for (const PreviewCell& c : convert(XBIN, s, 64, 64, px).cells)
        EXPECT_TRUE(c.code == 22 || c.code == 32 || c.code == 219) << int(c.code);
}

// On the DOS profile no mode listed may produce a background index of 8 or above.
TEST(Driver, BrightBackgroundsNeverReachDosRamps) {
    const auto px = busy_image(200, 120);
    for (auto mode : {AnsiConversionMode::CoverageRamp, AnsiConversionMode::ReservedMode3,
                      AnsiConversionMode::PluginCoverageRamp, AnsiConversionMode::GeometricScan}) {
        ConversionSettings s = startup_settings();
        s.mode = mode;
        for (const PreviewCell& c : convert(DOS, s, 200, 120, px).cells) EXPECT_LT(c.bg_index, 8);
    }
}

// Out-of-range values, as a settings file could hold, must still give a grid of the requested
// size.
TEST(Driver, ExtremeSettingsFromFiles) {
    const auto px = busy_image(50, 40);
    ConversionSettings s = startup_settings();
    s.columns = 6;
    s.auto_rows = false;
    s.rows = 5;
    s.geometric_scan.scan_resolution = ScanResolution::custom(255, 255, 255, 255);
    for (auto mode : {AnsiConversionMode::GeometricScan, AnsiConversionMode::CoverageRamp,
                      AnsiConversionMode::ReservedMode3, AnsiConversionMode::XbinFont}) {
        s.mode = mode;
        // Manual rows and columns fix the grid at 6 * 5 = 30 cells whatever the 255-sized blocks.
        EXPECT_EQ(convert(ANSI256, s, 50, 40, px).cells.size(), 30u);
    }
    // With zero-sized blocks and absurd tuning values, only spaces and full blocks are expected.
    s.geometric_scan.scan_resolution = ScanResolution::custom(0, 0, 0, 0);
    s.geometric_scan.palette_boost = 1e30f;
    s.geometric_scan.prefilter_strength = -5.0f;
    s.render_style.safe_color_pairs = std::numeric_limits<float>::infinity();
    s.post_render.enabled = true;
    s.post_render.contrast_push = 1e9f;
    for (auto mode : {AnsiConversionMode::GeometricScan, AnsiConversionMode::CoverageRamp,
                      AnsiConversionMode::ReservedMode3, AnsiConversionMode::XbinFont}) {
        s.mode = mode;
        for (const PreviewCell& c : convert(DOS, s, 50, 40, px).cells) EXPECT_TRUE(c.code == 32 || c.code == 219);
    }
}

// A flag already set before the call yields no grid; a clear flag yields one.
TEST(Driver, CancelledConversionGivesNothing) {
    const auto px = busy_image(64, 64);
    CancelFlag cancel{true};
    EXPECT_FALSE(render_preview_from_rgba(DOS, startup_settings(), 64, 64, px, nullptr, &cancel).has_value());
    CancelFlag clear{false};
    EXPECT_TRUE(render_preview_from_rgba(DOS, startup_settings(), 64, 64, px, nullptr, &clear).has_value());
}

// Large enough that the summed-area tables are built in parallel bands.
TEST(Driver, LargeImageSameGridAtOneAndManyThreads) {
    // 1200x900 with 120 columns covers the adaptive and scripted detection paths under both thread
    // caps.
    const uint32_t w = 1200, h = 900;
    const auto px = busy_image(w, h);
    struct Case {
        AnsiConversionMode mode;
        CharDetectionMethod method;
        ScanResolution scan;
    };
    const Case cases[] = {
        {AnsiConversionMode::GeometricScan, CharDetectionMethod::Average, ScanResolution::Block8x16Sample4x4},
        {AnsiConversionMode::CoverageRamp, CharDetectionMethod::EdgeAdaptive, ScanResolution::AdaptiveMixed},
        {AnsiConversionMode::ReservedMode3, CharDetectionMethod::Average, ScanResolution::AdaptiveMixed},
        {AnsiConversionMode::ReservedMode3, CharDetectionMethod::Scripted, ScanResolution::Block8x8Sample4x4},
    };
    for (const Case& c : cases) {
        ConversionSettings s = startup_settings();
        s.mode = c.mode;
        s.columns = 120;
        s.geometric_scan.char_detection_method = c.method;
        s.geometric_scan.scan_resolution = c.scan;
        PreviewGrid one, many;
        {
            tbb::global_control gc(tbb::global_control::max_allowed_parallelism, 1);
            one = convert(DOS, s, w, h, px);
        }
        {
            tbb::global_control gc(tbb::global_control::max_allowed_parallelism, 8);
            many = convert(DOS, s, w, h, px);
        }
        expect_same_grid(one, many);
    }
}

// The Mode 1 and Mode 2 loops read all pixels whatever mode the settings name.
TEST(Driver, CellLoopsDoNotDependOnTheSettingsMode) {
    const auto px = busy_image(96, 64);
    ConversionSettings s = startup_settings();
    const PreviewGrid geometric = *render_geometric_scan_preview(DOS, s, 96, 64, px);
    const PreviewGrid ramp = *render_coverage_ramp_preview(DOS, s, 96, 64, px);
    s.mode = AnsiConversionMode::ReservedMode3;
    expect_same_grid(*render_geometric_scan_preview(DOS, s, 96, 64, px), geometric);
    expect_same_grid(*render_coverage_ramp_preview(DOS, s, 96, 64, px), ramp);
}

// Palettes prepared under one colour math are never answered under the other.
TEST(Driver, ColourMathSwitchesBetweenConversionsKeepTheirOwnAnswers) {
    const auto px = busy_image(160, 120);
    ConversionSettings s = startup_settings();
    s.geometric_scan.color_metric = ColorMetric::Cie76;
    s.colorspace_corrected = true;
    const PreviewGrid corrected = convert(DOS, s, 160, 120, px);
    s.colorspace_corrected = false;
    const PreviewGrid legacy = convert(DOS, s, 160, 120, px);
    for (int round = 0; round < 2; ++round) {
        s.colorspace_corrected = true;
        expect_same_grid(convert(DOS, s, 160, 120, px), corrected);
        s.colorspace_corrected = false;
        expect_same_grid(convert(DOS, s, 160, 120, px), legacy);
    }
    // Resets the global flag that the last legacy conversion left false.
    set_colorspace_corrected(true);
}

}  // namespace
}  // namespace tazu
