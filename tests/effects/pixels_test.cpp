/*
 * Pins the behaviour of the pixel helpers: byte and float conversion, buffer size checks, the
 * strength-to-radius mapping, the box, gaussian and bilateral blurs, map normalisation, Sobel
 * gradients, the edge and luma maps, diamond morphology and seeded noise. Most tests fix exact
 * outputs on tiny hand-built inputs. The box blur is also compared, within 1e-5, against a naive
 * two-pass window sum. Many helpers are fed degenerate input (empty or short buffers, zero or
 * negative sizes and radii, NaN and infinite strengths) and must stay in bounds and return a
 * defined result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "effects/pixels.hpp"

namespace tazu {
namespace {

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Builds w*h pixels of one colour as interleaved RGBA bytes, opaque unless an alpha is given.
std::vector<uint8_t> flat_rgba(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    std::vector<uint8_t> v;
    for (int i = 0; i < w * h; ++i) v.insert(v.end(), {r, g, b, a});
    return v;
}

// Straightforward reference: every output sums its 2r+1 clamped samples.
FloatMap naive_box(const FloatMap& m, int w, int h, int r) {
    // One reference pass: each output sums 2r+1 samples along its row (rows true) or its column,
    // with pixel_index giving the clamped position, then divides by the window length.
    auto pass = [&](const FloatMap& src, bool rows) {
        FloatMap out(src.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                float s = 0;
                for (int k = -r; k <= r; ++k)
                    s += rows ? src[pixel_index(w, h, x + k, y)] : src[pixel_index(w, h, x, y + k)];
                out[y * w + x] = s / float(2 * r + 1);
            }
        return out;
    };
    // Rows first, then columns on the row result, so the additions run in a different order from
    // the blur under test and agree only within rounding.
    return pass(pass(m, true), false);
}

TEST(Pixels, RgbaRoundTripRoundsHalfAwayAndKeepsAlpha) {
    std::vector<uint8_t> buf = {9, 9, 9, 77, 9, 9, 9, 78, 1, 2};  // two groups plus 2 stray bytes
    const PixelList px = {{0.5f, -0.2f, 1.7f}, {kNan, kInf, -kInf}, {1, 1, 1}};
    // Only as many four-byte groups as the buffer holds are written, so the third pixel is dropped
    // and the alpha and stray bytes stay. 0.5*255 = 127.5 rounds away to 128, -0.2 and -inf give
    // 0, 1.7 and +inf give 255, NaN gives 0.
    write_pixels_to_rgba(buf, px);
    EXPECT_EQ(buf, (std::vector<uint8_t>{128, 0, 255, 77, 0, 255, 0, 78, 1, 2}));

    // Asking for five pixels from ten bytes gives the two whole groups; asking for one gives one.
    const PixelList back = rgba_to_pixels(buf, 5);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_FLOAT_EQ(back[0][0], 128 / 255.0f);
    EXPECT_EQ(rgba_to_pixels(buf, 1).size(), 1u);
}

TEST(Pixels, SizeChecks) {
    // 2x3 pixels need 2*3*4 = 24 bytes, so 23 fails, a zero width fails, and 2^62*8*4 overflows
    // size_t and must fail even against the largest length.
    EXPECT_TRUE(rgba_size_ok(2, 3, 24));
    EXPECT_FALSE(rgba_size_ok(2, 3, 23));
    EXPECT_FALSE(rgba_size_ok(0, 3, 100));
    EXPECT_FALSE(rgba_size_ok(std::size_t(1) << 62, 8, std::numeric_limits<std::size_t>::max()));
    int32_t w = 0, h = 0;
    // rgba_dims runs the same check and, when it passes, writes the dimensions out as int32.
    EXPECT_TRUE(rgba_dims(2, 3, 24, w, h));
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 3);
}

TEST(Pixels, StrengthToRadius) {
    // Results stay within 1..max: 7.0 clamps to the max of 10, NaN and -inf give 1, +inf gives the
    // max, and a max of 0 still gives 1.
    EXPECT_EQ(strength_to_radius(0.0f, 6), 1);
    EXPECT_EQ(strength_to_radius(0.5f, 3), 2);
    EXPECT_EQ(strength_to_radius(1.0f, 8), 8);
    EXPECT_EQ(strength_to_radius(7.0f, 10), 10);
    EXPECT_EQ(strength_to_radius(kNan, 6), 1);
    EXPECT_EQ(strength_to_radius(kInf, 6), 6);
    EXPECT_EQ(strength_to_radius(-kInf, 6), 1);
    EXPECT_EQ(strength_to_radius(0.5f, 0), 1);
}

TEST(Pixels, BoxBlurBasics) {
    // An empty map or a zero width gives empty output; a radius of 0 or below returns the map as
    // is.
    EXPECT_TRUE(box_blur({}, 3, 3, 2).empty());
    EXPECT_TRUE(box_blur(FloatMap(4, 1.0f), 0, 4, 2).empty());
    const FloatMap m = {0.1f, 0.7f, 0.3f, 0.9f};
    EXPECT_EQ(box_blur(m, 2, 2, 0), m);
    EXPECT_EQ(box_blur(m, 2, 2, -5), m);
    // A map shorter than its size is handed back untouched.
    EXPECT_EQ(box_blur(m, 3, 3, 1), m);

    // Row [0, 3], radius 1: (0+0+3)/3 and (0+3+3)/3.
    EXPECT_EQ(box_blur(FloatMap{0.0f, 3.0f}, 2, 1, 1), (FloatMap{1.0f, 2.0f}));

    // Radii up to 255 on a 5x4 map reach far past the image; a flat map must stay flat, each
    // output equal to the first and within 1e-6 of 0.37.
    for (int r : {1, 2, 7, 255}) {
        const FloatMap flat = box_blur(FloatMap(5 * 4, 0.37f), 5, 4, r);
        for (float v : flat) EXPECT_EQ(v, flat[0]);
        EXPECT_NEAR(flat[0], 0.37f, 1e-6f);
    }
}

TEST(Pixels, BoxBlurMatchesWindowSumsForAnyRadius) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 1);
    // Sizes include a single pixel and maps thinner than the window; radius 40 exceeds every side.
    for (auto [w, h] : {std::pair{1, 1}, {7, 3}, {2, 9}, {16, 16}}) {
        FloatMap m(w * h);
        for (float& v : m) v = u(rng);
        for (int r : {1, 3, 8, 40}) {
            const FloatMap got = box_blur(m, w, h, r), want = naive_box(m, w, h, r);
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < got.size(); ++i)
                EXPECT_NEAR(got[i], want[i], 1e-5f) << w << "x" << h << " r" << r << " i" << i;
        }
    }
    // A radius far past the image finishes at once and averages towards the edges.
    const FloatMap big = box_blur(FloatMap{0.0f, 1.0f}, 2, 1, std::numeric_limits<int32_t>::max());
    // With clamping, the first output averages r+1 copies of 0 and r copies of 1, and the second
    // the reverse, both about 0.5 when r is near INT32_MAX.
    EXPECT_NEAR(big[0], 0.5f, 1e-6f);
}

TEST(Pixels, PixelBlursKeepFlatImagesAndClamp) {
    const PixelList flat(6 * 5, Rgbf{0.2f, 0.5f, 0.9f});
    // A flat image must come back flat from each of the three pixel blurs, within 1e-6 per
    // channel.
    for (const PixelList& out :
         {blur_pixels_box(flat, 6, 5, 3), blur_pixels_gaussian(flat, 6, 5, 8),
          blur_pixels_bilateral(flat, 6, 5, 3, 0.7f)}) {
        ASSERT_EQ(out.size(), flat.size());
        for (const Rgbf& p : out)
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], flat[0][c], 1e-6f);
    }
    // Gaussian with radius 0 returns the input exactly; the box blur of an empty list is empty.
    EXPECT_EQ(blur_pixels_gaussian(flat, 6, 5, 0), flat);
    EXPECT_TRUE(blur_pixels_box({}, 6, 5, 2).empty());
    // Out-of-range input channels come back clamped.
    const PixelList hot(4, Rgbf{3.0f, -1.0f, 0.5f});
    // 3.0 clamps to 1 and -1.0 to 0 while 0.5 passes; averaging a flat image keeps those values.
    for (const Rgbf& p : blur_pixels_box(hot, 2, 2, 1)) EXPECT_EQ(p, (Rgbf{1.0f, 0.0f, 0.5f}));
    // Bad strengths and short lists never produce NaN or read past the list.
    for (float s : {kNan, kInf, -kInf, -3.0f})
        for (const Rgbf& p : blur_pixels_bilateral(flat, 6, 5, 200, s))
            EXPECT_FALSE(std::isnan(p[0]));
    // A list of 3 pixels for a 6x5 image comes back with 3 pixels.
    EXPECT_EQ(blur_pixels_bilateral(PixelList(3), 6, 5, 2, 0.5f).size(), 3u);
}

TEST(Pixels, BilateralPreservesAStrongEdge) {
    PixelList img(8 * 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) img[y * 8 + x] = x < 4 ? Rgbf{0, 0, 0} : Rgbf{1, 1, 1};
    // Column 3 is the last black one; the radius-3 box blur there averages columns 0..6, three of
    // them white, about 3/7 = 0.43, while the bilateral at strength 0 keeps it under 0.01.
    const PixelList bil = blur_pixels_bilateral(img, 8, 4, 3, 0.0f);
    const PixelList box = blur_pixels_box(img, 8, 4, 3);
    EXPECT_LT(bil[3][0], 0.01f);
    EXPECT_GT(box[3][0], 0.2f);
    // With the flag already set the bilateral blur returns an empty list.
    CancelFlag cancel{true};
    EXPECT_TRUE(blur_pixels_bilateral(img, 8, 4, 3, 0.0f, &cancel).empty());
}

TEST(Pixels, NormalizeMap) {
    FloatMap zeros(4, 0.0f), neg = {-1.0f, -0.5f}, tiny = {0.000005f, 0.0f};
    normalize_map(zeros);
    normalize_map(neg);
    normalize_map(tiny);
    EXPECT_EQ(zeros, FloatMap(4, 0.0f));
    EXPECT_EQ(neg, (FloatMap{-1.0f, -0.5f}));
    EXPECT_EQ(tiny, (FloatMap{0.000005f, 0.0f}));
    FloatMap m = {1.0f, 2.0f, -4.0f, 4.0f, kNan};
    normalize_map(m);
    // The mixed map is divided by its maximum 4, with negatives and NaN coming out as 0: 1 gives
    // 0.25, 2 gives 0.5, -4 gives 0, 4 gives 1.
    EXPECT_EQ(m, (FloatMap{0.25f, 0.5f, 0.0f, 1.0f, 0.0f}));
}

TEST(Pixels, SobelMagnitudeAndDirection) {
    // Vertical step: left column 0, others 1, in a 3x3 map.
    const FloatMap m = {0, 1, 1, 0, 1, 1, 0, 1, 1};
    const SobelResult s = sobel_mag_dir(m, 3, 3);
    // Centre: gx = 1-0 + 2(1-0) + 1-0 = 4, gy = 0.
    EXPECT_FLOAT_EQ(s.magnitude[4], 4.0f);
    // A purely horizontal gradient is direction class 0; a purely vertical one is class 2.
    EXPECT_EQ(s.direction[4], 0);
    // Index 5 is the middle of the right column; its clamped neighbours on both sides are 1, so
    // both gradients are 0.
    EXPECT_FLOAT_EQ(s.magnitude[5], 0.0f);
    // Transposed: horizontal step gives the vertical class.
    const FloatMap t = {0, 0, 0, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(sobel_mag_dir(t, 3, 3).direction[4], 2);
    EXPECT_TRUE(sobel_mag_dir(FloatMap(2), 3, 3).magnitude.empty());
}

TEST(Pixels, EdgeMapOfFlatImages) {
    const auto grey = flat_rgba(9, 7, 120, 80, 200);
    // A flat image has no gradient, so Sobel, Laplacian and None give 0 everywhere.
    for (EdgeMode m : {EdgeMode::Sobel, EdgeMode::Laplacian, EdgeMode::None}) {
        const FloatMap e = edge_map_rgba(9, 7, grey, m);
        ASSERT_EQ(e.size(), 63u);
        for (float v : e) EXPECT_EQ(v, 0.0f);
    }
    // XDoG instead maps flat mid grey to 1 and flat black to 0.
    for (float v : edge_map_rgba(9, 7, grey, EdgeMode::XDoG)) EXPECT_EQ(v, 1.0f);
    for (float v : edge_map_rgba(9, 7, flat_rgba(9, 7, 0, 0, 0), EdgeMode::XDoG))
        EXPECT_EQ(v, 0.0f);
    // 1x1, empty and short buffers stay in bounds.
    EXPECT_EQ(edge_map_rgba(1, 1, flat_rgba(1, 1, 255, 255, 255), EdgeMode::Sobel).size(), 1u);
    EXPECT_TRUE(edge_map_rgba(0, 5, {}, EdgeMode::Sobel).empty());
    // A buffer holding 3 pixels for a 4x4 image still yields a full 16-value map.
    EXPECT_EQ(edge_map_rgba(4, 4, flat_rgba(1, 3, 255, 255, 255), EdgeMode::Laplacian).size(), 16u);
}

TEST(Pixels, EdgeMapFindsAStep) {
    const int w = 24, h = 16;
    std::vector<uint8_t> img;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t v = x < w / 2 ? 0 : 255;
            img.insert(img.end(), {v, v, v, 255});
        }
    for (EdgeMode m : {EdgeMode::Sobel, EdgeMode::Laplacian, EdgeMode::XDoG}) {
        const FloatMap e = edge_map_rgba(w, h, img, m);
        // Row 8, column 12 is the first white column; column 1 lies deep in the black half.
        const float at_step = e[8 * w + w / 2], far = e[8 * w + 1];
        EXPECT_GT(at_step, far) << int(m);
        for (float v : e) EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
    }
}

TEST(Pixels, LumaMapShortBuffer) {
    // Only one red pixel is supplied for 2x2; its luma is the red weight 0.299 and the missing
    // pixels read as 0.
    const FloatMap l = luma_map_rgba(2, 2, flat_rgba(1, 1, 255, 0, 0));
    ASSERT_EQ(l.size(), 4u);
    EXPECT_FLOAT_EQ(l[0], 0.299f * 255.0f / 255.0f);
    EXPECT_EQ(l[1], 0.0f);
}

TEST(Pixels, MorphologyUsesADiamond) {
    // A bright corner is a diagonal neighbour of the centre: radius 1 must not reach it.
    PixelList img(9, Rgbf{0.2f, 0.2f, 0.2f});
    // The top-left corner is two steps from the centre (index 4) by city-block distance.
    img[0] = {1.0f, 0.9f, 0.0f};
    // Dilation takes each channel's maximum over the diamond: index 1 touches the corner and gets
    // its red 1.0 and green 0.9, but keeps blue 0.2 because the corner's blue is 0.
    const PixelList d1 = morphology_pass(img, 3, 3, 1, true);
    EXPECT_EQ(d1[4], (Rgbf{0.2f, 0.2f, 0.2f}));
    EXPECT_EQ(d1[1], (Rgbf{1.0f, 0.9f, 0.2f}));  // channels independent
    EXPECT_EQ(morphology_pass(img, 3, 3, 2, true)[4], (Rgbf{1.0f, 0.9f, 0.2f}));
    const PixelList e1 = morphology_pass(img, 3, 3, 1, false);
    // Erosion takes the minimum instead, so index 1 picks up only the corner's blue 0.
    EXPECT_EQ(e1[1], (Rgbf{0.2f, 0.2f, 0.0f}));
    // Huge radii reach everything without looping over the whole radius.
    EXPECT_EQ(morphology_pass(img, 3, 3, 1 << 30, true)[8], (Rgbf{1.0f, 0.9f, 0.2f}));
    EXPECT_EQ(morphology_pass(img, 3, 3, 0, true), img);
}

TEST(Pixels, PseudoNoiseValues) {
    // Exact outputs for fixed coordinates and seeds, so any change to the hash shows here.
    EXPECT_EQ(pseudo_noise_2d(0, 0, 0), 0.0f);
    EXPECT_EQ(pseudo_noise_2d(1, 0, 0), 29142.0f / 65535.0f);
    EXPECT_EQ(pseudo_noise_2d(3, 5, 17), 7041.0f / 65535.0f);
    EXPECT_EQ(pseudo_noise_2d(1000, 2000, 42), 43415.0f / 65535.0f);
}

TEST(Pixels, ApplyNoise) {
    const PixelList base(4 * 3, Rgbf{0.5f, 0.5f, 0.5f});
    PixelList grain = base, noise = base, again = base, zero = base;
    // Grain and noise at strength 1; again repeats noise to show the result depends only on its
    // inputs.
    apply_noise(grain, 4, 3, 1.0f, true);
    apply_noise(noise, 4, 3, 1.0f, false);
    apply_noise(again, 4, 3, 1.0f, false);
    apply_noise(zero, 4, 3, 0.0f, false);
    EXPECT_EQ(noise, again);
    EXPECT_EQ(zero, base);
    for (std::size_t i = 0; i < base.size(); ++i) {
        const int x = int(i % 4), y = int(i / 4);
        // Grain moves all three channels alike: the seed-17 value mapped to -1..1, scaled by 0.12.
        const float g = 0.5f + (2.0f * pseudo_noise_2d(x, y, 17) - 1.0f) * 0.12f;
        EXPECT_EQ(grain[i], (Rgbf{g, g, g}));
        // Noise uses seed 11 and a scale of 0.18; only the red channel is checked.
        const float r = 0.5f + (2.0f * pseudo_noise_2d(x, y, 11) - 1.0f) * 0.18f;
        EXPECT_EQ(noise[i][0], r);
    }
    PixelList bad = base;
    // An infinite strength still leaves channels within 0..1; a NaN strength changes nothing.
    apply_noise(bad, 4, 3, kInf, true);
    for (const Rgbf& p : bad) EXPECT_TRUE(p[0] >= 0.0f && p[0] <= 1.0f);
    PixelList nan_s = base;
    apply_noise(nan_s, 4, 3, kNan, false);
    EXPECT_EQ(nan_s, base);
    PixelList shortl(2, Rgbf{0.5f, 0.5f, 0.5f});
    apply_noise(shortl, 4, 3, 1.0f, false);  // only the pixels present
    EXPECT_EQ(shortl.size(), 2u);
}

}  // namespace
}  // namespace tazu
