// Float sums with the value of a plain left-to-right loop (`s += term` in single
// precision), worked out on the pool.
//
// Why it can be split: while a running sum stays inside one binade [2^e, 2^(e+1)), adding
// a term rounds to the same grid of steps wherever the sum lies in that binade, so two
// chains started at different sums of that binade keep their difference exactly, as long
// as rounding ties (rare) meet mantissas of the same parity. Each block of terms is run
// from a guess of its starting sum (the double-precision sum of the blocks before it);
// then, block by block in order, the true start is known and the guessed chain's increase
// is taken over when the conditions hold, and the block is run again from the true start
// when they do not (a block in which the sum crosses a power of two, or a poor guess).
// Terms must be finite and non-negative; any other term sends the sum to the plain loop.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "effects/map_passes.hpp"

namespace tazu {

namespace ordered_sum_detail {

// One chain run over a block from a start value: where it ended, whether it left the
// start's binade, and whether any step was an exact rounding tie.
struct Chain {
    float end = 0.0f;
    bool left_binade = false;
    bool tie = false;
    bool bad_term = false;
};

inline int binade(float v) noexcept { return static_cast<int>((std::bit_cast<uint32_t>(v) >> 23) & 0xff); }

// The K chains of one block from their start values, side by side.
template <std::size_t K, typename Term>
std::array<Chain, K> run_chains(std::span<const float> values, const std::array<float, K>& start,
                                const Term& term) noexcept {
    std::array<Chain, K> c{};
    std::array<float, K> s = start, half_step;
    for (std::size_t j = 0; j < K; ++j)  // half a step of the grid in the start's binade
        half_step[j] = std::ldexp(1.0f, binade(start[j]) - 127 - 24);
    for (float v : values) {
        const std::array<float, K> t = term(v);
        for (std::size_t j = 0; j < K; ++j) {
            if (!(t[j] >= 0.0f) || t[j] == INFINITY) c[j].bad_term = true;
            const float next = s[j] + t[j];
            // The exact rounding error of the addition (two-sum); a tie leaves half a step.
            const float tv = next - s[j], sv = next - tv;
            if (std::fabs((s[j] - sv) + (t[j] - tv)) == half_step[j]) c[j].tie = true;
            s[j] = next;
        }
    }
    for (std::size_t j = 0; j < K; ++j) {
        c[j].end = s[j];
        c[j].left_binade = binade(s[j]) != binade(start[j]);
    }
    return c;
}

}  // namespace ordered_sum_detail

// For every k < K: the float sum of term(v)[k] over `values` in order, starting from 0,
// as `s += term(v)[k]` would give it. term(v) returns std::array<float, K>.
template <std::size_t K, typename Term>
std::array<float, K> ordered_sums(std::span<const float> values, const Term& term) {
    using namespace ordered_sum_detail;
    constexpr std::size_t kBlock = 4096;
    const std::size_t blocks = (values.size() + kBlock - 1) / kBlock;
    auto block = [&](std::size_t b) { return values.subspan(b * kBlock, std::min(kBlock, values.size() - b * kBlock)); };
    auto plain = [&](std::span<const float> part, std::array<float, K> s) {
        for (float v : part) {
            const std::array<float, K> t = term(v);
            for (std::size_t j = 0; j < K; ++j) s[j] += t[j];
        }
        return s;
    };
    if (blocks <= 2) return plain(values, {});

    // Guesses: the sum of the blocks before each one, in double precision.
    std::vector<std::array<double, K>> exact(blocks);
    parallel_blocks<std::size_t>(blocks, 1, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) {
            std::array<double, K> d{};
            for (float v : block(b)) {
                const std::array<float, K> t = term(v);
                for (std::size_t j = 0; j < K; ++j) d[j] += t[j];
            }
            exact[b] = d;
        }
    });
    std::vector<std::array<float, K>> guess(blocks);
    std::array<double, K> before{};
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t j = 0; j < K; ++j) guess[b][j] = static_cast<float>(before[j]);
        for (std::size_t j = 0; j < K; ++j) before[j] += exact[b][j];
    }

    // Every block's chains from its guesses (block 0's guess is the true start, 0).
    std::vector<std::array<Chain, K>> chains(blocks);
    parallel_blocks<std::size_t>(blocks, 1, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b) chains[b] = run_chains<K>(block(b), guess[b], term);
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
