/*
 * Turns a preview grid into text: 16-colour ANSI built from DOS attribute bytes, 256-colour ANSI
 * built from the cells' palette indices, and plain clipboard text. Each encoder walks rows, then
 * columns, and skips positions where grid.cell gives nothing. The two ANSI encoders emit an escape
 * only when the colour changes from the previous cell, and all three break rows with CR LF only
 * below 80 columns, except that the 16-colour one also breaks below it because it refuses wider
 * grids. The write functions encode first and hand the bytes to write_file_replacing.
 */
#include "app/export_ansi.hpp"

#include <array>

#include "app/atomic_write.hpp"
#include "app/export_bin_xbin.hpp"

namespace tazu {

namespace {

// Maps a 3-bit DOS colour to the ANSI number: DOS 1 (blue) becomes ANSI 4, and DOS 4 (red) becomes
// ANSI 1.
constexpr std::array<uint8_t, 8> ANSI_OF_DOS = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr const char* RESET = "\x1b[0m";

// A code of 0 is written as a space (32).
char stored_char(uint8_t code) { return static_cast<char>(code == 0 ? 32 : code); }

}  // namespace

uint8_t ansi_color_number(uint8_t dos_index) noexcept {
    if (dos_index >= 16) return dos_index;
    // Example: DOS 12 (8|4, bright red) keeps 8 and maps 4 to 1, giving ANSI 9.
    return static_cast<uint8_t>((dos_index & 8) | ANSI_OF_DOS[dos_index & 7]);
}

std::optional<std::string> encode_ansi16(const PreviewGrid& grid) {
    // Wider grids get nothing, which write_ansi16 turns into the column-limit error text.
    if (grid.columns > 80) return std::nullopt;
    std::string out = RESET;
    bool have_attr = false;
    uint8_t last = 0;
    for (std::size_t r = 0; r < grid.rows; ++r) {
        for (std::size_t c = 0; c < grid.columns; ++c) {
            const auto cell = grid.cell(c, r);
            if (!cell) continue;
            // The foreground is in the low nibble and the background in the high nibble, so bit 7
            // is the background's bright bit.
            const uint8_t a = dos_attr_from_preview_cell(cell->fg_index, cell->bg_index);
            if (!have_attr || a != last) {
                // Each sequence starts with 0 to reset, so bold or blink from the previous cell
                // does not carry over.
                std::string sgr = "0";
                // Without iCE colours a bright background can only be shown as blink.
                if (a & 0x80) sgr += ";5";
                if (a & 0x08) sgr += ";1";
                sgr += ";" + std::to_string(30 + ANSI_OF_DOS[a & 7]);
                // Example: attribute 0x1C has foreground 12 and background 1, giving bold, then
                // 30+1 and 40+4, so the output is ESC[0;1;31;44m.
                sgr += ";" + std::to_string(40 + ANSI_OF_DOS[(a >> 4) & 7]);
                out += "\x1b[" + sgr + "m";
                have_attr = true;
                last = a;
            }
            out += stored_char(cell->code);
        }
        // At exactly 80 columns the terminal wraps by itself.
        if (grid.columns != 80) {
            out += "\r\n";
            // After a line break the next row's first cell always re-emits its colour.
            have_attr = false;
        }
    }
    out += RESET;
    return out;
}

std::string encode_ansi256(const PreviewGrid& grid) {
    std::string out = RESET;
    bool have_pair = false;
    uint8_t last_fg = 0, last_bg = 0;
    for (std::size_t r = 0; r < grid.rows; ++r) {
        for (std::size_t c = 0; c < grid.columns; ++c) {
            const auto cell = grid.cell(c, r);
            if (!cell) continue;
            // Indices are compared as stored, and are mapped to ANSI numbers only when written.
            if (!have_pair || cell->fg_index != last_fg || cell->bg_index != last_bg) {
                out += "\x1b[0;38;5;" + std::to_string(ansi_color_number(cell->fg_index)) + ";48;5;" +
                       std::to_string(ansi_color_number(cell->bg_index)) + "m";
                have_pair = true;
                last_fg = cell->fg_index;
                last_bg = cell->bg_index;
            }
            out += stored_char(cell->code);
        }
        // Unlike the 16-colour encoder, grids of 80 columns or wider get no line breaks at all.
        if (grid.columns < 80) {
            out += "\r\n";
            have_pair = false;
        }
    }
    out += RESET;
    return out;
}

std::optional<std::string> write_ansi16(const std::filesystem::path& path, const PreviewGrid& grid) {
    const auto text = encode_ansi16(grid);
    // The grid is refused before any file is touched.
    if (!text) return std::string(ANSI16_COLUMN_LIMIT_ERROR);
    return write_file_replacing(path, *text);
}

std::optional<std::string> write_ansi256(const std::filesystem::path& path, const PreviewGrid& grid) {
    return write_file_replacing(path, encode_ansi256(grid));
}

std::string clipboard_text_from_preview(const PreviewGrid& grid) {
    std::string out;
    for (std::size_t r = 0; r < grid.rows; ++r) {
        for (std::size_t c = 0; c < grid.columns; ++c) {
            const auto cell = grid.cell(c, r);
            if (!cell) continue;
            const unsigned ch = cell->code == 0 ? 32u : cell->code;
            // Codes from 0x80 up become two-byte UTF-8 for U+0080..U+00FF. Example: 0xE9 becomes
            // C3 A9.
            if (ch < 0x80) {
                out += static_cast<char>(ch);
            } else {
                out += static_cast<char>(0xC0 | (ch >> 6));
                out += static_cast<char>(0x80 | (ch & 0x3F));
            }
        }
        if (grid.columns < 80) out += "\r\n";
    }
    return out;
}

}  // namespace tazu
