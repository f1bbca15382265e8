/*
 * Applies the pre-render pixel effects to an RGBA8 buffer in place. apply_pre_render_effects takes
 * one of three paths: tone and look only, straight on the bytes; only position-independent local
 * effects, done row by row from the bytes back to the bytes; otherwise the buffer becomes a float
 * PixelList, each active effect runs in a fixed order, and the result is written back before tone
 * and look. Image carries the size and cancel flag that every float pass shares, and a raised flag
 * leaves the buffer untouched. The Kuwahara filter also works directly on bytes, with per-thread
 * running sums over bands of rows.
 */
#include "effects/effects_stage.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "effects/color_stage.hpp"
#include "effects/lanes.hpp"
#include "effects/map_passes.hpp"
#include "effects/pixels.hpp"
#include "effects/stage_settings.hpp"
#include "effects/tone_looks.hpp"
#include "engine/color.hpp"
#include "settings/num.hpp"

namespace tazu {
namespace {

inline Rgbf clamp_px(const Rgbf& p) noexcept { return {clamp01(p[0]), clamp01(p[1]), clamp01(p[2])}; }

// The image's size, and the job's flag: every pass over the image stops within a few rows of
// it being raised, leaving its output of no use (the stage then writes nothing back).
struct Image {
    int32_t w = 0, h = 0;
    // Pixel count, w * h, set by apply_pre_render_effects from the checked dimensions.
    std::size_t n = 0;
    // Stays null on the two byte-level paths of apply_pre_render_effects; set only before the
    // float path.
    const CancelFlag* cancel = nullptr;
};

// Byte planes of the list when every value is exactly k/255 (as read from RGBA8).
bool byte_planes(const PixelList& px, std::array<ByteList, 3>& planes, const CancelFlag* cancel) {
    for (auto& p : planes) p.resize(px.size());
    // Any thread finding an inexact value clears this, and the relaxed loads in the loop let every
    // thread stop early.
    std::atomic<bool> exact{true};
    parallel_pixels(px.size(), [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1 && exact.load(std::memory_order_relaxed); ++i)
            for (int c = 0; c < 3; ++c) {
                const uint8_t k = unit_to_byte(px[i][c]);
                // Exact only when k/255 reproduces the float bit for bit; a value such as 0.5,
                // which no k/255 equals, sends the median to the float path. The planes left
                // partly filled are then discarded by the caller.
                if (static_cast<float>(k) / 255.0f != px[i][c]) exact.store(false, std::memory_order_relaxed);
                planes[c][i] = k;
            }
    }, cancel);
    return exact.load();
}

// Median of byte planes with a sliding 256-bin histogram per row (Huang): the same
// element as sorting the (2r+1)^2 clamped samples, at O(r) per pixel.
PixelList median_of_bytes(const std::array<ByteList, 3>& planes, Image im, int32_t r) {
    PixelList out(im.n);
    // With N = (2r+1)^2 samples, half = N/2 rounded down; for r = 1, N = 9 and half = 4, so the
    // median is the 5th smallest, the element nth_element puts at index 4.
    const uint32_t half = static_cast<uint32_t>((2 * r + 1) * (2 * r + 1)) / 2;
    // Each row builds its own histogram, so rows are independent.
    parallel_rows(im.h, [&](int32_t row0, int32_t row1) {
        // Row offsets of the window for the current y, clamped at the edges and so repeated there:
        // with r = 2, y = 0 gives rows 0,0,0,1,2 and row 0 counts three times, as in the clamped
        // sample set.
        std::vector<std::size_t> rows(static_cast<std::size_t>(2 * r + 1));
        for (int c = 0; c < 3; ++c) {
            const uint8_t* plane = planes[c].data();
            for (int32_t y = row0; y < row1; ++y) {
                for (int32_t dy = -r; dy <= r; ++dy)
                    rows[dy + r] = static_cast<std::size_t>(std::clamp(y + dy, 0, im.h - 1)) * im.w;
                // A fresh histogram for every row and channel, so nothing carries over between the
                // rows a thread handles.
                std::array<uint32_t, 256> hist{};
                // Adds (delta 1) or removes (delta -1) one clamped column of 2r+1 samples; -1 cast
                // to uint32 wraps, so the unsigned addition subtracts, and `below` keeps counting
                // the samples under the current bin m.
                auto column = [&](int32_t x, int delta, uint32_t& below, int m) {
                    const std::size_t cx = static_cast<std::size_t>(std::clamp(x, 0, im.w - 1));
                    for (std::size_t row : rows) {
                        const uint8_t v = plane[row + cx];
                        hist[v] += static_cast<uint32_t>(delta);
                        if (v < m) below += static_cast<uint32_t>(delta);
                    }
                };
                uint32_t below = 0;  // samples under bin m
                int m = 0;
                // Window for x = 0 is columns -r..r, clamped, so column 0 enters r+1 times.
                for (int32_t dx = -r; dx <= r; ++dx) column(dx, 1, below, m);
                for (int32_t x = 0; x < im.w; ++x) {
                    // Slide one step right: the column leaving is x-1-r, the one entering is x+r.
                    if (x > 0) {
                        column(x - 1 - r, -1, below, m);
                        column(x + r, 1, below, m);
                    }
                    while (below > half) below -= hist[--m];
                    while (below + hist[m] <= half) below += hist[m++];
                    // Afterwards below <= half < below + hist[m], so m is the (half+1)-th smallest
                    // byte; dividing by 255 gives back that exact input value.
                    out[static_cast<std::size_t>(y) * im.w + x][c] = static_cast<float>(m) / 255.0f;
                }
            }
        }
    }, im.cancel);
    return out;
}

PixelList median(const PixelList& px, Image im, int32_t r) {
    std::array<ByteList, 3> planes;
    // Byte-exact input goes to the histogram version; anything else is gathered and partitioned
    // per pixel and channel.
    if (byte_planes(px, planes, im.cancel)) return median_of_bytes(planes, im, r);
    PixelList out(im.n);
    parallel_rows(im.h, [&](int32_t y0, int32_t y1) {
        // One gather buffer per piece of rows, reused for every pixel and channel.
        std::vector<float> vals(static_cast<std::size_t>((2 * r + 1) * (2 * r + 1)));
        const std::size_t mid = vals.size() / 2;
        // A row takes long enough here to be worth its own look at the flag.
        for (int32_t y = y0; y < y1 && !is_cancelled(im.cancel); ++y)
            for (int32_t x = 0; x < im.w; ++x) {
                Rgbf& o = out[static_cast<std::size_t>(y) * im.w + x];
                for (int c = 0; c < 3; ++c) {
                    std::size_t k = 0;
                    for (int32_t dy = -r; dy <= r; ++dy)
                        for (int32_t dx = -r; dx <= r; ++dx)
                            vals[k++] = px[pixel_index(im.w, im.h, x + dx, y + dy)][c];
                    // Same element as after a full ascending sort.
                    std::nth_element(vals.begin(), vals.begin() + static_cast<std::ptrdiff_t>(mid), vals.end());
                    o[c] = vals[mid];
                }
            }
    }, im.cancel);
    return out;
}

PixelList motion_blur(const PixelList& px, Image im, float strength, float angle_deg) {
    // Number of taps on each side of the pixel, from the strength, kept within 1..16.
    const int32_t k = std::clamp(strength_to_radius(strength, 10), 1, 16);
    // Degrees to radians.
    const float theta = angle_deg * 0.017453292f;
    const float c = std::cos(theta), s = std::sin(theta);
    std::vector<float> weight(static_cast<std::size_t>(2 * k + 1));
    float wsum = 0.0f;
    for (int32_t t = -k; t <= k; ++t) {
        // Triangular weights: for k = 2 they are 1/3, 2/3, 1, 2/3, 1/3, summing to 3, so the
        // centre tap counts most.
        weight[t + k] = 1.0f - static_cast<float>(std::abs(t)) / static_cast<float>(k + 1);
        wsum += weight[t + k];
    }
    const float denom = std::max(wsum, 0.0001f);
    PixelList out(im.n);
    parallel_rows(im.h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = 0; x < im.w; ++x) {
                Rgbf acc{0.0f, 0.0f, 0.0f};
                for (int32_t t = -k; t <= k; ++t) {
                    const float ft = static_cast<float>(t);
                    // Taps step one pixel along the direction (cos, sin) and are rounded to the
                    // nearest pixel; pixel_index maps each position to an index of the list.
                    const int32_t sx = round_sat<int32_t>(static_cast<float>(x) + c * ft);
                    const int32_t sy = round_sat<int32_t>(static_cast<float>(y) + s * ft);
                    const Rgbf& p = px[pixel_index(im.w, im.h, sx, sy)];
                    const float wt = weight[t + k];
                    for (int ch = 0; ch < 3; ++ch) acc[ch] += wt * p[ch];
                }
                for (int ch = 0; ch < 3; ++ch) acc[ch] /= denom;
                out[static_cast<std::size_t>(y) * im.w + x] = acc;
            }
    }, im.cancel);
    return out;
}

