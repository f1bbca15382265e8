/*
 * Checks the colour-science layer: conversions from RGB to XYZ, Lab, Luv, Oklab, Okhsv, HSV and
 * YCbCr, the output-space matrices, colour families, the per-metric distance switch and the
 * nearest-palette scan. Many tests run under the ColorMath scope helper for both the corrected and
 * the legacy colour math; the switch is global state, which the helper restores when it goes out
 * of scope. The plain nearest_palette_index scan is the reference that PreparedPalette must match,
 * including when its memo is shared across pool threads and when the colour math changes after
 * preparation.
 */
#include "engine/color.hpp"
#include "color_math_scope.hpp"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace tazu;
using tazu::testing_support::ColorMath;

namespace {

// Profile 2's palette, the 256-colour one in which entries 0/16 and 15/231 are duplicate black and
// white.
std::vector<PaletteEntry> palette_256() { return palette_for_profile(2); }
std::vector<PaletteEntry> palette_16() { return vga16_palette(); }

constexpr PackedColor kWhite = 0xFFFFFF, kBlack = 0;
// Casting plain integers lets loops cover discriminants 0..33 and also out-of-range values such as
// 34 and 200.
ColorMetric metric(int k) { return static_cast<ColorMetric>(k); }

}  // namespace

// Sharma, Wu and Dalal (2005), "The CIEDE2000 color-difference formula: implementation notes,
// supplementary test data, and mathematical observations", Table 1.
TEST(DeltaE2000, PublishedPairsInBothColourMaths) {
    // Each row holds L, a, b of the first colour, L, a, b of the second, and the expected
    // difference.
    static const double pairs[34][7] = {
    {50.0000, 2.6772, -79.7751, 50.0000, 0.0000, -82.7485, 2.0425},
    {50.0000, 3.1571, -77.2803, 50.0000, 0.0000, -82.7485, 2.8615},
    {50.0000, 2.8361, -74.0200, 50.0000, 0.0000, -82.7485, 3.4412},
    {50.0000, -1.3802, -84.2814, 50.0000, 0.0000, -82.7485, 1.0000},
    {50.0000, -1.1848, -84.8006, 50.0000, 0.0000, -82.7485, 1.0000},
    {50.0000, -0.9009, -85.5211, 50.0000, 0.0000, -82.7485, 1.0000},
    {50.0000, 0.0000, 0.0000, 50.0000, -1.0000, 2.0000, 2.3669},
    {50.0000, -1.0000, 2.0000, 50.0000, 0.0000, 0.0000, 2.3669},
    {50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0009, 7.1792},
    {50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0010, 7.1792},
    {50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0011, 7.2195},
    {50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0012, 7.2195},
    {50.0000, -0.0010, 2.4900, 50.0000, 0.0009, -2.4900, 4.8045},
    {50.0000, -0.0010, 2.4900, 50.0000, 0.0010, -2.4900, 4.8045},
    {50.0000, -0.0010, 2.4900, 50.0000, 0.0011, -2.4900, 4.7461},
    {50.0000, 2.5000, 0.0000, 50.0000, 0.0000, -2.5000, 4.3065},
    {50.0000, 2.5000, 0.0000, 73.0000, 25.0000, -18.0000, 27.1492},
    {50.0000, 2.5000, 0.0000, 61.0000, -5.0000, 29.0000, 22.8977},
    {50.0000, 2.5000, 0.0000, 56.0000, -27.0000, -3.0000, 31.9030},
    {50.0000, 2.5000, 0.0000, 58.0000, 24.0000, 15.0000, 19.4535},
    {50.0000, 2.5000, 0.0000, 50.0000, 3.1736, 0.5854, 1.0000},
    {50.0000, 2.5000, 0.0000, 50.0000, 3.2972, 0.0000, 1.0000},
    {50.0000, 2.5000, 0.0000, 50.0000, 1.8634, 0.5757, 1.0000},
    {50.0000, 2.5000, 0.0000, 50.0000, 3.2592, 0.3350, 1.0000},
    {60.2574, -34.0099, 36.2677, 60.4626, -34.1751, 39.4387, 1.2644},
    {63.0109, -31.0961, -5.8663, 62.8187, -29.7946, -4.0864, 1.2630},
    {61.2901, 3.7196, -5.3901, 61.4292, 2.2480, -4.9620, 1.8731},
    {35.0831, -44.1164, 3.7933, 35.0232, -40.0716, 1.5901, 1.8645},
    {22.7233, 20.0904, -46.6940, 23.0331, 14.9730, -42.5619, 2.0373},
    {36.4612, 47.8580, 18.3852, 36.2715, 50.5065, 21.2231, 1.4146},
    {90.8027, -2.0831, 1.4410, 91.1528, -1.6435, 0.0447, 1.4441},
    {90.9257, -0.5406, -0.9208, 88.6381, -0.8985, -0.7239, 1.5381},
    {6.7747, -0.2908, -2.4247, 5.8714, -0.0985, -2.2286, 0.6377},
    {2.0776, 0.0795, -1.1350, 0.9033, -0.0636, -0.5514, 0.9082},
    };
    for (bool corrected : {true, false}) {
        ColorMath mode(corrected);
        for (int i = 0; i < 34; ++i) {
            const auto& p = pairs[i];
            const Vec3f a{float(p[0]), float(p[1]), float(p[2])}, b{float(p[3]), float(p[4]), float(p[5])};
            // Pair 14 puts the two hues exactly 180 degrees apart; single precision lands just
            // past the boundary and takes the other mean-hue branch, whose value is pair 15's.
            const double want = i == 13 ? 4.7461 : p[6];
            // Both argument orders are checked, so the single-precision result must not depend on
            // which colour comes first.
            EXPECT_NEAR(delta_e2000(a, b), want, 1e-4) << "pair " << i + 1 << " corrected " << corrected;
            EXPECT_NEAR(delta_e2000(b, a), want, 1e-4) << "pair " << i + 1 << " swapped";
        }
    }
}

