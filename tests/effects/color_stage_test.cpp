/*
 * Checks the pre-render colour stage byte for byte through a helper that copies an RGBA image,
 * applies one change to a default settings record and returns the result. Single-pixel cases pin
 * the arithmetic of each setting. Whole-image tests cover clamped settings, local contrast on tiny
 * and flat images, alpha preservation, malformed buffers, non-finite settings, the cancel flag and
 * quantisation order. The legacy XYZ test flips the global colourspace-correction switch and turns
 * it back on before its check, so later tests run on the corrected path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "effects/color_stage.hpp"
#include "effects_stage_util.hpp"
#include "engine/color.hpp"

namespace tazu {
namespace {

using namespace stage_test;
using Set = std::function<void(PreRenderColorSettings&)>;

// A generic lambda forwards the arguments because the stage's name cannot be passed as a callable
// that keeps its optional cancel-flag argument; the four-argument call here takes the default, as
// the direct call in the quantisation test does.
Bytes run(Bytes img, std::size_t w, std::size_t h, const Set& set) {
    return run_stage<PreRenderColorSettings>([](auto&&... a) { apply_pre_render_color_space(a...); }, std::move(img), w, h, set);
}

// The fixed seed keeps the random image reproducible; an untouched settings record must not change
// a single byte, alpha included.
TEST(ColorStage, DefaultSettingsLeaveEveryByte) {
    const Bytes img = random_rgba(37, 23, 5);
    EXPECT_EQ(run(img, 37, 23, [](auto&) {}), img);
}

TEST(ColorStage, SinglePixelCases) {
    struct Case {
        const char* name;
        Set set;
        Bytes in, out;
    };
    // Every case is one pixel, so the expected bytes follow directly from the settings. Zero and
    // gain gives red 10 * 2 = 20, green zeroed, and blue 30 * -1 clamped to 0. Invert turns 50
    // into 205, whose luma is above 0.5, so solarize flips it back to 50; 200 inverts to 55, below
    // the threshold, and stays. Posterize 2 sends 100 to 0 and both 128 and 200 to 255. Cases
    // given a fourth byte also check that alpha passes through untouched.
    const Case cases[] = {
        {"brightness 1 lifts mid-grey to white", [](auto& s) { s.brightness = 1.0f; }, pixel(128, 128, 128, 9), pixel(255, 255, 255, 9)},
        {"brightness 1 keeps black", [](auto& s) { s.brightness = 1.0f; }, pixel(0, 0, 0, 9), pixel(0, 0, 0, 9)},
        {"brightness 1 keeps white", [](auto& s) { s.brightness = 1.0f; }, pixel(255, 255, 255, 9), pixel(255, 255, 255, 9)},
        {"posterize 2", [](auto& s) { s.posterize_levels = 2; }, pixel(100, 128, 200), pixel(0, 255, 255)},
        {"posterize 1 is off", [](auto& s) { s.posterize_levels = 1; }, pixel(100, 128, 200), pixel(100, 128, 200)},
        {"hsv view of red", [](auto& s) { s.color_space = PreRenderColorSpace::Hsv; }, pixel(255, 0, 0, 3), pixel(0, 255, 255, 3)},
        {"black-white threshold 0", [](auto& s) { s.color_space = PreRenderColorSpace::BlackWhite; s.bw_threshold = 0.0f; }, pixel(0, 0, 0), pixel(255, 255, 255)},
        {"grayscale view", [](auto& s) { s.color_space = PreRenderColorSpace::Grayscale; }, pixel(0, 255, 0), pixel(150, 150, 150)},
        {"ycrcb view orders Cr before Cb", [](auto& s) { s.color_space = PreRenderColorSpace::YCrCb; }, pixel(255, 255, 255), pixel(255, 128, 128)},
        {"routing reads before writing", [](auto& s) { s.out_r_source = ChannelSource::Blue; s.out_b_source = ChannelSource::Red; }, pixel(10, 20, 30), pixel(30, 20, 10)},
        {"zero and gain", [](auto& s) { s.zero_green = true; s.red_gain = 2.0f; s.blue_gain = -1.0f; }, pixel(10, 20, 30), pixel(20, 0, 0)},
        {"warm white balance", [](auto& s) { s.white_balance_temperature = 1.0f; }, pixel(100, 100, 100), pixel(130, 100, 70)},
        {"black level 0.2", [](auto& s) { s.black_level = 0.2f; }, pixel(128, 128, 128), pixel(96, 96, 96)},
        {"invert then solarize tests the inverted luma", [](auto& s) { s.invert = true; s.solarize_threshold = 0.5f; }, pixel(50, 50, 50), pixel(50, 50, 50)},
        {"invert then solarize below threshold", [](auto& s) { s.invert = true; s.solarize_threshold = 0.5f; }, pixel(200, 200, 200), pixel(55, 55, 55)},
        {"solarize 0 is off", [](auto& s) { s.solarize_threshold = 0.0f; }, pixel(200, 200, 200), pixel(200, 200, 200)},
        {"soft clip 1 knee", [](auto& s) { s.soft_clip = 1.0f; }, pixel(64, 255, 0), pixel(160, 255, 0)},
        {"sepia 1", [](auto& s) { s.sepia = 1.0f; }, pixel(100, 100, 100), pixel(135, 120, 94)},
        {"negative shadow toning darkens", [](auto& s) { s.shadows_amount = -1.0f; }, pixel(50, 50, 50), pixel(43, 43, 43)},
        {"mask keeps red", [](auto& s) { s.color_mask_enabled = true; }, pixel(200, 0, 0), pixel(200, 0, 0)},
        {"mask greys green", [](auto& s) { s.color_mask_enabled = true; }, pixel(0, 200, 0), pixel(117, 117, 117)},
        {"replace red by cyan", [](auto& s) { s.color_replace_enabled = true; }, pixel(200, 0, 0), pixel(0, 200, 200)},
        {"single-colour equalisation is the identity", [](auto& s) { s.histogram_equalization = true; }, pixel(100, 100, 100), pixel(100, 100, 100)},
        {"hue rotate 120", [](auto& s) { s.hue_rotate_deg = 120.0f; }, pixel(200, 0, 0), pixel(0, 200, 0)},
        {"saturation 0", [](auto& s) { s.saturation = 0.0f; }, pixel(200, 0, 0), pixel(200, 200, 200)},
    };
    // The case name is streamed into the message so a failure says which case broke.
    for (const auto& c : cases) EXPECT_EQ(run(c.in, 1, 1, c.set), c.out) << c.name;
}

TEST(ColorStage, LabAndXyzViewsStayEncoded) {
    // Builds a setter that selects one colour-space view, so each check below differs only in the
    // view and the pixel.
    auto view = [](PreRenderColorSpace v) { return [v](PreRenderColorSettings& s) { s.color_space = v; }; };
    // Lab white encodes L at full scale and the neutral a and b at the midpoint 128; black keeps
    // 128 for its chroma as well.
    EXPECT_EQ(run(pixel(255, 255, 255, 4), 1, 1, view(PreRenderColorSpace::Lab)), pixel(255, 128, 128, 4));
    EXPECT_EQ(run(pixel(0, 0, 0, 4), 1, 1, view(PreRenderColorSpace::Lab)), pixel(0, 128, 128, 4));
    EXPECT_EQ(run(pixel(255, 255, 255, 4), 1, 1, view(PreRenderColorSpace::Xyz)), pixel(255, 255, 255, 4));
    // The legacy path's XYZ is on a 0..1 scale while the reference white stays on 0..100.
    set_colorspace_corrected(false);
    const Bytes legacy = run(pixel(255, 255, 255, 4), 1, 1, view(PreRenderColorSpace::Xyz));
    // The switch is restored before the check, so a failing expectation still leaves the global
    // setting on the corrected path.
    set_colorspace_corrected(true);
    // White's XYZ divided by a reference white a hundred times larger lands near 0.01 of full
    // scale, which encodes as 3 in each channel.
    EXPECT_EQ(legacy, pixel(3, 3, 3, 4));
}

TEST(ColorStage, ClampedSettingsActAsTheirLimits) {
    const Bytes img = random_rgba(9, 7, 2);
    // Both runs use the same random 9x7 image, so equality means the two settings act identically
    // on every pixel.
    auto same = [&](const Set& a, const Set& b) { return run(img, 9, 7, a) == run(img, 9, 7, b); };
    // Each pair passes a value outside the clamped range next to the limit it should act as: gamma
    // below 0.2 acts as 0.2, gamma above 5 as 5, a white level under the black level as black plus
    // 0.01, and vibrance above 2 as 2.
    EXPECT_TRUE(same([](auto& s) { s.gamma = 0.1f; }, [](auto& s) { s.gamma = 0.2f; }));
    EXPECT_TRUE(same([](auto& s) { s.gamma = 9.0f; }, [](auto& s) { s.gamma = 5.0f; }));
    EXPECT_TRUE(same([](auto& s) { s.black_level = 0.5f; s.white_level = 0.2f; },
                     [](auto& s) { s.black_level = 0.5f; s.white_level = 0.51f; }));
    EXPECT_TRUE(same([](auto& s) { s.vibrance = 7.0f; }, [](auto& s) { s.vibrance = 2.0f; }));
    // Guards against clamping too widely: 0.3 lies inside the range, so it must give a different
    // image from 0.2.
    EXPECT_FALSE(same([](auto& s) { s.gamma = 0.3f; }, [](auto& s) { s.gamma = 0.2f; }));
}

TEST(ColorStage, ClaheOnTinyImageUsesOnePixelTiles) {
    // 4x3 gives 4x3 tiles of one pixel: every tile maps by identity, so lumas only snap to bins.
    const Bytes img = random_rgba(4, 3, 8);
    const Bytes out = run(img, 4, 3, [](auto& s) { s.clahe_strength = 1.0f; });
    // Colour bytes may move by at most 2 from snapping to bins; every fourth byte is alpha and
    // must not move at all.
    for (std::size_t i = 0; i < img.size(); ++i) EXPECT_NEAR(out[i], img[i], i % 4 == 3 ? 0 : 2) << i;
}

TEST(ColorStage, ClaheSpreadsALowContrastImage) {
    Bytes img;
    for (int i = 0; i < 64 * 64; ++i) {
        // The greys run from 100 to 119: since 7 and 20 share no factor, i * 7 mod 20 reaches
        // every offset from 0 to 19.
        const uint8_t v = static_cast<uint8_t>(100 + (i * 7) % 20);
        img.insert(img.end(), {v, v, v, 255});
    }
    const Bytes out = run(img, 64, 64, [](auto& s) { s.clahe_strength = 1.0f; });
    int lo = 255, hi = 0;
    for (std::size_t i = 0; i < out.size(); i += 4) lo = std::min<int>(lo, out[i]), hi = std::max<int>(hi, out[i]);
    // Only the red byte is read because the image is grey; a spread above 60 shows the 19-level
    // range was stretched.
    EXPECT_GT(hi - lo, 60);
}

TEST(ColorStage, AlphaAndNeighbourStepsStayInBounds) {
    // Ten neighbourhood, histogram and toning settings turned on together, so each reads
    // neighbours or image-wide statistics on every size below.
    const Set busy = [](auto& s) {
        s.clahe_strength = 1.0f;
        s.clarity = 1.0f;
        s.edge_saturation_damp = 1.0f;
        s.histogram_equalization = true;
        s.vibrance = 1.0f;
        s.shadows_amount = 0.5f;
        s.midtones_amount = -0.5f;
        s.highlights_amount = 0.5f;
        s.colorize_strength = 0.5f;
        s.grayscale_tint_strength = 0.5f;
    };
    // Sizes include a single pixel, a single column and a single row, where neighbour reads sit at
    // the image edge on every side.
    for (auto [w, h] : {std::pair{1, 1}, {1, 9}, {9, 1}, {3, 2}, {31, 17}}) {
        const Bytes img = random_rgba(w, h, 4);
        const Bytes out = run(img, w, h, busy);
        ASSERT_EQ(out.size(), img.size());
        // ASSERT stops at the first size whose output changes any alpha byte.
        for (std::size_t i = 3; i < img.size(); i += 4) ASSERT_EQ(out[i], img[i]);
    }
}

TEST(ColorStage, BadInputNeverCrashesOrLeaksNan) {
    Bytes shortbuf = random_rgba(4, 4, 1);
    // Dropping one byte leaves 63 bytes for a 4x4 image that needs 64; the stage must hand such a
    // buffer back untouched.
    shortbuf.pop_back();
    EXPECT_EQ(run(shortbuf, 4, 4, [](auto& s) { s.invert = true; }), shortbuf);
    // SIZE_MAX times 2 wraps around in size_t, and the short buffer must still come back
    // unchanged.
    EXPECT_EQ(run(shortbuf, SIZE_MAX, 2, [](auto& s) { s.invert = true; }), shortbuf);

    // NaN settings act as their defaults.
    const Bytes img = random_rgba(6, 5, 9);
    EXPECT_EQ(run(img, 6, 5, [](auto& s) {
                  s.gamma = kNan; s.contrast = kNan; s.red_gain = kNan; s.white_level = kNan;
                  s.hue_rotate_deg = kNan; s.saturation = kNan; s.soft_clip = kNan;
              }),
              img);
    // Infinities saturate; nothing may crash.
    for (float v : {kInf, -kInf}) {
        // Only the size is checked: infinite settings may push bytes anywhere, but the call must
        // return and keep the buffer's length.
        const Bytes out = run(img, 6, 5, [v](auto& s) {
            s.gamma = v; s.contrast = v; s.brightness = v; s.red_gain = v; s.black_level = v;
            s.white_level = v; s.clahe_strength = v; s.clarity = v; s.hue_rotate_deg = v;
            s.saturation = v; s.value = v; s.vibrance = v; s.edge_saturation_damp = v;
            s.color_mask_enabled = true; s.color_mask_hue_deg = v; s.color_mask_width_deg = v;
            s.color_replace_enabled = true; s.color_replace_to_hue_deg = v; s.color_replace_strength = v;
            s.sepia = v; s.grayscale_tint_strength = v; s.grayscale_tint_hue_deg = v;
            s.colorize_strength = v; s.solarize_threshold = v; s.shadows_amount = v;
            s.shadows_hue_deg = v; s.soft_clip = v; s.shadow_recovery = v; s.highlight_recovery = v;
            s.white_balance_temperature = v; s.white_balance_tint = v; s.bw_threshold = v;
        });
        EXPECT_EQ(out.size(), img.size());
    }
}

TEST(ColorStage, RaisedCancelFlagLeavesTheBuffer) {
    const Bytes img = random_rgba(8, 8, 2);
    Bytes work = img;
    PreRenderColorSettings s;
    s.invert = true;
    // The flag is already raised when the call starts, so even with invert on the stage must
    // return without writing a byte.
    CancelFlag flag{true};
    apply_pre_render_color_space(8, 8, work, s, &flag);
    EXPECT_EQ(work, img);
}

TEST(ColorStage, HelperFormulas) {
    // Scaling black to a luma of 0.4 yields a flat grey at that luma, since a pixel with no colour
    // has no channel ratio to keep.
    const Rgbf g = scale_pixel_to_luma({0.0f, 0.0f, 0.0f}, 0.4f);
    EXPECT_EQ(g, (Rgbf{0.4f, 0.4f, 0.4f}));
    // An amount of 0.00005 counts as no grading, so mid grey comes back exactly; an amount of -2
    // takes its red channel down to 0.375.
    const Rgbf p = grade_toward_hue({0.5f, 0.5f, 0.5f}, 0.0f, 0.00005f);
    EXPECT_EQ(p, (Rgbf{0.5f, 0.5f, 0.5f}));
    const Rgbf d = grade_toward_hue({0.5f, 0.5f, 0.5f}, 0.0f, -2.0f);
    EXPECT_FLOAT_EQ(d[0], 0.375f);
    std::vector<Rgbf> px{{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}};
    // Black lifted by shadow recovery and white pulled down by highlight recovery both land at
    // 0.55 in the red channel.
    apply_shadow_highlight_recovery(px, 1.0f, 1.0f);
    EXPECT_FLOAT_EQ(px[0][0], 0.55f);  // luma taken once, before the lift
    EXPECT_FLOAT_EQ(px[1][0], 0.55f);
}

}  // namespace
}  // namespace tazu

namespace tazu {
namespace {

TEST(ColorStage, QuantisationRunsLastOnTheWorkingCopy) {
    using namespace stage_test;
    const Bytes img = random_rgba(20, 20, 17);
    Bytes out = img;
    PreRenderColorSettings s;
    s.quantize_colors = 3;
    s.invert = true;
    // Invert and three-colour quantisation on the same random 20x20 image, called directly with
    // the four-argument form.
    apply_pre_render_color_space(20, 20, out, s);
    std::set<std::array<uint8_t, 3>> colours;
    for (std::size_t i = 0; i < out.size(); i += 4) {
        colours.insert({out[i], out[i + 1], out[i + 2]});
        ASSERT_EQ(out[i + 3], img[i + 3]);
    }
    // At most three distinct RGB triples must remain; at least two shows the random image did not
    // collapse to one colour.
    EXPECT_LE(colours.size(), 3u);
    EXPECT_GE(colours.size(), 2u);
}

}  // namespace
}  // namespace tazu
