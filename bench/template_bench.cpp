// Mode 4 glyph matching costs: the candidate search of one cell, the template
// comparison at each stored grid, one candidate score and the per-conversion
// index build.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <random>
#include <vector>

#include "engine/template_index.hpp"
#include "engine/templates.hpp"

namespace {

using namespace tazu;

std::vector<std::vector<float>> binary_masks(std::size_t n, int count) {
    std::mt19937 rng(42);
    std::bernoulli_distribution lit(0.5);
    std::vector<std::vector<float>> masks(count, std::vector<float>(n));
    for (auto& m : masks) {
        for (float& v : m) v = lit(rng) ? 1.0f : 0.0f;
    }
    return masks;
}

void BM_CandidateSearch(benchmark::State& state) {
    const std::size_t w = 4, h = static_cast<std::size_t>(state.range(0));
    GlyphTemplateSearchIndex index(xbin_custom_glyph_templates(), 1);
    auto masks = binary_masks(w * h, 64);
    std::size_t i = 0;
    for (auto _ : state) {
        auto answer = glyph_template_candidates_from_templates(masks[i++ % masks.size()], w, h, index,
                                                               BUILTIN_CODES());
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_CandidateSearch)->Arg(4)->Arg(8);

// The two halves of the search on their own (4x8 bank, 32 neighbours).
template <auto Query>
void BM_Nearest(benchmark::State& state) {
    GlyphTemplateSearchIndex index(xbin_custom_glyph_templates(), 1);
    auto masks = binary_masks(32, 64);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize((index.*Query)(TemplateGrid::Grid4x8, masks[i++ % masks.size()], 32));
    }
}
BENCHMARK_TEMPLATE(BM_Nearest, &GlyphTemplateSearchIndex::kd_tree_nearest)->Name("BM_KdTreeNearest");
BENCHMARK_TEMPLATE(BM_Nearest, &GlyphTemplateSearchIndex::graph_nearest)->Name("BM_GraphNearest");

void BM_TemplateMatchError(benchmark::State& state) {
    const std::size_t w = static_cast<std::size_t>(state.range(0));
    const std::size_t h = static_cast<std::size_t>(state.range(1));
    auto masks = binary_masks(w * h, 64);
    auto templ = glyph_template_values_for_font(65, w, h);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(template_match_error(masks[i++ % masks.size()], templ, w, h));
}
BENCHMARK(BM_TemplateMatchError)->Args({2, 2})->Args({4, 4})->Args({4, 8});

void BM_XbinFontMatchScore(benchmark::State& state) {
    auto masks = binary_masks(32, 64);
    const GlyphTemplateBanks& banks = xbin_custom_glyph_templates();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& m = masks[i % masks.size()];
        uint8_t code = BUILTIN_CODES()[i % BUILTIN_CODES().size()];
        ++i;
        benchmark::DoNotOptimize(xbin_font_match_score(code, m, 4, 8, 0.5f, banks, false));
    }
}
BENCHMARK(BM_XbinFontMatchScore);

void BM_IndexBuild(benchmark::State& state) {
    const GlyphTemplateBanks& banks = xbin_custom_glyph_templates();
    uint64_t seed = 1;
    for (auto _ : state) {
        GlyphTemplateSearchIndex index(banks, seed++);
        benchmark::DoNotOptimize(&index);
    }
}
BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond);

}  // namespace

TAZU_BENCHMARK_MAIN()
