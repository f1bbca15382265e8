// Four floats handled as one value (SSE2, which every x86-64 has). Each lane computes
// exactly what the scalar code computes, operation for operation: the same IEEE adds,
// multiplies, divides and square roots in the same order, with comparisons and selects
// in place of branches. The build does not vectorise loops on its own, so the stages'
// per-pixel loops use these where they pay.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include <emmintrin.h>

namespace tazu {

static_assert(std::endian::native == std::endian::little, "RGBA bytes are read as little-endian words");

typedef float Lanes4 __attribute__((vector_size(16)));
typedef int32_t Ints4 __attribute__((vector_size(16)));

inline Lanes4 load4(const float* p) noexcept {
    Lanes4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(float* p, Lanes4 v) noexcept { std::memcpy(p, &v, sizeof v); }
inline Lanes4 splat4(float v) noexcept { return Lanes4{v, v, v, v}; }
inline Ints4 splat4i(int32_t v) noexcept { return Ints4{v, v, v, v}; }

// Lanes where the mask is set take a, the others b (a mask is a comparison's result).
inline Lanes4 select4(Ints4 mask, Lanes4 a, Lanes4 b) noexcept { return mask ? a : b; }

inline Lanes4 abs4(Lanes4 v) noexcept {  // std::fabs: clears the sign bit
    Ints4 bits;
    std::memcpy(&bits, &v, sizeof v);
    bits &= 0x7fffffff;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
inline Lanes4 sqrt4(Lanes4 v) noexcept { return reinterpret_cast<Lanes4>(_mm_sqrt_ps(reinterpret_cast<__m128>(v))); }

// clampf(v, lo, hi) of pixels.hpp: NaN goes to lo.
inline Lanes4 clamp4(Lanes4 v, float lo, float hi) noexcept {
    v = v >= splat4(lo) ? v : splat4(lo);
    return v > splat4(hi) ? splat4(hi) : v;
}
inline Lanes4 clamp01_4(Lanes4 v) noexcept { return clamp4(v, 0.0f, 1.0f); }
// std::clamp(v, 0, 1): NaN passes through.
inline Lanes4 std_clamp01_4(Lanes4 v) noexcept {
    v = v < splat4(0.0f) ? splat4(0.0f) : v;
    return splat4(1.0f) < v ? splat4(1.0f) : v;
}
inline Lanes4 max0_4(Lanes4 v) noexcept { return v < splat4(0.0f) ? splat4(0.0f) : v; }  // std::max(v, 0)
// std::min(a, b) and std::max(a, b): the first argument unless the second is strictly smaller/larger.
inline Lanes4 std_min4(Lanes4 a, Lanes4 b) noexcept { return b < a ? b : a; }
inline Lanes4 std_max4(Lanes4 a, Lanes4 b) noexcept { return a < b ? b : a; }

// Truncation toward zero of lanes with |v| < 2^31 (others give INT32_MIN).
inline Ints4 trunc_to_int4(Lanes4 v) noexcept { return __builtin_convertvector(v, Ints4); }
inline Lanes4 to_float4(Ints4 v) noexcept { return __builtin_convertvector(v, Lanes4); }

// std::fmod(v, 1.0f), bit for bit: v minus its integer part (exact below 2^23, where a
// float still has a fraction); from 2^23 on every float is whole, and infinities and NaN
// give NaN. The zero results keep v's sign, as fmod's do.
inline Lanes4 fmod1_4(Lanes4 v) noexcept {
    const Ints4 small = abs4(v) < splat4(8388608.0f);
    const Lanes4 whole = to_float4(trunc_to_int4(small ? v : splat4(0.0f)));
    Lanes4 r = small ? v - whole : v * splat4(0.0f);
    return r == splat4(0.0f) ? v * splat4(0.0f) : r;
}

// unit_to_byte(clamp01(v)) of four channels: v*255 rounded half away from zero.
inline Ints4 unit_to_byte4(Lanes4 v) noexcept {
    const Lanes4 x = clamp01_4(v) * splat4(255.0f);
    const Ints4 t = trunc_to_int4(x);
    return t - (x - to_float4(t) >= splat4(0.5f));  // a true comparison is -1
}

}  // namespace tazu
