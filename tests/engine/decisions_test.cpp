/*
 * Unit tests that pin the engine's per-cell decisions on small hand-built inputs. They check both
 * the main results and the tie-breaks and fallbacks: how colours are ranked and paired, which
 * glyph a cell gets, how halves are split and how a cell is normalised. Tests that need a palette
 * share the single profile-0 palette from vga(). The grid-halves test checks the one-pass
 * grid_halves against dominant_rows and dominant_cols on seeded pseudo-random lists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/color.hpp"
#include "engine/decisions.hpp"
#include "engine/geometry.hpp"
#include "settings/palette.hpp"
#include "settings/records.hpp"

namespace tazu {
namespace {

using Indices = std::vector<std::size_t>;

// Built once, on the first call, from profile 0 and then shared by every test, so the palette is
// not rebuilt for each assertion.
const std::vector<PaletteEntry>& vga() {
    static const std::vector<PaletteEntry> p = palette_for_profile(0);
    return p;
}

TEST(Ranking, CountDescendingThenIndexAscendingAndIgnoresIndicesPastK) {
    // Index 20 is at or past k=16 and is dropped. The counts are 5→2, 3→2, 1→1 and 9→1. The tie at
    // count 2 goes to the lower index, so 3 comes before 5, and the same rule puts 1 before 9.
    const Ranking r = ranked_color_counts(Indices{5, 3, 5, 3, 1, 9, 20}, 16);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], (ColorCount{3, 2}));
    EXPECT_EQ(r[1], (ColorCount{5, 2}));
    EXPECT_EQ(r[2], (ColorCount{1, 1}));
    EXPECT_EQ(r[3], (ColorCount{9, 1}));
}

TEST(PairScore, BlackOnBlueIn16Colours) {
    const float y0 = luma(vga()[0].rgba), y1 = luma(vga()[1].rgba);
    // Rebuilds the score term by term. It is a 0.28 base, plus 0.45 times the luma gap, minus 0.08
    // times the weighted RGB distance, both scaled by 255, plus 0.2. The distance is taken from
    // packed constants rather than from the palette entries.
    const float expect = 0.28f + 0.45f * std::abs(y0 - y1) / 255.0f -
                         0.08f * std::sqrt(weighted_rgb_sq(pack_rgb(0, 0, 0), pack_rgb(0, 0, 0xAA))) / 255.0f + 0.2f;
    EXPECT_NEAR(tutorial_pair_score(0, 1, vga(), 0), expect, 1e-6f);
    // A pair of one index with itself scores exactly -0.4.
    EXPECT_FLOAT_EQ(tutorial_pair_score(4, 4, vga(), 0), -0.4f);
    // Red on green is discouraged relative to red on black.
    EXPECT_LT(tutorial_pair_score(4, 2, vga(), 0), tutorial_pair_score(4, 0, vga(), 0));
}

TEST(InvertCode, SwapsSolidsAndOuterShadesOnly) {
    EXPECT_EQ(invert_code_for_swap(32), 219);
    EXPECT_EQ(invert_code_for_swap(219), 32);
    EXPECT_EQ(invert_code_for_swap(176), 178);
    EXPECT_EQ(invert_code_for_swap(178), 176);
    // 177, the codes 220–223 and 65 all map to themselves. Only the two pairs above are exchanged.
    for (uint8_t c : {177, 220, 221, 222, 223, 65}) EXPECT_EQ(invert_code_for_swap(c), c);
}

TEST(FgBg, SingleIndexCellAndDistinctBackground) {
    // This is the count-and-value constructor: sixteen samples, all index 4. So the ranking holds
    // one entry and every method has only index 4 to choose.
    const Indices idx(16, 4);
    const Ranking r = ranked_color_counts(idx, 16);
    ConversionSettings s;
    s.use_ice = false;
    for (auto m : {FgBgSelectionMethod::RankedCounts, FgBgSelectionMethod::TopTwoCluster,
                   FgBgSelectionMethod::PerceptualContrast, FgBgSelectionMethod::EdgeGuided}) {
        s.geometric_scan.fg_bg_selection = m;
        const FgBg p = choose_fg_bg_indices(r, idx, 4, 4, vga(), 0, 0, s, 0.0f);
        EXPECT_EQ(p.fg, 4u);
        EXPECT_EQ(p.bg, 4u);  // the only candidate
        // For code 177, a background equal to the foreground with no other ranked index falls back
        // to 0. For 219 the equal background is kept.
        EXPECT_EQ(ensure_distinct_background_index(177, p.fg, p.bg, r, vga(), false), 0u);
        EXPECT_EQ(ensure_distinct_background_index(219, p.fg, p.bg, r, vga(), false), 4u);
    }
}

TEST(FgBg, BrightBackgroundsSkippedWithoutIce) {
    Indices idx(12, 14);
    // Twelve samples of 14 followed by four of 1, so 14 ranks first.
    idx.insert(idx.end(), 4, 1);
    const Ranking r = ranked_color_counts(idx, 16);
    ConversionSettings s;
    s.use_ice = false;
    // Index 14 ranks first but is bright. With use_ice off it is skipped and the next ranked
    // index, 1, becomes the background.
    EXPECT_EQ(choose_background_index(r, vga(), 0, 0, s, 14), 1u);
    // Not distinct: the first non-bright other index; failing that, a bright one lowered by 8.
    const Ranking only_bright = ranked_color_counts(Indices{12, 12, 14}, 16);
    // The foreground and background are both 12. The only other ranked index is 14, which is
    // bright, so it is lowered by 8 to 6.
    EXPECT_EQ(ensure_distinct_background_index(177, 12, 12, only_bright, vga(), false), 6u);
    // With the last flag true, bright backgrounds are allowed and 14 is returned as it is.
    EXPECT_EQ(ensure_distinct_background_index(177, 12, 12, only_bright, vga(), true), 14u);
}

TEST(CoverageRamp, NoEnabledEntryAmongTheFirstTwelve) {
    // Thirteen entries, all disabled. With nothing enabled, the choice falls back to 219 or 32 by
    // how much of the mask is on.
    std::vector<CoverageRampEntry> entries(13, CoverageRampEntry{false, 177, 50});
    const std::vector<float> mostly_on{1, 1, 0, 1};
    const std::vector<float> mostly_off{1, 0, 0, 0};
    // Coverage 3/4 gives 219, keeping foreground 3 and background 5.
    EXPECT_EQ(choose_coverage_ramp_character(mostly_on, 2, 2, entries, 3, 5), (CellAssignment{3, 219, 5}));
    // Coverage 1/4 gives 32 with the colours unchanged.
    EXPECT_EQ(choose_coverage_ramp_character(mostly_off, 2, 2, entries, 3, 5), (CellAssignment{3, 32, 5}));
    entries[12].enabled = true;  // the 13th entry never counts
    EXPECT_EQ(choose_coverage_ramp_character(mostly_off, 2, 2, entries, 3, 5), (CellAssignment{3, 32, 5}));
}

TEST(CoverageRamp, SwappedScoringPicksTheMirroredHalf) {
    const std::vector<CoverageRampEntry> entries{{true, 223, 50}};
    // Bottom half on: drawn as an upper half block with the colours exchanged.
    const std::vector<float> bottom{0, 0, 1, 1};
    // Only the bottom half is on. Scoring with the colours exchanged matches entry 223, so the
    // result is {5, 223, 3}.
    EXPECT_EQ(choose_coverage_ramp_character(bottom, 2, 2, entries, 3, 5), (CellAssignment{5, 223, 3}));
    const std::vector<float> top{1, 1, 0, 0};
    EXPECT_EQ(choose_coverage_ramp_character(top, 2, 2, entries, 3, 5), (CellAssignment{3, 223, 5}));
}

TEST(GeometricMatch, HalfSplitsOnTwoByTwo) {
    // The list is read row-major as a 2x2 grid: the top row is 1,1 and the bottom row is 2,2. So a
    // is the top colour and b the bottom colour.
    GeometricMatch m = detect_geometric_match(Indices{1, 1, 2, 2}, 2, 2, 0.5f, 0.0f);
    EXPECT_EQ(m.kind, GeometricMatchKind::TopBottom);
    EXPECT_EQ(m.a, 1u);
    EXPECT_EQ(m.b, 2u);
    // Here the left column is 1,1 and the right column is 2,2, which gives a left/right split.
    m = detect_geometric_match(Indices{1, 2, 1, 2}, 2, 2, 0.5f, 0.0f);
    EXPECT_EQ(m.kind, GeometricMatchKind::LeftRight);
    EXPECT_EQ(m.a, 1u);
    EXPECT_EQ(m.b, 2u);
    EXPECT_EQ(detect_geometric_match(Indices{1, 1, 1, 1}, 2, 2, 0.5f, 0.0f).kind, GeometricMatchKind::None);
    // The diagonal layout leaves every half mixed, so neither split is reported.
    EXPECT_EQ(detect_geometric_match(Indices{1, 2, 2, 1}, 2, 2, 0.5f, 0.0f).kind, GeometricMatchKind::None);
    // A short list: the incomplete bottom row does not count, so no top/bottom split.
    EXPECT_EQ(detect_geometric_match(Indices{1, 1, 2}, 2, 2, 0.5f, 0.0f).kind, GeometricMatchKind::None);
}

// The one-pass halves of a whole grid against the band functions, on grids of few and of many
// distinct indices (ties included), and on lists that are not whole grids.
TEST(GeometricMatch, GridHalvesAsTheBandFunctionsGiveThem) {
    // A linear congruential generator seeded with 17, so every run sees the same lists.
    uint32_t x = 17;
    auto next = [&x] { return x = x * 1664525u + 1013904223u; };
    const std::pair<std::size_t, std::size_t> grids[] = {{2, 2}, {4, 4}, {4, 8}, {8, 8}, {3, 5}, {1, 4}, {4, 1}, {9, 8}};
    for (auto [sw, sh] : grids)
        for (int round = 0; round < 300; ++round) {
            // On every third round the spread is 1 to 3, which gives heavy ties. Otherwise it is
            // up to 300 distinct indices.
            const std::size_t spread = 1 + next() % (round % 3 == 0 ? 3 : 300);
            std::vector<std::size_t> idx(sw * sh);
            // Shifting away the low bits avoids the short-period low bits of a
            // power-of-two-modulus generator.
            for (std::size_t& v : idx) v = (next() >> 8) % spread;
            if (round % 7 == 0 && !idx.empty()) idx.pop_back();  // not a whole grid
            const auto halves = grid_halves(idx, sw, sh);
            // The expected order is top rows [0, sh/2), bottom rows [sh/2, sh), left columns [0,
            // sw/2) and right columns [sw/2, sw). With sh=5 the top band has two rows and the
            // bottom band three.
            const BandResult want[4] = {dominant_rows(idx, sw, 0, sh / 2), dominant_rows(idx, sw, sh / 2, sh),
                                        dominant_cols(idx, sw, sh, 0, sw / 2), dominant_cols(idx, sw, sh, sw / 2, sw)};
            for (int b = 0; b < 4; ++b) {
                ASSERT_EQ(halves[b].found, want[b].found) << sw << 'x' << sh << " half " << b;
                ASSERT_EQ(halves[b].index, want[b].index) << sw << 'x' << sh << " half " << b;
                // share is compared exactly, not within a tolerance, so the one-pass code must
                // compute each share the same way the band functions do.
                ASSERT_EQ(halves[b].share, want[b].share) << sw << 'x' << sh << " half " << b;
            }
        }
}

TEST(GeometricMatch, BiasAcceptsNearlyCleanSplits) {
    // 4x4, top band 7/8 one colour: share 0.875 passes only with the bias (threshold 0.7 -> 0.595 floor).
    const Indices idx{1, 1, 1, 1, 1, 1, 1, 3, 2, 2, 2, 2, 2, 2, 2, 2};
    EXPECT_EQ(detect_geometric_match(idx, 4, 4, 0.0f, 0.0f).kind, GeometricMatchKind::None);
    // The bottom band is all 2 and the top band is 1 at a share of 0.875. The bias is what lets
    // the top band through.
    EXPECT_EQ(detect_geometric_match(idx, 4, 4, 0.0f, 0.25f).kind, GeometricMatchKind::TopBottom);
}

TEST(Normalize, WithoutBrightBackgrounds) {
    // Without bright backgrounds, 178 becomes 176 and the colours are exchanged, so bright 12
    // moves to the foreground.
    EXPECT_EQ(normalize_cell_assignment(178, 1, 12, vga(), false), (CellAssignment{12, 176, 1}));
    // Half blocks keep their colour order; the bright background folds to its dim twin.
    EXPECT_EQ(normalize_cell_assignment(223, 1, 12, vga(), false), (CellAssignment{1, 223, 4}));
    // Background 9 folds to 1 (9 − 8). The foreground 14 stays.
    EXPECT_EQ(normalize_cell_assignment(177, 14, 9, vga(), false), (CellAssignment{14, 177, 1}));
    // With bright backgrounds only the solid collapse applies.
    EXPECT_EQ(normalize_cell_assignment(178, 1, 12, vga(), true), (CellAssignment{1, 178, 12}));
}

TEST(Normalize, SolidCollapse) {
    struct Case { uint8_t code; std::size_t fg, bg; CellAssignment want; };
    // Each solid code is tried with both colours nonzero, with one colour zero and with both zero.
    // The palette-aware form and the split form must agree on every row.
    const Case cases[] = {
        {32, 5, 3, {0, 32, 3}},  {32, 5, 0, {5, 219, 0}},   {32, 0, 0, {0, 32, 0}},
        {219, 5, 3, {5, 219, 0}}, {219, 0, 3, {0, 32, 3}}, {219, 0, 0, {0, 219, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_cell_assignment(c.code, c.fg, c.bg, vga(), true), c.want) << int(c.code);
        EXPECT_EQ(normalize_cell_assignment_split(c.code, c.fg, c.bg, true), c.want) << int(c.code);
    }
    // The split form exchanges a dim foreground with a bright background, without the luma test.
    EXPECT_EQ(normalize_cell_assignment_split(221, 2, 12, false), (CellAssignment{12, 221, 2}));
}

TEST(Gradient, NarrowButTallCellStillHasADirection) {
    // 3 x 8 pixels: black top half, white bottom half.
    std::vector<uint8_t> px(3 * 8 * 4, 0);
    // Bytes 4·(y·3 + x) + c address channel c of pixel (x, y). Alpha stays 0 and only rows 4–7 get
    // RGB 255.
    for (std::size_t y = 4; y < 8; ++y)
        for (std::size_t x = 0; x < 3; ++x)
            for (int c = 0; c < 3; ++c) px[4 * (y * 3 + x) + c] = 255;
    const RgbaSums sums(3, 8, px);
    // The cell is only 3 pixels wide, but its 8 rows still show a top/bottom change.
    EXPECT_EQ(detect_cell_gradient_direction(0, 0, 1, 1, 3, 8, px.size(), sums), GradientDirection::TopBottom);
    // The first 36 bytes are 3·3 pixels of 4 bytes each. That is rows 0–2 only, all black, so no
    // direction is found.
    const RgbaSums small(3, 3, std::span<const uint8_t>(px).first(36));
    EXPECT_EQ(detect_cell_gradient_direction(0, 0, 1, 1, 3, 3, 36, small), GradientDirection::None);
}

TEST(PairMask, EqualDistancesGoToTheForeground) {
    // Foreground 15, background 0. Sample 0 maps to 0, 15 and 7 map to 1, and 8 maps to 0.
    const std::vector<float> m = classify_samples_to_pair(Indices{0, 15, 7, 8, 300}, 15, 0, vga());
    EXPECT_EQ(m, (std::vector<float>{0, 1, 1, 0, 1}));
    // With both colours equal, every sample is equally distant and goes to the foreground.
    EXPECT_EQ(classify_samples_to_pair(Indices{1, 2}, 3, 3, vga()), (std::vector<float>{1, 1}));
}

}  // namespace
}  // namespace tazu
