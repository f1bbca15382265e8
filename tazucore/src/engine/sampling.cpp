/*
 * Turns one cell of an RGBA image into a list of sample colours, then maps those samples to
 * palette indices. sample_cell_with_method picks a sampler by the geometric-scan detection method;
 * most samplers read region means from the summed-area tables in src.sums and blend each result
 * toward a pull colour before distort_color. sample_cell_rgbs is the common grid-of-means path and
 * the fallback for most of the others. sample_cell_indices_for_scan chooses the grid size, running
 * a 2x2 pass first under AdaptiveMixed and moving to 4x4 when adaptive_sampling_should_refine asks
 * for it. CellPalette can put an AnswerMemo in front of nearest-colour lookups: a fixed table of
 * 64-bit slots shared through a shared_ptr and updated with relaxed atomics. Scratch vectors are
 * thread_local, so each thread reuses their capacity from cell to cell.
 */
#include "engine/sampling.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/decisions.hpp"
#include "settings/num.hpp"

namespace tazu {

namespace {

// The fallback sample for empty or degenerate input, and the colour that the xdog sampler darkens
// toward.
constexpr Rgbf BLACK{0.0f, 0.0f, 0.0f};

// The blend weight t toward the pull colour, clamped to [0,1]: a strength of 1.4 gives 1.0, and
// -0.2 gives 0.
inline float pull_weight(const ConversionSettings& s) noexcept {
    return std::clamp(s.geometric_scan.prefilter_strength, 0.0f, 1.0f);
}

// The general form: blend x toward target by t, then apply the scan's colour distortion.
// PullToward reproduces this with its per-cell constants worked out once.
inline Rgbf pull_and_distort(const Rgbf& x, const Rgbf& target, float t, const GeometricScanSettings& gs) {
    return distort_color(blend_rgb(x, target, t), gs);
}

// pull_and_distort toward one colour, with what does not change from sample to sample worked
// out once: the same operations on the same values, so the same floats.
struct PullToward {
    // keep is 1-t and pulled is target*t, so each channel costs one multiply-add. boost is
    // palette_boost floored at 0.1, and level is a quarter of level_bias.
    float keep, pulled[3], boost, level;
    bool mono;
    PullToward(const Rgbf& target, float t, const GeometricScanSettings& gs) noexcept {
        t = t < 0.0f ? 0.0f : (1.0f < t ? 1.0f : t);  // as blend_rgb clamps it
        keep = 1.0f - t;
        for (int i = 0; i < 3; ++i) pulled[i] = target[i] * t;
        mono = gs.monochrome;
        boost = gs.palette_boost > 0.1f ? gs.palette_boost : 0.1f;
        level = 0.25f * gs.level_bias;
    }
    // Example: t=0.25, target red 1.0, x red 0.2 gives 0.2*0.75+0.25=0.4; with boost 1 and level
    // 0, u=(0.4-0.5)*1+0.5=0.4, which is kept.
    Rgbf operator()(const Rgbf& x) const noexcept {
        Rgbf c{x[0] * keep + pulled[0], x[1] * keep + pulled[1], x[2] * keep + pulled[2]};
        // Monochrome replaces all three channels with their luma, using the Rec. 601 weights.
        if (mono) {
            const float y = 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2];
            c = {y, y, y};
        }
        for (float& v : c) {
            // Contrast stretch about 0.5, shifted by level. Writing the clamp as !(u > 0) sends
            // NaN to 0 as well as negatives, which matches the SSE path in sample_cell_rgbs.
            const float u = (v - 0.5f) * boost + 0.5f + level;
            v = !(u > 0.0f) ? 0.0f : (u < 1.0f ? u : 1.0f);
        }
        return c;
    }
};

// The cell's pixel rectangle within the image, as region_bounds divides the image into cols by
// rows.
inline PixelRect cell_rect(const CellSource& s) {
    return region_bounds(s.col, s.row, s.cols, s.rows, s.width, s.height);
}

// The cell split into an sw by sh grid of sub-rectangles, one per sample position.
inline CellSampleRects sample_rects(const CellSource& s, std::size_t sw, std::size_t sh) {
    return CellSampleRects(s.col, s.row, s.cols, s.rows, sw, sh, s.width, s.height);
}

// True when interlace sampling drops grid position (sx, sy).
inline bool skipped(const ConversionSettings& s, std::size_t sx, std::size_t sy, std::size_t sw, std::size_t sh) {
    return interlace_skip_sample(sx, sy, sw, sh, s.geometric_scan.interlace_sampling);
}

// Visits the grid positions that interlacing keeps, row by row.
template <typename F>
void for_each_kept(const ConversionSettings& s, std::size_t sw, std::size_t sh, F&& f) {
    // When no interlace mode is active, every position is visited without calling the per-sample
    // skip test.
    const InterlaceSampling mode = s.geometric_scan.interlace_sampling;
    if (mode != InterlaceSampling::Vertical && mode != InterlaceSampling::Horizontal &&
        mode != InterlaceSampling::Both) {
        for (std::size_t sy = 0; sy < sh; ++sy)
            for (std::size_t sx = 0; sx < sw; ++sx) f(sx, sy);
        return;
    }
    for (std::size_t sy = 0; sy < sh; ++sy)
        for (std::size_t sx = 0; sx < sw; ++sx)
            if (!skipped(s, sx, sy, sw, sh)) f(sx, sy);
}

// Byte offset of a pixel, or false when its colour bytes lie past the buffer.
inline bool pixel_offset(const CellSource& s, std::size_t x, std::size_t y, std::size_t& at) {
    // RGBA is 4 bytes per pixel: at width 10, pixel (3,2) starts at 4*23=92. Only the three colour
    // bytes must be in range; the alpha byte is not read.
    at = 4 * (y * s.width + x);
    return at + 2 < s.rgba.size();
}

inline Rgbf pixel_unit(const CellSource& s, std::size_t at) {
    return {s.rgba[at] / 255.0f, s.rgba[at + 1] / 255.0f, s.rgba[at + 2] / 255.0f};
}

// Visits lattice pixels of `r` row by row with the given steps, skipping pixels past the buffer.
template <typename F>
void for_each_lattice(const CellSource& s, const PixelRect& r, std::size_t step_x, std::size_t step_y, F&& f) {
    // step_x and step_y must be at least 1, or the loops never advance; every caller takes max(1,
    // ...).
    for (std::size_t y = r.y0; y < r.y1; y += step_y) {
        for (std::size_t x = r.x0; x < r.x1; x += step_x) {
            std::size_t at;
            if (pixel_offset(s, x, y, at)) f(at);
        }
    }
}

// Mean of the pixels a selector accepts, through integer sums as the summed-area means do.
struct PixelMean {
    // Byte sums are kept in 64 bits so that large regions cannot overflow.
    uint64_t r = 0, g = 0, b = 0, n = 0;
    void add(const CellSource& s, std::size_t x, std::size_t y) {
        std::size_t at;
        if (pixel_offset(s, x, y, at)) {
            r += s.rgba[at];
            g += s.rgba[at + 1];
            b += s.rgba[at + 2];
        }
        ++n;
    }
    Rgbf mean() const {
        // An empty selection gives black.
        if (n == 0) return BLACK;
        // One scale turns byte sums into unit means: 4 pixels whose red bytes sum to 510 give
        // 510/(4*255)=0.5.
        const float k = 1.0f / (static_cast<float>(n) * 255.0f);
        return {static_cast<float>(r) * k, static_cast<float>(g) * k, static_cast<float>(b) * k};
    }
};

// Distance of a grid position from the grid centre, divided by the half-diagonal. On a 4x4 grid,
// (0,0) gives sqrt(8)/sqrt(8)=1 and (2,2) gives 0. The max(...,1) keeps the divisor at least 1 on
// tiny grids, such as 1x1 where the half-diagonal is about 0.71.
float scan_distance(std::size_t sx, std::size_t sy, std::size_t sw, std::size_t sh) {
    const float hw = static_cast<float>(sw) / 2.0f;
    const float hh = static_cast<float>(sh) / 2.0f;
    const float dx = static_cast<float>(sx) - hw;
    const float dy = static_cast<float>(sy) - hh;
    return std::sqrt(dx * dx + dy * dy) / std::max(std::sqrt(hw * hw + hh * hh), 1.0f);
}

// Calls f(sx, sy, mean) for the kept samples of a grid, each mean as average_region_sums gives
// it: straight from the band's tables when every rectangle lies inside them.
template <typename F>
void for_each_sample_mean(const CellSource& src, const ConversionSettings& s, const CellSampleRects& rects,
                          std::size_t sw, std::size_t sh, F&& f) {
    // The direct path needs axis-separable rectangles, a non-empty image, and narrow tables
    // covering the span from the first rectangle's corner to the last one's. When it holds, each
    // mean comes from one narrow_rect_rgb lookup.
    const RgbaSums& sums = *src.sums;
    const bool direct = rects.by_axis() && src.width > 0 && src.height > 0 &&
                        sums.covers_narrow({rects.x0(0), rects.y0(0), rects.x1(sw - 1), rects.y1(sh - 1)});
    for_each_kept(s, sw, sh, [&](std::size_t sx, std::size_t sy) {
        if (direct) {
            const PixelRect r{rects.x0(sx), rects.y0(sy), rects.x1(sx), rects.y1(sy)};
            f(sx, sy, mean_of_sums(sums.narrow_rect_rgb(r), (r.x1 - r.x0) * (r.y1 - r.y0)));
        } else {
            f(sx, sy, average_region_sums(sums, rects(sx, sy)));
        }
    });
}

// CenterWeighted / EdgeWeighted: the subregion mean leans toward C by a weight of the scan distance.
template <typename Weight>
void sample_weighted(const CellSource& src, const Rgbf& c, const ConversionSettings& s, std::size_t sw,
                     std::size_t sh, Weight&& weight, std::vector<Rgbf>& out) {
    // The pull toward c is prepared once per cell and applied to every sample.
    const PullToward pull(c, pull_weight(s), s.geometric_scan);
    const CellSampleRects rects = sample_rects(src, sw, sh);
    for_each_sample_mean(src, s, rects, sw, sh, [&](std::size_t sx, std::size_t sy, const Rgbf& m) {
        // weight maps scan distance to the share given to the subregion mean, the rest going to c.
        // CenterWeighted (1-0.5d) gives 1 at the centre and 0.5 at a corner; EdgeWeighted (0.6d)
        // gives 0 at the centre and 0.6 at a corner.
        const float w = weight(scan_distance(sx, sy, sw, sh));
        Rgbf x;
        for (int i = 0; i < 3; ++i) x[i] = c[i] * (1.0f - w) + m[i] * w;
        out.push_back(pull(x));
    });
}

void sample_edge_adaptive(const CellSource& src, const Rgbf& c, const ConversionSettings& s, std::size_t sw,
                          std::size_t sh, std::vector<Rgbf>& out) {
    const PullToward pull(c, pull_weight(s), s.geometric_scan);
    const CellSampleRects rects = sample_rects(src, sw, sh);
    for_each_sample_mean(src, s, rects, sw, sh, [&](std::size_t, std::size_t, const Rgbf& m) {
        // The pull is applied to the raw mean, but the distance that sets the copy count is
        // measured on the unpulled mean against c.
        const Rgbf v = pull(m);
        const float d = rgb_distance(m, c);
        // Samples far from the cell's pull colour are pushed several times so they weigh more in
        // later counting: d=0.2 gives 3 copies, 0.15 gives 2, and 0.05 gives 1.
        const int times = d > 0.18f ? 3 : (d > 0.1f ? 2 : 1);
        for (int k = 0; k < times; ++k) out.push_back(v);
    });
}

void sample_auto_adaptive(const CellSource& src, const Rgbf& c, const ConversionSettings& s, std::size_t sw,
                          std::size_t sh, std::vector<Rgbf>& out) {
    const PixelRect r = cell_rect(src);
    // The last column and row of the rectangle, held at x0/y0 or above so that an empty rectangle
    // still probes a valid corner.
    const std::size_t x_last = std::max(r.x1 > 0 ? r.x1 - 1 : 0, r.x0);
    const std::size_t y_last = std::max(r.y1 > 0 ? r.y1 - 1 : 0, r.y0);
    const auto centre = center_point_in_bounds(r);
    // Five probes: the four corners and the centre.
    const std::pair<std::size_t, std::size_t> probes[5] = {
        {r.x0, r.y0}, {x_last, r.y0}, {r.x0, y_last}, {x_last, y_last}, centre};
    float lo = 0.0f, hi = 0.0f, grad = 0.0f;
    for (int i = 0; i < 5; ++i) {
        const auto [x, y] = probes[i];
        const float l = pixel_luma(sample_pixel_rgb(src.rgba, src.width, src.height, x, y));
        // The first probe seeds both lo and hi, so the luma range covers only probed values.
        if (i == 0) {
            lo = hi = l;
        } else {
            lo = std::min(lo, l);
            hi = std::max(hi, l);
        }
        grad += gradient_magnitude(src.rgba, src.width, src.height, x, y);
    }
    // Mean gradient over the probes and the luma spread pick the sampler, and the tests run in
    // this order. For example, g=0.25 with range 0.1 goes to Sobel; g=0.1 with range 0.2 goes to
    // multi-scale; g=0.1 with range 0.1 goes to jitter.
    const float g = grad / 5.0f;
    const float range = std::clamp(hi - lo, 0.0f, 1.0f);
    if (g > 0.35f || range > 0.55f) {
        sample_cell_rgbs_guided_xdog(src, c, s, sw, sh, out);
    } else if (g > 0.2f || range > 0.35f) {
        sample_cell_rgbs_guided_sobel(src, c, s, sw, sh, out);
    } else if (range > 0.18f) {
        sample_cell_rgbs_multi_scale(src, c, s, sw, sh, out);
    } else {
        sample_cell_rgbs_stratified_jitter(src, c, s, sw, sh, out);
    }
}

void sample_dominant_color(const CellSource& src, const ConversionSettings& s, std::vector<Rgbf>& out) {
    const PixelRect r = cell_rect(src);
    // The step is a quarter of the cell size, at least 1: a width of 8 gives step 2 and reads x0,
    // x0+2, x0+4 and x0+6.
    const std::size_t step_x = std::max<std::size_t>(1, (r.x1 - r.x0) / 4);
    const std::size_t step_y = std::max<std::size_t>(1, (r.y1 - r.y0) / 4);
    // Per-thread scratch keeps its capacity across cells and is cleared on each call.
    thread_local std::vector<PackedColor> colours;
    colours.clear();
    for_each_lattice(src, r, step_x, step_y, [&](std::size_t at) {
        colours.push_back(pack_rgb(src.rgba[at], src.rgba[at + 1], src.rgba[at + 2]));
    });
    // No lattice pixel lay inside the buffer, so the result is distorted black.
    if (colours.empty()) {
        out.push_back(distort_color(BLACK, s.geometric_scan));
        return;
    }
    // Sorted runs: the longest run wins, the smallest colour among equals (it comes first).
    std::sort(colours.begin(), colours.end());
    PackedColor best = colours[0];
    std::size_t best_run = 0;
    // Scans equal runs in the sorted list. For example, [A,A,B,B,B] gives B with a run of 3; a
    // later run must be strictly longer to replace the current best.
    for (std::size_t i = 0; i < colours.size();) {
        std::size_t j = i;
        while (j < colours.size() && colours[j] == colours[i]) ++j;
        if (j - i > best_run) {
            best_run = j - i;
            best = colours[i];
        }
        i = j;
    }
    // The winning packed colour is unpacked to unit RGB and then distorted.
    const Rgbf c{red_of(best) / 255.0f, green_of(best) / 255.0f, blue_of(best) / 255.0f};
    out.push_back(distort_color(c, s.geometric_scan));
}

inline Rgbf entry_unit(const PaletteEntry& e) { return {e.r / 255.0f, e.g / 255.0f, e.b / 255.0f}; }

void sample_histogram_peak(const CellSource& src, const CellPalette& palette, const ConversionSettings& s,
                           std::vector<Rgbf>& out) {
    const auto& entries = palette.entries();
    // An empty palette yields plain black, without distortion.
    if (entries.empty()) {
        out.push_back(BLACK);
        return;
    }
    const PixelRect r = cell_rect(src);
    // This lattice is finer than the dominant-colour one: an eighth of the cell size per step.
    const std::size_t step_x = std::max<std::size_t>(1, (r.x1 - r.x0) / 8);
    const std::size_t step_y = std::max<std::size_t>(1, (r.y1 - r.y0) / 8);
    // Votes are indexed by palette index and the vector grows to the largest index seen, so
    // indices never hit cannot be the winner except index 0.
    thread_local std::vector<uint32_t> counts;
    counts.clear();
    for_each_lattice(src, r, step_x, step_y, [&](std::size_t at) {
        const std::size_t i = palette.nearest(pixel_unit(src, at));
        if (i >= counts.size()) counts.resize(i + 1, 0);
        ++counts[i];
    });
    // A later index must beat the leader strictly, so ties go to the lower index. With no votes at
    // all, best stays 0 and entry 0 is used.
    std::size_t best = 0;
    for (std::size_t i = 1; i < counts.size(); ++i)
        if (counts[i] > counts[best]) best = i;
    // The min keeps an index reported past the entry list inside it.
    out.push_back(distort_color(entry_unit(entries[std::min(best, entries.size() - 1)]), s.geometric_scan));
}

void sample_quadrant_median(const CellSource& src, const Rgbf& c, const ConversionSettings& s,
                            std::vector<Rgbf>& out) {
    const PixelRect r = cell_rect(src);
    // A cell under 2 pixels in either direction cannot form four non-empty quadrants, so it yields
    // black.
    if (r.x1 - r.x0 < 2 || r.y1 - r.y0 < 2) {
        out.push_back(BLACK);
        return;
    }
    // Midpoints round down: x0=10 and x1=15 give mx=12, so the left quadrants have 2 columns and
    // the right ones have 3.
    const std::size_t mx = r.x0 + (r.x1 - r.x0) / 2;
    const std::size_t my = r.y0 + (r.y1 - r.y0) / 2;
    const PixelRect quads[4] = {{r.x0, r.y0, mx, my}, {mx, r.y0, r.x1, my}, {r.x0, my, mx, r.y1}, {mx, my, r.x1, r.y1}};
    Rgbf sum = BLACK;
    for (const PixelRect& q : quads) {
        // Each quadrant mean counts 0.25 whatever its area, so the result is the mean of the
        // quadrant means rather than the cell mean.
        const Rgbf m = average_region_sums(*src.sums, q);
        for (int i = 0; i < 3; ++i) sum[i] += m[i] * 0.25f;
    }
    out.push_back(pull_and_distort(sum, c, pull_weight(s), s.geometric_scan));
}

// Ring = the rectangle's border pixels, interior = the rest.
bool sample_gradient_aware(const CellSource& src, const Rgbf& c, const ConversionSettings& s,
                           std::vector<Rgbf>& out) {
    // Clips the cell rectangle to the image bounds before reading pixels one by one.
    const PixelRect r = normalize_bounds(cell_rect(src).x0, cell_rect(src).y0, cell_rect(src).x1,
                                         cell_rect(src).y1, src.width, src.height);
    // An empty clipped rectangle returns false, and the caller then uses the plain grid means.
    if (r.x0 >= r.x1 || r.y0 >= r.y1) return false;
    PixelMean ring, interior;
    for (std::size_t y = r.y0; y < r.y1; ++y) {
        for (std::size_t x = r.x0; x < r.x1; ++x) {
            // A pixel is in the ring when it touches any side of the rectangle.
            const bool edge = y == r.y0 || y + 1 == r.y1 || x == r.x0 || x + 1 == r.x1;
            (edge ? ring : interior).add(src, x, y);
        }
    }
    const Rgbf in = interior.mean();
    const Rgbf ri = ring.n == 0 ? in : ring.mean();
    const float t = pull_weight(s);
    // Emits two samples in a fixed order: the ring first, then the interior.
    out.push_back(pull_and_distort(ri, c, t, s.geometric_scan));
    out.push_back(pull_and_distort(in, c, t, s.geometric_scan));
    return true;
}

void sample_kmeans(const CellSource& src, const ConversionSettings& s, std::vector<Rgbf>& out) {
    const PixelRect r = cell_rect(src);
    // Points are read on a lattice stepped by a sixth of the cell size.
    const std::size_t step_x = std::max<std::size_t>(1, (r.x1 - r.x0) / 6);
    const std::size_t step_y = std::max<std::size_t>(1, (r.y1 - r.y0) / 6);
    thread_local std::vector<Rgbf> points;
    thread_local std::vector<uint8_t> member;
    points.clear();
    for_each_lattice(src, r, step_x, step_y, [&](std::size_t at) { points.push_back(pixel_unit(src, at)); });
    // Two clusters need at least two points; otherwise the result is one black sample.
    if (points.size() < 2) {
        out.push_back(BLACK);
        return;
    }
    // Seeds are the first point and the middle point of the lattice order.
    Rgbf centre[2] = {points[0], points[points.size() / 2]};
    member.resize(points.size());
    // Exactly three assign-and-update rounds run, with no test for convergence.
    for (int round = 0; round < 3; ++round) {
        Rgbf sum[2] = {BLACK, BLACK};
        std::size_t n[2] = {0, 0};
        for (std::size_t i = 0; i < points.size(); ++i) {
            // A point goes to cluster 1 only when it is strictly nearer to it, so ties, including
            // identical seeds, go to cluster 0.
            const int k = rgb_distance(points[i], centre[1]) < rgb_distance(points[i], centre[0]) ? 1 : 0;
            for (int ch = 0; ch < 3; ++ch) sum[k][ch] += points[i][ch];
            ++n[k];
        }
        for (int k = 0; k < 2; ++k) {
            // An empty cluster keeps its previous centre rather than dividing by zero.
            if (n[k] == 0) continue;
            for (int ch = 0; ch < 3; ++ch) centre[k][ch] = sum[k][ch] / static_cast<float>(n[k]);
        }
    }
    // Both centres are always emitted, cluster 0 first, each distorted but not pulled.
    out.push_back(distort_color(centre[0], s.geometric_scan));
    out.push_back(distort_color(centre[1], s.geometric_scan));
}

bool sample_color_quantize(const CellSource& src, const CellPalette& palette, const ConversionSettings& s,
                           std::vector<Rgbf>& out) {
    const auto& entries = palette.entries();
    // An empty palette returns false so the caller falls back to grid means.
    if (entries.empty()) return false;
    const PixelRect r = cell_rect(src);
    const std::size_t step_x = std::max<std::size_t>(1, (r.x1 - r.x0) / 4);
    const std::size_t step_y = std::max<std::size_t>(1, (r.y1 - r.y0) / 4);
    // Produces one palette-snapped sample per lattice pixel. It reports false when no pixel lay
    // inside the buffer, so that the caller falls back.
    const std::size_t before = out.size();
    for_each_lattice(src, r, step_x, step_y, [&](std::size_t at) {
        const std::size_t i = std::min(palette.nearest(pixel_unit(src, at)), entries.size() - 1);
        out.push_back(distort_color(entry_unit(entries[i]), s.geometric_scan));
    });
    return out.size() > before;
}

// Two halves of the cell, split across rows (vertical) or columns, read pixel by pixel.
void sample_half_gradient(const CellSource& src, const Rgbf& c, const ConversionSettings& s, bool vertical,
                          std::vector<Rgbf>& out) {
    const PixelRect r = cell_rect(src);
    PixelMean first, second;
    if (vertical) {
        // The split sits at least one row or column past the start: y0=0, y1=5 gives mid=2, with
        // rows 0-1 in the first half and 2-4 in the second. A one-row cell leaves the second half
        // empty.
        const std::size_t mid = r.y0 + std::max<std::size_t>(1, (r.y1 - r.y0) / 2);
        for (std::size_t y = r.y0; y < r.y1; ++y)
            for (std::size_t x = r.x0; x < r.x1; ++x) (y < mid ? first : second).add(src, x, y);
    } else {
        const std::size_t mid = r.x0 + std::max<std::size_t>(1, (r.x1 - r.x0) / 2);
        for (std::size_t y = r.y0; y < r.y1; ++y)
            for (std::size_t x = r.x0; x < r.x1; ++x) (x < mid ? first : second).add(src, x, y);
    }
    // Emits black only when both halves are empty; otherwise one sample per non-empty half.
    if (first.n == 0 && second.n == 0) {
        out.push_back(BLACK);
        return;
    }
    const float t = pull_weight(s);
    if (first.n > 0) out.push_back(pull_and_distort(first.mean(), c, t, s.geometric_scan));
    if (second.n > 0) out.push_back(pull_and_distort(second.mean(), c, t, s.geometric_scan));
}

bool sample_adaptive_split(const CellSource& src, const Rgbf& c, const ConversionSettings& s, std::size_t sw,
                           std::size_t sh, std::vector<Rgbf>& out) {
    const PixelRect r = cell_rect(src);
    const std::size_t ymid = r.y0 + (r.y1 - r.y0) / 2;
    const std::size_t xmid = r.x0 + (r.x1 - r.x0) / 2;
    const float t = pull_weight(s);
    // Half means come from the summed tables and are pulled and distorted before they are
    // compared.
    auto half = [&](const PixelRect& h) {
        return pull_and_distort(average_region_sums(*src.sums, h), c, t, s.geometric_scan);
    };
    const Rgbf top = half({r.x0, r.y0, r.x1, ymid});
    const Rgbf bottom = half({r.x0, ymid, r.x1, r.y1});
    const Rgbf left = half({r.x0, r.y0, xmid, r.y1});
    const Rgbf right = half({xmid, r.y0, r.x1, r.y1});
    // A split direction needs a difference above 0.05 that is also over 1.1 times the other
    // direction's. dv=0.2 with dh=0.1 splits rows; dv=0.1 with dh=0.095 splits neither, and the
    // function returns false.
    const float dv = rgb_distance(top, bottom);
    const float dh = rgb_distance(left, right);
    const bool split_rows = dv > 0.05f && dv > 1.1f * dh;
    const bool split_cols = !split_rows && dh > 0.05f && dh > 1.1f * dv;
    if (!split_rows && !split_cols) return false;
    const std::size_t before = out.size();
    // Every kept grid position takes its half's colour: with sh=4, rows 0 and 1 take top.
    for_each_kept(s, sw, sh, [&](std::size_t sx, std::size_t sy) {
        if (split_rows) {
            out.push_back(sy < sh / 2 ? top : bottom);
        } else {
            out.push_back(sx < sw / 2 ? left : right);
        }
    });
    // Returns false when interlacing kept no position, so the caller falls back.
    return out.size() > before;
}

// Clamps each channel to [0,1] before the byte conversion the script sees.
Rgb8 to_rgb8(const Rgbf& c) {
    return {unit_to_byte(std::clamp(c[0], 0.0f, 1.0f)), unit_to_byte(std::clamp(c[1], 0.0f, 1.0f)),
            unit_to_byte(std::clamp(c[2], 0.0f, 1.0f))};
}

void sample_scripted(const CellSource& src, const Rgbf& reference, const Rgbf& m, const Rgbf& c,
                     const CellPalette& palette, const ConversionSettings& s, std::size_t sw, std::size_t sh,
                     ScriptedCellSampler* sampler, std::vector<Rgbf>& out) {
    const std::size_t before = out.size();
    // Without a sampler, without a sample_cell hook, or after the script has failed, the cell uses
    // the plain grid means.
    if (sampler == nullptr || !sampler->has_sample_cell() || sampler->script_failed()) {
        sample_cell_rgbs(src, reference, s, sw, sh, out);
        return;
    }
    PluginCellInvocation cell;
    thread_local std::vector<Rgbf> defaults;
    defaults.clear();
    bool have_defaults = false;
    // The default grid samples are computed only when the script asks for them in either form, and
    // they are reused below as the fallback.
    if (sampler->uses_default_samples() || sampler->uses_default_palette_indices()) {
        sample_cell_rgbs(src, reference, s, sw, sh, defaults);
        have_defaults = true;
    }
    if (sampler->uses_default_samples()) {
        cell.default_samples.reserve(defaults.size());
        for (const Rgbf& d : defaults) cell.default_samples.push_back(to_rgb8(d));
    }
    if (sampler->uses_default_palette_indices()) {
        cell.default_palette_indices.reserve(defaults.size());
        // Default indices are the nearest palette entry of each default sample, in the same order.
        for (const Rgbf& d : defaults) cell.default_palette_indices.push_back(palette.nearest(d));
    }
    const PixelRect r = cell_rect(src);
    cell.cell_x = src.col;
    cell.cell_y = src.row;
    cell.cols = src.cols;
    cell.rows = src.rows;
    cell.sample_w = sw;
    cell.sample_h = sh;
    cell.x0 = r.x0;
    cell.y0 = r.y0;
    cell.x1 = r.x1;
    cell.y1 = r.y1;
    // The script receives both the raw cell mean m and the pull colour c after distortion.
    cell.average_rgb = to_rgb8(m);
    cell.filtered_average_rgb = to_rgb8(distort_color(c, s.geometric_scan));
    std::optional<std::vector<Rgbf>> answer = sampler->sample(cell);
    // A non-empty answer is appended as given, without pulling, distorting or clamping.
    if (answer && !answer->empty()) {
        out.insert(out.end(), answer->begin(), answer->end());
        return;
    }
    // A missing or empty answer falls back to the defaults when they were computed, or otherwise
    // to fresh grid means.
    out.resize(before);
    if (have_defaults) {
        out.insert(out.end(), defaults.begin(), defaults.end());
    } else {
        sample_cell_rgbs(src, reference, s, sw, sh, out);
    }
}

// Slot layout: bit 63 marks the slot as taken, bits 32-55 hold the 24-bit colour, and the low 32
// bits hold the index. The taken bit keeps colour 0 with index 0 distinct from an empty slot,
// which reads as 0.
constexpr uint64_t MEMO_TAKEN = uint64_t(1) << 63;

// Hashes a packed colour to its home slot. The mask requires SLOTS to be a power of two.
inline std::size_t memo_home(PackedColor c) noexcept {
    return static_cast<std::size_t>((c * 2654435761u) >> 13) & (AnswerMemo::SLOTS - 1);
}

}  // namespace

