#include "engine/template_index.hpp"

// hnswlib's SSE prefetches read one entry past a node's link list (hnswlib
// issues #107 and #578), an out-of-bounds read AddressSanitizer reports; its
// scalar build has neither the prefetches nor the overread.
#define NO_MANUAL_VECTORIZATION
#include <hnswlib.h>
#undef NO_MANUAL_VECTORIZATION
#include <nanoflann.hpp>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace tazu {
namespace {

constexpr std::size_t GLYPHS = 256;
constexpr std::size_t KD_LEAF_SIZE = 256;  // one bucket: every query compares all templates
constexpr std::size_t GRAPH_CONNECTIONS = 16;
constexpr std::size_t GRAPH_CONSTRUCTION_WIDTH = 200;

std::atomic<TemplateIndexSeedSource> g_seed_source{nullptr};

uint64_t next_index_seed() {
    if (TemplateIndexSeedSource source = g_seed_source.load()) return source();
    std::random_device rd;
    return (uint64_t{rd()} << 32) | uint64_t{rd()};
}

// nanoflann's view of one bank's 256 points.
struct BankPoints {
    const float* data = nullptr;
    std::size_t dim = 0;
    std::size_t kdtree_get_point_count() const { return GLYPHS; }
    float kdtree_get_pt(std::size_t idx, std::size_t d) const { return data[idx * dim + d]; }
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const {
        return false;
    }
};

// Dimension fixed at compile time so the distance loop unrolls.
template <int DIM>
using KdTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, BankPoints>,
                                                   BankPoints, DIM, uint32_t>;

template <int DIM>
std::size_t kd_search(const std::unique_ptr<KdTree<DIM>>& tree, const float* query, std::size_t k,
                      uint32_t* items, float* dists) {
    return tree ? tree->knnSearch(query, k, items, dists) : 0;
}

std::size_t grid_dim(TemplateGrid grid) {
    switch (grid) {
        case TemplateGrid::Grid2x2: return 4;
        case TemplateGrid::Grid4x4: return 16;
        case TemplateGrid::Grid4x8: return 32;
    }
    return 0;
}

}  // namespace

struct GlyphTemplateSearchIndex::Bank {
    std::size_t dim;
    std::vector<float> points;  // own copy: the tree and graph must not outlive their data
    BankPoints adaptor;
    std::unique_ptr<KdTree<4>> tree4;  // only the tree of this bank's dimension is built
    std::unique_ptr<KdTree<16>> tree16;
    std::unique_ptr<KdTree<32>> tree32;
    std::unique_ptr<hnswlib::L2Space> space;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph;

    Bank(const std::vector<float>& values, std::size_t dimension, uint64_t seed) : dim(dimension) {
        if (values.size() < GLYPHS * dim) {
            std::fprintf(stderr, "glyph template bank holds %zu values, expected %zu\n",
                         values.size(), GLYPHS * dim);
            std::abort();
        }
        points.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(GLYPHS * dim));
        adaptor.data = points.data();
        adaptor.dim = dim;
        const nanoflann::KDTreeSingleIndexAdaptorParams params(KD_LEAF_SIZE);
        const int d = static_cast<int>(dim);
        if (dim == 4) tree4 = std::make_unique<KdTree<4>>(d, adaptor, params);
        if (dim == 16) tree16 = std::make_unique<KdTree<16>>(d, adaptor, params);
        if (dim == 32) tree32 = std::make_unique<KdTree<32>>(d, adaptor, params);
        space = std::make_unique<hnswlib::L2Space>(dim);
        graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(
            space.get(), GLYPHS, GRAPH_CONNECTIONS, GRAPH_CONSTRUCTION_WIDTH,
            static_cast<std::size_t>(seed));
        for (std::size_t code = 0; code < GLYPHS; ++code) graph->addPoint(points.data() + code * dim, code);
        // Set once here: searches only read the graph, so cell loops can share it.
        graph->setEf(TEMPLATE_GRAPH_SEARCH_WIDTH);
    }
};

