// Cell geometry: how cells and their samples map onto source pixels, summed-area
// tables for constant-time rectangle means, and the per-sample colour treatment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "settings/enums.hpp"
#include "settings/records.hpp"
#include "settings/types.hpp"

namespace tazu {

// Half-open pixel rectangle [x0, x1) x [y0, y1).
struct PixelRect {
    std::size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool operator==(const PixelRect&) const = default;
    bool empty() const noexcept { return x0 >= x1 || y0 >= y1; }
};

// Which summed-area tables a conversion reads: all pixels, the checkerboard pixels, or both.
enum class SumTables : uint8_t { All = 1, Even = 2, Both = 3 };

// Pixel rows (or columns) [begin, end) of an image.
struct RowBand {
    std::size_t begin = 0, end = 0;
};

// Summed-area tables of an RGBA8 image: entry (x, y) holds the sum over pixels with
// px < x and py < y; the even_* tables count only pixels whose x + y is even.
// Immutable after construction; shared read-only by every cell of a conversion.
//
// Red, green and blue sit side by side in one entry, so a rectangle costs four cache lines,
// not twelve. Entries are 32-bit while no rectangle's sum can pass 2^32 - 1 (255 x width x height
// fits), 64-bit beyond; unsigned wrap-around cancels in the four-corner difference either way.
struct RgbaSums {
    // One channel of one table, entry by entry (row-major, row length `stride`).
    class Table {
    public:
        std::size_t size() const noexcept { return data_ == nullptr ? 0 : entries_; }
        uint64_t operator[](std::size_t i) const noexcept;
        bool operator==(const Table& other) const noexcept;

    private:
        friend struct RgbaSums;
        const void* data_ = nullptr;
        std::size_t entries_ = 0;
        uint8_t lane_ = 0;
        bool wide_ = false;
    };

    Table sum_r, sum_g, sum_b;
    Table even_r, even_g, even_b;  // empty unless built
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t stride = 1;  // the tables' width + 1

    RgbaSums() : RgbaSums(0, 0, {}) {}
    // Bytes past the end of `rgba` count as 0; alpha is ignored. `force_wide` takes 64-bit
    // entries even where 32 bits are exact.
    RgbaSums(std::size_t width, std::size_t height, std::span<const uint8_t> rgba,
             SumTables tables = SumTables::Both, bool force_wide = false);
    // Tables over the pixel rows of `band` only (clamped to the image), so they take that
    // band's memory. A rectangle inside the band is answered from them, any other by adding
    // up its pixels, with the same sums either way; `rgba` must outlive the tables.
    RgbaSums(std::size_t width, std::size_t height, std::span<const uint8_t> rgba, SumTables tables,
             RowBand band);
    // The same over the pixel columns [columns.begin, columns.end) of the band only.
    RgbaSums(std::size_t width, std::size_t height, std::span<const uint8_t> rgba, SumTables tables, RowBand band,
             RowBand columns);

    // True when a rectangle of this image could sum past 32 bits in one channel.
    static bool needs_wide_sums(std::size_t width, std::size_t height) noexcept;
    bool wide() const noexcept { return wide_; }

    // x1, y1 are clamped to the image, then x0, y0 to at most x1, y1.
    uint64_t rect_sum(const Table& table, PixelRect r) const noexcept;
    // The same over a plain 64-bit table of this image's shape.
    uint64_t rect_sum(std::span<const uint64_t> table, PixelRect r) const noexcept;

    // Red, green and blue sums of a rectangle clamped as rect_sum does.
    struct Rgb64 {
        uint64_t r = 0, g = 0, b = 0;
    };
    // Inline for the common case (32-bit entries, inside the band): every sample of every cell
    // asks for one.
    Rgb64 rect_rgb(PixelRect r) const noexcept {
        PixelRect c = clamp_rect(r);
        if (all_ == nullptr || wide_ || !in_band(c)) return rect_rgb_other(r);
        to_table(c);
        const Sum32* t = static_cast<const Sum32*>(all_);
        const Sum32 s = t[c.y1 * stride + c.x1] + t[c.y0 * stride + c.x0] - t[c.y0 * stride + c.x1] -
                        t[c.y1 * stride + c.x0];
        return {s[0], s[1], s[2]};
    }
    Rgb64 rect_rgb_even(PixelRect r) const noexcept;

