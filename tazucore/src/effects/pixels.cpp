#include "effects/pixels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "effects/box_blur.hpp"
#include "effects/lanes.hpp"
#include "effects/map_passes.hpp"
#include "engine/color.hpp"
#include "settings/num.hpp"

namespace tazu {

namespace {

// Number of values a w x h map must hold, 0 for non-positive sizes.
std::size_t area(int32_t width, int32_t height) noexcept {
    if (width < 1 || height < 1) return 0;
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// (r/255, g/255, b/255) of `count` RGBA pixels into a pixel list, four pixels (twelve
// channels) at a time.
void bytes_to_pixels(const uint8_t* rgba, std::size_t count, Rgbf* pixels) noexcept {
    float* out = pixels->data();
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const uint8_t* p = rgba + i * 4;
        const Ints4 a = {p[0], p[1], p[2], p[4]}, b = {p[5], p[6], p[8], p[9]}, c = {p[10], p[12], p[13], p[14]};
        float* o = out + i * 3;
        store4(o, to_float4(a) / splat4(255.0f));
        store4(o + 4, to_float4(b) / splat4(255.0f));
        store4(o + 8, to_float4(c) / splat4(255.0f));
    }
    for (; i < count; ++i) {
        const uint8_t* p = rgba + i * 4;
        pixels[i] = {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f};
    }
}

// The colour bytes of `count` RGBA pixels from a pixel list (unit_to_byte of each
// clamped channel); alpha stays.
void pixels_to_bytes(const Rgbf* pixels, std::size_t count, uint8_t* rgba) noexcept {
    const float* in = pixels->data();
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const float* v = in + i * 3;
        const Ints4 a = unit_to_byte4(load4(v)), b = unit_to_byte4(load4(v + 4)), c = unit_to_byte4(load4(v + 8));
        uint8_t* p = rgba + i * 4;
        p[0] = uint8_t(a[0]), p[1] = uint8_t(a[1]), p[2] = uint8_t(a[2]);
        p[4] = uint8_t(a[3]), p[5] = uint8_t(b[0]), p[6] = uint8_t(b[1]);
        p[8] = uint8_t(b[2]), p[9] = uint8_t(b[3]), p[10] = uint8_t(c[0]);
        p[12] = uint8_t(c[1]), p[13] = uint8_t(c[2]), p[14] = uint8_t(c[3]);
    }
    for (; i < count; ++i)
        for (int c = 0; c < 3; ++c) rgba[i * 4 + c] = unit_to_byte(clamp01(pixels[i][c]));
}

// Sobel gradient at (x, y) of a w x h map, neighbours clamped into it.
inline void sobel_at(std::span<const float> map, int32_t w, int32_t h, int32_t x, int32_t y, float& gx,
                     float& gy) noexcept {
    auto p = [&](int32_t dx, int32_t dy) { return sample_map(map, w, h, x + dx, y + dy); };
    gx = p(1, -1) - p(-1, -1) + 2.0f * p(1, 0) - 2.0f * p(-1, 0) + p(1, 1) - p(-1, 1);
    // Paired differences so that a flat neighbourhood gives exactly 0.
    gy = (p(-1, 1) - p(-1, -1)) + 2.0f * (p(0, 1) - p(0, -1)) + (p(1, 1) - p(1, -1));
}

inline uint8_t sobel_direction(float gx, float gy) noexcept {
    const float a = std::fabs(std::atan2(gy, gx)) * 57.29578f;
    if (a < 22.5f || a >= 157.5f) return 0;
    if (a < 67.5f) return 1;
    if (a < 112.5f) return 2;
    return 3;
}

// outline_emphasis of a full map held in `map` (read through `scale`), in place: the
// result lands in `map`, still to be scaled by the returned scale.
MapScale emphasise(MapBuffer& map, MapScale scale, int32_t w, int32_t h, const CancelFlag* cancel = nullptr) {
    float* m = map.data();
    blur_scaled_map(m, scale, m, w, h, 2, cancel);
    const float detail_peak = blur_detail_above_mean(m, m, m, w, h, 6, cancel);
    return MapScale{blur_scaled_map(m, MapScale{detail_peak}, m, w, h, 1, cancel)};
}

}  // namespace

