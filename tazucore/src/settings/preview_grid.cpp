/*
 * Builds a fixed 40 by 16 placeholder grid. Each cell takes a byte from a repeating diagonal
 * filler, three text spans overwrite parts of rows 2, 6 and 10, and colour indices cycle in blocks
 * of 5 columns by 3 rows. Colours come from MOCK_RICH_COLORS when the profile's colour_depth is 2
 * or more, and from VGA16_RGB otherwise.
 */
#include "settings/preview_grid.hpp"

#include <array>
#include <string_view>

#include "settings/palette.hpp"

namespace tazu {

namespace {

constexpr std::array<uint8_t, 8> MOCK_FILLER{0x23, 0x40, 0x25, 0x2A, 0x2B, 0x3A, 0x2E, 0x20};

// The eight colours of the 256-colour placeholder.
constexpr std::array<Rgb8, 8> MOCK_RICH_COLORS{{
    {0x16, 0x1C, 0x2E}, {0x1F, 0x6F, 0xFF}, {0x32, 0xD7, 0x4B}, {0xFF, 0xB0, 0x20},
    {0xFF, 0x5E, 0x5B}, {0xFF, 0x4D, 0xBE}, {0x00, 0xD9, 0xFF}, {0xFF, 0xFF, 0xFF},
}};

// A text over columns [first, first + width): the text's bytes, then spaces; longer text is cut.
struct TextSpan {
    std::size_t row;
    std::size_t first;
    std::size_t width;
    std::string_view text;
};

}  // namespace

PreviewGrid mock_preview(const OutputProfile& profile) {
    const TextSpan spans[] = {
        {2, 4, 16, "TAZUKELVARON"},
        {6, 5, 25, "BBS READY TARGET PREVIEW"},
        {10, 7, 19, profile.label},
    };
    const bool rich = profile.color_depth >= 2;

    PreviewGrid grid;
    grid.columns = MOCK_PREVIEW_COLUMNS;
    grid.rows = MOCK_PREVIEW_ROWS;
    grid.cells.reserve(MOCK_PREVIEW_COLUMNS * MOCK_PREVIEW_ROWS);
    for (std::size_t r = 0; r < MOCK_PREVIEW_ROWS; ++r) {
        for (std::size_t c = 0; c < MOCK_PREVIEW_COLUMNS; ++c) {
            // Offsetting by two per row makes the pattern run diagonally: cell (3, 1) takes
            // MOCK_FILLER[(3 + 2) % 8], which is MOCK_FILLER[5].
            uint8_t code = MOCK_FILLER[(c + 2 * r) % MOCK_FILLER.size()];
            for (const TextSpan& s : spans) {
                if (s.row != r || c < s.first || c >= s.first + s.width) continue;
                const std::size_t k = c - s.first;
                // Past the end of its text a span writes spaces, so the label row always clears
                // columns 7 to 25, and a longer label is cut at column 25.
                code = k < s.text.size() ? static_cast<uint8_t>(s.text[k]) : uint8_t(' ');
            }
            const auto fg_index = static_cast<uint8_t>((c / 5 + r / 3) % 8);
            // The background index is three steps further round the same eight colours, so it
            // never equals the foreground index: fg 6 gives bg 1.
            const auto bg_index = static_cast<uint8_t>((fg_index + 3) % 8);
            const Rgb8& fg = rich ? MOCK_RICH_COLORS[fg_index] : VGA16_RGB[fg_index];
            const Rgb8& bg = rich ? MOCK_RICH_COLORS[bg_index] : VGA16_RGB[bg_index];
            grid.cells.push_back({pack_rgba(fg), pack_rgba(bg), code, fg_index, bg_index});
        }
    }
    return grid;
}

}  // namespace tazu