    // True when every rectangle inside `bounds` is answered by rect_rgb's common case.
    bool covers_narrow(PixelRect bounds) const noexcept {
        return all_ != nullptr && !wide_ && in_band(clamp_rect(bounds)) && bounds.x1 <= width && bounds.y1 <= height;
    }
    // The same for rect_rgb_even.
    bool covers_narrow_even(PixelRect bounds) const noexcept {
        return even_ != nullptr && !wide_ && in_band(clamp_rect(bounds)) && bounds.x1 <= width && bounds.y1 <= height;
    }
    // One table entry of 32-bit sums: red, green, blue and an unused lane that stays 0.
    using Sum32 = uint32_t __attribute__((vector_size(16)));

    // The sums of a rectangle inside bounds that covers_narrow accepted, as one entry.
    Sum32 narrow_rect_sums(PixelRect c) const noexcept {
        to_table(c);
        const Sum32* t = static_cast<const Sum32*>(all_);
        return t[c.y1 * stride + c.x1] + t[c.y0 * stride + c.x0] - t[c.y0 * stride + c.x1] - t[c.y1 * stride + c.x0];
    }
    Rgb64 narrow_rect_rgb(PixelRect c) const noexcept {
        const Sum32 s = narrow_rect_sums(c);
        return {s[0], s[1], s[2]};
    }
    Sum32 narrow_rect_sums_even(PixelRect c) const noexcept {
        to_table(c);
        const Sum32* t = static_cast<const Sum32*>(even_);
        return t[c.y1 * stride + c.x1] + t[c.y0 * stride + c.x0] - t[c.y0 * stride + c.x1] - t[c.y1 * stride + c.x0];
    }

private:
    void build(std::span<const uint8_t> rgba, SumTables tables, bool force_wide);
    Rgb64 rect_rgb_other(PixelRect r) const noexcept;
    PixelRect clamp_rect(PixelRect r) const noexcept {
        const std::size_t x1 = r.x1 < width ? r.x1 : width, y1 = r.y1 < height ? r.y1 : height;
        return {r.x0 < x1 ? r.x0 : x1, r.y0 < y1 ? r.y0 : y1, x1, y1};
    }
    bool in_band(const PixelRect& c) const noexcept {
        return c.y0 >= row0_ && c.y1 <= row1_ && c.x0 >= col0_ && c.x1 <= col1_;
    }
    void to_table(PixelRect& c) const noexcept {
        c.x0 -= col0_, c.x1 -= col0_, c.y0 -= row0_, c.y1 -= row0_;
    }
    Rgb64 pixel_sums(const PixelRect& c, bool even_only) const noexcept;
    std::shared_ptr<const void> storage_;
    std::span<const uint8_t> rgba_;  // kept for the rectangles outside a band
    std::size_t row0_ = 0, row1_ = 0, col0_ = 0, col1_ = 0;
    const void* all_ = nullptr;
    const void* even_ = nullptr;
    bool wide_ = false;
};

PixelRect normalize_bounds(std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, std::size_t width,
                           std::size_t height) noexcept;
PixelRect region_bounds(std::size_t col, std::size_t row, std::size_t cols, std::size_t rows, std::size_t width,
                        std::size_t height) noexcept;
PixelRect subregion_bounds(std::size_t col, std::size_t row, std::size_t cols, std::size_t rows, std::size_t sx,
                           std::size_t sy, std::size_t sw, std::size_t sh, std::size_t width,
                           std::size_t height) noexcept;

// The sample rectangles of one cell on an sw x sh grid, exactly as subregion_bounds cuts them:
// a sample's columns depend on sx alone and its rows on sy alone, so each is worked out once.
class CellSampleRects {
public:
    CellSampleRects(std::size_t col, std::size_t row, std::size_t cols, std::size_t rows, std::size_t sw,
                    std::size_t sh, std::size_t width, std::size_t height) noexcept;
    PixelRect operator()(std::size_t sx, std::size_t sy) const noexcept {
        if (direct_ || sx >= sw_ || sy >= sh_) return cut(sx, sy);
        return {x0_[sx], y0_[sy], x1_[sx], y1_[sy]};
    }
    // True when the rectangles are held per axis (small grids of a real cell): then sample
    // (sx, sy) is (x0(sx), y0(sy), x1(sx), y1(sy)), all inside the image, and the first and last
    // samples bound the rest, since the cuts grow with sx and sy.
    bool by_axis() const noexcept { return !direct_; }
    std::size_t x0(std::size_t sx) const noexcept { return x0_[sx]; }
    std::size_t x1(std::size_t sx) const noexcept { return x1_[sx]; }
    std::size_t y0(std::size_t sy) const noexcept { return y0_[sy]; }
    std::size_t y1(std::size_t sy) const noexcept { return y1_[sy]; }

private:
    PixelRect cut(std::size_t sx, std::size_t sy) const noexcept;
    static constexpr std::size_t MAX_AXIS = 64;  // larger grids cut each rectangle in full
    std::size_t col_, row_, cols_, rows_, sw_, sh_, width_, height_;
    bool direct_ = false;
    std::size_t x0_[MAX_AXIS], x1_[MAX_AXIS], y0_[MAX_AXIS], y1_[MAX_AXIS];
};

bool interlace_skip_sample(std::size_t sx, std::size_t sy, std::size_t sw, std::size_t sh,
                           InterlaceSampling mode) noexcept;

// An unsigned count as a float, rounded as the unsigned conversion rounds it: below 2^63 the
// signed conversion gives the same value in one instruction.
inline float count_to_float(uint64_t v) noexcept {
    return v < (uint64_t(1) << 63) ? static_cast<float>(static_cast<int64_t>(v)) : static_cast<float>(v);
}

// The float mean of n pixels' channel sums: each sum times 1 / (n * 255).
inline Rgbf mean_of_sums(const RgbaSums::Rgb64& sum, std::size_t n) noexcept {
    const float inv = 1.0f / (count_to_float(n) * 255.0f);
    return {count_to_float(sum.r) * inv, count_to_float(sum.g) * inv, count_to_float(sum.b) * inv};
}

inline Rgbf average_region_sums(const RgbaSums& sums, PixelRect r) noexcept {
    if (r.empty()) return {0, 0, 0};
    const std::size_t n = (r.x1 - r.x0) * (r.y1 - r.y0);
    if (n == 0) return {0, 0, 0};
    return mean_of_sums(sums.rect_rgb(r), n);
}
Rgbf average_region_interlaced_sums(const RgbaSums& sums, PixelRect r) noexcept;

// Monochrome, contrast (palette_boost, at least 0.1) and level (level_bias / 4), clamped to 0..1.
// Inline: every sample of every cell passes through it.
inline Rgbf distort_color(const Rgbf& sample, const GeometricScanSettings& s) noexcept {
    Rgbf c = sample;
    if (s.monochrome) {
        const float y = 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2];
        c = {y, y, y};
    }
    // max() that ignores a NaN boost, as the contrast factor never drops below 0.1.
    const float boost = s.palette_boost > 0.1f ? s.palette_boost : 0.1f;
    const float level = 0.25f * s.level_bias;
    for (float& x : c) {
        // Clamp to 0..1 with NaN going to 0, so a NaN setting cannot leak into the samples.
        const float v = (x - 0.5f) * boost + 0.5f + level;
        x = !(v > 0.0f) ? 0.0f : (v < 1.0f ? v : 1.0f);
    }
    return c;
}
// blend_rgb(sample, reference, prefilter_strength clamped to 0..1), then distort_color.
Rgbf pull_toward_reference(const Rgbf& sample, const Rgbf& reference, const GeometricScanSettings& s) noexcept;