TEST(ColorScience, WhiteAndBlackInBothColourMaths) {
    {
        ColorMath mode(true);
        // Under the corrected math, XYZ is scaled so white has Y = 100 and maps to Lab (100, 0,
        // 0).
        EXPECT_NEAR(rgb_to_xyz(kWhite)[1], 100.0f, 1e-3);
        const Vec3f lab = rgb_to_lab(kWhite);
        EXPECT_NEAR(lab[0], 100.0f, 1e-3);
        EXPECT_NEAR(lab[1], 0.0f, 1e-3);
        EXPECT_NEAR(lab[2], 0.0f, 1e-3);
        EXPECT_NEAR(rgb_to_luv(kWhite)[0], 100.0f, 1e-3);
        // Oklab lightness of white is clamped, so it must be exactly 1 rather than merely close.
        EXPECT_FLOAT_EQ(rgb_to_oklab(kWhite)[0], 1.0f);  // clamped
        EXPECT_NEAR(rgb_to_oklab(kWhite)[1], 0.0f, 1e-4);
    }
    {
        ColorMath mode(false);
        // Under the legacy math, XYZ is on a 0..1 scale, and Lab's a and b of white are allowed a
        // looser 0.01.
        EXPECT_NEAR(rgb_to_xyz(kWhite)[1], 1.0f, 1e-6);
        const Vec3f lab = rgb_to_lab(kWhite);
        EXPECT_NEAR(lab[0], 100.0f, 1e-3);
        EXPECT_NEAR(lab[1], 0.0f, 0.01);
        EXPECT_NEAR(lab[2], 0.0f, 0.01);
        // Legacy XYZ is 0..1 against a 0..100 white: the Luv of a hundredth of the luminance.
        EXPECT_NEAR(rgb_to_luv(kWhite)[0], 116.0f * std::cbrt(0.01f) - 16.0f, 1e-3);
        EXPECT_NEAR(rgb_to_oklab(kWhite)[0], 1.0f, 1e-4);
    }
    for (bool corrected : {true, false}) {
        ColorMath mode(corrected);
        // Black must map to exact zeros in every space under both maths; no offset may creep in.
        for (const Vec3f& v : {rgb_to_xyz(kBlack), rgb_to_lab(kBlack), rgb_to_luv(kBlack), rgb_to_oklab(kBlack)}) {
            EXPECT_EQ(v[0], 0.0f);
            EXPECT_EQ(v[1], 0.0f);
            EXPECT_EQ(v[2], 0.0f);
        }
        EXPECT_EQ(rgb_to_okhsv(kBlack), (Vec3f{0, 0, 0}));
        EXPECT_EQ(ciede2000_sq(kWhite, kWhite), 0.0f);
        // ciede2000_sq is the squared difference; white against black differs only in lightness,
        // by 100.
        EXPECT_NEAR(std::sqrt(ciede2000_sq(kWhite, kBlack)), 100.0f, 0.01);
    }
}

