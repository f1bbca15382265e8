#include "effects/pixels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/parallel_reduce.h>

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

int64_t clamp_pos(int64_t v, int64_t len) noexcept {
    return v < 0 ? 0 : (v > len - 1 ? len - 1 : v);
}

// Channel access shared by float maps and RGB pixel lists.
inline float& chan(float& v, int) noexcept { return v; }
inline float chan(const float& v, int) noexcept { return v; }
inline float& chan(Rgbf& v, int c) noexcept { return v[c]; }
inline float chan(const Rgbf& v, int c) noexcept { return v[c]; }

// Sum of the 2r+1 clamped samples centred on position 0 of a line of len values.
// Sample by sample while the window is no longer than the line; beyond that the
// repeated edge samples are multiplied so the cost stays O(len) for any radius.
template <typename Get>
float initial_window(Get get, int64_t len, int64_t r) {
    float sum = 0.0f;
    if (r < len) {
        for (int64_t k = -r; k <= r; ++k) sum += get(clamp_pos(k, len));
        return sum;
    }
    sum = get(0) * static_cast<float>(r + 1);
    for (int64_t k = 1; k < len; ++k) sum += get(k);
    sum += get(len - 1) * static_cast<float>(r - (len - 1));
    return sum;
}

// One group of G consecutive rows of the separable mean: the row pass, every sample read
// through `view`. Rows are independent running sums, so the group only interleaves them.
template <int G, int C, typename T, typename View>
void row_means(const T* src, T* dst, int64_t w, int64_t r, float div, View view) {
    for (int c = 0; c < C; ++c) {
        float sum[G];
        for (int g = 0; g < G; ++g)
            sum[g] = initial_window([&](int64_t i) { return view(chan(src[g * w + i], c)); }, w, r);
        for (int64_t x = 0; x < w; ++x) {
            const int64_t enter = x + r + 1 < w ? x + r + 1 : w - 1;
            const int64_t leave = x - r > 0 ? x - r : 0;
            for (int g = 0; g < G; ++g) {
                chan(dst[g * w + x], c) = sum[g] / div;
                sum[g] += view(chan(src[g * w + enter], c)) - view(chan(src[g * w + leave], c));
            }
        }
    }
}

// Separable running-sum mean, each channel on its own (C channels of type T): rows into
// a scratch image, then columns into dst, each line's sum in the same order as a plain
// left-to-right (top-to-bottom) scan.
template <int C, typename T, typename View>
void box_blur_channels(const T* src, T* dst, int64_t w, int64_t h, int64_t r, View view) {
    const std::size_t n = static_cast<std::size_t>(w * h);
    const float div = static_cast<float>(2 * r + 1);
    const auto rows = std::make_unique_for_overwrite<T[]>(n);
    parallel_rows(static_cast<int32_t>(h), [&](int32_t y0, int32_t y1) {
        int64_t y = y0;
        for (; y + 4 <= y1; y += 4) row_means<4, C>(src + y * w, rows.get() + y * w, w, r, div, view);
        for (; y < y1; ++y) row_means<1, C>(src + y * w, rows.get() + y * w, w, r, div, view);
    });
    // Column pass: one running sum per column and channel, a strip of columns slid down together.
    constexpr int64_t kStrip = 128;
    const T* in = rows.get();
    parallel_blocks<int64_t>((w + kStrip - 1) / kStrip, 1, [&](int64_t b0, int64_t b1) {
        T sums[kStrip];
        for (int64_t b = b0; b < b1; ++b) {
            const int64_t x0 = b * kStrip, x1 = std::min(w, x0 + kStrip), cols = x1 - x0;
            for (int64_t k = 0; k < cols; ++k)
                for (int c = 0; c < C; ++c)
                    chan(sums[k], c) = initial_window([&](int64_t i) { return chan(in[i * w + x0 + k], c); }, h, r);
            for (int64_t y = 0; y < h; ++y) {
                const T* enter = in + clamp_pos(y + r + 1, h) * w + x0;
                const T* leave = in + clamp_pos(y - r, h) * w + x0;
                T* out = dst + y * w + x0;
                for (int64_t k = 0; k < cols; ++k)
                    for (int c = 0; c < C; ++c) {
                        chan(out[k], c) = chan(sums[k], c) / div;
                        chan(sums[k], c) += chan(enter[k], c) - chan(leave[k], c);
                    }
            }
        }
    });
}