Rgbf sample_pixel_rgb(std::span<const uint8_t> rgba, std::size_t width, std::size_t height, std::size_t x,
                      std::size_t y) noexcept;
std::pair<std::size_t, std::size_t> center_point_in_bounds(PixelRect r) noexcept;
float gradient_magnitude(std::span<const uint8_t> rgba, std::size_t width, std::size_t height, std::size_t x,
                         std::size_t y) noexcept;

constexpr uint32_t hash_u32(uint32_t x) noexcept {
    x ^= x >> 16;
    x *= 2146121005u;
    x ^= x >> 15;
    x *= 2221713035u;
    x ^= x >> 16;
    return x;
}

// Mode 3 samples: checkerboard means of each sample rectangle, row by row, interlace skips
// left out, each pulled toward `reference` and distorted.
// Appends to `out`, which the cell loops reuse.
void sample_cell_rgbs_sparse(std::size_t col, std::size_t row, std::size_t cols, std::size_t rows, std::size_t width,
                             std::size_t height, const RgbaSums& sums, const Rgbf& reference,
                             const GeometricScanSettings& s, std::size_t sw, std::size_t sh, std::vector<Rgbf>& out);
std::vector<Rgbf> sample_cell_rgbs_sparse(std::size_t col, std::size_t row, std::size_t cols, std::size_t rows,
                                          std::size_t width, std::size_t height, const RgbaSums& sums,
                                          const Rgbf& reference, const GeometricScanSettings& s, std::size_t sw,
                                          std::size_t sh);

}  // namespace tazu