// calloc zeroes the table, so every slot starts empty.
AnswerMemo::AnswerMemo() {
    slots_ = static_cast<uint64_t*>(std::calloc(SLOTS, sizeof(uint64_t)));
    if (slots_ == nullptr) throw std::bad_alloc();
}

AnswerMemo::~AnswerMemo() { std::free(slots_); }

// Linear probing over at most PROBES slots from home. An empty slot ends the search, because
// remember fills the first free slot along the same path. Each slot is one 64-bit word, loaded
// whole.
bool AnswerMemo::recall(PackedColor colour, std::size_t& index) const noexcept {
    const std::size_t home = memo_home(colour);
    for (std::size_t p = 0; p < PROBES; ++p) {
        const uint64_t v = std::atomic_ref<uint64_t>(slots_[(home + p) & (SLOTS - 1)]).load(std::memory_order_relaxed);
        if (v == 0) return false;
        if (((v >> 32) & 0xFFFFFFu) == colour) {
            // The index is the low 32 bits of the slot.
            index = static_cast<uint32_t>(v);
            return true;
        }
    }
    return false;
}

// An index that does not fit in 32 bits is not stored. The compare-exchange claims the first empty
// slot on the path; a slot already holding this colour, such as one written by another thread,
// ends the call. When all PROBES slots hold other colours, nothing is stored and the answer is
// worked out again next time.
void AnswerMemo::remember(PackedColor colour, std::size_t index) const noexcept {
    if (index > UINT32_MAX) return;
    const uint64_t value = MEMO_TAKEN | (uint64_t(colour & 0xFFFFFFu) << 32) | index;
    const std::size_t home = memo_home(colour);
    for (std::size_t p = 0; p < PROBES; ++p) {
        uint64_t seen = 0;
        if (std::atomic_ref<uint64_t>(slots_[(home + p) & (SLOTS - 1)])
                .compare_exchange_strong(seen, value, std::memory_order_relaxed))
            return;
        if (((seen >> 32) & 0xFFFFFFu) == (colour & 0xFFFFFFu)) return;
    }
}

