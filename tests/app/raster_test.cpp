/*
 * Turns preview grids into RGBA rasters and image files, and checks the colour conversion applied
 * on the way. Each cell fills a cell-width by cell-height block. The cell's 8×16 glyph bits are
 * drawn unscaled in the block's top-left corner: lit bits take the foreground colour, everything
 * else the background. Every pixel goes through convert_color32_output for the chosen space and is
 * stored with opaque alpha, while pixels of missing cells stay black. The tests also cover which
 * font a grid uses, size limits, preview-scale clamping, and write_png picking PNG or BMP by file
 * extension.
 */
#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include "app/raster.hpp"
#include "export_fixtures.hpp"

namespace tazu {
namespace {

using namespace tazu::testing;

// Pixels are stored row-major at four bytes each, R G B A. The packing puts R in the low byte, the
// layout the tests compare against rgba(). For example, bytes 10, 20, 30, 255 pack to 0xFF1E140A.
PackedColor pixel(const RgbaImage& img, std::size_t x, std::size_t y) {
    const uint8_t* p = &img.pixels[(y * img.width + x) * 4];
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

TEST(OutputColor, SrgbIsUnchangedAlphaIncluded) {
    // With sRGB the packed value passes through untouched, even an alpha of 0x12.
    EXPECT_EQ(convert_color32_output(0x12345678u, OutputColorSpace::Srgb), 0x12345678u);
}

TEST(OutputColor, PrimariesWithinOneOfPublishedMatrices) {
    // Expected bytes from the published linear sRGB-to-target matrices (Bradford
    // adaptation where the white differs; CAT02 lands within a byte of it).
    struct Case {
        OutputColorSpace space;
        uint8_t in[3];
        int out[3];
    };
    const Case cases[] = {
        {OutputColorSpace::DciP3D65, {255, 0, 0}, {237, 69, 53}},
        {OutputColorSpace::DciP3D65, {0, 255, 0}, {131, 252, 93}},
        {OutputColorSpace::DciP3D65, {0, 0, 255}, {0, 0, 246}},
        {OutputColorSpace::DciP3D65, {255, 255, 255}, {255, 255, 255}},
        {OutputColorSpace::DciP3D65, {0, 0, 0}, {0, 0, 0}},
        {OutputColorSpace::DciP3D65, {128, 64, 32}, {134, 85, 57}},
        {OutputColorSpace::AcesCg, {255, 0, 0}, {156, 18, 5}},
        {OutputColorSpace::AcesCg, {0, 255, 0}, {87, 234, 28}},
        {OutputColorSpace::AcesCg, {0, 0, 255}, {12, 3, 222}},
        {OutputColorSpace::AcesCg, {255, 255, 255}, {255, 255, 255}},
        {OutputColorSpace::AcesCg, {128, 64, 32}, {38, 16, 6}},
        {OutputColorSpace::Aces, {255, 0, 0}, {112, 23, 4}},
        {OutputColorSpace::Aces, {0, 255, 0}, {98, 207, 28}},
        {OutputColorSpace::Aces, {0, 0, 255}, {45, 25, 222}},
        {OutputColorSpace::Aces, {255, 255, 255}, {255, 255, 255}},
        {OutputColorSpace::Aces, {128, 64, 32}, {30, 16, 6}},
    };
    for (const Case& c : cases) {
        const PackedColor out = convert_color32_output(rgba(c.in[0], c.in[1], c.in[2]) & 0x00FFFFFFu, c.space);
        EXPECT_EQ(out >> 24, 255u);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(int((out >> (8 * ch)) & 0xFF), c.out[ch], 1)
                << "space " << int(c.space) << " in " << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2])
                << " channel " << ch;
    }
    // Same white: P3 white and black are exact.
    EXPECT_EQ(convert_color32_output(rgba(255, 255, 255), OutputColorSpace::DciP3D65), rgba(255, 255, 255));
    EXPECT_EQ(convert_color32_output(rgba(0, 0, 0), OutputColorSpace::DciP3D65), rgba(0, 0, 0));
}

TEST(Raster, SizesAndSrgbColoursEqualTheCells) {
    // 80 by 25 cells of 8 by 16 pixels make a 640 by 400 image. The expected values show glyph 219
    // lit at every pixel checked, and the code 32 in cell 1 showing only background.
    PreviewGrid g = uniform_grid(80, 25, PreviewCell{rgba(10, 20, 30), rgba(200, 100, 50), 219, 0, 0});
    g.cells[1].code = 32;
    const RgbaImage img = preview_to_color_image(g, 8, 16, OutputColorSpace::Srgb);
    EXPECT_EQ(img.width, 640u);
    EXPECT_EQ(img.height, 400u);
    EXPECT_EQ(pixel(img, 0, 0), rgba(10, 20, 30));
    EXPECT_EQ(pixel(img, 7, 15), rgba(10, 20, 30));
    EXPECT_EQ(pixel(img, 8, 0), rgba(200, 100, 50));
    EXPECT_EQ(pixel(img, 639, 399), rgba(10, 20, 30));
}

TEST(Raster, GlyphDrawnUnscaledInTheCellsTopLeft) {
    // Glyph 220 (lower half block): rows 0..6 empty, 7..15 lit.
    const PreviewGrid g = uniform_grid(1, 1, PreviewCell{rgba(255, 255, 255), rgba(0, 0, 255), 220, 0, 0});
    // A 4 by 8 cell crops the glyph to its top-left 4 by 8 bits, so only row 7 of the lit half
    // remains.
    const RgbaImage small = preview_to_color_image(g, 4, 8, OutputColorSpace::Srgb);
    ASSERT_EQ(small.width, 4u);
    ASSERT_EQ(small.height, 8u);
    for (std::size_t y = 0; y < 8; ++y)
        EXPECT_EQ(pixel(small, 0, y), y >= 7 ? rgba(255, 255, 255) : rgba(0, 0, 255)) << y;
    // A 10 by 20 cell is larger than the glyph. Columns 8 and up, and rows 16 and up, show
    // background.
    const RgbaImage big = preview_to_color_image(g, 10, 20, OutputColorSpace::Srgb);
    EXPECT_EQ(pixel(big, 7, 15), rgba(255, 255, 255));
    EXPECT_EQ(pixel(big, 8, 15), rgba(0, 0, 255));  // right of the glyph
    EXPECT_EQ(pixel(big, 0, 16), rgba(0, 0, 255));  // below it
}

TEST(Raster, EmptyAndShortGridsStayBlack) {
    PreviewGrid g;
    g.columns = 0;
    g.rows = 3;
    // With zero columns, the width still comes out as one 8-pixel cell, and every pixel is black.
    const RgbaImage img = preview_to_color_image(g, 8, 16, OutputColorSpace::Srgb);
    EXPECT_EQ(img.width, 8u);
    EXPECT_EQ(img.height, 48u);
    for (std::size_t y = 0; y < img.height; ++y) EXPECT_EQ(pixel(img, 3, y), rgba(0, 0, 0));
    // Cell list shorter than columns x rows: missing cells are black.
    PreviewGrid shortg = uniform_grid(2, 1, PreviewCell{rgba(1, 1, 1), rgba(9, 9, 9), 32, 0, 0});
    shortg.rows = 2;
    const RgbaImage s = preview_to_color_image(shortg, 8, 16, OutputColorSpace::Srgb);
    EXPECT_EQ(pixel(s, 0, 0), rgba(9, 9, 9));
    EXPECT_EQ(pixel(s, 0, 16), rgba(0, 0, 0));
}

// Every pixel by the rule itself, for random cells, at the default cell size and at others.
TEST(Raster, EveryPixelFollowsTheCellAndItsGlyphBits) {
    // A fixed-seed linear congruential generator makes the random cells the same on every run. The
    // higher bits are used because the low bits of such a generator repeat quickly.
    uint32_t x = 99;
    auto next = [&x] { return x = x * 1664525u + 1013904223u; };
    PreviewGrid g = uniform_grid(37, 23, PreviewCell{});
    for (PreviewCell& c : g.cells) {
        c.fg = rgba(uint8_t(next() >> 8), uint8_t(next() >> 8), uint8_t(next() >> 8));
        c.bg = rgba(uint8_t(next() >> 8), uint8_t(next() >> 8), uint8_t(next() >> 8));
        c.code = uint8_t(next() >> 24);
    }
    g.cells.resize(g.cells.size() - 5);  // the last cells are missing: black
    for (auto [cw, ch] : {std::pair<std::size_t, std::size_t>{8, 16}, {9, 17}, {4, 8}, {8, 20}})
        for (OutputColorSpace space : {OutputColorSpace::Srgb, OutputColorSpace::DciP3D65}) {
            const RgbaImage img = preview_to_color_image(g, cw, ch, space);
            const FontBank& font = grid_font(g);
            ASSERT_EQ(img.width, 37 * cw);
            ASSERT_EQ(img.height, 23 * ch);
            for (std::size_t py = 0; py < img.height; ++py)
                for (std::size_t px = 0; px < img.width; ++px) {
                    // g.cell gives null past the end of the cell list, which this rule paints
                    // black.
                    const PreviewCell* cell = g.cell(px / cw, py / ch);
                    PackedColor want = rgba(0, 0, 0);
                    if (cell) {
                        // l and m are the row and column inside the cell. Glyph bits exist only
                        // for rows below 16 and columns below 8. Each glyph takes 16 bytes
                        // starting at 16 * code, and bit 0x80 is the leftmost column. For example,
                        // code 65, row 3, column 0 reads byte 1043, mask 0x80.
                        const std::size_t l = py % ch, m = px % cw;
                        const bool lit = l < 16 && m < 8 && (font[16 * cell->code + l] & (0x80u >> m));
                        want = convert_color32_output(lit ? cell->fg : cell->bg, space) | 0xFF000000u;
                    }
                    ASSERT_EQ(pixel(img, px, py), want) << cw << 'x' << ch << " at " << px << ',' << py;
                }
        }
}

TEST(Raster, GridFontThenBuiltInXbinFont) {
    PreviewGrid g = uniform_grid(1, 1, PreviewCell{rgba(255, 255, 255), rgba(0, 0, 0), 65, 0, 0});
    auto user = std::make_shared<FontBank>();
    (*user)[16 * 65 + 3] = 0x80;
    g.font = user;
    g.uses_xbin_font = true;
    // The grid's own font is used even though uses_xbin_font is set.
    const RgbaImage img = preview_to_color_image(g, 8, 16, OutputColorSpace::Srgb);
    for (std::size_t y = 0; y < 16; ++y)
        for (std::size_t x = 0; x < 8; ++x)
            EXPECT_EQ(pixel(img, x, y), (x == 0 && y == 3) ? rgba(255, 255, 255) : rgba(0, 0, 0));
    EXPECT_EQ(&grid_font(g), user.get());
    // Without a grid font, the built-in font bytes are chosen by uses_xbin_font.
    g.font.reset();
    EXPECT_EQ(&grid_font(g), &preview_font_bytes(true));
    g.uses_xbin_font = false;
    EXPECT_EQ(&grid_font(g), &preview_font_bytes(false));
}

TEST(Raster, OversizedRastersComeBackEmpty) {
    PreviewGrid g;
    // 2^40 by 2^40 cells at 8 by 16 pixels would need more bytes than a 64-bit size can hold. The
    // result is an empty raster with width 0, not a wrapped-around size.
    g.columns = std::size_t(1) << 40;
    g.rows = std::size_t(1) << 40;
    const RgbaImage huge = preview_to_color_image(g, 8, 16, OutputColorSpace::Srgb);
    EXPECT_EQ(huge.width, 0u);
    EXPECT_TRUE(huge.pixels.empty());
    // 70000 by 70000 one-pixel cells would be 19,600,000,000 bytes, and the raster comes back
    // empty.
    g.columns = 70000;
    g.rows = 70000;
    EXPECT_TRUE(preview_to_color_image(g, 1, 1, OutputColorSpace::Srgb).pixels.empty());
}

TEST(Raster, PreviewScaleClampsToTheInterfaceRanges) {
    // The expected values show x clamped to 4..32 and y to 8..64.
    EXPECT_EQ(clamp_preview_scale_x(0), 4u);
    EXPECT_EQ(clamp_preview_scale_x(8), 8u);
    EXPECT_EQ(clamp_preview_scale_x(UINT64_MAX), 32u);
    EXPECT_EQ(clamp_preview_scale_y(1), 8u);
    EXPECT_EQ(clamp_preview_scale_y(16), 16u);
    EXPECT_EQ(clamp_preview_scale_y(UINT64_MAX), 64u);
    ConversionSettings settings;
    settings.preview_scale_x = UINT64_MAX;
    settings.preview_scale_y = 0;
    settings.output_color_space = OutputColorSpace::DciP3D65;
    const PreviewGrid small = uniform_grid(2, 1, PreviewCell{rgba(255, 255, 255), rgba(0, 0, 0), 32, 0, 0});
    // Clamped to 32 by 8, the 2 by 1 grid gives a 64 by 8 image.
    const RgbaImage img = preview_image_for_settings(small, settings);
    EXPECT_EQ(img.width, 64u);
    EXPECT_EQ(img.height, 8u);
    // The largest grid at the largest scale still fits the raster limit.
    PreviewGrid g;
    g.columns = 500;
    g.rows = 500;
    // 500 × 32 × 500 × 64 × 4 = 2,048,000,000 bytes.
    std::size_t bytes = 500 * clamp_preview_scale_x(UINT64_MAX) * 500 * clamp_preview_scale_y(UINT64_MAX) * 4;
    EXPECT_LE(bytes, MAX_RASTER_BYTES);
}

TEST(WritePng, PngDecodesToTheRasterAndBmpByExtension) {
    TempDir dir("png");
    PreviewGrid g;
    g.columns = 3;
    g.rows = 2;
    g.cells = {cell16('A', 14, 1), cell16(0, 7, 0), cell16(219, 4, 2),
               cell16('B', 15, 7), cell16(177, 0, 3), cell16(176, 9, 6)};
    // write_png returns an optional error, empty on success. The decoded PNG must equal
    // preview_to_color_image at 8 by 16 in the same space, so the file uses that cell size.
    ASSERT_FALSE(write_png(dir / "a.png", g, OutputColorSpace::AcesCg).has_value());
    const auto file = read_bytes(dir / "a.png");
    int w = 0, h = 0, n = 0;
    uint8_t* decoded = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &n, 4);
    ASSERT_NE(decoded, nullptr);
    const RgbaImage expected = preview_to_color_image(g, 8, 16, OutputColorSpace::AcesCg);
    ASSERT_EQ(std::size_t(w), expected.width);
    ASSERT_EQ(std::size_t(h), expected.height);
    EXPECT_TRUE(std::equal(expected.pixels.begin(), expected.pixels.end(), decoded));
    stbi_image_free(decoded);

    // The extension is matched without regard to case: ".BMP" writes a BMP, checked by its "BM"
    // start.
    ASSERT_FALSE(write_png(dir / "a.BMP", g, OutputColorSpace::Srgb).has_value());
    const auto bmp = read_bytes(dir / "a.BMP");
    ASSERT_GE(bmp.size(), 2u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');

    // A missing or unknown extension returns a message, and no file is created.
    EXPECT_EQ(write_png(dir / "noext", g, OutputColorSpace::Srgb), "The image format could not be determined");
    EXPECT_EQ(write_png(dir / "a.xyz", g, OutputColorSpace::Srgb),
              "The file extension .xyz was not recognized as an image format");
    EXPECT_FALSE(std::filesystem::exists(dir / "noext"));
}

}  // namespace
}  // namespace tazu