TEST(ColorScience, MatrixAndWhiteDerivedFromChromaticities) {
    const Mat3f& m = srgb_to_xyz_matrix();
    const float rounded[9] = {0.4124f, 0.3576f, 0.1805f, 0.2126f, 0.7152f, 0.0722f, 0.0193f, 0.1192f, 0.9505f};
    // The matrix is read row by row (X, Y, Z), against entries rounded to four decimals.
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(m[k], rounded[k], 6e-5) << k;
    // Rows sum to the white, Y row to exactly one.
    const Vec3f w = srgb_ref_white();
    // Each row sums to the matching component of the reference white on the 0..1 scale, with the Y
    // row at exactly 1.
    EXPECT_NEAR(m[0] + m[1] + m[2], w[0] / 100.0f, 1e-6);
    EXPECT_NEAR(m[3] + m[4] + m[5], 1.0f, 1e-6);
    EXPECT_NEAR(m[6] + m[7] + m[8], w[2] / 100.0f, 1e-6);
    EXPECT_NEAR(w[0], 95.04559f, 1e-4);
    EXPECT_EQ(w[1], 100.0f);
    EXPECT_NEAR(w[2], 108.90577f, 1e-4);
}

TEST(ColorScience, OutputSpaceMatrices) {
    auto expect_rows = [](const Mat3f& m, const float (&want)[9], float tol) {
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(m[k], want[k], tol) << k;
    };
    // sRGB (D65) to AP1 and AP0 with CAT02 to the ACES white, worked out separately in double.
    // (The widely quoted 0.6131, 0.3395, 0.0474 rows are the Bradford-adapted ones.)
    const float acescg[9] = {0.6130829f, 0.3411671f, 0.0457501f, 0.0700035f, 0.9180628f,
                             0.0119336f, 0.0204908f, 0.1067640f, 0.8727452f};
    const float aces[9] = {0.4395757f, 0.3839126f, 0.1765117f, 0.0896004f, 0.8147142f,
                           0.0956855f, 0.0174155f, 0.1087344f, 0.8738502f};
    expect_rows(linear_srgb_to_acescg_matrix(), acescg, 2e-6f);
    expect_rows(linear_srgb_to_aces2065_matrix(), aces, 2e-6f);
    // DCI-P3 (D65): sRGB red is inside P3, so it keeps all three channels non-negative.
    const Vec3f red = mat3_mul(linear_srgb_to_dci_p3_matrix(), Vec3f{1, 0, 0});
    EXPECT_NEAR(red[0], 0.8225f, 1e-4);
    EXPECT_NEAR(red[1], 0.0332f, 1e-4);
    EXPECT_NEAR(red[2], 0.0171f, 1e-4);
    // The adaptation carries white to white in every target.
    for (const Mat3f* m : {&linear_srgb_to_dci_p3_matrix(), &linear_srgb_to_acescg_matrix(),
                           &linear_srgb_to_aces2065_matrix()}) {
        // Multiplying (1, 1, 1) gives each matrix's row sums, which must all be 1.
        const Vec3f w = mat3_mul(*m, Vec3f{1, 1, 1});
        for (float c : w) EXPECT_NEAR(c, 1.0f, 1e-5);
    }
    // Encoding clamps negative and NaN inputs to 0, keeps 0 and 1 exact, and is otherwise the
    // power 1/2.6.
    EXPECT_EQ(dci_p3_encode(1.0f), 1.0f);
    EXPECT_EQ(dci_p3_encode(0.0f), 0.0f);
    EXPECT_EQ(dci_p3_encode(-1.0f), 0.0f);
    EXPECT_EQ(dci_p3_encode(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_NEAR(dci_p3_encode(0.5f), std::pow(0.5f, 1.0f / 2.6f), 1e-7);
}

TEST(ColorScience, HsvFunctions) {
    const PackedColor rose = pack_rgb(255, 0, 128);
    // For this rose, the f32 variant reports a negative hue while rgb_to_hsv reports about 0.9163
    // turns for nearly the same colour.
    EXPECT_LT(rgb_to_hsv_f32(rose)[0], 0.0f);
    EXPECT_NEAR(rgb_to_hsv(Rgbf{1.0f, 0.0f, 128.0f / 255.0f})[0], 0.9163f, 1e-3);
    // For a grey, hue and saturation are 0 and value equals the channel.
    EXPECT_EQ(rgb_to_hsv(Rgbf{0.5f, 0.5f, 0.5f}), (Vec3f{0.0f, 0.0f, 0.5f}));
    EXPECT_EQ(rgb_to_hsv(Rgbf{0, 0, 0}), (Vec3f{0, 0, 0}));
    // Round trips through the six sextants.
    for (const Rgbf& c : {Rgbf{1, 0.2f, 0}, Rgbf{0.3f, 1, 0}, Rgbf{0, 1, 0.7f}, Rgbf{0, 0.4f, 1}, Rgbf{0.6f, 0, 1},
                          Rgbf{1, 0, 0.5f}}) {
        const Vec3f hsv = rgb_to_hsv(c);
        const Rgbf back = hsv_to_rgb(hsv[0], hsv[1], hsv[2]);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], c[i], 1e-5);
    }
    // With zero saturation the hue is ignored and all three channels equal the value.
    EXPECT_EQ(hsv_to_rgb(0.3f, 0.0f, 0.25f), (Rgbf{0.25f, 0.25f, 0.25f}));
    // fmod makes hue 1.0 the same as 0, and negative hues wrap.
    EXPECT_EQ(hsv_to_rgb(1.0f, 1.0f, 1.0f), hsv_to_rgb(0.0f, 1.0f, 1.0f));
    const Rgbf wrapped = hsv_to_rgb(-0.25f, 1.0f, 1.0f), direct = hsv_to_rgb(0.75f, 1.0f, 1.0f);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(wrapped[i], direct[i]);
    // Non-finite hues take the last branch instead of reading out of range.
    const Rgbf nan_hue = hsv_to_rgb(std::numeric_limits<float>::quiet_NaN(), 0.5f, 1.0f);
    // A NaN hue still gives a red channel equal to the value, 1.
    EXPECT_EQ(nan_hue[0], 1.0f);
}

