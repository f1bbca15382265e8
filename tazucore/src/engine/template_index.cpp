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
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <utility>

namespace tazu {
namespace {

constexpr std::size_t GLYPHS = 256;
constexpr std::size_t KD_LEAF_SIZE = 256;  // one bucket: every query compares all templates
constexpr std::size_t GRAPH_CONNECTIONS = 16;
constexpr std::size_t GRAPH_CONSTRUCTION_WIDTH = 200;
constexpr std::size_t MAX_DIM = 32;

std::atomic<TemplateIndexSeedSource> g_seed_source{nullptr};

uint64_t random_index_seed() {
    std::random_device rd;
    return (uint64_t{rd()} << 32) | uint64_t{rd()};
}

uint64_t next_index_seed() {
    if (TemplateIndexSeedSource source = g_seed_source.load()) return source();
    return random_index_seed();
}

[[noreturn]] void index_fatal(const char* what) {
    std::fprintf(stderr, "glyph template index: %s\n", what);
    std::abort();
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

using Graph = hnswlib::HierarchicalNSW<float>;
using GraphEntry = std::pair<float, hnswlib::tableint>;
using GraphResult = std::pair<float, hnswlib::labeltype>;

// hnswlib orders its search heaps by distance alone; equal distances then fall where the heap
// operations put them, so the replay below uses the same heap operations in the same order.
struct ByDistance {
    bool operator()(const GraphEntry& a, const GraphEntry& b) const noexcept { return a.first < b.first; }
};

// A fixed-capacity heap that behaves exactly as std::priority_queue over the same comparator:
// push and pop follow libstdc++'s push_heap and pop_heap move for move (the hole goes down to a
// leaf along the larger children, then the moved value climbs back), so equal keys end in the
// same places. The child choice is written without a branch, which is where the time went.
template <typename T, typename Compare, std::size_t N>
class FixedHeap {
public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    const T& top() const { return items_[0]; }
    void push(const T& v) {
        if (size_ == N) index_fatal("search heap overflow");
        climb(size_, 0, v);
        ++size_;
    }
    void pop() {
        if (size_ > 1) {
            const std::size_t len = size_ - 1;
            const T value = items_[len];
            items_[len] = items_[0];
            std::size_t hole = 0;
            std::size_t child = 0;
            while (child < (len - 1) / 2) {
                child = 2 * (child + 1);
                child -= Compare{}(items_[child], items_[child - 1]) ? 1 : 0;
                items_[hole] = items_[child];
                hole = child;
            }
            if ((len & 1) == 0 && child == (len - 2) / 2) {
                child = 2 * (child + 1);
                items_[hole] = items_[child - 1];
                hole = child - 1;
            }
            climb(hole, 0, value);
        }
        --size_;
    }

private:
    void climb(std::size_t hole, std::size_t top_index, const T& value) {
        std::size_t parent = hole == 0 ? 0 : (hole - 1) / 2;
        while (hole > top_index && Compare{}(items_[parent], value)) {
            items_[hole] = items_[parent];
            hole = parent;
            parent = hole == 0 ? 0 : (hole - 1) / 2;
        }
        items_[hole] = value;
    }

    std::array<T, N> items_;
    std::size_t size_ = 0;
};

}  // namespace

struct GlyphTemplateSearchIndex::Bank {
    std::size_t dim;
    std::vector<float> points;   // own copy: the tree and graph must not outlive their data
    std::vector<float> columns;  // the same values dimension by dimension, for the distance table
    BankPoints adaptor;
    std::unique_ptr<KdTree<4>> tree4;  // only the tree of this bank's dimension is built
    std::unique_ptr<KdTree<16>> tree16;
    std::unique_ptr<KdTree<32>> tree32;
    std::unique_ptr<hnswlib::L2Space> space;
    std::unique_ptr<Graph> graph;
    std::array<uint8_t, GLYPHS> code_of{};  // graph node -> glyph code

