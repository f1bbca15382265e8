// Sample rectangles cut axis by axis against subregion_bounds, rectangle by rectangle.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "engine/geometry.hpp"

namespace tazu {
namespace {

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
    for (int i = 0; i < 40; ++i)
        cases.push_back({1 + rng() % 300, 1 + rng() % 300, 1 + rng() % 17, 1 + rng() % 17, rng() % 2000,
                         rng() % 2000});
    for (const Case& c : cases) {
        for (std::size_t row : {std::size_t(0), c.rows / 2, c.rows + 3}) {
            for (std::size_t col : {std::size_t(0), c.cols / 3, c.cols == 0 ? 0 : c.cols - 1}) {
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

}  // namespace
}  // namespace tazu
