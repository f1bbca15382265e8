/*
 * Checks the helpers that map a character grid onto image pixels and average colours over the
 * resulting rectangles. region_bounds and subregion_bounds give half-open PixelRects for cells and
 * for the samples inside them, and normalize_bounds clamps raw corners. RgbaSums builds
 * per-channel summed-area tables once per image. The averaging functions then read those tables
 * with rectangles from the bound helpers, and the tests check them against a brute-force double
 * loop. Further tests cover the checkerboard (interlaced) means, the per-sample skip rules, colour
 * distortion, the pull toward a reference colour, the sparse per-cell sampler and small per-pixel
 * helpers.
 */
#include "engine/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace tazu;

namespace {

// An RGBA image whose pixel (x, y) has red x, green y and blue x * y (mod 256).
std::vector<uint8_t> ramp_image(std::size_t w, std::size_t h) {
    // Four bytes per pixel, row-major with no padding. The uint8_t casts wrap x, y and x * y
    // modulo 256, so each channel is a known function of position that brute_mean can recompute
    // exactly.
    std::vector<uint8_t> px(w * h * 4);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(y * w + x) * 4];
            // Alpha is a constant 77. The means compared below read only channels 0 to 2, so this
            // value never reaches a result.
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x * y), p[3] = 77;
        }
    return px;
}

// Brute-force mean over a rectangle, in double; `even` keeps only pixels with x + y even.
Rgbf brute_mean(const std::vector<uint8_t>& px, std::size_t w, PixelRect r, bool even) {
    // Sums are kept in double over the raw 0..255 bytes and divided by n * 255 only at the end, so
    // the reference carries no float accumulation error.
    double s[3] = {0, 0, 0};
    std::size_t n = 0;
    for (std::size_t y = r.y0; y < r.y1; ++y)
        for (std::size_t x = r.x0; x < r.x1; ++x) {
            // Odd x + y is skipped, so even mode keeps one checkerboard colour with (0, 0)
            // included; average_region_interlaced_sums is compared against this set.
            if (even && ((x + y) & 1)) continue;
            for (int c = 0; c < 3; ++c) s[c] += px[(y * w + x) * 4 + c];
            ++n;
        }
    // An empty rectangle gives black instead of 0/0. So does an even-mode rectangle with no even
    // pixel, such as the single pixel (1, 0).
    if (n == 0) return {0, 0, 0};
    return {float(s[0] / (n * 255.0)), float(s[1] / (n * 255.0)), float(s[2] / (n * 255.0))};
}

}  // namespace

// The argument order is (column, row, columns, rows, width, height), and the result is the
// half-open PixelRect {x0, y0, x1, y1}. These expectations pin the float rounding, not an exact
// integer division.
TEST(CellGeometry, RegionBoundsInSinglePrecision) {
    // 80 columns over 800 pixels: float rounding widens column 2 to 20..31.
    EXPECT_EQ(region_bounds(2, 0, 80, 1, 800, 10), (PixelRect{20, 0, 31, 10}));
    // The first and last columns land exactly on the image edges at 0 and 800, so the widening
    // seen for column 2 never pushes a cell outside the image.
    EXPECT_EQ(region_bounds(0, 0, 80, 1, 800, 10), (PixelRect{0, 0, 10, 10}));
    EXPECT_EQ(region_bounds(79, 0, 80, 1, 800, 10), (PixelRect{790, 0, 800, 10}));
    // Columns that do not divide the width share a pixel column.
    EXPECT_EQ(region_bounds(0, 0, 3, 1, 10, 1), (PixelRect{0, 0, 4, 1}));
    // With 3 columns over 10 pixels each cell spans about 3.33 pixels. The spans 0..4, 3..7 and
    // 6..10 overlap by one pixel column, so neighbouring cells share their boundary pixel.
    EXPECT_EQ(region_bounds(1, 0, 3, 1, 10, 1), (PixelRect{3, 0, 7, 1}));
    EXPECT_EQ(region_bounds(2, 0, 3, 1, 10, 1), (PixelRect{6, 0, 10, 1}));
    // Zero columns or rows.
    EXPECT_EQ(region_bounds(0, 0, 0, 5, 100, 100), (PixelRect{0, 0, 1, 1}));
    EXPECT_EQ(region_bounds(3, 3, 5, 0, 100, 100), (PixelRect{0, 0, 1, 1}));
    // More columns than pixels: every cell still covers a pixel inside the image.
    for (std::size_t c = 0; c < 7; ++c) {
        // With 7 columns over 3 pixels, every rect must be non-empty and end at or before x = 3,
        // so several cells map onto the same pixel.
        const PixelRect r = region_bounds(c, 0, 7, 1, 3, 1);
        EXPECT_FALSE(r.empty());
        EXPECT_LE(r.x1, 3u);
    }
    // A cell past the grid is pulled back inside.
    EXPECT_EQ(region_bounds(500, 0, 10, 1, 100, 1), (PixelRect{99, 0, 100, 1}));
}