// Blocked palettes never get a memo, palettes over 16 entries always do, and smaller ones get one
// only for metrics outside the listed ones.
bool palette_answers_worth_keeping(const PreparedPalette& p) noexcept {
    if (p.blocked()) return false;
    if (p.size() > 16) return true;
    switch (p.metric()) {
        case ColorMetric::None:
        case ColorMetric::Rgb:
        case ColorMetric::Manhattan:
        case ColorMetric::WeightedRgb:
        case ColorMetric::Redmean:
        case ColorMetric::Luma:
        case ColorMetric::RgbEuclidean:
        case ColorMetric::DarkBrightSuppress: return false;
        default: return true;
    }
}

// A memo passed in is shared as it is; otherwise the palette creates its own only when
// palette_answers_worth_keeping agrees.
CellPalette::CellPalette(const PreparedPalette& palette, std::shared_ptr<const AnswerMemo> kept)
    : palette_(palette), memo_(std::move(kept)) {
    if (!memo_ && palette_answers_worth_keeping(palette)) memo_ = std::make_shared<const AnswerMemo>();
}

// memo_ must be non-null here. On a miss the answer is computed and offered to the memo; two
// threads racing on one colour may both compute it, and the first stored entry stays.
std::size_t CellPalette::remembered_nearest(PackedColor key) const noexcept {
    std::size_t index = 0;
    if (memo_->recall(key, index)) return index;
    index = palette_.nearest_packed(key);
    memo_->remember(key, index);
    return index;
}