void apply_view(const MapScale& scale, const float* src, float* dst, int64_t n) noexcept {
    int64_t k = 0;
    if (scale.active()) {
        for (; k + 4 <= n; k += 4) store4(dst + k, clamp01_4(load4(src + k) / splat4(scale.peak)));
    }
    for (; k < n; ++k) dst[k] = scale(src[k]);
}

float map_peak(std::span<const float> map) {
    return tbb::this_task_arena::isolate([&] {
        return tbb::parallel_reduce(
            tbb::blocked_range<std::size_t>(0, map.size(), 16384), 0.0f,
            [&](const tbb::blocked_range<std::size_t>& r, float m) {
                for (std::size_t i = r.begin(); i != r.end(); ++i)
                    if (map[i] > m) m = map[i];
                return m;
            },
            [](float a, float b) { return b > a ? b : a; });
    });
}

void scale_map(std::span<float> map, MapScale scale) {
    if (!scale.active()) return;
    parallel_pixels(map.size(), [&](std::size_t i0, std::size_t i1) {
        apply_view(scale, map.data() + i0, map.data() + i0, static_cast<int64_t>(i1 - i0));
    });
}

void box_blur_into(std::span<const float> src, std::span<float> dst, int32_t width, int32_t height,
                   int32_t radius, const CancelFlag* cancel) {
    blur_map(src.data(), dst.data(), width, height, radius, cancel);
}

float pixel_luma_byte(const uint8_t* p) noexcept { return luma(pack_rgb(p[0], p[1], p[2])) / 255.0f; }

// luma(r, g, b) / 255 of `count` RGBA pixels into out, four at a time: the products
// summed left to right as luma does.
void luma_of_bytes(const uint8_t* rgba, std::size_t count, float* out) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        Ints4 px;
        std::memcpy(&px, rgba + i * 4, sizeof px);
        const Lanes4 r = to_float4(px & 0xff), g = to_float4((px >> 8) & 0xff), b = to_float4((px >> 16) & 0xff);
        store4(out + i, (splat4(0.299f) * r + splat4(0.587f) * g + splat4(0.114f) * b) / splat4(255.0f));
    }
    for (; i < count; ++i) out[i] = pixel_luma_byte(rgba + i * 4);
}


void luma_blur_into(std::span<const uint8_t> rgba, std::span<float> dst, int32_t w, int32_t h, int32_t radius,
                    const CancelFlag* cancel) {
    blur_luma(rgba.data(), rgba.size() / 4, dst.data(), w, h, radius, cancel);
}

void luma_map_into(std::span<const uint8_t> rgba, std::span<float> dst) {
    const std::size_t m = std::min(rgba.size() / 4, dst.size());
    parallel_pixels(dst.size(), [&](std::size_t i0, std::size_t i1) {
        const std::size_t have = i0 < m ? std::min(i1, m) - i0 : 0;
        luma_of_bytes(rgba.data() + i0 * 4, have, dst.data() + i0);
        std::fill(dst.data() + i0 + have, dst.data() + i1, 0.0f);
    });
}