TEST(ColorScience, OkhsvHueRangeAndClamps) {
    for (PackedColor c : {pack_rgb(255, 0, 0), pack_rgb(0, 255, 0), pack_rgb(0, 0, 255), pack_rgb(20, 200, 180),
                          pack_rgb(250, 240, 10)}) {
        const Vec3f v = rgb_to_okhsv(c);
        EXPECT_GT(v[0], -0.5f);
        // Hue is in turns within (−0.5, 0.5]; saturation and value may overshoot 1 only by
        // rounding slack.
        EXPECT_LE(v[0], 0.5f);
        EXPECT_GE(v[1], 0.0f);
        EXPECT_LE(v[1], 1.000001f);
        EXPECT_GE(v[2], 0.0f);
        EXPECT_LE(v[2], 1.000001f);
    }
    // Fully saturated primaries sit on the gamut edge.
    EXPECT_NEAR(rgb_to_okhsv(pack_rgb(255, 0, 0))[1], 1.0f, 1e-3);
    EXPECT_NEAR(rgb_to_okhsv(pack_rgb(255, 0, 0))[2], 1.0f, 1e-3);
    // Published Okhsv hue of sRGB red is about 29.2 degrees.
    EXPECT_NEAR(rgb_to_okhsv(pack_rgb(255, 0, 0))[0] * 360.0f, 29.23f, 0.05f);
}

TEST(ColorScience, YcbcrAndLuma) {
    const Vec3f y = rgb_to_ycbcr(pack_rgb(255, 0, 0));
    // For pure red, Y = 0.299, Cb = 0.5643 × (B − Y) and Cr = 0.7132 × (R − Y), with B = 0 and R =
    // 1.
    EXPECT_NEAR(y[0], 0.299f, 1e-6);
    EXPECT_NEAR(y[1], 0.5643f * -0.299f, 1e-6);
    EXPECT_NEAR(y[2], 0.7132f * (1.0f - 0.299f), 1e-6);
    // Thresholds on luma see float luma: grey 30 lands just above 30, grey 225 exactly on it.
    EXPECT_EQ(luma(pack_rgb(225, 225, 225)), 225.0f);
    EXPECT_GE(luma(pack_rgb(30, 30, 30)), 30.0f);
    // pixel_luma clamps its result to 0..1.
    EXPECT_EQ(pixel_luma(Rgbf{2, 2, 2}), 1.0f);
    EXPECT_EQ(pixel_luma(Rgbf{-1, -1, -1}), 0.0f);
    // blend_rgb clamps the weight: 7 gives the second colour and −1 the first.
    EXPECT_EQ(blend_rgb(Rgbf{0, 0, 0}, Rgbf{1, 1, 1}, 7.0f), (Rgbf{1, 1, 1}));
    EXPECT_EQ(blend_rgb(Rgbf{0.2f, 0, 0}, Rgbf{1, 1, 1}, -1.0f), (Rgbf{0.2f, 0, 0}));
}