void sample_cell_rgbs(const CellSource& src, const Rgbf& target, const ConversionSettings& s, std::size_t sw,
                      std::size_t sh, std::vector<Rgbf>& out) {
    const float t = pull_weight(s);
    const CellSampleRects rects = sample_rects(src, sw, sh);
    // The common case: every sample rectangle inside one band of 32-bit tables.
    if (rects.by_axis() && src.width > 0 && src.height > 0 &&
        src.sums->covers_narrow({rects.x0(0), rects.y0(0), rects.x1(sw - 1), rects.y1(sh - 1)})) {
        const RgbaSums& sums = *src.sums;
        const PullToward pull(target, t, s.geometric_scan);
        // out may already hold samples from earlier grids (multi-scale appends several), so
        // writing starts after them.
        const std::size_t first = out.size();
        // Sized once, so the loop writes through a pointer; the vectors are per-thread and keep
        // their capacity, so this rarely allocates.
        out.resize(first + sw * sh);
        Rgbf* next = out.data() + first;
#if defined(__SSE2__)
        if (!pull.mono) {
            // The three channels side by side: the same single-precision operations in the same
            // order as mean_of_sums and PullToward, lane by lane.
            const __m128 keep = _mm_set1_ps(pull.keep), pulled = _mm_setr_ps(pull.pulled[0], pull.pulled[1], pull.pulled[2], 0.0f);
            const __m128 boost = _mm_set1_ps(pull.boost), level = _mm_set1_ps(pull.level);
            const __m128 half = _mm_set1_ps(0.5f), zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
            for_each_kept(s, sw, sh, [&](std::size_t sx, std::size_t sy) {
                const PixelRect r{rects.x0(sx), rects.y0(sy), rects.x1(sx), rects.y1(sy)};
                // The sample count of the rectangle, which sets the mean's divisor.
                const std::size_t n = (r.x1 - r.x0) * (r.y1 - r.y0);
                RgbaSums::Sum32 raw = sums.narrow_rect_sums(r);
                __m128i sum;
                // The four 32-bit table sums are copied into one integer vector. All four lanes go
                // through the sign test, but only three are stored.
                std::memcpy(&sum, &raw, sizeof sum);
                // Sums of 2^31 and above would convert as negative numbers.
                if (_mm_movemask_ps(_mm_castsi128_ps(sum)) != 0) {
                    *next++ = pull(mean_of_sums({raw[0], raw[1], raw[2]}, n));
                    return;
                }
                // mean = sum / (n*255): for n=16 and a red sum of 2040 this gives 2040/4080 = 0.5.
                const __m128 mean = _mm_mul_ps(_mm_cvtepi32_ps(sum), _mm_set1_ps(1.0f / (count_to_float(n) * 255.0f)));
                // The same keep, pull, stretch and level steps as PullToward's operator(), applied
                // to the three channels at once.
                const __m128 c = _mm_add_ps(_mm_mul_ps(mean, keep), pulled);
                const __m128 u = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(c, half), boost), half), level);
                // max returns its second operand for a NaN: NaN and anything not above 0 give 0.
                const __m128 v = _mm_min_ps(_mm_max_ps(u, zero), one);
                // Stores lanes 0-1 and then lane 2, so the three-float sample is filled without
                // writing a fourth float.
                _mm_storel_pi(reinterpret_cast<__m64*>(next->data()), v);
                _mm_store_ss(next->data() + 2, _mm_movehl_ps(v, v));
                ++next;
            });
            // Trims to the samples actually written, since interlacing may skip positions: a 4x4
            // grid with half of it kept ends at first+8.
            out.resize(static_cast<std::size_t>(next - out.data()));
            return;
        }
