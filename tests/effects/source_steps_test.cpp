/*
 * Checks the source steps (edge outline, edge enhance, artistic modes, Floyd-Steinberg dither and
 * the copying form of all of them) on small RGBA buffers built by flat and ramp. Each test either
 * expects the exact bytes of a worked case, expects the buffer to come back unchanged, or compares
 * two ways of running the same steps. The tests also check that alpha bytes are never touched,
 * that wrong sizes leave the buffer alone, and that the settings overloads read the fields they
 * should.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "effects/source_steps.hpp"

namespace tazu {
namespace {

// Non-finite strengths, passed to check that the steps neither act on them nor let a NaN reach the
// bytes.
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Every pixel gets the same four bytes; alpha defaults to 200 so any step that wrote alpha would
// show, as the 1x1 check near the end relies on.
std::vector<uint8_t> flat(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 200) {
    std::vector<uint8_t> v;
    for (int i = 0; i < w * h; ++i) v.insert(v.end(), {r, g, b, a});
    return v;
}

// Grey ramp with a per-pixel alpha so alpha changes show up.
std::vector<uint8_t> ramp(int w, int h) {
    // Red rises across x and green down y, which needs w and h of at least 2 for the divisions;
    // blue is a mixed pattern; alpha is x + y, kept in 8 bits.
    std::vector<uint8_t> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            v.insert(v.end(), {uint8_t(x * 255 / (w - 1)), uint8_t(y * 255 / (h - 1)),
                               uint8_t((x * 37 + y * 11) & 255), uint8_t(x + y)});
    return v;
}

// Compares only byte 3 of each pixel and streams the byte index when a value differs.
void expect_alpha(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 3; i < a.size(); i += 4) EXPECT_EQ(a[i], b[i]) << i;
}

// Mode None, zero, negative and NaN strength must each leave every byte as it was.
TEST(SourceSteps, OutlineOffCases) {
    const auto img = ramp(16, 12);
    for (auto [mode, s] : {std::pair{EdgeMode::None, 1.0f}, {EdgeMode::XDoG, 0.0f},
                           {EdgeMode::Sobel, -1.0f}, {EdgeMode::XDoG, kNan}}) {
        auto buf = img;
        apply_edge_outline(16, 12, buf, mode, s);
        EXPECT_EQ(buf, img);
    }
    // Flat images: Sobel and Laplacian find no edges at all.
    for (EdgeMode m : {EdgeMode::Sobel, EdgeMode::Laplacian}) {
        auto buf = flat(10, 10, 180, 90, 30);
        apply_edge_outline(10, 10, buf, m, 2.0f);
        EXPECT_EQ(buf, flat(10, 10, 180, 90, 30));
    }
}

TEST(SourceSteps, OutlineOfFlatImageUnderXDoG) {
    // Edge map all 1 -> t = 0.96, S = K = D = 1, a = min(0.88 e, 1).
    auto buf = flat(9, 6, 255, 128, 37);
    // With e = 0.35 the alpha is a = 0.308 and keep = 1 - a^0.95 ≈ 0.673, so 255 becomes about
    // 171.7, 128 about 86.2 and 37 about 24.9.
    apply_edge_outline(9, 6, buf, EdgeMode::XDoG, 0.35f);
    EXPECT_EQ(buf, flat(9, 6, 172, 86, 25));
    buf = flat(9, 6, 255, 128, 37);
    apply_edge_outline(9, 6, buf, EdgeMode::XDoG, 1.0f);
    // With e = 1 the alpha is a = 0.88 and keep ≈ 0.114, so 255 becomes about 29.2.
    EXPECT_EQ(buf, flat(9, 6, 29, 15, 4));
    // Strength above 2 acts as 2: a = 1, everything black, alpha kept.
    for (float s : {2.0f, 5.0f, kInf}) {
        buf = flat(9, 6, 255, 128, 37);
        apply_edge_outline(9, 6, buf, EdgeMode::XDoG, s);
        EXPECT_EQ(buf, flat(9, 6, 0, 0, 0));
    }
}

// A vertical step from 40 to 220 at x = 16, with alpha 9 throughout; each mode must darken some
// pixels within 8 columns of the step, none farther away, and never brighten.
TEST(SourceSteps, OutlineDarkensAlongAnEdgeOnly) {
    const int w = 32, h = 20;
    std::vector<uint8_t> img;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint8_t v = x < 16 ? 40 : 220;
            img.insert(img.end(), {v, v, v, 9});
        }
    for (EdgeMode m : {EdgeMode::Sobel, EdgeMode::Laplacian, EdgeMode::XDoG}) {
        auto buf = img;
        apply_edge_outline(w, h, buf, m, 1.0f);
        expect_alpha(buf, img);
        int darkened_far = 0, darkened_near = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::size_t i = (y * w + x) * 4;
                if (buf[i] == img[i]) continue;
                // Only the red byte is compared, and pixels are counted by their column distance
                // from the step.
                ++(std::abs(x - 16) <= 8 ? darkened_near : darkened_far);
                EXPECT_LT(buf[i], img[i]);
            }
        EXPECT_GT(darkened_near, 0) << int(m);
        EXPECT_EQ(darkened_far, 0) << int(m);
    }
}

TEST(SourceSteps, EdgeEnhance) {
    // Black pixels keep their colour; a flat image keeps its colour; zero/NaN do nothing.
    for (float g : {0.5f, 3.0f, kInf}) {
        auto buf = flat(7, 5, 0, 0, 0);
        apply_edge_enhance(7, 5, buf, g);
        EXPECT_EQ(buf, flat(7, 5, 0, 0, 0));
    }
    const auto img = ramp(16, 12);
    for (float g : {0.0f, -1.0f, kNan}) {
        auto buf = img;
        apply_edge_enhance(16, 12, buf, g);
        EXPECT_EQ(buf, img);
    }
    // At strength 1 the ramp must change somewhere, while its alpha stays the same.
    auto buf = img;
    apply_edge_enhance(16, 12, buf, 1.0f);
    expect_alpha(buf, img);
    EXPECT_NE(buf, img);
    buf = img;
    apply_edge_enhance(16, 12, buf, kInf);  // saturates, no NaN reaching the bytes
    expect_alpha(buf, img);
}

// The expected bytes are the nearest of the levels 0, 85, 170 and 255, with 42 and 43 falling on
// either side of the halfway point 42.5; alpha 7 and 8 stay.
TEST(SourceSteps, ArtisticLogoTextAndLineArt) {
    std::vector<uint8_t> buf = {42, 43, 128, 7, 0, 255, 200, 8};
    apply_artistic_mode(2, 1, buf, ArtisticMode::LogoText, false);
    EXPECT_EQ(buf, (std::vector<uint8_t>{0, 85, 170, 7, 0, 255, 170, 8}));

    buf = {100, 128, 0, 7, 255, 200, 30, 8};
    apply_artistic_mode(2, 1, buf, ArtisticMode::LineArt, false);
    // (c/255 - 0.5)*1.3 + 0.5, times 255, truncated: 91.75, 128.15, 0, 255, 221.75, 0.75.
    EXPECT_EQ(buf, (std::vector<uint8_t>{91, 128, 0, 7, 255, 221, 0, 8}));
}

TEST(SourceSteps, ArtisticNoneSceneAndPhoto) {
    const auto img = ramp(16, 12);
    // None with dithering on, and Photo with dithering off, must both be exact no-ops.
    for (auto [mode, dither] : {std::pair{ArtisticMode::None, true}, {ArtisticMode::Photo, false}}) {
        auto buf = img;
        apply_artistic_mode(16, 12, buf, mode, dither);
        EXPECT_EQ(buf, img);
    }
    auto buf = img;
    apply_artistic_mode(16, 12, buf, ArtisticMode::Scene, false);
    expect_alpha(buf, img);
    // Black stays black under Scene.
    auto black = flat(5, 5, 0, 0, 0);
    apply_artistic_mode(5, 5, black, ArtisticMode::Scene, false);
    EXPECT_EQ(black, flat(5, 5, 0, 0, 0));

    // Photo with dithering on must give the same bytes as calling the dither step directly.
    buf = img;
    apply_artistic_mode(16, 12, buf, ArtisticMode::Photo, true);
    auto direct = img;
    apply_floyd_steinberg_dither(16, 12, direct);
    EXPECT_EQ(buf, direct);
}

TEST(SourceSteps, FloydSteinbergLevelsAndSinglePixel) {
    std::vector<uint8_t> one = {100, 200, 255, 3};
    apply_floyd_steinberg_dither(1, 1, one);
    // round(100/255*7) = 3 -> 109.28; round(200/255*7) = 5 -> 182.14.
    EXPECT_EQ(one, (std::vector<uint8_t>{109, 182, 255, 3}));

    // Two pixels: 100 leaves -9.2857 behind; 7/16 of it moves 150 to 145.94 -> level 4 (145).
    std::vector<uint8_t> two = {100, 0, 0, 1, 150, 0, 0, 2};
    apply_floyd_steinberg_dither(2, 1, two);
    EXPECT_EQ(two, (std::vector<uint8_t>{109, 0, 0, 1, 145, 0, 0, 2}));

    const auto img = ramp(40, 30);
    auto buf = img;
    apply_floyd_steinberg_dither(40, 30, buf);
    expect_alpha(buf, img);
    // These are the eight values k * 255 / 7 for k from 0 to 7 with the fraction dropped, so every
    // colour byte must land on one of them.
    const std::set<uint8_t> levels = {0, 36, 72, 109, 145, 182, 218, 255};
    for (std::size_t i = 0; i < buf.size(); ++i)
        if (i % 4 != 3) {
            EXPECT_TRUE(levels.count(buf[i])) << int(buf[i]);
        }
}

// 9x8 does not match the 8x8 buffer, the zero sizes hold no pixels, and 2^40 by 2^40 has a pixel
// count that does not fit in 64 bits; all four steps run in turn and none may change a byte.
TEST(SourceSteps, BadSizesLeaveTheBufferAlone) {
    const auto img = ramp(8, 8);
    for (auto [w, h] : {std::pair<std::size_t, std::size_t>{9, 8}, {0, 8}, {8, 0},
                        {std::size_t(1) << 40, std::size_t(1) << 40}}) {
        auto buf = img;
        apply_edge_outline(w, h, buf, EdgeMode::XDoG, 1.0f);
        apply_edge_enhance(w, h, buf, 1.0f);
        apply_artistic_mode(w, h, buf, ArtisticMode::LogoText, true);
        apply_floyd_steinberg_dither(w, h, buf);
        EXPECT_EQ(buf, img);
    }
    // 1x1 images run every step without reading outside.
    auto px = flat(1, 1, 120, 60, 250);
    apply_edge_outline(1, 1, px, EdgeMode::Sobel, 1.0f);
    apply_edge_enhance(1, 1, px, 1.0f);
    apply_artistic_mode(1, 1, px, ArtisticMode::Scene, false);
    // After the three steps the single pixel's alpha must still be the 200 it started with.
    EXPECT_EQ(px[3], 200);
}

}  // namespace
}  // namespace tazu

namespace tazu {
namespace {

TEST(SourceSteps, SettingsOverloadsReadTheirFields) {
    GeometricScanSettings s;  // defaults: XDoG outline at 0.35, no enhance, no artistic mode
    auto a = flat(9, 6, 255, 128, 37), b = a;
    // The default settings must give the same bytes as the explicit XDoG call at 0.35, which are
    // the worked bytes 172, 86, 25.
    apply_edge_outline(9, 6, a, s);
    apply_edge_outline(9, 6, b, EdgeMode::XDoG, 0.35f);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, flat(9, 6, 172, 86, 25));

    s.edge_enhance = 1.0f;
    s.artistic_mode = ArtisticMode::Photo;
    s.use_artistic_dithering = true;
    // Enhance at 1 followed by Photo with dithering, run once through the settings overloads and
    // once through the explicit calls, must agree byte for byte.
    auto img = ramp(16, 12), direct = img;
    apply_edge_enhance(16, 12, img, s);
    apply_artistic_mode(16, 12, img, s);
    apply_edge_enhance(16, 12, direct, 1.0f);
    apply_floyd_steinberg_dither(16, 12, direct);
    EXPECT_EQ(img, direct);
}

}  // namespace
}  // namespace tazu

namespace tazu {
namespace {

// The steps on a copy give what the steps give in place, the bytes past the image included,
// and leave their input alone: with the outline on (it copies the rows as it darkens them)
// and off, on an image large enough for the pool.
TEST(SourceSteps, OnCopyMatchesTheStepsInPlace) {
    constexpr int w = 300, h = 260;
    std::vector<uint8_t> in = ramp(w, h);
    // Seven bytes past the image, so the comparison also covers what happens to trailing bytes.
    in.insert(in.end(), {1, 2, 3, 4, 5, 6, 7});
    const std::vector<uint8_t> original = in;
    GeometricScanSettings s;
    // The settings object carries over between rounds; the three rounds are outline on with
    // enhance off, both on, and outline off with enhance on.
    for (auto [mode, enhance] : {std::pair{EdgeMode::XDoG, 0.0f}, {EdgeMode::Sobel, 0.5f}, {EdgeMode::None, 0.5f}}) {
        s.edge_mode = mode;
        s.edge_enhance = enhance;
        std::vector<uint8_t> want = in;
        apply_edge_outline(w, h, want, s);
        if (mode != EdgeMode::None) {
            EXPECT_NE(want, in) << int(mode);  // the outline has edges to darken
        }
        apply_edge_enhance(w, h, want, s);
        apply_artistic_mode(w, h, want, s);
        EXPECT_EQ(source_steps_on_copy(w, h, in, s), want) << int(mode);
        // The copying form must leave its input exactly as it was, trailing bytes included.
        EXPECT_EQ(in, original);
    }
}

}  // namespace
}  // namespace tazu
