// Numeric helpers shared by every stage: saturating float-to-integer conversion
// and rounding halves away from zero.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tazu {

// Converts a float to an integer type, saturating at the type's range and
// sending NaN to 0. A plain static_cast is undefined behaviour out of range.
template <typename Int, typename Float>
constexpr Int sat_cast(Float v) noexcept {
    static_assert(std::is_integral_v<Int> && std::is_floating_point_v<Float>);
    if (!(v == v)) return Int(0);
    // Float(max) is either exact or rounds up to the first value out of range,
    // so ">=" saturates correctly in both cases.
    constexpr Float lo = static_cast<Float>(std::numeric_limits<Int>::min());
    constexpr Float hi = static_cast<Float>(std::numeric_limits<Int>::max());
    if (v <= lo) return std::numeric_limits<Int>::min();
    if (v >= hi) return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}

// std::round for float, bit for bit (signed zeros, NaN and infinities included), without
// the libm call that keeps per-pixel loops from being inlined and vectorised.
inline float round_half_away(float v) noexcept {
    const float a = std::fabs(v);
    if (!(a < 8388608.0f)) return v;  // 2^23 and above are integers already; NaN and inf pass
    const float t = static_cast<float>(static_cast<int32_t>(a));  // exact below 2^23
    return std::copysign(a - t >= 0.5f ? t + 1.0f : t, v);
}

// Nearest integer, halves away from zero, saturated (NaN gives 0).
template <typename Int, typename Float>
inline Int round_sat(Float v) noexcept {
    if constexpr (std::is_same_v<Float, float>) {
        return sat_cast<Int>(round_half_away(v));
    } else {
        return sat_cast<Int>(std::round(v));
    }
}

// A float channel in 0..255 to a byte: round half away from zero, clamp, NaN gives 0.
inline uint8_t to_byte(float v) noexcept {
    if (!(v == v)) return 0;
    float r = round_half_away(v);
    if (r <= 0.0f) return 0;
    if (r >= 255.0f) return 255;
    return static_cast<uint8_t>(r);
}

// A float channel in 0..1 to a byte (v*255, then as to_byte).
inline uint8_t unit_to_byte(float v) noexcept { return to_byte(v * 255.0f); }

}  // namespace tazu