#endif
        for_each_kept(s, sw, sh, [&](std::size_t sx, std::size_t sy) {
            const PixelRect r{rects.x0(sx), rects.y0(sy), rects.x1(sx), rects.y1(sy)};
            *next++ = pull(mean_of_sums(sums.narrow_rect_rgb(r), (r.x1 - r.x0) * (r.y1 - r.y0)));
        });
        out.resize(static_cast<std::size_t>(next - out.data()));
        return;
    }
    // The general path: one summed-area mean per sub-rectangle, through the unoptimised pull and
    // distort.
    for_each_kept(s, sw, sh, [&](std::size_t sx, std::size_t sy) {
        const Rgbf m = average_region_sums(*src.sums, rects(sx, sy));
        out.push_back(pull_and_distort(m, target, t, s.geometric_scan));
    });
}

// Draws one pixel per sub-rectangle from a hash of the cell and grid position, so a cell gives the
// same samples on every run. Each sample mixes 30% of the region mean with 70% of that pixel.
void sample_cell_rgbs_stratified_jitter(const CellSource& src, const Rgbf& target, const ConversionSettings& s,
                                        std::size_t sw, std::size_t sh, std::vector<Rgbf>& out) {
    const float t = pull_weight(s);
    const CellSampleRects rects = sample_rects(src, sw, sh);
    const uint32_t cell_seed =
        (static_cast<uint32_t>(src.col) * 73856093u) ^ (static_cast<uint32_t>(src.row) * 19349663u);
    for (std::size_t sy = 0; sy < sh; ++sy) {
        const uint32_t row_seed = (static_cast<uint32_t>(sy) * 2654435761u) ^ cell_seed;
        uint32_t counter = 0;
        // The counter advances for every column, skipped ones included, so a position's pixel does
        // not depend on which positions interlacing drops.
        for (std::size_t sx = 0; sx < sw; ++sx, counter += 83492791u) {
            if (skipped(s, sx, sy, sw, sh)) continue;
            const PixelRect r = rects(sx, sy);
            // Widths and heights are floored at 1 so that the modulo below never divides by zero.
            const std::size_t w = std::max<std::size_t>(r.x1 - r.x0, 1);
            const std::size_t h = std::max<std::size_t>(r.y1 - r.y0, 1);
            const uint32_t key = counter ^ row_seed;
            const std::size_t px = r.x0 + hash_u32(key) % w;
            // The y offset hashes a shifted key, so the x and y offsets of one position come from
            // different hash values.
            const std::size_t py = r.y0 + hash_u32(key + 2654435769u) % h;
            const Rgbf mean = average_region_sums(*src.sums, r);
            const Rgbf p = sample_pixel_rgb(src.rgba, src.width, src.height, px, py);
            Rgbf x;
            for (int i = 0; i < 3; ++i) x[i] = 0.3f * mean[i] + 0.7f * p[i];
            out.push_back(pull_and_distort(x, target, t, s.geometric_scan));
        }
    }
}