void watercolor(PixelList& px, Image im, float strength) {
    const float s = std::min(strength, 1.0f);
    // Edge-preserving smoothing of radius 2, then a Gaussian of radius 2 to soften it.
    const PixelList b = blur_pixels_bilateral(px, im.w, im.h, 2, s, im.cancel);
    PixelList g = blur_pixels_gaussian(b, im.w, im.h, 2, im.cancel);
    // A result shorter than the image leaves px unchanged.
    if (g.size() < im.n) return;
    // Quantisation step count: s = 1 gives round(8) - 1 = 7, so 8 levels per channel; s = 0.5
    // gives 11, so 12 levels.
    const float q = static_cast<float>(std::max(round_sat<int32_t>(8.0f * (1.0f - s) + 8.0f) - 1, 1));
    parallel_pixels(im.n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            for (auto& c : g[i]) c = clamp01(std::round(c * q) / q);
            // The posterised copy is mixed in at up to 85%.
            px[i] = blend_rgb(px[i], g[i], 0.85f * s);
        }
    }, im.cancel);
}

// b is the block edge in pixels, above 1 and at most 64 as the caller passes it.
void pixelate(PixelList& px, Image im, int32_t b) {
    // Rows of blocks are independent.
    parallel_pieces<int32_t>((im.h + b - 1) / b, 1, im.cancel, [&](int32_t by0, int32_t by1) {
        for (int32_t y0 = by0 * b; y0 < std::min(im.h, by1 * b); y0 += b)
            for (int32_t x0 = 0; x0 < im.w; x0 += b) {
                // Blocks on the right and bottom edges are cut to the image: w = 10 with b = 4
                // leaves a last block 2 wide, and count uses that true size.
                const int32_t y1 = std::min(y0 + b, im.h), x1 = std::min(x0 + b, im.w);
                Rgbf sum{0.0f, 0.0f, 0.0f};
                for (int32_t y = y0; y < y1; ++y)
                    for (int32_t x = x0; x < x1; ++x)
                        for (int c = 0; c < 3; ++c) sum[c] += px[static_cast<std::size_t>(y) * im.w + x][c];
                const float count = static_cast<float>((y1 - y0) * (x1 - x0));
                const Rgbf mean{sum[0] / count, sum[1] / count, sum[2] / count};
                for (int32_t y = y0; y < y1; ++y)
                    for (int32_t x = x0; x < x1; ++x) px[static_cast<std::size_t>(y) * im.w + x] = mean;
            }
    });
}