EdgeStrength edge_strength(int32_t w, int32_t h, std::span<const uint8_t> rgba, EdgeMode mode,
                           const CancelFlag* cancel) {
    const std::size_t n = area(w, h);
    // One map carries the whole chain, each blur written over its own input; only the
    // Sobel and Laplacian forms, which read neighbours of what they replace, take more.
    MapBuffer raw(n);
    blur_luma(rgba.data(), rgba.size() / 4, raw.data(), w, h, 2, cancel);
    float peak = 0.0f;
    if (mode == EdgeMode::Sobel) {
        // B1 into its own map, B3 over B; combined magnitudes into a third, then suppression into raw.
        MapBuffer b1(n), combined(n);
        box_blur_into(raw.span(), b1.span(), w, h, 1, cancel);
        blur_map(raw.data(), raw.data(), w, h, 3, cancel);
        const MapBuffer& b3 = raw;
        const auto dir = std::make_unique_for_overwrite<uint8_t[]>(n);
        parallel_rows(h, [&](int32_t y0, int32_t y1) {
            for (int32_t y = y0; y < y1; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y) * w + x;
                    float gx1, gy1, gx3, gy3;
                    sobel_at(b1.span(), w, h, x, y, gx1, gy1);
                    sobel_at(b3.span(), w, h, x, y, gx3, gy3);
                    dir[i] = sobel_direction(gx1, gy1);
                    combined[i] = 0.68f * std::sqrt(gx1 * gx1 + gy1 * gy1) + 0.32f * std::sqrt(gx3 * gx3 + gy3 * gy3);
                }
        }, cancel);
        parallel_rows(h, [&](int32_t y0, int32_t y1) {
            for (int32_t y = y0; y < y1; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y) * w + x;
                    int32_t ax, ay, bx, by;
                    switch (dir[i]) {
                        case 0: ax = -1, ay = 0, bx = 1, by = 0; break;
                        case 1: ax = -1, ay = -1, bx = 1, by = 1; break;
                        case 2: ax = 0, ay = -1, bx = 0, by = 1; break;
                        default: ax = 1, ay = -1, bx = -1, by = 1; break;
                    }
                    const float v = combined[i];
                    const float na = sample_map(combined.span(), w, h, x + ax, y + ay);
                    const float nb = sample_map(combined.span(), w, h, x + bx, y + by);
                    raw[i] = (v >= na && v >= nb) ? v : 0.0f;
                }
        }, cancel);
    } else if (mode == EdgeMode::XDoG) {
        // G2 and G7 side by side, straight into their difference.
        peak = blur_xdog_difference(raw.data(), raw.data(), w, h, cancel);
    } else {
        MapBuffer lap(n);
        const MapBuffer& B = raw;
        parallel_rows(h, [&](int32_t y0, int32_t y1) {
            for (int32_t y = y0; y < y1; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    auto p = [&](int32_t dx, int32_t dy) { return sample_map(B.span(), w, h, x + dx, y + dy); };
                    // 8p minus the eight neighbours, summed as differences so a flat
                    // neighbourhood gives exactly 0.
                    const float c = p(0, 0);
                    const float v = (c - p(-1, -1)) + (c - p(0, -1)) + (c - p(1, -1)) + (c - p(-1, 0)) +
                                    (c - p(1, 0)) + (c - p(-1, 1)) + (c - p(0, 1)) + (c - p(1, 1));
                    lap[static_cast<std::size_t>(y) * w + x] = std::fabs(v);
                }
        }, cancel);
        raw = std::move(lap);
    }
    // Past a cancelled pass the map is partly untouched: reading it would only fault it in.
    if (is_cancelled(cancel)) return EdgeStrength{std::move(raw), MapScale{}};
    if (mode != EdgeMode::XDoG) peak = map_peak(raw.span());
    const MapScale scale = emphasise(raw, MapScale{peak}, w, h, cancel);
    return EdgeStrength{std::move(raw), scale};
}

void advise_huge_pages(const void* p, std::size_t bytes) noexcept {
    constexpr uintptr_t HUGE = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + HUGE - 1) & ~(HUGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(HUGE - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // only a hint
}

namespace {

// Maps in the pages of [p, p + bytes) on the pool before they are first written (only a hint):
// the kernel zeroes each page it maps in, which on the one thread that zero-fills a new vector
// takes long enough to hold up a cancelled job, and longer still while memory is short.
void populate_on_pool(const void* p, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    constexpr uintptr_t PAGE = 4096, PART = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + PAGE - 1) & ~(PAGE - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(PAGE - 1);
    if (bytes < PART || end <= begin) return;
    parallel_blocks<uintptr_t>((end - begin + PART - 1) / PART, 1, [&](uintptr_t k0, uintptr_t k1) {
        const uintptr_t a = begin + k0 * PART, b = std::min(end, begin + k1 * PART);
        madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);
    });
#else
    (void)p, (void)bytes;
#endif
}

}  // namespace