void sample_cell_rgbs_guided_sobel(const CellSource& src, const Rgbf& target, const ConversionSettings& s,
                                   std::size_t sw, std::size_t sh, std::vector<Rgbf>& out) {
    const float t = pull_weight(s);
    const CellSampleRects rects = sample_rects(src, sw, sh);
    for_each_kept(s, sw, sh, [&](std::size_t sx, std::size_t sy) {
        const PixelRect r = rects(sx, sy);
        const auto [cx, cy] = center_point_in_bounds(r);
        // Where the centre gradient exceeds 0.08, the single centre pixel is kept to hold sharp
        // detail; otherwise the region mean is used.
        const float g = gradient_magnitude(src.rgba, src.width, src.height, cx, cy);
        const Rgbf x = g > 0.08f ? sample_pixel_rgb(src.rgba, src.width, src.height, cx, cy)
                                 : average_region_sums(*src.sums, r);
        out.push_back(pull_and_distort(x, target, t, s.geometric_scan));
    });
}

void sample_cell_rgbs_guided_xdog(const CellSource& src, const Rgbf& target, const ConversionSettings& s,
                                  std::size_t sw, std::size_t sh, std::vector<Rgbf>& out) {
    const float t = pull_weight(s);
    const CellSampleRects rects = sample_rects(src, sw, sh);
    for_each_kept(s, sw, sh, [&](std::size_t sx, std::size_t sy) {
        const PixelRect r = rects(sx, sy);
        const Rgbf m = average_region_sums(*src.sums, r);
        const auto [cx, cy] = center_point_in_bounds(r);
        const float g = gradient_magnitude(src.rgba, src.width, src.height, cx, cy);
        // A soft step in the gradient, centred at 0.12: g=0.12 gives 0.5, g=0.2 gives about 0.88,
        // and g=0.04 gives about 0.12.
        const float e = std::clamp((std::tanh((g - 0.12f) / 0.08f) + 1.0f) * 0.5f, 0.0f, 1.0f);
        // Edges darken the mean toward black by up to 45% before the pull.
        const Rgbf v = pull_and_distort(blend_rgb(m, BLACK, 0.45f * e), target, t, s.geometric_scan);
        out.push_back(v);
        // Strong edges (e > 0.6, i.e. g above about 0.136) are pushed twice so they weigh more.
        if (e > 0.6f) out.push_back(v);
    });
}

