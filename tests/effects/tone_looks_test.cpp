/*
 * Checks the tone-adjustment and colour-look effects on small RGBA byte buffers. Two helpers run
 * apply_tone_adjust or apply_color_look on a copy of the input and return it, and each test
 * compares the result with bytes worked out by hand or, in the last test, with apply_look_recipe
 * mixed by strength. The tone cases cover exposure, contrast, gamma, manual and measured stretch
 * bounds, short buffers and neutral settings. The look cases cover full-strength recipes, blending
 * by strength, which presets overwrite alpha, and presets 1 to 22 at several strengths.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "effects/tone_looks.hpp"
#include "settings/num.hpp"
#include "effects_stage_util.hpp"

namespace tazu {
namespace {

using namespace stage_test;

// The buffer is taken by value, so the caller's bytes stay untouched and the adjusted copy comes
// back for comparison.
Bytes tone(Bytes img, int w, int h, const PreRenderEffectsSettings& s) {
    apply_tone_adjust(w, h, img, s);
    return img;
}

// Every setting except the look and its strength stays at its default, so any change in the output
// comes from the look alone.
Bytes look(Bytes img, int w, int h, ColorLookPreset p, float strength) {
    PreRenderEffectsSettings s;
    s.color_look = p;
    s.color_look_strength = strength;
    apply_color_look(w, h, img, s);
    return img;
}

// One single-channel case: a name for the failure message, a function that changes a default
// settings object, and the byte expected for a given input byte.
struct ToneCase {
    const char* name;
    void (*set)(PreRenderEffectsSettings&);
    uint8_t in, out;
};

// The expected values read as an exposure factor of 1 + exposure held within 0.05..2: 100 × 1.5 =
// 150, 200 × 1.5 saturates at 255, −∞ gives 200 × 0.05 = 10 and +∞ gives 100 × 2 = 200. Gamma 2
// gives 255 × (128/255)² ≈ 64.3, so 64. The 0.2..0.8 stretch maps 51..204 onto 0..255 as 255 × (v
// − 51) / 154, truncated: 100 gives 81 and 52 gives 1. With crossed bounds the ramp becomes a step
// at 153.
TEST(ToneAdjust, SinglePlaneFormulas) {
    const ToneCase cases[] = {
        {"exposure 0.5: 100*1.5", [](auto& s) { s.tone_exposure = 0.5f; }, 100, 150},
        {"exposure saturates", [](auto& s) { s.tone_exposure = 0.5f; }, 200, 255},
        {"exposure -inf: factor 0.05", [](auto& s) { s.tone_exposure = -kInf; }, 200, 10},
        {"exposure +inf: factor 2", [](auto& s) { s.tone_exposure = kInf; }, 100, 200},
        {"contrast 0.5 above mid", [](auto& s) { s.tone_contrast = 0.5f; }, 200, 234},
        {"contrast 0.5 below mid", [](auto& s) { s.tone_contrast = 0.5f; }, 100, 86},
        {"gamma 2 darkens", [](auto& s) { s.tone_gamma = 2.0f; }, 128, 64},
        {"stretch ramp 51..204 at 100", [](auto& s) { s.tone_stretch_low = 0.2f; s.tone_stretch_high = 0.8f; }, 100, 81},
        {"stretch ramp at L+1", [](auto& s) { s.tone_stretch_low = 0.2f; s.tone_stretch_high = 0.8f; }, 52, 1},
        {"stretch ramp at L", [](auto& s) { s.tone_stretch_low = 0.2f; s.tone_stretch_high = 0.8f; }, 51, 0},
        {"stretch ramp at H", [](auto& s) { s.tone_stretch_low = 0.2f; s.tone_stretch_high = 0.8f; }, 204, 255},
        {"crossed bounds: 153 -> 0", [](auto& s) { s.tone_stretch_low = 0.6f; s.tone_stretch_high = 0.4f; }, 153, 0},
        {"crossed bounds: 154 -> 255", [](auto& s) { s.tone_stretch_low = 0.6f; s.tone_stretch_high = 0.4f; }, 154, 255},
        {"gamma 1.00005 is neutral", [](auto& s) { s.tone_gamma = 1.00005f; }, 77, 77},
        {"exposure 0.00005 is neutral", [](auto& s) { s.tone_exposure = 0.00005f; s.tone_gamma = 2.0f; }, 128, 64},
    };
    // Each case gets fresh default settings, so no change leaks from one case into the next.
    for (const auto& c : cases) {
        PreRenderEffectsSettings s;
        c.set(s);
        // The three colour bytes share one value, and alpha is set to 33 so that any write to
        // alpha shows up as a mismatch.
        const Bytes out = tone(Bytes{c.in, c.in, c.in, 33}, 1, 1, s);
        EXPECT_EQ(out, (Bytes{c.out, c.out, c.out, 33})) << c.name;
    }
}

// Each colour byte is scaled separately by 1.5 (10→15, 100→150, 200→255 saturated), and alpha 7
// comes through unchanged.
TEST(ToneAdjust, ChannelsAreSeparatePlanesAndAlphaStays) {
    PreRenderEffectsSettings s;
    s.tone_exposure = 0.5f;
    EXPECT_EQ(tone(pixel(10, 100, 200, 7), 1, 1, s), pixel(15, 150, 255, 7));
}

// With auto stretch on and nothing clipped, the random image comes back unchanged, which the
// manual 0.2..0.8 bounds would not allow.
TEST(ToneAdjust, AutoStretchWithZeroClipIgnoresManualBounds) {
    PreRenderEffectsSettings s;
    s.tone_auto_stretch = true;
    s.tone_auto_clip_low = 0.0f;
    s.tone_auto_clip_high = 0.0f;
    s.tone_stretch_low = 0.2f;
    s.tone_stretch_high = 0.8f;
    Bytes img = random_rgba(16, 8, 3);
    EXPECT_EQ(tone(img, 16, 8, s), img);
}

// A single-colour image gives no range to measure, so the manual ramp applies and 100 becomes 81,
// as in the single-plane case.
TEST(ToneAdjust, AutoStretchOnOneColourKeepsManualBounds) {
    PreRenderEffectsSettings s;
    s.tone_auto_stretch = true;
    s.tone_stretch_low = 0.2f;
    s.tone_stretch_high = 0.8f;
    EXPECT_EQ(tone(grey(10, 5, 100, 9), 10, 5, s), grey(10, 5, 81, 9));
}

TEST(ToneAdjust, AutoStretchMeasuresBeforeExposure) {
    // 10 dark, 80 mid, 10 bright pixels; 10% clipped at each end puts the bounds on the
    // dark and bright bins of the unboosted image.
    Bytes img;
    // Pixels 0..9 are grey 20, pixels 10..89 are grey 100 and pixels 90..99 are grey 200, all
    // opaque.
    for (int i = 0; i < 100; ++i) {
        const uint8_t v = i < 10 ? 20 : (i < 90 ? 100 : 200);
        img.insert(img.end(), {v, v, v, 255});
    }
    // The luma of the dark and bright greys, truncated to int, are the bounds the measurement is
    // expected to find.
    const int lo = static_cast<int>(luma(pack_rgb(20, 20, 20)));
    const int hi = static_cast<int>(luma(pack_rgb(200, 200, 200)));
    PreRenderEffectsSettings s;
    s.tone_auto_stretch = true;
    s.tone_auto_clip_low = 0.1f;
    s.tone_auto_clip_high = 0.1f;
    s.tone_exposure = 0.5f;  // planes: 30, 150, 255
    // The image is laid out as a single row of 100 pixels.
    const Bytes out = tone(img, 100, 1, s);
    // The same ramp as the manual stretch: 0 at or below lo, 255 at or above hi, and otherwise 255
    // × (v − lo) / (hi − lo + 1), truncated.
    auto stretched = [&](int v) { return v >= hi ? 255 : (v <= lo ? 0 : 255 * (v - lo) / (hi - lo + 1)); };
    // Byte 0 is the first dark pixel's red (30 after exposure). Byte 40 is the red of pixel 10,
    // the first mid pixel (150). The last pixel's red must saturate.
    EXPECT_EQ(out[0], stretched(30));
    EXPECT_EQ(out[40], stretched(150));
    EXPECT_EQ(out[99 * 4], 255);
}

// A 2×2 image needs 16 bytes; with one byte dropped, the buffer is returned as it was, even with
// exposure 1 set. Default settings must also leave a random image byte for byte the same.
TEST(ToneAdjust, ShortBufferAndNeutralSettingsLeaveBytes) {
    PreRenderEffectsSettings s;
    s.tone_exposure = 1.0f;
    Bytes shortbuf = grey(2, 2, 100);
    shortbuf.pop_back();
    EXPECT_EQ(tone(shortbuf, 2, 2, s), shortbuf);
    Bytes img = random_rgba(5, 5, 1);
    EXPECT_EQ(tone(img, 5, 5, PreRenderEffectsSettings{}), img);
}

TEST(ColorLook, FullStrengthRecipes) {
    struct Case {
        ColorLookPreset look;
        Bytes in, out;
    };
    // Each case is a single pixel run at strength 1; alpha values such as 77, 5 and 0 show whether
    // the recipe keeps alpha or forces it to 255.
    const Case cases[] = {
        // Tint 0.2 on black gives 0.2 x the tint colour, truncated; alpha kept.
        {ColorLookPreset::Oceanic, pixel(0, 0, 0, 77), pixel(0, 17, 34, 77)},
        {ColorLookPreset::Vintage, pixel(0, 0, 0, 77), pixel(24, 14, 2, 77)},
        // Mono and Grey keep white white.
        {ColorLookPreset::Radio, pixel(255, 255, 255, 5), pixel(255, 255, 255, 5)},
        {ColorLookPreset::Radio, pixel(10, 20, 31, 5), pixel(25, 60, 40, 5)},
        {ColorLookPreset::Mauve, pixel(255, 255, 255, 5), pixel(255, 255, 255, 5)},
        // Grey then Contrast(60): alpha becomes 255.
        {ColorLookPreset::Dramatic, pixel(100, 100, 100, 77), pixel(82, 82, 82, 255)},
        {ColorLookPreset::Obsidian, pixel(255, 255, 255, 0), pixel(255, 255, 255, 255)},
    };
    // The preset's number is streamed so that a failing case can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(look(c.in, 1, 1, c.look, 1.0f), c.out) << static_cast<int>(c.look);
}

TEST(ColorLook, StrengthBlendAndAlpha) {
    // Oceanic filters (100,100,100) to (80, 97, 114); half strength mixes and keeps alpha.
    EXPECT_EQ(look(pixel(100, 100, 100, 77), 1, 1, ColorLookPreset::Oceanic, 1.0f), pixel(80, 97, 114, 77));
    // Half strength mixes each channel and rounds: (100 + 80) / 2 = 90, (100 + 97) / 2 = 98.5 →
    // 99, (100 + 114) / 2 = 107. Alpha 77 is kept.
    EXPECT_EQ(look(pixel(100, 100, 100, 77), 1, 1, ColorLookPreset::Oceanic, 0.5f), pixel(90, 99, 107, 77));
    // 0.9995 copies the filtered image, alpha included.
    EXPECT_EQ(look(pixel(100, 100, 100, 77), 1, 1, ColorLookPreset::Dramatic, 0.9995f), pixel(82, 82, 82, 255));
    // An infinite strength acts like full strength, including Dramatic's alpha of 255.
    EXPECT_EQ(look(pixel(100, 100, 100, 77), 1, 1, ColorLookPreset::Dramatic, kInf), pixel(82, 82, 82, 255));
    // Below full strength alpha always stays.
    EXPECT_EQ(look(pixel(100, 100, 100, 77), 1, 1, ColorLookPreset::Dramatic, 0.5f)[3], 77);
    // Off when strength is 0, negative or NaN.
    for (float st : {0.0f, -1.0f, kNan})
        EXPECT_EQ(look(pixel(1, 2, 3, 4), 1, 1, ColorLookPreset::Dramatic, st), pixel(1, 2, 3, 4));
}

TEST(ColorLook, ContrastLooksSetAlphaOthersKeepIt) {
    using L = ColorLookPreset;
    // The presets whose recipe ends in a contrast step, which writes alpha 255.
    const L with_contrast[] = {L::Dramatic, L::Golden, L::PastelPink, L::Cali, L::Firenze, L::Obsidian, L::Lofi};
    // Every preset value from 1 up to Lofi's is visited.
    for (int i = 1; i <= static_cast<int>(L::Lofi); ++i) {
        const L p = static_cast<L>(i);
        const bool sets = std::find(std::begin(with_contrast), std::end(with_contrast), p) != std::end(with_contrast);
        // The same size and seed rebuild the same random image, so `in` holds the untouched input
        // to compare alpha against.
        const Bytes out = look(random_rgba(4, 4, 11), 4, 4, p, 1.0f);
        const Bytes in = random_rgba(4, 4, 11);
        for (std::size_t k = 3; k < out.size(); k += 4) ASSERT_EQ(out[k], sets ? 255 : in[k]) << i;
    }
}

// A mid-grey pixel must come out with red above green and with green equal to blue.
TEST(ColorLook, LofiGivesGreyARedCast) {
    const Bytes out = look(grey(1, 1, 128), 1, 1, ColorLookPreset::Lofi, 1.0f);
    EXPECT_GT(out[0], out[1]);
    EXPECT_EQ(out[1], out[2]);
}

}  // namespace
}  // namespace tazu

namespace tazu {
namespace {

// The looks are applied through byte tables; each must give what its recipe gives a copy
// of the image, mixed by the strength as the formula says, on pixels of every kind.
TEST(ColorLook, EveryLookMatchesItsRecipeAtAnyStrength) {
    using namespace stage_test;
    // A random 61×17 image, followed by the 256 greys with alpha 255 − v, so every byte value
    // occurs in the colour channels and in alpha.
    Bytes img = random_rgba(61, 17, 29);
    for (int v = 0; v < 256; ++v) img.insert(img.end(), {uint8_t(v), uint8_t(v), uint8_t(v), uint8_t(255 - v)});
    // The whole buffer is treated as one row of w pixels; a look is applied pixel by pixel, so the
    // shape does not matter.
    const std::size_t w = img.size() / 4;
    for (int l = 1; l <= 22; ++l) {
        const auto preset = static_cast<ColorLookPreset>(l);
        Bytes filtered = img;
        // The recipe is applied once per preset, to a copy, and serves as the reference for every
        // strength.
        apply_look_recipe(preset, filtered);
        // Strengths include 0.9995 and 7, which must both fall into the full-copy branch below.
        for (float st : {0.05f, 0.5f, 0.9f, 0.9995f, 1.0f, 7.0f}) {
            Bytes want = img;
            // Strength is capped at 1; from 0.999 up the filtered image is taken whole, alpha
            // included.
            if (std::min(st, 1.0f) >= 0.999f) {
                want = filtered;
            } else {
                // Below that, each colour byte is the rounded mix img × (1 − st) + filtered × st,
                // clamped to 0..255, and alpha stays as it was in the input. At st = 0.5, 100 and
                // 80 give 90.
                for (std::size_t i = 0; i < img.size(); ++i)
                    if (i % 4 != 3)
                        want[i] = sat_cast<uint8_t>(clampf(std::round(img[i] * (1.0f - st) + filtered[i] * st), 0.0f, 255.0f));
            }
            // The row width is passed as the image width with a height of 1, matching the layout
            // above.
            EXPECT_EQ(look(img, int(w), 1, preset, st), want) << "look " << l << " strength " << st;
        }
    }
}

}  // namespace
}  // namespace tazu