struct AsIs {
    float operator()(float v) const noexcept { return v; }
};
constexpr AsIs as_is{};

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

// outline_emphasis of a full map held in `raw` (read through `scale`), using two spare
// buffers; the result lands in `raw`, still to be scaled by the returned scale.
MapScale emphasise(MapBuffer& raw, MapScale scale, MapBuffer& spare_a, MapBuffer& spare_b, int32_t w, int32_t h) {
    const std::size_t n = raw.size();
    box_blur_channels<1>(raw.data(), spare_a.data(), w, h, 2, scale);
    box_blur_channels<1>(spare_a.data(), spare_b.data(), w, h, 6, as_is);
    float* d = spare_b.data();
    const float* a = spare_a.data();
    parallel_pixels(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) d[i] = std::max(a[i] - 0.78f * d[i], 0.0f);
    });
    box_blur_channels<1>(spare_b.data(), raw.data(), w, h, 1, MapScale{map_peak(spare_b.span())});
    return MapScale{map_peak(raw.span())};
}

}  // namespace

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

void box_blur_into(std::span<const float> src, std::span<float> dst, int32_t width, int32_t height,
                   int32_t radius) {
    box_blur_channels<1>(src.data(), dst.data(), width, height, radius, as_is);
}

void luma_map_into(std::span<const uint8_t> rgba, std::span<float> dst) {
    const std::size_t m = std::min(rgba.size() / 4, dst.size());
    parallel_pixels(dst.size(), [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            if (i < m) {
                const uint8_t* p = rgba.data() + i * 4;
                dst[i] = luma(pack_rgb(p[0], p[1], p[2])) / 255.0f;
            } else {
                dst[i] = 0.0f;
            }
        }
    });
}

EdgeStrength edge_strength(int32_t w, int32_t h, std::span<const uint8_t> rgba, EdgeMode mode) {
    const std::size_t n = area(w, h);
    MapBuffer raw(n), blurred(n), spare(n);
    luma_map_into(rgba, raw.span());
    box_blur_into(raw.span(), blurred.span(), w, h, 2);
    const MapBuffer& B = blurred;
    if (mode == EdgeMode::Sobel) {
        // raw <- B1, spare <- B3; combined magnitudes into `blurred`, then suppression into raw.
        box_blur_into(B.span(), raw.span(), w, h, 1);
        box_blur_into(B.span(), spare.span(), w, h, 3);
        const auto dir = std::make_unique_for_overwrite<uint8_t[]>(n);
        MapBuffer& combined = blurred;
        parallel_rows(h, [&](int32_t y0, int32_t y1) {
            for (int32_t y = y0; y < y1; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y) * w + x;
                    float gx1, gy1, gx3, gy3;
                    sobel_at(raw.span(), w, h, x, y, gx1, gy1);
                    sobel_at(spare.span(), w, h, x, y, gx3, gy3);
                    dir[i] = sobel_direction(gx1, gy1);
                    combined[i] = 0.68f * std::sqrt(gx1 * gx1 + gy1 * gy1) + 0.32f * std::sqrt(gx3 * gx3 + gy3 * gy3);
                }
        });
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
        });
    } else if (mode == EdgeMode::XDoG) {
        box_blur_into(B.span(), raw.span(), w, h, 2);
        box_blur_into(B.span(), spare.span(), w, h, 7);
        parallel_pixels(n, [&](std::size_t i0, std::size_t i1) {
            for (std::size_t i = i0; i < i1; ++i) raw[i] = clamp01(std::fabs(raw[i] - 0.95f * spare[i]) * 4.0f);
        });
    } else {
        parallel_rows(h, [&](int32_t y0, int32_t y1) {
            for (int32_t y = y0; y < y1; ++y)
                for (int32_t x = 0; x < w; ++x) {
                    auto p = [&](int32_t dx, int32_t dy) { return sample_map(B.span(), w, h, x + dx, y + dy); };
                    // 8p minus the eight neighbours, summed as differences so a flat
                    // neighbourhood gives exactly 0.
                    const float c = p(0, 0);
                    const float lap = (c - p(-1, -1)) + (c - p(0, -1)) + (c - p(1, -1)) + (c - p(-1, 0)) +
                                      (c - p(1, 0)) + (c - p(-1, 1)) + (c - p(0, 1)) + (c - p(1, 1));
                    raw[static_cast<std::size_t>(y) * w + x] = std::fabs(lap);
                }
        });
    }
    const MapScale scale = emphasise(raw, MapScale{map_peak(raw.span())}, blurred, spare, w, h);
    return EdgeStrength{std::move(raw), scale};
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

