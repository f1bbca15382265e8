// Nearest-template search over one font's glyph templates, built once per
// Mode 4 conversion and read concurrently by every cell of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/templates.hpp"
#include "settings/types.hpp"

namespace tazu {

enum class TemplateGrid : uint8_t { Grid2x2 = 0, Grid4x4 = 1, Grid4x8 = 2 };

// The HNSW graphs are searched with this width; the candidate search asks for
// at most 32 neighbours and a 32-code or longer list searches with 2 x 32.
inline constexpr std::size_t TEMPLATE_GRAPH_SEARCH_WIDTH = 64;

// Per bank (2x2, 4x4, 4x8) an exact k-d tree and an HNSW graph over the 256
// templates, each point keyed by its glyph code. Queries are const and
// thread-safe; the object is immutable once built.
class GlyphTemplateSearchIndex {
public:
    // Layer seeds come from the seed source (the OS random source by default).
    explicit GlyphTemplateSearchIndex(const GlyphTemplateBanks& banks);
    GlyphTemplateSearchIndex(const GlyphTemplateBanks& banks, uint64_t seed);
    ~GlyphTemplateSearchIndex();
    GlyphTemplateSearchIndex(const GlyphTemplateSearchIndex&) = delete;
    GlyphTemplateSearchIndex& operator=(const GlyphTemplateSearchIndex&) = delete;

    // Codes of the k nearest templates by squared Euclidean distance, nearest
    // first. `query` must hold at least the grid's 4, 16 or 32 values.
    std::vector<uint8_t> kd_tree_nearest(TemplateGrid grid, std::span<const float> query,
                                          std::size_t k) const;
    // The HNSW graph's answer for k neighbours, nearest first.
    std::vector<uint8_t> graph_nearest(TemplateGrid grid, std::span<const float> query,
                                       std::size_t k) const;

    // The same two answers from the libraries' own searches (nanoflann, hnswlib), which the
    // searches above replay over one table of distances; kept to check them against.
    std::vector<uint8_t> library_kd_tree_nearest(TemplateGrid grid, std::span<const float> query,
                                                 std::size_t k) const;
    std::vector<uint8_t> library_graph_nearest(TemplateGrid grid, std::span<const float> query,
                                               std::size_t k) const;

private:
    friend bool find_template_candidates(std::span<const float>, std::size_t, std::size_t,
                                         const GlyphTemplateSearchIndex&, std::span<const uint8_t>,
                                         struct TemplateCandidates&);
    struct Bank;
    std::unique_ptr<Bank> banks_[3];
};

using SharedGlyphTemplateSearchIndex = std::shared_ptr<const GlyphTemplateSearchIndex>;

// Test seam: replaces the source of the HNSW layer seeds for every index built
// afterwards; nullptr restores std::random_device.
using TemplateIndexSeedSource = uint64_t (*)();
void set_template_index_seed_source(TemplateIndexSeedSource source);

// At most the k-d tree's and the graph's 32 codes each.
inline constexpr std::size_t MAX_TEMPLATE_CANDIDATES = 64;

struct TemplateCandidates {
    std::array<uint8_t, MAX_TEMPLATE_CANDIDATES> codes{};
    std::size_t count = 0;
    std::span<const uint8_t> view() const { return {codes.data(), count}; }
};

// glyph_template_candidates_from_templates without allocating: false for no answer.
bool find_template_candidates(std::span<const float> mask, std::size_t w, std::size_t h,
                              const GlyphTemplateSearchIndex& index, std::span<const uint8_t> codes,
                              TemplateCandidates& out);

// Small answers worked out from one glyph set, shared by every thread that uses it. An answer
// depends on its key alone, so it makes no difference which thread stores it first, or whether
// a colliding key pushed it out and it is worked out again.
class RememberedAnswers {
public:
    static constexpr int KEY_BITS = 47;
    RememberedAnswers();
    ~RememberedAnswers();
    RememberedAnswers(const RememberedAnswers&) = delete;
    RememberedAnswers& operator=(const RememberedAnswers&) = delete;
    // key < 2^KEY_BITS.
    bool recall(uint64_t key, uint16_t& answer) const;
    void remember(uint64_t key, uint16_t answer) const;

private:
    static constexpr int SLOT_BITS = 15;
    uint64_t* slots_;  // (key + 1) << 16 | answer, 0 empty; read and written atomically
};

// Everything Mode 4 derives from one font bank: its templates, score tables and search index.
struct GlyphMatchSet {
    GlyphMatchSet(GlyphTemplateBanks template_banks, uint64_t seed);
    uint64_t id;  // unique in the process, never 0
    GlyphTemplateBanks banks;
    GlyphScoreTables scores;
    GlyphTemplateSearchIndex index;
    RememberedAnswers choices;  // Mode 4 glyph choices by coverage mask
};
using SharedGlyphMatchSet = std::shared_ptr<const GlyphMatchSet>;

// The set of a user font, or of the built-in XBIN font for nullptr. It depends on the bank alone
// but for the graph's random layering, so the built-in font's set and the last user font's are
// kept and reused; while a seed source is installed, a kept set is reused only if it was built
// from the seed the source gives now.
SharedGlyphMatchSet glyph_match_set(const SharedFontBank& font);

// Candidate codes for a coverage mask: the allowed codes among the k-d tree's
// and then the graph's nearest templates. No answer for an unsupported grid, a
// short mask or fewer than 6 codes.
std::optional<std::vector<uint8_t>> glyph_template_candidates_from_templates(
    std::span<const float> mask, std::size_t w, std::size_t h,
    const GlyphTemplateSearchIndex& index, std::span<const uint8_t> codes);

}  // namespace tazu
