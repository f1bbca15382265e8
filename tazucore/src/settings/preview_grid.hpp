// The converted art: a row-major grid of CP437 cells with display colours and palette indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "settings/profiles.hpp"
#include "settings/types.hpp"

namespace tazu {

struct PreviewCell {
    PackedColor fg = 0;  // display colour, alpha in the top byte
    PackedColor bg = 0;
    uint8_t code = 0;  // CP437 code, or an XBIN font glyph for Mode 4 results
    uint8_t fg_index = 0;
    uint8_t bg_index = 0;

    friend bool operator==(const PreviewCell&, const PreviewCell&) = default;
};

// columns * rows, or nothing when the product does not fit in a size_t.
inline std::optional<std::size_t> checked_cell_count(std::size_t columns, std::size_t rows) noexcept {
    std::size_t n = 0;
    if (__builtin_mul_overflow(columns, rows, &n)) return std::nullopt;
    return n;
}

// Producers keep cells.size() == columns * rows; readers go through cell(), which also copes with a
// grid that breaks that rule. Copies share the font bank, never duplicate it.
struct PreviewGrid {
    std::vector<PreviewCell> cells;
    std::size_t columns = 0;
    std::size_t rows = 0;
    SharedFontBank font;          // the user font of a Mode 4 result, else null
    bool uses_xbin_font = false;  // codes address the XBIN font rather than CP437

    // Position of (column, row) in cells, or nothing when it is outside the grid or the list.
    std::optional<std::size_t> index_of(std::size_t column, std::size_t row) const noexcept {
        if (column >= columns || row >= rows) return std::nullopt;
        std::size_t i = 0;
        if (__builtin_mul_overflow(row, columns, &i) || __builtin_add_overflow(i, column, &i)) return std::nullopt;
        if (i >= cells.size()) return std::nullopt;
        return i;
    }
    const PreviewCell* cell(std::size_t column, std::size_t row) const noexcept {
        const auto i = index_of(column, row);
        return i ? &cells[*i] : nullptr;
    }
    PreviewCell* cell(std::size_t column, std::size_t row) noexcept {
        const auto i = index_of(column, row);
        return i ? &cells[*i] : nullptr;
    }
};

inline constexpr std::size_t MOCK_PREVIEW_COLUMNS = 40;
inline constexpr std::size_t MOCK_PREVIEW_ROWS = 16;

// The 40 x 16 placeholder: product name, tag line and the profile's label over a filler pattern,
// coloured by the profile's colour depth. Depends on the profile only.
PreviewGrid mock_preview(const OutputProfile& profile);

}  // namespace tazu
