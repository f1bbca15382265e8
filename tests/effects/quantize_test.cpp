/*
 * Tests the colour quantiser: apply_quantization on float RGB working copies for each method and
 * dither, plus the lower-level nearest_center_index, dither_to_palette, wu_quantize and
 * spatial_quantize. The helpers build a smooth gradient with many colours or flat blocks of exact
 * 8-bit colours, and byte_colors counts distinct colours after rounding to bytes. The checks cover
 * no-op cases, colour-count limits, which dithers each method honours, independence from thread
 * count, cancellation, sizes that do not match the list, and clamping of out-of-range channels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include <tbb/global_control.h>

#include "effects/quantize.hpp"

namespace tazu {
namespace {

using QM = QuantizationMethod;
using QD = QuantizationDither;

// These list every method and every dither so that properties meant to hold for all of them can be
// looped over.
const QM kMethods[] = {QM::LegacyKMeans, QM::ClusterRefine, QM::Wu, QM::Spatial};
const QD kDithers[] = {QD::None,     QD::Ordered2x2,        QD::Bayer4,  QD::Bayer8,
                       QD::Bayer16,  QD::FloydSteinberg,    QD::Atkinson, QD::Burkes,
                       QD::JarvisJudiceNinke, QD::Stucki,   QD::Sierra,  QD::SierraTwoRow,
                       QD::SierraLite, QD::NoiseIgn, QD::NoiseSpatialHash, QD::NoiseBlueApprox};

// A smooth colourful image with many distinct colours.
std::vector<Rgbf> gradient(int w, int h) {
    // Red ramps along x, green along y and blue along x+y, each from 0 to 1. w and h must both be
    // at least 2, or a divisor becomes zero.
    std::vector<Rgbf> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            v.push_back({x / float(w - 1), y / float(h - 1), (x + y) / float(w + h - 2)});
    return v;
}

std::set<std::array<uint8_t, 3>> byte_colors(const std::vector<Rgbf>& px) {
    // Each channel is rounded to 0..255, so colours that differ below byte precision count once.
    // For example, 0.5 gives 127.5, which lround takes to 128.
    std::set<std::array<uint8_t, 3>> s;
    for (const Rgbf& p : px)
        s.insert({uint8_t(std::lround(p[0] * 255)), uint8_t(std::lround(p[1] * 255)),
                  uint8_t(std::lround(p[2] * 255))});
    return s;
}

// A few flat blocks of exactly representable 8-bit colours.
std::vector<Rgbf> blocks(const std::vector<Rgb8>& colors, int per_block) {
    // Each colour repeats per_block times in a row. Dividing by 255 lets the colours round back
    // exactly in byte_colors.
    std::vector<Rgbf> v;
    for (const Rgb8& c : colors)
        for (int i = 0; i < per_block; ++i) v.push_back({c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f});
    return v;
}

TEST(Quantize, NearestCenterIndex) {
    // Centres 0 and 2 are equal, which lets the tie case show that the lower index wins.
    const std::vector<Rgbf> c = {{0, 0, 0}, {1, 1, 1}, {0, 0, 0}};
    EXPECT_EQ(nearest_center_index({0.2f, 0.2f, 0.2f}, c), 0u);
    EXPECT_EQ(nearest_center_index({0.8f, 0.8f, 0.8f}, c), 1u);
    EXPECT_EQ(nearest_center_index({0.5f, 0.5f, 0.5f}, c), 0u);  // tie: first
    // An empty centre list gives 0 rather than failing.
    EXPECT_EQ(nearest_center_index({0.5f, 0.5f, 0.5f}, {}), 0u);
}

TEST(Quantize, NothingBelowTwoColoursOrWithTooFewPixels) {
    const auto img = gradient(16, 10);
    for (QM m : kMethods) {
        // When fewer than two colours are asked for, every method hands the pixels back unchanged.
        for (uint8_t c : {0, 1}) {
            auto px = img;
            apply_quantization(px, 16, 10, c, m, QD::FloydSteinberg);
            EXPECT_EQ(px, img);
        }
        auto few = gradient(8, 5);  // 40 pixels, 64 colours asked
        const auto before = few;
        apply_quantization(few, 8, 5, 64, m, QD::None);
        EXPECT_EQ(few, before);
    }
}

TEST(Quantize, EveryMethodKeepsAtMostKColours) {
    const auto img = gradient(48, 32);
    for (QM m : kMethods)
        for (uint8_t k : {2, 8, 16})
            for (QD d : {QD::None, QD::FloydSteinberg, QD::Bayer8, QD::NoiseIgn}) {
                auto px = img;
                apply_quantization(px, 48, 32, k, m, d);
                const auto colors = byte_colors(px);
                // Every method, k and dither must give between 2 and k distinct byte colours.
                EXPECT_LE(colors.size(), k) << int(m) << " k" << int(k) << " d" << int(d);
                EXPECT_GE(colors.size(), 2u) << int(m) << " k" << int(k) << " d" << int(d);
            }
}

TEST(Quantize, ColourCountCap) {
    const auto img = gradient(96, 64);
    for (QM m : {QM::LegacyKMeans, QM::ClusterRefine, QM::Spatial}) {
        auto px = img;
        // Asking for 200 colours, these three methods stay at or below 64, while Wu goes above 64
        // but stays at or below 200.
        apply_quantization(px, 96, 64, 200, m, QD::None);
        EXPECT_LE(byte_colors(px).size(), 64u) << int(m);
    }
    auto px = img;
    apply_quantization(px, 96, 64, 200, QM::Wu, QD::None);
    const std::size_t wu = byte_colors(px).size();
    EXPECT_GT(wu, 64u);
    EXPECT_LE(wu, 200u);
}

TEST(Quantize, ImagesWithFewColoursStayAsTheyAre) {
    // Five exact colours with 40 pixels each fill the 20x10 shape. With 8 colours allowed, every
    // method and dither must keep all of them as they are.
    const auto img = blocks({{10, 20, 30}, {200, 40, 90}, {250, 250, 250}, {0, 128, 64},
                             {77, 77, 200}}, 40);
    for (QM m : kMethods)
        for (QD d : {QD::None, QD::FloydSteinberg, QD::Atkinson}) {
            auto px = img;
            apply_quantization(px, 20, 10, 8, m, d);
            EXPECT_EQ(px, img) << int(m) << " d" << int(d);
        }
}

TEST(Quantize, LegacyKMeansIgnoresTheDither) {
    const auto img = gradient(40, 30);
    auto ref = img;
    // LegacyKMeans output under any dither must equal its undithered output.
    apply_quantization(ref, 40, 30, 6, QM::LegacyKMeans, QD::None);
    for (QD d : kDithers) {
        auto px = img;
        apply_quantization(px, 40, 30, 6, QM::LegacyKMeans, d);
        EXPECT_EQ(px, ref) << int(d);
    }
}

TEST(Quantize, ClusterRefineOnlyHonoursOrderedAndFloydSteinberg) {
    const auto img = gradient(40, 30);
    auto ref = img;
    // For ClusterRefine, Bayer4, Atkinson and NoiseIgn must match the undithered result, while
    // Ordered2x2 and FloydSteinberg must differ from it.
    apply_quantization(ref, 40, 30, 6, QM::ClusterRefine, QD::None);
    for (QD d : {QD::Bayer4, QD::Atkinson, QD::NoiseIgn}) {
        auto px = img;
        apply_quantization(px, 40, 30, 6, QM::ClusterRefine, d);
        EXPECT_EQ(px, ref) << int(d);
    }
    for (QD d : {QD::Ordered2x2, QD::FloydSteinberg}) {
        auto px = img;
        apply_quantization(px, 40, 30, 6, QM::ClusterRefine, d);
        EXPECT_NE(px, ref) << int(d);
    }
}

// The first sample and the middle sample share a colour, so both seeds start on it.
// Round one puts every sample in centre 0 (ties go to the lower index) and leaves
// centre 1 where it was; round two then splits the two colours apart again, so both
// colours survive.
TEST(Quantize, LegacyKMeansCoincidentSeedsStillKeepTwoColours) {
    const Rgbf a = {40 / 255.0f, 60 / 255.0f, 200 / 255.0f}, b = {230 / 255.0f, 220 / 255.0f, 10 / 255.0f};
    std::vector<Rgbf> img;
    // Indices 0-29 and 50-79 get a and the rest get b, giving 60 of a and 40 of b; sample 50 is a,
    // just like sample 0.
    for (int i = 0; i < 100; ++i) img.push_back((i < 30 || (i >= 50 && i < 80)) ? a : b);
    auto px = img;
    apply_quantization(px, 10, 10, 2, QM::LegacyKMeans, QD::None);
    EXPECT_EQ(px, img);
}

TEST(Quantize, EveryDitherOntoTwoColoursUsesOnlyThoseColours) {
    // x ramps red and y ramps green from 0 to 255, with blue fixed at 128; for example, x 31 gives
    // 31*255/31 = 255.
    const int w = 32, h = 24;
    std::vector<Rgb8> img;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.push_back({uint8_t(x * 255 / (w - 1)), uint8_t(y * 255 / (h - 1)), 128});
    for (const std::vector<Rgb8>& pal : {std::vector<Rgb8>{{0, 0, 0}, {255, 255, 255}},
                                         std::vector<Rgb8>{{200, 30, 40}, {20, 90, 250}}}) {
        for (QD d : kDithers) {
            const auto out = dither_to_palette(img, w, h, pal, d);
            ASSERT_EQ(out.size(), img.size());
            std::set<Rgb8> used(out.begin(), out.end());
            for (const Rgb8& c : used) EXPECT_TRUE(c == pal[0] || c == pal[1]) << int(d);
            // Both palette colours must appear, whichever dither is used.
            EXPECT_EQ(used.size(), 2u) << int(d);
        }
    }
    // Mid grey onto black and white: dithers mix both, plain mapping picks one.
    const std::vector<Rgb8> grey(16 * 16, Rgb8{128, 128, 128});
    const std::vector<Rgb8> bw = {{0, 0, 0}, {255, 255, 255}};
    for (QD d : kDithers) {
        const auto out = dither_to_palette(grey, 16, 16, bw, d);
        const std::set<Rgb8> used(out.begin(), out.end());
        // Plain mapping (None) puts all the grey on one colour, and every other dither must use
        // both.
        EXPECT_EQ(used.size(), d == QD::None ? 1u : 2u) << int(d);
    }
    // Degenerate inputs hand the image back.
    EXPECT_EQ(dither_to_palette(grey, 16, 16, {}, QD::Stucki), grey);
    // A 17x16 shape does not match the 256 pixels, so the image comes back unchanged.
    EXPECT_EQ(dither_to_palette(grey, 17, 16, bw, QD::Stucki), grey);
}

TEST(Quantize, WuPalette) {
    EXPECT_TRUE(wu_quantize({}, 8).empty());
    std::vector<Rgb8> img;
    // The 4096 pixels have varied channels, with i*7 wrapping in uint8_t. For each k, including 1
    // and 255, wu_quantize must return between 1 and k entries.
    for (int i = 0; i < 4096; ++i) img.push_back({uint8_t(i & 255), uint8_t((i >> 4) & 255), uint8_t(i * 7)});
    for (std::size_t k : {1u, 2u, 16u, 255u}) {
        const auto pal = wu_quantize(img, k);
        EXPECT_GE(pal.size(), 1u);
        EXPECT_LE(pal.size(), k);
    }
    // Two clearly separate clusters give their two means.
    std::vector<Rgb8> two(500, Rgb8{250, 10, 10});
    two.insert(two.end(), 500, Rgb8{10, 10, 250});
    two.push_back({240, 20, 20});
    two.push_back({20, 20, 240});
    two.push_back({245, 15, 15});
    const auto pal = wu_quantize(two, 2);
    ASSERT_EQ(pal.size(), 2u);
    for (const Rgb8& c : pal) EXPECT_TRUE(c[0] > 200 || c[2] > 200);
}

TEST(Quantize, SpatialDitherLevel) {
    const auto img = gradient(12, 8);
    // Zero, negative and NaN levels are refused with this error text. Infinity is accepted and
    // gives one index per pixel, each within the palette.
    for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        const SpatialResult r = spatial_quantize(img, 12, 8, 4, bad);
        EXPECT_EQ(r.error, "Dithering level must be greater than 0.");
    }
    const SpatialResult r = spatial_quantize(img, 12, 8, 4, std::numeric_limits<float>::infinity());
    EXPECT_TRUE(r.error.empty());
    EXPECT_EQ(r.indices.size(), img.size());
    for (uint16_t i : r.indices) EXPECT_LT(i, r.palette.size());
}

// With dither None, Spatial still quantises (a near-single-tap filter), rather than
// passing level 0 and being refused.
TEST(Quantize, SpatialWithoutDitherStillQuantises) {
    const auto img = gradient(40, 30);
    auto px = img;
    apply_quantization(px, 40, 30, 4, QM::Spatial, QD::None);
    EXPECT_NE(px, img);
    EXPECT_LE(byte_colors(px).size(), 4u);
    // Undithered output is flat in smooth areas: far fewer colour changes between
    // neighbours than the dithered result.
    auto dith = img;
    apply_quantization(dith, 40, 30, 4, QM::Spatial, QD::FloydSteinberg);
    // Counts places where a pixel differs from the one before it in the flat list, row ends
    // included.
    auto changes = [](const std::vector<Rgbf>& v) {
        int n = 0;
        for (std::size_t i = 1; i < v.size(); ++i) n += v[i] != v[i - 1];
        return n;
    };
    EXPECT_LT(changes(px), changes(dith));
}

TEST(Quantize, SpatialIsTheSameForAnyThreadCount) {
    const auto img = gradient(37, 29);
    std::vector<Rgbf> one = img, many = img;
    {
        // The pool is capped at one thread here and eight below, each cap scoped to its block, and
        // the two outputs must match.
        tbb::global_control c(tbb::global_control::max_allowed_parallelism, 1);
        apply_quantization(one, 37, 29, 6, QM::Spatial, QD::Bayer4);
    }
    {
        tbb::global_control c(tbb::global_control::max_allowed_parallelism, 8);
        apply_quantization(many, 37, 29, 6, QM::Spatial, QD::Bayer4);
    }
    EXPECT_EQ(one, many);
}

TEST(Quantize, CancelAndOddShapes) {
    const auto img = gradient(30, 20);
    // The flag is already set before the call, so every method must return the pixels untouched.
    CancelFlag cancel{true};
    for (QM m : kMethods) {
        auto px = img;
        apply_quantization(px, 30, 20, 4, m, QD::FloydSteinberg, &cancel);
        EXPECT_EQ(px, img) << int(m);
        // Sizes that do not describe the list: the pixels are taken as one row.
        px = img;
        apply_quantization(px, 7, 1000, 4, m, QD::Sierra);
        EXPECT_LE(byte_colors(px).size(), 4u) << int(m);
        px = img;
        // Here the width times the height does not fit in std::size_t, yet the call must still
        // quantise down to at most 4 colours.
        apply_quantization(px, std::size_t(1) << 63, 4, 4, m, QD::NoiseBlueApprox);
        EXPECT_LE(byte_colors(px).size(), 4u) << int(m);
    }
    // Out-of-range and NaN channels are clamped before the 8-bit quantisers see them.
    std::vector<Rgbf> wild = img;
    // One pixel gets a NaN channel, one above 1 and one below 0.
    wild[0] = {std::numeric_limits<float>::quiet_NaN(), 4.0f, -3.0f};
    for (QM m : {QM::ClusterRefine, QM::Wu, QM::Spatial}) {
        auto px = wild;
        apply_quantization(px, 30, 20, 4, m, QD::FloydSteinberg);
        for (const Rgbf& p : px)
            for (float c : p) EXPECT_TRUE(c >= 0.0f && c <= 1.0f) << int(m);
    }
}

}  // namespace
}  // namespace tazu

namespace tazu {
namespace {

TEST(Quantize, SettingsEntryReadsTheQuantiseFields) {
    PreRenderColorSettings s;
    const auto img = gradient(40, 30);
    auto px = img;
    quantize_working_copy(px, 40, 30, s);  // default: quantize_colors 0
    EXPECT_EQ(px, img);
    s.quantize_colors = 5;
    s.quantize_method = QuantizationMethod::Wu;
    s.quantize_dither = QuantizationDither::Stucki;
    auto direct = img;
    // With colours set, the settings entry must match a direct apply_quantization call with the
    // same count, method and dither.
    quantize_working_copy(px, 40, 30, s);
    apply_quantization(direct, 40, 30, 5, QuantizationMethod::Wu, QuantizationDither::Stucki);
    EXPECT_EQ(px, direct);
}

}  // namespace
}  // namespace tazu