std::vector<uint8_t> bytes_for_writing(std::size_t n) {
    std::vector<uint8_t> out;
    out.reserve(n);
    advise_huge_pages(out.data(), n);
    populate_on_pool(out.data(), n);
    out.resize(n);
    return out;
}

std::vector<uint8_t> copy_for_writing(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> out = bytes_for_writing(bytes.size());
    // The bytes of an image stage's input sit in the caches of the threads that wrote them:
    // each thread copies a part.
    parallel_blocks<std::size_t>(bytes.size(), std::size_t{1} << 18, [&](std::size_t i0, std::size_t i1) {
        std::memcpy(out.data() + i0, bytes.data() + i0, i1 - i0);
    });
    return out;
}

bool rgba_size_ok(std::size_t width, std::size_t height, std::size_t buffer_len) noexcept {
    if (width == 0 || height == 0) return false;
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    if (width > max / height) return false;
    const std::size_t n = width * height;
    if (n > max / 4) return false;
    return n * 4 <= buffer_len;
}

bool rgba_dims(std::size_t width, std::size_t height, std::size_t buffer_len, int32_t& w,
               int32_t& h) noexcept {
    constexpr std::size_t lim = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
    if (!rgba_size_ok(width, height, buffer_len) || width > lim || height > lim) return false;
    w = static_cast<int32_t>(width);
    h = static_cast<int32_t>(height);
    return true;
}

void rgba_row_to_pixels(const uint8_t* rgba, std::size_t count, Rgbf* pixels) noexcept {
    bytes_to_pixels(rgba, count, pixels);
}

void pixels_row_to_rgba(const Rgbf* pixels, std::size_t count, uint8_t* rgba) noexcept {
    pixels_to_bytes(pixels, count, rgba);
}

PixelList rgba_to_pixels(std::span<const uint8_t> rgba, std::size_t count, const CancelFlag* cancel) {
    const std::size_t n = std::min(rgba.size() / 4, count);
    PixelList out(n);
    parallel_pixels(
        n, [&](std::size_t i0, std::size_t i1) { bytes_to_pixels(rgba.data() + i0 * 4, i1 - i0, out.data() + i0); },
        cancel);
    return out;
}

PixelList copy_pixels(std::span<const Rgbf> pixels, const CancelFlag* cancel) {
    PixelList out(pixels.size());
    parallel_pixels(pixels.size(), [&](std::size_t i0, std::size_t i1) {
        std::copy(pixels.begin() + static_cast<std::ptrdiff_t>(i0), pixels.begin() + static_cast<std::ptrdiff_t>(i1),
                  out.begin() + static_cast<std::ptrdiff_t>(i0));
    }, cancel);
    return out;
}

void write_pixels_to_rgba(std::span<uint8_t> rgba, std::span<const Rgbf> pixels) {
    const std::size_t n = std::min(rgba.size() / 4, pixels.size());
    parallel_pixels(n, [&](std::size_t i0, std::size_t i1) { pixels_to_bytes(pixels.data() + i0, i1 - i0, rgba.data() + i0 * 4); });
}

FloatMap luma_map_rgba(int32_t width, int32_t height, std::span<const uint8_t> rgba) {
    FloatMap out(area(width, height));
    luma_map_into(rgba, out);
    return out;
}

FloatMap box_blur(std::span<const float> map, int32_t width, int32_t height, int32_t radius,
                  const CancelFlag* cancel) {
    const std::size_t n = area(width, height);
    if (map.empty() || n == 0) return {};
    // Too short for its size: nothing sensible to blur, hand it back as it is.
    if (radius <= 0 || map.size() < n) return FloatMap(map.begin(), map.end());
    FloatMap out(n);
    blur_map(map.data(), out.data(), width, height, radius, cancel);
    return out;
}