void bloom(PixelList& px, Image im, float amount) {
    PixelList bright(px.size());
    parallel_pixels(bright.size(), [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            Rgbf p = px[i];
            // Keeps only bright pixels, ramping from luma 0.62 (weight 0) to 1.0 (weight 1); luma
            // 0.81 keeps half of the pixel.
            const float f = clamp01((pixel_luma(p) - 0.62f) / 0.38f);
            for (auto& c : p) c *= f;
            bright[i] = p;
        }
    }, im.cancel);
    // The glow is the bright pass blurred with radius 3.
    const PixelList g = blur_pixels_gaussian(bright, im.w, im.h, 3, im.cancel);
    if (g.size() < im.n) return;
    const float m = std::min(amount, 1.0f);
    parallel_pixels(im.n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i)
            for (int c = 0; c < 3; ++c) px[i][c] = clamp01(px[i][c] + g[i][c] * m * 0.55f);
    }, im.cancel);
}

// The darkening factor depends on the squared distances from the centre alone, which are
// the same for x and w-1-x (and y and h-1-y): each pair of mirrored rows shares one row of
// factors, and each row of factors is worked out for its left half.
struct Vignette {
    // Centre in pixel coordinates; dmax is the centre-to-corner distance, at least 1 so a 1x1
    // image does not divide by zero; m is the darkening at the corners.
    float cx, cy, dmax, m;
    Vignette(Image im, float amount)
        : cx(static_cast<float>(im.w - 1) / 2.0f),
          cy(static_cast<float>(im.h - 1) / 2.0f),
          dmax(std::max(std::sqrt(cx * cx + cy * cy), 1.0f)),
          m(0.85f * std::min(amount, 1.0f)) {}

    // k3[3x + c] = the factor of pixel x of row y (and of row h-1-y).
    void factors(int32_t w, int32_t y, std::vector<float>& k3) const {
        k3.resize(static_cast<std::size_t>(w) * 3);
        const float dy = static_cast<float>(y) - cy;
        // Only the left half, plus the middle column for odd w, is computed: for w = 5, x = 0..2
        // also fill columns 4, 3 and 2.
        for (int32_t x = 0; x < (w + 1) / 2; ++x) {
            const float dx = static_cast<float>(x) - cx;
            const float d = std::sqrt(dx * dx + dy * dy) / dmax;
            // At a corner d = 1, so k = 1 - m; amount 1 leaves corners at 0.15 of their value,
            // while the centre keeps k = 1.
            const float k = 1.0f - m * std::pow(d, 1.8f);
            const std::size_t mirror = static_cast<std::size_t>(w - 1 - x);
            // Three copies per pixel so k3 lines up element for element with the row's floats in
            // darken.
            for (int c = 0; c < 3; ++c) k3[3 * x + c] = k3[3 * mirror + c] = k;
        }
    }
    // Treats the row as 3w consecutive floats, one factor per channel value.
    static void darken(Rgbf* row, const std::vector<float>& k3) noexcept {
        float* p = row->data();
        std::size_t i = 0;
        // Four floats at a time through the lane helpers, then the remaining up to three one by
        // one.
        for (; i + 4 <= k3.size(); i += 4) store4(p + i, clamp01_4(load4(p + i) * load4(k3.data() + i)));
        for (; i < k3.size(); ++i) p[i] = clamp01(p[i] * k3[i]);
    }
};

void vignette(PixelList& px, Image im, float amount) {
    const Vignette v(im, amount);
    // Only the top half of the rows is handed out; each y also darkens its mirror row h-1-y with
    // the same factors.
    parallel_rows((im.h + 1) / 2, [&](int32_t y0, int32_t y1) {
        std::vector<float> k3;
        for (int32_t y = y0; y < y1; ++y) {
            v.factors(im.w, y, k3);
            Vignette::darken(&px[static_cast<std::size_t>(y) * im.w], k3);
            // The middle row of an odd height is its own mirror and is darkened once.
            if (im.h - 1 - y != y) Vignette::darken(&px[static_cast<std::size_t>(im.h - 1 - y) * im.w], k3);
        }
    }, im.cancel);
}

// p + (p - blurred) * gain, clamped.
void add_detail(PixelList& px, const PixelList& blurred, float gain, const CancelFlag* cancel) {
    // A blurred list shorter than the pixels leaves them unchanged.
    if (blurred.size() < px.size()) return;
    parallel_pixels(px.size(), [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i)
            for (int c = 0; c < 3; ++c) px[i][c] = clamp01(px[i][c] + (px[i][c] - blurred[i][c]) * gain);
    }, cancel);
}

void emboss(PixelList& px, Image im, float amount) {
    // The kernel's weights sum to 1, so a flat area of luma L gives sum = L and e = 0.5 + 0.12L;
    // for L = 0.5, e = 0.56.
    static constexpr float kernel[3][3] = {{-2, -1, 0}, {-1, 1, 1}, {0, 1, 2}};
    FloatMap lum(im.n);
    parallel_pixels(im.n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) lum[i] = pixel_luma(px[i]);
    }, im.cancel);
    const float t = std::min(amount, 1.0f);
    parallel_rows(im.h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = 0; x < im.w; ++x) {
                float sum = 0.0f;
                for (int32_t dy = -1; dy <= 1; ++dy)
                    for (int32_t dx = -1; dx <= 1; ++dx)
                        sum += kernel[dy + 1][dx + 1] * sample_map(lum, im.w, im.h, x + dx, y + dy);
                // The diagonal gradient pushes e away from that mid grey, clamped to 0..1.
                const float e = clamp01(0.5f + 0.12f * sum);
                Rgbf& p = px[static_cast<std::size_t>(y) * im.w + x];
                p = blend_rgb(p, Rgbf{e, e, e}, t);
            }
    }, im.cancel);
}

