// Image primitives shared by the colour stage, the effects stage and the source steps:
// RGBA8 <-> float pixel lists, clamped map sampling, running-sum blurs, edge maps,
// diamond morphology and position-hashed noise.
//
// Every function accepts any input: non-positive sizes, lists shorter than
// width x height and non-finite settings give a copy (or an empty result) instead
// of reading out of bounds. Those given a cancel flag stop within a few rows of it being
// raised, their result then being of no use (the caller drops it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "settings/types.hpp"

#include "settings/enums.hpp"

namespace tazu {

// Asks for huge pages over the whole 2 MiB pages of [p, p + bytes), before they are first
// touched: an image-sized buffer then takes a handful of page faults, not thousands.
void advise_huge_pages(const void* p, std::size_t bytes) noexcept;

// Storage for image-sized lists: sizing a list leaves its values unset (every pass writes
// each value before any pass reads it), so the pages are first touched by the pool
// threads that fill them rather than zeroed on the calling thread; and large blocks are
// advised for huge pages.
template <class T>
struct ImageAllocator {
    using value_type = T;
    ImageAllocator() noexcept = default;
    template <class U>
    ImageAllocator(const ImageAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        T* p = std::allocator<T>{}.allocate(n);
        advise_huge_pages(p, n * sizeof(T));
        return p;
    }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const ImageAllocator<U>&) const noexcept { return true; }
};

using PixelList = std::vector<Rgbf, ImageAllocator<Rgbf>>;
using FloatMap = std::vector<float, ImageAllocator<float>>;
using ByteList = std::vector<uint8_t, ImageAllocator<uint8_t>>;

// clamp that sends NaN to lo (std::clamp passes NaN through).
inline float clampf(float v, float lo, float hi) noexcept {
    if (!(v >= lo)) return lo;
    return v > hi ? hi : v;
}
inline float clamp01(float v) noexcept { return clampf(v, 0.0f, 1.0f); }

// True when w > 0, h > 0 and the buffer holds at least w*h*4 bytes (product saturated).
bool rgba_size_ok(std::size_t width, std::size_t height, std::size_t buffer_len) noexcept;

// Same test, also giving the sizes as the signed 32-bit values the primitives take
// (false when either does not fit).
bool rgba_dims(std::size_t width, std::size_t height, std::size_t buffer_len, int32_t& w,
               int32_t& h) noexcept;

// n zero bytes in storage advised as above, its pages mapped in by the pool's threads.
std::vector<uint8_t> bytes_for_writing(std::size_t n);
// A copy of `bytes` in storage advised as above.
std::vector<uint8_t> copy_for_writing(std::span<const uint8_t> bytes);

// (r/255, g/255, b/255) of the first min(bytes/4, count) pixels.
PixelList rgba_to_pixels(std::span<const uint8_t> rgba, std::size_t count, const CancelFlag* cancel = nullptr);

// A copy of the list, made on the pool (a plain copy faults its pages in on one thread).
PixelList copy_pixels(std::span<const Rgbf> pixels, const CancelFlag* cancel = nullptr);

// Writes red, green, blue of each paired 4-byte group; alpha and unpaired bytes stay.
void write_pixels_to_rgba(std::span<uint8_t> rgba, std::span<const Rgbf> pixels);

// Row-major index of (x, y) clamped into the image.
inline std::size_t pixel_index(int32_t width, int32_t height, int32_t x, int32_t y) noexcept {
    const int32_t cx = x < 0 ? 0 : (x > width - 1 ? width - 1 : x);
    const int32_t cy = y < 0 ? 0 : (y > height - 1 ? height - 1 : y);
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(cy) +
           static_cast<std::size_t>(cx);
}

// Map value at the clamped position; width, height >= 1 and the map holds width*height values.
inline float sample_map(std::span<const float> map, int32_t width, int32_t height, int32_t x,
                        int32_t y) noexcept {
    return map[pixel_index(width, height, x, y)];
}

// Per-pixel luma / 255 of the first min(bytes/4, w*h) pixels; the rest stay 0.
FloatMap luma_map_rgba(int32_t width, int32_t height, std::span<const uint8_t> rgba);

// Separable running-sum mean over 2r+1 clamped samples, rows then columns.
FloatMap box_blur(std::span<const float> map, int32_t width, int32_t height, int32_t radius,
                  const CancelFlag* cancel = nullptr);

PixelList blur_pixels_box(std::span<const Rgbf> pixels, int32_t width, int32_t height,
                          int32_t radius, const CancelFlag* cancel = nullptr);
// Three box passes with radii r, r/2+1, r.
PixelList blur_pixels_gaussian(std::span<const Rgbf> pixels, int32_t width, int32_t height,
                               int32_t radius, const CancelFlag* cancel = nullptr);
// Edge-preserving blur: radius clamped to 1..3, range sigma from strength. Empty when cancelled.
PixelList blur_pixels_bilateral(std::span<const Rgbf> pixels, int32_t width, int32_t height,
                                int32_t radius, float strength,
                                const CancelFlag* cancel = nullptr);

// round(clamp(strength,0,1) * maximum), then clamped to 1..maximum.
int32_t strength_to_radius(float strength, int32_t maximum) noexcept;

// Divides by the largest of 0 and all values, unless that is at most 1e-5.
void normalize_map(FloatMap& map) noexcept;

struct SobelResult {
    FloatMap magnitude;
    std::vector<uint8_t> direction;  // 0 horizontal, 1 diagonal, 2 vertical, 3 anti-diagonal
};
SobelResult sobel_mag_dir(std::span<const float> map, int32_t width, int32_t height);

FloatMap outline_emphasis(std::span<const float> map, int32_t width, int32_t height);

// Edge strength 0..1 of the image under Sobel, XDoG or Laplacian (any other mode).
FloatMap edge_map_rgba(int32_t width, int32_t height, std::span<const uint8_t> rgba,
                       EdgeMode mode, const CancelFlag* cancel = nullptr);

// Per-channel max (dilate) or min (erode) over the diamond |dx|+|dy| <= radius.
PixelList morphology_pass(std::span<const Rgbf> pixels, int32_t width, int32_t height,
                          int32_t radius, bool dilate, const CancelFlag* cancel = nullptr);

// apply_noise on row y alone (x from 0).
void noise_row(std::span<Rgbf> row, uint32_t y, float strength, bool film_grain) noexcept;

// rgba_to_pixels and write_pixels_to_rgba of `count` pixels, on the calling thread.
void rgba_row_to_pixels(const uint8_t* rgba, std::size_t count, Rgbf* pixels) noexcept;
void pixels_row_to_rgba(const Rgbf* pixels, std::size_t count, uint8_t* rgba) noexcept;

// Adds hashed noise in place: film grain (one offset per pixel) or per-channel noise.
void apply_noise(std::span<Rgbf> pixels, int32_t width, int32_t height, float strength,
                 bool film_grain) noexcept;

// Position hash in 0..1.
float pseudo_noise_2d(uint32_t x, uint32_t y, uint32_t seed) noexcept;

}  // namespace tazu
