/*
 * Checks per-cell sampling: sample_cell_with_method under each detection method, the grid and
 * checkerboard samplers against the plain geometry and averaging operations, adaptive refinement,
 * the shared nearest-colour table of CellPalette, and the scripted sampler hook. Fixture holds the
 * inputs of one conversion: an RGBA Image, its RgbaSums, the profile-0 palette prepared with
 * ColorMetric::None, a CellPalette built on it, settings and a grid size. run() stores the
 * detection method in the settings and samples cell (0, 0) against that cell's mean. Tests check
 * sample counts, fallbacks on degenerate input, repeatability, value ranges and bitwise equality
 * with the plain operations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "engine/sampling.hpp"
#include "settings/palette.hpp"

namespace tazu {
namespace {

struct Image {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> px;
    // The size is computed in size_t before multiplying, and every byte starts at 255, so alpha is
    // 255 wherever set() leaves it.
    Image(uint32_t w_, uint32_t h_) : w(w_), h(h_), px(std::size_t(w_) * h_ * 4, 255) {}
    void set(uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
        // Four bytes per pixel, row-major; alpha is never touched.
        uint8_t* p = &px[4 * (std::size_t(y) * w + x)];
        p[0] = r;
        p[1] = g;
        p[2] = b;
    }
    void fill(uint8_t r, uint8_t g, uint8_t b) {
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) set(x, y, r, g, b);
    }
};

// One conversion's worth of inputs for sampling one cell.
struct Fixture {
    // img must stay declared before sums: the initializer list builds sums from img.w, img.h and
    // img.px, and members are initialised in declaration order.
    Image img;
    RgbaSums sums;
    std::vector<PaletteEntry> entries = palette_for_profile(0);
    PreparedPalette prepared{entries, ColorMetric::None};
    // Held through unique_ptr so EmptyPaletteMethods can build a new one after replacing prepared.
    std::unique_ptr<CellPalette> cells = std::make_unique<CellPalette>(prepared);
    const CellPalette& palette() const { return *cells; }
    ConversionSettings settings;
    std::size_t cols, rows;

    Fixture(Image i, std::size_t c = 1, std::size_t r = 1)
        : img(std::move(i)), sums(img.w, img.h, img.px), cols(c), rows(r) {}
    CellSource cell(std::size_t col = 0, std::size_t row = 0) const {
        // The CellSource keeps a pointer to this fixture's sums, so it must not outlive the
        // Fixture.
        return {col, row, cols, rows, img.w, img.h, img.px, &sums};
    }
    Rgbf mean(std::size_t col = 0, std::size_t row = 0) const {
        // The reference colour is the mean of the whole cell, read from the summed tables over
        // region_bounds.
        return average_region_sums(sums, region_bounds(col, row, cols, rows, img.w, img.h));
    }
    // The method stays in settings after the call, so later direct calls to
    // sample_cell_with_method see it.
    std::vector<Rgbf> run(CharDetectionMethod m, std::size_t sw, std::size_t sh, ScriptedCellSampler* s = nullptr) {
        settings.geometric_scan.char_detection_method = m;
        return sample_cell_with_method(cell(), mean(), palette(), settings, sw, sh, s);
    }
};

Image flat(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    Image i(w, h);
    i.fill(r, g, b);
    return i;
}

// Left half black, right half white: strong detail.
Image split(uint32_t w, uint32_t h) {
    // With w = 32, columns 0 to 15 stay black and 16 to 31 turn white.
    Image i = flat(w, h, 0, 0, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = w / 2; x < w; ++x) i.set(x, y, 255, 255, 255);
    return i;
}

TEST(Sampling, OnePixelImage) {
    // A 1 x 1 image: QuadrantMedian and KMeansCluster give one black sample, and GradientAware
    // gives two, the pixel and black, each pulled toward the cell mean.
    Fixture f(flat(1, 1, 200, 100, 50));
    EXPECT_EQ(f.run(CharDetectionMethod::QuadrantMedian, 4, 4), (std::vector<Rgbf>{{0, 0, 0}}));
    EXPECT_EQ(f.run(CharDetectionMethod::KMeansCluster, 4, 4), (std::vector<Rgbf>{{0, 0, 0}}));
    const auto ga = f.run(CharDetectionMethod::GradientAware, 4, 4);
    ASSERT_EQ(ga.size(), 2u);
    const Rgbf pixel{200 / 255.0f, 100 / 255.0f, 50 / 255.0f};
    const GeometricScanSettings& gs = f.settings.geometric_scan;
    EXPECT_EQ(ga[0], pull_toward_reference(pixel, f.mean(), gs));
    EXPECT_EQ(ga[1], pull_toward_reference(Rgbf{0, 0, 0}, f.mean(), gs));
}

TEST(Sampling, SampleCountsOfTheGridMethods) {
    // On a flat 32 x 32 cell EdgeAdaptive keeps exactly the 16 grid samples, MultiScale adds 4 +
    // 16 + 32 samples to an 8 x 8 grid and returns 20 for 2 x 2, and AdaptiveSplit matches
    // Average.
    Fixture fl(flat(32, 32, 10, 200, 30));
    EXPECT_EQ(fl.run(CharDetectionMethod::EdgeAdaptive, 4, 4).size(), 16u);
    EXPECT_EQ(fl.run(CharDetectionMethod::MultiScale, 8, 8).size(), 64u + 4 + 16 + 32);
    EXPECT_EQ(fl.run(CharDetectionMethod::MultiScale, 2, 2).size(), 20u);
    EXPECT_EQ(fl.run(CharDetectionMethod::AdaptiveSplit, 4, 4), fl.run(CharDetectionMethod::Average, 4, 4));
    Fixture det(split(32, 32));
    // With detail present, EdgeAdaptive adds samples beyond the 16.
    EXPECT_GT(det.run(CharDetectionMethod::EdgeAdaptive, 4, 4).size(), 16u);
    const auto as = det.run(CharDetectionMethod::AdaptiveSplit, 4, 4);
    ASSERT_EQ(as.size(), 16u);
    // In a 4 x 4 grid over 32 pixels each sample spans 8 columns, so samples 0 and 1 lie in the
    // black half and sample 2 starts at the white column 16.
    EXPECT_EQ(as[0], as[1]);
    EXPECT_NE(as[1], as[2]);
    // Interlacing leaves positions out.
    det.settings.geometric_scan.interlace_sampling = InterlaceSampling::Both;
    // InterlaceSampling::Both keeps 4 of the 16 positions.
    EXPECT_EQ(det.run(CharDetectionMethod::Average, 4, 4).size(), 4u);
}

TEST(Sampling, HalfGradientsOnOneRowCell) {
    // An 8 x 1 image has a single pixel row: VerticalGradient then gives one sample and
    // HorizontalGradient two.
    Fixture f(split(8, 1));
    EXPECT_EQ(f.run(CharDetectionMethod::VerticalGradient, 4, 4).size(), 1u);
    EXPECT_EQ(f.run(CharDetectionMethod::HorizontalGradient, 4, 4).size(), 2u);
}

TEST(Sampling, JitterIsRepeatable) {
    Image img(64, 64);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) img.set(x, y, uint8_t(x * 4), uint8_t(y * 4), uint8_t((x * y) & 255));
    // Two separate fixtures over the same image, so equal results mean the jitter depends only on
    // the inputs, not on state left by an earlier call.
    Fixture a(img, 4, 4), b(img, 4, 4);
    a.settings.geometric_scan.char_detection_method = CharDetectionMethod::StratifiedJitter;
    b.settings = a.settings;
    EXPECT_EQ(sample_cell_with_method(a.cell(2, 1), a.mean(2, 1), a.palette(), a.settings, 4, 4, nullptr),
              sample_cell_with_method(b.cell(2, 1), b.mean(2, 1), b.palette(), b.settings, 4, 4, nullptr));
}

TEST(Sampling, EmptyPaletteMethods) {
    Fixture f(split(16, 16));
    // Replacing prepared alone is not enough; cells is rebuilt from it on the next line.
    f.prepared = PreparedPalette(std::vector<PaletteEntry>{}, ColorMetric::None);
    f.cells = std::make_unique<CellPalette>(f.prepared);
    // With no palette entries HistogramPeak gives one black sample and ColorQuantize falls back to
    // the Average samples.
    EXPECT_EQ(f.run(CharDetectionMethod::HistogramPeak, 4, 4), (std::vector<Rgbf>{{0, 0, 0}}));
    EXPECT_EQ(f.run(CharDetectionMethod::ColorQuantize, 4, 4), f.run(CharDetectionMethod::Average, 4, 4));
}

TEST(Sampling, DegenerateInputGivesOneBlackSample) {
    // Zero columns make the grid degenerate; Average, KMeansCluster and Scripted (with no sampler)
    // all give one black sample.
    Fixture f(flat(4, 4, 9, 9, 9), 0, 1);
    for (auto m : {CharDetectionMethod::Average, CharDetectionMethod::KMeansCluster, CharDetectionMethod::Scripted})
        EXPECT_EQ(f.run(m, 4, 4), (std::vector<Rgbf>{{0, 0, 0}}));
}

TEST(Sampling, EveryMethodStaysInsideSmallAndOddCells) {
    // 7 x 5 pixels on a 3 x 4 grid: by the floor and ceil cut, columns are [0, 3), [2, 5), [4, 7)
    // and rows [0, 2), [1, 3), [2, 4), [3, 5), so cells overlap and a 3 x 5 sample grid asks for
    // more samples than a cell has pixels.
    Image img(7, 5);
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 7; ++x) img.set(x, y, uint8_t(x * 30), uint8_t(y * 50), uint8_t(x * y * 9));
    Fixture f(img, 3, 4);
    // Every enumerator from 0 through Scripted is tried by casting each int in that range.
    for (int m = 0; m <= static_cast<int>(CharDetectionMethod::Scripted); ++m) {
        f.settings.geometric_scan.char_detection_method = static_cast<CharDetectionMethod>(m);
        for (std::size_t row = 0; row < 4; ++row)
            for (std::size_t col = 0; col < 3; ++col) {
                const auto s =
                    sample_cell_with_method(f.cell(col, row), f.mean(col, row), f.palette(), f.settings, 3, 5, nullptr);
                EXPECT_FALSE(s.empty()) << m;
                for (const Rgbf& c : s)
                    for (float v : c) EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << m;
            }
    }
}

TEST(AdaptiveRefine, Rules) {
    const std::vector<Rgbf> same(4, Rgbf{0.2f, 0.2f, 0.2f});
    // Equal colours and equal indices give no refinement, mixed colours and indices do, and an
    // empty list never refines.
    EXPECT_FALSE(adaptive_sampling_should_refine(same, std::vector<std::size_t>(4, 8), 0.3f, 0.5f, 0.25f));
    const std::vector<Rgbf> three{{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    EXPECT_TRUE(adaptive_sampling_should_refine(three, std::vector<std::size_t>{0, 0, 4, 2}, 0.3f, 0.5f, 0.25f));
    EXPECT_FALSE(adaptive_sampling_should_refine({}, {}, 0.3f, 0.5f, 0.25f));
    // 0.56 * 0.22 + 0.3 = 0.4232; the same formula at 5.0 and 0.9 would give 2.0, but the result
    // comes back as 0.95.
    EXPECT_FLOAT_EQ(adjusted_geometry_tolerance(0.56f, 0.3f), 0.56f * 0.22f + 0.3f);
    EXPECT_FLOAT_EQ(adjusted_geometry_tolerance(5.0f, 0.9f), 0.95f);
}

TEST(AdaptiveScan, FlatCellsStayCoarse) {
    // A flat blue cell under AdaptiveMixed stays on a 2 x 2 grid whose four samples all map to
    // palette index 1.
    Fixture flat_cell(flat(16, 16, 0, 0, 170));
    flat_cell.settings.geometric_scan.scan_resolution = ScanResolution::AdaptiveMixed;
    std::vector<std::size_t> idx;
    ScanGrid g = sample_cell_indices_for_scan(flat_cell.cell(), flat_cell.mean(), flat_cell.palette(),
                                              flat_cell.settings, nullptr, idx);
    EXPECT_EQ(g.sw, 2u);
    EXPECT_EQ(idx, (std::vector<std::size_t>(4, 1)));
    Image four(16, 16);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) {
            const int q = (x < 8 ? 0 : 1) + (y < 8 ? 0 : 2);
            // Quadrant q is 0 top-left, 1 top-right, 2 bottom-left and 3 bottom-right, each in a
            // different colour.
            const uint8_t c[4][3] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
            four.set(x, y, c[q][0], c[q][1], c[q][2]);
        }
    Fixture busy(four);
    busy.settings.geometric_scan.scan_resolution = ScanResolution::AdaptiveMixed;
    // A zero pull weight keeps each quadrant sample at its own colour; four distinct quadrants
    // must push the scan to a 4 x 4 grid of 16 indices.
    busy.settings.geometric_scan.prefilter_strength = 0.0f;
    g = sample_cell_indices_for_scan(busy.cell(), busy.mean(), busy.palette(), busy.settings, nullptr, idx);
    EXPECT_EQ(g.sw, 4u);
    EXPECT_EQ(idx.size(), 16u);
}

// The grid means as the plain operations give them: every sample's subregion mean, blended toward
// the target by the clamped pull weight, distorted; with odd settings, odd grids and interlacing.
TEST(GridSampling, SamplesEqualTheSubregionMeansPulledAndDistorted) {
    Image img(173, 97);
    uint32_t x = 5;
    // A fixed linear congruential generator, so the image and every drawn setting repeat from run
    // to run.
    auto next = [&x] { return x = x * 1664525u + 1013904223u; };
    for (uint32_t py = 0; py < img.h; ++py)
        for (uint32_t px = 0; px < img.w; ++px)
            img.set(px, py, uint8_t(next() >> 24), uint8_t(px * 255 / img.w), uint8_t(py * 2));
    // NaN and infinite settings check that sample_cell_rgbs treats odd values exactly as the plain
    // operations do.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float boosts[] = {1.05f, 0.0f, 3.7f, nan, -inf};
    const float levels[] = {0.0f, -0.9f, 0.6f, nan};
    const float pulls[] = {0.4f, 0.0f, 1.0f, 2.0f, -1.0f, nan};
    for (std::size_t cols : {1, 7, 40})
        for (int k = 0; k < 40; ++k) {
            // Rows are cols / 2 + 1, so grids of 1 x 1, 7 x 4 and 40 x 21.
            Fixture f(img, cols, cols / 2 + 1);
            GeometricScanSettings& gs = f.settings.geometric_scan;
            gs.palette_boost = boosts[k % 5];
            gs.level_bias = levels[k % 4];
            gs.prefilter_strength = pulls[k % 6];
            gs.monochrome = k % 9 == 0;
            // k % 4 cycles through the first four InterlaceSampling values.
            gs.interlace_sampling = static_cast<InterlaceSampling>(k % 4);
            const std::size_t sw = 1 + next() % 8, sh = 1 + next() % 8;
            const std::size_t col = next() % f.cols, row = next() % f.rows;
            const Rgbf target{float(next() % 1000) / 999.0f, 0.3f, float(k) / 40.0f};
            std::vector<Rgbf> got;
            sample_cell_rgbs(f.cell(col, row), target, f.settings, sw, sh, got);
            std::vector<Rgbf> want;
            for (std::size_t sy = 0; sy < sh; ++sy)
                for (std::size_t sx = 0; sx < sw; ++sx) {
                    if (interlace_skip_sample(sx, sy, sw, sh, gs.interlace_sampling)) continue;
                    const PixelRect r = subregion_bounds(col, row, f.cols, f.rows, sx, sy, sw, sh, img.w, img.h);
                    const Rgbf m = average_region_sums(f.sums, r);
                    // std::clamp returns its argument when it compares neither below 0 nor above
                    // 1, so a NaN pull weight reaches blend_rgb unchanged.
                    want.push_back(distort_color(blend_rgb(m, target, std::clamp(gs.prefilter_strength, 0.0f, 1.0f)), gs));
                }
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < got.size(); ++i)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(std::memcmp(&got[i][c], &want[i][c], sizeof(float)), 0)
                        << "case " << k << " sample " << i << " channel " << c << ": " << got[i][c] << " vs " << want[i][c];
        }
}

// Mode 3's checkerboard samples against the plain operations, as above.
TEST(GridSampling, CheckerboardSamplesEqualTheInterlacedMeansPulledAndDistorted) {
    Image img(151, 89);
    uint32_t x = 9;
    auto next = [&x] { return x = x * 1664525u + 1013904223u; };
    for (uint32_t py = 0; py < img.h; ++py)
        for (uint32_t px = 0; px < img.w; ++px) img.set(px, py, uint8_t(next() >> 24), uint8_t(px + py), uint8_t(py * 3));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float boosts[] = {1.05f, 0.0f, 2.5f, nan};
    const float levels[] = {0.0f, 0.7f, -0.4f};
    const float pulls[] = {0.4f, 0.0f, 1.0f, 3.0f, nan};
    for (std::size_t cols : {1, 9, 150})
        for (int k = 0; k < 40; ++k) {
            Fixture f(img, cols, cols / 3 + 1);
            // Fresh scan settings rather than the fixture's, since the sparse sampler takes
            // GeometricScanSettings directly.
            GeometricScanSettings gs;
            gs.palette_boost = boosts[k % 4];
            gs.level_bias = levels[k % 3];
            gs.prefilter_strength = pulls[k % 5];
            gs.monochrome = k % 7 == 0;
            // For k % 8 below 5 interlacing is off; for 5, 6 and 7 it is k % 4, that is 1, 2 or 3.
            gs.interlace_sampling = static_cast<InterlaceSampling>(k % 8 < 5 ? 0 : k % 4);
            const std::size_t sw = 1 + next() % 8, sh = 1 + next() % 8;
            const std::size_t col = next() % f.cols, row = next() % f.rows;
            const Rgbf reference{0.2f, float(next() % 100) / 99.0f, 0.9f};
            const std::vector<Rgbf> got =
                sample_cell_rgbs_sparse(col, row, f.cols, f.rows, img.w, img.h, f.sums, reference, gs, sw, sh);
            std::vector<Rgbf> want;
            for (std::size_t sy = 0; sy < sh; ++sy)
                for (std::size_t sx = 0; sx < sw; ++sx) {
                    if (interlace_skip_sample(sx, sy, sw, sh, gs.interlace_sampling)) continue;
                    const PixelRect r = subregion_bounds(col, row, f.cols, f.rows, sx, sy, sw, sh, img.w, img.h);
                    // The expected sample is the mean over only the (x + y)-even pixels of its
                    // subregion, pulled toward the reference.
                    want.push_back(pull_toward_reference(average_region_interlaced_sums(f.sums, r), reference, gs));
                }
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < got.size(); ++i)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(std::memcmp(&got[i][c], &want[i][c], sizeof(float)), 0) << "case " << k << " sample " << i;
        }
}

TEST(CellPalette, SharedTableGivesThePlainSearchAnswers) {
    // The colourspace flag is set here and not reset in this test.
    set_colorspace_corrected(true);
    const auto entries = palette_for_profile(2);
    for (ColorMetric m : {ColorMetric::Ciede2000, ColorMetric::None, ColorMetric::AnsiDos}) {
        const PreparedPalette prepared(entries, m);
        const CellPalette cells(prepared);
        for (int i = 0; i < 3000; ++i) {
            // Channel values step by 37, 91 and 13 modulo 256, spreading 3000 colours over the
            // cube.
            const Rgbf c{(i * 37 % 256) / 255.0f, (i * 91 % 256) / 255.0f, (i * 13 % 256) / 255.0f};
            // Asked twice: the second answer comes from the table.
            EXPECT_EQ(cells.nearest(c), nearest_palette_index(c, entries, m));
            EXPECT_EQ(cells.nearest(c), nearest_palette_index(c, entries, m));
        }
    }
}

// Records each invocation it receives and returns answer; the flags decide what the sampling code
// reports back as failed or wanting defaults.
class FakeSampler : public ScriptedCellSampler {
public:
    std::optional<std::vector<Rgbf>> answer;
    bool failed = false, defaults = false;
    std::vector<PluginCellInvocation> seen;
    std::optional<std::vector<Rgbf>> sample(const PluginCellInvocation& cell) override {
        seen.push_back(cell);
        return answer;
    }
    bool has_sample_cell() const override { return true; }
    bool script_failed() const override { return failed; }
    bool uses_default_samples() const override { return defaults; }
    bool uses_default_palette_indices() const override { return defaults; }
};

TEST(ScriptedSampling, AnswersFallbacksAndInvocation) {
    // A 16 x 32 image on a 2 x 2 grid makes cell (0, 0) 8 x 16, hence x1 8 and y1 16 below.
    Fixture f(flat(16, 32, 0, 170, 0), 2, 2);
    const auto average = f.run(CharDetectionMethod::Average, 4, 4);
    EXPECT_EQ(f.run(CharDetectionMethod::Scripted, 4, 4), average);  // no sampler

    FakeSampler s;
    s.answer = std::vector<Rgbf>{{1, 0, 0}, {0, 0, 1}};
    // A non-empty answer is returned unchanged, after exactly one call.
    EXPECT_EQ(f.run(CharDetectionMethod::Scripted, 4, 4, &s), *s.answer);  // used as is
    ASSERT_EQ(s.seen.size(), 1u);
    const PluginCellInvocation& inv = s.seen[0];
    EXPECT_EQ(inv.cols, 2u);
    EXPECT_EQ(inv.sample_w, 4u);
    EXPECT_EQ(inv.x1, 8u);
    EXPECT_EQ(inv.y1, 16u);
    EXPECT_EQ(inv.average_rgb, (Rgb8{0, 170, 0}));
    // With defaults off the invocation carries no default samples.
    EXPECT_TRUE(inv.default_samples.empty());

    s.defaults = true;
    s.answer = std::vector<Rgbf>{};
    EXPECT_EQ(f.run(CharDetectionMethod::Scripted, 4, 4, &s), average);  // empty answer: this cell falls back
    // With defaults on the invocation carries the 16 grid samples and their palette indices, all 2
    // for this flat green; an empty answer then falls back to the Average samples.
    EXPECT_EQ(s.seen.back().default_samples.size(), 16u);
    EXPECT_EQ(s.seen.back().default_palette_indices, std::vector<std::size_t>(16, 2));

    s.failed = true;
    const std::size_t calls = s.seen.size();
    EXPECT_EQ(f.run(CharDetectionMethod::Scripted, 4, 4, &s), average);
    // Once the script reports failure the sampler is not called again and the cell falls back to
    // the Average samples.
    EXPECT_EQ(s.seen.size(), calls);  // a failed script is not asked again
}

}  // namespace
}  // namespace tazu
