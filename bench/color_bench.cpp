// Palette search cost per sample: the plain scan against the prepared palette.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <string>
#include <vector>

#include "engine/color.hpp"
#include "settings/palette.hpp"

using namespace tazu;

namespace {

std::vector<Rgbf> random_samples(std::size_t n) {
    std::vector<Rgbf> out;
    uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        out.push_back(Rgbf{(x & 0xFF) / 255.0f, ((x >> 8) & 0xFF) / 255.0f, ((x >> 16) & 0xFF) / 255.0f});
    }
    return out;
}

const std::vector<Rgbf>& samples() {
    static const std::vector<Rgbf> s = random_samples(1 << 18);
    return s;
}

std::vector<PaletteEntry> palette(int64_t size) { return size == 16 ? vga16_palette() : palette_for_profile(2); }

void BM_NearestPlain(benchmark::State& state, ColorMetric metric) {
    const auto pal = palette(state.range(0));
    const auto& s = samples();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(nearest_palette_index(s[i++ & (s.size() - 1)], pal, metric));
    }
    state.SetItemsProcessed(state.iterations());
}

// range(1) is the number of distinct samples cycled: far more than the memo holds (misses),
// or 8, as in a flat or posterised region (memo hits).
void BM_NearestPrepared(benchmark::State& state, ColorMetric metric) {
    const PreparedPalette pal(palette(state.range(0)), metric);
    const auto& s = samples();
    const std::size_t mask = std::size_t(state.range(1)) - 1;
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pal.nearest(s[i++ & mask]));
    }
    state.SetItemsProcessed(state.iterations());
}

// Every metric through the prepared palette, every sample distinct (memo misses):
// range(0) is the metric's discriminant, range(1) the palette size.
void BM_PreparedMissByMetric(benchmark::State& state) {
    const auto metric = static_cast<ColorMetric>(state.range(0));
    const PreparedPalette pal(palette(state.range(1)), metric);
    const auto& s = samples();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pal.nearest(s[i++ & (s.size() - 1)]));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::string(variant_name(metric)));
}

}  // namespace

BENCHMARK_CAPTURE(BM_NearestPlain, ciede2000, ColorMetric::Ciede2000)->Arg(16)->Arg(256);
BENCHMARK_CAPTURE(BM_NearestPrepared, ciede2000, ColorMetric::Ciede2000)->ArgsProduct({{16, 256}, {1 << 18, 8}});
BENCHMARK_CAPTURE(BM_NearestPlain, cmc, ColorMetric::CmcLc)->Arg(16)->Arg(256);
BENCHMARK_CAPTURE(BM_NearestPrepared, cmc, ColorMetric::CmcLc)->ArgsProduct({{16, 256}, {1 << 18, 8}});
BENCHMARK_CAPTURE(BM_NearestPrepared, weighted_rgb, ColorMetric::WeightedRgb)->Args({256, 1 << 18});

BENCHMARK(BM_PreparedMissByMetric)->ArgsProduct({benchmark::CreateDenseRange(0, 33, 1), {16, 256}});

TAZU_BENCHMARK_MAIN()