// The arguments are the cell (col, row, cols, rows), then the sample (sx, sy, sw, sh), then the
// image size. Sample 0 spans 20..23 and sample 3 spans 27..31, both inside the cell's widened
// 20..31 from region_bounds.
TEST(CellGeometry, SubregionsAreCutFromTheImage) {
    // Samples of column 2 of 80 over 800 pixels, 4 across.
    EXPECT_EQ(subregion_bounds(2, 0, 80, 1, 0, 0, 4, 1, 800, 16), (PixelRect{20, 0, 23, 16}));
    EXPECT_EQ(subregion_bounds(2, 0, 80, 1, 3, 0, 4, 1, 800, 16), (PixelRect{27, 0, 31, 16}));
    // Cell row 1 of 2 over 8 pixels is 6..8 for its second of 2 sample rows. In x it keeps the
    // full width of 10, because both grids have a single column.
    EXPECT_EQ(subregion_bounds(0, 1, 1, 2, 0, 1, 1, 2, 10, 8), (PixelRect{0, 6, 10, 8}));
    // Zero grids fall back instead of dividing by zero.
    EXPECT_EQ(subregion_bounds(1, 1, 0, 0, 0, 0, 4, 4, 10, 10), (PixelRect{0, 0, 1, 1}));
    // An empty sample grid returns the whole cell rectangle, the same answer region_bounds gives,
    // rather than a zero-width sample.
    EXPECT_EQ(subregion_bounds(1, 0, 2, 1, 0, 0, 0, 0, 10, 10), region_bounds(1, 0, 2, 1, 10, 10));
    // Huge indices saturate and are clamped into the image.
    const std::size_t big = std::numeric_limits<std::size_t>::max();
    // At SIZE_MAX the index arithmetic saturates instead of wrapping, and the result is clamped to
    // the last pixel: 9..10 on both axes of a 10 by 10 image.
    EXPECT_EQ(subregion_bounds(big, big, 1, 1, 0, 0, 1, 1, 10, 10), (PixelRect{9, 9, 10, 10}));
}

TEST(CellGeometry, NormalizeBounds) {
    // An empty rectangle is widened to the one pixel at its start corner.
    EXPECT_EQ(normalize_bounds(5, 5, 5, 5, 10, 10), (PixelRect{5, 5, 6, 6}));
    // x0 = 50 past a 10-wide image is pulled back to the last column 9..10. y1 = 1, which lies
    // below y0 = 2, becomes the single row 2..3.
    EXPECT_EQ(normalize_bounds(50, 2, 60, 1, 10, 10), (PixelRect{9, 2, 10, 3}));
    EXPECT_EQ(normalize_bounds(0, 0, 100, 100, 10, 10), (PixelRect{0, 0, 10, 10}));
    // A zero-size image is the only case here that yields an empty rectangle; each other case
    // keeps at least one pixel.
    EXPECT_EQ(normalize_bounds(3, 3, 9, 9, 0, 0), (PixelRect{0, 0, 0, 0}));
}

// On a 1x1 image every cell and every sample of every grid must resolve to that one pixel, and its
// mean must equal the pixel's channels over 255.
TEST(CellGeometry, OneByOneImage) {
    const std::vector<uint8_t> px{200, 100, 50, 255};
    const RgbaSums sums(1, 1, px);
    const Rgbf want{200 / 255.0f, 100 / 255.0f, 50 / 255.0f};
    for (std::size_t cols : {1, 3, 80})
        for (std::size_t c = 0; c < cols; ++c) {
            EXPECT_EQ(region_bounds(c, c % 2, cols, 2, 1, 1), (PixelRect{0, 0, 1, 1}));
            for (std::size_t sx = 0; sx < 4; ++sx) {
                // sx and 3 - sx move the sample across and down the 4x4 sample grid at once,
                // reaching both corners as well as middle positions.
                const PixelRect r = subregion_bounds(c, 0, cols, 1, sx, 3 - sx, 4, 4, 1, 1);
                EXPECT_EQ(r, (PixelRect{0, 0, 1, 1}));
                const Rgbf m = average_region_sums(sums, r);
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(m[k], want[k], 1e-7);
            }
        }
}

