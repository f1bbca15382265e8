#include "effects/pixels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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

// Separable running-sum mean, each channel on its own (C channels of type T). The row
// pass goes into a per-thread scratch buffer that stays allocated between calls.
template <int C, typename T>
std::vector<T> box_blur_channels(std::span<const T> src, int64_t w, int64_t h, int64_t r) {
    const std::size_t n = static_cast<std::size_t>(w * h);
    const float div = static_cast<float>(2 * r + 1);
    // Kept between calls only up to a few megapixels, so a huge image does not pin its
    // scratch memory for the life of the thread.
    constexpr std::size_t kKeep = std::size_t(1) << 22;
    thread_local std::vector<T> kept;
    std::vector<T> local;
    std::vector<T>& rows = n <= kKeep ? kept : local;
    if (rows.size() < n) rows.resize(n);
    for (int64_t y = 0; y < h; ++y) {
        const T* in = src.data() + y * w;
        T* dst = rows.data() + y * w;
        for (int c = 0; c < C; ++c) {
            float sum = initial_window([&](int64_t i) { return chan(in[i], c); }, w, r);
            for (int64_t x = 0; x < w; ++x) {
                chan(dst[x], c) = sum / div;
                sum += chan(in[clamp_pos(x + r + 1, w)], c) - chan(in[clamp_pos(x - r, w)], c);
            }
        }
    }
    // Column pass: one running sum per column and channel, slid down all columns together.
    std::vector<T> out(n);
    std::vector<T> sums(static_cast<std::size_t>(w));
    for (int64_t x = 0; x < w; ++x)
        for (int c = 0; c < C; ++c)
            chan(sums[x], c) =
                initial_window([&](int64_t i) { return chan(rows[i * w + x], c); }, h, r);
    for (int64_t y = 0; y < h; ++y) {
        const T* enter = rows.data() + clamp_pos(y + r + 1, h) * w;
        const T* leave = rows.data() + clamp_pos(y - r, h) * w;
        T* dst = out.data() + y * w;
        for (int64_t x = 0; x < w; ++x)
            for (int c = 0; c < C; ++c) {
                chan(dst[x], c) = chan(sums[x], c) / div;
                chan(sums[x], c) += chan(enter[x], c) - chan(leave[x], c);
            }
    }
    return out;
}

}  // namespace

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
    const std::size_t n = area(width, height);
    FloatMap out(n, 0.0f);
    const std::size_t m = std::min(rgba.size() / 4, n);
    for (std::size_t i = 0; i < m; ++i) {
        const uint8_t* p = rgba.data() + i * 4;
        out[i] = luma(pack_rgb(p[0], p[1], p[2])) / 255.0f;
    }
    return out;
}

FloatMap box_blur(std::span<const float> map, int32_t width, int32_t height, int32_t radius) {
    const std::size_t n = area(width, height);
    if (map.empty() || n == 0) return {};
    // Too short for its size: nothing sensible to blur, hand it back as it is.
    if (radius <= 0 || map.size() < n) return FloatMap(map.begin(), map.end());
    return box_blur_channels<1>(map.first(n), width, height, radius);
}

PixelList blur_pixels_box(std::span<const Rgbf> pixels, int32_t width, int32_t height,
                          int32_t radius) {
    const std::size_t n = area(width, height);
    if (radius <= 0 || pixels.empty() || n == 0 || pixels.size() < n)
        return PixelList(pixels.begin(), pixels.end());
    PixelList out = box_blur_channels<3>(pixels.first(n), width, height, radius);
    for (Rgbf& p : out) p = {clamp01(p[0]), clamp01(p[1]), clamp01(p[2])};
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
    float m = 0.0f;
    for (float v : map)
        if (v > m) m = v;
    if (m <= 0.00001f) return;
    for (float& v : map) v = clamp01(v / m);
}

