/*
 * Builds the two built-in 8x16 banks once per process. The CP437 bank is parsed from compiled-in
 * hex text. The XBIN bank starts as a copy of the CP437 bank, then codes 128 to 175 are
 * overwritten with shapes drawn from per-pixel rules. Each bank is a function-local static, so the
 * first caller builds it; the XBIN build reads cp437_font_8x16 first. set_font_glyph and
 * font_glyph copy the 16 row bytes found at offset code * 16.
 */
#include "engine/fonts.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace tazu {
namespace {

constexpr std::string_view CP437_FONT_ASSET =
#include "engine/cp437_font_asset.inc"
    ;

[[noreturn]] void font_fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

bool is_separator(char ch) {
    return ch == ',' || ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' ||
           ch == '\f';
}

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Takes an optional "$", "0x" or "0X" prefix and then any count of hex digits, so leading zeros
// pass ("$0FF" gives 255). A piece that is empty after its prefix fails.
bool parse_hex_byte(std::string_view piece, uint8_t& out) {
    if (piece.starts_with('$')) {
        piece.remove_prefix(1);
    } else if (piece.starts_with("0x") || piece.starts_with("0X")) {
        piece.remove_prefix(2);
    }
    if (piece.empty()) return false;
    unsigned value = 0;
    for (char ch : piece) {
        int d = hex_digit(ch);
        if (d < 0) return false;
        value = value * 16 + static_cast<unsigned>(d);
        // Fails as soon as the running value passes a byte: "$1FF" goes 1, 31, 511 and stops.
        if (value > 255) return false;
    }
    out = static_cast<uint8_t>(value);
    return true;
}

// One lit-pixel rule per generated glyph, in code order from 128.
using PixelRule = std::function<bool(int r, int c)>;

std::vector<PixelRule> xbin_generated_rules() {
    std::vector<PixelRule> rules;
    // The list order is the code order: rule i lights code 128 + i, and the groups below total 48
    // rules.
    for (int n : {2, 4, 6, 8, 10, 12, 14}) rules.push_back([n](int r, int) { return r < n; });
    for (int n : {1, 2, 3, 4, 5, 6, 7}) rules.push_back([n](int, int c) { return c < n; });
    for (int t : {10, 6}) {
        // Rows run 0..15 and columns 0..7, so c is doubled to span the same range as r in the
        // diagonal rules.
        rules.push_back([t](int r, int c) { return r + 2 * c <= t; });
        rules.push_back([t](int r, int c) { return r + 14 - 2 * c <= t; });
        rules.push_back([t](int r, int c) { return 2 * c - r + 15 <= t; });
        rules.push_back([t](int r, int c) { return 29 - r - 2 * c <= t; });
    }
    for (int a : {5, 9, 13, 17}) rules.push_back([a](int r, int c) { return std::abs(r + 2 * c - a) <= 1; });
    for (int b : {9, 5, 1, -3}) rules.push_back([b](int r, int c) { return std::abs(b - r + 2 * c) <= 1; });
    for (int d : {1, 3, 5, 7}) rules.push_back([d](int, int c) { return std::abs(2 * c - 7) <= d; });
    for (int d : {1, 2, 4, 6}) rules.push_back([d](int r, int) { return std::abs(r - 7) <= d; });
    for (int d : {8, 11, 14, 17}) {
        rules.push_back([d](int r, int c) { return std::abs(2 * r - 15) + std::abs(2 * c - 7) <= d; });
    }
    rules.push_back([](int r, int c) { return (c / 2 + r / 4) % 2 == 0; });
    rules.push_back([](int r, int c) { return (r / 2 + c) % 2 == 0; });
    rules.push_back([](int r, int c) { return ((r + 2 * c) / 3) % 2 == 0; });
    rules.push_back([](int r, int c) { return ((32 - r + 2 * c) / 3) % 2 == 0; });
    for (auto [a, b] : {std::pair{4, 6}, std::pair{6, 9}}) {
        rules.push_back([a, b](int r, int c) {
            int dy = 2 * r - 15;
            int dx = 2 * c - 7;
            // dy and dx are twice the offsets from the glyph centre (7.5, 3.5). The test is an
            // ellipse with a half-width of a columns and a half-height of b rows, e.g. 4 by 6 for
            // the first pair.
            return a * a * dy * dy + b * b * dx * dx <= 4 * a * a * b * b;
        });
    }
    return rules;
}

Font8x16 build_xbin_custom_font() {
    Font8x16 font = cp437_font_8x16();
    int code = 128;
    for (const PixelRule& lit : xbin_generated_rules()) {
        GlyphRows rows{};
        for (int r = 0; r < 16; ++r) {
            for (int c = 0; c < 8; ++c) {
                // Column 0 maps to bit 0x80, the leftmost pixel of the row byte.
                if (lit(r, c)) rows[r] = static_cast<uint8_t>(rows[r] | (0x80u >> c));
            }
        }
        set_font_glyph(font, static_cast<uint8_t>(code), rows);
        ++code;
    }
    // A rule list of any other length aborts, so the bank never ends half-generated.
    if (code != 176) font_fatal("XBIN custom font must generate codes 128 to 175");
    return font;
}

}  // namespace

Font8x16 parse_cp437_font_asset(std::string_view text) {
    Font8x16 font{};
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && is_separator(text[pos])) ++pos;
        std::size_t end = pos;
        while (end < text.size() && !is_separator(text[end])) ++end;
        // Only trailing separators remain, so parsing stops.
        if (end == pos) break;
        std::string_view piece = text.substr(pos, end - pos);
        pos = end;
        // Checked before the write, so a 4097th piece aborts instead of writing past the bank.
        if (count == font.size()) font_fatal("CP437 font asset has more than 4096 bytes");
        uint8_t value = 0;
        if (!parse_hex_byte(piece, value)) font_fatal("invalid CP437 font byte");
        font[count++] = value;
    }
    if (count != font.size()) font_fatal("CP437 font asset must contain exactly 4096 bytes");
    return font;
}

const Font8x16& cp437_font_8x16() {
    static const Font8x16 font = parse_cp437_font_asset(CP437_FONT_ASSET);
    return font;
}

const Font8x16& xbin_custom_font_8x16() {
    static const Font8x16 font = build_xbin_custom_font();
    return font;
}

const Font8x16& preview_font_bytes(bool uses_xbin_font) {
    return uses_xbin_font ? xbin_custom_font_8x16() : cp437_font_8x16();
}

void set_font_glyph(Font8x16& font, uint8_t code, const GlyphRows& rows) {
    // The highest code, 255, writes bytes 4080..4095, the last 16 of the 4096-byte bank.
    std::memcpy(font.data() + std::size_t{code} * 16, rows.data(), rows.size());
}

GlyphRows font_glyph(const Font8x16& font, uint8_t code) {
    GlyphRows rows;
    std::memcpy(rows.data(), font.data() + std::size_t{code} * 16, rows.size());
    return rows;
}

}  // namespace tazu
