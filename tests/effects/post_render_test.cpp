/*
 * Checks the post-render cleanup passes on small hand-built preview grids. The helpers build cells
 * whose colours come from the profile-0 palette, fill row-major grids and pick one pass at a given
 * strength. Each test then runs apply_post_render and compares cells. The cases cover when nothing
 * may change, what each pass does to a centre cell given its eight neighbours, the weight and
 * neighbour helpers, and whether a pooled run gives the same grid as a single thread.
 */
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <random>
#include <vector>

#include "effects/post_render.hpp"
#include "settings/palette.hpp"
#include "settings/preview_grid.hpp"
#include "settings/records.hpp"

namespace tazu {
namespace {

// Looks up fg and bg RGBA from the profile-0 palette by index, so index and colour always agree
// and cells made with the same arguments compare equal.
PreviewCell cell(uint8_t code, uint8_t fg, uint8_t bg) {
    const auto pal = palette_for_profile(0);
    PreviewCell c;
    c.code = code;
    c.fg_index = fg;
    c.bg_index = bg;
    c.fg = pal[fg].rgba;
    c.bg = pal[bg].rgba;
    return c;
}

// Every cell is a copy of c, with cols*rows entries in row-major order, which at() relies on.
PreviewGrid filled(std::size_t cols, std::size_t rows, PreviewCell c) {
    PreviewGrid g;
    g.columns = cols;
    g.rows = rows;
    g.cells.assign(cols * rows, c);
    return g;
}

// Row-major lookup with no bounds check, so col must be below columns and row below rows.
PreviewCell& at(PreviewGrid& g, std::size_t col, std::size_t row) { return g.cells[row * g.columns + col]; }

// Sets exactly one strength field through the member pointer and leaves every other field at its
// default; use_ice is switched off for every test that uses this.
ConversionSettings with_pass(float PostRenderSettings::*field, float strength) {
    ConversionSettings s;
    s.use_ice = false;
    s.post_render.enabled = true;
    s.post_render.*field = strength;
    return s;
}

TEST(PostRender, EntryConditionsLeaveTheGridAlone) {
    PreviewGrid g = filled(3, 3, cell(219, 1, 0));
    at(g, 1, 1) = cell(177, 4, 2);
    const PreviewGrid before = g;
    // With post-render disabled, the grid must stay untouched even though a full-strength pass is
    // selected.
    ConversionSettings s = with_pass(&PostRenderSettings::clutter_cull, 1.0f);
    s.post_render.enabled = false;
    apply_post_render(0, 0, s, g);
    EXPECT_EQ(g.cells, before.cells);
    // Resetting to defaults leaves focus_boost as the only non-default strength.
    s = ConversionSettings{};
    s.post_render.enabled = true;
    s.post_render.focus_boost = 1.0f;  // focus alone runs no pass
    apply_post_render(0, 0, s, g);
    EXPECT_EQ(g.cells, before.cells);
    // 0.2^1.2 * 0.65 is below 0.12 even at full weight.
    apply_post_render(0, 0, with_pass(&PostRenderSettings::clutter_cull, 0.2f), g);
    EXPECT_EQ(g.cells, before.cells);
    // A 1x1 grid has no neighbours, so even a full-strength cull keeps the lone cell.
    PreviewGrid one = filled(1, 1, cell(177, 4, 2));
    apply_post_render(0, 0, with_pass(&PostRenderSettings::clutter_cull, 1.0f), one);
    EXPECT_EQ(one.cells[0], cell(177, 4, 2));
}

TEST(PostRender, ClutterCullTakesTheSurroundingCombination) {
    PreviewGrid g = filled(3, 3, cell(219, 1, 0));
    at(g, 1, 1) = cell(177, 4, 2);
    // Eight identical neighbours (219, fg 1, bg 0) surround the odd centre, so the cull replaces
    // the centre with that combination.
    apply_post_render(0, 0, with_pass(&PostRenderSettings::clutter_cull, 1.0f), g);
    EXPECT_EQ(at(g, 1, 1), cell(219, 1, 0));
    // Strengths above 1 act as 1.
    PreviewGrid h = filled(3, 3, cell(219, 1, 0));
    at(h, 1, 1) = cell(177, 4, 2);
    apply_post_render(0, 0, with_pass(&PostRenderSettings::clutter_cull, 7.0f), h);
    EXPECT_EQ(h.cells, g.cells);
    // Only two neighbours share a combination: the cell stays.
    PreviewGrid k = filled(3, 3, cell(32, 0, 0));
    // Each cell gets a distinct code, so no two combinations match until the two cells set below
    // repeat 219/1/0 beside the centre.
    for (std::size_t i = 0; i < 9; ++i) k.cells[i] = cell(uint8_t(40 + i), uint8_t(i % 8), 0);
    at(k, 0, 0) = cell(219, 1, 0);
    at(k, 1, 0) = cell(219, 1, 0);
    at(k, 1, 1) = cell(177, 4, 2);
    apply_post_render(0, 0, with_pass(&PostRenderSettings::clutter_cull, 1.0f), k);
    EXPECT_EQ(at(k, 1, 1), cell(177, 4, 2));
}

TEST(PostRender, BackgroundFlattenNeedsFourForSpacesAndSixForGlyphs) {
    // Centre space among 4 neighbours with background 3 (and 4 others with distinct backgrounds).
    PreviewGrid g = filled(3, 3, cell(32, 0, 0));
    const uint8_t others[4] = {1, 2, 4, 5};
    int o = 0;
    for (std::size_t i = 0; i < 9; ++i) {
        if (i == 4) continue;
        // Odd indices are the four edge neighbours (up, left, right, down) and get a space on bg
        // 3. The corners get glyph 65 on backgrounds 1, 2, 4 and 5.
        g.cells[i] = i % 2 == 1 ? cell(32, 0, 3) : cell(65, 7, others[o++]);
    }
    at(g, 1, 1) = cell(32, 5, 6);
    PreviewGrid glyph = g;
    // The space centre takes the whole cell (32, fg 0, bg 3) that four neighbours share.
    apply_post_render(0, 0, with_pass(&PostRenderSettings::background_flatten, 1.0f), g);
    EXPECT_EQ(at(g, 1, 1), cell(32, 0, 3));
    // This is the same neighbourhood with a glyph centre, and four matches are below the six a
    // glyph needs, so the centre stays.
    at(glyph, 1, 1) = cell(65, 5, 6);
    apply_post_render(0, 0, with_pass(&PostRenderSettings::background_flatten, 1.0f), glyph);
    EXPECT_EQ(at(glyph, 1, 1), cell(65, 5, 6));
}

TEST(PostRender, ColorBoundaryUsesHorizontalThenVerticalPair) {
    PreviewGrid g = filled(3, 3, cell(65, 7, 0));
    // Left and right neighbours share fg 2 and bg 1 under different codes. The centre keeps its
    // code 68 and takes their colours, not those of the cells above and below.
    at(g, 0, 1) = cell(66, 2, 1);
    at(g, 2, 1) = cell(67, 2, 1);
    at(g, 1, 1) = cell(68, 4, 0);
    apply_post_render(0, 0, with_pass(&PostRenderSettings::color_boundary_cleanup, 1.0f), g);
    EXPECT_EQ(at(g, 1, 1), cell(68, 2, 1));
    // Corner cells have neither pair.
    EXPECT_EQ(at(g, 0, 0), cell(65, 7, 0));
}

TEST(PostRender, HalfblockContinuityLooksAlongTheSplit) {
    PreviewGrid g = filled(3, 3, cell(32, 0, 0));
    at(g, 0, 1) = cell(223, 4, 1);
    at(g, 2, 1) = cell(223, 4, 1);
    // A 220 centre sits between two 223 cells on its own row, and the test expects it to become
    // 223.
    at(g, 1, 1) = cell(220, 4, 1);
    PreviewGrid vertical = filled(3, 3, cell(32, 0, 0));
    at(vertical, 1, 0) = cell(223, 4, 1);
    at(vertical, 1, 2) = cell(223, 4, 1);
    // The same pair is placed above and below instead, which must leave the centre at 220.
    at(vertical, 1, 1) = cell(220, 4, 1);
    const auto s = with_pass(&PostRenderSettings::halfblock_continuity, 1.0f);
    apply_post_render(0, 0, s, g);
    apply_post_render(0, 0, s, vertical);
    EXPECT_EQ(at(g, 1, 1).code, 223);
    EXPECT_EQ(at(vertical, 1, 1).code, 220);  // above and below never count for a lower half
}

TEST(PostRender, OvershadeAndBlackOutline) {
    PreviewGrid g = filled(3, 3, cell(219, 4, 1));
    at(g, 1, 1) = cell(177, 4, 1);
    // All neighbours are full blocks in the same colours, so the reducer swaps the 177 shade for
    // 219.
    apply_post_render(0, 0, with_pass(&PostRenderSettings::overshade_reducer, 1.0f), g);
    EXPECT_EQ(at(g, 1, 1).code, 219);

    PreviewGrid o = filled(3, 3, cell(219, 15, 0));
    // The centre has bg 4 and sits among bright-fg full blocks on black; the outline pass must set
    // its background to 0.
    at(o, 1, 1) = cell(177, 1, 4);
    apply_post_render(0, 0, with_pass(&PostRenderSettings::black_outline_strength, 1.0f), o);
    EXPECT_EQ(at(o, 1, 1).bg_index, 0);
}

TEST(PostRender, ContrastPushNeverLeavesBrightBackgroundsOnDos) {
    PreviewGrid g = filled(6, 6, cell(177, 0, 0));
    // fg cycles through 0..7 per cell and bg changes every three cells, giving many combinations
    // with all backgrounds starting in 0..7.
    for (std::size_t i = 0; i < g.cells.size(); ++i) g.cells[i] = cell(177, uint8_t(i % 8), uint8_t((i / 3) % 8));
    apply_post_render(0, 0, with_pass(&PostRenderSettings::contrast_push, 1.0f), g);
    bool changed = false;
    for (std::size_t i = 0; i < g.cells.size(); ++i) {
        // Indices 8 and above are bright backgrounds, which must not appear with use_ice off.
        EXPECT_LT(g.cells[i].bg_index, 8);
        changed = changed || g.cells[i].fg_index != uint8_t(i % 8);
    }
    EXPECT_TRUE(changed);
}

TEST(PostRender, WeightsAndNeighbours) {
    // The weight is 1 at the corner. At the centre of a 9x9 grid with last argument 1 it drops
    // below 0.3, and with last argument 0 it stays 1.
    EXPECT_FLOAT_EQ(cleanup_weight(0, 0, 9, 9, 1.0f), 1.0f);
    EXPECT_LT(cleanup_weight(4, 4, 9, 9, 1.0f), 0.3f);
    EXPECT_FLOAT_EQ(cleanup_weight(4, 4, 9, 9, 0.0f), 1.0f);
    // The corner (0,0) of a 3x3 grid has three neighbours, listed right, below, then diagonal. The
    // unused slot holds (-1, -1).
    const auto nb = neighbor_positions(0, 0, 3, 3);
    EXPECT_EQ(nb[0], (std::pair<int64_t, int64_t>{1, 0}));
    EXPECT_EQ(nb[1], (std::pair<int64_t, int64_t>{0, 1}));
    EXPECT_EQ(nb[2], (std::pair<int64_t, int64_t>{1, 1}));
    EXPECT_EQ(nb[3], (std::pair<int64_t, int64_t>{-1, -1}));
    PreviewGrid g = filled(2, 2, cell(32, 0, 0));
    // Columns that are negative or equal to the column count give nullptr.
    EXPECT_EQ(grid_cell(g, -1, 0), nullptr);
    EXPECT_EQ(grid_cell(g, 2, 0), nullptr);
    EXPECT_NE(grid_cell(g, 1, 1), nullptr);
}

TEST(PostRender, ShortCellListIsLeftAlone) {
    PreviewGrid g = filled(3, 3, cell(219, 1, 0));
    at(g, 1, 1) = cell(177, 4, 2);
    // Dropping one cell leaves cells shorter than columns*rows, and the pass must then change
    // nothing.
    g.cells.pop_back();
    const auto before = g.cells;
    apply_post_render(0, 0, with_pass(&PostRenderSettings::clutter_cull, 1.0f), g);
    EXPECT_EQ(g.cells, before);
}

// Rows of a pass run on the pool: every strength at once on a noisy grid must give the
// same cells whichever thread count runs them.
TEST(PostRender, SameGridAtOneAndEightThreads) {
    // A fixed seed makes both runs start from the same noisy grid.
    std::mt19937 rng(7);
    const uint8_t codes[] = {32, 176, 177, 178, 219, 220, 223, 221, 222, 65, 35};
    PreviewGrid noisy = filled(83, 57, cell(32, 7, 0));
    for (PreviewCell& c : noisy.cells)
        c = cell(codes[rng() % std::size(codes)], uint8_t(rng() % 16), uint8_t(rng() % 16));
    ConversionSettings s;
    s.post_render.enabled = true;
    s.post_render.clutter_cull = s.post_render.background_flatten = s.post_render.color_boundary_cleanup = 1.0f;
    s.post_render.overshade_reducer = s.post_render.halfblock_continuity = 1.0f;
    s.post_render.black_outline_strength = s.post_render.contrast_push = 1.0f;
    PreviewGrid serial = noisy, pooled = noisy;
    {
        // The global_control lives only inside this block, so the pool is capped at one thread for
        // this call alone.
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        apply_post_render(0, 0, s, serial);
    }
    {
        tbb::global_control eight(tbb::global_control::max_allowed_parallelism, 8);
        apply_post_render(0, 0, s, pooled);
    }
    // This guards against a set of passes that does nothing, which would make the equality below
    // trivially true.
    EXPECT_NE(serial.cells, noisy.cells);
    EXPECT_EQ(serial.cells, pooled.cells);
}

}  // namespace
}  // namespace tazu