TEST(SummedArea, MeansMatchBruteForce) {
    const std::size_t w = 13, h = 7;
    const auto px = ramp_image(w, h);
    const RgbaSums sums(w, h, px);
    // The tables have one more row and column than the image, which is why stride is w + 1 and
    // each channel holds (w + 1) * (h + 1) entries.
    EXPECT_EQ(sums.stride, w + 1);
    EXPECT_EQ(sums.sum_r.size(), (w + 1) * (h + 1));
    // Starts cover every row and every other column, and ends step by 2 and 3. This checks
    // rectangles of odd and even size, starting on both checkerboard colours, against brute_mean.
    for (std::size_t y0 = 0; y0 < h; ++y0)
        for (std::size_t x0 = 0; x0 < w; x0 += 2)
            for (std::size_t y1 = y0 + 1; y1 <= h; y1 += 2)
                for (std::size_t x1 = x0 + 1; x1 <= w; x1 += 3) {
                    const PixelRect r{x0, y0, x1, y1};
                    for (bool even : {false, true}) {
                        const Rgbf got = even ? average_region_interlaced_sums(sums, r) : average_region_sums(sums, r);
                        const Rgbf want = brute_mean(px, w, r, even);
                        // The 2e-6 tolerance covers float rounding against the double reference.
                        // ASSERT stops at the first mismatch and prints the corner and the mode.
                        for (int k = 0; k < 3; ++k) ASSERT_NEAR(got[k], want[k], 2e-6) << x0 << ',' << y0 << ' ' << even;
                    }
                }
    // The mean multiplies by the float reciprocal of n * 255.
    const PixelRect r{0, 0, 3, 1};
    // Exact equality pins the formula. Red sums to 0 + 1 + 2 = 3 over n = 3, and the mean must be
    // 3 times the float 1 / 765, not 3 / 765 computed by division, which can differ in the last
    // bit.
    EXPECT_EQ(average_region_sums(sums, r)[0], float(0 + 1 + 2) * (1.0f / (3.0f * 255.0f)));
    // Empty rectangles and checkerboard edge cases.
    EXPECT_EQ(average_region_sums(sums, (PixelRect{4, 4, 4, 6})), (Rgbf{0, 0, 0}));
    EXPECT_EQ(average_region_sums(sums, (PixelRect{5, 4, 2, 6})), (Rgbf{0, 0, 0}));
    // Pixels (1, 0) and (2, 3) both have odd x + y, so each single-pixel checkerboard mean covers
    // no pixels and is black.
    EXPECT_EQ(average_region_interlaced_sums(sums, (PixelRect{1, 0, 2, 1})), (Rgbf{0, 0, 0}));
    EXPECT_EQ(average_region_interlaced_sums(sums, (PixelRect{2, 3, 3, 4})), (Rgbf{0, 0, 0}));
    // Pixel (2, 4) has even x + y, so the mean is that pixel alone: red 2 and green 4, each over
    // 255.
    const Rgbf on_even = average_region_interlaced_sums(sums, (PixelRect{2, 4, 3, 5}));
    EXPECT_NEAR(on_even[0], 2 / 255.0f, 1e-7);
    EXPECT_NEAR(on_even[1], 4 / 255.0f, 1e-7);
    // A 3x3 block starting on an even pixel holds 5 checkerboard pixels, on an odd one 4.
    EXPECT_NEAR(average_region_interlaced_sums(sums, (PixelRect{0, 0, 3, 3}))[0], (0 + 2 + 1 + 0 + 2) / (5 * 255.0f), 1e-7);
    EXPECT_NEAR(average_region_interlaced_sums(sums, (PixelRect{1, 0, 4, 3}))[0], (2 + 1 + 3 + 2) / (4 * 255.0f), 1e-7);
    // rect_sum clamps the far corner into the table.
    EXPECT_EQ(sums.rect_sum(sums.sum_r, (PixelRect{0, 0, 1000, 1000})), sums.rect_sum(sums.sum_r, (PixelRect{0, 0, w, h})));
    EXPECT_EQ(sums.rect_sum(sums.sum_r, (PixelRect{900, 900, 1000, 1000})), 0u);
}

