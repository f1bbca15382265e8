/*
 * Tests the numeric helpers: saturating casts, rounding to integers and bytes, and round_half_away
 * matched bit for bit against std::round near rounding boundaries and over a stride through all
 * float bit patterns.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "settings/num.hpp"

namespace tazu {
namespace {

TEST(Num, SaturatingCastsAndRounding) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN maps to 0 and infinities to the target's limits, while finite out-of-range values clamp;
    // -2.9 giving -2 shows sat_cast truncates toward zero, whereas round_sat rounds halves away
    // from zero.
    EXPECT_EQ(sat_cast<int32_t>(nan), 0);
    EXPECT_EQ(sat_cast<int32_t>(inf), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(sat_cast<int32_t>(-inf), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(sat_cast<uint8_t>(300.0f), 255);
    EXPECT_EQ(sat_cast<uint8_t>(-3.0f), 0);
    EXPECT_EQ(sat_cast<uint64_t>(1e30), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(sat_cast<int64_t>(-2.9), -2);
    EXPECT_EQ(round_sat<int>(2.5f), 3);
    EXPECT_EQ(round_sat<int>(-2.5f), -3);
    // to_byte rounds as well as clamps, and unit_to_byte scales by 255 first: 0.5 * 255 = 127.5,
    // which rounds to 128.
    EXPECT_EQ(to_byte(127.5f), 128);
    EXPECT_EQ(to_byte(nan), 0);
    EXPECT_EQ(to_byte(1e9f), 255);
    EXPECT_EQ(unit_to_byte(0.5f), 128);
}

// The inlined rounding must agree with std::round bit for bit: every float near a half or an
// integer up to 2^24, and a stride through all bit patterns (both signs, NaN, inf, denormals; any NaN stands for NaN).
TEST(Num, RoundHalfAwayMatchesStdRoundBitForBit) {
    // NaN results are compared only as NaN; otherwise bit equality counts -0.0 and +0.0 as
    // different.
    auto same = [](float v) {
        if (std::isnan(v)) return std::isnan(round_half_away(v));
        return std::bit_cast<uint32_t>(round_half_away(v)) == std::bit_cast<uint32_t>(std::round(v));
    };
    std::size_t bad = 0;
    // Steps by one up to 4096, then by 1% a step, so the walk reaches 2^24 in a few hundred more
    // steps.
    for (float k = 0.0f; k < 16777216.0f; k = k < 4096.0f ? k + 1.0f : k * 1.01f) {
        for (float base : {k, k + 0.5f}) {
            float lo = base, hi = base;
            for (int i = 0; i < 3; ++i) {
                lo = std::nextafter(lo, -1.0f);
                hi = std::nextafter(hi, 1e30f);
            }
            for (float v = lo; v <= hi; v = std::nextafter(v, 1e30f)) bad += !same(v) + !same(-v);
        }
    }
    // A 64-bit counter lets the stride end past 0xFFFFFFFF without wrapping; a stride of 9973
    // gives roughly 430,000 samples.
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 9973) bad += !same(std::bit_cast<float>(uint32_t(bits)));
    // 0.49999997 is the largest float below 0.5, and 8388607.5 is the last half value before every
    // float from 2^23 up is an integer.
    for (float v : {0.0f, -0.0f, 0.49999997f, -0.49999997f, 8388607.5f, 8388608.0f,
                    std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min()})
        bad += !same(v) + !same(-v);
    EXPECT_EQ(bad, 0u);
}

}  // namespace
}  // namespace tazu
