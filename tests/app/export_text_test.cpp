/*
 * Checks the text exports of a preview grid. encode_ansi16 writes SGR sequences from DOS colour
 * indices, encode_ansi256 writes 38;5 and 48;5 sequences, and clipboard_text_from_preview writes
 * Latin-1 codes as UTF-8. Both ANSI outputs open and close with ESC[0m and emit a full attribute
 * only when it changes. Rows narrower than 80 columns end in CR LF, while 80 or more rely on the
 * terminal's wrap. The 16-colour path refuses grids wider than 80 columns, both in its encoder and
 * through write_ansi16.
 */
#include <gtest/gtest.h>

#include "app/export_ansi.hpp"
#include "export_fixtures.hpp"

namespace tazu {
namespace {

using namespace tazu::testing;

const std::string ESC = "\x1b";

TEST(Ansi16, TinyGridExactBytes) {
    PreviewGrid g;
    g.columns = 2;
    g.rows = 2;
    g.cells = {cell16('A', 15, 15), cell16(0, 15, 15), cell16('B', 1, 4), cell16('C', 12, 0)};
    // Fg 15 gives bold 1 with 37 and bg 15 gives blink 5 with 47. The code-0 cell shares that
    // attribute and prints as a space. DOS 1 and 4 become ANSI 34 and 41 because ANSI puts red
    // before blue.
    const std::string expected = ESC + "[0m" + ESC + "[0;5;1;37;47mA \r\n" + ESC + "[0;34;41mB" + ESC +
                                 "[0;1;31;40mC\r\n" + ESC + "[0m";
    EXPECT_EQ(encode_ansi16(g), expected);
}

TEST(Ansi16, EightyColumnsIsOneLineAndAttributeCarriesOver) {
    const PreviewGrid g = uniform_grid(80, 2, cell16('x', 7, 0));
    // At 80 columns no CR LF is written, and the single attribute lasts across both rows.
    const std::string expected = ESC + "[0m" + ESC + "[0;37;40m" + std::string(160, 'x') + ESC + "[0m";
    EXPECT_EQ(encode_ansi16(g), expected);
}

TEST(Ansi16, SeventyNineColumnsEndEveryRowAndRestartTheAttribute) {
    const PreviewGrid g = uniform_grid(79, 2, cell16('x', 7, 0));
    const std::string row = ESC + "[0;37;40m" + std::string(79, 'x') + "\r\n";
    // Below 80 columns each row ends in CR LF, and the next row repeats the attribute.
    EXPECT_EQ(encode_ansi16(g), ESC + "[0m" + row + row + ESC + "[0m");
}

TEST(Ansi16, WiderThanEightyIsRefusedBeforeAnyFileExists) {
    TempDir dir("ansi16");
    const PreviewGrid g = uniform_grid(81, 1, cell16('x', 7, 0));
    // The encoder gives nullopt, and the writer returns the error text and creates no file.
    EXPECT_FALSE(encode_ansi16(g).has_value());
    const auto error = write_ansi16(dir / "wide.ans", g);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "ANSI save is intended for 80 columns or less");
    EXPECT_FALSE(std::filesystem::exists(dir / "wide.ans"));
    // The 256-colour writer has no column limit.
    EXPECT_FALSE(write_ansi256(dir / "wide.ans", g).has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "wide.ans"));
}

TEST(Ansi256, TinyGridUsesAnsiOrderForTheFirstSixteen) {
    PreviewGrid g;
    g.columns = 3;
    g.rows = 1;
    // DOS blue (1) must reach a 256-colour terminal as 4, light blue (9) as 12; 16+ pass through.
    g.cells = {{rgba(0, 0, 0xAA), rgba(0xFF, 0, 0), 'X', 1, 196},
               {rgba(0, 0, 0xAA), rgba(0xFF, 0, 0), 0, 1, 196},
               {rgba(0x55, 0x55, 0xFF), rgba(0, 0, 0), 'Y', 9, 16}};
    // The second cell shares the first one's attribute and prints as a space.
    const std::string expected = ESC + "[0m" + ESC + "[0;38;5;4;48;5;196mX " + ESC + "[0;38;5;12;48;5;16mY\r\n" +
                                 ESC + "[0m";
    EXPECT_EQ(encode_ansi256(g), expected);
}

TEST(Ansi256, ColorNumbersSwapRedAndBlueBitsBelowSixteen) {
    // Bits 0 and 2 trade places: 1 becomes 4, 3 becomes 6, and 9 becomes 12.
    const uint8_t expected[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(ansi_color_number(uint8_t(i)), expected[i]) << i;
    for (int i = 16; i < 256; ++i) EXPECT_EQ(ansi_color_number(uint8_t(i)), i);
}

TEST(Ansi256, EightyOrMoreColumnsWriteNoLineEnds) {
    const PreviewGrid g = uniform_grid(80, 2, PreviewCell{0, 0, 'z', 100, 200});
    const std::string expected = ESC + "[0m" + ESC + "[0;38;5;100;48;5;200m" + std::string(160, 'z') + ESC + "[0m";
    EXPECT_EQ(encode_ansi256(g), expected);
}

TEST(Clipboard, LatinOneCharactersSpacesAndLineEnds) {
    PreviewGrid g;
    g.columns = 3;
    g.rows = 2;
    g.cells = {cell16('a', 1, 0), cell16(0, 1, 0), cell16(0xDB, 1, 0),
               cell16(0x80, 1, 0), cell16(0xFF, 1, 0), cell16('z', 1, 0)};
    // 0xDB is encoded as C3 9B, 0x80 as C2 80 and 0xFF as C3 BF, while code 0 becomes a space.
    EXPECT_EQ(clipboard_text_from_preview(g), "a \xC3\x9B\r\n\xC2\x80\xC3\xBFz\r\n");
    const PreviewGrid wide = uniform_grid(80, 2, cell16('q', 1, 0));
    EXPECT_EQ(clipboard_text_from_preview(wide), std::string(160, 'q'));
}

}  // namespace
}  // namespace tazu

namespace tazu {
namespace {

using namespace tazu::testing;

TEST(TextExports, EmptyAndLargestGrids) {
    const PreviewGrid empty;
    // Even an empty grid gets the opening and closing resets.
    EXPECT_EQ(encode_ansi16(empty), "\x1b[0m\x1b[0m");
    EXPECT_EQ(encode_ansi256(empty), "\x1b[0m\x1b[0m");
    EXPECT_EQ(clipboard_text_from_preview(empty), "");
    const PreviewGrid big = uniform_grid(500, 500, PreviewCell{0, 0, 'z', 100, 200});
    const std::string text = encode_ansi256(big);
    // At 500 columns there are no line ends: 4 bytes of reset, one attribute, 250000 codes and 4
    // more bytes of reset.
    EXPECT_EQ(text.size(), 4 + std::string("\x1b[0;38;5;100;48;5;200m").size() + 250000 + 4);
    EXPECT_EQ(clipboard_text_from_preview(big).size(), 250000u);
}

}  // namespace
}  // namespace tazu