PixelList blur_pixels_box(std::span<const Rgbf> pixels, int32_t width, int32_t height,
                          int32_t radius, const CancelFlag* cancel) {
    const std::size_t n = area(width, height);
    if (radius <= 0 || pixels.empty() || n == 0 || pixels.size() < n)
        return PixelList(pixels.begin(), pixels.end());
    // The pixel list is blurred as one run of floats, three to a pixel.
    static_assert(sizeof(Rgbf) == 3 * sizeof(float));
    PixelList out(n);
    blur_pixel_channels(pixels.data()->data(), out.data()->data(), width, height, radius, cancel);
    return out;
}

PixelList blur_pixels_gaussian(std::span<const Rgbf> pixels, int32_t width, int32_t height,
                               int32_t radius, const CancelFlag* cancel) {
    if (radius <= 0 || pixels.empty()) return PixelList(pixels.begin(), pixels.end());
    PixelList a = blur_pixels_box(pixels, width, height, radius, cancel);
    PixelList b = blur_pixels_box(a, width, height, radius / 2 + 1, cancel);
    return blur_pixels_box(b, width, height, radius, cancel);
}

PixelList blur_pixels_bilateral(std::span<const Rgbf> pixels, int32_t width, int32_t height,
                                int32_t radius, float strength, const CancelFlag* cancel) {
    const std::size_t n = area(width, height);
    if (n == 0 || pixels.size() < n) return PixelList(pixels.begin(), pixels.end());
    const int32_t R = std::clamp(radius, 1, 3);
    const float spatial_den = 2.0f * static_cast<float>(R * R);
    // NaN strength acts as 0; an infinite one saturates the range sigma.
    const float s = std::isnan(strength) ? 0.0f : strength;
    const float sigma = std::max(0.22f * s + 0.08f, 0.01f);
    const float range_den = 2.0f * sigma * sigma;

    // exp of the spatial term per offset, in the same (rows outer) order as the loop.
    std::vector<float> spatial;
    for (int32_t dy = -R; dy <= R; ++dy)
        for (int32_t dx = -R; dx <= R; ++dx)
            spatial.push_back(std::exp(-static_cast<float>(dx * dx + dy * dy) / spatial_den));

    // Every value is written below, on the pool (a pixel whose weights vanish keeps its own).
    PixelList out(n);
    std::atomic<bool> stopped{false};
    parallel_rows(height, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            if (is_cancelled(cancel)) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            for (int32_t x = 0; x < width; ++x) {
                const Rgbf& p = pixels[static_cast<std::size_t>(y) * width + x];
                float wsum = 0.0f, r = 0.0f, g = 0.0f, b = 0.0f;
                std::size_t t = 0;
                for (int32_t dy = -R; dy <= R; ++dy) {
                    for (int32_t dx = -R; dx <= R; ++dx, ++t) {
                        const Rgbf& q = pixels[pixel_index(width, height, x + dx, y + dy)];
                        const float d = rgb_distance(p, q);
                        const float wgt = spatial[t] * std::exp(-(d * d) / range_den);
                        wsum += wgt;
                        r += wgt * q[0];
                        g += wgt * q[1];
                        b += wgt * q[2];
                    }
                }
                out[static_cast<std::size_t>(y) * width + x] = wsum > 0.0f ? Rgbf{r / wsum, g / wsum, b / wsum} : p;
            }
        }
    });
    if (stopped.load()) return {};
    return out;
}

int32_t strength_to_radius(float strength, int32_t maximum) noexcept {
    if (maximum < 1) return 1;
    const int32_t r = round_sat<int32_t>(clamp01(strength) * static_cast<float>(maximum));
    return std::clamp(r, 1, maximum);
}

void normalize_map(FloatMap& map) noexcept { scale_map(map, MapScale{map_peak(map)}); }

SobelResult sobel_mag_dir(std::span<const float> map, int32_t width, int32_t height) {
    const std::size_t n = area(width, height);
    SobelResult res;
    if (n == 0 || map.size() < n) return res;
    res.magnitude.resize(n);
    res.direction.resize(n);
    parallel_rows(height, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = 0; x < width; ++x) {
                float gx, gy;
                sobel_at(map, width, height, x, y, gx, gy);
                const std::size_t i = static_cast<std::size_t>(y) * width + x;
                res.magnitude[i] = std::sqrt(gx * gx + gy * gy);
                res.direction[i] = sobel_direction(gx, gy);
            }
    });
    return res;
}