TEST(ColorFamilies, DetectAndRetint) {
    struct Case { PackedColor c; ColorFamily f; };
    const Case cases[] = {
        {kWhite, ColorFamily::Gray},           {kBlack, ColorFamily::Gray},
        {pack_rgb(128, 128, 128), ColorFamily::Gray}, {pack_rgb(255, 0, 0), ColorFamily::Red},
        {pack_rgb(255, 255, 0), ColorFamily::Yellow}, {pack_rgb(0, 0, 255), ColorFamily::Blue},
        {pack_rgb(0, 255, 0), ColorFamily::Green},    {pack_rgb(0, 255, 255), ColorFamily::Cyan},
        {pack_rgb(200, 0, 255), ColorFamily::Magenta}, {pack_rgb(20, 20, 10), ColorFamily::Gray},
        // Pure magenta fails every rule (ties between R and B) and falls through to Gray.
        {pack_rgb(255, 0, 255), ColorFamily::Gray},
    };
    for (const Case& k : cases) EXPECT_EQ(detect_color_family(k.c), k.f) << std::hex << k.c;
    // Amber is never detected.
    for (uint32_t c = 0; c < 0x1000000u; c += 0x010305u) EXPECT_NE(detect_color_family(c), ColorFamily::Amber);

    // Gray keeps the luma as a grey level; the coloured families take their fixed hue.
    EXPECT_EQ(rgb_to_color_family(pack_rgb(255, 0, 0), ColorFamily::Gray), PackedColor(76) * 65793u);
    const PackedColor red = rgb_to_color_family(pack_rgb(128, 128, 128), ColorFamily::Red);
    EXPECT_GT(red_of(red), green_of(red));
    // Retinting grey to Red keeps green and blue equal and puts red above them.
    EXPECT_EQ(green_of(red), blue_of(red));
    EXPECT_EQ(rgb_to_color_family(kBlack, ColorFamily::Blue), kBlack);
}

TEST(ColorMetrics, ValuesOfTheSwitch) {
    const PackedColor s = pack_rgb(200, 100, 50), c = pack_rgb(190, 120, 40);
    // s = (200, 100, 50) and c = (190, 120, 40) differ by 10, −20 and 10, so the squares are 100,
    // 400 and 100 and the absolute differences sum to 40.
    EXPECT_EQ(color_metric_distance_rgb(s, c, ColorMetric::Rgb), 100.0f + 400.0f + 100.0f);
    EXPECT_EQ(color_metric_distance_rgb(s, c, ColorMetric::Manhattan), 40.0f);
    EXPECT_FLOAT_EQ(color_metric_distance_rgb(s, c, ColorMetric::WeightedRgb), 0.3f * 100 + 0.59f * 400 + 0.11f * 100);
    EXPECT_EQ(color_metric_distance_rgb(s, c, ColorMetric::None), color_metric_distance_rgb(s, c, ColorMetric::WeightedRgb));
    // The mean red is (200 + 190) / 2 = 195, which gives weights 2 + 195/256, 4 and 2 + (255 −
    // 195)/256.
    EXPECT_FLOAT_EQ(color_metric_distance_rgb(s, c, ColorMetric::Redmean),
                    (2 + 195.0f / 256) * 100 + 4 * 400.0f + (2 + 60.0f / 256) * 100);
    EXPECT_FLOAT_EQ(color_metric_distance_rgb(s, c, ColorMetric::RgbEuclidean), std::sqrt(600.0f));
    EXPECT_FLOAT_EQ(color_metric_distance_rgb(s, c, ColorMetric::Luma), std::pow(luma(s) - luma(c), 2.0f));
    // Out-of-range discriminants behave as WeightedRgb.
    EXPECT_EQ(color_metric_distance_rgb(s, c, metric(34)), color_metric_distance_rgb(s, c, ColorMetric::WeightedRgb));
    EXPECT_EQ(color_metric_distance_rgb(s, c, metric(200)), color_metric_distance_rgb(s, c, ColorMetric::WeightedRgb));

    for (bool corrected : {true, false}) {
        ColorMath mode(corrected);
        const Vec3f ls = rgb_to_lab(s), lc = rgb_to_lab(c);
        const float cie76 = color_metric_distance_rgb(s, c, ColorMetric::Cie76);
        EXPECT_FLOAT_EQ(cie76, std::pow(ls[0] - lc[0], 2.0f) + std::pow(ls[1] - lc[1], 2.0f) + std::pow(ls[2] - lc[2], 2.0f));
        EXPECT_EQ(color_metric_distance_rgb(s, c, ColorMetric::Cie76Ae), std::sqrt(cie76));
        EXPECT_EQ(color_metric_distance_rgb(s, c, ColorMetric::Ciede2000Ae), color_metric_distance_rgb(s, c, ColorMetric::Ciede2000));
        EXPECT_EQ(color_metric_distance_rgb(s, c, ColorMetric::Ciede2000), ciede2000_sq(s, c));
        EXPECT_EQ(color_metric_distance_rgb(s, c, ColorMetric::Cie94Ae), color_metric_distance_rgb(s, c, ColorMetric::Cie94));
        EXPECT_EQ(color_metric_distance_rgb(s, c, ColorMetric::OklabAe), color_metric_distance_rgb(s, c, ColorMetric::Oklab));
        EXPECT_FLOAT_EQ(color_metric_distance_rgb(s, c, ColorMetric::OklabEuclidean),
                        std::sqrt(color_metric_distance_rgb(s, c, ColorMetric::Oklab)));
        EXPECT_FLOAT_EQ(color_metric_distance_rgb(s, c, ColorMetric::Cie94), std::pow(delta_e94(ls, lc), 2.0f));
        // ΔE94 weights by the reference's chroma, so the order matters.
        EXPECT_NE(delta_e94(ls, lc), delta_e94(lc, ls));
        const float dL = std::fabs(ls[0] - lc[0]);
        EXPECT_FLOAT_EQ(color_metric_distance_rgb(s, c, ColorMetric::HyAB),
                        std::pow(dL + std::hypot(ls[1] - lc[1], ls[2] - lc[2]), 2.0f));
        // Every discriminant 0..33 must give a non-negative distance, and all but 32 and 33 must
        // give 0 for a colour against itself.
        for (int k = 0; k < 34; ++k) {
            // AnsiReal darkens the candidate and AnsiDos adds hue terms, so only they can miss 0.
            if (k != 32 && k != 33) {
                EXPECT_EQ(color_metric_distance_rgb(s, s, metric(k)), 0.0f) << k;
            }
            EXPECT_GE(color_metric_distance_rgb(s, c, metric(k)), 0.0f) << k;
        }
    }
}