    Bank(const std::vector<float>& values, std::size_t dimension, uint64_t seed) : dim(dimension) {
        if (values.size() < GLYPHS * dim) {
            std::fprintf(stderr, "glyph template bank holds %zu values, expected %zu\n",
                         values.size(), GLYPHS * dim);
            std::abort();
        }
        points.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(GLYPHS * dim));
        columns.resize(GLYPHS * dim);
        for (std::size_t p = 0; p < GLYPHS; ++p)
            for (std::size_t d = 0; d < dim; ++d) columns[d * GLYPHS + p] = points[p * dim + d];
        adaptor.data = points.data();
        adaptor.dim = dim;
        const nanoflann::KDTreeSingleIndexAdaptorParams params(KD_LEAF_SIZE);
        const int d = static_cast<int>(dim);
        if (dim == 4) tree4 = std::make_unique<KdTree<4>>(d, adaptor, params);
        if (dim == 16) tree16 = std::make_unique<KdTree<16>>(d, adaptor, params);
        if (dim == 32) tree32 = std::make_unique<KdTree<32>>(d, adaptor, params);
        space = std::make_unique<hnswlib::L2Space>(dim);
        // Points go in one after another on this thread: the layering then depends on the seed alone.
        graph = std::make_unique<Graph>(space.get(), GLYPHS, GRAPH_CONNECTIONS, GRAPH_CONSTRUCTION_WIDTH,
                                        static_cast<std::size_t>(seed));
        for (std::size_t code = 0; code < GLYPHS; ++code) graph->addPoint(points.data() + code * dim, code);
        // Set once here: searches only read the graph, so cell loops can share it.
        graph->setEf(TEMPLATE_GRAPH_SEARCH_WIDTH);
        // The 65,536 insertion locks (2.6 MB) serve addPoint alone: give them back now, so a kept
        // index stays small and the next build reuses the memory instead of faulting in fresh pages.
        std::vector<std::mutex>().swap(graph->link_list_update_locks_);
        if (graph->cur_element_count != GLYPHS) index_fatal("graph holds the wrong number of points");
        for (std::size_t node = 0; node < GLYPHS; ++node) {
            const hnswlib::labeltype label = graph->getExternalLabel(static_cast<hnswlib::tableint>(node));
            if (label >= GLYPHS) index_fatal("graph label out of range");
            code_of[node] = static_cast<uint8_t>(label);
        }
    }

    // Squared Euclidean distance from the query to every template, summed dimension by dimension
    // exactly as both libraries sum it (a lane per template, so the loop vectorises).
    void distances(const float* query, float* out) const {
        std::fill_n(out, GLYPHS, 0.0f);
        for (std::size_t d = 0; d < dim; ++d) {
            const float q = query[d];
            const float* column = columns.data() + d * GLYPHS;
            for (std::size_t p = 0; p < GLYPHS; ++p) {
                const float diff = q - column[p];
                out[p] += diff * diff;
            }
        }
    }

    // nanoflann's k nearest over its single bucket: it takes the points in order, keeps those
    // below the largest float and inserts each after any of equal distance, which gives the k
    // smallest by (distance, point). Distances are sums of squares, never negative, so their bit
    // patterns order as the values do and one integer key per point carries both.
    std::size_t kd_nearest(const float* dist, std::size_t k, uint8_t* codes) const {
        k = std::min(k, GLYPHS);
        if (k == 0) return 0;
        std::array<uint64_t, GLYPHS> keys;
        std::size_t m = 0;
        for (std::size_t p = 0; p < GLYPHS; ++p) {
            uint32_t bits;
            std::memcpy(&bits, &dist[p], sizeof bits);
            keys[m] = uint64_t{bits} << 8 | p;
            m += dist[p] < std::numeric_limits<float>::max() ? 1 : 0;
        }
        const auto first = keys.begin();
        const std::size_t count = std::min(k, m);
        if (count < m) std::nth_element(first, first + static_cast<std::ptrdiff_t>(count), first + static_cast<std::ptrdiff_t>(m));
        std::sort(first, first + static_cast<std::ptrdiff_t>(count));
        for (std::size_t i = 0; i < count; ++i) codes[i] = static_cast<uint8_t>(keys[i] & 0xff);
        return count;
    }