FloatMap outline_emphasis(std::span<const float> map, int32_t width, int32_t height) {
    const std::size_t n = area(width, height);
    if (map.empty() || n == 0) return {};
    if (map.size() < n) {
        // Every blur hands a short map back unchanged.
        FloatMap d(map.size());
        for (std::size_t i = 0; i < d.size(); ++i) d[i] = std::max(map[i] - 0.78f * map[i], 0.0f);
        normalize_map(d);
        normalize_map(d);
        return d;
    }
    MapBuffer raw(n);
    std::copy_n(map.data(), n, raw.data());
    const MapScale scale = emphasise(raw, MapScale{}, width, height);
    FloatMap out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = scale(raw[i]);
    return out;
}

FloatMap edge_map_rgba(int32_t width, int32_t height, std::span<const uint8_t> rgba,
                       EdgeMode mode, const CancelFlag* cancel) {
    const std::size_t n = area(width, height);
    if (n == 0) return {};
    const EdgeStrength e = edge_strength(width, height, rgba, mode, cancel);
    FloatMap out(n);
    parallel_pixels(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) out[i] = e.scale(e.unscaled[i]);
    }, cancel);
    return out;
}

namespace {

// std::max(acc, q) for dilation, std::min(acc, q) for erosion.
template <bool Dilate>
inline float take(float acc, float q) noexcept {
    return Dilate ? std::max(acc, q) : std::min(acc, q);
}
template <bool Dilate>
inline Lanes4 take(Lanes4 acc, Lanes4 q) noexcept {
    return Dilate ? (acc < q ? q : acc) : (q < acc ? q : acc);
}

// One output row of the diamond pass: the offsets taken in the order of a pixel-by-pixel
// scan (rows outer, columns inner), each over the whole row, so every value sees the same
// sequence of max (or min) steps. The groups of four start where the row's stores are
// aligned, and go two to a turn: a turn of one group was markedly slower wherever the compiler
// happened to place it across a 64-byte boundary.
template <bool Dilate>
void morphology_row(std::span<const Rgbf> pixels, int64_t w, int32_t h, int32_t y, int32_t b, float* acc) {
    std::fill(acc, acc + 3 * w, Dilate ? 0.0f : 1.0f);
    for (int32_t dy = -b; dy <= b; ++dy) {
        const float* row = pixels[static_cast<std::size_t>(std::clamp(y + dy, 0, h - 1)) * w].data();
        const int64_t span = b - std::abs(dy);
        for (int64_t dx = -span; dx <= span; ++dx) {
            // Pixels whose x + dx lies in the row read it shifted by dx; the others clamp.
            const int64_t lo = std::clamp<int64_t>(-dx, 0, w), hi = std::clamp<int64_t>(w - dx, lo, w);
            for (int64_t x = 0; x < lo; ++x)
                for (int c = 0; c < 3; ++c) acc[3 * x + c] = take<Dilate>(acc[3 * x + c], row[c]);
            const int64_t shift = 3 * dx, end = 3 * hi;
            int64_t k = 3 * lo;
            for (; k < end && reinterpret_cast<uintptr_t>(acc + k) % 16 != 0; ++k)
                acc[k] = take<Dilate>(acc[k], row[k + shift]);
            for (; k + 8 <= end; k += 8) {
                store4(acc + k, take<Dilate>(load4(acc + k), load4(row + (k + shift))));
                store4(acc + k + 4, take<Dilate>(load4(acc + k + 4), load4(row + (k + 4 + shift))));
            }
            for (; k + 4 <= end; k += 4) store4(acc + k, take<Dilate>(load4(acc + k), load4(row + (k + shift))));
            for (; k < end; ++k) acc[k] = take<Dilate>(acc[k], row[k + shift]);
            for (int64_t x = hi; x < w; ++x)
                for (int c = 0; c < 3; ++c) acc[3 * x + c] = take<Dilate>(acc[3 * x + c], row[3 * (w - 1) + c]);
        }
    }
}

}  // namespace