// The pixels as RGBA bytes, alpha taken from `alpha` (0 without it). Filled on the pool rather
// than zeroed first on this thread, which takes longer than a cancelled job may to stop.
ByteList rgba_of(const PixelList& px, Image im, std::span<const uint8_t> alpha = {}) {
    // n*4 bytes, one RGBA quad per pixel.
    ByteList buf(im.n * 4);
    parallel_pixels(im.n, [&](std::size_t i0, std::size_t i1) {
        uint8_t* at = buf.data() + i0 * 4;
        // The start is either zero bytes or the caller's own RGBA quads; the pixels are then
        // written over it. With alpha given it must hold at least n*4 bytes.
        if (alpha.empty()) std::memset(at, 0, (i1 - i0) * 4);
        else std::memcpy(at, alpha.data() + i0 * 4, (i1 - i0) * 4);
        pixels_row_to_rgba(px.data() + i0, i1 - i0, at);
    }, im.cancel);
    return buf;
}

FloatMap edge_map_of(const PixelList& px, Image im, EdgeMode mode) {
    // The edge map is computed from the bytes, with zero alpha.
    return edge_map_rgba(im.w, im.h, rgba_of(px, im), mode, im.cancel);
}

void edge_detect(PixelList& px, Image im, EdgeMode mode, float strength) {
    const FloatMap e = edge_map_of(px, im, mode);
    // A map shorter than the image leaves the pixels unchanged.
    if (e.size() < im.n) return;
    const float t = 0.9f * std::min(strength, 1.0f);
    parallel_pixels(im.n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            // Strong edges become dark on a light ground.
            const float g = 1.0f - clamp01(e[i]);
            px[i] = blend_rgb(px[i], Rgbf{g, g, g}, t);
        }
    }, im.cancel);
}

void toon(PixelList& px, Image im, uint8_t levels, float edge_strength) {
    // Steps between value levels: 0 or 1 level becomes 2, so q = 1 and v rounds to 0 or 1; 4
    // levels gives q = 3 and v in {0, 1/3, 2/3, 1}. This also runs when only the edge strength is
    // set.
    const float q = static_cast<float>(std::max<int>(levels, 2) - 1);
    parallel_pixels(px.size(), [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            Rgbf& p = px[i];
            const Vec3f hsv = rgb_to_hsv(p);
            const float v = clamp01(std::round(hsv[2] * q) / q);
            // Saturation raised by 10% plus 0.03, kept at most 1.
            const float s = clamp01(1.1f * hsv[1] + 0.03f);
            p = hsv_to_rgb(hsv[0], s, v);
        }
    }, im.cancel);
    const float e = clamp01(edge_strength);
    // With no edge strength, only the posterising is done.
    if (!(e > 0.0f)) return;
    const FloatMap edges = edge_map_of(px, im, EdgeMode::XDoG);
    if (edges.size() < im.n) return;
    parallel_pixels(im.n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) {
            // Edge values up to 0.24 add no ink; an edge of 0.62 gives (0.38/0.76)^0.72 =
            // 0.5^0.72, about 0.61, times the strength, as the blend toward black.
            const float k = std::pow(clamp01((clamp01(edges[i]) - 0.24f) / 0.76f), 0.72f) * e;
            px[i] = blend_rgb(px[i], Rgbf{0.0f, 0.0f, 0.0f}, k);
        }
    }, im.cancel);
}

void halftone(PixelList& px, Image im, float amount) {
    const float s = std::min(amount, 1.0f);
    // Cell edge from the amount, within 4..12: s = 0.5 gives 8 and s = 1 gives 12.
    const int32_t cell = std::clamp(round_sat<int32_t>(8.0f * s + 4.0f), 4, 12);
    // Every block mean and every blend base is read from this copy.
    const PixelList src = copy_pixels(px, im.cancel);
    const float t = 0.85f * s;
    parallel_pieces<int32_t>((im.h + cell - 1) / cell, 1, im.cancel, [&](int32_t by0, int32_t by1) {
        for (int32_t y0 = by0 * cell; y0 < std::min(im.h, by1 * cell); y0 += cell)
            for (int32_t x0 = 0; x0 < im.w; x0 += cell) {
                const int32_t y1 = std::min(y0 + cell, im.h), x1 = std::min(x0 + cell, im.w);
                Rgbf sum{0.0f, 0.0f, 0.0f};
                float lsum = 0.0f;
                for (int32_t y = y0; y < y1; ++y)
                    for (int32_t x = x0; x < x1; ++x) {
                        const Rgbf& p = src[static_cast<std::size_t>(y) * im.w + x];
                        for (int c = 0; c < 3; ++c) sum[c] += p[c];
                        lsum += pixel_luma(p);
                    }
                const float count = static_cast<float>((y1 - y0) * (x1 - x0));
                // The dot is coloured with 15% of the block's mean colour.
                const Rgbf ink{0.15f * (sum[0] / count), 0.15f * (sum[1] / count), 0.15f * (sum[2] / count)};
                // Dot radius grows with darkness: a black block gives cell/2 and a white one gives
                // 0; for cell 8 and mean luma 0.25, rho = 3.
                const float rho = clamp01(1.0f - lsum / count) * static_cast<float>(cell) / 2.0f;
                const float ccx = static_cast<float>(x0) + static_cast<float>(x1 - x0) / 2.0f;
                const float ccy = static_cast<float>(y0) + static_cast<float>(y1 - y0) / 2.0f;
                for (int32_t y = y0; y < y1; ++y)
                    for (int32_t x = x0; x < x1; ++x) {
                        // Distances are measured from pixel centres, hence the 0.5.
                        const float dx = static_cast<float>(x) + 0.5f - ccx;
                        const float dy = static_cast<float>(y) + 0.5f - ccy;
                        const float d = std::sqrt(dx * dx + dy * dy);
                        const std::size_t i = static_cast<std::size_t>(y) * im.w + x;
                        // Pixels within the dot take the ink, the others white, blended over the
                        // source by up to 85%.
                        px[i] = blend_rgb(src[i], d <= rho ? ink : Rgbf{1.0f, 1.0f, 1.0f}, t);
                    }
            }
    });
}