TEST(SummedArea, ShortBufferCountsAsBlack) {
    auto px = ramp_image(4, 4);
    // 42 bytes remain. Pixel 10 keeps its red and green bytes but loses blue, which is why even_b
    // is compared alongside sum_r and sum_g.
    px.resize(4 * 4 * 4 - 4 * 5 - 2);  // the last row, the end of row 2, and part of a pixel missing
    const RgbaSums sums(4, 4, px);
    std::vector<uint8_t> full = ramp_image(4, 4);
    // The reference zeroes exactly the dropped bytes. Equal tables therefore show that a short
    // buffer, including a partial pixel, reads as zeros.
    for (std::size_t i = px.size(); i < full.size(); ++i) full[i] = 0;
    EXPECT_EQ(sums.sum_r, RgbaSums(4, 4, full).sum_r);
    EXPECT_EQ(sums.sum_g, RgbaSums(4, 4, full).sum_g);
    EXPECT_EQ(sums.even_b, RgbaSums(4, 4, full).even_b);
    // An empty buffer with a nonzero size gives all-zero tables and therefore black means.
    const RgbaSums none(5, 3, {});
    EXPECT_EQ(average_region_sums(none, (PixelRect{0, 0, 5, 3})), (Rgbf{0, 0, 0}));
    // A default-constructed RgbaSums gives black too, when queried with the fallback rectangle
    // that region_bounds returns for a 0 by 0 image.
    const RgbaSums empty;
    EXPECT_EQ(average_region_sums(empty, region_bounds(0, 0, 4, 4, 0, 0)), (Rgbf{0, 0, 0}));
}

// The arguments are (sx, sy, sw, sh, mode), and a true result drops the sample. Counting kept
// samples on a 4x4 grid shows that Vertical and Horizontal each keep half and Both keeps a
// quarter.
TEST(Interlace, SkipRules) {
    auto kept = [](std::size_t sw, std::size_t sh, InterlaceSampling m) {
        int n = 0;
        for (std::size_t sy = 0; sy < sh; ++sy)
            for (std::size_t sx = 0; sx < sw; ++sx) n += !interlace_skip_sample(sx, sy, sw, sh, m);
        return n;
    };
    EXPECT_EQ(kept(4, 4, InterlaceSampling::None), 16);
    EXPECT_EQ(kept(4, 4, InterlaceSampling::Vertical), 8);
    EXPECT_EQ(kept(4, 4, InterlaceSampling::Horizontal), 8);
    EXPECT_EQ(kept(4, 4, InterlaceSampling::Both), 4);
    // A single sample on the affected axis is never dropped. A grid 1 wide keeps all 4 samples
    // under Horizontal, and one 1 tall keeps all 4 under Vertical.
    EXPECT_EQ(kept(1, 4, InterlaceSampling::Horizontal), 4);
    EXPECT_EQ(kept(4, 1, InterlaceSampling::Vertical), 4);
    EXPECT_TRUE(interlace_skip_sample(0, 1, 4, 4, InterlaceSampling::Both));
    EXPECT_FALSE(interlace_skip_sample(2, 2, 4, 4, InterlaceSampling::Both));
}

