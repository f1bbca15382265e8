/*
 * Checks the glyph template search index against a brute-force scan and checks the candidate lists
 * built from it. The k-d tree query is compared rank by rank with the sorted squared distances to
 * all 256 stored templates. The graph query must put an exact match first and must give the same
 * answers for the same seed, whether the seed is passed in or comes from
 * set_template_index_seed_source. glyph_template_candidates_from_templates must refuse malformed
 * input and otherwise return unique allowed codes that open with the tree's allowed nearest. Every
 * mask comes from a fixed-seed mt19937, so runs repeat.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/template_index.hpp"

namespace tazu {
namespace {

using Values = std::vector<float>;

// With binary set, each value is 0 or 1 on a coin flip; otherwise it is uniform in [0, 1). The
// generator is shared, so the order of calls decides which masks each test sees.
Values random_mask(std::mt19937& rng, std::size_t n, bool binary) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Values m(n);
    for (float& v : m) v = binary ? (unit(rng) < 0.5f ? 0.0f : 1.0f) : unit(rng);
    return m;
}

// Sums over the length of a only, so b must hold at least as many values. This is the metric the
// index answers are checked against.
float sq_distance(std::span<const float> a, std::span<const float> b) {
    float d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d += (a[i] - b[i]) * (a[i] - b[i]);
    return d;
}

struct Grid {
    TemplateGrid grid;
    std::size_t w, h;
};
// The three grids the banks store, giving masks of 4, 16 and 32 values.
constexpr Grid GRIDS[] = {{TemplateGrid::Grid2x2, 2, 2}, {TemplateGrid::Grid4x4, 4, 4}, {TemplateGrid::Grid4x8, 4, 8}};

TEST(GlyphTemplateSearchIndex, KdTreeIsExact) {
    const GlyphTemplateBanks& banks = xbin_custom_glyph_templates();
    GlyphTemplateSearchIndex index(banks, 1);
    std::mt19937 rng(5);
    for (const Grid& g : GRIDS) {
        for (int trial = 0; trial < 50; ++trial) {
            Values mask = random_mask(rng, g.w * g.h, trial % 2 == 0);
            std::vector<float> all;
            // Brute force over every code, as the reference the tree must match.
            for (int code = 0; code < 256; ++code) {
                all.push_back(sq_distance(mask, glyph_template_values_from_templates(
                                                     static_cast<uint8_t>(code), g.w, g.h, banks)));
            }
            std::vector<float> sorted = all;
            std::sort(sorted.begin(), sorted.end());
            std::vector<uint8_t> found = index.kd_tree_nearest(g.grid, mask, 32);
            ASSERT_EQ(found.size(), 32u);
            // Same distances in the same order (ties among equal templates may come in any order).
            for (std::size_t i = 0; i < found.size(); ++i) {
                // Distances are compared, not codes, so equal templates that tie may swap places
                // without failing the test.
                EXPECT_NEAR(all[found[i]], sorted[i], 1e-5f) << g.w << "x" << g.h << " rank " << i;
            }
        }
    }
}

// Each code's own template is the query, so some code at distance 0 exists; the first answer only
// has to be at that distance, not be the queried code.
TEST(GlyphTemplateSearchIndex, GraphFindsExactMatchFirst) {
    const GlyphTemplateBanks& banks = xbin_custom_glyph_templates();
    GlyphTemplateSearchIndex index(banks, 2);
    for (const Grid& g : GRIDS) {
        for (uint8_t code : {uint8_t{65}, uint8_t{130}, uint8_t{166}, uint8_t{219}}) {
            auto t = glyph_template_values_from_templates(code, g.w, g.h, banks);
            std::vector<uint8_t> found = index.graph_nearest(g.grid, t, 32);
            ASSERT_EQ(found.size(), 32u);
            auto first = glyph_template_values_from_templates(found[0], g.w, g.h, banks);
            EXPECT_EQ(sq_distance(t, first), 0.0f) << int(code);
        }
    }
}

// Reseeds with 9 on every call, so each index sees the same 120 queries (3 grids × 40 trials).
std::vector<std::vector<uint8_t>> graph_answers(const GlyphTemplateSearchIndex& index) {
    std::mt19937 rng(9);
    std::vector<std::vector<uint8_t>> answers;
    for (const Grid& g : GRIDS) {
        for (int trial = 0; trial < 40; ++trial) {
            answers.push_back(index.graph_nearest(g.grid, random_mask(rng, g.w * g.h, false), 32));
        }
    }
    return answers;
}

TEST(GlyphTemplateSearchIndex, FixedSeedGivesTheSameGraph) {
    const GlyphTemplateBanks& banks = xbin_custom_glyph_templates();
    // Two indexes built with the same explicit seed must answer alike.
    GlyphTemplateSearchIndex a(banks, 1234), b(banks, 1234);
    EXPECT_EQ(graph_answers(a), graph_answers(b));

    // c and d take their seed from the installed source, 77. The source is cleared before e, which
    // gets 77 directly, so all three must match.
    set_template_index_seed_source([] { return uint64_t{77}; });
    GlyphTemplateSearchIndex c(banks), d(banks);
    set_template_index_seed_source(nullptr);
    GlyphTemplateSearchIndex e(banks, 77);
    EXPECT_EQ(graph_answers(c), graph_answers(d));
    EXPECT_EQ(graph_answers(c), graph_answers(e));
}

// Every case must yield an empty optional: bad sizes, grids without a bank, masks shorter than w ×
// h, or too few allowed codes.
TEST(TemplateCandidates, NoAnswer) {
    GlyphTemplateSearchIndex index(xbin_custom_glyph_templates(), 3);
    const std::vector<uint8_t>& codes = BUILTIN_CODES();
    const std::vector<uint8_t> five = {32, 176, 177, 178, 219};
    struct Case {
        const char* name;
        Values mask;
        std::size_t w, h;
        std::vector<uint8_t> codes;
    } cases[] = {
        {"zero width", Values(4, 1.0f), 0, 2, codes},
        {"zero height", Values(4, 1.0f), 2, 0, codes},
        {"empty mask", Values{}, 4, 8, codes},
        {"custom 3x3", Values(9, 1.0f), 3, 3, codes},
        {"8x4 is not 4x8", Values(32, 1.0f), 8, 4, codes},
        {"short 2x2", Values(3, 1.0f), 2, 2, codes},
        {"short 4x8", Values(31, 1.0f), 4, 8, codes},
        {"empty code list", Values(16, 1.0f), 4, 4, {}},
        {"five codes", Values(16, 1.0f), 4, 4, five},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(glyph_template_candidates_from_templates(c.mask, c.w, c.h, index, c.codes)) << c.name;
    }
}

TEST(TemplateCandidates, AllowedUniqueKdTreeFirst) {
    const GlyphTemplateBanks& banks = xbin_custom_glyph_templates();
    GlyphTemplateSearchIndex index(banks, 4);
    std::mt19937 rng(11);
    int none = 0;
    // binary_search needs both code lists in ascending order, which CandidateCodeLists checks.
    for (const std::vector<uint8_t>* codes : {&BUILTIN_CODES(), &EXTENDED_CODES()}) {
        for (const Grid& g : GRIDS) {
            for (int trial = 0; trial < 20; ++trial) {
                Values mask = random_mask(rng, g.w * g.h, true);
                auto answer = glyph_template_candidates_from_templates(mask, g.w, g.h, index, *codes);
                // The answer opens with the allowed codes of the k-d tree's 32 nearest, in its order.
                std::vector<uint8_t> exact;
                for (uint8_t code : index.kd_tree_nearest(g.grid, mask, 32)) {
                    if (std::binary_search(codes->begin(), codes->end(), code)) exact.push_back(code);
                }
                if (!answer) {
                    // Mostly letters nearby: too few allowed codes, so Mode 4 scores its whole list.
                    EXPECT_LT(exact.size(), 6u);
                    ++none;
                    continue;
                }
                // An answer holds between 6 and 64 codes.
                EXPECT_GE(answer->size(), 6u);
                EXPECT_LE(answer->size(), 64u);
                std::vector<uint8_t> seen = *answer;
                std::sort(seen.begin(), seen.end());
                // Duplicates would sit side by side once sorted.
                EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "duplicate code";
                for (uint8_t code : *answer) EXPECT_TRUE(std::binary_search(codes->begin(), codes->end(), code));
                ASSERT_LE(exact.size(), answer->size());
                // The tree's allowed nearest must be a prefix of the answer, in the same order.
                EXPECT_TRUE(std::equal(exact.begin(), exact.end(), answer->begin()));
            }
        }
    }
    // 2 lists × 3 grids × 20 trials = 120 masks, so fewer than half may go unanswered.
    EXPECT_LT(none, 60);  // most random masks do get an answer
}

TEST(TemplateCandidates, UsesOnlyTheGridsValues) {
    GlyphTemplateSearchIndex index(xbin_custom_glyph_templates(), 5);
    // Values past w × h in longer must be ignored, so both calls must agree.
    Values mask = {1, 1, 0, 0};
    Values longer = {1, 1, 0, 0, 0.5f, 0.5f, 0.5f, 0.5f, 1, 0};
    auto a = glyph_template_candidates_from_templates(mask, 2, 2, index, BUILTIN_CODES());
    auto b = glyph_template_candidates_from_templates(longer, 2, 2, index, BUILTIN_CODES());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // An upper half mask: the exact half block or the generated top bar of 8 rows comes first.
    EXPECT_TRUE((*a)[0] == 223 || (*a)[0] == 131) << int((*a)[0]);
}

}  // namespace
}  // namespace tazu