// Row y of the ordered-dither stipple.
void stipple_row(Rgbf* row, int32_t w, int32_t y, float amount) noexcept {
    // 4x4 ordered-dither matrix holding 0..15 once each.
    static constexpr int matrix[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    const float t = 0.8f * std::min(amount, 1.0f);
    for (int32_t x = 0; x < w; ++x) {
        Rgbf& p = row[x];
        // Thresholds (k + 0.5)/16 run from 1/32 to 31/32, repeating every 4 pixels in x and y.
        const float threshold = (static_cast<float>(matrix[y % 4][x % 4]) + 0.5f) * 0.0625f;
        const float v = threshold < pixel_luma(p) ? 1.0f : 0.0f;
        p = blend_rgb(p, Rgbf{v, v, v}, t);
    }
}

void stipple(PixelList& px, Image im, float amount) {
    parallel_rows(im.h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) stipple_row(&px[static_cast<std::size_t>(y) * im.w], im.w, y, amount);
    }, im.cancel);
}

// True when every active pixel effect changes a pixel from its own value and position
// alone (recovery, vignette, stipple, noise, grain): one pass over the rows does them all.
bool only_local_effects(const PreRenderEffectsSettings& s) noexcept {
    // Zeroes the local effects on a copy; if nothing else is then active, only local effects were
    // on. The caller reaches this only when some pixel effect is active, so at least one of them
    // is.
    PreRenderEffectsSettings rest = s;
    rest.shadow_recovery = rest.highlight_recovery = 0.0f;
    rest.vignette = rest.stipple = rest.noise = rest.film_grain = 0.0f;
    return !pixel_effects_active(rest);
}

// The local effects in the stage's order, row by row from the bytes back to the bytes;
// mirrored rows go together, sharing their vignette factors.
void local_effects(std::span<uint8_t> rgba, Image im, const PreRenderEffectsSettings& s) {
    // Built even with no vignette; its factors are only computed when the vignette is on.
    const Vignette v(im, s.vignette);
    const bool recovery = s.shadow_recovery > 0.0f || s.highlight_recovery > 0.0f;
    parallel_rows((im.h + 1) / 2, [&](int32_t y0, int32_t y1) {
        std::vector<float> k3;
        // One float row per piece, reused for every row the piece converts.
        PixelList row(static_cast<std::size_t>(im.w));
        // Bytes to floats and back for row y, with the effects in the same relative order as the
        // float path: recovery, vignette, stipple, noise, grain.
        auto one_row = [&](int32_t y) {
            uint8_t* bytes = rgba.data() + static_cast<std::size_t>(y) * im.w * 4;
            rgba_row_to_pixels(bytes, row.size(), row.data());
            if (recovery) recover_pixels(row, clamp01(s.shadow_recovery), clamp01(s.highlight_recovery));
            if (s.vignette > 0.0f) Vignette::darken(row.data(), k3);
            if (s.stipple > 0.0f) stipple_row(row.data(), im.w, y, s.stipple);
            // Noise is given the absolute row index y, not a position within the piece.
            if (s.noise > 0.0f) noise_row(row, static_cast<uint32_t>(y), std::min(s.noise, 1.0f), false);
            if (s.film_grain > 0.0f) noise_row(row, static_cast<uint32_t>(y), std::min(s.film_grain, 1.0f), true);
            pixels_row_to_rgba(row.data(), row.size(), bytes);
        };
        for (int32_t y = y0; y < y1; ++y) {
            // Factors for row y must be ready before both y and its mirror h-1-y are done, since
            // both use k3.
            if (s.vignette > 0.0f) v.factors(im.w, y, k3);
            one_row(y);
            if (im.h - 1 - y != y) one_row(im.h - 1 - y);
        }
    });
}

void glitch(PixelList& px, Image im, float amount) {
    const float g = std::min(amount, 1.0f);
    // Rows per band sharing one shift: g = 1 gives 12 rows, g = 0.5 gives 7.
    const int32_t band = std::max(round_sat<int32_t>(10.0f * g + 2.0f), 1);
    const float amp = static_cast<float>(round_sat<int32_t>(14.0f * g));
    const float dark = 1.0f - 0.12f * g;
    // Red and blue read shifted neighbours in the same row, so they must come from the unmodified
    // copy, not from pixels already written.
    const PixelList src = copy_pixels(px, im.cancel);
    parallel_rows(im.h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y) {
            const float u = pseudo_noise_2d(static_cast<uint32_t>(y / band), 0, 71);
            // Red moves by (2u-1)amp and blue by the opposite amount: u = 0.75 and amp = 14 give
            // sr = 7 and sb = -7, while green stays.
            const int32_t sr = round_sat<int32_t>((2.0f * u - 1.0f) * amp);
            const int32_t sb = round_sat<int32_t>((2.0f * (1.0f - u) - 1.0f) * amp);
            // Odd rows are dimmed as scan lines, to 0.88 at g = 1.
            const float k = (y % 2 == 1) ? dark : 1.0f;
            for (int32_t x = 0; x < im.w; ++x) {
                const float r = src[pixel_index(im.w, im.h, x + sr, y)][0];
                const float gr = src[static_cast<std::size_t>(y) * im.w + x][1];
                const float b = src[pixel_index(im.w, im.h, x + sb, y)][2];
                px[static_cast<std::size_t>(y) * im.w + x] = {clamp01(r * k), clamp01(gr * k), clamp01(b * k)};
            }
        }
    }, im.cancel);
}

