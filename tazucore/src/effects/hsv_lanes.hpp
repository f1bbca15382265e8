// rgb_to_hsv, hsv_to_rgb and pixel_luma of four pixels at once, bit for bit the engine's
// scalar forms: every branch of those is computed and the lane's own branch selected,
// with the branch tests made in the same order.
#pragma once

#include <cstdint>

#include "effects/lanes.hpp"

namespace tazu {

struct Rgb4 {
    Lanes4 r, g, b;
};
struct Hsv4 {
    Lanes4 h, s, v;
};

// rgb_to_hsv: hue in turns (0..1), saturation, value.
inline Hsv4 rgb_to_hsv4(Lanes4 r, Lanes4 g, Lanes4 b) noexcept {
    // std::max({r, g, b}) and std::min({r, g, b}): the first of equal extremes.
    const Lanes4 mx = std_max4(std_max4(r, g), b), mn = std_min4(std_min4(r, g), b);
    const Lanes4 d = mx - mn;
    const Lanes4 eps = splat4(1.0f / 8388608.0f);
    const Ints4 red = abs4(mx - r) < eps, green = abs4(mx - g) < eps;
    const Lanes4 sextant = red ? (g - b) / d : (green ? (b - r) / d + splat4(2.0f) : (r - g) / d + splat4(4.0f));
    Lanes4 h = sextant / splat4(6.0f);
    h = h < splat4(0.0f) ? h + splat4(1.0f) : h;
    h = d > splat4(0.00001f) ? h : splat4(0.0f);
    const Lanes4 s = mx <= splat4(0.0f) ? splat4(0.0f) : d / mx;
    return {h, s, mx};
}

// hsv_to_rgb: any hue (wrapped to 0..1), a NaN or infinite hue taking the last sextant.
inline Rgb4 hsv_to_rgb4(Lanes4 h, Lanes4 s, Lanes4 v) noexcept {
    Lanes4 hh = fmod1_4(h);
    hh = hh < splat4(0.0f) ? hh + splat4(1.0f) : hh;
    hh = hh * splat4(6.0f);
    // hh is NaN or in 0..6, where truncation is floor; a NaN lane's integer is unused.
    const Ints4 whole = trunc_to_int4(hh);
    const Lanes4 f = hh - to_float4(whole);
    const Lanes4 one = splat4(1.0f);
    const Lanes4 p = v * (one - s), q = v * (one - s * f), t = v * (one - s * (one - f));
    const Ints4 sextant = (hh >= splat4(0.0f)) & (hh < splat4(6.0f)) ? whole : splat4i(5);
    const Ints4 s0 = sextant == 0, s1 = sextant == 1, s2 = sextant == 2, s3 = sextant == 3, s4 = sextant == 4;
    Rgb4 out;
    out.r = s0 ? v : s1 ? q : (s2 | s3) ? p : s4 ? t : v;
    out.g = s0 ? t : (s1 | s2) ? v : s3 ? q : p;
    out.b = (s0 | s1) ? p : s2 ? t : (s3 | s4) ? v : q;
    const Ints4 grey = s <= splat4(0.00001f);
    return {grey ? v : out.r, grey ? v : out.g, grey ? v : out.b};
}

// pixel_luma: 0.299 r + 0.587 g + 0.114 b, left to right, then std::clamp to 0..1.
inline Lanes4 pixel_luma4(Lanes4 r, Lanes4 g, Lanes4 b) noexcept {
    return std_clamp01_4(splat4(0.299f) * r + splat4(0.587f) * g + splat4(0.114f) * b);
}

// round_half_away of settings/num.hpp.
inline Lanes4 round_half_away4(Lanes4 v) noexcept {
    const Lanes4 a = abs4(v);
    const Ints4 small = a < splat4(8388608.0f);
    const Lanes4 t = to_float4(trunc_to_int4(small ? a : splat4(0.0f)));
    const Lanes4 r = a - t >= splat4(0.5f) ? t + splat4(1.0f) : t;
    // copysign(r, v)
    Ints4 rb, vb;
    std::memcpy(&rb, &r, sizeof r);
    std::memcpy(&vb, &v, sizeof v);
    rb = (rb & 0x7fffffff) | (vb & int32_t(0x80000000));
    Lanes4 out;
    std::memcpy(&out, &rb, sizeof out);
    return small ? out : v;
}

}  // namespace tazu
