// The pooled float sums against the plain left-to-right loop they replace, bit for bit:
// photo-like maps, sums that cross many powers of two, terms that make rounding ties at
// every step (where the parity of the running sum decides), leading zeros, tiny and huge
// terms, and terms the split cannot take (negative, NaN) which fall back to the loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "effects/ordered_sum.hpp"

namespace tazu {
namespace {

std::array<float, 2> plain_sums(const std::vector<float>& v) {
    float sum = 0.0f, sq = 0.0f;
    for (float x : v) {
        sum += x;
        sq += x * x;
    }
    return {sum, sq};
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<std::pair<std::string, std::vector<float>>> cases() {
    std::vector<std::pair<std::string, std::vector<float>>> out;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    {
        // An edge map: mostly faint, some strong values, a black band on top.
        std::vector<float> v(1411 * 1411);
        for (std::size_t i = 0; i < v.size(); ++i) {
            const float u = unit(rng);
            v[i] = i < 300 * 1411 ? 0.0f : u * u * u * u;
        }
        out.emplace_back("edge-like map", std::move(v));
    }
    {
        // Up to 2^20 in whole steps, then terms of exactly half a step (ties at every
        // addition) and one and a half steps, mixed with ordinary ones.
        std::vector<float> v(1 << 20, 1.0f);
        const float step = 0.125f;  // the grid between 2^20 and 2^21
        for (int k = 0; k < 600000; ++k) {
            const int pick = static_cast<int>(rng() % 4);
            v.push_back(pick == 0 ? step / 2 : pick == 1 ? 1.5f * step : pick == 2 ? 3.0f * step / 2 + step : unit(rng));
        }
        out.emplace_back("ties on the grid", std::move(v));
    }
    {
        std::vector<float> v(300000, 0.0f);
        for (int k = 0; k < 200000; ++k) v.push_back(std::ldexp(unit(rng), -static_cast<int>(rng() % 140)));
        for (int k = 0; k < 50000; ++k) v.push_back(unit(rng) * 1e30f);
        out.emplace_back("leading zeros, tiny and huge terms", std::move(v));
    }
    out.emplace_back("all zeros", std::vector<float>(100000, 0.0f));
    {
        std::vector<float> v;
        for (int n : {1, 4095, 4097, 12289, 36865, 53248, 69631}) {
            v.assign(static_cast<std::size_t>(n), 0.0f);
            for (float& x : v) x = unit(rng);
            out.emplace_back("length " + std::to_string(n), v);
        }
    }
    {
        std::vector<float> v(50000);
        for (float& x : v) x = unit(rng);
        v[30000] = -0.25f;
        out.emplace_back("a negative term", v);
        v[30000] = std::numeric_limits<float>::quiet_NaN();
        out.emplace_back("a NaN term", v);
        v[30000] = -0.0f;
        out.emplace_back("a negative zero", v);
    }
    return out;
}

TEST(OrderedSum, MatchesTheLeftToRightLoopAtAnyThreadCount) {
    for (const auto& [name, values] : cases()) {
        const std::array<float, 2> want = plain_sums(values);
        for (int threads : {1, 3, 8}) {
            tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
            const std::array<float, 2> got =
                ordered_sums<2>(values, [](auto v) { return std::array<decltype(v), 2>{v, v * v}; });
            for (int k = 0; k < 2; ++k)
                EXPECT_TRUE(same_bits(got[k], want[k]) || (std::isnan(got[k]) && std::isnan(want[k])))
                    << name << " sum " << k << ": " << got[k] << " against " << want[k] << ", threads " << threads;
        }
    }
}

}  // namespace
}  // namespace tazu