void morphology(PixelList& px, Image im, MorphologyMode mode, int32_t b) {
    const auto pass = [&](std::span<const Rgbf> in, bool dilate) {
        return morphology_pass(in, im.w, im.h, b, dilate, im.cancel);
    };
    switch (mode) {
        case MorphologyMode::None: return;
        case MorphologyMode::Dilation: px = pass(px, true); return;
        case MorphologyMode::Erosion: px = pass(px, false); return;
        // Opening is erosion then dilation; closing is dilation then erosion.
        case MorphologyMode::Opening: px = pass(pass(px, false), true); return;
        case MorphologyMode::Closing: px = pass(pass(px, true), false); return;
    }
}

// Running sums of one band of rows for the Kuwahara windows: per channel, the column
// sums (and sums of squares) of the rows above and below the current row, inclusive.
struct KuwaharaBand {
    // Image size and clamped radius; src holds the RGBA bytes of the whole image.
    int32_t w = 0, h = 0, r = 0;
    std::span<const uint8_t> src;
    // Per-channel column sums and sums of squares: top covers rows max(0, y-r)..y, bottom covers
    // y..min(h-1, y+r).
    std::array<std::vector<uint64_t>, 3> top_s, top_q, bot_s, bot_q;
    // Prefix sums across x of the column sums, w+1 long with element 0 kept at 0, so a column
    // range [lo, hi] sums to p[hi+1] - p[lo].
    std::array<std::vector<uint64_t>, 3> ptop_s, ptop_q, pbot_s, pbot_q;

    // The sums of the calling thread, sized for this image, their room kept from its earlier
    // bands: sums made afresh for each band are faulted in anew whenever the allocator has
    // handed their pages back, which costs more than the band.
    static KuwaharaBand& of_thread(int32_t w, int32_t h, int32_t r, std::span<const uint8_t> s) {
        thread_local KuwaharaBand band;
        band.w = w, band.h = h, band.r = r, band.src = s;
        const std::size_t cw = static_cast<std::size_t>(w);
        for (int c = 0; c < 3; ++c) {
            band.top_s[c].resize(cw); band.top_q[c].resize(cw);
            band.bot_s[c].resize(cw); band.bot_q[c].resize(cw);
            // Zeroed here because prefix never writes element 0.
            band.ptop_s[c].assign(cw + 1, 0); band.ptop_q[c].assign(cw + 1, 0);
            band.pbot_s[c].assign(cw + 1, 0); band.pbot_q[c].assign(cw + 1, 0);
        }
        return band;
    }

    void add_row(std::array<std::vector<uint64_t>, 3>& s, std::array<std::vector<uint64_t>, 3>& q,
                 int32_t y, bool add) {
        // Adds or removes row y's RGB bytes in the column sums; alpha is skipped. Removal only
        // takes out rows added before, so the unsigned sums do not wrap.
        const uint8_t* row = src.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 4;
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const uint64_t v = row[x * 4 + c];
                if (add) { s[c][x] += v; q[c][x] += v * v; }
                else { s[c][x] -= v; q[c][x] -= v * v; }
            }
    }

    static void prefix(const std::vector<uint64_t>& col, std::vector<uint64_t>& p) {
        for (std::size_t x = 0; x < col.size(); ++x) p[x + 1] = p[x] + col[x];
    }

    // Rows [y0, y1) from fresh sums.
    void run(int32_t y0, int32_t y1, std::span<uint8_t> out, const CancelFlag* cancel) {
        // Column sums still hold the thread's previous band, so they start again from zero.
        for (int c = 0; c < 3; ++c)
            for (auto* col : {&top_s[c], &top_q[c], &bot_s[c], &bot_q[c]}) std::fill(col->begin(), col->end(), 0);
        const int64_t r64 = r;
        // Top window for the first row: rows max(0, y0-r)..y0.
        for (int32_t y = static_cast<int32_t>(std::max<int64_t>(0, y0 - r64)); y <= y0; ++y)
            add_row(top_s, top_q, y, true);
        // Bottom window for the first row: rows y0..min(h-1, y0+r).
        const int32_t bot_end0 = static_cast<int32_t>(std::min<int64_t>(h - 1, y0 + r64));
        for (int32_t y = y0; y <= bot_end0; ++y) add_row(bot_s, bot_q, y, true);

        for (int32_t y = y0; y < y1; ++y) {
            // On a raised flag the band's remaining rows are left unwritten.
            if (is_cancelled(cancel)) return;
            // Slide one row down: row y enters the top window and y-r-1 leaves it, if it exists;
            // y-1 leaves the bottom window and y+r enters it, if within the image.
            if (y > y0) {
                add_row(top_s, top_q, y, true);
                if (y - r64 - 1 >= 0) add_row(top_s, top_q, static_cast<int32_t>(y - r64 - 1), false);
                add_row(bot_s, bot_q, y - 1, false);
                if (y + r64 <= h - 1) add_row(bot_s, bot_q, static_cast<int32_t>(y + r64), true);
            }
            for (int c = 0; c < 3; ++c) {
                prefix(top_s[c], ptop_s[c]); prefix(top_q[c], ptop_q[c]);
                prefix(bot_s[c], pbot_s[c]); prefix(bot_q[c], pbot_q[c]);
            }
            // Row counts shrink near the edges: y = 1 with r = 3 gives rows_top = 2.
            const int64_t rows_top = y - std::max<int64_t>(0, y - r64) + 1;
            const int64_t rows_bot = std::min<int64_t>(h - 1, y + r64) - y + 1;
            for (int32_t x = 0; x < w; ++x) {
                const int64_t l0 = std::max<int64_t>(0, x - r64), r1 = std::min<int64_t>(w - 1, x + r64);
                // Windows in the order top-left, top-right, bottom-left, bottom-right.
                const int64_t lo[4] = {l0, x, l0, x}, hi[4] = {x, r1, x, r1};
                double best = 0.0;
                std::array<double, 3> best_mean{};
                for (int k = 0; k < 4; ++k) {
                    const bool top = k < 2;
                    const auto& ps = top ? ptop_s : pbot_s;
                    const auto& pq = top ? ptop_q : pbot_q;
                    const double count = static_cast<double>((top ? rows_top : rows_bot) * (hi[k] - lo[k] + 1));
                    double var = 0.0;
                    std::array<double, 3> mean{};
                    for (int c = 0; c < 3; ++c) {
                        const double sum = static_cast<double>(ps[c][hi[k] + 1] - ps[c][lo[k]]);
                        const double sq = static_cast<double>(pq[c][hi[k] + 1] - pq[c][lo[k]]);
                        mean[c] = sum / count;
                        // Variance summed over the three channels, as E[v^2] - mean^2 per channel.
                        var += sq / count - mean[c] * mean[c];
                    }
                    // On equal variance the earlier window in the listed order is kept.
                    if (k == 0 || var < best) {
                        best = var;
                        best_mean = mean;
                    }
                }
                uint8_t* o = out.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x) * 4;
                for (int c = 0; c < 3; ++c)
                    o[c] = static_cast<uint8_t>(std::clamp(std::round(best_mean[c]), 0.0, 255.0));
                // Alpha is copied unchanged from the source.
                o[3] = src[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x) * 4 + 3];
            }
        }
    }
};

