// Turning a cell's palette indices into colours and a glyph: ranking, foreground/background
// choice, coverage mask, ramp glyph, half splits, gradient direction and the canonical form of a cell.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "settings/types.hpp"

namespace tazu {

struct ConversionSettings;
struct PaletteEntry;
struct CoverageRampEntry;
struct RgbaSums;
class GlyphScoreTables;
struct ScoreMask;

struct ColorCount {
    std::size_t index = 0;
    std::size_t count = 0;
    bool operator==(const ColorCount&) const = default;
};
using Ranking = std::vector<ColorCount>;

struct CellAssignment {
    std::size_t fg = 0;
    uint8_t code = 0;
    std::size_t bg = 0;
    bool operator==(const CellAssignment&) const = default;
};

enum class GeometricMatchKind : uint8_t { None, TopBottom, LeftRight };

// a = top or left band, b = bottom or right band.
struct GeometricMatch {
    GeometricMatchKind kind = GeometricMatchKind::None;
    std::size_t a = 0;
    std::size_t b = 0;
};

struct BandResult {
    bool found = false;
    std::size_t index = 0;
    float share = 0.0f;
};

enum class GradientDirection : uint8_t { None, LeftRight, TopBottom };

inline bool is_half_block(uint8_t code) noexcept { return code >= 220 && code <= 223; }

// iCE flag, or a profile whose colour or background depth allows bright backgrounds.
bool bright_backgrounds_allowed(bool use_ice, uint8_t color_depth, uint8_t background_depth) noexcept;

// (index, count) pairs by count descending, index ascending; indices >= k are not counted.
void ranked_color_counts(std::span<const std::size_t> indices, std::size_t k, Ranking& out);
Ranking ranked_color_counts(std::span<const std::size_t> indices, std::size_t k);

float palette_luma(const std::vector<PaletteEntry>& palette, std::size_t index) noexcept;
uint8_t invert_code_for_swap(uint8_t code) noexcept;
float tutorial_pair_score(std::size_t fg, std::size_t bg, const std::vector<PaletteEntry>& palette,
                          uint8_t color_depth) noexcept;

void edge_scores_from_samples(std::span<const std::size_t> indices, std::size_t sw, std::size_t sh,
                              std::size_t palette_len, std::vector<float>& out);

std::size_t choose_background_index(const Ranking& ranking, const std::vector<PaletteEntry>& palette,
                                    uint8_t color_depth, uint8_t background_depth,
                                    const ConversionSettings& settings, std::size_t fg);

struct FgBg {
    std::size_t fg = 0;
    std::size_t bg = 0;
    bool operator==(const FgBg&) const = default;
};
FgBg choose_fg_bg_indices(const Ranking& ranking, std::span<const std::size_t> indices, std::size_t sw,
                          std::size_t sh, const std::vector<PaletteEntry>& palette, uint8_t color_depth,
                          uint8_t background_depth, const ConversionSettings& settings, float fade);

std::size_t ensure_distinct_background_index(uint8_t code, std::size_t fg, std::size_t bg, const Ranking& ranking,
                                             const std::vector<PaletteEntry>& palette, bool bright_allowed);

void classify_samples_to_pair(std::span<const std::size_t> indices, std::size_t fg, std::size_t bg,
                              const std::vector<PaletteEntry>& palette, std::vector<float>& mask);
std::vector<float> classify_samples_to_pair(std::span<const std::size_t> indices, std::size_t fg,
                                            std::size_t bg, const std::vector<PaletteEntry>& palette);

float ramp_entry_score(uint8_t code, uint8_t coverage_percent, std::span<const float> mask, std::size_t sw,
                       std::size_t sh, float cell_coverage);
// The CP437 templates' score tables, built once per process (touch before a parallel loop).
const GlyphScoreTables& cp437_glyph_score_tables();
// The same score for a mask prepared with prepare_score_mask over cp437_glyph_score_tables().
float ramp_entry_score(uint8_t code, uint8_t coverage_percent, const ScoreMask& mask, float cell_coverage);
CellAssignment choose_coverage_ramp_character(std::span<const float> mask, std::size_t sw, std::size_t sh,
                                              std::span<const CoverageRampEntry> entries, std::size_t fg,
                                              std::size_t bg);

BandResult dominant_rows(std::span<const std::size_t> indices, std::size_t sw, std::size_t first,
                         std::size_t end);
BandResult dominant_cols(std::span<const std::size_t> indices, std::size_t sw, std::size_t sh, std::size_t first,
                         std::size_t end);
BandResult dominant_partition(std::span<const std::size_t> list);

// The halves detect_geometric_match compares, in one pass where it can: dominant_rows of the top
// rows [0, sh/2) and of the bottom rows, then dominant_cols of the left columns [0, sw/2) and of
// the right ones.
std::array<BandResult, 4> grid_halves(std::span<const std::size_t> indices, std::size_t sw, std::size_t sh);

GeometricMatch detect_geometric_match(std::span<const std::size_t> indices, std::size_t sw, std::size_t sh,
                                      float tolerance, float edge_halfblock_bias);

GradientDirection detect_cell_gradient_direction(std::size_t col, std::size_t row, std::size_t cols,
                                                 std::size_t rows, std::size_t width, std::size_t height,
                                                 std::size_t byte_count, const RgbaSums& sums);

CellAssignment normalize_cell_assignment(uint8_t code, std::size_t fg, std::size_t bg,
                                         const std::vector<PaletteEntry>& palette, bool bright_allowed);
CellAssignment normalize_cell_assignment_split(uint8_t code, std::size_t fg, std::size_t bg, bool bright_allowed);

}  // namespace tazu
