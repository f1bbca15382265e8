// Plain single-threaded forms of the edge maps and source steps, one map per step and
// one pixel at a time, kept to check the pooled passes of the library bit for bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "effects/pixels.hpp"
#include "engine/color.hpp"
#include "settings/num.hpp"

namespace tazu::reference {

// Clamps an index into [0, len - 1], so positions past either end read the edge sample again.
inline int64_t clamp_pos(int64_t v, int64_t len) { return v < 0 ? 0 : (v > len - 1 ? len - 1 : v); }

// Running sum along one line: the first window sample by sample (edge samples multiplied
// once the window is longer than the line), then add the entering, subtract the leaving.
template <typename Get, typename Put>
void running_mean(Get get, Put put, int64_t len, int64_t r) {
    // Every output divides by the full window width, even at the ends, because the clamped reads
    // count the edge sample once for each missing position.
    const float div = static_cast<float>(2 * r + 1);
    float sum = 0.0f;
    if (r < len) {
        for (int64_t k = -r; k <= r; ++k) sum += get(clamp_pos(k, len));
    } else {
        // The window covers the whole line here: positions -r..0 all clamp to 0, giving r + 1
        // copies, and positions len..r clamp to len - 1, giving r - (len - 1) extra copies. For
        // len = 3, r = 4 that is 5 + 1 + 1 + 2 = 9 = 2r + 1 samples.
        sum = get(0) * static_cast<float>(r + 1);
        for (int64_t k = 1; k < len; ++k) sum += get(k);
        sum += get(len - 1) * static_cast<float>(r - (len - 1));
    }
    for (int64_t i = 0; i < len; ++i) {
        put(i, sum / div);
        // Slides the window from centre i to i + 1. Float sums round differently in a different
        // order, so the pooled passes must add and subtract in this same order to match bit for
        // bit.
        sum += get(clamp_pos(i + r + 1, len)) - get(clamp_pos(i - r, len));
    }
}

// A separable box blur: the rows pass fills rows, then the columns pass reads rows into out. m
// must hold w * h values; r <= 0 returns an unchanged copy.
inline FloatMap box_blur(const FloatMap& m, int32_t w, int32_t h, int32_t r) {
    if (r <= 0) return m;
    FloatMap rows(m.size()), out(m.size());
    for (int64_t y = 0; y < h; ++y)
        running_mean([&](int64_t i) { return m[y * w + i]; }, [&](int64_t i, float v) { rows[y * w + i] = v; }, w, r);
    for (int64_t x = 0; x < w; ++x)
        running_mean([&](int64_t i) { return rows[i * w + x]; }, [&](int64_t i, float v) { out[i * w + x] = v; }, h,
                     r);
    return out;
}

inline PixelList blur_pixels_box(const PixelList& px, int32_t w, int32_t h, int32_t r) {
    if (r <= 0) return px;
    PixelList out(px.size());
    // Each of the three channels is blurred as its own map and clamp01 is applied on the way back.
    for (int c = 0; c < 3; ++c) {
        FloatMap m(px.size());
        for (std::size_t i = 0; i < px.size(); ++i) m[i] = px[i][c];
        const FloatMap b = box_blur(m, w, h, r);
        for (std::size_t i = 0; i < px.size(); ++i) out[i][c] = clamp01(b[i]);
    }
    return out;
}

inline void normalize(FloatMap& m) {
    float top = 0.0f;
    for (float v : m)
        if (v > top) top = v;
    // If the largest value is at most 1e-5 (an all-zero or empty map, for instance), the map is
    // left as it is; otherwise the peak becomes 1.
    if (top <= 0.00001f) return;
    for (float& v : m) v = clamp01(v / top);
}

inline FloatMap luma_map(int32_t w, int32_t h, std::span<const uint8_t> rgba) {
    FloatMap out(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = luma(pack_rgb(rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2])) / 255.0f;
    return out;
}

inline FloatMap emphasis(const FloatMap& m, int32_t w, int32_t h) {
    const FloatMap a = box_blur(m, w, h, 2), b = box_blur(a, w, h, 6);
    FloatMap d(a.size());
    // A radius-2 blur minus 0.78 of its radius-6 blur, cut at zero, keeps what stands above its
    // surroundings. On a flat map of value v, d = 0.22v, which normalize turns into 1 when v > 0.
    for (std::size_t i = 0; i < a.size(); ++i) d[i] = std::max(a[i] - 0.78f * b[i], 0.0f);
    normalize(d);
    FloatMap r = box_blur(d, w, h, 1);
    normalize(r);
    return r;
}

inline FloatMap edge_map(int32_t w, int32_t h, std::span<const uint8_t> rgba, EdgeMode mode) {
    const std::size_t n = static_cast<std::size_t>(w) * h;
    // All three detectors work on luma already blurred with radius 2.
    const FloatMap B = box_blur(luma_map(w, h, rgba), w, h, 2);
    // Neighbour reads near the border go through pixel_index with coordinates one outside the
    // image.
    auto at = [&](const FloatMap& m, int32_t x, int32_t y) { return m[pixel_index(w, h, x, y)]; };
    FloatMap raw(n, 0.0f);
    if (mode == EdgeMode::Sobel) {
        // Gradients are taken on a fine and a coarse blur; only the fine one sets the direction,
        // and the two magnitudes are mixed 0.68 to 0.32.
        const FloatMap b1 = box_blur(B, w, h, 1), b3 = box_blur(B, w, h, 3);
        FloatMap combined(n);
        std::vector<int> dir(n);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                float mag[2];
                for (int k = 0; k < 2; ++k) {
                    const FloatMap& p = k == 0 ? b1 : b3;
                    const float gx = at(p, x + 1, y - 1) - at(p, x - 1, y - 1) + 2.0f * at(p, x + 1, y) -
                                     2.0f * at(p, x - 1, y) + at(p, x + 1, y + 1) - at(p, x - 1, y + 1);
                    const float gy = (at(p, x - 1, y + 1) - at(p, x - 1, y - 1)) +
                                     2.0f * (at(p, x, y + 1) - at(p, x, y - 1)) +
                                     (at(p, x + 1, y + 1) - at(p, x + 1, y - 1));
                    mag[k] = std::sqrt(gx * gx + gy * gy);
                    if (k == 0) {
                        // 57.29578 is 180/pi; fabs folds the angle into [0, 180]. A purely
                        // vertical gradient (gx = 0, gy > 0) gives 90 degrees and bin 2.
                        const float a = std::fabs(std::atan2(gy, gx)) * 57.29578f;
                        dir[y * w + x] = (a < 22.5f || a >= 157.5f) ? 0 : a < 67.5f ? 1 : a < 112.5f ? 2 : 3;
                    }
                }
                combined[y * w + x] = 0.68f * mag[0] + 0.32f * mag[1];
            }
        // Two neighbour offsets (x, y, x, y) for each direction bin: bin 0 compares left and
        // right, bin 2 above and below, and bins 1 and 3 the two diagonals.
        static const int off[4][4] = {{-1, 0, 1, 0}, {-1, -1, 1, 1}, {0, -1, 0, 1}, {1, -1, -1, 1}};
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const int* o = off[dir[y * w + x]];
                const float v = combined[y * w + x];
                raw[y * w + x] =
                    (v >= at(combined, x + o[0], y + o[1]) && v >= at(combined, x + o[2], y + o[3])) ? v : 0.0f;
            }
    } else if (mode == EdgeMode::XDoG) {
        const FloatMap g2 = box_blur(B, w, h, 2), g7 = box_blur(B, w, h, 7);
        // On a flat image g2 = g7 = B, so raw = 0.2B, which normalize raises to 1 wherever B > 0.
        for (std::size_t i = 0; i < n; ++i) raw[i] = clamp01(std::fabs(g2[i] - 0.95f * g7[i]) * 4.0f);
    } else {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const float c = at(B, x, y);
                // This is the absolute value of 8c minus the sum of the eight neighbours, which is
                // zero on flat areas.
                raw[y * w + x] = std::fabs((c - at(B, x - 1, y - 1)) + (c - at(B, x, y - 1)) + (c - at(B, x + 1, y - 1)) +
                                           (c - at(B, x - 1, y)) + (c - at(B, x + 1, y)) + (c - at(B, x - 1, y + 1)) +
                                           (c - at(B, x, y + 1)) + (c - at(B, x + 1, y + 1)));
            }
    }
    normalize(raw);
    return emphasis(raw, w, h);
}

