#include "engine/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "engine/color.hpp"
#include "settings/num.hpp"

namespace tazu {

namespace {

[[noreturn]] void invariant_failure(const char* what) {
    std::fprintf(stderr, "tazucore: invariant failure: %s\n", what);
    std::abort();
}

// Clamp to 0..1 with NaN going to 0, so a NaN setting cannot leak into the samples.
inline float unit_clamp(float v) {
    if (!(v > 0.0f)) return 0.0f;
    return v < 1.0f ? v : 1.0f;
}

inline std::size_t floor_to_size(float v) { return sat_cast<std::size_t>(std::floor(v)); }
inline std::size_t ceil_to_size(float v) { return sat_cast<std::size_t>(std::ceil(v)); }

}  // namespace

// ---- Summed-area tables ---------------------------------------------------------------

RgbaSums::RgbaSums(std::size_t w, std::size_t h, std::span<const uint8_t> rgba) : width(w), height(h) {
    std::size_t entries = 0;
    if (w == std::numeric_limits<std::size_t>::max() || h == std::numeric_limits<std::size_t>::max() ||
        __builtin_mul_overflow(w + 1, h + 1, &entries) ||
        entries > std::numeric_limits<std::size_t>::max() / sizeof(uint64_t))
        invariant_failure("summed-area table size overflows");
    stride = w + 1;
    for (auto* t : {&sum_r, &sum_g, &sum_b, &even_r, &even_g, &even_b}) t->assign(entries, 0);

    // Row running sums give the same integers as the four-term recurrence.
    const std::size_t n = rgba.size();
    for (std::size_t y = 0; y < h; ++y) {
        uint64_t rr = 0, rg = 0, rb = 0, er = 0, eg = 0, eb = 0;
        const std::size_t above = y * stride, here = (y + 1) * stride;
        for (std::size_t x = 0; x < w; ++x) {
            // y * w + x < w * h < (w + 1)(h + 1), which fits; the byte index may not.
            const std::size_t pixel = y * w + x;
            uint64_t r = 0, g = 0, b = 0;
            if (pixel < n / 4 + 1) {
                const std::size_t i = pixel * 4;
                if (i < n) r = rgba[i];
                if (i + 1 < n) g = rgba[i + 1];
                if (i + 2 < n) b = rgba[i + 2];
            }
            rr += r; rg += g; rb += b;
            if (((x + y) & 1) == 0) { er += r; eg += g; eb += b; }
            const std::size_t k = here + x + 1, u = above + x + 1;
            sum_r[k] = sum_r[u] + rr;
            sum_g[k] = sum_g[u] + rg;
            sum_b[k] = sum_b[u] + rb;
            even_r[k] = even_r[u] + er;
            even_g[k] = even_g[u] + eg;
            even_b[k] = even_b[u] + eb;
        }
    }
}

uint64_t RgbaSums::rect_sum(const std::vector<uint64_t>& t, PixelRect r) const noexcept {
    const std::size_t x1 = std::min(r.x1, width), y1 = std::min(r.y1, height);
    const std::size_t x0 = std::min(r.x0, x1), y0 = std::min(r.y0, y1);
    const std::size_t i11 = y1 * stride + x1;
    if (i11 >= t.size()) invariant_failure("rect_sum outside the table");
    // Unsigned wrap-around cancels exactly: the true sum is never negative.
    return t[i11] + t[y0 * stride + x0] - t[y0 * stride + x1] - t[y1 * stride + x0];
}

// ---- Cell and sample rectangles ----------------------------------------------------------

PixelRect normalize_bounds(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, std::size_t width,
                           std::size_t height) noexcept {
    x0 = width == 0 ? 0 : std::min(x0, width - 1);
    y0 = height == 0 ? 0 : std::min(y0, height - 1);
    if (!(x0 < std::min(x1, width))) x1 = x0 + 1;
    x1 = std::min(x1, width);
    if (!(y0 < std::min(y1, height))) y1 = y0 + 1;
    y1 = std::min(y1, height);
    return {x0, y0, x1, y1};
}

PixelRect region_bounds(std::size_t col, std::size_t row, std::size_t cols, std::size_t rows, std::size_t width,
                        std::size_t height) noexcept {
    if (cols == 0 || rows == 0) return {0, 0, 1, 1};
    const float fc = float(cols), fr = float(rows), fw = float(width), fh = float(height);
    const float c = float(col), r = float(row);
    const std::size_t x0 = floor_to_size(c / fc * fw);
    const std::size_t y0 = floor_to_size(r / fr * fh);
    const std::size_t x1 = ceil_to_size((c + 1.0f) / fc * fw);
    const std::size_t y1 = ceil_to_size((r + 1.0f) / fr * fh);
    return normalize_bounds(x0, y0, x1, y1, width, height);
}

PixelRect subregion_bounds(std::size_t col, std::size_t row, std::size_t cols, std::size_t rows, std::size_t sx,
                           std::size_t sy, std::size_t sw, std::size_t sh, std::size_t width,
                           std::size_t height) noexcept {
    if (cols == 0 || rows == 0) return {0, 0, 1, 1};
    if (sw == 0 || sh == 0) return region_bounds(col, row, cols, rows, width, height);
    const float fc = float(cols), fr = float(rows), fw = float(width), fh = float(height);
    const float c = float(col), r = float(row), fsw = float(sw), fsh = float(sh);
    const float fx = float(sx), fy = float(sy);
    const std::size_t x0 = floor_to_size((fx / fsw + c) / fc * fw);
    const std::size_t y0 = floor_to_size((fy / fsh + r) / fr * fh);
    const std::size_t x1 = ceil_to_size(((fx + 1.0f) / fsw + c) / fc * fw);
    const std::size_t y1 = ceil_to_size(((fy + 1.0f) / fsh + r) / fr * fh);
    return normalize_bounds(x0, y0, x1, y1, width, height);
}

bool interlace_skip_sample(std::size_t sx, std::size_t sy, std::size_t sw, std::size_t sh,
                           InterlaceSampling mode) noexcept {
    const bool vertical = (sy & 1) == 1 && sh > 1;
    const bool horizontal = (sx & 1) == 1 && sw > 1;
    switch (mode) {
        case InterlaceSampling::Vertical: return vertical;
        case InterlaceSampling::Horizontal: return horizontal;
        case InterlaceSampling::Both: return vertical || horizontal;
        default: return false;
    }
}

// ---- Rectangle means --------------------------------------------------------------------------

namespace {
Rgbf mean_of(uint64_t r, uint64_t g, uint64_t b, std::size_t n) {
    const float inv = 1.0f / (float(n) * 255.0f);
    return {float(r) * inv, float(g) * inv, float(b) * inv};
}
}  // namespace

Rgbf average_region_sums(const RgbaSums& s, PixelRect r) noexcept {
    if (r.empty()) return {0, 0, 0};
    const std::size_t n = (r.x1 - r.x0) * (r.y1 - r.y0);
    if (n == 0) return {0, 0, 0};
    return mean_of(s.rect_sum(s.sum_r, r), s.rect_sum(s.sum_g, r), s.rect_sum(s.sum_b, r), n);
}

Rgbf average_region_interlaced_sums(const RgbaSums& s, PixelRect r) noexcept {
    if (r.empty()) return {0, 0, 0};
    const std::size_t count = (r.x1 - r.x0) * (r.y1 - r.y0);
    const std::size_t n = count / 2 + ((count & 1) == 1 && ((r.x0 + r.y0) & 1) == 0 ? 1 : 0);
    if (n == 0) return {0, 0, 0};
    return mean_of(s.rect_sum(s.even_r, r), s.rect_sum(s.even_g, r), s.rect_sum(s.even_b, r), n);
}

// ---- Per-sample colour treatment -----------------------------------------------------------------

Rgbf distort_color(const Rgbf& sample, const GeometricScanSettings& s) noexcept {
    Rgbf c = sample;
    if (s.monochrome) {
        const float y = 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2];
        c = {y, y, y};
    }
    // max() that ignores a NaN boost, as the contrast factor never drops below 0.1.
    const float boost = s.palette_boost > 0.1f ? s.palette_boost : 0.1f;
    const float level = 0.25f * s.level_bias;
    for (float& x : c) x = unit_clamp((x - 0.5f) * boost + 0.5f + level);
    return c;
}