PixelList rgba_to_pixels(std::span<const uint8_t> rgba, std::size_t count) {
    const std::size_t n = std::min(rgba.size() / 4, count);
    PixelList out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t* p = rgba.data() + i * 4;
        out[i] = {p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f};
    }
    return out;
}

void write_pixels_to_rgba(std::span<uint8_t> rgba, std::span<const Rgbf> pixels) {
    const std::size_t n = std::min(rgba.size() / 4, pixels.size());
    for (std::size_t i = 0; i < n; ++i) {
        uint8_t* p = rgba.data() + i * 4;
        for (int c = 0; c < 3; ++c) p[c] = unit_to_byte(clamp01(pixels[i][c]));
    }
}

FloatMap luma_map_rgba(int32_t width, int32_t height, std::span<const uint8_t> rgba) {
    FloatMap out(area(width, height));
    luma_map_into(rgba, out);
    return out;
}

FloatMap box_blur(std::span<const float> map, int32_t width, int32_t height, int32_t radius) {
    const std::size_t n = area(width, height);
    if (map.empty() || n == 0) return {};
    // Too short for its size: nothing sensible to blur, hand it back as it is.
    if (radius <= 0 || map.size() < n) return FloatMap(map.begin(), map.end());
    FloatMap out(n);
    box_blur_channels<1>(map.data(), out.data(), width, height, radius, as_is);
    return out;
}

PixelList blur_pixels_box(std::span<const Rgbf> pixels, int32_t width, int32_t height,
                          int32_t radius) {
    const std::size_t n = area(width, height);
    if (radius <= 0 || pixels.empty() || n == 0 || pixels.size() < n)
        return PixelList(pixels.begin(), pixels.end());
    PixelList out(n);
    box_blur_channels<3>(pixels.data(), out.data(), width, height, radius, as_is);
    parallel_pixels(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) out[i] = {clamp01(out[i][0]), clamp01(out[i][1]), clamp01(out[i][2])};
    });
    return out;
}

PixelList blur_pixels_gaussian(std::span<const Rgbf> pixels, int32_t width, int32_t height,
                               int32_t radius) {
    if (radius <= 0 || pixels.empty()) return PixelList(pixels.begin(), pixels.end());
    PixelList a = blur_pixels_box(pixels, width, height, radius);
    PixelList b = blur_pixels_box(a, width, height, radius / 2 + 1);
    return blur_pixels_box(b, width, height, radius);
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

    PixelList out(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(n));
    for (int32_t y = 0; y < height; ++y) {
        if (is_cancelled(cancel)) return PixelList(pixels.begin(), pixels.end());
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
            if (wsum > 0.0f)
                out[static_cast<std::size_t>(y) * width + x] = {r / wsum, g / wsum, b / wsum};
        }
    }
    return out;
}

int32_t strength_to_radius(float strength, int32_t maximum) noexcept {
    if (maximum < 1) return 1;
    const int32_t r = round_sat<int32_t>(clamp01(strength) * static_cast<float>(maximum));
    return std::clamp(r, 1, maximum);
}