inline void edge_outline(int32_t w, int32_t h, std::span<uint8_t> rgba, EdgeMode mode, float strength) {
    const float e = clampf(strength, 0.0f, 2.0f);
    // Written as !(e > 0) so that a NaN reaching e also returns here.
    if (mode == EdgeMode::None || !(e > 0.0f)) return;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    const FloatMap E = edge_map(w, h, rgba, mode);
    float sum = 0.0f, sum_sq = 0.0f;
    for (float v : E) {
        sum += v;
        sum_sq += v * v;
    }
    const float m = sum / static_cast<float>(n);
    // The max with zero guards against a slightly negative variance from float rounding.
    const float sd = std::sqrt(std::max(sum_sq / static_cast<float>(n) - m * m, 0.0f));
    // The threshold is mean + 1.55 sd, held within [0.4, 0.96]; a flat all-one map has sd = 0, so
    // t = 0.96.
    const float t = clampf(m + 1.55f * sd, 0.4f, 0.96f);
    FloatMap S(n, 0.0f), K(n, 0.0f), D(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
        if (E[i] > t) S[i] = std::pow(clamp01((E[i] - t) / std::max(1.0f - t, 0.001f)), 1.22f);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            int strong = 0;
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx)
                    if ((dx || dy) && S[pixel_index(w, h, x + dx, y + dy)] > 0.0f) ++strong;
            // A pixel stays only if at least two of its eight neighbours are also above the
            // threshold, so isolated points are dropped.
            if (S[y * w + x] > 0.0f && strong >= 2) K[y * w + x] = S[y * w + x];
        }
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const float k = K[y * w + x];
            if (!(k > 0.0f)) continue;
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    const int taxi = std::abs(dx) + std::abs(dy);
                    float& d = D[pixel_index(w, h, x + dx, y + dy)];
                    // Each kept pixel spreads into its 3x3 block with weights 1, 0.74 for side
                    // neighbours and 0.48 for diagonals; max rather than sum, so overlapping
                    // spreads do not add up.
                    d = std::max(d, k * (taxi == 0 ? 1.0f : taxi == 1 ? 0.74f : 0.48f));
                }
        }
    for (std::size_t i = 0; i < n; ++i) {
        const float a = clamp01(D[i] * 0.88f * e);
        if (!(a > 0.0f)) continue;
        const float keep = 1.0f - std::pow(a, 0.95f);
        // Only RGB is scaled by keep = 1 - a^0.95; alpha is never written.
        for (int c = 0; c < 3; ++c) rgba[i * 4 + c] = to_byte(static_cast<float>(rgba[i * 4 + c]) * keep);
    }
}

