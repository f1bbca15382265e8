#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "settings/num.hpp"

namespace tazu {
namespace {

TEST(Num, SaturatingCastsAndRounding) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(sat_cast<int32_t>(nan), 0);
    EXPECT_EQ(sat_cast<int32_t>(inf), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(sat_cast<int32_t>(-inf), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(sat_cast<uint8_t>(300.0f), 255);
    EXPECT_EQ(sat_cast<uint8_t>(-3.0f), 0);
    EXPECT_EQ(sat_cast<uint64_t>(1e30), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(sat_cast<int64_t>(-2.9), -2);
    EXPECT_EQ(round_sat<int>(2.5f), 3);
    EXPECT_EQ(round_sat<int>(-2.5f), -3);
    EXPECT_EQ(to_byte(127.5f), 128);
    EXPECT_EQ(to_byte(nan), 0);
    EXPECT_EQ(to_byte(1e9f), 255);
    EXPECT_EQ(unit_to_byte(0.5f), 128);
}

}  // namespace
}  // namespace tazu