Rgbf pull_toward_reference(const Rgbf& sample, const Rgbf& reference, const GeometricScanSettings& s) noexcept {
    return distort_color(blend_rgb(sample, reference, unit_clamp(s.prefilter_strength)), s);
}

// ---- Pixel helpers ------------------------------------------------------------------------------------

Rgbf sample_pixel_rgb(std::span<const uint8_t> rgba, std::size_t width, std::size_t height, std::size_t x,
                      std::size_t y) noexcept {
    if (width == 0 || height == 0) return {0, 0, 0};
    x = std::min(x, width - 1);
    y = std::min(y, height - 1);
    std::size_t pixel = 0, index = 0;
    if (__builtin_mul_overflow(width, y, &pixel) || __builtin_add_overflow(pixel, x, &pixel) ||
        __builtin_mul_overflow(pixel, std::size_t{4}, &index) || index + 2 >= rgba.size() || index + 2 < index)
        return {0, 0, 0};
    return {float(rgba[index]) / 255.0f, float(rgba[index + 1]) / 255.0f, float(rgba[index + 2]) / 255.0f};
}

std::pair<std::size_t, std::size_t> center_point_in_bounds(PixelRect r) noexcept {
    const std::size_t dx = r.x1 < r.x0 ? 0 : r.x1 - r.x0;
    const std::size_t dy = r.y1 < r.y0 ? 0 : r.y1 - r.y0;
    return {r.x0 + dx / 2, r.y0 + dy / 2};
}

