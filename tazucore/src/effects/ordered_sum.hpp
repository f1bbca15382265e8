// Float sums with the value of a plain left-to-right loop (`s += term` in single
// precision), worked out on the pool.
//
// Why it can be split: while a running sum stays inside one binade [2^e, 2^(e+1)), adding
// a term rounds to the same grid of steps wherever the sum lies in that binade, so two
// chains started at different sums of that binade keep their difference exactly, as long
// as rounding ties (rare) meet mantissas of the same parity. Each block of terms is run
// from a guess of its starting sum (the sum of the blocks before it, in double precision);
// then, block by block in order, the true start is known and the guessed chain's increase
// is taken over when the conditions hold, and the block is run again from the true start
// when they do not (a block in which the sum crosses a power of two, or a poor guess).
// Terms must be finite and non-negative; any other term sends the sum to the plain loop.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "effects/lanes.hpp"
#include "effects/map_passes.hpp"

namespace tazu {

namespace ordered_sum_detail {

// A block's chain run from a start value: where it ended, whether it left the start's
// binade, whether any step was an exact rounding tie, and whether a term was unusable.
struct Chain {
    float end = 0.0f;
    bool left_binade = false;
    bool tie = false;
    bool bad_term = false;
};

inline int binade(float v) noexcept { return static_cast<int>((std::bit_cast<uint32_t>(v) >> 23) & 0xff); }

// Half a step of the grid in v's binade (0 below the normal range).
inline float half_step(float v) noexcept { return std::ldexp(1.0f, binade(v) - 127 - 24); }

constexpr std::size_t kBlock = 4096;

// The chains of four equal blocks at once, one block a lane: term(v) takes and gives
// four lanes as well as single floats.
template <std::size_t K, typename Term>
void run_four_chains(std::span<const float> values, std::size_t first_block,
                     const std::vector<std::array<float, K>>& start, std::vector<std::array<Chain, K>>& out,
                     const Term& term) {
    const float* at[4];
    for (int l = 0; l < 4; ++l) at[l] = values.data() + (first_block + l) * kBlock;
    std::array<Lanes4, K> s, half;
    std::array<Ints4, K> tie{}, bad{};
    for (std::size_t j = 0; j < K; ++j)
        for (int l = 0; l < 4; ++l) s[j][l] = start[first_block + l][j], half[j][l] = half_step(s[j][l]);
    for (std::size_t i = 0; i < kBlock; ++i) {
        const Lanes4 v = {at[0][i], at[1][i], at[2][i], at[3][i]};
        const std::array<Lanes4, K> t = term(v);
        for (std::size_t j = 0; j < K; ++j) {
            bad[j] |= ~(t[j] >= splat4(0.0f)) | (t[j] == splat4(INFINITY));
            const Lanes4 next = s[j] + t[j];
            // The exact rounding error of the addition (two-sum); a tie leaves half a step.
            const Lanes4 tv = next - s[j], sv = next - tv;
            tie[j] |= abs4((s[j] - sv) + (t[j] - tv)) == half[j];
            s[j] = next;
        }
    }
    for (int l = 0; l < 4; ++l)
        for (std::size_t j = 0; j < K; ++j) {
            Chain& c = out[first_block + l][j];
            c.end = s[j][l];
            c.left_binade = binade(c.end) != binade(start[first_block + l][j]);
            c.tie = tie[j][l] != 0;
            c.bad_term = bad[j][l] != 0;
        }
}

// One block's chains, for a block that does not make up a group of four.
template <std::size_t K, typename Term>
void run_chains(std::span<const float> part, const std::array<float, K>& start, std::array<Chain, K>& out,
                const Term& term) {
    std::array<float, K> s = start, half;
    for (std::size_t j = 0; j < K; ++j) half[j] = half_step(start[j]);
    for (float v : part) {
        const std::array<float, K> t = term(v);
        for (std::size_t j = 0; j < K; ++j) {
            if (!(t[j] >= 0.0f) || t[j] == INFINITY) out[j].bad_term = true;
            const float next = s[j] + t[j];
            const float tv = next - s[j], sv = next - tv;
            if (std::fabs((s[j] - sv) + (t[j] - tv)) == half[j]) out[j].tie = true;
            s[j] = next;
        }
    }
    for (std::size_t j = 0; j < K; ++j) out[j].end = s[j], out[j].left_binade = binade(s[j]) != binade(start[j]);
}

}  // namespace ordered_sum_detail

// For every k < K: the float sum of term(v)[k] over `values` in order, starting from 0,
// as `s += term(v)[k]` would give it. term takes a float and gives std::array<float, K>,
// and takes four lanes and gives std::array<Lanes4, K>, computed alike.
template <std::size_t K, typename Term>
std::array<float, K> ordered_sums(std::span<const float> values, const Term& term) {
    using namespace ordered_sum_detail;
    auto plain = [&](std::span<const float> part, std::array<float, K> s) {
        for (float v : part) {
            const std::array<float, K> t = term(v);
            for (std::size_t j = 0; j < K; ++j) s[j] += t[j];
        }
        return s;
    };
    const std::size_t blocks = (values.size() + kBlock - 1) / kBlock;
    // On one thread the plain loop is the fastest way to its own value.
    if (blocks <= 8 || single_pool_thread()) return plain(values, {});
    auto block = [&](std::size_t b) { return values.subspan(b * kBlock, std::min(kBlock, values.size() - b * kBlock)); };

    // Guesses: the sum of the blocks before each one, from partial sums four lanes wide.
    std::vector<std::array<double, K>> rough(blocks);
    parallel_blocks<std::size_t>(blocks, 1, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) {
            const std::span<const float> part = block(b);
            std::array<Lanes4, K> acc{};
            std::size_t i = 0;
            for (; i + 4 <= part.size(); i += 4) {
                const std::array<Lanes4, K> t = term(load4(part.data() + i));
                for (std::size_t j = 0; j < K; ++j) acc[j] += t[j];
            }
            for (std::size_t j = 0; j < K; ++j) rough[b][j] = double(acc[j][0]) + acc[j][1] + acc[j][2] + acc[j][3];
            for (; i < part.size(); ++i) {
                const std::array<float, K> t = term(part[i]);
                for (std::size_t j = 0; j < K; ++j) rough[b][j] += t[j];
            }
        }
    });
    std::vector<std::array<float, K>> guess(blocks);
    std::array<double, K> before{};
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t j = 0; j < K; ++j) guess[b][j] = static_cast<float>(before[j]), before[j] += rough[b][j];
    guess[0] = {};  // block 0 starts at the true start

    // Every block's chains from its guesses, four whole blocks at a time.
    std::vector<std::array<Chain, K>> chains(blocks);
    const std::size_t whole = values.size() / kBlock, groups = whole / 4;
    parallel_blocks<std::size_t>(groups + (blocks - groups * 4), 1, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            if (i < groups) run_four_chains<K>(values, i * 4, guess, chains, term);
            else run_chains<K>(block(groups * 4 + (i - groups)), guess[groups * 4 + (i - groups)], chains[groups * 4 + (i - groups)], term);
        }
    });

    // In order: a chain that began at the true start is the true chain; else take its
    // increase when it and the true chain share binade and parity; else run the block
    // from the true start.
    std::array<float, K> s{};
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t j = 0; j < K; ++j) {
            const Chain& c = chains[b][j];
            if (c.bad_term) return plain(values, {});
            const float g = guess[b][j];
            const uint32_t sb = std::bit_cast<uint32_t>(s[j]), gb = std::bit_cast<uint32_t>(g);
            const bool same_binade = binade(s[j]) == binade(g) && binade(s[j]) != 0 && !c.left_binade;
            const float rise = c.end - g;  // exact when both lie on one binade's grid
            const float end = s[j] + rise;
            if (sb == gb) {
                s[j] = c.end;
            } else if (same_binade && ((sb & 1) == (gb & 1) || !c.tie) && binade(end) == binade(s[j])) {
                s[j] = end;
            } else {
                float t = s[j];
                for (float v : block(b)) t += term(v)[j];
                s[j] = t;
            }
        }
    }
    return s;
}

}  // namespace tazu
