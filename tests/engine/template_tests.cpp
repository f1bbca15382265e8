/*
 * Checks how glyph templates are built and how masks are scored against them.
 * glyph_template_values_for_font averages a glyph's pixels over any grid. The stored banks hold
 * all 256 codes at 2x2, 4x4 and 4x8, and match the compute functions for 2x2 and 4x8.
 * mask_to_gray_image turns unit values into bytes the same way unit_to_byte does.
 * template_match_error mixes a shape term weighted 0.7 with an edge term weighted 0.3.
 * xbin_font_match_score adds a mean term, an absolute term, that error and a per-code penalty,
 * worked through with hand-computed numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/templates.hpp"
#include "settings/num.hpp"

namespace tazu {
namespace {

using Values = std::vector<float>;

// Copies the returned span into a vector so EXPECT_EQ can compare it with a literal list.
Values stored(uint8_t code, std::size_t w, std::size_t h, const GlyphTemplateBanks& banks) {
    auto t = glyph_template_values_from_templates(code, w, h, banks);
    return {t.begin(), t.end()};
}

TEST(GlyphTemplates, HalfBlocksAndLightShade) {
    // Each cell holds the lit share of its pixels. At 2x2 over the 8x16 glyph, a cell of 4 × 8
    // pixels at 0.125 has 4 of its 32 pixels lit.
    EXPECT_EQ(glyph_template_values_for_font(220, 2, 2), (Values{0.125f, 0.125f, 1.0f, 1.0f}));
    EXPECT_EQ(glyph_template_values_for_font(223, 2, 2), (Values{0.875f, 0.875f, 0.0f, 0.0f}));
    for (auto [w, h] : {std::pair{2, 2}, std::pair{4, 4}, std::pair{4, 8}}) {
        // Light shade is 0.25 in every cell of all three grids.
        EXPECT_EQ(glyph_template_values_for_font(176, w, h), Values(w * h, 0.25f)) << w << "x" << h;
    }
    // Generated XBIN shapes: top bar of 8 rows, left bar of 4 columns.
    EXPECT_EQ(stored(131, 2, 2, xbin_custom_glyph_templates()), (Values{1, 1, 0, 0}));
    // At 4x4 each cell covers 2 pixel columns, so a 4-column left bar lights the first 2 cells of
    // each row.
    EXPECT_EQ(stored(138, 4, 4, xbin_custom_glyph_templates()),
              (Values{1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0}));
}

TEST(GlyphTemplates, BanksHoldEveryGlyphInOrder) {
    const GlyphTemplateBanks& banks = xbin_custom_glyph_templates();
    // Each bank is 256 codes times the cell count of its grid.
    ASSERT_EQ(banks.bank_2x2.size(), 256u * 4);
    ASSERT_EQ(banks.bank_4x4.size(), 256u * 16);
    ASSERT_EQ(banks.bank_4x8.size(), 256u * 32);
    for (int code = 0; code < 256; ++code) {
        auto c = static_cast<uint8_t>(code);
        auto t2 = compute_glyph_template_2x2(xbin_custom_font_8x16(), c);
        auto t8 = compute_glyph_template_4x8(xbin_custom_font_8x16(), c);
        EXPECT_EQ(stored(c, 2, 2, banks), Values(t2.begin(), t2.end()));
        EXPECT_EQ(stored(c, 4, 8, banks), Values(t8.begin(), t8.end()));
    }
    // Only the three stored grids answer. 3x3 and the transposed 8x4 give an empty result.
    EXPECT_TRUE(glyph_template_values_from_templates(65, 3, 3, banks).empty());
    EXPECT_TRUE(glyph_template_values_from_templates(65, 8, 4, banks).empty());
}

TEST(GlyphTemplates, AnyGridFromTheCp437Glyph) {
    EXPECT_EQ(glyph_template_values_for_font(219, 1, 1), (Values{1.0f}));
    // 8x16 is one cell per pixel, so the full block gives 128 ones.
    EXPECT_EQ(glyph_template_values_for_font(219, 8, 16), Values(128, 1.0f));
    EXPECT_EQ(glyph_template_values_for_font(220, 1, 2), (Values{0.125f, 1.0f}));
    EXPECT_EQ(glyph_template_values_for_font(220, 1, 3), (Values{0.0f, 4.0f / 5.0f, 1.0f}));  // rows 0-5, 6-10, 11-15
    // Wider than the glyph: only even blocks receive a pixel, the others stay 0.
    Values wide = glyph_template_values_for_font(219, 16, 1);
    ASSERT_EQ(wide.size(), 16u);
    for (std::size_t x = 0; x < 16; ++x) EXPECT_EQ(wide[x], x % 2 == 0 ? 1.0f : 0.0f) << x;
    // Zero and oversized grids are empty; the largest byte grid still works.
    EXPECT_TRUE(glyph_template_values_for_font(219, 0, 4).empty());
    EXPECT_TRUE(glyph_template_values_for_font(219, 4, 0).empty());
    // A huge width gives an empty result rather than a size overflow.
    EXPECT_TRUE(glyph_template_values_for_font(219, std::numeric_limits<std::size_t>::max(), 2).empty());
    Values big = glyph_template_values_for_font(219, 255, 255);
    ASSERT_EQ(big.size(), 255u * 255u);
    float sum = 0;
    for (float v : big) sum += v;
    // The full block has 8 × 16 = 128 lit pixels, each in a block of its own.
    EXPECT_EQ(sum, 128.0f);  // one pixel per reached block
}

TEST(MaskToGrayImage, RoundsInSinglePrecisionAndClamps) {
    // 0.3 × 255 = 76.5 rounds up to 77 and 0.5 × 255 = 127.5 to 128. −1 and 2 clamp to 0 and 255.
    EXPECT_EQ(mask_to_gray_image(Values{0.3f, 0.5f, -1.0f, 2.0f}, 2, 2), (std::vector<uint8_t>{77, 128, 0, 255}));
    // NaN gives 0, and the pixel with no value is filled with 0.
    EXPECT_EQ(mask_to_gray_image(Values{std::nanf(""), 1.0f}, 3, 1), (std::vector<uint8_t>{0, 255, 0}));
    EXPECT_EQ(mask_to_gray_image(Values{}, 2, 1), (std::vector<uint8_t>{0, 0}));
    // The fifth value is past the 2 × 2 image and is dropped; zero width gives no pixels.
    EXPECT_EQ(mask_to_gray_image(Values{1, 1, 1, 1, 1}, 2, 2), (std::vector<uint8_t>{255, 255, 255, 255}));
    EXPECT_TRUE(mask_to_gray_image(Values{1.0f}, 0, 5).empty());
}

TEST(MaskToGrayImage, MatchesRoundingHalvesAwayFromZero) {
    // Every half step k + 0.5 and its float neighbours, plus a fine sweep of 0..1.
    Values values;
    for (int k = 0; k < 255; ++k) {
        float half = (static_cast<float>(k) + 0.5f) / 255.0f;
        // Pushes the float just below each half step, the step itself and the float just above it,
        // which are the values where rounding can differ.
        for (float v = std::nextafter(half, 0.0f), i = 0; i < 3; ++i, v = std::nextafter(v, 1.0f)) {
            values.push_back(v);
        }
    }
    for (int i = 0; i <= 100000; ++i) values.push_back(static_cast<float>(i) / 100000.0f);
    // Rounds h up, so w × h covers every value; the missing tail is padded.
    const std::size_t w = 1000, h = (values.size() + w - 1) / w;
    std::vector<uint8_t> img = mask_to_gray_image(values, w, h);
    ASSERT_EQ(img.size(), w * h);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The image must agree byte for byte with unit_to_byte.
        ASSERT_EQ(img[i], unit_to_byte(values[i])) << values[i];
    }
}

struct ErrorCase {
    const char* name;
    Values a, b;
    std::size_t w, h;
    float expected;
};

TEST(TemplateMatchError, Cases) {
    const ErrorCase cases[] = {
        {"zero width", {1, 0}, {0, 1}, 0, 2, 0.0f},
        {"zero height", {1, 0}, {0, 1}, 2, 0, 0.0f},
        {"empty mask", {}, {}, 4, 4, 0.0f},
        // Constant lists: the shape term is the difference of the means, capped at 1.
        {"constant 4x4", Values(16, 0.25f), Values(16, 0.75f), 4, 4, 0.7f * 0.5f},
        {"constant capped", Values(2, 3.0f), Values(2, 0.0f), 2, 1, 0.7f},
        // Edge pixels repeat at the border, so a flat image has no gradient.
        {"flat 3x3", Values(9, 1.0f), Values(9, 0.0f), 3, 3, 0.7f},
        {"anti-correlated row", {1, 0, 1, 0}, {0, 1, 0, 1}, 4, 1, 0.7f},
        {"correlated scaled", {1, 0, 1, 0}, {0.5f, 0, 0.5f, 0}, 4, 1, 0.0f},
        // 2x2: squared forward differences, energy 2 at (0,0) against 0.
        {"2x2 differences", {1, 0, 0, 0}, {0, 0, 0, 0}, 2, 2, 0.3f * 0.5f + 0.7f * 0.25f},
        // 3x3 single lit centre: Sobel magnitudes 360 at corners (255 x sqrt 2, truncated),
        // 510 at edges, 0 at the centre.
        {"3x3 sobel", {0, 0, 0, 0, 1, 0, 0, 0, 0}, Values(9, 0.0f), 3, 3,
         0.3f * (3480.0f / 9.0f / 1020.0f) + 0.7f * (1.0f / 9.0f)},
        // Fewer values than the grid: no edge term.
        {"short list", {0, 0, 0, 0, 1, 0, 0, 0}, Values(8, 0.0f), 3, 3, 0.7f * (1.0f / 8.0f)},
    };
    for (const auto& c : cases) {
        // A tolerance of 1e-6 allows for float summation order in the weighted terms.
        EXPECT_NEAR(template_match_error(c.a, c.b, c.w, c.h), c.expected, 1e-6f) << c.name;
    }
}

TEST(TemplateMatchError, MaskEqualToTemplateIsPerfect) {
    const GlyphTemplateBanks& banks = cp437_glyph_templates();
    for (uint8_t code : {uint8_t{1}, uint8_t{48}, uint8_t{65}, uint8_t{177}, uint8_t{220}}) {
        for (auto [w, h] : {std::pair{2, 2}, std::pair{4, 4}, std::pair{4, 8}}) {
            auto t = glyph_template_values_from_templates(code, w, h, banks);
            // Identical lists must give exactly 0 for every listed code and grid, from the CP437
            // bank.
            EXPECT_EQ(template_match_error(t, t, w, h), 0.0f) << int(code) << " " << w << "x" << h;
        }
    }
}

TEST(XbinFontMatchScore, EqualMaskScoresItsShapePenaltyAlone) {
    const GlyphTemplateBanks& builtin = xbin_custom_glyph_templates();
    struct Case {
        uint8_t code;
        bool user_font;
        float expected;
    } cases[] = {{65, false, 0.0f}, {150, false, 0.025f}, {175, false, 0.025f}, {200, false, 0.0f},
                 {65, true, 0.0f},  {150, true, 0.015f},  {200, true, 0.015f}};
    for (const auto& c : cases) {
        auto t = glyph_template_values_from_templates(c.code, 4, 8, builtin);
        float mean = 0;
        for (float v : t) mean += v;
        mean /= static_cast<float>(t.size());
        EXPECT_NEAR(xbin_font_match_score(c.code, t, 4, 8, mean, builtin, c.user_font), c.expected, 1e-6f)
            << int(c.code) << " user " << c.user_font;
    }
}

TEST(XbinFontMatchScore, WeightsOfEachTerm) {
    // Full 2x2 mask against the upper half block (0.875, 0.875, 0, 0).
    const float mean_diff = 1.0f - 0.4375f;
    // Mean of |1 − t| over the four cells, again 0.5625.
    const float abs_term = (0.125f + 0.125f + 1.0f + 1.0f) / 4.0f;
    // Edge term: squared differences of 0.875 at two places over 4 cells. Shape term: the mean
    // difference, as in the constant cases of TemplateMatchError.
    const float error = 0.3f * ((0.875f * 0.875f * 2.0f) / 4.0f) + 0.7f * mean_diff;
    // Weights 0.72, 1.55 and 0.65 on the mean, absolute and error terms.
    const float expected = 0.72f * mean_diff + 1.55f * abs_term + 0.65f * error;
    EXPECT_NEAR(xbin_font_match_score(223, Values(4, 1.0f), 2, 2, 1.0f, cp437_glyph_templates(), false),
                expected, 1e-5f);
}

TEST(XbinFontMatchScore, UnsupportedGridScoresTheMeanOnly) {
    // A custom 3x3 grid has no stored template: 0.72 x mask mean plus the penalty.
    Values mask(9, 1.0f);
    const GlyphTemplateBanks& banks = xbin_custom_glyph_templates();
    // No stored 3x3 template, so the score is the mean term plus the code's penalty: none for 22,
    // 0.025 for 130.
    EXPECT_FLOAT_EQ(xbin_font_match_score(22, mask, 3, 3, 0.4f, banks, false), 0.72f * 0.4f);
    EXPECT_FLOAT_EQ(xbin_font_match_score(130, mask, 3, 3, 0.4f, banks, false), 0.72f * 0.4f + 0.025f);
    // An empty mask keeps only the mean term (the full block's template mean is 1).
    EXPECT_FLOAT_EQ(xbin_font_match_score(219, Values{}, 4, 8, 0.25f, banks, false), 0.72f * 0.75f);
}

TEST(CandidateCodeLists, BuiltinAndExtended) {
    std::vector<uint8_t> builtin = {22, 32};
    for (int c = 128; c <= 178; ++c) builtin.push_back(static_cast<uint8_t>(c));
    for (int c = 219; c <= 223; ++c) builtin.push_back(static_cast<uint8_t>(c));
    builtin.push_back(250);
    EXPECT_EQ(BUILTIN_CODES(), builtin);
    // 2 + 51 (128 to 178) + 5 (219 to 223) + 1 = 59 codes, in ascending order.
    EXPECT_EQ(BUILTIN_CODES().size(), 59u);

    std::vector<uint8_t> extended = {22, 32};
    for (int c = 128; c <= 255; ++c) extended.push_back(static_cast<uint8_t>(c));
    EXPECT_EQ(EXTENDED_CODES(), extended);
    // 2 + 128 (128 to 255) = 130 codes, also ascending.
    EXPECT_EQ(EXTENDED_CODES().size(), 130u);
}

}  // namespace
}  // namespace tazu
