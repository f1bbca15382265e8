// Cell-space cleanup of a finished grid: seven neighbourhood passes, weakened toward the centre
// of the picture by the focus setting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tazu {

struct ConversionSettings;
struct PaletteEntry;
struct PreviewCell;
struct PreviewGrid;

void apply_post_render(uint8_t color_depth, uint8_t background_depth, const ConversionSettings& settings,
                       PreviewGrid& grid);

// 1 at the borders, falling toward the centre in an ellipse as focus rises; 0.15..1.
float cleanup_weight(std::size_t col, std::size_t row, std::size_t columns, std::size_t rows, float focus);

// The in-grid cells of the 3x3 block around (col, row), centre excluded, in row-major order;
// unused slots hold (-1, -1).
std::array<std::pair<int64_t, int64_t>, 8> neighbor_positions(std::size_t col, std::size_t row,
                                                              std::size_t columns, std::size_t rows);

// Re-derives fg/bg display colours from the indices, each only when its index lies in the palette.
void sync_preview_cell_colors(PreviewCell& cell, const std::vector<PaletteEntry>& palette);

// nullptr for a negative coordinate or a position outside the grid.
const PreviewCell* grid_cell(const PreviewGrid& grid, int64_t col, int64_t row);

}  // namespace tazu