float gradient_magnitude(std::span<const uint8_t> rgba, std::size_t width, std::size_t height, std::size_t x,
                         std::size_t y) noexcept {
    if (width < 3 || height < 3) return 0.0f;
    auto L = [&](std::size_t px, std::size_t py) { return pixel_luma(sample_pixel_rgb(rgba, width, height, px, py)); };
    const std::size_t left = x == 0 ? 0 : x - 1, up = y == 0 ? 0 : y - 1;
    const std::size_t right = x + 1 < width ? x + 1 : width - 1;
    const std::size_t down = y + 1 < height ? y + 1 : height - 1;
    const float g = 0.5f * (std::fabs(L(x, down) - L(x, up)) + std::fabs(L(right, y) - L(left, y))) +
                    0.1f * std::fabs(L(x, y) - 0.5f);
    return std::clamp(g, 0.0f, 1.0f);
}

// ---- Mode 3 sparse samples ----------------------------------------------------------------------------

std::vector<Rgbf> sample_cell_rgbs_sparse(std::size_t col, std::size_t row, std::size_t cols, std::size_t rows,
                                          std::size_t width, std::size_t height, const RgbaSums& sums,
                                          const Rgbf& reference, const GeometricScanSettings& s, std::size_t sw,
                                          std::size_t sh) {
    std::vector<Rgbf> out;
    if (sw != 0 && sh != 0 && sw <= 4096 && sh <= 4096) out.reserve(sw * sh);
    for (std::size_t sy = 0; sy < sh; ++sy) {
        for (std::size_t sx = 0; sx < sw; ++sx) {
            if (interlace_skip_sample(sx, sy, sw, sh, s.interlace_sampling)) continue;
            const PixelRect r = subregion_bounds(col, row, cols, rows, sx, sy, sw, sh, width, height);
            out.push_back(pull_toward_reference(average_region_interlaced_sums(sums, r), reference, s));
        }
    }
    return out;
}

}  // namespace tazu
