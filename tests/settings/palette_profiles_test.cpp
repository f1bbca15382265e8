/*
 * Tests the palettes, the output-profile table and the mock preview grid: the 16-colour VGA table
 * and the 256-entry table built on it, the six profile rows with clamped lookup, the exact text
 * and colours of each profile's 40x16 mock preview, bounds-checked cell access, and font sharing
 * between copies. The preview checks lean on the palette, since each cell's colour must be the
 * packed VGA or rich colour for its index.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "settings/palette.hpp"
#include "settings/preview_grid.hpp"
#include "settings/profiles.hpp"

namespace tazu {
namespace {

// Checks one entry's index, channels and bright flag, and that its packed rgba equals pack_rgba of
// the same channels; the index is streamed into each message so a failure names the entry.
void expect_entry(const PaletteEntry& e, std::size_t index, uint8_t r, uint8_t g, uint8_t b, bool bright) {
    EXPECT_EQ(e.index, index);
    EXPECT_EQ(e.r, r) << index;
    EXPECT_EQ(e.g, g) << index;
    EXPECT_EQ(e.b, b) << index;
    EXPECT_EQ(e.bright, bright) << index;
    EXPECT_EQ(e.rgba, pack_rgba(r, g, b)) << index;
}

TEST(Palette, Vga16InDosOrder) {
    const auto p = vga16_palette();
    ASSERT_EQ(p.size(), 16u);
    expect_entry(p[0], 0, 0, 0, 0, false);
    expect_entry(p[1], 1, 0, 0, 0xAA, false);
    expect_entry(p[4], 4, 0xAA, 0, 0, false);
    expect_entry(p[6], 6, 0xAA, 0x55, 0x00, false);  // brown
    expect_entry(p[7], 7, 0xAA, 0xAA, 0xAA, false);
    expect_entry(p[8], 8, 0x55, 0x55, 0x55, true);
    expect_entry(p[9], 9, 0x55, 0x55, 0xFF, true);
    expect_entry(p[14], 14, 0xFF, 0xFF, 0x55, true);
    expect_entry(p[15], 15, 0xFF, 0xFF, 0xFF, true);
    // Packed display colour: bytes r, g, b, 255 in memory order.
    uint8_t bytes[4];
    // Copying the packed value into bytes reads its memory layout directly, so the check holds
    // whatever the host byte order.
    std::memcpy(bytes, &p[6].rgba, 4);
    EXPECT_EQ(bytes[0], 0xAA);
    EXPECT_EQ(bytes[1], 0x55);
    EXPECT_EQ(bytes[2], 0x00);
    EXPECT_EQ(bytes[3], 0xFF);
}

TEST(Palette, ChosenByColourDepth) {
    // Depths 0 and 1 give exactly the VGA table; each higher depth tested gives 256 entries whose
    // first 16 are that table.
    EXPECT_EQ(palette_for_profile(0), vga16_palette());
    EXPECT_EQ(palette_for_profile(1), vga16_palette());
    for (uint8_t depth : {uint8_t(2), uint8_t(3), uint8_t(255)}) {
        const auto p = palette_for_profile(depth);
        ASSERT_EQ(p.size(), 256u);
        for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(p[i], vga16_palette()[i]);
        expect_entry(p[16], 16, 0, 0, 0, false);
        expect_entry(p[17], 17, 0, 0, 0x5F, false);
        // Index 110 is cube position (2, 3, 4) by 16 + 36*r + 6*g + b; with level 1 at 0x5F as
        // index 17 shows, levels 2, 3 and 4 give 135, 175 and 215.
        expect_entry(p[16 + 36 * 2 + 6 * 3 + 4], 16 + 36 * 2 + 6 * 3 + 4, 135, 175, 215, false);
        expect_entry(p[231], 231, 0xFF, 0xFF, 0xFF, false);
        // The grey run starts at 8 and rises by 10 per index, so index 255 is 8 + 23*10 = 238
        // (0xEE).
        expect_entry(p[232], 232, 8, 8, 8, false);
        expect_entry(p[233], 233, 18, 18, 18, false);
        expect_entry(p[255], 255, 0xEE, 0xEE, 0xEE, false);
        for (std::size_t i = 0; i < p.size(); ++i) {
            EXPECT_EQ(p[i].index, i);
            EXPECT_EQ(packed_alpha(p[i].rgba), 0xFF);
            // Only indices 8 to 15 are bright, so cube and grey entries are never flagged bright
            // even when lighter.
            EXPECT_EQ(p[i].bright, i >= 8 && i < 16);
        }
    }
}

TEST(Profiles, RowsAndClamping) {
    // Each row's background depth equals its colour depth; id, description and reserved_c are
    // checked only in spot cases.
    ASSERT_EQ(OUTPUT_PROFILES.size(), 6u);
    const char* labels[] = {"DOS ANSI", "iCE ANSI", "ANSI 256", "BinaryText", "XBIN", "AVATAR"};
    const uint8_t depths[] = {0, 1, 2, 1, 1, 0};
    const uint8_t kinds[] = {0, 0, 0, 1, 2, 3};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(OUTPUT_PROFILES[i].label, labels[i]);
        EXPECT_EQ(OUTPUT_PROFILES[i].color_depth, depths[i]);
        EXPECT_EQ(OUTPUT_PROFILES[i].background_depth, depths[i]);
        EXPECT_EQ(OUTPUT_PROFILES[i].kind, kinds[i]);
        EXPECT_EQ(OUTPUT_PROFILES[i].reserved_b, 1);
        EXPECT_EQ(output_profile(i), OUTPUT_PROFILES[i]);
    }
    EXPECT_EQ(OUTPUT_PROFILES[2].reserved_c, 1);
    EXPECT_EQ(OUTPUT_PROFILES[5].reserved_c, 0);
    EXPECT_EQ(OUTPUT_PROFILES[3].id, "bin");
    EXPECT_EQ(OUTPUT_PROFILES[4].description,
              "Binary text with palette and font extension room for advanced viewers.");
    // Lookups past the end clamp to the last row, even for SIZE_MAX, rather than failing.
    EXPECT_EQ(output_profile(6).label, "AVATAR");
    EXPECT_EQ(output_profile(SIZE_MAX).label, "AVATAR");
    EXPECT_EQ(clamp_output_profile_index(99), 5u);
}

// Filler "#@%*+:. " shifted two places a row; text in rows 2, 6 and 10.
const std::vector<std::string> DOS_ANSI_TEXT = {
    "#@%*+:. #@%*+:. #@%*+:. #@%*+:. #@%*+:. ",
    "%*+:. #@%*+:. #@%*+:. #@%*+:. #@%*+:. #@",
    "+:. TAZUKELVARON    #@%*+:. #@%*+:. #@%*",
    ". #@%*+:. #@%*+:. #@%*+:. #@%*+:. #@%*+:",
    "#@%*+:. #@%*+:. #@%*+:. #@%*+:. #@%*+:. ",
    "%*+:. #@%*+:. #@%*+:. #@%*+:. #@%*+:. #@",
    "+:. #BBS READY TARGET PREVIEW %*+:. #@%*",
    ". #@%*+:. #@%*+:. #@%*+:. #@%*+:. #@%*+:",
    "#@%*+:. #@%*+:. #@%*+:. #@%*+:. #@%*+:. ",
    "%*+:. #@%*+:. #@%*+:. #@%*+:. #@%*+:. #@",
    "+:. #@%DOS ANSI           . #@%*+:. #@%*",
    ". #@%*+:. #@%*+:. #@%*+:. #@%*+:. #@%*+:",
    "#@%*+:. #@%*+:. #@%*+:. #@%*+:. #@%*+:. ",
    "%*+:. #@%*+:. #@%*+:. #@%*+:. #@%*+:. #@",
    "+:. #@%*+:. #@%*+:. #@%*+:. #@%*+:. #@%*",
    ". #@%*+:. #@%*+:. #@%*+:. #@%*+:. #@%*+:",
};

// Foreground index by row group (rows 0-2, 3-5, ...); background is (fg + 3) mod 8.
const char* const FG_INDEX_BY_ROW_GROUP[] = {
    "0000011111222223333344444555556666677777", "1111122222333334444455555666667777700000",
    "2222233333444445555566666777770000011111", "3333344444555556666677777000001111122222",
    "4444455555666667777700000111112222233333", "5555566666777770000011111222223333344444",
};

// Reads one row's character codes as a string; it dereferences cell() without a null check, so r
// must be below rows and the cell list complete.
std::string row_text(const PreviewGrid& g, std::size_t r) {
    std::string s;
    for (std::size_t c = 0; c < g.columns; ++c) s.push_back(static_cast<char>(g.cell(c, r)->code));
    return s;
}

TEST(MockPreview, DosAnsiCellsExactly) {
    // The DOS ANSI profile carries no font, so both the font handle and the XBIN-font flag stay
    // unset.
    const PreviewGrid g = mock_preview(OUTPUT_PROFILES[0]);
    ASSERT_EQ(g.columns, 40u);
    ASSERT_EQ(g.rows, 16u);
    ASSERT_EQ(g.cells.size(), 640u);
    EXPECT_FALSE(g.font);
    EXPECT_FALSE(g.uses_xbin_font);
    for (std::size_t r = 0; r < 16; ++r) {
        EXPECT_EQ(row_text(g, r), DOS_ANSI_TEXT[r]) << "row " << r;
        for (std::size_t c = 0; c < 40; ++c) {
            const PreviewCell& cell = *g.cell(c, r);
            // r / 3 picks the row group: rows 0-2 use group 0, and row 15 uses group 5, the last
            // string.
            const uint8_t fg = static_cast<uint8_t>(FG_INDEX_BY_ROW_GROUP[r / 3][c] - '0');
            // For fg 0 at the top-left, bg is (0 + 3) % 8 = 3, the VGA cyan checked below.
            const uint8_t bg = static_cast<uint8_t>((fg + 3) % 8);
            ASSERT_EQ(cell.fg_index, fg) << c << "," << r;
            ASSERT_EQ(cell.bg_index, bg) << c << "," << r;
            ASSERT_EQ(cell.fg, pack_rgba(VGA16_RGB[fg]));
            ASSERT_EQ(cell.bg, pack_rgba(VGA16_RGB[bg]));
        }
    }
    // Black on cyan in the corner.
    EXPECT_EQ(g.cell(0, 0)->code, 0x23);
    EXPECT_EQ(g.cell(0, 0)->fg, pack_rgba(0, 0, 0));
    EXPECT_EQ(g.cell(0, 0)->bg, pack_rgba(0, 0xAA, 0xAA));
    EXPECT_EQ(g.cell(0, 1)->code, 0x25);
    // Each group string opens with five 0s, so column 5 is the first cell with foreground index 1.
    EXPECT_EQ(g.cell(5, 0)->fg_index, 1);
}

TEST(MockPreview, Ansi256UsesTheRichColoursWithTheSameIndices) {
    const PreviewGrid dos = mock_preview(OUTPUT_PROFILES[0]);
    // ANSI 256 keeps DOS ANSI's indices but maps them through the eight-colour set below instead
    // of VGA.
    const PreviewGrid rich = mock_preview(OUTPUT_PROFILES[2]);
    const PackedColor set[8] = {pack_rgba(0x16, 0x1C, 0x2E), pack_rgba(0x1F, 0x6F, 0xFF), pack_rgba(0x32, 0xD7, 0x4B),
                                pack_rgba(0xFF, 0xB0, 0x20), pack_rgba(0xFF, 0x5E, 0x5B), pack_rgba(0xFF, 0x4D, 0xBE),
                                pack_rgba(0x00, 0xD9, 0xFF), pack_rgba(0xFF, 0xFF, 0xFF)};
    ASSERT_EQ(rich.cells.size(), 640u);
    for (std::size_t i = 0; i < 640; ++i) {
        EXPECT_EQ(rich.cells[i].fg_index, dos.cells[i].fg_index);
        EXPECT_EQ(rich.cells[i].bg_index, dos.cells[i].bg_index);
        EXPECT_EQ(rich.cells[i].fg, set[rich.cells[i].fg_index]);
        EXPECT_EQ(rich.cells[i].bg, set[rich.cells[i].bg_index]);
        // i / 40 is the row; row 10 holds the profile label, so only it may differ between the two
        // grids.
        if (i / 40 != 10) {
            EXPECT_EQ(rich.cells[i].code, dos.cells[i].code);
        }
    }
    EXPECT_EQ(row_text(rich, 10), "+:. #@%ANSI 256           . #@%*+:. #@%*");
}

TEST(MockPreview, LabelSpanIsPaddedOrCut) {
    // The label span is 19 columns starting at column 7; shorter labels are padded with spaces, as
    // "BinaryText" is here.
    EXPECT_EQ(row_text(mock_preview(OUTPUT_PROFILES[3]), 10), "+:. #@%BinaryText         . #@%*+:. #@%*");
    OutputProfile longer = OUTPUT_PROFILES[5];
    longer.label = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // A 26-letter label is cut to its first 19, A through S; the rest of the row keeps its filler.
    EXPECT_EQ(row_text(mock_preview(longer), 10), "+:. #@%ABCDEFGHIJKLMNOPQRS. #@%*+:. #@%*");
    // An empty label leaves the whole 19-column span blank.
    longer.label = "";
    EXPECT_EQ(row_text(mock_preview(longer), 10), "+:. #@%                   . #@%*+:. #@%*");
    // AVATAR has colour depth 0: VGA colours.
    EXPECT_EQ(mock_preview(OUTPUT_PROFILES[5]).cells[3].bg, pack_rgba(VGA16_RGB[3]));
}

TEST(PreviewGrid, CellAccessIsBoundsChecked) {
    PreviewGrid g = mock_preview(OUTPUT_PROFILES[0]);
    // Either index at its limit gives nullptr rather than wrapping into the next row.
    EXPECT_EQ(g.cell(40, 0), nullptr);
    EXPECT_EQ(g.cell(0, 16), nullptr);
    ASSERT_NE(g.cell(39, 15), nullptr);
    EXPECT_EQ(g.cell(39, 15), &g.cells.back());
    // A grid whose list is shorter than columns x rows.
    g.cells.resize(100);
    // With only 100 cells, (19, 2) is index 2*40 + 19 = 99, the last present, and (20, 2) is 100.
    EXPECT_NE(g.cell(19, 2), nullptr);
    EXPECT_EQ(g.cell(20, 2), nullptr);
    // Dimensions whose product overflows.
    PreviewGrid huge;
    huge.columns = SIZE_MAX;
    huge.rows = SIZE_MAX;
    huge.cells.resize(4);
    // Column 3 of row 0 is index 3 and present; (0, 1) is index SIZE_MAX, past the four cells.
    EXPECT_NE(huge.cell(3, 0), nullptr);
    EXPECT_EQ(huge.cell(0, 1), nullptr);
    // (SIZE_MAX-1)*SIZE_MAX + (SIZE_MAX-1) overflows size_t, so the lookup must refuse it instead
    // of wrapping to a small index.
    EXPECT_EQ(huge.cell(SIZE_MAX - 1, SIZE_MAX - 1), nullptr);
    EXPECT_FALSE(checked_cell_count(SIZE_MAX, 2).has_value());
    EXPECT_EQ(checked_cell_count(40, 16), 640u);
    // A zero dimension gives zero cells even when the other is SIZE_MAX.
    EXPECT_EQ(checked_cell_count(0, SIZE_MAX), 0u);
}

TEST(PreviewGrid, CopiesShareTheFontBank) {
    PreviewGrid a = mock_preview(OUTPUT_PROFILES[4]);
    auto bank = std::make_shared<FontBank>();
    (*bank)[0] = 0x81;
    a.font = bank;
    a.uses_xbin_font = true;
    // Copying the grid copies the font handle, not the bank, so both grids point at one bank.
    PreviewGrid b = a;
    EXPECT_EQ(b.font.get(), a.font.get());
    EXPECT_EQ(b.cells, a.cells);
    // Dropping the local handle and resetting a leaves b as the only owner; the bank stays alive
    // with its first byte intact.
    bank.reset();
    a = PreviewGrid{};
    ASSERT_TRUE(b.font);
    EXPECT_EQ((*b.font)[0], 0x81);
}

}  // namespace
}  // namespace tazu
