// The packed 32-bit summed-area tables, their 64-bit form and their parallel build, against a
// plain six-table 64-bit reference built entry by entry.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "engine/geometry.hpp"

namespace tazu {
namespace {

// The tables as the four-term recurrence defines them, one 64-bit list per channel.
struct Reference {
    // stride is w + 1: each table has a leading zero row and column, so it holds (w + 1) * (h + 1)
    // entries.
    std::size_t stride = 0;
    std::array<std::vector<uint64_t>, 6> t;  // r, g, b, even r, even g, even b

    Reference(std::size_t w, std::size_t h, const std::vector<uint8_t>& px) : stride(w + 1) {
        for (auto& v : t) v.assign((w + 1) * (h + 1), 0);
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    const std::size_t i = 4 * (y * w + x) + std::size_t(c);
                    // Bytes past the end of a shortened buffer count as 0; the cut cases below
                    // check that RgbaSums reads them the same way.
                    const uint64_t v = i < px.size() ? px[i] : 0;
                    for (int even = 0; even < 2; ++even) {
                        auto& T = t[std::size_t(c + 3 * even)];
                        // The even tables add a pixel only where x + y is even.
                        const uint64_t add = (even == 0 || (x + y) % 2 == 0) ? v : 0;
                        // Entry = above + left - above-left + pixel: for a 2 x 1 row of value 5
                        // the lower row becomes 0, 5, 10.
                        T[(y + 1) * stride + x + 1] =
                            T[y * stride + x + 1] + T[(y + 1) * stride + x] - T[y * stride + x] + add;
                    }
                }
    }
    uint64_t rect(int table, PixelRect r) const {
        const auto& T = t[std::size_t(table)];
        // Bottom-right plus top-left minus the other two corners; unsigned wrap in between still
        // leaves the exact sum.
        return T[r.y1 * stride + r.x1] + T[r.y0 * stride + r.x0] - T[r.y0 * stride + r.x1] - T[r.y1 * stride + r.x0];
    }
};

std::vector<uint8_t> random_image(std::size_t w, std::size_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> px(w * h * 4);
    // Alpha bytes are random too, though only the first three bytes of each pixel reach the
    // tables.
    for (uint8_t& b : px) b = uint8_t(rng());
    return px;
}

void expect_tables(const RgbaSums& s, const Reference& ref, SumTables which, const char* what) {
    const RgbaSums::Table* views[6] = {&s.sum_r, &s.sum_g, &s.sum_b, &s.even_r, &s.even_g, &s.even_b};
    // Both builds all six tables, All only the first three and Even only the last three.
    const bool all = which != SumTables::Even, even = which != SumTables::All;
    for (int k = 0; k < 6; ++k) {
        const bool built = k < 3 ? all : even;
        if (!built) {
            // A table that was not built must be empty.
            EXPECT_EQ(views[k]->size(), 0u) << what << " table " << k;
            continue;
        }
        ASSERT_EQ(views[k]->size(), ref.t[std::size_t(k)].size()) << what << " table " << k;
        for (std::size_t i = 0; i < ref.t[std::size_t(k)].size(); ++i)
            ASSERT_EQ((*views[k])[i], ref.t[std::size_t(k)][i]) << what << " table " << k << " entry " << i;
    }
}

void expect_rects(const RgbaSums& s, const Reference& ref, std::size_t w, std::size_t h, SumTables which,
                  uint32_t seed) {
    std::mt19937 rng(seed);
    for (int n = 0; n < 400; ++n) {
        // Corners are drawn independently and swapped into order, so some rectangles have zero
        // width or height.
        std::size_t x0 = rng() % (w + 1), x1 = rng() % (w + 1), y0 = rng() % (h + 1), y1 = rng() % (h + 1);
        if (x0 > x1) std::swap(x0, x1);
        if (y0 > y1) std::swap(y0, y1);
        const PixelRect r{x0, y0, x1, y1};
        if (which != SumTables::Even) {
            const RgbaSums::Rgb64 got = s.rect_rgb(r);
            ASSERT_EQ(got.r, ref.rect(0, r));
            ASSERT_EQ(got.g, ref.rect(1, r));
            ASSERT_EQ(got.b, ref.rect(2, r));
        }
        if (which != SumTables::All) {
            const RgbaSums::Rgb64 got = s.rect_rgb_even(r);
            ASSERT_EQ(got.r, ref.rect(3, r));
            ASSERT_EQ(got.g, ref.rect(4, r));
            ASSERT_EQ(got.b, ref.rect(5, r));
        }
    }
}

// Each case is built on 1 and 8 threads, in packed and wide form, for each choice of tables, and
// compared with the reference entry by entry and over 400 random rectangles. A cut of 4 * 613 * 3
// + 6 bytes drops three full rows and one and a half pixels; a cut of 1 drops only the last alpha
// byte; 4 * 12 empties the 3 x 4 buffer so every sum is 0.
TEST(SummedTables, MatchThePlainReferenceInEveryFormAndThreadCount) {
    struct Case {
        std::size_t w, h;
        std::size_t cut;  // bytes dropped from the end of the buffer
    };
    // Largest first, so later tables are built in storage that held other sums.
    const Case cases[] = {{700, 420, 0}, {613, 211, 4 * 613 * 3 + 6}, {257, 300, 1}, {1, 900, 0},
                          {900, 1, 0},   {13, 7, 0},                  {1, 1, 0},     {3, 4, 4 * 12}};
    // Each case gets its own image seed, and its rectangles use the next seed.
    uint32_t seed = 1;
    for (const Case& c : cases) {
        std::vector<uint8_t> px = random_image(c.w, c.h, seed++);
        px.resize(px.size() - c.cut);
        const Reference ref(c.w, c.h, px);
        for (int threads : {1, 8}) {
            // Caps TBB parallelism at this count until gc leaves scope at the end of the loop
            // body.
            tbb::global_control gc(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
            for (bool wide : {false, true}) {
                for (SumTables which : {SumTables::Both, SumTables::All, SumTables::Even}) {
                    SCOPED_TRACE(::testing::Message() << c.w << 'x' << c.h << " cut " << c.cut << " threads "
                                                      << threads << " wide " << wide << " tables " << int(which));
                    const RgbaSums s(c.w, c.h, px, which, wide);
                    EXPECT_EQ(s.wide(), wide);
                    EXPECT_EQ(s.stride, c.w + 1);
                    expect_tables(s, ref, which, "built");
                    expect_rects(s, ref, c.w, c.h, which, seed);
                }
            }
        }
    }
}

TEST(SummedTables, WideEntriesOnlyWhereThirtyTwoBitsCouldOverflow) {
    // 255 x 16843009 = 2^32 - 1.
    EXPECT_FALSE(RgbaSums::needs_wide_sums(16843009, 1));
    EXPECT_TRUE(RgbaSums::needs_wide_sums(16843010, 1));
    EXPECT_FALSE(RgbaSums::needs_wide_sums(1, 16843009));
    EXPECT_FALSE(RgbaSums::needs_wide_sums(4104, 4104));
    EXPECT_TRUE(RgbaSums::needs_wide_sums(4105, 4104));
    EXPECT_FALSE(RgbaSums::needs_wide_sums(0, std::numeric_limits<std::size_t>::max()));
    EXPECT_TRUE(RgbaSums::needs_wide_sums(std::numeric_limits<std::size_t>::max(), 2));
    const std::vector<uint8_t> px = random_image(4, 4, 9);
    EXPECT_FALSE(RgbaSums(4, 4, px).wide());
    // Small images get packed tables unless wide is asked for explicitly.
    EXPECT_TRUE(RgbaSums(4, 4, px, SumTables::Both, true).wide());
}

// A bright picture of 9M pixels: corner entries pass 2^31, so the four-corner difference
// overflows 32 bits on the way and must still come out exact.
TEST(SummedTables, ThirtyTwoBitDifferencesWrapExactly) {
    // 9,000,000 pixels of red 255 sum to 2,295,000,000, above 2^31 and below 2^32, so the packed
    // form is still chosen.
    const std::size_t w = 3000, h = 3000;
    std::vector<uint8_t> px(w * h * 4);
    for (std::size_t i = 0; i < w * h; ++i) {
        px[4 * i] = 255;
        px[4 * i + 1] = uint8_t(254 - (i % 2));
        px[4 * i + 2] = 1;
    }
    const RgbaSums s(w, h, px, SumTables::All);
    ASSERT_FALSE(s.wide());
    // Two corner entries together already exceed 2^32, so the raw four-corner arithmetic wraps in
    // 32 bits.
    EXPECT_GT(s.sum_r[(h - 1) * s.stride + (w - 1)] + s.sum_r[h * s.stride + w], uint64_t(1) << 32);
    const PixelRect rects[] = {{0, 0, w, h}, {w - 1, h - 1, w, h}, {1, 1, w, h}, {w - 7, h - 3, w, h},
                               {w / 2, h / 3, w - 1, h}};
    for (const PixelRect& r : rects) {
        // The full rectangle has area 9,000,000, so red must come to 255 * 9,000,000 and blue to
        // the area itself.
        const uint64_t area = (r.x1 - r.x0) * (r.y1 - r.y0);
        const RgbaSums::Rgb64 got = s.rect_rgb(r);
        EXPECT_EQ(got.r, 255 * area);
        EXPECT_EQ(got.b, area);
        EXPECT_EQ(s.rect_sum(s.sum_r, r), 255 * area);
    }
    // Green alternates 254, 253 along the rows (each row holds an even number of pixels).
    EXPECT_EQ(s.rect_rgb(PixelRect{0, 0, w, h}).g, uint64_t(254 + 253) * (w * h / 2));
}

TEST(SummedTablesDeathTest, ReadingATableThatWasNotBuiltEndsTheProcess) {
    // The threadsafe style re-runs the test binary for each death check, which gtest needs once
    // other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<uint8_t> px = random_image(4, 4, 3);
    const RgbaSums even_only(4, 4, px, SumTables::Even);
    const RgbaSums all_only(4, 4, px, SumTables::All);
    // Reading all-pixel sums from an even-only build, or even sums from an all-only build, must
    // stop the process with "not built".
    EXPECT_DEATH(average_region_sums(even_only, PixelRect{0, 0, 2, 2}), "not built");
    EXPECT_DEATH(average_region_interlaced_sums(all_only, PixelRect{0, 0, 2, 2}), "not built");
    // rect_sum on the empty even_r table must stop the process rather than read out of range.
    EXPECT_DEATH(all_only.rect_sum(all_only.even_r, PixelRect{0, 0, 2, 2}), "rect_sum outside the table");
}

}  // namespace
}  // namespace tazu
