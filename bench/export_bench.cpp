/*
 * Times the raster and file encoders on synthetic preview grids. make_grid builds each grid once,
 * outside the timed loop, and each benchmark then converts it over and over, passing the result to
 * DoNotOptimize so the work is not dropped.
 */
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include "app/export_ansi.hpp"
#include "app/export_bin_xbin.hpp"
#include "app/raster.hpp"

namespace {

tazu::PreviewGrid make_grid(std::size_t columns, std::size_t rows) {
    tazu::PreviewGrid g;
    g.columns = columns;
    g.rows = rows;
    for (std::size_t i = 0; i < columns * rows; ++i) {
        // Every field comes from the cell index with fixed multipliers, so neighbouring cells
        // differ; the RGB values are masked to 24 bits, then given a full top byte below.
        const uint8_t fg = uint8_t(i * 7 % 256), bg = uint8_t(i * 13 % 256);
        const uint32_t fg_rgb = uint32_t(i * 2654435761u & 0xFFFFFFu), bg_rgb = uint32_t(i * 40503u & 0xFFFFFFu);
        g.cells.push_back({0xFF000000u | fg_rgb, 0xFF000000u | bg_rgb, uint8_t(i % 256), fg, bg});
    }
    return g;
}

void BM_RasterSrgb(benchmark::State& state) {
    // Rows are half the columns, so Arg 80 gives an 80x40 grid and Arg 500 a 500x250 grid.
    const auto g = make_grid(std::size_t(state.range(0)), std::size_t(state.range(0)) / 2);
    for (auto _ : state) benchmark::DoNotOptimize(tazu::preview_to_color_image(g, 8, 16, tazu::OutputColorSpace::Srgb));
}
BENCHMARK(BM_RasterSrgb)->Arg(80)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_RasterAcesCg(benchmark::State& state) {
    const auto g = make_grid(80, 40);
    for (auto _ : state)
        benchmark::DoNotOptimize(tazu::preview_to_color_image(g, 8, 16, tazu::OutputColorSpace::AcesCg));
}
BENCHMARK(BM_RasterAcesCg)->Unit(benchmark::kMillisecond);

void BM_Xbin256(benchmark::State& state) {
    const auto g = make_grid(500, 500);
    for (auto _ : state) benchmark::DoNotOptimize(tazu::encode_xbin(g, 2));
}
BENCHMARK(BM_Xbin256)->Unit(benchmark::kMillisecond);

void BM_Ansi256(benchmark::State& state) {
    const auto g = make_grid(500, 500);
    for (auto _ : state) benchmark::DoNotOptimize(tazu::encode_ansi256(g));
}
BENCHMARK(BM_Ansi256)->Unit(benchmark::kMillisecond);

}  // namespace

TAZU_BENCHMARK_MAIN()
