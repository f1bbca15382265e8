// Mode 4 glyph matching costs: the candidate search of one cell, the template
// comparison at each stored grid, one candidate score (from the banks and from the
// score tables), the index build and the glyph set of a conversion (new font or kept).
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <random>
#include <vector>

#include "engine/fonts.hpp"
#include "engine/template_index.hpp"
#include "engine/templates.hpp"

namespace {

using namespace tazu;

// Makes count masks of n values, each 0 or 1 with even odds. The fixed seed 42 gives every run and
// every benchmark the same masks.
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
    // The width is fixed at 4 and the height comes from the argument, 4 or 8 as registered below,
    // so the masks hold 16 or 32 values.
    const std::size_t w = 4, h = static_cast<std::size_t>(state.range(0));
    // The index is built once, before the timed loop, so only the search is measured.
    GlyphTemplateSearchIndex index(xbin_custom_glyph_templates(), 1);
    auto masks = binary_masks(w * h, 64);
    std::size_t i = 0;
    for (auto _ : state) {
        // i runs through the 64 masks in turn, so successive iterations query different cells. For
        // example, iteration 65 uses masks[1] again.
        auto answer = glyph_template_candidates_from_templates(masks[i++ % masks.size()], w, h, index,
                                                               BUILTIN_CODES());
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_CandidateSearch)->Arg(4)->Arg(8);

// The two halves of the search on their own (4x8 bank, 32 neighbours).
template <auto Query>
void BM_Nearest(benchmark::State& state) {
    // This is the same index as BM_CandidateSearch's, built outside the timing.
    GlyphTemplateSearchIndex index(xbin_custom_glyph_templates(), 1);
    auto masks = binary_masks(32, 64);
    std::size_t i = 0;
    for (auto _ : state) {
        // Query is a member-function pointer, so each instantiation times one of the four
        // nearest-neighbour searches on the same 32-value masks.
        benchmark::DoNotOptimize((index.*Query)(TemplateGrid::Grid4x8, masks[i++ % masks.size()], 32));
    }
}
// Each registration instantiates BM_Nearest with another member of the same signature and renames
// it, so the four searches report separately.
BENCHMARK_TEMPLATE(BM_Nearest, &GlyphTemplateSearchIndex::kd_tree_nearest)->Name("BM_KdTreeNearest");
BENCHMARK_TEMPLATE(BM_Nearest, &GlyphTemplateSearchIndex::graph_nearest)->Name("BM_GraphNearest");
BENCHMARK_TEMPLATE(BM_Nearest, &GlyphTemplateSearchIndex::library_kd_tree_nearest)->Name("BM_LibraryKdTreeNearest");
BENCHMARK_TEMPLATE(BM_Nearest, &GlyphTemplateSearchIndex::library_graph_nearest)->Name("BM_LibraryGraphNearest");

void BM_TemplateMatchError(benchmark::State& state) {
    const std::size_t w = static_cast<std::size_t>(state.range(0));
    const std::size_t h = static_cast<std::size_t>(state.range(1));
    auto masks = binary_masks(w * h, 64);
    // One template is built once and then compared with each mask in turn, so only
    // template_match_error is timed.
    auto templ = glyph_template_values_for_font(65, w, h);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(template_match_error(masks[i++ % masks.size()], templ, w, h));
}
// The two arguments are width and height, giving the 2x2, 4x4 and 4x8 grids.
BENCHMARK(BM_TemplateMatchError)->Args({2, 2})->Args({4, 4})->Args({4, 8});

void BM_XbinFontMatchScore(benchmark::State& state) {
    auto masks = binary_masks(32, 64);
    const GlyphTemplateBanks& banks = xbin_custom_glyph_templates();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& m = masks[i % masks.size()];
        // The one counter i picks both the mask and the code, each modulo its own length, so the
        // two advance together.
        uint8_t code = BUILTIN_CODES()[i % BUILTIN_CODES().size()];
        ++i;
        benchmark::DoNotOptimize(xbin_font_match_score(code, m, 4, 8, 0.5f, banks, false));
    }
}
BENCHMARK(BM_XbinFontMatchScore);

// The same scores from the score tables, the mask prepared once per cell as Mode 4 does.
void BM_XbinFontMatchScoreTables(benchmark::State& state) {
    auto masks = binary_masks(32, 64);
    const GlyphScoreTables tables(xbin_custom_glyph_templates());
    std::vector<ScoreMask> prepared(masks.size());
    // Every mask is prepared once, before the timing. Unlike BM_XbinFontMatchScore, the loop then
    // times only the score from an already prepared mask.
    for (std::size_t m = 0; m < masks.size(); ++m) prepare_score_mask(masks[m], 4, 8, 0.5f, tables, prepared[m]);
    std::size_t i = 0;
    for (auto _ : state) {
        uint8_t code = BUILTIN_CODES()[i % BUILTIN_CODES().size()];
        // i is raised after the call here and before it in BM_XbinFontMatchScore, but both read
        // the same i, so both see the same sequence of mask and code pairs.
        benchmark::DoNotOptimize(xbin_font_match_score(code, prepared[i % prepared.size()], false));
        ++i;
    }
}
BENCHMARK(BM_XbinFontMatchScoreTables);

void BM_IndexBuild(benchmark::State& state) {
    const GlyphTemplateBanks& banks = xbin_custom_glyph_templates();
    uint64_t seed = 1;
    for (auto _ : state) {
        // The seed changes every iteration, so no two builds are given the same arguments.
        GlyphTemplateSearchIndex index(banks, seed++);
        benchmark::DoNotOptimize(&index);
    }
}
BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond);

// A conversion's glyph set: two user fonts taking turns (built every time), then one font kept.
void BM_GlyphMatchSetNewFont(benchmark::State& state) {
    Font8x16 other = cp437_font_8x16();
    // This flips all eight bits of byte 65 * 16 + 3, so that the two font banks differ.
    other[65 * 16 + 3] ^= 0xff;
    const SharedFontBank fonts[2] = {std::make_shared<const FontBank>(cp437_font_8x16()),
                                     std::make_shared<const FontBank>(other)};
    std::size_t i = 0;
    // The two fonts alternate, so no call receives the font of the call before it.
    for (auto _ : state) benchmark::DoNotOptimize(glyph_match_set(fonts[i++ % 2]));
}
BENCHMARK(BM_GlyphMatchSetNewFont)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlyphMatchSetKept(benchmark::State& state) {
    const SharedFontBank font = std::make_shared<const FontBank>(cp437_font_8x16());
    (void)glyph_match_set(font);
    for (auto _ : state) benchmark::DoNotOptimize(glyph_match_set(font));
}
BENCHMARK(BM_GlyphMatchSetKept);

}  // namespace

TAZU_BENCHMARK_MAIN()