TEST(SampleTreatment, DistortAndPull) {
    struct Case {
        float boost, level;
        bool mono;
        Rgbf in, want;
    };
    // These cases follow one order of steps. Each channel first moves away from 0.5 by
    // palette_boost, which is no less than 0.1. Then level_bias / 4 is added and the result is
    // clamped to 0..1. In the last case, 0.75 becomes 0.5 + 0.25 * 2 = 1.0, and then 1.0 - 0.1 =
    // 0.9. Monochrome gives each channel the same grey, with red weighted 0.299.
    const Case cases[] = {
        {1.0f, 0.0f, false, {0.2f, 0.5f, 0.9f}, {0.2f, 0.5f, 0.9f}},
        {0.0f, 0.0f, false, {0.0f, 1.0f, 0.5f}, {0.45f, 0.55f, 0.5f}},  // boost 0 still gives 0.1
        {1.0f, 1.0f, false, {0.9f, 0.1f, 0.5f}, {1.0f, 0.35f, 0.75f}},  // level / 4, clamped
        {1.0f, 0.0f, true, {1.0f, 0.0f, 0.0f}, {0.299f, 0.299f, 0.299f}},
        {2.0f, -0.4f, false, {0.0f, 0.75f, 0.6f}, {0.0f, 0.9f, 0.6f}},
    };
    for (const Case& c : cases) {
        GeometricScanSettings s;
        s.palette_boost = c.boost;
        s.level_bias = c.level;
        s.monochrome = c.mono;
        const Rgbf got = distort_color(c.in, s);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.want[k], 1e-6) << c.boost << ' ' << c.level << ' ' << k;
    }
    // Unusable settings still give samples in 0..1.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN, both infinities and a huge finite value in every tunable must still leave each channel
    // inside 0..1.
    for (float v : {nan, INFINITY, -INFINITY, 1e30f}) {
        GeometricScanSettings bad;
        bad.palette_boost = v;
        bad.level_bias = v;
        bad.prefilter_strength = v;
        for (float c : pull_toward_reference(Rgbf{0.3f, 0.6f, 0.9f}, Rgbf{0, 0, 0}, bad)) {
            EXPECT_GE(c, 0.0f);
            EXPECT_LE(c, 1.0f);
        }
    }
    // The pull blends toward the reference by prefilter_strength (clamped), then distorts.
    GeometricScanSettings p;
    p.palette_boost = 1.0f;
    p.prefilter_strength = 0.25f;
    // Strength 0.25 moves red from 1 a quarter of the way toward 0, and blue from 0 a quarter of
    // the way toward 1. Boost 1 and level 0 then leave 0.75 and 0.25 unchanged.
    const Rgbf pulled = pull_toward_reference(Rgbf{1, 0, 0}, Rgbf{0, 0, 1}, p);
    EXPECT_FLOAT_EQ(pulled[0], 0.75f);
    EXPECT_FLOAT_EQ(pulled[2], 0.25f);
    // A strength above 1 is clamped to 1, so the result is exactly the reference.
    p.prefilter_strength = 3.0f;
    EXPECT_EQ(pull_toward_reference(Rgbf{1, 0, 0}, Rgbf{0, 0, 1}, p), (Rgbf{0, 0, 1}));
}

TEST(SampleTreatment, SparseSamples) {
    const std::size_t w = 16, h = 16;
    const auto px = ramp_image(w, h);
    const RgbaSums sums(w, h, px);
    GeometricScanSettings s;
    s.palette_boost = 1.0f;
    s.prefilter_strength = 0.0f;
    // Cell (1, 0) of a 2 by 2 grid over 16 by 16 pixels is sampled 4 by 4. With no interlacing all
    // 16 samples come back in row order.
    const auto all = sample_cell_rgbs_sparse(1, 0, 2, 2, w, h, sums, Rgbf{0, 0, 0}, s, 4, 4);
    ASSERT_EQ(all.size(), 16u);
    // Row by row: sample (sx = 1, sy = 0) is the second.
    const PixelRect r = subregion_bounds(1, 0, 2, 2, 1, 0, 4, 4, w, h);
    // Each sample must equal, exactly, distort_color of the checkerboard mean of its
    // sub-rectangle. With strength 0 the black reference has no effect.
    EXPECT_EQ(all[1], distort_color(brute_mean(px, w, r, true), s));
    s.interlace_sampling = InterlaceSampling::Both;
    const auto some = sample_cell_rgbs_sparse(1, 0, 2, 2, w, h, sums, Rgbf{0, 0, 0}, s, 4, 4);
    ASSERT_EQ(some.size(), 4u);
    // Under Both only 4 samples remain, packed without gaps. The second kept sample is full index
    // 2, which is sample (2, 0).
    EXPECT_EQ(some[1], all[2]);
    // A sample grid of width zero gives no samples at all.
    EXPECT_TRUE(sample_cell_rgbs_sparse(0, 0, 2, 2, w, h, sums, Rgbf{0, 0, 0}, s, 0, 4).empty());
}