TEST(ColorMetrics, FamilyAndLumaRules) {
    const PackedColor grey = pack_rgb(128, 128, 128), red = pack_rgb(220, 20, 20), blue = pack_rgb(20, 20, 220);
    // A grey sample against a red candidate costs 60000, while a red sample against blue or grey
    // costs 100000, so the penalty depends on the order.
    EXPECT_EQ(color_metric_distance_rgb(grey, red, ColorMetric::AutoFamily), 60000.0f);
    EXPECT_EQ(color_metric_distance_rgb(red, blue, ColorMetric::AutoFamily), 100000.0f);
    EXPECT_EQ(color_metric_distance_rgb(red, grey, ColorMetric::AutoFamily), 100000.0f);
    // Within one family the cost is the squared luma difference, weighted by 6 for greys: grey
    // against black gives 6 × luma².
    EXPECT_FLOAT_EQ(color_metric_distance_rgb(grey, kBlack, ColorMetric::AutoFamily), 6.0f * std::pow(luma(grey), 2.0f));
    EXPECT_FLOAT_EQ(color_metric_distance_rgb(red, pack_rgb(200, 10, 10), ColorMetric::AutoFamily),
                    std::pow(luma(red) - luma(pack_rgb(200, 10, 10)), 2.0f));

    // Samples of luma 29 and 226 get the weighted distance / 0.3; 30 and 225 do not.
    const PackedColor c = pack_rgb(100, 50, 25);
    for (int g : {29, 30, 225, 226}) {
        const PackedColor s = pack_rgb(uint8_t(g), uint8_t(g), uint8_t(g));
        const float w = weighted_rgb_sq(s, c);
        // Only luma strictly below 30 or strictly above 225 divides the weighted distance by 0.3.
        const float want = (g == 29 || g == 226) ? w / 0.3f : w;
        EXPECT_EQ(color_metric_distance_rgb(s, c, ColorMetric::DarkBrightSuppress), want) << g;
    }

    // AnsiReal: outside luma 20..235 the candidate is unchanged (plain redmean) ...
    for (PackedColor s : {pack_rgb(10, 10, 10), pack_rgb(250, 250, 250)})
        EXPECT_EQ(color_metric_distance_rgb(s, c, ColorMetric::AnsiReal), color_metric_distance_rgb(s, c, ColorMetric::Redmean));
    // ... inside it the candidate is darkened; a white candidate stays finite.
    const float d = color_metric_distance_rgb(pack_rgb(128, 128, 128), kWhite, ColorMetric::AnsiReal);
    EXPECT_TRUE(std::isfinite(d));
    EXPECT_NE(d, color_metric_distance_rgb(pack_rgb(128, 128, 128), kWhite, ColorMetric::Redmean));
    // t = (128 - 64)/(255 - 64) lifts a candidate of luma 64 only partly toward itself.
    EXPECT_LT(color_metric_distance_rgb(pack_rgb(128, 128, 128), pack_rgb(64, 64, 64), ColorMetric::AnsiReal),
              color_metric_distance_rgb(pack_rgb(128, 128, 128), pack_rgb(64, 64, 64), ColorMetric::Redmean) * 2.0f);

    // AnsiDos adds the contrast penalty of 250 for a dark sample against a light candidate.
    const PackedColor dark = pack_rgb(40, 40, 40), light = pack_rgb(200, 200, 200);
    // The AnsiDos value for dark against light is the squared CIEDE2000, plus 0.006 × the squared
    // luma difference, plus the 250 penalty.
    EXPECT_FLOAT_EQ(color_metric_distance_rgb(dark, light, ColorMetric::AnsiDos),
                    ciede2000_sq(dark, light) + 0.006f * std::pow(luma(dark) - luma(light), 2.0f) + 250.0f);
}

