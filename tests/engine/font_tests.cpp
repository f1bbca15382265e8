/*
 * Tests the two built-in 8x16 fonts and the text asset the CP437 font is parsed from. Each glyph
 * is 16 row bytes, and the high bit is the leftmost pixel: left half block 221 is 0xF0. Fixed
 * glyph rows are spot-checked, along with the committed asset's format and the prefixes the parser
 * accepts. Fatal parse errors are checked by their messages. The XBIN custom font must equal CP437
 * outside codes 128–175 and follow generated shapes inside that range.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/fonts.hpp"

namespace tazu {
namespace {

// Fills all 16 rows, with even rows set to even and odd rows to odd.
GlyphRows repeated(uint8_t even, uint8_t odd) {
    GlyphRows rows;
    for (std::size_t r = 0; r < rows.size(); ++r) rows[r] = (r % 2 == 0) ? even : odd;
    return rows;
}

// The first lit rows get on and the rest off. For example, 220 (lower half) is 7 rows of 0x00 then
// 9 rows of 0xFF.
GlyphRows top_rows(int lit, uint8_t on, uint8_t off) {
    GlyphRows rows;
    for (int r = 0; r < 16; ++r) rows[r] = r < lit ? on : off;
    return rows;
}

struct GlyphCase {
    int code;
    GlyphRows rows;
};

TEST(Cp437Font, IdentifyingGlyphs) {
    const GlyphCase cases[] = {
        {1, {0x00, 0x00, 0x7E, 0x81, 0xA5, 0x81, 0x81, 0xBD, 0x99, 0x81, 0x81, 0x7E, 0, 0, 0, 0}},
        {48, {0x00, 0x00, 0x3C, 0x66, 0xC3, 0xC3, 0xDB, 0xDB, 0xC3, 0xC3, 0x66, 0x3C, 0, 0, 0, 0}},
        {176, repeated(0x11, 0x44)},
        {177, repeated(0x55, 0xAA)},
        {178, repeated(0xDD, 0x77)},
        {219, repeated(0xFF, 0xFF)},
        {220, top_rows(7, 0x00, 0xFF)},
        {223, top_rows(7, 0xFF, 0x00)},
        {221, repeated(0xF0, 0xF0)},
        {222, repeated(0x0F, 0x0F)},
        {0, GlyphRows{}},
        {32, GlyphRows{}},
        {255, GlyphRows{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(font_glyph(cp437_font_8x16(), static_cast<uint8_t>(c.code)), c.rows) << "code " << c.code;
    }
}

// Counting starts at the raw string opener. If that marker is missing, find returns npos, the loop
// never runs and both counts stay 0.
TEST(Cp437Font, CommittedAssetHasTheTextForm) {
    std::ifstream in(std::filesystem::path(TAZU_SOURCE_DIR) / "tazucore/src/engine/cp437_font_asset.inc");
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    EXPECT_NE(s.find("\n$00, $00, $7E, $81, $A5,"), std::string::npos);
    // 4096 literals, a comma after every one but the last.
    std::size_t dollars = 0, commas = 0;
    for (std::size_t i = s.find("R\"CP437FONT("); i < s.size(); ++i) {
        dollars += s[i] == '$';
        commas += s[i] == ',';
    }
    EXPECT_EQ(dollars, 4096u);
    EXPECT_EQ(commas, 4095u);
}

// Writes count bytes as prefix plus two uppercase hex digits, each followed by ", " or by ",\n"
// after every 16th. The i % font.size() index cycles through the font, so counts above 4096 repeat
// from the start.
std::string asset_text(const Font8x16& font, const char* prefix, std::size_t count) {
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < count; ++i) {
        uint8_t b = font[i % font.size()];
        s += prefix;
        s += hex[b >> 4];
        s += hex[b & 15];
        s += (i % 16 == 15) ? ",\n" : ", ";
    }
    return s;
}

// Accepted forms: "$", "0x", "0X" or no prefix. Whitespace and empty comma pieces before or after
// the bytes are skipped.
TEST(Cp437Font, ParserAcceptsEveryPrefixAndSkipsEmptyPieces) {
    const Font8x16& font = cp437_font_8x16();
    EXPECT_EQ(parse_cp437_font_asset(asset_text(font, "$", 4096)), font);
    EXPECT_EQ(parse_cp437_font_asset(asset_text(font, "0x", 4096)), font);
    EXPECT_EQ(parse_cp437_font_asset("  ,,\t" + asset_text(font, "0X", 4096) + " ,\n"), font);
    EXPECT_EQ(parse_cp437_font_asset(asset_text(font, "", 4096)), font);
}

// 4095 bytes is too few and 4097 too many. The last three inputs each hold 4096 pieces, so only
// the bad first piece can stop them: a non-hex digit, nothing after the prefix, or a value above a
// byte.
TEST(Cp437FontDeathTest, MalformedAssetsStopWithTheirTexts) {
    const Font8x16& font = cp437_font_8x16();
    EXPECT_DEATH(parse_cp437_font_asset(asset_text(font, "$", 4095)),
                 "CP437 font asset must contain exactly 4096 bytes");
    EXPECT_DEATH(parse_cp437_font_asset(asset_text(font, "$", 4097)),
                 "CP437 font asset has more than 4096 bytes");
    EXPECT_DEATH(parse_cp437_font_asset("$G0, " + asset_text(font, "$", 4095)), "invalid CP437 font byte");
    EXPECT_DEATH(parse_cp437_font_asset("$, " + asset_text(font, "$", 4095)), "invalid CP437 font byte");
    EXPECT_DEATH(parse_cp437_font_asset("$100, " + asset_text(font, "$", 4095)), "invalid CP437 font byte");
}

// Glyphs must match CP437 outside codes 128–175 and differ for every code inside that range.
// preview_font_bytes hands back the same font objects, not copies.
TEST(XbinCustomFont, DiffersFromCp437ExactlyInTheGeneratedCodes) {
    const Font8x16& cp437 = cp437_font_8x16();
    const Font8x16& xbin = xbin_custom_font_8x16();
    for (int code = 0; code < 256; ++code) {
        bool same = font_glyph(cp437, static_cast<uint8_t>(code)) == font_glyph(xbin, static_cast<uint8_t>(code));
        EXPECT_EQ(same, code < 128 || code > 175) << "code " << code;
    }
    EXPECT_EQ(&preview_font_bytes(true), &xbin);
    EXPECT_EQ(&preview_font_bytes(false), &cp437);
}

TEST(XbinCustomFont, GeneratedGlyphsFollowTheirRules) {
    // Top bars 128–134 light N = 2, 4, …, 14 rows, and left bars 135–141 light N = 1 to 7 columns.
    const GlyphCase cases[] = {
        {128, top_rows(2, 0xFF, 0x00)},                    // top bar N = 2
        {131, top_rows(8, 0xFF, 0x00)},                    // top bar N = 8
        {134, top_rows(14, 0xFF, 0x00)},                   // top bar N = 14
        {135, repeated(0x80, 0x80)},                       // left bar N = 1
        {138, repeated(0xF0, 0xF0)},                       // left bar N = 4
        {141, repeated(0xFE, 0xFE)},                       // left bar N = 7
        {142, {0xFC, 0xF8, 0xF8, 0xF0, 0xF0, 0xE0, 0xE0, 0xC0, 0xC0, 0x80, 0x80, 0, 0, 0, 0, 0}},
        {143, {0x3F, 0x1F, 0x1F, 0x0F, 0x0F, 0x07, 0x07, 0x03, 0x03, 0x01, 0x01, 0, 0, 0, 0, 0}},
        {144, {0, 0, 0, 0, 0, 0x80, 0x80, 0xC0, 0xC0, 0xE0, 0xE0, 0xF0, 0xF0, 0xF8, 0xF8, 0xFC}},
        {145, {0, 0, 0, 0, 0, 0x01, 0x01, 0x03, 0x03, 0x07, 0x07, 0x0F, 0x0F, 0x1F, 0x1F, 0x3F}},
        {146, {0xF0, 0xE0, 0xE0, 0xC0, 0xC0, 0x80, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}},  // T = 6
        {150, {0x30, 0x20, 0x60, 0x40, 0xC0, 0x80, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}},  // a = 5
        {157, {0x60, 0x20, 0x30, 0x10, 0x18, 0x08, 0x0C, 0x04, 0x06, 0x02, 0x03, 0x01, 0x01, 0, 0, 0}},  // b = -3
        {158, repeated(0x18, 0x18)},                       // vertical band D = 1
        {161, repeated(0xFF, 0xFF)},                       // D = 7 lights everything
        {162, {0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0}},
        {166, {0, 0, 0, 0, 0x18, 0x3C, 0x7E, 0xFF, 0xFF, 0x7E, 0x3C, 0x18, 0, 0, 0, 0}},  // diamond D = 8
        {170, {0xCC, 0xCC, 0xCC, 0xCC, 0x33, 0x33, 0x33, 0x33, 0xCC, 0xCC, 0xCC, 0xCC, 0x33, 0x33, 0x33, 0x33}},
        {171, {0xAA, 0xAA, 0x55, 0x55, 0xAA, 0xAA, 0x55, 0x55, 0xAA, 0xAA, 0x55, 0x55, 0xAA, 0xAA, 0x55, 0x55}},
        {174, {0, 0, 0x3C, 0x7E, 0x7E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7E, 0x7E, 0x3C, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(font_glyph(xbin_custom_font_8x16(), static_cast<uint8_t>(c.code)), c.rows) << "code " << c.code;
    }
}

}  // namespace
}  // namespace tazu
