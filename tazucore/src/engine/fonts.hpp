// The two built-in 8x16 bitmap fonts: the IBM VGA code page 437 set and the
// XBIN custom font whose codes 128..175 hold generated shapes for Mode 4.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "settings/types.hpp"

namespace tazu {

// 256 glyphs x 16 row bytes, top row first, most significant bit leftmost.
using Font8x16 = FontBank;
using GlyphRows = std::array<uint8_t, 16>;

// Parses the "$XX, $XX, ..." text form of a 4096-byte bank. The asset is
// compiled in, so a malformed one is a build fault: print and abort.
Font8x16 parse_cp437_font_asset(std::string_view text);

// Built on first use, once per process, read-only afterwards.
const Font8x16& cp437_font_8x16();
const Font8x16& xbin_custom_font_8x16();

// The built-in bank that draws a grid without a font of its own.
const Font8x16& preview_font_bytes(bool uses_xbin_font);

void set_font_glyph(Font8x16& font, uint8_t code, const GlyphRows& rows);
GlyphRows font_glyph(const Font8x16& font, uint8_t code);

}  // namespace tazu
