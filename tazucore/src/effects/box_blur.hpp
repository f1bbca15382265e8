// The pooled box-blur engine: separable running-sum means over float maps and pixel lists,
// behind box_blur, blur_pixels_box, the edge maps and their emphasis. Every form (plain, the
// ring form on the pool, the column strips each thread keeps) gives the same values as a plain
// left-to-right, top-to-bottom scan, whatever the thread count.
//
// Each function blurs a w x h image with radius r >= 1 (w, h >= 1) into dst, which may be the
// buffer its rows are read from, and gives the largest value it stored (at least 0). A raised
// `cancel` stops it at its next chunk of rows, dst and the value given then being of no use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "effects/map_passes.hpp"

namespace tazu {

// The means of a map (row stride w).
float blur_map(const float* src, float* dst, int64_t w, int64_t h, int64_t r, const CancelFlag* cancel = nullptr);
// The means of a map read through `scale`.
float blur_scaled_map(const float* src, MapScale scale, float* dst, int64_t w, int64_t h, int64_t r,
                      const CancelFlag* cancel = nullptr);
// The means of luma_map_rgba of an RGBA buffer of `pixels` pixels (those past it read as 0).
float blur_luma(const uint8_t* rgba, std::size_t pixels, float* dst, int64_t w, int64_t h, int64_t r,
                const CancelFlag* cancel = nullptr);
// max(a - 0.78 mean, 0) of each mean, `a` read at the value's own place (a may be src or dst).
float blur_detail_above_mean(const float* src, const float* a, float* dst, int64_t w, int64_t h, int64_t r,
                             const CancelFlag* cancel = nullptr);
// The means of a pixel list (three floats a pixel), each clamped to 0..1.
float blur_pixel_channels(const float* src, float* dst, int64_t w, int64_t h, int64_t r,
                          const CancelFlag* cancel = nullptr);
// clamp01(|g2 - 0.95 g7| * 4) of the map's blurs with radii 2 and 7, made side by side.
float blur_xdog_difference(const float* src, float* dst, int64_t w, int64_t h, const CancelFlag* cancel = nullptr);

}  // namespace tazu