TEST(NearestPalette, ScanRules) {
    const auto p256 = palette_256();
    const auto p16 = palette_16();
    for (bool corrected : {true, false}) {
        ColorMath mode(corrected);
        for (int k = 0; k < 34; ++k) {
            SCOPED_TRACE(k);
            // An empty palette yields 0 for every metric.
            EXPECT_EQ(nearest_palette_index(Rgbf{0.5f, 0.2f, 0.9f}, {}, metric(k)), 0u);
            // Entries 0/16 (black) and 15/231 (white) are duplicates: the earlier one wins.
            EXPECT_EQ(nearest_palette_index(Rgbf{0, 0, 0}, p256, metric(k)), 0u);
            EXPECT_EQ(nearest_palette_index(Rgbf{1, 1, 1}, p256, metric(k)), 15u);
            // Out-of-range channels clamp; NaN channels are 0.
            EXPECT_EQ(nearest_palette_index(Rgbf{-3, -0.1f, -1e30f}, p256, metric(k)), 0u);
            EXPECT_EQ(nearest_palette_index(Rgbf{7, 1.5f, INFINITY}, p256, metric(k)), 15u);
            const float nan = std::numeric_limits<float>::quiet_NaN();
            // All-NaN channels read as black, which is entry 0 of the 16-colour palette too.
            EXPECT_EQ(nearest_palette_index(Rgbf{nan, nan, nan}, p16, metric(k)), 0u);
        }
    }
    // The result is the entry's index field, not its position.
    std::vector<PaletteEntry> odd = palette_16();
    for (auto& e : odd) e.index += 100;
    // White is entry 15 of the 16-colour palette, reported as its index field 115.
    EXPECT_EQ(nearest_palette_index(Rgbf{1, 1, 1}, odd, ColorMetric::Rgb), 115u);
    // Equal distances at different colours: the earlier entry wins.
    std::vector<PaletteEntry> two(2);
    two[0].index = 0; two[0].r = 90;
    two[1].index = 1; two[1].r = 110;
    // Red 100 is 10 away from both 90 and 110; the first entry wins, whichever colour it holds.
    EXPECT_EQ(nearest_palette_index(Rgbf{100.0f / 255, 0, 0}, two, ColorMetric::Rgb), 0u);
    std::swap(two[0], two[1]);
    EXPECT_EQ(nearest_palette_index(Rgbf{100.0f / 255, 0, 0}, two, ColorMetric::Rgb), 1u);
    // Rounding is half away from zero: 127.5 goes to 128.
    std::vector<PaletteEntry> pair(2);
    pair[0].index = 0; pair[0].r = 127;
    pair[1].index = 1; pair[1].r = 128;
    // The sample becomes byte 128 and so matches entry 1 exactly instead of tying between 127 and
    // 128.
    EXPECT_EQ(nearest_palette_index(Rgbf{127.5f / 255, 0, 0}, pair, ColorMetric::Rgb), 1u);
    EXPECT_EQ(pack_unit_rgb(Rgbf{127.5f / 255, 1, 0}), pack_rgb(128, 255, 0));
}

TEST(NearestPalette, PreparedPaletteMatchesThePlainSearch) {
    const auto p256 = palette_256();
    const auto p16 = palette_16();
    std::vector<Rgbf> samples;
    uint32_t x = 12345;
    for (int i = 0; i < 300; ++i) {
        x = x * 1664525u + 1013904223u;
        samples.push_back(Rgbf{(x & 0xFF) / 255.0f, ((x >> 8) & 0xFF) / 255.0f, ((x >> 16) & 0xFF) / 255.0f});
    }
    samples.push_back(Rgbf{0, 0, 0});
    samples.push_back(Rgbf{1, 1, 1});
    // The repeat is checked right after other samples, so an answer kept from a previous call must
    // still be the right one.
    samples.push_back(samples[3]);  // an exact repeat, answered from the memo
    for (bool corrected : {true, false}) {
        ColorMath mode(corrected);
        for (int k = 0; k < 34; ++k) {
            // Both palettes are prepared afresh for each metric and each colour math.
            const PreparedPalette prep16(p16, metric(k)), prep256(p256, metric(k));
            for (const Rgbf& s : samples) {
                ASSERT_EQ(prep16.nearest(s), nearest_palette_index(s, p16, metric(k))) << k;
                ASSERT_EQ(prep256.nearest(s), nearest_palette_index(s, p256, metric(k))) << k;
            }
        }
    }
    // Prepared under one colour math and queried under the other: still the plain answer.
    const PreparedPalette prep(p256, ColorMetric::Ciede2000);
    // The switch is flipped after preparation, and the plain answers below are worked out under
    // the flipped math.
    ColorMath other(!colorspace_corrected());
    for (const Rgbf& s : samples) ASSERT_EQ(prep.nearest(s), nearest_palette_index(s, p256, ColorMetric::Ciede2000));
    // A default-constructed prepared palette answers 0.
    EXPECT_EQ(PreparedPalette().nearest(Rgbf{1, 1, 1}), 0u);
}

