// The two colour formulas the image primitives need per pixel, kept inline here
// because they run in the innermost loops.
#pragma once

#include <cmath>
#include <cstdint>

#include "settings/types.hpp"

namespace tazu {

// Rec.601 luma of 8-bit channels on the 0..255 scale.
inline float byte_luma(uint8_t r, uint8_t g, uint8_t b) noexcept {
    return 0.299f * static_cast<float>(r) + 0.587f * static_cast<float>(g) +
           0.114f * static_cast<float>(b);
}

// Weighted RGB distance sqrt(0.3 dr^2 + 0.59 dg^2 + 0.11 db^2).
inline float pixel_rgb_distance(const Rgbf& a, const Rgbf& b) noexcept {
    const float dr = a[0] - b[0], dg = a[1] - b[1], db = a[2] - b[2];
    return std::sqrt(0.3f * dr * dr + 0.59f * dg * dg + 0.11f * db * db);
}

}  // namespace tazu