void sample_cell_rgbs_multi_scale(const CellSource& src, const Rgbf& target, const ConversionSettings& s,
                                  std::size_t sw, std::size_t sh, std::vector<Rgbf>& out) {
    // Gathers the distinct grids: the requested one, 2x2, 4x4, and 4x8 when sh >= 8, at most four.
    // sw=sh=4 gives {4,4} and {2,2}; sw=2, sh=8 gives all four.
    ScanGrid grids[4];
    int n = 0;
    auto add = [&](std::size_t w, std::size_t h) {
        for (int i = 0; i < n; ++i)
            if (grids[i].sw == w && grids[i].sh == h) return;
        grids[n++] = {w, h};
    };
    add(sw, sh);
    add(2, 2);
    add(4, 4);
    if (sh >= 8) add(4, 8);
    // Each grid's samples are appended after the previous grid's, in the order listed.
    for (int i = 0; i < n; ++i) sample_cell_rgbs(src, target, s, grids[i].sw, grids[i].sh, out);
}

void sample_cell_with_method(const CellSource& src, const Rgbf& reference, const CellPalette& palette,
                             const ConversionSettings& s, std::size_t sw, std::size_t sh,
                             ScriptedCellSampler* sampler, std::vector<Rgbf>& out) {
    // out is replaced, not appended to, so callers can reuse one vector across cells.
    out.clear();
    // A degenerate source yields a single black sample.
    if (src.cols == 0 || src.rows == 0 || src.width == 0 || src.height == 0 || src.rgba.empty()) {
        out.push_back(BLACK);
        return;
    }
    // The grid means need neither the cell mean nor the pull colour.
    if (s.geometric_scan.char_detection_method == CharDetectionMethod::Average) {
        sample_cell_rgbs(src, reference, s, sw, sh, out);
        return;
    }
    // m is the whole-cell mean; c is m pulled toward reference by t, and it serves as the pull
    // colour for the other methods.
    const Rgbf m = average_region_sums(*src.sums, cell_rect(src));
    const Rgbf c = blend_rgb(m, reference, pull_weight(s));
    switch (s.geometric_scan.char_detection_method) {
        case CharDetectionMethod::Average: sample_cell_rgbs(src, reference, s, sw, sh, out); return;
        case CharDetectionMethod::CenterWeighted:
            sample_weighted(src, c, s, sw, sh, [](float d) { return 1.0f - 0.5f * d; }, out);
            return;
        case CharDetectionMethod::EdgeWeighted:
            sample_weighted(src, c, s, sw, sh, [](float d) { return 0.6f * d; }, out);
            return;
        case CharDetectionMethod::EdgeAdaptive: sample_edge_adaptive(src, c, s, sw, sh, out); return;
        case CharDetectionMethod::StratifiedJitter: sample_cell_rgbs_stratified_jitter(src, c, s, sw, sh, out); return;
        case CharDetectionMethod::GuidedSobel: sample_cell_rgbs_guided_sobel(src, c, s, sw, sh, out); return;
        case CharDetectionMethod::GuidedXdog: sample_cell_rgbs_guided_xdog(src, c, s, sw, sh, out); return;
        case CharDetectionMethod::AutoAdaptive: sample_auto_adaptive(src, c, s, sw, sh, out); return;
        case CharDetectionMethod::MultiScale: sample_cell_rgbs_multi_scale(src, c, s, sw, sh, out); return;
        // Dominant colour, histogram peak, k-means and colour quantize do not pull toward c; they
        // only distort their results.
        case CharDetectionMethod::DominantColor: sample_dominant_color(src, s, out); return;
        case CharDetectionMethod::HistogramPeak: sample_histogram_peak(src, palette, s, out); return;
        case CharDetectionMethod::QuadrantMedian: sample_quadrant_median(src, c, s, out); return;
        case CharDetectionMethod::GradientAware:
            if (!sample_gradient_aware(src, c, s, out)) sample_cell_rgbs(src, reference, s, sw, sh, out);
            return;
        case CharDetectionMethod::KMeansCluster: sample_kmeans(src, s, out); return;
        case CharDetectionMethod::ColorQuantize:
            if (!sample_color_quantize(src, palette, s, out)) sample_cell_rgbs(src, reference, s, sw, sh, out);
            return;
        case CharDetectionMethod::VerticalGradient: sample_half_gradient(src, c, s, true, out); return;
        case CharDetectionMethod::HorizontalGradient: sample_half_gradient(src, c, s, false, out); return;
        case CharDetectionMethod::AdaptiveSplit:
            // When no split is clear, grid means are used instead.
            if (!sample_adaptive_split(src, c, s, sw, sh, out)) {
                out.clear();
                sample_cell_rgbs(src, reference, s, sw, sh, out);
            }
            return;
        // Only the scripted method reaches the sampler; every other path ignores it.
        case CharDetectionMethod::Scripted:
            sample_scripted(src, reference, m, c, palette, s, sw, sh, sampler, out);
            return;
    }
    // Any value not listed above falls back to grid means.
    sample_cell_rgbs(src, reference, s, sw, sh, out);
}

