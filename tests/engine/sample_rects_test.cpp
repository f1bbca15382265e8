// Sample rectangles cut axis by axis against subregion_bounds, rectangle by rectangle.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "engine/geometry.hpp"

namespace tazu {
namespace {

// The fixed cases cover zero columns, rows and sample counts, an empty image, images smaller than
// the grid and a column count of size_t max. Forty more come from a generator with a fixed seed,
// so every run checks the same grids.
TEST(SampleRects, EqualSubregionBoundsOnEveryGrid) {
    std::mt19937 rng(5);
    const std::size_t big = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::size_t cols, rows, sw, sh, width, height;
    };
    std::vector<Case> cases = {
        {80, 30, 4, 4, 800, 600},  {160, 80, 4, 8, 1411, 1411}, {3, 1, 2, 2, 10, 1},  {7, 1, 4, 4, 3, 1},
        {1, 1, 255, 255, 50, 40},  {1, 1, 65, 3, 1000, 7},      {0, 5, 4, 4, 100, 100}, {5, 0, 4, 4, 100, 100},
        {4, 4, 0, 4, 64, 64},      {4, 4, 4, 0, 64, 64},        {2, 2, 4, 4, 0, 0},     {500, 500, 8, 8, 97, 13},
        {big, 3, 2, 2, 10, 10},
    };
    // Random grids take 1 to 300 columns and rows, 1 to 17 samples per axis and images of 0 to
    // 1999 pixels per side.
    for (int i = 0; i < 40; ++i)
        cases.push_back({1 + rng() % 300, 1 + rng() % 300, 1 + rng() % 17, 1 + rng() % 17, rng() % 2000,
                         rng() % 2000});
    for (const Case& c : cases) {
        // Row rows + 3 lies past the grid, alongside the first row and a middle row.
        for (std::size_t row : {std::size_t(0), c.rows / 2, c.rows + 3}) {
            // With zero columns, cols - 1 would wrap to size_t max, so column 0 is used instead.
            for (std::size_t col : {std::size_t(0), c.cols / 3, c.cols == 0 ? 0 : c.cols - 1}) {
                // Built once per cell, then asked for samples up to sw + 1 and sh + 1, past the
                // sample grid as well.
                const CellSampleRects rects(col, row, c.cols, c.rows, c.sw, c.sh, c.width, c.height);
                // Past the grid the rectangles are cut in full, as subregion_bounds cuts them.
                for (std::size_t sy = 0; sy < c.sh + 2; ++sy)
                    for (std::size_t sx = 0; sx < c.sw + 2; ++sx)
                        ASSERT_EQ(rects(sx, sy), subregion_bounds(col, row, c.cols, c.rows, sx, sy, c.sw, c.sh,
                                                                   c.width, c.height))
                            << c.cols << 'x' << c.rows << " grid " << c.sw << 'x' << c.sh << " image " << c.width
                            << 'x' << c.height << " cell " << col << ',' << row << " sample " << sx << ',' << sy;
            }
        }
    }
}

// The cuts as written: float edges, floor and ceil, saturated to the size range, normalised.
PixelRect reference_cut(float fx0, float fy0, float fx1, float fy1, std::size_t width, std::size_t height) {
    // NaN fails v == v and, like any value at or below zero, becomes 0; a float at or above the
    // bound becomes size_t max; anything between is already whole after floor or ceil, so the cast
    // drops nothing.
    auto sat = [](float v) {
        if (!(v == v) || v <= 0.0f) return std::size_t(0);
        if (v >= 18446744073709551616.0f) return std::numeric_limits<std::size_t>::max();
        return static_cast<std::size_t>(v);
    };
    // Lower edges round down and upper edges round up, so a cut covers every pixel its float span
    // touches before normalize_bounds clips it to the image.
    return normalize_bounds(sat(std::floor(fx0)), sat(std::floor(fy0)), sat(std::ceil(fx1)), sat(std::ceil(fy1)),
                            width, height);
}

TEST(SampleRects, CutsRoundTheirEdgesAsFloorAndCeil) {
    std::mt19937 rng(11);
    const std::size_t big = std::numeric_limits<std::size_t>::max();
    for (int i = 0; i < 20000; ++i) {
        const std::size_t cols = 1 + rng() % 600, rows = 1 + rng() % 600;
        // Every 97th draw uses a width within 4 of size_t max and every 89th a height of exactly
        // size_t max, so the float edges reach the saturation bound.
        const std::size_t width = i % 97 == 0 ? big - rng() % 5 : rng() % 5000, height = i % 89 == 0 ? big : rng() % 5000;
        // Columns and rows may lie up to two past the grid.
        const std::size_t col = rng() % (cols + 2), row = rng() % (rows + 2);
        const std::size_t sw = 1 + rng() % 9, sh = 1 + rng() % 9, sx = rng() % sw, sy = rng() % sh;
        const float fc = float(col), fr = float(row), fw = float(width), fh = float(height);
        // Cell edges are col / cols * width and (col + 1) / cols * width in float: with cols 3,
        // width 10 and col 1 they come to 3.33 and 6.67, cut to [3, 7).
        ASSERT_EQ(region_bounds(col, row, cols, rows, width, height),
                  reference_cut(fc / float(cols) * fw, fr / float(rows) * fh, (fc + 1.0f) / float(cols) * fw,
                                (fr + 1.0f) / float(rows) * fh, width, height))
            << col << ',' << row << " of " << cols << 'x' << rows << " over " << width << 'x' << height;
        // A sample edge first adds sx / sw to the column, then scales: sw 2, sx 1, col 0, cols 1
        // and width 10 give 0.5 * 10 = 5 and 1 * 10 = 10, so [5, 10).
        ASSERT_EQ(subregion_bounds(col, row, cols, rows, sx, sy, sw, sh, width, height),
                  reference_cut((float(sx) / float(sw) + fc) / float(cols) * fw,
                                (float(sy) / float(sh) + fr) / float(rows) * fh,
                                ((float(sx) + 1.0f) / float(sw) + fc) / float(cols) * fw,
                                ((float(sy) + 1.0f) / float(sh) + fr) / float(rows) * fh, width, height));
    }
}

// The cell loops build summed tables of just the pixel rows and columns of the cells they run;
// a sample outside its cell would still sum right, only slowly.
TEST(SampleRects, SamplesLieInsideTheirCell) {
    std::mt19937 rng(3);
    for (int i = 0; i < 3000; ++i) {
        const std::size_t cols = 1 + rng() % 500, rows = 1 + rng() % 500;
        const std::size_t width = 1 + rng() % 6000, height = 1 + rng() % 6000;
        const std::size_t col = rng() % cols, row = rng() % rows, sw = 1 + rng() % 9, sh = 1 + rng() % 9;
        // Unlike the cases above, only cells inside the grid and images of at least one pixel per
        // side are drawn here.
        const PixelRect cell = region_bounds(col, row, cols, rows, width, height);
        for (std::size_t sy = 0; sy < sh; ++sy)
            for (std::size_t sx = 0; sx < sw; ++sx) {
                const PixelRect r = subregion_bounds(col, row, cols, rows, sx, sy, sw, sh, width, height);
                // Both axes must nest: the sample's low edges at or above the cell's and its high
                // edges at or below.
                ASSERT_TRUE(r.x0 >= cell.x0 && r.x1 <= cell.x1 && r.y0 >= cell.y0 && r.y1 <= cell.y1)
                    << col << ',' << row << " of " << cols << 'x' << rows << " over " << width << 'x' << height;
            }
    }
}

}  // namespace
}  // namespace tazu