TEST(ColorMetrics, FeaturesGiveTheSwitchValueBitForBit) {
    uint32_t x = 987;
    for (bool corrected : {true, false}) {
        ColorMath mode(corrected);
        for (int i = 0; i < 200; ++i) {
            x = x * 1664525u + 1013904223u;
            const PackedColor s = x & 0xFFFFFF;
            x = x * 1664525u + 1013904223u;
            const PackedColor c = x & 0xFFFFFF;
            for (int k = 0; k < 34; ++k) {
                const float plain = color_metric_distance_rgb(s, c, metric(k));
                const float split = metric_distance(metric_features(s, metric(k)), metric_features(c, metric(k)), metric(k));
                // Comparing bytes demands identical bits: a sign difference on zero, or any
                // last-bit rounding difference, fails the test even where == would not.
                ASSERT_EQ(std::memcmp(&plain, &split, sizeof plain), 0) << k;
            }
        }
    }
}

TEST(NearestPalette, PreparedLightnessBoundsSkipNoWinner) {
    // Samples close to palette colours make the best distance small early, so the
    // lightness bound skips most entries; the answers must still be the plain ones.
    const auto p256 = palette_256();
    std::vector<Rgbf> samples;
    uint32_t x = 777;
    for (const PaletteEntry& e : p256)
        for (int k = 0; k < 6; ++k) {
            x = x * 1664525u + 1013904223u;
            // Each channel moves by −4..4, using different bits of x, and is clamped to 0..255.
            auto jitter = [&](uint8_t v, int shift) { return std::clamp(int(v) + int((x >> shift) % 9) - 4, 0, 255) / 255.0f; };
            samples.push_back(Rgbf{jitter(e.r, 3), jitter(e.g, 11), jitter(e.b, 19)});
        }
    for (int i = 0; i < 2000; ++i) {
        x = x * 1664525u + 1013904223u;
        samples.push_back(Rgbf{(x & 0xFF) / 255.0f, ((x >> 8) & 0xFF) / 255.0f, ((x >> 16) & 0xFF) / 255.0f});
    }
    for (bool corrected : {true, false}) {
        ColorMath mode(corrected);
        for (ColorMetric m : {ColorMetric::Ciede2000, ColorMetric::Ciede2000Ae, ColorMetric::AnsiDos, ColorMetric::CmcLc}) {
            const PreparedPalette prep(p256, m);
            // CmcLc joins the CIEDE2000 and AnsiDos metrics here, so its pruned path is compared
            // too.
            for (const Rgbf& s : samples) ASSERT_EQ(prep.nearest(s), nearest_palette_index(s, p256, m));
        }
    }
}

TEST(NearestPalette, PreparedPaletteSharedAcrossPoolThreads) {
    const auto p256 = palette_256();
    const PreparedPalette prep(p256, ColorMetric::Ciede2000);
    std::vector<Rgbf> samples;
    uint32_t x = 4242;
    for (int i = 0; i < 4000; ++i) {
        x = x * 1664525u + 1013904223u;
        // Few distinct values, so threads hit and overwrite their memos constantly.
        samples.push_back(Rgbf{(x & 0x3) / 3.0f, ((x >> 8) & 0x7) / 7.0f, ((x >> 16) & 0xF) / 15.0f});
    }
    std::vector<std::size_t> serial(samples.size()), parallel(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) serial[i] = nearest_palette_index(samples[i], p256, ColorMetric::Ciede2000);
    // One prepared palette is shared by all tasks, and each task writes only its own slot.
    tbb::parallel_for(std::size_t{0}, samples.size(), [&](std::size_t i) { parallel[i] = prep.nearest(samples[i]); });
    EXPECT_EQ(serial, parallel);
}