TEST(PixelHelpers, PixelsCentresGradientsHashes) {
    const auto px = ramp_image(5, 4);
    // Pixel (2, 3) of the ramp has red 2, green 3 and blue 2 * 3 = 6, each over 255.
    EXPECT_EQ(sample_pixel_rgb(px, 5, 4, 2, 3), (Rgbf{2 / 255.0f, 3 / 255.0f, 6 / 255.0f}));
    // Coordinates past the image are clamped to the last pixel (4, 3).
    EXPECT_EQ(sample_pixel_rgb(px, 5, 4, 99, 99), sample_pixel_rgb(px, 5, 4, 4, 3));
    const std::vector<uint8_t> short_px(px.begin(), px.begin() + 10);
    // Pixel (2, 0) needs bytes 8..11, but only bytes 8 and 9 exist, and the whole pixel reads as
    // black.
    EXPECT_EQ(sample_pixel_rgb(short_px, 5, 4, 2, 0), (Rgbf{0, 0, 0}));
    // A zero-size image gives black. So do sizes at SIZE_MAX, which means the index arithmetic
    // must not wrap into a valid offset of the 80-byte buffer.
    EXPECT_EQ(sample_pixel_rgb(px, 0, 0, 0, 0), (Rgbf{0, 0, 0}));
    const std::size_t big = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(sample_pixel_rgb(px, big, big, big, big), (Rgbf{0, 0, 0}));

    // The centre is the midpoint rounded down: (2 + 7) / 2 = 4 and (4 + 5) / 2 = 4. An inverted
    // rectangle gives its start corner (6, 6).
    EXPECT_EQ(center_point_in_bounds(PixelRect{2, 4, 7, 5}), (std::pair<std::size_t, std::size_t>{4, 4}));
    EXPECT_EQ(center_point_in_bounds(PixelRect{6, 6, 2, 2}), (std::pair<std::size_t, std::size_t>{6, 6}));

    // An image 2 wide or 2 tall gives a gradient of 0 here, even though the ramp varies at that
    // point.
    EXPECT_EQ(gradient_magnitude(px, 2, 4, 0, 0), 0.0f);
    EXPECT_EQ(gradient_magnitude(px, 5, 2, 0, 0), 0.0f);
    // A vertical black/white edge at x = 2.
    std::vector<uint8_t> edge(5 * 3 * 4, 0);
    for (std::size_t y = 0; y < 3; ++y)
        for (std::size_t x = 2; x < 5; ++x)
            for (int c = 0; c < 3; ++c) edge[(y * 5 + x) * 4 + c] = 255;
    // The expected values split into a full-weight term and a 0.1-weight term. Beside the edge at
    // (1, 1) the first term is 0.5. At (4, 1) inside the white side, and at (0, 0) two pixels from
    // the edge, only the 0.05 term remains.
    EXPECT_FLOAT_EQ(gradient_magnitude(edge, 5, 3, 1, 1), 0.5f + 0.1f * 0.5f);
    EXPECT_FLOAT_EQ(gradient_magnitude(edge, 5, 3, 4, 1), 0.1f * 0.5f);
    EXPECT_FLOAT_EQ(gradient_magnitude(edge, 5, 3, 0, 0), 0.05f);

    // Reference values of the 32-bit mix.
    EXPECT_EQ(hash_u32(0), 0u);
    EXPECT_EQ(hash_u32(1), 0x688990c0u);
    EXPECT_EQ(hash_u32(0xDEADBEEFu), 0xe628c683u);
    EXPECT_EQ(hash_u32(12345), 0x912efcf7u);
}

TEST(SummedAreaDeathTest, InvariantFailuresEndTheProcess) {
    // The threadsafe style re-runs the test binary for each death check instead of forking the
    // running process. This suits a process that may already have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::size_t big = std::numeric_limits<std::size_t>::max();
    // (SIZE_MAX / 2 + 1) * (4 + 1) does not fit in size_t. With width SIZE_MAX, width + 1 itself
    // wraps, so even zero rows must abort rather than build an undersized table.
    EXPECT_DEATH(RgbaSums(big / 2, 4, {}), "summed-area table size overflows");
    EXPECT_DEATH(RgbaSums(big, 0, {}), "summed-area table size overflows");
    const RgbaSums sums(4, 4, {});
    // A three-entry vector is not one of the object's own tables, which hold 25 entries for 4 by
    // 4, so rect_sum must abort rather than index it.
    const std::vector<uint64_t> foreign(3, 0);
    EXPECT_DEATH(sums.rect_sum(foreign, (PixelRect{0, 0, 4, 4})), "rect_sum outside the table");
}