    // hnswlib's searchKnn and searchKnnCloserFirst, step for step, reading distances from the
    // table instead of computing them.
    std::size_t graph_nearest(const float* dist, std::size_t k, uint8_t* codes) const {
        if (k == 0) return 0;
        const Graph& g = *graph;
        auto node_dist = [&](hnswlib::tableint node) {
            if (node >= GLYPHS) index_fatal("graph link out of range");
            return dist[code_of[node]];
        };
        hnswlib::tableint current = g.enterpoint_node_;
        float current_dist = node_dist(current);
        for (int level = g.maxlevel_; level > 0; --level) {
            bool changed = true;
            while (changed) {
                changed = false;
                hnswlib::linklistsizeint* links = g.get_linklist(current, level);
                const int size = g.getListCount(links);
                const auto* nodes = reinterpret_cast<const hnswlib::tableint*>(links + 1);
                for (int i = 0; i < size; ++i) {
                    const float d = node_dist(nodes[i]);
                    if (d < current_dist) {
                        current_dist = d;
                        current = nodes[i];
                        changed = true;
                    }
                }
            }
        }

        const std::size_t ef = std::max(g.ef_, k);
        FixedHeap<GraphEntry, ByDistance, GLYPHS + 1> top;
        FixedHeap<GraphEntry, ByDistance, GLYPHS + 1> candidates;
        std::array<bool, GLYPHS> visited{};
        float lower_bound = current_dist;
        top.push({current_dist, current});
        candidates.push({-current_dist, current});
        visited[current] = true;
        while (!candidates.empty()) {
            const GraphEntry next = candidates.top();
            if (-next.first > lower_bound) break;
            candidates.pop();
            hnswlib::linklistsizeint* links = g.get_linklist0(next.second);
            const std::size_t size = g.getListCount(links);
            if (size > GLYPHS) index_fatal("graph link list too long");
            // The unvisited links first, marked as they are met (as the library marks them), so
            // the loop below branches once per new node, not once per link.
            std::array<hnswlib::tableint, GLYPHS + 1> fresh;
            std::size_t fresh_count = 0;
            for (std::size_t j = 1; j <= size; ++j) {
                const auto node = static_cast<hnswlib::tableint>(links[j]);
                if (node >= GLYPHS) index_fatal("graph link out of range");
                fresh[fresh_count] = node;
                fresh_count += visited[node] ? 0 : 1;
                visited[node] = true;
            }
            for (std::size_t j = 0; j < fresh_count; ++j) {
                const hnswlib::tableint node = fresh[j];
                const float d = dist[code_of[node]];
                if (top.size() < ef || lower_bound > d) {
                    candidates.push({-d, node});
                    top.push({d, node});
                    if (top.size() > ef) top.pop();
                    if (!top.empty()) lower_bound = top.top().first;
                }
            }
        }
        while (top.size() > k) top.pop();
        FixedHeap<GraphResult, std::less<GraphResult>, GLYPHS + 1> result;
        while (!top.empty()) {
            result.push({top.top().first, code_of[top.top().second]});
            top.pop();
        }
        std::size_t n = result.size();
        const std::size_t found = n;
        while (!result.empty()) {
            codes[--n] = static_cast<uint8_t>(result.top().second);
            result.pop();
        }
        return found;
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

namespace {

// Both searches answer from one table of the query's distances to every template.
template <typename BankT, typename Search>
std::vector<uint8_t> nearest_codes(const BankT& bank, std::span<const float> query, std::size_t k, Search search) {
    if (k == 0 || query.size() < bank.dim) return {};
    std::array<float, GLYPHS> dist;
    bank.distances(query.data(), dist.data());
    std::array<uint8_t, GLYPHS> codes;
    const std::size_t n = search(dist.data(), codes.data());
    return {codes.begin(), codes.begin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace

std::vector<uint8_t> GlyphTemplateSearchIndex::kd_tree_nearest(TemplateGrid grid,
                                                               std::span<const float> query,
                                                               std::size_t k) const {
    const Bank& bank = *banks_[static_cast<std::size_t>(grid)];
    return nearest_codes(bank, query, k, [&](const float* d, uint8_t* out) { return bank.kd_nearest(d, k, out); });
}

std::vector<uint8_t> GlyphTemplateSearchIndex::graph_nearest(TemplateGrid grid,
                                                             std::span<const float> query,
                                                             std::size_t k) const {
    const Bank& bank = *banks_[static_cast<std::size_t>(grid)];
    return nearest_codes(bank, query, k, [&](const float* d, uint8_t* out) {
        return bank.graph_nearest(d, std::min(k, GLYPHS), out);
    });
}

std::vector<uint8_t> GlyphTemplateSearchIndex::library_kd_tree_nearest(TemplateGrid grid,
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

std::vector<uint8_t> GlyphTemplateSearchIndex::library_graph_nearest(TemplateGrid grid,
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

namespace {

bool grid_of(std::size_t w, std::size_t h, TemplateGrid& grid) {
    if (w == 2 && h == 2) {
        grid = TemplateGrid::Grid2x2;
    } else if (w == 4 && h == 4) {
        grid = TemplateGrid::Grid4x4;
    } else if (w == 4 && h == 8) {
        grid = TemplateGrid::Grid4x8;
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool find_template_candidates(std::span<const float> mask, std::size_t w, std::size_t h,
                              const GlyphTemplateSearchIndex& index, std::span<const uint8_t> codes,
                              TemplateCandidates& out) {
    out.count = 0;
    if (w == 0 || h == 0 || mask.empty()) return false;
    TemplateGrid grid;
    if (!grid_of(w, h, grid)) return false;
    const std::size_t dim = grid_dim(grid);
    if (mask.size() < dim) return false;

    std::array<bool, GLYPHS> allowed{};
    for (uint8_t code : codes) allowed[code] = true;
    const std::size_t k = std::clamp<std::size_t>(codes.size(), 8, 32);

    const GlyphTemplateSearchIndex::Bank& bank = *index.banks_[static_cast<std::size_t>(grid)];
    std::array<float, GLYPHS> dist;
    bank.distances(mask.data(), dist.data());
    std::array<bool, GLYPHS> taken{};
    std::array<uint8_t, GLYPHS> found;
    auto append = [&](std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const uint8_t code = found[i];
            if (allowed[code] && !taken[code]) {
                taken[code] = true;
                out.codes[out.count++] = code;
            }
        }
    };
    append(bank.kd_nearest(dist.data(), k, found.data()));
    append(bank.graph_nearest(dist.data(), k, found.data()));
    if (out.count < 6) {
        out.count = 0;
        return false;
    }
    return true;
}

std::optional<std::vector<uint8_t>> glyph_template_candidates_from_templates(
    std::span<const float> mask, std::size_t w, std::size_t h,
    const GlyphTemplateSearchIndex& index, std::span<const uint8_t> codes) {
    TemplateCandidates found;
    if (!find_template_candidates(mask, w, h, index, codes, found)) return std::nullopt;
    return std::vector<uint8_t>(found.codes.begin(), found.codes.begin() + static_cast<std::ptrdiff_t>(found.count));
}

namespace {
std::atomic<uint64_t> g_last_set_id{0};
}  // namespace

// calloc hands out untouched zero pages: only the slots a conversion uses cost page faults.
RememberedAnswers::RememberedAnswers()
    : slots_(static_cast<uint64_t*>(std::calloc(std::size_t{1} << SLOT_BITS, sizeof(uint64_t)))) {
    if (slots_ == nullptr) index_fatal("no memory for remembered answers");
}

RememberedAnswers::~RememberedAnswers() { std::free(slots_); }

namespace {
std::size_t answer_slot(uint64_t key, int slot_bits) {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - slot_bits));
}
}  // namespace

bool RememberedAnswers::recall(uint64_t key, uint16_t& answer) const {
    const uint64_t entry = std::atomic_ref<uint64_t>(slots_[answer_slot(key, SLOT_BITS)]).load(std::memory_order_relaxed);
    if ((entry >> 16) != key + 1) return false;
    answer = static_cast<uint16_t>(entry & 0xffff);
    return true;
}

void RememberedAnswers::remember(uint64_t key, uint16_t answer) const {
    std::atomic_ref<uint64_t>(slots_[answer_slot(key, SLOT_BITS)]).store((key + 1) << 16 | answer, std::memory_order_relaxed);
}

GlyphMatchSet::GlyphMatchSet(GlyphTemplateBanks template_banks, uint64_t seed)
    : id(g_last_set_id.fetch_add(1) + 1), banks(std::move(template_banks)), scores(banks), index(banks, seed) {}

namespace {

struct KeptSet {
    std::optional<Font8x16> font;          // empty for the built-in font
    std::optional<uint64_t> fixed_seed;    // the seed source's seed; empty when random
    SharedGlyphMatchSet set;
};

std::mutex g_kept_mutex;
KeptSet g_kept_builtin;
KeptSet g_kept_user;

}  // namespace

SharedGlyphMatchSet glyph_match_set(const SharedFontBank& font) {
    std::optional<uint64_t> fixed_seed;
    if (TemplateIndexSeedSource source = g_seed_source.load()) fixed_seed = source();
    {
        std::lock_guard<std::mutex> lock(g_kept_mutex);
        const KeptSet& kept = font ? g_kept_user : g_kept_builtin;
        if (kept.set && kept.fixed_seed == fixed_seed && (!font || (kept.font && *kept.font == *font)))
            return kept.set;
    }
    // Built outside the lock: the build runs parallel work of its own.
    GlyphTemplateBanks banks = font ? compute_glyph_template_banks(*font) : xbin_custom_glyph_templates();
    auto set = std::make_shared<const GlyphMatchSet>(std::move(banks),
                                                     fixed_seed ? *fixed_seed : random_index_seed());
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    KeptSet& kept = font ? g_kept_user : g_kept_builtin;
    kept.font = font ? std::optional<Font8x16>(*font) : std::nullopt;
    kept.fixed_seed = fixed_seed;
    kept.set = set;
    return set;
}

}  // namespace tazu