// kuwahara_rgba of a w x h image (w, h >= 1, rgba holding its pixels) into `out`, every byte of
// which it writes; false when cancelled.
bool kuwahara_into(int32_t width, int32_t height, std::span<const uint8_t> rgba, int32_t radius,
                   std::span<uint8_t> out, const CancelFlag* cancel) {
    // Windows never reach further than the image, so larger radii change nothing.
    const int32_t r = std::clamp(radius, 0, std::max(width, height));
    // Bands start their running sums afresh, so the result does not depend on the split.
    const int32_t band = std::clamp(2 * r + 2, 32, 256);
    const int32_t bands = (height + band - 1) / band;
    // One band per unit of work, so a thread may take several bands.
    tbb::parallel_for(tbb::blocked_range<int32_t>(0, bands, 1), [&](const tbb::blocked_range<int32_t>& range) {
        if (is_cancelled(cancel)) return;
        // Points the thread's reused sums at this image and zeroes its prefix sums.
        KuwaharaBand& sums = KuwaharaBand::of_thread(width, height, r, rgba);
        for (int32_t b = range.begin(); b != range.end() && !is_cancelled(cancel); ++b)
            sums.run(b * band, std::min(height, (b + 1) * band), out, cancel);
    });
    // False whenever the flag is raised, even if every band had already finished.
    return !is_cancelled(cancel);
}

bool kuwahara(PixelList& px, Image im, std::span<const uint8_t> rgba, int32_t radius) {
    // With the stage's alpha; the output too is filled on the pool, every byte by the filter.
    const ByteList buf = rgba_of(px, im, rgba);
    ByteList out(im.n * 4);
    if (!kuwahara_into(im.w, im.h, buf, radius, out, im.cancel)) return false;
    // Only reached when the filter finished, so every output byte has been written.
    px = rgba_to_pixels(out, im.n, im.cancel);
    return true;
}

}  // namespace

std::vector<uint8_t> kuwahara_rgba(int32_t width, int32_t height, std::span<const uint8_t> rgba,
                                   int32_t radius, const CancelFlag* cancel) {
    // An empty result stands for bad dimensions, a short buffer or cancellation.
    if (width <= 0 || height <= 0) return {};
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Comparing pixel count against rgba.size()/4 avoids forming n*4 for the check.
    if (rgba.size() / 4 < n) return {};
    std::vector<uint8_t> out(n * 4);
    if (!kuwahara_into(width, height, rgba, radius, out, cancel)) return {};
    return out;
}

bool pixel_effects_active(const PreRenderEffectsSettings& s) noexcept {
    // Radius fields count as active when nonzero, negatives included; pixelate and toon levels
    // need more than 1. Tone and look steps are left to pre_render_effects_active.
    return s.box_blur > 0.0f || s.gaussian_blur > 0.0f || s.median_blur_radius != 0 ||
           s.bilateral_strength > 0.0f || s.motion_blur > 0.0f || s.sharpen > 0.0f ||
           s.unsharp_amount > 0.0f ||
           (s.edge_detect_mode != EdgeMode::None && s.edge_detect_strength > 0.0f) ||
           s.emboss > 0.0f || s.toon_levels > 1 || s.toon_edge_strength > 0.0f ||
           s.watercolor > 0.0f || s.pixelate_size > 1 || s.stipple > 0.0f || s.halftone > 0.0f ||
           s.noise > 0.0f || s.film_grain > 0.0f || s.glitch > 0.0f || s.vignette > 0.0f ||
           s.bloom > 0.0f || s.shadow_recovery > 0.0f || s.highlight_recovery > 0.0f ||
           s.kuwahara_radius != 0 || (s.morphology != MorphologyMode::None && s.morphology_radius != 0);
}

