// The coverage-ramp score of a prepared mask against the plain score, bit for bit.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/decisions.hpp"
#include "engine/templates.hpp"
#include "settings/records.hpp"

namespace tazu {
namespace {

// In binary mode each value is 0 or 1 from rng() % 2; otherwise each value is uniform in 0..1.
std::vector<float> random_mask(std::mt19937& rng, std::size_t n, bool binary) {
    std::vector<float> m(n);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (float& v : m) v = binary ? float(rng() % 2) : unit(rng);
    return m;
}

// The mean over the whole mask, including values past w * h. Both scoring forms receive the same
// c, so the comparison does not depend on how it is computed.
float coverage(const std::vector<float>& m) {
    float sum = 0.0f;
    for (float v : m) sum += v;
    return sum / float(m.size());
}

// prepare_score_mask with the CP437 score tables must accept each stored grid. The prepared ramp
// score must then equal the plain score exactly, for every code and a random coverage percent.
TEST(RampScores, PreparedMaskScoresEqualThePlainScore) {
    std::mt19937 rng(7);
    const std::size_t grids[][2] = {{2, 2}, {4, 4}, {4, 8}};
    for (const auto& grid : grids) {
        const std::size_t w = grid[0], h = grid[1];
        for (int trial = 0; trial < 40; ++trial) {
            // Some samplers give more samples than grid positions: the score reads the first w * h.
            const std::size_t n = w * h + (trial % 3 == 0 ? 5 : 0);
            const std::vector<float> mask = random_mask(rng, n, trial % 2 == 0);
            const float c = coverage(mask);
            ScoreMask prepared;
            ASSERT_TRUE(prepare_score_mask(mask, w, h, 0.0f, cp437_glyph_score_tables(), prepared));
            for (int code = 0; code < 256; ++code) {
                const uint8_t percent = uint8_t(rng() % 101);
                EXPECT_EQ(ramp_entry_score(uint8_t(code), percent, prepared, c),
                          ramp_entry_score(uint8_t(code), percent, mask, w, h, c))
                    << w << 'x' << h << " trial " << trial << " code " << code;
            }
        }
    }
}

// The ramp choice, with the plain scores and the first-strictly-better rule, on random ramps.
CellAssignment plain_choice(const std::vector<float>& mask, std::size_t w, std::size_t h,
                            const std::vector<CoverageRampEntry>& entries, std::size_t fg, std::size_t bg) {
    // Entries are tried in order, reading at most the first 12 and skipping disabled ones. A score
    // replaces the best only if it is strictly lower, so ties keep the earlier entry.
    const float c = coverage(mask);
    std::vector<float> inverse(mask.size());
    for (std::size_t i = 0; i < mask.size(); ++i) inverse[i] = 1.0f - mask[i];
    // With no enabled entry the answer is code 32 in the given colours.
    CellAssignment best{fg, 32, bg};
    bool have = false;
    float best_score = 0.0f;
    for (std::size_t i = 0; i < std::min<std::size_t>(12, entries.size()); ++i) {
        const CoverageRampEntry& e = entries[i];
        if (!e.enabled) continue;
        const float s = ramp_entry_score(e.code, e.coverage_percent, mask, w, h, c);
        // The first enabled score is always taken, since have is still false, whatever its value.
        if (!have || s < best_score) {
            have = true;
            best_score = s;
            best = {fg, e.code, bg};
        }
        // The inverted mask with inverted coverage and swapped colours describes the same cell
        // drawn the other way round. When fg equals bg the swap would change nothing, so it is
        // skipped.
        if (fg != bg) {
            const float t = ramp_entry_score(e.code, e.coverage_percent, inverse, w, h, 1.0f - c);
            if (t < best_score) {
                best_score = t;
                best = {bg, e.code, fg};
            }
        }
    }
    return best;
}

TEST(RampScores, RampChoiceMatchesThePlainScores) {
    std::mt19937 rng(11);
    // Grids beyond the three stored ones are included. Ramps of 1 to 14 entries can exceed the 12
    // that the rule reads.
    const std::size_t grids[][2] = {{2, 2}, {4, 4}, {4, 8}, {8, 8}, {3, 5}};
    for (const auto& grid : grids) {
        const std::size_t w = grid[0], h = grid[1];
        for (int trial = 0; trial < 60; ++trial) {
            // Interlacing leaves the mask shorter than the grid.
            const std::size_t n = trial % 4 == 0 ? (w * h) / 2 : w * h;
            const std::vector<float> mask = random_mask(rng, n, true);
            std::vector<CoverageRampEntry> entries(1 + rng() % 14);
            for (CoverageRampEntry& e : entries) {
                e.enabled = rng() % 5 != 0;
                e.code = uint8_t(rng());
                e.coverage_percent = uint8_t(rng() % 101);
            }
            // One trial in five sets bg equal to fg, which must skip the inverted try.
            const std::size_t fg = rng() % 16, bg = trial % 5 == 0 ? fg : rng() % 16;
            EXPECT_EQ(choose_coverage_ramp_character(mask, w, h, entries, fg, bg),
                      plain_choice(mask, w, h, entries, fg, bg))
                << w << 'x' << h << " trial " << trial;
        }
    }
}

}  // namespace
}  // namespace tazu