SobelResult sobel_mag_dir(std::span<const float> map, int32_t width, int32_t height) {
    const std::size_t n = area(width, height);
    SobelResult res;
    if (n == 0 || map.size() < n) return res;
    res.magnitude.resize(n);
    res.direction.resize(n);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            auto p = [&](int32_t dx, int32_t dy) {
                return sample_map(map, width, height, x + dx, y + dy);
            };
            const float gx = p(1, -1) - p(-1, -1) + 2.0f * p(1, 0) - 2.0f * p(-1, 0) + p(1, 1) -
                             p(-1, 1);
            // Paired differences so that a flat neighbourhood gives exactly 0.
            const float gy = (p(-1, 1) - p(-1, -1)) + 2.0f * (p(0, 1) - p(0, -1)) +
                             (p(1, 1) - p(1, -1));
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            res.magnitude[i] = std::sqrt(gx * gx + gy * gy);
            const float a = std::fabs(std::atan2(gy, gx)) * 57.29578f;
            uint8_t cls;
            if (a < 22.5f || a >= 157.5f) cls = 0;
            else if (a < 67.5f) cls = 1;
            else if (a < 112.5f) cls = 2;
            else cls = 3;
            res.direction[i] = cls;
        }
    }
    return res;
}

FloatMap outline_emphasis(std::span<const float> map, int32_t width, int32_t height) {
    FloatMap a = box_blur(map, width, height, 2);
    FloatMap b = box_blur(a, width, height, 6);
    FloatMap d(a.size());
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        d[i] = std::max(a[i] - 0.78f * b[i], 0.0f);
    normalize_map(d);
    FloatMap r = box_blur(d, width, height, 1);
    normalize_map(r);
    return r;
}

FloatMap edge_map_rgba(int32_t width, int32_t height, std::span<const uint8_t> rgba,
                       EdgeMode mode) {
    const std::size_t n = area(width, height);
    if (n == 0) return {};
    const FloatMap L = luma_map_rgba(width, height, rgba);
    const FloatMap B = box_blur(L, width, height, 2);
    FloatMap raw(n, 0.0f);
    if (mode == EdgeMode::Sobel) {
        const SobelResult s1 = sobel_mag_dir(box_blur(B, width, height, 1), width, height);
        const SobelResult s3 = sobel_mag_dir(box_blur(B, width, height, 3), width, height);
        FloatMap combined(n);
        for (std::size_t i = 0; i < n; ++i)
            combined[i] = 0.68f * s1.magnitude[i] + 0.32f * s3.magnitude[i];
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * width + x;
                int32_t ax, ay, bx, by;
                switch (s1.direction[i]) {
                    case 0: ax = -1, ay = 0, bx = 1, by = 0; break;
                    case 1: ax = -1, ay = -1, bx = 1, by = 1; break;
                    case 2: ax = 0, ay = -1, bx = 0, by = 1; break;
                    default: ax = 1, ay = -1, bx = -1, by = 1; break;
                }
                const float v = combined[i];
                const float na = sample_map(combined, width, height, x + ax, y + ay);
                const float nb = sample_map(combined, width, height, x + bx, y + by);
                raw[i] = (v >= na && v >= nb) ? v : 0.0f;
            }
        }
    } else if (mode == EdgeMode::XDoG) {
        const FloatMap g2 = box_blur(B, width, height, 2);
        const FloatMap g7 = box_blur(B, width, height, 7);
        for (std::size_t i = 0; i < n; ++i)
            raw[i] = clamp01(std::fabs(g2[i] - 0.95f * g7[i]) * 4.0f);
    } else {
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                auto p = [&](int32_t dx, int32_t dy) {
                    return sample_map(B, width, height, x + dx, y + dy);
                };
                // 8p minus the eight neighbours, summed as differences so a flat
                // neighbourhood gives exactly 0.
                const float c = p(0, 0);
                const float lap = (c - p(-1, -1)) + (c - p(0, -1)) + (c - p(1, -1)) +
                                  (c - p(-1, 0)) + (c - p(1, 0)) + (c - p(-1, 1)) +
                                  (c - p(0, 1)) + (c - p(1, 1));
                raw[static_cast<std::size_t>(y) * width + x] = std::fabs(lap);
            }
        }
    }
    normalize_map(raw);
    return outline_emphasis(raw, width, height);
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
