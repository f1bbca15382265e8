/*
 * Renders single 8 x 16 cells through render_preview_from_rgba and checks which character code and
 * palette indices the geometric scan picks as settings change. cell_image paints one cell pixel by
 * pixel from a lambda, one_cell_settings gives a one-column conversion with ICE off and no pull
 * toward a target colour, and one_cell renders the image and returns its only cell. Each test
 * renders the same image two or three times, changing one setting in between, and compares the
 * resulting codes or indices.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/driver.hpp"
#include "engine/renderers.hpp"
#include "settings/palette.hpp"
#include "settings/profiles.hpp"

namespace tazu {
namespace {

using Rgb = std::array<uint8_t, 3>;

// One 8 x 16 cell whose pixels come from `pick(x, y)`.
template <typename Pick>
std::vector<uint8_t> cell_image(Pick&& pick) {
    // RGBA, 8 x 16 x 4 = 512 bytes, all starting at 255; only the first three bytes of each pixel
    // are overwritten below, so alpha stays 255.
    std::vector<uint8_t> px(8 * 16 * 4, 255);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 8; ++x) {
            const Rgb c = pick(x, y);
            // Pixel (x, y) starts at byte 4 * (y * 8 + x); for (3, 2) that is 4 * 19 = 76.
            for (int i = 0; i < 3; ++i) px[4 * (y * 8 + x) + i] = c[i];
        }
    return px;
}

ConversionSettings one_cell_settings() {
    ConversionSettings s;
    s.columns = 1;
    s.use_ice = false;
    // Zero prefilter strength is the pull weight of 0, so samples stay at their plain subregion
    // means and follow the painted pixels.
    s.geometric_scan.prefilter_strength = 0.0f;
    return s;
}

PreviewCell one_cell(const OutputProfile& p, const ConversionSettings& s, const std::vector<uint8_t>& px) {
    auto g = render_preview_from_rgba(p, s, 8, 16, px);
    // EXPECT_TRUE only records a failure, so when rendering returns nothing a default PreviewCell
    // comes back and the caller's checks still run.
    EXPECT_TRUE(g && g->cells.size() == 1);
    return g ? g->cells.at(0) : PreviewCell{};
}

constexpr Rgb YELLOW{0xFF, 0xFF, 0x55}, WHITE{0xFF, 0xFF, 0xFF}, RED{0xAA, 0, 0}, BLUE{0, 0, 0xAA};

// Yellow left half on white right half gives two bright colours. SubstituteSolid must turn the
// pair into code 219 on background 0 with a foreground of 14 or above; DemoteBackground must move
// the background below index 8 while the foreground stays at 8 or above.
TEST(GeometricScanCell, BrightPairOnDos) {
    const auto px = cell_image([](uint32_t x, uint32_t) { return x < 4 ? YELLOW : WHITE; });
    ConversionSettings s = one_cell_settings();
    s.geometric_scan.fg_bg_selection = FgBgSelectionMethod::TopTwoCluster;  // may pick two bright colours
    s.geometric_scan.high_intensity_policy = HighIntensityPolicy::SubstituteSolid;
    const PreviewCell solid = one_cell(OUTPUT_PROFILES[0], s, px);
    EXPECT_EQ(solid.code, 219);
    EXPECT_EQ(solid.bg_index, 0);
    EXPECT_GE(solid.fg_index, 14);
    s.geometric_scan.high_intensity_policy = HighIntensityPolicy::DemoteBackground;
    const PreviewCell demoted = one_cell(OUTPUT_PROFILES[0], s, px);
    EXPECT_LT(demoted.bg_index, 8);
    EXPECT_GE(demoted.fg_index, 8);
}

// Red over blue, split top to bottom, gets 220 or 223 by default. With PreferVertical that image
// may get none of 220 to 223, while the left-right image still gets 221 or 222.
TEST(GeometricScanCell, ShadingDirectionRefusesSplits) {
    const auto tb = cell_image([](uint32_t, uint32_t y) { return y < 8 ? RED : BLUE; });
    const auto lr = cell_image([](uint32_t x, uint32_t) { return x < 4 ? RED : BLUE; });
    ConversionSettings s = one_cell_settings();
    const PreviewCell free_tb = one_cell(OUTPUT_PROFILES[1], s, tb);
    EXPECT_TRUE(free_tb.code == 220 || free_tb.code == 223) << int(free_tb.code);
    s.geometric_scan.shading_direction = ShadingDirection::PreferVertical;
    const PreviewCell refused = one_cell(OUTPUT_PROFILES[1], s, tb);
    EXPECT_FALSE(refused.code >= 220 && refused.code <= 223) << int(refused.code);
    const PreviewCell kept = one_cell(OUTPUT_PROFILES[1], s, lr);
    EXPECT_TRUE(kept.code == 221 || kept.code == 222) << int(kept.code);
}

// AdaptiveSplit always makes the left or upper colour the foreground: red-left gives 221 with fg 4
// and bg 1, and blue-over-red gives 223 with fg 1 and bg 4, so the indices follow the colour order
// and the code stays on the left or upper form.
TEST(GeometricScanCell, AdaptiveSplitDrawsLeftAndUpperHalvesOnly) {
    ConversionSettings s = one_cell_settings();
    s.geometric_scan.char_detection_method = CharDetectionMethod::AdaptiveSplit;
    const PreviewCell lr = one_cell(OUTPUT_PROFILES[1], s, cell_image([](uint32_t x, uint32_t) { return x < 4 ? RED : BLUE; }));
    EXPECT_EQ(lr.code, 221);
    EXPECT_EQ(lr.fg_index, 4);
    EXPECT_EQ(lr.bg_index, 1);
    const PreviewCell tb = one_cell(OUTPUT_PROFILES[1], s, cell_image([](uint32_t, uint32_t y) { return y < 8 ? BLUE : RED; }));
    EXPECT_EQ(tb.code, 223);
    EXPECT_EQ(tb.fg_index, 1);
    EXPECT_EQ(tb.bg_index, 4);
}

// Mode 3 reads only pixels where x + y is even. In the mixed image those are all blue, so it must
// render exactly like an all-blue cell, both at the default scan resolution and with
// AdaptiveMixed.
TEST(SparseRampCell, ReadsOnlyTheCheckerboardPixels) {
    const auto mixed = cell_image([](uint32_t x, uint32_t y) { return (x + y) % 2 == 0 ? BLUE : YELLOW; });
    const auto even_only = cell_image([](uint32_t, uint32_t) { return BLUE; });
    ConversionSettings s = one_cell_settings();
    s.mode = AnsiConversionMode::ReservedMode3;
    EXPECT_EQ(one_cell(OUTPUT_PROFILES[0], s, mixed), one_cell(OUTPUT_PROFILES[0], s, even_only));
    s.geometric_scan.scan_resolution = ScanResolution::AdaptiveMixed;
    EXPECT_EQ(one_cell(OUTPUT_PROFILES[0], s, mixed), one_cell(OUTPUT_PROFILES[0], s, even_only));
}

TEST(GeometricScanCell, ShadeThresholdsFollowOutlinePriority) {
    // Three of sixteen samples red on blue: 0.1875 coverage of the foreground.
    const auto px = cell_image([](uint32_t x, uint32_t y) { return (x < 2 && y < 12) ? RED : BLUE; });
    ConversionSettings s = one_cell_settings();
    // Zero edge half-block bias and EdgeGuided selection leave outline_priority as the only
    // difference between the two renders; going from 0 to 1 must move the 0.1875 coverage onto a
    // different code.
    s.geometric_scan.edge_halfblock_bias = 0.0f;
    s.geometric_scan.fg_bg_selection = FgBgSelectionMethod::EdgeGuided;
    s.render_style.outline_priority = 0.0f;
    const PreviewCell plain = one_cell(OUTPUT_PROFILES[1], s, px);
    s.render_style.outline_priority = 1.0f;
    const PreviewCell outlined = one_cell(OUTPUT_PROFILES[1], s, px);
    EXPECT_NE(plain.code, outlined.code);
}

}  // namespace
}  // namespace tazu
