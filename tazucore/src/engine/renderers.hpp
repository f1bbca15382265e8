// One renderer per family of conversion modes: a fixed pipeline from a cell of the source image
// to one PreviewCell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/color.hpp"
#include "engine/geometry.hpp"
#include "engine/scripted_sampler.hpp"
#include "settings/preview_grid.hpp"
#include "settings/records.hpp"

namespace tazu {

class CellPalette;
struct GlyphTemplateBanks;
class GlyphScoreTables;
class GlyphTemplateSearchIndex;
class RememberedAnswers;

// Everything the cells of one conversion share, read-only.
struct CellFrame {
    std::size_t columns = 0, rows = 0;
    std::size_t width = 0, height = 0;
    std::span<const uint8_t> rgba;
    const RgbaSums* sums = nullptr;
    const CellPalette* palette = nullptr;
    uint8_t color_depth = 0;
    uint8_t background_depth = 0;
    const ConversionSettings* settings = nullptr;
    // The coverage-ramp choices of this conversion by coverage mask (its ramp is fixed); none:
    // work each out.
    const RememberedAnswers* ramp_choices = nullptr;
};

// Mode 4's glyph side.
struct XbinGlyphs {
    const GlyphTemplateBanks* banks = nullptr;
    const GlyphTemplateSearchIndex* index = nullptr;
    bool user_font = false;
    const GlyphScoreTables* scores = nullptr;  // the banks' score tables; none: score from the banks
    const RememberedAnswers* choices = nullptr;  // the set's remembered glyph choices; none: work each out
};

PreviewCell render_geometric_scan_cell(std::size_t col, std::size_t row, const CellFrame& frame,
                                       ScriptedCellSampler* sampler);
PreviewCell render_coverage_ramp_cell(std::size_t col, std::size_t row, const CellFrame& frame,
                                      ScriptedCellSampler* sampler);
PreviewCell render_sparse_coverage_ramp_cell(std::size_t col, std::size_t row, const CellFrame& frame,
                                             ScriptedCellSampler* sampler);
PreviewCell render_xbin_font_cell(std::size_t col, std::size_t row, const CellFrame& frame, const XbinGlyphs& glyphs,
                                  ScriptedCellSampler* sampler);

}  // namespace tazu
