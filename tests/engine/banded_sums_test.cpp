// Summed-area tables of a band of rows, and the driver's band-by-band cell loop, against
// tables of the whole image.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/image_loading.hpp"
#include "engine/driver.hpp"
#include "engine/geometry.hpp"
#include "engine/color.hpp"
#include "engine/renderers.hpp"
#include "engine/sampling.hpp"
#include "settings/palette.hpp"

namespace tazu {
namespace {

// Each byte is the low 8 bits of one draw, so a fixed seed always gives the same image.
std::vector<uint8_t> random_image(std::size_t w, std::size_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> px(w * h * 4);
    for (uint8_t& b : px) b = uint8_t(rng());
    return px;
}

// Only the colour sums are compared, and compared exactly; the integer sums leave no room for
// rounding.
bool same(const RgbaSums::Rgb64& a, const RgbaSums::Rgb64& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// Rectangles inside the band (of rows, or rows and columns) come from its tables, the rest from
// the pixels: the sums are the whole tables' either way, for odd and even first rows and columns
// (the checkerboard follows the image).
TEST(BandedSums, EveryRectangleSumsAsTheWholeTablesDo) {
    // The odd sizes 23×41 make both odd and even band starts and column starts reachable.
    const std::size_t w = 23, h = 41;
    std::vector<uint8_t> px = random_image(w, h, 5);
    // The shortened buffer from the second pass is used for both the whole tables and the band
    // tables.
    for (bool short_buffer : {false, true}) {
        if (short_buffer) px.resize(px.size() - 37);  // missing bytes count as 0 in both forms
        const RgbaSums whole(w, h, px, SumTables::Both);
        // The bands include the full image, odd and even starts, the first and the last single
        // row, a band running past the image (30..99) and an empty band (12..12).
        for (RowBand band : {RowBand{0, h}, RowBand{5, 20}, RowBand{6, 21}, RowBand{0, 1}, RowBand{40, 41},
                             RowBand{30, 99}, RowBand{12, 12}})
            for (RowBand cols : {RowBand{0, w}, RowBand{3, 17}, RowBand{4, 5}, RowBand{0, 99}}) {
                // A band covering every column is built with the rows-only constructor, so both
                // constructors are tested.
                const RgbaSums part = cols.begin == 0 && cols.end == w
                                          ? RgbaSums(w, h, px, SumTables::Both, band)
                                          : RgbaSums(w, h, px, SumTables::Both, band, cols);
                // Reseeding per band and column choice gives every combination the same 3000
                // rectangles.
                std::mt19937 rng(9);
                for (int i = 0; i < 3000; ++i) {
                    // Coordinates run up to w + 2 and h + 2, so rectangles reach past the image
                    // and must be clipped the same way in both forms.
                    std::size_t x0 = rng() % (w + 3), x1 = rng() % (w + 3), y0 = rng() % (h + 3),
                                y1 = rng() % (h + 3);
                    // The corners are sorted so each rectangle has x0 ≤ x1 and y0 ≤ y1; equal
                    // values give empty rectangles.
                    if (x0 > x1) std::swap(x0, x1);
                    if (y0 > y1) std::swap(y0, y1);
                    const PixelRect r{x0, y0, x1, y1};
                    const std::string where = std::to_string(band.begin) + ".." + std::to_string(band.end) + " x " +
                                              std::to_string(cols.begin) + ".." + std::to_string(cols.end) +
                                              " rect " + std::to_string(x0) + "," + std::to_string(y0) + "," +
                                              std::to_string(x1) + "," + std::to_string(y1);
                    // Both the plain sums and the sums over the even checkerboard cells must
                    // agree.
                    ASSERT_TRUE(same(part.rect_rgb(r), whole.rect_rgb(r))) << where;
                    ASSERT_TRUE(same(part.rect_rgb_even(r), whole.rect_rgb_even(r))) << where;
                }
            }
    }
}

TEST(BandedSums, BandTablesHoldOnlyTheirRows) {
    const std::vector<uint8_t> px = random_image(10, 100, 3);
    const RgbaSums part(10, 100, px, SumTables::All, RowBand{20, 30});
    // Rows 20..30 of a 10-wide image give tables of 11 × 11 entries, one more than the band's rows
    // and the image's columns. SumTables::All leaves the even tables empty here.
    EXPECT_EQ(part.sum_r.size(), 11u * 11u);
    EXPECT_EQ(part.even_r.size(), 0u);
    // Columns 2..6 and rows 20..30 give even tables of 5 × 11 entries.
    EXPECT_EQ(RgbaSums(10, 100, px, SumTables::Even, RowBand{20, 30}, RowBand{2, 6}).even_g.size(), 5u * 11u);
    // 32-bit entries suffice when the band is small, however large the image.
    EXPECT_FALSE(RgbaSums(5000, 4000, {}, SumTables::All, RowBand{0, 100}).wide());
}

// The driver converts the photo band by band; every cell must be what the plain loop over tables
// of the whole image gives, for each sampling method and the three table-reading modes.
TEST(BandedSums, DriverCellsMatchThePlainLoopOverWholeTables) {
    // The test stops here if the photo cannot be decoded, and the error text is reported.
    const DecodeResult d = decode_image_file("/usr/lib/python3/dist-packages/skimage/data/retina.jpg");
    ASSERT_TRUE(d.image) << d.error;
    const uint32_t w = uint32_t(d.image->width), h = uint32_t(d.image->height);
    const std::vector<uint8_t>& px = d.image->rgba;
    const OutputProfile& profile = OUTPUT_PROFILES[0];
    const RgbaSums whole(w, h, px, SumTables::Both);
    for (AnsiConversionMode mode :
         {AnsiConversionMode::GeometricScan, AnsiConversionMode::CoverageRamp, AnsiConversionMode::ReservedMode3}) {
        for (CharDetectionMethod method : {CharDetectionMethod::Average, CharDetectionMethod::CenterWeighted,
                                           CharDetectionMethod::EdgeAdaptive, CharDetectionMethod::StratifiedJitter,
                                           CharDetectionMethod::GuidedSobel, CharDetectionMethod::MultiScale,
                                           CharDetectionMethod::QuadrantMedian, CharDetectionMethod::GradientAware,
                                           CharDetectionMethod::VerticalGradient, CharDetectionMethod::AdaptiveSplit}) {
            for (uint64_t columns : {37u, 160u}) {
                ConversionSettings s;
                s.mode = mode;
                s.columns = columns;
                // With post-render effects off, each grid cell should be exactly what the cell
                // renderer gives.
                s.post_render.enabled = false;
                s.geometric_scan.char_detection_method = method;
                // This is the banded conversion under test; the cells recomputed below use tables
                // of the whole image.
                const auto grid = render_preview_from_rgba(profile, s, w, h, px);
                ASSERT_TRUE(grid);

                // The palette and cell palette are rebuilt the same way as for the conversion, so
                // only the tables differ.
                const PreparedPalette prepared(palette_for_profile(profile.color_depth), s.geometric_scan.color_metric);
                const CellPalette cells(prepared);
                const GridSize size = conversion_grid_size(s, w, h);
                CellFrame f;
                f.columns = size.columns;
                f.rows = size.rows;
                f.width = w;
                f.height = h;
                f.rgba = px;
                // The frame points at the whole-image tables, which is the reference the banded
                // cells must match.
                f.sums = &whole;
                f.palette = &cells;
                f.color_depth = profile.color_depth;
                f.background_depth = profile.background_depth;
                f.settings = &s;
                ASSERT_EQ(grid->cells.size(), size.columns * size.rows);
                for (std::size_t row = 0; row < size.rows; ++row)
                    for (std::size_t col = 0; col < size.columns; ++col) {
                        // Each mode's own cell renderer is called directly, with nullptr as the
                        // last argument.
                        const PreviewCell want = mode == AnsiConversionMode::GeometricScan
                                                     ? render_geometric_scan_cell(col, row, f, nullptr)
                                                 : mode == AnsiConversionMode::CoverageRamp
                                                     ? render_coverage_ramp_cell(col, row, f, nullptr)
                                                     : render_sparse_coverage_ramp_cell(col, row, f, nullptr);
                        // Grid cells are stored row by row, at row × columns + col.
                        ASSERT_TRUE(grid->cells[row * size.columns + col] == want)
                            << "mode " << int(mode) << " method " << int(method) << " columns " << columns
                            << " cell " << col << "," << row;
                    }
            }
        }
    }
}

}  // namespace
}  // namespace tazu