// A convenience form that returns a fresh vector instead of filling one.
std::vector<Rgbf> sample_cell_with_method(const CellSource& src, const Rgbf& reference,
                                          const CellPalette& palette, const ConversionSettings& settings,
                                          std::size_t sw, std::size_t sh, ScriptedCellSampler* sampler) {
    std::vector<Rgbf> out;
    sample_cell_with_method(src, reference, palette, settings, sw, sh, sampler, out);
    return out;
}

void map_samples_to_indices(std::span<const Rgbf> samples, const CellPalette& palette,
                            std::vector<std::size_t>& out) {
    // Exactly one index per sample, in sample order.
    out.resize(samples.size());
    // Flat areas give runs of equal samples: the answer depends on the sample alone.
    for (std::size_t i = 0; i < samples.size(); ++i)
        out[i] = i > 0 && samples[i] == samples[i - 1] ? out[i - 1] : palette.nearest(samples[i]);
}

// For every method except Scripted, this uses the sparse sampler on the geometric settings instead
// of the method dispatch. Samples go into per-thread scratch before being mapped.
void sample_cell_palette_indices_sparse(const CellSource& src, const Rgbf& reference,
                                        const CellPalette& palette, const ConversionSettings& s,
                                        std::size_t sw, std::size_t sh, ScriptedCellSampler* sampler,
                                        std::vector<std::size_t>& out) {
    thread_local std::vector<Rgbf> samples;
    if (s.geometric_scan.char_detection_method == CharDetectionMethod::Scripted) {
        sample_cell_with_method(src, reference, palette, s, sw, sh, sampler, samples);
    } else {
        samples.clear();
        sample_cell_rgbs_sparse(src.col, src.row, src.cols, src.rows, src.width, src.height, *src.sums, reference,
                                s.geometric_scan, sw, sh, samples);
    }
    map_samples_to_indices(samples, palette, out);
}

void sample_cell_palette_indices(const CellSource& src, const Rgbf& reference, const CellPalette& palette,
                                 const ConversionSettings& s, std::size_t sw, std::size_t sh,
                                 ScriptedCellSampler* sampler, std::vector<std::size_t>& out) {
    // The full method dispatch, then the nearest palette index of each sample.
    thread_local std::vector<Rgbf> samples;
    sample_cell_with_method(src, reference, palette, s, sw, sh, sampler, samples);
    map_samples_to_indices(samples, palette, out);
}

// Returns the grid actually used, so the caller reads out as an sw by sh grid.
ScanGrid sample_cell_indices_for_scan(const CellSource& src, const Rgbf& reference, const CellPalette& palette,
                                      const ConversionSettings& s, ScriptedCellSampler* sampler,
                                      std::vector<std::size_t>& out) {
    const GeometricScanSettings& gs = s.geometric_scan;
    // Adaptive mode tries 2x2 first and refines to 4x4. A scripted method goes straight to 4x4,
    // with the sampler.
    if (gs.scan_resolution.kind == ScanResolutionKind::AdaptiveMixed) {
        if (gs.char_detection_method == CharDetectionMethod::Scripted) {
            sample_cell_palette_indices(src, reference, palette, s, 4, 4, sampler, out);
            return {4, 4};
        }
        thread_local std::vector<Rgbf> coarse;
        coarse.clear();
        sample_cell_rgbs(src, reference, s, 2, 2, coarse);
        map_samples_to_indices(coarse, palette, out);
        const float tol = adjusted_geometry_tolerance(s.render_style.halfblock_curve_bias, gs.geometry_tolerance);
        if (adaptive_sampling_should_refine(coarse, out, tol, gs.pattern_bias, gs.edge_halfblock_bias)) {
            // The refined pass runs without the sampler; the method is not Scripted on this path.
            sample_cell_palette_indices(src, reference, palette, s, 4, 4, nullptr, out);
            return {4, 4};
        }
        return {2, 2};
    }
    // Otherwise the setting's fixed grid is used.
    const auto [sw, sh] = gs.scan_resolution.sample_grid();
    sample_cell_palette_indices(src, reference, palette, s, sw, sh, sampler, out);
    return {sw, sh};
}

// The clamped curve bias scales by 0.22 and adds to the tolerance, and the sum is held in [0,
// 0.95]: a bias of 0.5 with tolerance 0.1 gives 0.21.
float adjusted_geometry_tolerance(float halfblock_curve_bias, float geometry_tolerance) noexcept {
    return std::min(0.95f, std::max(0.0f, std::clamp(halfblock_curve_bias, 0.0f, 1.0f) * 0.22f + geometry_tolerance));
}

bool adaptive_sampling_should_refine(std::span<const Rgbf> samples, std::span<const std::size_t> indices,
                                     float tolerance, float pattern_bias, float edge_halfblock_bias) {
    // The ranking covers indices 0 through the largest index seen.
    std::size_t largest = 0;
    for (std::size_t i : indices) largest = std::max(largest, i);
    thread_local Ranking counts;
    ranked_color_counts(indices, indices.empty() ? 0 : largest + 1, counts);
    // One colour dominates when the top count reaches 80% of the indices. With four samples this
    // needs all four, since 3/4 is 0.75. An empty list counts as dominant, which also keeps
    // counts[0] from being read.
    const bool dominant =
        indices.empty() ||
        static_cast<float>(counts[0].count) / static_cast<float>(indices.size()) >= 0.8f;
    // The 2x2 indices are tested against the known geometric patterns.
    const GeometricMatch geometry = detect_geometric_match(indices, 2, 2, tolerance, edge_halfblock_bias);
    // spread is the largest pairwise colour distance among the samples.
    float spread = 0.0f;
    for (std::size_t i = 0; i < samples.size(); ++i)
        for (std::size_t j = i + 1; j < samples.size(); ++j) spread = std::max(spread, rgb_distance(samples[i], samples[j]));
    float opposition = spread;
    // On a full 2x2 grid, read row by row, a averages the two within-row differences and b the two
    // within-column ones; opposition is the larger of them.
    if (samples.size() == 4) {
        const float a = (rgb_distance(samples[0], samples[1]) + rgb_distance(samples[2], samples[3])) / 2.0f;
        const float b = (rgb_distance(samples[0], samples[2]) + rgb_distance(samples[1], samples[3])) / 2.0f;
        opposition = std::max(a, b);
    }
    // The threshold is 0.075 - 0.03*bias for the clamped bias, so it falls between 0.045 and
    // 0.075: a bias of 0.5 gives 0.06.
    const float threshold = std::clamp(0.075f - 0.03f * std::clamp(pattern_bias, 0.0f, 1.0f), 0.035f, 0.09f);
    // The order of the tests matters. More than two ranked entries, or a spread above the
    // threshold, refine; then a geometric match or a dominant colour keeps 2x2. Otherwise, for
    // example with threshold 0.06 and opposition 0.05 > 0.045, the grid is refined.
    if (counts.size() > 2) return true;
    if (spread > threshold) return true;
    if (geometry.kind != GeometricMatchKind::None || dominant) return false;
    return opposition > 0.75f * threshold;
}

}  // namespace tazu