void normalize_map(std::vector<float>& map) noexcept {
    const MapScale scale{map_peak(map)};
    if (!scale.active()) return;
    parallel_pixels(map.size(), [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) map[i] = scale(map[i]);
    });
}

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
    MapBuffer raw(n), a(n), b(n);
    std::copy_n(map.data(), n, raw.data());
    const MapScale scale = emphasise(raw, MapScale{}, a, b, width, height);
    FloatMap out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = scale(raw[i]);
    return out;
}

FloatMap edge_map_rgba(int32_t width, int32_t height, std::span<const uint8_t> rgba,
                       EdgeMode mode) {
    const std::size_t n = area(width, height);
    if (n == 0) return {};
    const EdgeStrength e = edge_strength(width, height, rgba, mode);
    FloatMap out(n);
    parallel_pixels(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) out[i] = e.scale(e.unscaled[i]);
    });
    return out;
}

PixelList morphology_pass(std::span<const Rgbf> pixels, int32_t width, int32_t height,
                          int32_t radius, bool dilate) {
    const std::size_t n = area(width, height);
    if (n == 0 || pixels.size() < n) return PixelList(pixels.begin(), pixels.end());
    // Past (w-1)+(h-1) the diamond already covers the whole image from every pixel.
    const int64_t reach = static_cast<int64_t>(width - 1) + (height - 1);
    const int32_t b = static_cast<int32_t>(std::clamp<int64_t>(radius, 0, reach));
    PixelList out(n);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const float start = dilate ? 0.0f : 1.0f;
            Rgbf acc = {start, start, start};
            for (int32_t dy = -b; dy <= b; ++dy) {
                const int32_t span = b - std::abs(dy);
                for (int32_t dx = -span; dx <= span; ++dx) {
                    const Rgbf& q = pixels[pixel_index(width, height, x + dx, y + dy)];
                    for (int c = 0; c < 3; ++c)
                        acc[c] = dilate ? std::max(acc[c], q[c]) : std::min(acc[c], q[c]);
                }
            }
            out[static_cast<std::size_t>(y) * width + x] = acc;
        }
    }
    return out;
}

void apply_noise(std::vector<Rgbf>& pixels, int32_t width, int32_t height, float strength,
                 bool film_grain) noexcept {
    const std::size_t n = std::min(area(width, height), pixels.size());
    if (n == 0) return;
    // Keep the offsets finite: NaN acts as 0, infinities saturate.
    float s = std::isnan(strength) ? 0.0f : strength;
    s = clampf(s, -std::numeric_limits<float>::max(), std::numeric_limits<float>::max());
    std::size_t i = 0;
    for (int32_t y = 0; y < height && i < n; ++y) {
        for (int32_t x = 0; x < width && i < n; ++x, ++i) {
            const uint32_t ux = static_cast<uint32_t>(x), uy = static_cast<uint32_t>(y);
            Rgbf& p = pixels[i];
            if (film_grain) {
                const float amp = 0.12f * s;
                const float off = (2.0f * pseudo_noise_2d(ux, uy, 17) - 1.0f) * amp;
                for (int c = 0; c < 3; ++c) p[c] = clamp01(p[c] + off);
            } else {
                const float amp = 0.18f * s;
                static constexpr uint32_t seeds[3] = {11, 23, 37};
                for (int c = 0; c < 3; ++c)
                    p[c] = clamp01(p[c] + (2.0f * pseudo_noise_2d(ux, uy, seeds[c]) - 1.0f) * amp);
            }
        }
    }
}

float pseudo_noise_2d(uint32_t x, uint32_t y, uint32_t seed) noexcept {
    uint32_t h = x * 374761393u + y * 668265263u + seed * 362437u;
    h = h ^ (h >> 13);
    h = h * 1274126177u;
    return static_cast<float>((h & 0xFFFFu) ^ (h >> 16)) / 65535.0f;
}

}  // namespace tazu