// Diamond dilation or erosion, one pixel at a time, offsets rows outer and columns inner.
inline PixelList morphology(const PixelList& px, int32_t w, int32_t h, int32_t b, bool dilate) {
    PixelList out(px.size());
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // 0 and 1 are the identities of max and min only for channel values within [0, 1].
            const float start = dilate ? 0.0f : 1.0f;
            Rgbf acc{start, start, start};
            for (int32_t dy = -b; dy <= b; ++dy)
                for (int32_t dx = -(b - std::abs(dy)); dx <= b - std::abs(dy); ++dx) {
                    const Rgbf& q = px[pixel_index(w, h, x + dx, y + dy)];
                    for (int c = 0; c < 3; ++c) acc[c] = dilate ? std::max(acc[c], q[c]) : std::min(acc[c], q[c]);
                }
            out[std::size_t(y) * w + x] = acc;
        }
    return out;
}

// Floyd-Steinberg error diffusion in one scan, top to bottom, left to right.
inline void floyd_steinberg(int32_t w, int32_t h, std::span<uint8_t> rgba) {
    std::vector<Rgbf> buf(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < buf.size(); ++i)
        for (int c = 0; c < 3; ++c) buf[i][c] = rgba[i * 4 + c];
    // The right, down-left, down and down-right neighbours get 7/16, 3/16, 5/16 and 1/16 of the
    // error.
    const int32_t dx[4] = {1, -1, 0, 1}, dy[4] = {0, 1, 1, 1};
    const float weight[4] = {0.4375f, 0.1875f, 0.3125f, 0.0625f};
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            Rgbf& p = buf[std::size_t(y) * w + x];
            Rgbf err;
            for (int c = 0; c < 3; ++c) {
                // Rounds to one of eight levels 255/7 apart; 100 gives 2.745, which rounds to 3,
                // giving about 109.29.
                const float q = round_half_away(p[c] / 255.0f * 7.0f) / 7.0f * 255.0f;
                err[c] = p[c] - q;
                p[c] = q;
            }
            for (int k = 0; k < 4; ++k) {
                const int32_t nx = x + dx[k], ny = y + dy[k];
                // ny is never negative because error only moves right or down.
                if (nx < 0 || nx >= w || ny >= h) continue;
                for (int c = 0; c < 3; ++c) {
                    float& v = buf[std::size_t(ny) * w + nx][c];
                    // Each neighbour is clamped after every addition, so error beyond 0 or 255 is
                    // dropped rather than carried on.
                    v = clampf(v + err[c] * weight[k], 0.0f, 255.0f);
                }
            }
        }
    for (std::size_t i = 0; i < buf.size(); ++i)
        for (int c = 0; c < 3; ++c) rgba[i * 4 + c] = sat_cast<uint8_t>(clampf(buf[i][c], 0.0f, 255.0f));
}

// Edge enhance (radius 2) and the Scene look (radius 3): channels times target/L, truncated.
template <typename Tone>
void luma_gain(int32_t w, int32_t h, std::span<uint8_t> rgba, int32_t radius, Tone tone) {
    const FloatMap L = luma_map(w, h, rgba), B = box_blur(L, w, h, radius);
    for (std::size_t i = 0; i < L.size(); ++i) {
        // One gain for all three channels keeps their ratios; pixels with luma at or below 0.001
        // get gain 1, so black stays black.
        const float gain = L[i] > 0.001f ? tone(L[i], B[i]) / L[i] : 1.0f;
        for (int c = 0; c < 3; ++c)
            rgba[i * 4 + c] = sat_cast<uint8_t>(clampf(static_cast<float>(rgba[i * 4 + c]) * gain, 0.0f, 255.0f));
    }
}

}  // namespace tazu::reference