GlyphTemplateSearchIndex::GlyphTemplateSearchIndex(const GlyphTemplateBanks& banks)
    : GlyphTemplateSearchIndex(banks, next_index_seed()) {}

GlyphTemplateSearchIndex::GlyphTemplateSearchIndex(const GlyphTemplateBanks& banks, uint64_t seed) {
    // hnswlib seeds its layer generator with s and its update generator with s + 1.
    // The three banks are independent, so building them side by side changes nothing.
    tbb::parallel_invoke([&] { banks_[0] = std::make_unique<Bank>(banks.bank_2x2, 4, seed); },
                         [&] { banks_[1] = std::make_unique<Bank>(banks.bank_4x4, 16, seed + 2); },
                         [&] { banks_[2] = std::make_unique<Bank>(banks.bank_4x8, 32, seed + 4); });
}

GlyphTemplateSearchIndex::~GlyphTemplateSearchIndex() = default;

std::vector<uint8_t> GlyphTemplateSearchIndex::kd_tree_nearest(TemplateGrid grid,
                                                               std::span<const float> query,
                                                               std::size_t k) const {
    const Bank& bank = *banks_[static_cast<std::size_t>(grid)];
    k = std::min(k, GLYPHS);
    if (k == 0 || query.size() < bank.dim) return {};
    std::array<uint32_t, GLYPHS> items;
    std::array<float, GLYPHS> dists;
    std::size_t found = kd_search(bank.tree4, query.data(), k, items.data(), dists.data()) +
                        kd_search(bank.tree16, query.data(), k, items.data(), dists.data()) +
                        kd_search(bank.tree32, query.data(), k, items.data(), dists.data());
    std::vector<uint8_t> codes(found);
    for (std::size_t i = 0; i < found; ++i) codes[i] = static_cast<uint8_t>(items[i]);
    return codes;
}

std::vector<uint8_t> GlyphTemplateSearchIndex::graph_nearest(TemplateGrid grid,
                                                             std::span<const float> query,
                                                             std::size_t k) const {
    const Bank& bank = *banks_[static_cast<std::size_t>(grid)];
    if (k == 0 || query.size() < bank.dim) return {};
    auto found = bank.graph->searchKnnCloserFirst(query.data(), k);
    std::vector<uint8_t> codes;
    codes.reserve(found.size());
    for (const auto& [dist, label] : found) {
        if (label < GLYPHS) codes.push_back(static_cast<uint8_t>(label));
    }
    return codes;
}

void set_template_index_seed_source(TemplateIndexSeedSource source) { g_seed_source.store(source); }

std::optional<std::vector<uint8_t>> glyph_template_candidates_from_templates(
    std::span<const float> mask, std::size_t w, std::size_t h,
    const GlyphTemplateSearchIndex& index, std::span<const uint8_t> codes) {
    if (w == 0 || h == 0 || mask.empty()) return std::nullopt;
    TemplateGrid grid;
    if (w == 2 && h == 2) {
        grid = TemplateGrid::Grid2x2;
    } else if (w == 4 && h == 4) {
        grid = TemplateGrid::Grid4x4;
    } else if (w == 4 && h == 8) {
        grid = TemplateGrid::Grid4x8;
    } else {
        return std::nullopt;
    }
    std::size_t dim = grid_dim(grid);
    if (mask.size() < dim) return std::nullopt;
    std::span<const float> query = mask.first(dim);

    std::array<bool, GLYPHS> allowed{};
    for (uint8_t code : codes) allowed[code] = true;
    std::size_t k = std::clamp<std::size_t>(codes.size(), 8, 32);

    std::array<bool, GLYPHS> taken{};
    std::vector<uint8_t> answer;
    answer.reserve(2 * k);
    auto append = [&](const std::vector<uint8_t>& found) {
        for (uint8_t code : found) {
            if (allowed[code] && !taken[code]) {
                taken[code] = true;
                answer.push_back(code);
            }
        }
    };
    append(index.kd_tree_nearest(grid, query, k));
    append(index.graph_nearest(grid, query, k));
    if (answer.size() < 6) return std::nullopt;
    return answer;
}

}  // namespace tazu
