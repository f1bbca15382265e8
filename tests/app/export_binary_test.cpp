/*
 * Checks the BIN and XBIN encoders against exact bytes. BIN is only code and attribute pairs. XBIN
 * is an 11-byte header, a 48-byte palette in 6-bit form, a 4096-byte font bank and then the same
 * cell pairs, so cells always start at offset 4155. For depth 2, 256-colour grids first pass
 * through reduce_ansi256_palette, which ranks the used indices into 16 slots and sends each
 * remaining index to the nearest slot. color256 and cell256 build cells whose colours follow the
 * 256 palette, so the reduced palette can be predicted.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/export_bin_xbin.hpp"
#include "export_fixtures.hpp"

namespace tazu {
namespace {

using namespace tazu::testing;

// Unwraps the byte vector from encode_xbin. If the encoder returns its error string instead, the
// expectation fails and std::get then throws std::bad_variant_access, which ends the test.
std::vector<uint8_t> xbin_bytes(const PreviewGrid& g, uint8_t depth) {
    auto encoded = encode_xbin(g, depth);
    EXPECT_TRUE(std::holds_alternative<std::vector<uint8_t>>(encoded));
    return std::get<std::vector<uint8_t>>(encoded);
}

// The attribute holds the background's low four bits high and the foreground's low four bits low:
// fg 0x1C and bg 0x23 keep 0xC and 0x3, giving 0x3C.
TEST(DosAttr, PacksLowNibbles) {
    EXPECT_EQ(dos_attr_from_preview_cell(15, 15), 0xFF);
    EXPECT_EQ(dos_attr_from_preview_cell(1, 4), 0x41);
    EXPECT_EQ(dos_attr_from_preview_cell(0x1C, 0x23), 0x3C);
}

// BIN has no header. Each cell is its code followed by its attribute, and code 0 is written as 32
// (a space), so 100 x 40 cells come to exactly 8000 bytes.
TEST(Bin, TinyGridExactBytesAndSize) {
    PreviewGrid g;
    g.columns = 2;
    g.rows = 1;
    g.cells = {cell16('A', 14, 1), cell16(0, 7, 12)};
    EXPECT_EQ(encode_bin(g), (std::vector<uint8_t>{'A', 0x1E, 32, 0xC7}));
    EXPECT_EQ(encode_bin(uniform_grid(100, 40, cell16('x', 7, 0))).size(), 8000u);
}

TEST(Xbin, HeaderPaletteFontAndCellsOfATinyGrid) {
    PreviewGrid g;
    g.columns = 3;
    g.rows = 2;
    g.cells = {cell16('A', 14, 1), cell16(0, 7, 0), cell16(219, 4, 2),
               cell16('B', 15, 7), cell16('C', 0, 3), cell16(176, 9, 6)};
    const auto bytes = xbin_bytes(g, 0);
    // 11 header bytes, 48 palette bytes (16 colours x 3) and a 4096-byte font put the first cell
    // at offset 4155, and 6 cells add 12 bytes.
    ASSERT_EQ(bytes.size(), 4155u + 12u);
    // Magic and 0x1A, then width 3 and height 2 as little-endian 16-bit values, font height 16,
    // and flags 0x03 (palette and font present).
    const std::vector<uint8_t> header = {'X', 'B', 'I', 'N', 0x1A, 3, 0, 2, 0, 16, 0x03};
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
    // The VGA colours in 6-bit form (0 to 63). Slot 6 is 42,21,0, not 42,42,0.
    const uint8_t palette6[16][3] = {{0, 0, 0},   {0, 0, 42},  {0, 42, 0},  {0, 42, 42},  {42, 0, 0},  {42, 0, 42},
                                     {42, 21, 0}, {42, 42, 42}, {21, 21, 21}, {21, 21, 63}, {21, 63, 21},
                                     {21, 63, 63}, {63, 21, 21}, {63, 21, 63}, {63, 63, 21}, {63, 63, 63}};
    for (int k = 0; k < 16; ++k)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(bytes[11 + 3 * k + c], palette6[k][c]) << k;
    const FontBank& font = preview_font_bytes(false);
    EXPECT_TRUE(std::equal(font.begin(), font.end(), bytes.begin() + 59));
    // Depth 0 writes each cell's DOS attribute directly, for example fg 9 with bg 6 gives 0x69,
    // and code 0 becomes a space.
    const std::vector<uint8_t> cells = {'A', 0x1E, 32, 0x07, 219, 0x24, 'B', 0x7F, 'C', 0x30, 176, 0x69};
    EXPECT_TRUE(std::equal(cells.begin(), cells.end(), bytes.begin() + 4155));
}

TEST(Xbin, SizeAndNonBlinkFlag) {
    PreviewGrid g = uniform_grid(100, 40, cell16('x', 7, 7));
    auto bytes = xbin_bytes(g, 1);
    EXPECT_EQ(bytes.size(), 4155u + 8000u);
    EXPECT_EQ(bytes[5], 100);
    EXPECT_EQ(bytes[7], 40);
    EXPECT_EQ(bytes[10], 0x03);
    // Only the index changes here, while the colour stays VGA grey. A background index of 8 or
    // more, even in the last of the 4000 cells, adds the non-blink bit 0x08 to the flags.
    g.cells[3999].bg_index = 8;
    EXPECT_EQ(xbin_bytes(g, 1)[10], 0x0B);
}

TEST(Xbin, UsesTheGridsOwnFontOrTheBuiltInXbinFont) {
    PreviewGrid g = uniform_grid(1, 1, cell16(130, 7, 0));
    // With uses_xbin_font set and no font of its own, the grid gets the built-in XBIN bank. A bank
    // set on the grid replaces it.
    g.uses_xbin_font = true;
    const FontBank& builtin = preview_font_bytes(true);
    auto bytes = xbin_bytes(g, 1);
    EXPECT_TRUE(std::equal(builtin.begin(), builtin.end(), bytes.begin() + 59));
    auto user = std::make_shared<FontBank>();
    // i * 7 + 3 wraps modulo 256.
    for (std::size_t i = 0; i < user->size(); ++i) (*user)[i] = uint8_t(i * 7 + 3);
    g.font = user;
    bytes = xbin_bytes(g, 1);
    EXPECT_TRUE(std::equal(user->begin(), user->end(), bytes.begin() + 59));
}

TEST(Xbin, RefusesDimensionsTheHeaderCannotHold) {
    PreviewGrid g;
    // Width and height are 16-bit header fields, so 65536 columns is refused with an error string.
    // Rows 0 keeps the cell list empty, so only the bound is under test.
    g.columns = 65536;
    g.rows = 0;
    EXPECT_TRUE(std::holds_alternative<std::string>(encode_xbin(g, 1)));
    g.columns = 65535;
    EXPECT_FALSE(std::holds_alternative<std::string>(encode_xbin(g, 1)));
}

// A 256-colour cell whose display colours are those of the 256 palette.
PackedColor color256(uint8_t index) {
    // Indices 0 to 15 take the VGA colours.
    if (index < 16) return vga_color(index);
    // 232 to 255 are greys starting at 8 in steps of 10, so 244 gives 128,128,128.
    if (index >= 232) {
        const uint8_t v = uint8_t(8 + 10 * (index - 232));
        return rgba(v, v, v);
    }
    // 16 to 231 form a 6x6x6 cube with levels 0, 95, 135, 175, 215 and 255. 196 gives i = 180,
    // digits 5,0,0, so FF0000; 50 gives digits 0,5,4, so 0,255,215.
    const int i = index - 16;
    auto level = [](int k) { return uint8_t(k == 0 ? 0 : 55 + 40 * k); };
    return rgba(level(i / 36), level((i / 6) % 6), level(i % 6));
}

// Fields in order: fg colour, bg colour, code, fg index, bg index.
PreviewCell cell256(uint8_t code, uint8_t fg, uint8_t bg) { return {color256(fg), color256(bg), code, fg, bg}; }

Rgb8 rgb(PackedColor c) { return unpack_rgb(c); }

TEST(Reduce256, OneForegroundOneBackgroundFillsTheRestWithVga) {
    const PreviewGrid g = uniform_grid(4, 3, cell256('x', 3, 200));
    const ReducedPalette p = reduce_ansi256_palette(g.cells);
    // Slot 0 goes to the most used index. 3 is the foreground of all 12 cells and ranks above
    // background 200, since a foreground use weighs twice a background use (the counts in the
    // tests below follow from this).
    EXPECT_EQ(p.colors[0], rgb(color256(3)));
    EXPECT_EQ(p.colors[1], rgb(color256(200)));
    // Each slot left over takes the VGA colour of its own number.
    for (int k = 2; k < 16; ++k) EXPECT_EQ(p.colors[k], rgb(vga_color(uint8_t(k)))) << k;
    // The filler slot 3 carries index 3 too and, coming later, wins the map.
    EXPECT_EQ(p.slot_of_index.at(3), 3);
    EXPECT_EQ(p.slot_of_index.at(200), 1);
    const auto bytes = xbin_bytes(g, 2);
    // Foreground index 3 maps to slot 3 and background 200 to slot 1, giving attribute 0x13.
    // Background slot 1 is below 8, so no non-blink flag is set.
    for (std::size_t i = 0; i < g.cells.size(); ++i) EXPECT_EQ(bytes[4155 + 2 * i + 1], 0x13);
    EXPECT_EQ(bytes[10], 0x03);
}

TEST(Reduce256, TwentyIndicesTopSixteenKeepColoursTheRestTakeTheNearest) {
    // fg i with bg i counts 3 (i = 4..15); fg 0..3 count 2; the four background-only
    // indices count 1 and rank 17th to 20th.
    PreviewGrid g;
    g.columns = 16;
    g.rows = 1;
    const uint8_t extra[4] = {196, 21, 231, 244};
    // Cells 0 to 3 use the extra indices as backgrounds behind foregrounds 0 to 3, and every other
    // cell uses i for both.
    for (int i = 0; i < 16; ++i) g.cells.push_back(cell256('x', uint8_t(i), i < 4 ? extra[i] : uint8_t(i)));
    const ReducedPalette p = reduce_ansi256_palette(g.cells);
    // Counts tie within each group, so ranking falls back to index: 4..15 fill slots 0..11 and
    // 0..3 fill slots 12..15.
    for (int i = 4; i < 16; ++i) EXPECT_EQ(p.slot_of_index.at(uint8_t(i)), i - 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.slot_of_index.at(uint8_t(i)), 12 + i);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p.colors[p.slot_of_index.at(uint8_t(i))], rgb(vga_color(uint8_t(i))));
    // Indices outside the top sixteen take the slot with the nearest colour. For 244 (grey 128),
    // AAAAAA is 42 away per channel and 555555 is 43 away.
    EXPECT_EQ(p.slot_of_index.at(196), 0);   // FF0000 -> AA0000 (index 4)
    EXPECT_EQ(p.slot_of_index.at(21), 13);   // 0000FF -> 0000AA (index 1)
    EXPECT_EQ(p.slot_of_index.at(231), 11);  // FFFFFF -> index 15, exact
    EXPECT_EQ(p.slot_of_index.at(244), 3);   // grey 128 -> AAAAAA (index 7) beats 555555
}

TEST(Reduce256, EqualCountsRankByIndexAndNearestTieTakesTheFirstSlot) {
    // 17 indices with equal counts: 0..15 foreground-and-background pairs and
    // index 16 likewise; ranking by index leaves 16 out, which is pure black
    // (00 00 00) and ties exactly with slot 0 (index 0, black).
    PreviewGrid g;
    g.columns = 17;
    g.rows = 1;
    for (int i = 0; i <= 16; ++i) g.cells.push_back(cell256('x', uint8_t(i), uint8_t(i)));
    const ReducedPalette p = reduce_ansi256_palette(g.cells);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(p.slot_of_index.at(uint8_t(i)), i);
    EXPECT_EQ(p.slot_of_index.at(16), 0);
}

TEST(Reduce256, FirstSeenColourIsRemembered) {
    PreviewGrid g;
    g.columns = 2;
    g.rows = 1;
    // The cells carry arbitrary colours, and each palette slot takes the colour from where its
    // index first appears, not from the 256 palette.
    g.cells = {{rgba(1, 2, 3), rgba(4, 5, 6), 'x', 50, 60}, {rgba(9, 9, 9), rgba(7, 7, 7), 'x', 60, 50}};
    const ReducedPalette p = reduce_ansi256_palette(g.cells);
    // 50 and 60 both count 3; 50 ranks first by index. 60 was first seen as a background.
    EXPECT_EQ(p.colors[0], (Rgb8{1, 2, 3}));
    EXPECT_EQ(p.colors[1], (Rgb8{4, 5, 6}));
}

TEST(Xbin, TwoFiftySixTargetSetsNonBlinkFromTheReducedAttribute) {
    // 100 counts 5, 101..108 count 3, 50 counts 1 and lands in slot 9.
    PreviewGrid g;
    g.columns = 10;
    g.rows = 1;
    for (int i = 0; i < 9; ++i) g.cells.push_back(cell256('x', uint8_t(100 + i), uint8_t(100 + i)));
    g.cells.push_back(cell256('y', 100, 50));
    const auto bytes = xbin_bytes(g, 2);
    // Index 50 lands in slot 9, a background slot of 8 or more, so the flags gain 0x08. Cell 9's
    // attribute is slot 9 high and slot 0 (index 100) low, which is 0x90.
    EXPECT_EQ(bytes[10], 0x0B);
    EXPECT_EQ(bytes[4155 + 2 * 9], 'y');
    EXPECT_EQ(bytes[4155 + 2 * 9 + 1], 0x90);
    EXPECT_EQ(bytes[4155 + 2 * 1 + 1], 0x11);
    // Slot 9 carries index 50's colour in 6-bit form.
    const Rgb8 c50 = rgb(color256(50));
    // Index 50 is 0,255,215 and is stored as 0,63,53. Slot 9 starts 27 bytes into the palette.
    EXPECT_EQ(bytes[11 + 27], c50[0] >> 2);
    EXPECT_EQ(bytes[11 + 28], c50[1] >> 2);
    EXPECT_EQ(bytes[11 + 29], c50[2] >> 2);
}

TEST(XbinStatus, ThreeSavedTexts) {
    PreviewGrid g = uniform_grid(1, 1, cell16('x', 7, 0));
    // Depth 2 appends the reduction note, and a grid that uses the XBIN font names the custom font
    // instead.
    EXPECT_EQ(xbin_saved_status(g, 1, "/t/a.xb"), "Saved XBIN: /t/a.xb");
    EXPECT_EQ(xbin_saved_status(g, 2, "/t/a.xb"), "Saved XBIN: /t/a.xb (ANSI-256 reduced to a custom 16-color palette)");
    g.uses_xbin_font = true;
    EXPECT_EQ(xbin_saved_status(g, 1, "/t/a.xb"), "Saved XBIN with custom font: /t/a.xb");
}

}  // namespace
}  // namespace tazu

namespace tazu {
namespace {

using namespace tazu::testing;

TEST(BinaryExports, EmptyAndLargestGrids) {
    const PreviewGrid empty;
    // An empty grid gives no BIN bytes, and at depth 0 or 2 an XBIN made only of header, palette
    // and font.
    EXPECT_TRUE(encode_bin(empty).empty());
    for (uint8_t depth : {0, 2}) {
        auto e = encode_xbin(empty, depth);
        ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(e));
        EXPECT_EQ(std::get<std::vector<uint8_t>>(e).size(), 4155u);
    }
    // Fields in order: colours 0 and 0, code 0, fg index 100, bg index 200.
    const PreviewGrid big = uniform_grid(500, 500, PreviewCell{0, 0, 0, 100, 200});
    EXPECT_EQ(encode_bin(big).size(), 500000u);
    auto x = encode_xbin(big, 2);
    ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(x));
    const auto& bytes = std::get<std::vector<uint8_t>>(x);
    ASSERT_EQ(bytes.size(), 4155u + 500000u);
    // 500 is 0x01F4, stored low byte first.
    EXPECT_EQ(bytes[5] | (bytes[6] << 8), 500);
    EXPECT_EQ(bytes[7] | (bytes[8] << 8), 500);
    // Code 0 is written as a space.
    EXPECT_EQ(bytes[4155], 32);
    EXPECT_EQ(bytes[4156], 0x10);  // fg slot 0, bg slot 1
}

}  // namespace
}  // namespace tazu