PixelList morphology_pass(std::span<const Rgbf> pixels, int32_t width, int32_t height,
                          int32_t radius, bool dilate, const CancelFlag* cancel) {
    const std::size_t n = area(width, height);
    if (n == 0 || pixels.size() < n) return PixelList(pixels.begin(), pixels.end());
    // Past (w-1)+(h-1) the diamond already covers the whole image from every pixel.
    const int64_t reach = static_cast<int64_t>(width - 1) + (height - 1);
    const int32_t b = static_cast<int32_t>(std::clamp<int64_t>(radius, 0, reach));
    PixelList out(n);
    parallel_rows(height, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            float* acc = out[static_cast<std::size_t>(y) * width].data();
            if (dilate) morphology_row<true>(pixels, width, height, y, b, acc);
            else morphology_row<false>(pixels, width, height, y, b, acc);
        }
    }, cancel);
    return out;
}

namespace {

// pseudo_noise_2d before its division: an integer 0..65535.
inline int32_t noise_bits(uint32_t x, uint32_t y, uint32_t seed) noexcept {
    uint32_t h = x * 374761393u + y * 668265263u + seed * 362437u;
    h = h ^ (h >> 13);
    h = h * 1274126177u;
    return static_cast<int32_t>((h & 0xFFFFu) ^ (h >> 16));
}

}  // namespace

void noise_row(std::span<Rgbf> row, uint32_t y, float strength, bool film_grain) noexcept {
    // Keep the offsets finite: NaN acts as 0, infinities saturate.
    float s = std::isnan(strength) ? 0.0f : strength;
    s = clampf(s, -std::numeric_limits<float>::max(), std::numeric_limits<float>::max());
    const float amp = (film_grain ? 0.12f : 0.18f) * s;
    static constexpr uint32_t seeds[3] = {11, 23, 37};
    // The hashes of the row first, then each channel offset by (2 hash/65535 - 1) * amp.
    thread_local std::vector<int32_t> bits;
    bits.resize(3 * row.size());
    for (std::size_t x = 0; x < row.size(); ++x) {
        const uint32_t ux = static_cast<uint32_t>(x);
        for (int c = 0; c < 3; ++c)
            bits[3 * x + c] = film_grain ? (c == 0 ? noise_bits(ux, y, 17) : bits[3 * x]) : noise_bits(ux, y, seeds[c]);
    }
    float* p = row.data()->data();
    std::size_t k = 0;
    for (; k + 4 <= bits.size(); k += 4) {
        Ints4 b;
        std::memcpy(&b, bits.data() + k, sizeof b);
        const Lanes4 off = (splat4(2.0f) * (to_float4(b) / splat4(65535.0f)) - splat4(1.0f)) * splat4(amp);
        store4(p + k, clamp01_4(load4(p + k) + off));
    }
    for (; k < bits.size(); ++k) {
        const float off = (2.0f * (static_cast<float>(bits[k]) / 65535.0f) - 1.0f) * amp;
        p[k] = clamp01(p[k] + off);
    }
}

void apply_noise(std::span<Rgbf> pixels, int32_t width, int32_t height, float strength,
                 bool film_grain) noexcept {
    const std::size_t n = std::min(area(width, height), pixels.size());
    if (n == 0) return;
    // Pixel i sits at (i % width, i / width); the first n are changed, row by row.
    const std::size_t w = static_cast<std::size_t>(width);
    const int32_t rows = static_cast<int32_t>((n + w - 1) / w);
    parallel_rows(rows, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const std::size_t first = static_cast<std::size_t>(y) * w;
            noise_row(pixels.subspan(first, std::min(w, n - first)), static_cast<uint32_t>(y), strength, film_grain);
        }
    });
}

float pseudo_noise_2d(uint32_t x, uint32_t y, uint32_t seed) noexcept {
    return static_cast<float>(noise_bits(x, y, seed)) / 65535.0f;
}

}  // namespace tazu