bool pre_render_effects_active(const PreRenderEffectsSettings& s) noexcept {
    return pixel_effects_active(s) || tone_adjust_active(s) || color_look_active(s);
}

void apply_pre_render_effects(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                              const PreRenderEffectsSettings& settings, const CancelFlag* cancel) {
    Image im;
    // rgba_dims fills in w and h; when it refuses the buffer and size, the call does nothing.
    if (!rgba_dims(width, height, rgba.size(), im.w, im.h)) return;
    im.n = width * height;
    // NaN settings are replaced by their defaults before any test below.
    const PreRenderEffectsSettings s = with_nan_as_default(settings);
    if (!pre_render_effects_active(s)) return;

    // With only the tone and look steps on, the pixels would make the float round trip
    // unchanged, and k/255 written back is k for every byte.
    if (!pixel_effects_active(s)) {
        if (is_cancelled(cancel)) return;
        apply_tone_adjust(width, height, rgba, s);
        apply_color_look(width, height, rgba, s);
        return;
    }

    // Only per-pixel effects: each row makes its own byte round trip, and the cancel flag is
    // checked just once before starting.
    if (only_local_effects(s)) {
        if (is_cancelled(cancel)) return;
        local_effects(rgba, im, s);
        apply_tone_adjust(width, height, rgba, s);
        apply_color_look(width, height, rgba, s);
        return;
    }

    im.cancel = cancel;
    // The float list the remaining effects pass from one to the next; their order below is the
    // stage's order.
    PixelList px = rgba_to_pixels(rgba, im.n, cancel);
    // Each effect starts only while the job stands; one under way when the flag is raised
    // stops within a few rows, and nothing is written back.
    const auto on = [&](bool active) { return active && !is_cancelled(cancel); };

    if (on(s.box_blur > 0.0f)) px = blur_pixels_box(px, im.w, im.h, strength_to_radius(s.box_blur, 6), cancel);
    if (on(s.gaussian_blur > 0.0f))
        px = blur_pixels_gaussian(px, im.w, im.h, strength_to_radius(s.gaussian_blur, 8), cancel);
    // Median radius is capped at 4.
    if (on(s.median_blur_radius != 0)) px = median(px, im, std::min<int32_t>(s.median_blur_radius, 4));
    if (on(s.bilateral_strength > 0.0f))
        px = blur_pixels_bilateral(px, im.w, im.h, strength_to_radius(s.bilateral_strength, 3),
                                   std::min(s.bilateral_strength, 1.0f), cancel);
    if (on(s.motion_blur > 0.0f)) px = motion_blur(px, im, s.motion_blur, s.motion_blur_angle_deg);
    // A cancelled Kuwahara returns at once, leaving the buffer as it was.
    if (on(s.kuwahara_radius != 0) && !kuwahara(px, im, rgba, s.kuwahara_radius)) return;
    if (on(s.watercolor > 0.0f)) watercolor(px, im, s.watercolor);
    // Block size is capped at 64.
    if (on(s.pixelate_size > 1)) pixelate(px, im, std::min<int32_t>(s.pixelate_size, 64));
    if (on(s.shadow_recovery > 0.0f || s.highlight_recovery > 0.0f))
        apply_shadow_highlight_recovery(px, clamp01(s.shadow_recovery), clamp01(s.highlight_recovery));
    if (on(s.bloom > 0.0f)) bloom(px, im, s.bloom);
    if (on(s.vignette > 0.0f)) vignette(px, im, s.vignette);
    if (on(s.sharpen > 0.0f))
        add_detail(px, blur_pixels_box(px, im.w, im.h, 1, cancel), std::min(s.sharpen, 1.0f) * 1.2f, cancel);
    if (on(s.unsharp_amount > 0.0f))
        add_detail(px, blur_pixels_gaussian(px, im.w, im.h, 2, cancel), std::min(s.unsharp_amount, 1.0f) * 1.6f,
                   cancel);
    if (on(s.emboss > 0.0f)) emboss(px, im, s.emboss);
    if (on(s.edge_detect_mode != EdgeMode::None && s.edge_detect_strength > 0.0f))
        edge_detect(px, im, s.edge_detect_mode, s.edge_detect_strength);
    if (on(s.toon_levels > 1 || s.toon_edge_strength > 0.0f)) toon(px, im, s.toon_levels, s.toon_edge_strength);
    if (on(s.halftone > 0.0f)) halftone(px, im, s.halftone);
    if (on(s.stipple > 0.0f)) stipple(px, im, s.stipple);
    if (on(s.noise > 0.0f)) apply_noise(px, im.w, im.h, std::min(s.noise, 1.0f), false);
    if (on(s.film_grain > 0.0f)) apply_noise(px, im.w, im.h, std::min(s.film_grain, 1.0f), true);
    if (on(s.glitch > 0.0f)) glitch(px, im, s.glitch);
    if (on(s.morphology != MorphologyMode::None && s.morphology_radius != 0))
        morphology(px, im, s.morphology, std::min<int32_t>(s.morphology_radius, 4));
    // A flag raised during any effect leaves the buffer untouched.
    if (is_cancelled(cancel)) return;

    // Tone and look then run on the bytes written back, after every pixel effect.
    write_pixels_to_rgba(rgba, px);
    apply_tone_adjust(width, height, rgba, s);
    apply_color_look(width, height, rgba, s);
}

}  // namespace tazu
