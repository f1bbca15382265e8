// Script host speed: a per-pixel source filter and a scripted cell sampler.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include "engine/script_hooks.hpp"
#include "plugins/samples.hpp"
#include "settings/palette.hpp"
#include "settings/records.hpp"

namespace {

std::vector<uint8_t> test_image(uint32_t w, uint32_t h) {
    std::vector<uint8_t> px(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 31 + i / 4097);
    return px;
}

// get_pixel and set_pixel on every pixel of a 1000 x 1000 image, context cached as in previews.
void BM_SourceFilterPerPixel(benchmark::State& state) {
    tazu::ConversionSettings s;
    s.source_plugin_name = "bench_invert";
    s.source_plugin_script =
        "function main() {\n"
        "  for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) {\n"
        "    const p = get_pixel(x, y);\n"
        "    set_pixel(x, y, 255 - p[0], 255 - p[1], 255 - p[2], p[3]);\n"
        "  }\n"
        "}\n";
    const auto px = test_image(1000, 1000);
    benchmark::DoNotOptimize(tazu::apply_source_plugin_rgba(0, s, 1000, 1000, px));  // registration, context
    for (auto _ : state) benchmark::DoNotOptimize(tazu::apply_source_plugin_rgba(0, s, 1000, 1000, px));
}
BENCHMARK(BM_SourceFilterPerPixel)->Unit(benchmark::kMillisecond);

// One conversion's worth of sampler calls at 160 columns (8 x 16 cells over 1280 x 800),
// with the centre-match sample script on the 16-colour palette.
void BM_CellSampler160Columns(benchmark::State& state) {
    tazu::ConversionSettings s;
    s.geometric_scan.char_detection_method = tazu::CharDetectionMethod::Scripted;
    s.sampler_plugin_script = std::string(tazu::SAMPLE_PLUGINS[1].text);
    const uint32_t w = 1280, h = 800, cols = 160, rows = 50;
    const auto px = test_image(w, h);
    const auto palette = tazu::vga16_palette();
    for (auto _ : state) {
        auto sampler = tazu::maybe_create_scripted_cell_sampler(s, w, h, px, palette);
        for (uint32_t row = 0; row < rows; ++row) {
            for (uint32_t col = 0; col < cols; ++col) {
                tazu::PluginCellInvocation cell;
                cell.cell_x = col;
                cell.cell_y = row;
                cell.cols = cols;
                cell.rows = rows;
                cell.sample_w = 2;
                cell.sample_h = 2;
                cell.x0 = col * 8;
                cell.x1 = col * 8 + 8;
                cell.y0 = row * 16;
                cell.y1 = row * 16 + 16;
                cell.default_palette_indices = {0, 0, 0, 0};
                benchmark::DoNotOptimize(sampler->sample(cell));
            }
        }
    }
}
BENCHMARK(BM_CellSampler160Columns)->Unit(benchmark::kMillisecond);

}  // namespace

TAZU_BENCHMARK_MAIN()
