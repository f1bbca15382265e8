// Glyph coverage templates: the fraction of lit pixels per block of an 8x16
// glyph on a sample grid, and the comparison of a cell's coverage mask with them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/fonts.hpp"

namespace tazu {

// Templates of one font's 256 glyphs, glyph g at g*4, g*16 and g*32.
struct GlyphTemplateBanks {
    std::vector<float> bank_2x2;  // 256 x 4
    std::vector<float> bank_4x4;  // 256 x 16
    std::vector<float> bank_4x8;  // 256 x 32
};

std::array<float, 4> compute_glyph_template_2x2(const Font8x16& font, uint8_t code);
std::array<float, 16> compute_glyph_template_4x4(const Font8x16& font, uint8_t code);
std::array<float, 32> compute_glyph_template_4x8(const Font8x16& font, uint8_t code);

// All three banks of a font (a user font is done once per Mode 4 conversion).
GlyphTemplateBanks compute_glyph_template_banks(const Font8x16& font);

// Built on first use, once per process.
const GlyphTemplateBanks& cp437_glyph_templates();
const GlyphTemplateBanks& xbin_custom_glyph_templates();

// The CP437 template of glyph `code` on any w x h grid (empty when w or h is 0).
std::vector<float> glyph_template_values_for_font(uint8_t code, std::size_t w, std::size_t h);

// The stored template for 2x2, 4x4 and 4x8; empty for any other grid.
std::span<const float> glyph_template_values_from_templates(uint8_t code, std::size_t w,
                                                            std::size_t h,
                                                            const GlyphTemplateBanks& banks);

// 0 for a perfect match: 0.3 x edge term + 0.7 x shape term.
float template_match_error(std::span<const float> a, std::span<const float> b, std::size_t w,
                           std::size_t h);

// Values in 0..1 to a w x h grey image; pixels past the list stay 0.
std::vector<uint8_t> mask_to_gray_image(std::span<const float> values, std::size_t w,
                                        std::size_t h);

// Mode 4 score of one code for a mask of mean `mask_mean`; lower is better.
float xbin_font_match_score(uint8_t code, std::span<const float> mask, std::size_t w,
                            std::size_t h, float mask_mean, const GlyphTemplateBanks& banks,
                            bool user_font);

// The grids with stored templates.
inline constexpr std::size_t STORED_GRIDS = 3;
inline constexpr std::size_t MAX_STORED_TEMPLATE = 32;  // values of the largest (4x8)

// What the Mode 4 score reads of every glyph, worked out once per bank instead of once per
// candidate: template means, deviations from them, and the templates' edge pictures.
class GlyphScoreTables {
public:
    explicit GlyphScoreTables(const GlyphTemplateBanks& banks);

    struct Grid {
        std::size_t w = 0, h = 0, n = 0;
        std::vector<float> values;      // 256 x n, as in the bank
        std::vector<float> deviations;  // 256 x n: value - template mean
        std::vector<float> edges;       // 256 x n: forward-difference energies (2x2) or Sobel magnitudes
        std::array<float, 256> mean{};
        std::array<float, 256> dev_sq{};  // sum of squared deviations
    };
    const Grid* grid(std::size_t w, std::size_t h) const;

private:
    std::array<Grid, STORED_GRIDS> grids_;
};

// One cell's coverage mask prepared for scoring against many glyphs.
struct ScoreMask {
    const GlyphScoreTables::Grid* grid = nullptr;
    float mask_mean = 0.0f;  // the mean the caller gives (the whole mask's)
    float mean = 0.0f;       // mean of the grid's first n values
    float dev_sq = 0.0f;
    std::array<float, MAX_STORED_TEMPLATE> values{};
    std::array<float, MAX_STORED_TEMPLATE> deviations{};
    std::array<float, MAX_STORED_TEMPLATE> edges{};
};

// False when the plain score must be used: a grid without stored templates, or a mask shorter
// than the grid.
bool prepare_score_mask(std::span<const float> mask, std::size_t w, std::size_t h, float mask_mean,
                        const GlyphScoreTables& tables, ScoreMask& out);

// The terms both table scores share, each sum in the plain scores' order: the mean absolute
// difference, the shape term (one minus the correlation, halved) and the edge difference.
struct TableMatchTerms {
    float template_mean = 0.0f;
    float mean_abs_diff = 0.0f;
    float shape = 0.0f;
    float edge = 0.0f;
};
TableMatchTerms table_match_terms(uint8_t code, const ScoreMask& mask) noexcept;

// The same value as xbin_font_match_score of the mask prepare_score_mask was given.
float xbin_font_match_score(uint8_t code, const ScoreMask& mask, bool user_font);

// Mode 4 code lists, ascending: the built-in XBIN font (59 codes) and a user font (130).
const std::vector<uint8_t>& BUILTIN_CODES();
const std::vector<uint8_t>& EXTENDED_CODES();

}  // namespace tazu
