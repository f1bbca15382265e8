/*
 * Recolours an RGBA byte image in place through a fixed chain of colour steps: channel tone,
 * recovery, hue and saturation, masks, looks, split toning and soft clipping, plus steps that read
 * the whole image (equalisation, CLAHE, clarity, edge saturation damping, quantisation). Chain
 * works out once which steps the settings turn on, and apply_pre_render_color_chain walks them in
 * Step order. Each whole-image step that is on ends a run of per-pixel steps; pixel_pass runs that
 * stretch over 256-pixel blocks into a float working copy, and the whole-image step then works on
 * that copy. The last run writes the red, green and blue bytes back and leaves alpha as it was.
 */
#include "effects/color_stage.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "effects/hsv_lanes.hpp"
#include "effects/map_passes.hpp"
#include "effects/pixels.hpp"
#include "effects/quantize.hpp"
#include "effects/stage_settings.hpp"
#include "engine/color.hpp"
#include "settings/num.hpp"


namespace tazu {
namespace {

// f(pixel) for every pixel on the pool; each pixel's result depends on that pixel alone.
template <typename F>
void each_pixel(std::span<Rgbf> px, F f) {
    parallel_pixels(px.size(), [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) f(px[i]);
    });
}

// f(i) for i < n on the pool, until `cancel` is raised.
template <typename F>
void each_index(std::size_t n, F f, const CancelFlag* cancel = nullptr) {
    parallel_pixels(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) f(i);
    }, cancel);
}

using Histogram = std::array<uint64_t, 256>;
using MapTable = std::array<float, 256>;

// Degrees to a fraction of a turn in [0, 1); fmod keeps the sign of its dividend, so a negative
// angle is shifted up by one, e.g. -90 gives -0.25, then 0.75.
inline float turns(float deg) noexcept {
    float h = std::fmod(deg / 360.0f, 1.0f);
    if (h < 0.0f) h += 1.0f;
    return h;
}

// Luma is clamped before scaling, so every result indexes one of the 256 histogram bins, with
// negatives in bin 0 and values above 1 in bin 255.
inline std::size_t luma_bin(float l) noexcept { return round_sat<uint8_t>(clamp01(l) * 255.0f); }

// The equalisation table of a histogram of n values (identity when they share one bin).
MapTable equalize_table(const Histogram& hist, uint64_t n) noexcept {
    // cdf_min is the count of the lowest occupied bin, so that bin maps to 0 and the last occupied
    // bin maps to 1. Example: n 10 with 2 values in bin 10 and 8 in bin 200 gives cdf_min 2, so
    // bins up to 199 map to 0 and bins from 200 up map to 8/8 = 1.
    MapTable map{};
    uint64_t cdf_min = 0;
    for (uint64_t c : hist)
        if (c != 0) { cdf_min = c; break; }
    uint64_t cum = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        cum += hist[i];
        // Also covers an empty histogram with n 0 (cdf_min stays 0), so the division below never
        // has a zero divisor.
        if (n == cdf_min) {
            map[i] = static_cast<float>(i) / 255.0f;
        } else {
            // Bins below the first occupied one have cum < cdf_min; without this test the unsigned
            // subtraction would wrap to a huge value.
            const uint64_t above = cum > cdf_min ? cum - cdf_min : 0;
            map[i] = std::min(static_cast<float>(above) / static_cast<float>(n - cdf_min), 1.0f);
        }
    }
    return map;
}

// One luma per pixel, in the order of the list.
FloatMap luma_list(std::span<const Rgbf> px, const CancelFlag* cancel) {
    FloatMap l(px.size());
    each_index(px.size(), [&](std::size_t i) { l[i] = pixel_luma(px[i]); }, cancel);
    return l;
}

// ---- The steps that need the whole image: they work on the float working copy ----
//
// Each stops within a few rows of `cancel` being raised, the working copy then being of no use.

void histogram_equalize(std::span<Rgbf> px, const CancelFlag* cancel) noexcept {
    Histogram hist{};
    // The bin of each pixel is kept, so the counting and the final mapping use the same bin
    // without working out luma twice.
    const auto bins = std::make_unique_for_overwrite<uint8_t[]>(px.size());
    each_index(px.size(), [&](std::size_t i) { bins[i] = static_cast<uint8_t>(luma_bin(pixel_luma(px[i]))); }, cancel);
    // The bins array starts uninitialised, so a cancelled first pass must not be counted.
    if (is_cancelled(cancel)) return;
    // Counted on one thread, because parallel increments of the shared histogram would race.
    for (std::size_t i = 0; i < px.size(); ++i) ++hist[bins[i]];
    const MapTable map = equalize_table(hist, px.size());
    each_index(px.size(), [&](std::size_t i) { px[i] = scale_pixel_to_luma(px[i], map[bins[i]]); }, cancel);
}

// Contrast-limited equalisation per tile, tiles not interpolated with their neighbours.
void clahe(std::span<Rgbf> px, std::size_t width, std::size_t height, float strength, const CancelFlag* cancel) {
    // Only the upper end is capped; Chain turns this step on only for a strength above 0, and s
    // then weights the equalised luma against the original one.
    const float s = std::min(strength, 1.0f);
    FloatMap lum = luma_list(px, cancel);
    // At most 8 x 8 tiles, fewer when a side is shorter than 8 pixels, so no tile is empty. A
    // width or height of 0 gives no tiles, and the pixels are then only rescaled to their own luma
    // at the end.
    const std::size_t cols = std::min<std::size_t>(width, 8), rows = std::min<std::size_t>(height, 8);
    // Tiles cover disjoint pixels and are not interpolated, so they run side by side.
    parallel_pieces<std::size_t>(rows * cols, 1, cancel, [&](std::size_t t0, std::size_t t1) {
        for (std::size_t tile = t0; tile < t1; ++tile) {
            // The tile index read in row-major order.
            const std::size_t j = tile / cols, i = tile % cols;
            // Integer split of the rows; e.g. height 10 over 8 tile rows gives 0..1, 1..2, ... and
            // a last tile of 8..10.
            const std::size_t y0 = j * height / rows;
            // max keeps each tile at least one row tall, and min keeps it inside the image.
            const std::size_t y1 = std::min(std::max((j + 1) * height / rows, y0 + 1), height);
            const std::size_t x0 = i * width / cols;
            const std::size_t x1 = std::min(std::max((i + 1) * width / cols, x0 + 1), width);
            Histogram hist{};
            for (std::size_t y = y0; y < y1; ++y)
                for (std::size_t x = x0; x < x1; ++x) ++hist[luma_bin(lum[y * width + x])];
            // A tile always has at least one pixel here, so the max is only a floor; it keeps the
            // division inside equalize_table defined.
            const uint64_t n = std::max<uint64_t>((y1 - y0) * (x1 - x0), 1);
            // The clip limit per bin is the tile's mean bin count times 1 + 5s, and at least 1;
            // e.g. a 100 x 100 tile at s 1 allows about 234 per bin.
            const uint64_t limit = sat_cast<uint64_t>(
                std::max(static_cast<float>(n) / 256.0f * (1.0f + 5.0f * s), 1.0f));
            uint64_t excess = 0;
            for (auto& c : hist)
                if (c > limit) {
                    excess += c - limit;
                    c = limit;
                }
            // The clipped excess is spread evenly: each bin gets excess / 256 and the first excess
            // % 256 bins get one more, so the bins add up to n again. E.g. an excess of 300 adds 1
            // to every bin and 1 more to bins 0..43.
            for (std::size_t b = 0; b < 256; ++b) hist[b] += excess / 256 + (b < excess % 256 ? 1 : 0);
            const MapTable map = equalize_table(hist, n);
            for (std::size_t y = y0; y < y1; ++y)
                for (std::size_t x = x0; x < x1; ++x) {
                    float& l = lum[y * width + x];
                    // Written in place: each tile touches only its own pixels, and the map lookup
                    // uses l before it is overwritten.
                    l = s * map[luma_bin(l)] + (1.0f - s) * l;
                }
        }
    });
    // Keeps each pixel's hue and saturation ratios and moves its luma to the new value.
    each_index(px.size(), [&](std::size_t i) { px[i] = scale_pixel_to_luma(px[i], lum[i]); }, cancel);
}

void clarity(std::span<Rgbf> px, int32_t w, int32_t h, float k, const CancelFlag* cancel) {
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    FloatMap lum(n);
    each_index(n, [&](std::size_t i) { lum[i] = pixel_luma(px[i]); }, cancel);
    // The radius grows with strength, from 1 at k near 0 to 4 at k 1.
    const int32_t radius = round_sat<int32_t>(3.0f * k + 1.0f);
    const FloatMap blurred = box_blur(lum, w, h, radius, cancel);
    // A blurred map shorter than the image counts as no result, and the pixels stay as they are.
    if (blurred.size() < n) return;
    each_index(n, [&](std::size_t i) {
        // Local contrast: luma minus its neighbourhood mean, scaled and added to every channel
        // alike. E.g. luma 0.6, mean 0.4 and k 1 give +0.15.
        const float gain = (lum[i] - blurred[i]) * 0.75f * k;
        for (auto& c : px[i]) c = clamp01(c + gain);
    }, cancel);
}

void edge_saturation_damp(std::span<Rgbf> px, int32_t w, int32_t h, float k, const CancelFlag* cancel) {
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    FloatMap lum(n);
    // All lumas are taken before any pixel is changed, so the gradients below see the unchanged
    // image.
    each_index(n, [&](std::size_t i) { lum[i] = pixel_luma(px[i]); }, cancel);
    // Reads the luma list only, so rows are independent.
    parallel_rows(h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = 0; x < w; ++x) {
                // Central differences in x and y; at the image edge the neighbour one past the
                // edge is read through sample_map.
                const float gx = std::fabs(sample_map(lum, w, h, x + 1, y) - sample_map(lum, w, h, x - 1, y));
                const float gy = std::fabs(sample_map(lum, w, h, x, y + 1) - sample_map(lum, w, h, x, y - 1));
                // E.g. |gx| 0.2 and |gy| 0 give g 0.14, and with k 1 saturation is scaled by 0.86.
                const float g = (gx + gy) * 0.5f * 1.4f;
                const float d = clamp01(clamp01(g) * k);
                Rgbf& p = px[pixel_index(w, h, x, y)];
                const Vec3f hsv = rgb_to_hsv(p);
                // Hue and value are kept; only saturation is reduced, by up to the whole of it at
                // d 1.
                p = hsv_to_rgb(hsv[0], clamp01((1.0f - d) * hsv[1]), hsv[2]);
            }
    }, cancel);
}

// ---- The per-pixel steps ----
//
// They run on blocks of pixels held as three planes, one step after another over the
// block; a pixel's result is the same as running the steps on it alone, so the steps
// between two whole-image steps make one pass over the image.

constexpr std::size_t kBlock = 256;

// Up to kBlock pixels as three separate channel planes, so four pixels load into one Lanes4 from
// each plane.
struct Block {
    // Room for whole groups of four; lanes past `count` hold zeros and are never stored.
    alignas(16) float r[kBlock], g[kBlock], b[kBlock];
    // Pixels actually held; the rest of each plane is either padding or left over from an earlier
    // block.
    std::size_t count = 0;
    // count rounded up to a multiple of four, e.g. 5 gives 8; kBlock is a multiple of four, so
    // this never passes the arrays.
    std::size_t lanes() const noexcept { return (count + 3) & ~std::size_t(3); }

    template <typename F>  // f(r, g, b) on four pixels at a time
    void each4(F f) {
        // The last group can include padded lanes; their results are stored back into the planes
        // but never copied out, since write_back and the list copy stop at count.
        for (std::size_t k = 0; k < lanes(); k += 4) {
            Rgb4 p{load4(r + k), load4(g + k), load4(b + k)};
            f(p);
            store4(r + k, p.r), store4(g + k, p.g), store4(b + k, p.b);
        }
    }
    template <typename F>  // f(pixel) on one pixel at a time
    void each(F f) {
        // The scalar form covers only real pixels, for steps that have no four-lane version.
        for (std::size_t k = 0; k < count; ++k) {
            Rgbf p{r[k], g[k], b[k]};
            f(p);
            r[k] = p[0], g[k] = p[1], b[k] = p[2];
        }
    }
    // Needed after every load: a short last block would otherwise run the four-lane steps on stale
    // values from the previous block.
    void pad() noexcept {
        for (std::size_t k = count; k < lanes(); ++k) r[k] = g[k] = b[k] = 0.0f;
    }
};

inline Lanes4 blend4(Lanes4 a, Lanes4 b, float t) noexcept {  // blend_rgb per channel
    // Clamping keeps t a weight in [0, 1], as blend_rgb does.
    t = std::clamp(t, 0.0f, 1.0f);
    return a * splat4(1.0f - t) + b * splat4(t);
}

// Output channel source to a channel index; any value outside the three listed falls back to red.
inline std::size_t source_index(ChannelSource c) noexcept {
    switch (c) {
        case ChannelSource::Red: return 0;
        case ChannelSource::Green: return 1;
        case ChannelSource::Blue: return 2;
    }
    return 0;
}

// The colour-space view of one pixel's bytes.
Rgbf view_pixel(uint8_t r, uint8_t g, uint8_t b, const PreRenderColorSettings& s) noexcept {
    // Red in the low byte, then green, then blue; no alpha.
    const PackedColor packed = PackedColor(r) | (PackedColor(g) << 8) | (PackedColor(b) << 16);
    switch (s.color_space) {
        case PreRenderColorSpace::Rgb: break;
        case PreRenderColorSpace::Grayscale: {
            // The luma is divided by 255, so it is taken on the 0..255 byte scale.
            const float l = clamp01(luma(packed) / 255.0f);
            return {l, l, l};
        }
        case PreRenderColorSpace::BlackWhite: {
            const float l = clamp01(luma(packed) / 255.0f);
            // Inclusive threshold: a threshold of 0 makes every pixel white.
            const float v = l >= clamp01(s.bw_threshold) ? 1.0f : 0.0f;
            return {v, v, v};
        }
        case PreRenderColorSpace::Hsv:
            // The three channels then carry hue, saturation and value as rgb_to_hsv gives them.
            return rgb_to_hsv(Rgbf{r / 255.0f, g / 255.0f, b / 255.0f});
        case PreRenderColorSpace::Lab: {
            const Vec3f lab = rgb_to_lab(packed);
            // L is mapped from 0..100, and a and b are shifted by 128 and divided by 255, so a
            // neutral a of 0 lands near 0.502.
            return {clamp01(lab[0] / 100.0f), clamp01((lab[1] + 128.0f) / 255.0f),
                    clamp01((lab[2] + 128.0f) / 255.0f)};
        }
        case PreRenderColorSpace::YCrCb: {
            const Vec3f ycc = rgb_to_ycbcr(packed);  // Y, Cb, Cr
            // Stored as Y, Cr, Cb, with chroma moved from centred on 0 to centred on 0.5.
            return {clamp01(ycc[0]), clamp01(ycc[2] + 0.5f), clamp01(ycc[1] + 0.5f)};
        }
        case PreRenderColorSpace::Xyz: {
            const Vec3f xyz = rgb_to_xyz(packed);
            const Vec3f w = srgb_ref_white();
            // Divided by the reference white, so white maps to about 1 in each channel.
            return {clamp01(xyz[0] / w[0]), clamp01(xyz[1] / w[1]), clamp01(xyz[2] / w[2])};
        }
    }
    // The plain RGB view, also used for any colour space not listed.
    return {r / 255.0f, g / 255.0f, b / 255.0f};
}

// Routing, gains, white balance, levels, contrast, brightness and gamma: after the view,
// each output channel is a function of one channel of the view.
struct ChannelTone {
    // For each output channel, the index of the view channel it is read from.
    std::size_t source[3];
    bool zero[3];
    float gain[3];
    bool balance;
    // A positive temperature raises red and lowers blue, and tint raises green against both; e.g.
    // temperature 1 and tint 0 give 1.3, 1 and 0.7.
    float balance_gain[3];
    float black, range;
    float contrast, brightness, inv_gamma;
    bool lift, curve;

    explicit ChannelTone(const PreRenderColorSettings& s) noexcept {
        const ChannelSource src[3] = {s.out_r_source, s.out_g_source, s.out_b_source};
        const bool z[3] = {s.zero_red, s.zero_green, s.zero_blue};
        const float g[3] = {s.red_gain, s.green_gain, s.blue_gain};
        for (int c = 0; c < 3; ++c) source[c] = source_index(src[c]), zero[c] = z[c], gain[c] = std::max(g[c], 0.0f);
        const float t = clampf(s.white_balance_temperature, -1.0f, 1.0f);
        const float n = clampf(s.white_balance_tint, -1.0f, 1.0f);
        // With both settings within 0.0001 of zero the gains are skipped, which also keeps the
        // output free of the rounding of multiplying by nearly 1.
        balance = !(std::fabs(t) <= 0.0001f && std::fabs(n) <= 0.0001f);
        balance_gain[0] = 1.0f + 0.3f * t - 0.08f * n;
        balance_gain[1] = 1.0f + 0.22f * n;
        balance_gain[2] = 1.0f - 0.3f * t - 0.08f * n;
        black = clampf(s.black_level, 0.0f, 0.99f);
        // White is kept at least 0.01 above black, and range at least 0.01, so the levels division
        // below never divides by zero.
        const float white = clampf(s.white_level, black + 0.01f, 1.0f);
        range = std::max(white - black, 0.01f);
        contrast = std::max(s.contrast, 0.0f);
        brightness = clampf(s.brightness, -1.0f, 1.0f);
        lift = std::fabs(brightness) > 0.0001f;
        inv_gamma = 1.0f / clampf(s.gamma, 0.2f, 5.0f);
        curve = inv_gamma != 1.0f;  // pow(v, 1) is v exactly
    }

    // Output channel c from the view's value of its source channel.
    float operator()(int c, float x) const noexcept {
        // Each stage clamps to 0..1, so a gain above 1 saturates here rather than passing values
        // above 1 on to the later stages.
        x = clamp01((zero[c] ? 0.0f : x) * gain[c]);
        if (balance) x = clamp01(x * balance_gain[c]);
        // Levels: e.g. black 0.2 and white 0.8 send 0.5 to 0.5 and 0.8 to 1.
        x = clamp01((x - black) / range);
        // Contrast pivots on 0.5; e.g. contrast 2 sends 0.75 to 1.
        float v = clamp01((x - 0.5f) * contrast + 0.5f);
        if (lift) {
            // The lift 1 - d^2 is largest at v 0.5 and zero at 0 and 1, so pure black and white
            // stay fixed; e.g. brightness 0.5 sends 0.5 to 0.75.
            const float d = 2.0f * v - 1.0f;
            v = clamp01(v + 0.5f * brightness * (1.0f - d * d));
        }
        // E.g. gamma 2 sends 0.25 to 0.5.
        return curve ? std::pow(v, inv_gamma) : v;
    }
};

// The first steps, from the image's bytes into a block. Under the RGB view every output
// channel depends on one byte alone, so the steps are three tables of 256 values.
struct Entry {
    bool rgb_view;
    ChannelTone tone;
    // Points at the settings given to the constructor, so they must outlive this Entry; in Chain
    // both sit in one object.
    const PreRenderColorSettings* s;
    // Per output channel, the full tone result for each possible source byte; filled only under
    // the RGB view.
    std::array<std::array<float, 256>, 3> table{};

    explicit Entry(const PreRenderColorSettings& settings)
        : rgb_view(settings.color_space == PreRenderColorSpace::Rgb), tone(settings), s(&settings) {
        if (!rgb_view) return;
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 256; ++k) table[c][k] = tone(c, k / 255.0f);
    }

    void load(const uint8_t* rgba, Block& b) const noexcept {
        if (rgb_view) {
            // Source indices are 0..2, so the alpha byte p[3] is never read; e.g. a green source
            // for red reads table[0][p[1]].
            const std::size_t s0 = tone.source[0], s1 = tone.source[1], s2 = tone.source[2];
            for (std::size_t k = 0; k < b.count; ++k) {
                const uint8_t* p = rgba + k * 4;
                b.r[k] = table[0][p[s0]], b.g[k] = table[1][p[s1]], b.b[k] = table[2][p[s2]];
            }
        } else {
            for (std::size_t k = 0; k < b.count; ++k) {
                const uint8_t* p = rgba + k * 4;
                // The whole view is made first, so routing one channel to another reads the view
                // value and not a toned one.
                const Rgbf v = view_pixel(p[0], p[1], p[2], *s);  // all sources read before any is rewritten
                b.r[k] = tone(0, v[tone.source[0]]), b.g[k] = tone(1, v[tone.source[1]]), b.b[k] = tone(2, v[tone.source[2]]);
            }
        }
        // Tail lanes are zeroed, since the block may hold a longer earlier block's values.
        b.pad();
    }
};

void recovery_pixel(Rgbf& p, float shadows, float highlights) noexcept {
    // Luma is taken once, so the highlight amount uses the luma from before the shadow lift.
    const float l = pixel_luma(p);
    if (shadows > 0.0f) {
        // The same amount is added to all three channels, largest for dark pixels; e.g. luma 0 and
        // shadows 1 add 0.55.
        const float d = std::pow(1.0f - l, 1.35f) * shadows * 0.55f;
        for (auto& c : p) c = clamp01(c + d);
    }
    if (highlights > 0.0f) {
        const float d = std::pow(l, 1.45f) * highlights * 0.45f;
        for (auto& c : p) c = clamp01(c - d);
    }
}

void hue_sat_value(Block& blk, float rot, float sat, float val) noexcept {
    blk.each4([&](Rgb4& p) {
        const Hsv4 hsv = rgb_to_hsv4(p.r, p.g, p.b);
        // rot is in turns; the wrap puts the hue back in [0, 1) whatever the sign of the rotation.
        Lanes4 h = fmod1_4(hsv.h + splat4(rot));
        h = h < splat4(0.0f) ? h + splat4(1.0f) : h;
        p = hsv_to_rgb4(h, clamp01_4(hsv.s * splat4(sat)), clamp01_4(hsv.v * splat4(val)));
    });
}

void vibrance(Block& blk, float v) noexcept {
    blk.each4([&](Rgb4& p) {
        const Hsv4 hsv = rgb_to_hsv4(p.r, p.g, p.b);
        // Saturation moves toward 1 by a share of its headroom; e.g. s 0.5 and v 1 give 0.5 + 0.5
        // x 0.6 = 0.8. v can reach 2, so the result is clamped.
        p = hsv_to_rgb4(hsv.h, clamp01_4(hsv.s + (splat4(1.0f) - hsv.s) * splat4(v) * splat4(0.6f)), hsv.v);
    });
}

// Shortest angular distance in degrees between a hue in turns and a hue in degrees.
inline float hue_distance(float hue_turns, float deg) noexcept {
    // E.g. a hue of 0.95 turns (342 degrees) against 10 degrees gives 332, folded to 28.
    float d = std::fmod(std::fabs(hue_turns * 360.0f - deg), 360.0f);
    if (d > 180.0f) d = 360.0f - d;
    return d;
}

void color_mask_pixel(Rgbf& p, float hue_deg, float width) noexcept {
    const Vec3f hsv = rgb_to_hsv(p);
    // The distance is at most 180, so a width of 180 keeps every pixel's colour.
    if (hue_distance(hsv[0], hue_deg) > width) {
        const float l = pixel_luma(p);
        p = {l, l, l};
    }
}

// Hues within width degrees of from_deg are pulled toward target (in turns), harder near the
// centre of the band.
struct Replace {
    float from_deg, width, strength, target;
    void operator()(Rgbf& p) const noexcept {
        const Vec3f hsv = rgb_to_hsv(p);
        const float d = hue_distance(hsv[0], from_deg);
        if (d > width) return;
        // The weight falls linearly from strength at the band's centre to 0 at its edge; the max
        // only guards width 0, where d must also be 0 to get this far.
        const float w = clamp01((1.0f - d / std::max(width, 0.001f)) * strength);
        // The signed shortest step to the target, in (-0.5, 0.5]; e.g. hue 0.1 and target 0.9 give
        // 0.8, then -0.2, so with w 1 the hue moves back through 0 to 0.9.
        float step = std::fmod(target - hsv[0], 1.0f);
        if (step < 0.0f) step += 1.0f;
        if (step > 0.5f) step -= 1.0f;
        float h = std::fmod(hsv[0] + w * step, 1.0f);
        if (h < 0.0f) h += 1.0f;
        p = hsv_to_rgb(h, hsv[1], hsv[2]);
    }
};

// Invert, sepia, grey tint, colorize, posterize and solarize, in that order per pixel.
struct Looks {
    bool invert, sepia, tint, colorize, posterize, solarize;
    float sepia_t, tint_t, tint_hue, colorize_t, steps, solarize_t;
    Rgbf dark{}, light{};

    explicit Looks(const PreRenderColorSettings& s) noexcept {
        invert = s.invert;
        sepia = s.sepia > 0.0f, sepia_t = std::min(s.sepia, 1.0f);
        tint = s.grayscale_tint_strength > 0.0f, tint_t = std::min(s.grayscale_tint_strength, 1.0f);
        tint_hue = turns(s.grayscale_tint_hue_deg);
        colorize = s.colorize_strength > 0.0f, colorize_t = std::min(s.colorize_strength, 1.0f);
        for (int c = 0; c < 3; ++c) dark[c] = s.colorize_dark[c] / 255.0f, light[c] = s.colorize_light[c] / 255.0f;
        // Levels of 2 or more turn it on; steps is levels minus one, e.g. 4 levels give the values
        // 0, 1/3, 2/3 and 1.
        posterize = s.posterize_levels >= 2, steps = static_cast<float>(s.posterize_levels) - 1.0f;
        solarize_t = clamp01(s.solarize_threshold);
        // A threshold of 0 turns solarize off, since every pixel would otherwise be inverted.
        solarize = solarize_t > 0.0f;
    }
    // When none is on, Chain leaves the step off and the block is not walked at all.
    bool any() const noexcept { return invert || sepia || tint || colorize || posterize || solarize; }

    void operator()(Block& blk) const noexcept {
        const Lanes4 one = splat4(1.0f);
        if (invert) blk.each4([&](Rgb4& p) { p = {one - p.r, one - p.g, one - p.b}; });
        if (sepia)
            blk.each4([&](Rgb4& p) {
                const Lanes4 r = p.r, g = p.g, b = p.b;
                const Lanes4 tr = clamp01_4(splat4(0.393f) * r + splat4(0.769f) * g + splat4(0.189f) * b);
                const Lanes4 tg = clamp01_4(splat4(0.349f) * r + splat4(0.686f) * g + splat4(0.168f) * b);
                const Lanes4 tb = clamp01_4(splat4(0.272f) * r + splat4(0.534f) * g + splat4(0.131f) * b);
                p = {blend4(r, tr, sepia_t), blend4(g, tg, sepia_t), blend4(b, tb, sepia_t)};
            });
        if (tint)
            blk.each4([&](Rgb4& p) {
                // A tint at a fixed saturation of 0.85 whose value is the pixel's luma, blended in
                // by tint_t.
                const Rgb4 t = hsv_to_rgb4(splat4(tint_hue), splat4(0.85f), pixel_luma4(p.r, p.g, p.b));
                p = {blend4(p.r, t.r, tint_t), blend4(p.g, t.g, tint_t), blend4(p.b, t.b, tint_t)};
            });
        if (colorize)
            blk.each4([&](Rgb4& p) {
                const Lanes4 l = pixel_luma4(p.r, p.g, p.b), dl = one - l;
                // A gradient from the dark colour at luma 0 to the light colour at luma 1.
                auto target = [&](int c) { return splat4(dark[c]) * dl + splat4(light[c]) * l; };
                p = {blend4(p.r, target(0), colorize_t), blend4(p.g, target(1), colorize_t),
                     blend4(p.b, target(2), colorize_t)};
            });
        if (posterize)
            blk.each4([&](Rgb4& p) {
                // Each channel is rounded to the nearest of steps + 1 evenly spaced levels, ties
                // away from zero.
                auto level = [&](Lanes4 c) { return clamp01_4(round_half_away4(c * splat4(steps)) / splat4(steps)); };
                p = {level(p.r), level(p.g), level(p.b)};
            });
        if (solarize)
            blk.each4([&](Rgb4& p) {
                // Lanes whose luma is at or above the threshold are inverted; the others pass
                // through.
                const Ints4 flip = pixel_luma4(p.r, p.g, p.b) >= splat4(solarize_t);
                p = {flip ? one - p.r : p.r, flip ? one - p.g : p.g, flip ? one - p.b : p.b};
            });
    }
};

// grade_toward_hue with a per-pixel amount, toward `target` (the hue at s 0.6, v 1).
inline Rgb4 grade4(const Rgb4& p, const Rgbf& target, Lanes4 amount) noexcept {
    // Each lane picks its own case, so one group of four can hold warm, dark and untouched pixels.
    const Ints4 active = abs4(amount) > splat4(0.0001f), warm = amount > splat4(0.0f);
    // Positive amounts blend toward the target by up to 0.35 and negative ones toward black by up
    // to 0.25; e.g. an amount of 0.5 gives t 0.175.
    const Lanes4 t = std_clamp01_4(warm ? std_min4(amount, splat4(1.0f)) * splat4(0.35f)
                                        : std_min4(-amount, splat4(1.0f)) * splat4(0.25f));
    const Lanes4 keep = splat4(1.0f) - t;
    auto channel = [&](Lanes4 a, float c) {
        const Lanes4 to = warm ? splat4(c) : splat4(0.0f);
        return active ? a * keep + to * t : a;
    };
    return {channel(p.r, target[0]), channel(p.g, target[1]), channel(p.b, target[2])};
}

struct SplitTone {
    float shadows, midtones, highlights;
    Rgbf shadow_hue, midtone_hue, highlight_hue;

    explicit SplitTone(const PreRenderColorSettings& s) noexcept
        : shadows(clampf(s.shadows_amount, -1.0f, 1.0f)),
          midtones(clampf(s.midtones_amount, -1.0f, 1.0f)),
          highlights(clampf(s.highlights_amount, -1.0f, 1.0f)),
          shadow_hue(hsv_to_rgb(turns(s.shadows_hue_deg), 0.6f, 1.0f)),
          midtone_hue(hsv_to_rgb(turns(s.midtones_hue_deg), 0.6f, 1.0f)),
          highlight_hue(hsv_to_rgb(turns(s.highlights_hue_deg), 0.6f, 1.0f)) {}

    void operator()(Block& blk) const noexcept {
        blk.each4([&](Rgb4& p) {
            const Lanes4 l = pixel_luma4(p.r, p.g, p.b);
            // Shadow weight is full at luma 0 and zero from 0.45 up; e.g. luma 0.2 gives about
            // 0.56 of the amount.
            const Lanes4 ws = clamp01_4((splat4(0.45f) - l) / splat4(0.45f)) * splat4(shadows);
            // Midtone weight peaks at luma 0.5 and is zero more than 0.35 away from it.
            const Lanes4 wm = clamp01_4(splat4(1.0f) - abs4(l - splat4(0.5f)) / splat4(0.35f)) * splat4(midtones);
            // Highlight weight is zero up to luma 0.55 and full at 1.
            const Lanes4 wh = clamp01_4((l - splat4(0.55f)) / splat4(0.45f)) * splat4(highlights);
            // Weights are taken from the luma before grading, but each grade starts from the
            // previous one's result, so the order matters.
            p = grade4(p, shadow_hue, ws);
            p = grade4(p, midtone_hue, wm);
            p = grade4(p, highlight_hue, wh);
        });
    }
};

void soft_clip(Block& blk, float k) noexcept {
    // At v 1 the curve gives (1 - k) + 1.25k / 1.25 = 1 and at v 0 it gives 0, so black and white
    // stay fixed; e.g. k 1 lifts 0.25 to 0.625.
    const Lanes4 keep = splat4(1.0f - k), knee = splat4(k * 1.25f);
    auto curve = [&](Lanes4 c) {
        const Lanes4 v = clamp01_4(c);
        return clamp01_4(keep * v + knee * v / (v + splat4(0.25f)));
    };
    blk.each4([&](Rgb4& p) { p = {curve(p.r), curve(p.g), curve(p.b)}; });
}

// Red, green and blue bytes of the block's pixels (alpha stays), four at a time.
void write_back(const Block& blk, uint8_t* rgba) noexcept {
    std::size_t k = 0;
    for (; k + 4 <= blk.count; k += 4) {
        const Ints4 r = unit_to_byte4(load4(blk.r + k)), g = unit_to_byte4(load4(blk.g + k)),
                    b = unit_to_byte4(load4(blk.b + k));
        Ints4 px;
        // The copy through memcpy reads four whole pixels without unaligned or aliasing access.
        std::memcpy(&px, rgba + k * 4, sizeof px);
        // The byte that the 0xff000000 mask keeps in each pixel word, the alpha, is kept, and the
        // three converted channels are placed below it.
        px = (px & int32_t(0xff000000)) | r | (g << 8) | (b << 16);
        std::memcpy(rgba + k * 4, &px, sizeof px);
    }
    // The last count % 4 pixels are written one byte at a time.
    for (; k < blk.count; ++k) {
        uint8_t* p = rgba + k * 4;
        p[0] = unit_to_byte(clamp01(blk.r[k])), p[1] = unit_to_byte(clamp01(blk.g[k])), p[2] = unit_to_byte(clamp01(blk.b[k]));
    }
}

// The chain's steps in order; the whole-image ones split it into runs of per-pixel steps.
enum Step : int {
    // The order here is the order the steps run in; kEntry and kWriteBack are always on.
    kEntry,
    kEqualize,
    kClahe,
    kRecovery,
    kClarity,
    kHueSatValue,
    kVibrance,
    kEdgeDamp,
    kMask,
    kReplace,
    kLooks,
    kSplitTone,
    kSoftClip,
    kQuantize,
    kWriteBack,
    // Number of steps, sizing Chain::on.
    kSteps
};

// The steps that read other pixels and so need the whole working copy before they run.
constexpr bool whole_image(int step) noexcept {
    return step == kEqualize || step == kClahe || step == kClarity || step == kEdgeDamp || step == kQuantize;
}

// What the settings ask of each step, worked out once.
struct Chain {
    // A reference: the settings must outlive the chain, as the local copy in
    // apply_pre_render_color_chain does.
    const PreRenderColorSettings& s;
    std::array<bool, kSteps> on{};
    Entry entry;
    float shadows = 0.0f, highlights = 0.0f;
    float clarity_k = 0.0f, vibrance_v = 0.0f, damp_k = 0.0f, soft_k = 0.0f;
    float rot = 0.0f, sat = 1.0f, val = 1.0f, mask_width = 0.0f;
    Replace replace{};
    Looks looks;
    SplitTone split;

    // image is false when the buffer cannot be indexed as a width x height grid, which turns off
    // clarity and edge damping; n 0 turns off both equalisations.
    Chain(const PreRenderColorSettings& settings, bool image, std::size_t n)
        : s(settings), entry(settings), looks(settings), split(settings) {
        on[kEntry] = on[kWriteBack] = true;
        on[kEqualize] = s.histogram_equalization && n > 0;
        on[kClahe] = s.clahe_strength > 0.0f && n > 0;
        on[kRecovery] = s.shadow_recovery > 0.0f || s.highlight_recovery > 0.0f;
        shadows = clamp01(s.shadow_recovery), highlights = clamp01(s.highlight_recovery);
        clarity_k = std::min(s.clarity, 1.0f);
        // Both the raw value and the capped one are tested, so a NaN or tiny clarity stays off.
        on[kClarity] = s.clarity > 0.0f && clarity_k > 0.0001f && image;
        on[kHueSatValue] = !(std::fabs(s.hue_rotate_deg) <= 0.0001f && std::fabs(s.saturation - 1.0f) <= 0.0001f &&
                             std::fabs(s.value - 1.0f) <= 0.0001f);
        // Rotation is kept in turns to match the hue that rgb_to_hsv4 gives; negative saturation
        // or value is raised to 0.
        rot = s.hue_rotate_deg / 360.0f, sat = std::max(s.saturation, 0.0f), val = std::max(s.value, 0.0f);
        vibrance_v = std::min(s.vibrance, 2.0f);
        on[kVibrance] = s.vibrance > 0.0f && vibrance_v > 0.0001f;
        damp_k = std::min(s.edge_saturation_damp, 1.0f);
        on[kEdgeDamp] = s.edge_saturation_damp > 0.0f && damp_k > 0.0001f && image;
        on[kMask] = s.color_mask_enabled;
        mask_width = clampf(s.color_mask_width_deg, 0.0f, 180.0f);
        on[kReplace] = s.color_replace_enabled;
        replace = {s.color_replace_from_hue_deg, clampf(s.color_replace_width_deg, 0.0f, 180.0f),
                   clamp01(s.color_replace_strength), s.color_replace_to_hue_deg / 360.0f};
        on[kLooks] = looks.any();
        on[kSplitTone] = !(std::fabs(s.shadows_amount) <= 0.0001f && std::fabs(s.midtones_amount) <= 0.0001f &&
                           std::fabs(s.highlights_amount) <= 0.0001f);
        soft_k = std::min(s.soft_clip, 1.0f);
        on[kSoftClip] = s.soft_clip > 0.0f && soft_k > 0.0001f;
        // Fewer than two colours leaves the step off.
        on[kQuantize] = s.quantize_colors >= 2;
    }

    // The per-pixel steps in [first, last) on one block.
    void run(Block& blk, int first, int last) const {
        // Off steps and steps with no per-pixel form (entry, whole-image steps, write-back) fall
        // through the switch.
        for (int step = first; step < last; ++step) {
            if (!on[step]) continue;
            switch (step) {
                case kRecovery: blk.each([&](Rgbf& p) { recovery_pixel(p, shadows, highlights); }); break;
                case kHueSatValue: hue_sat_value(blk, rot, sat, val); break;
                case kVibrance: vibrance(blk, vibrance_v); break;
                case kMask: blk.each([&](Rgbf& p) { color_mask_pixel(p, s.color_mask_hue_deg, mask_width); }); break;
                case kReplace: blk.each(replace); break;
                case kLooks: looks(blk); break;
                case kSplitTone: split(blk); break;
                case kSoftClip: soft_clip(blk, soft_k); break;
                default: break;
            }
        }
    }
};

// pixel_pass on pixels [i0, i1). Built also for x86 cores from about 2013
// on, whose lane selects are single instructions: the same operations in the same order, and
// no contraction (the build forbids it), so the same values.
__attribute__((flatten, target_clones("default", "arch=x86-64-v3")))
void pass_pixels(const Chain& chain, int first, int last, uint8_t* rgba, Rgbf* list, std::size_t i0, std::size_t i1) {
    Block blk;
    for (std::size_t i = i0; i < i1; i += kBlock) {
        // Full blocks except a last short one.
        blk.count = std::min(kBlock, i1 - i);
        // Only the first run reads the bytes, through Entry; later runs read the working copy left
        // by a whole-image step.
        if (first == kEntry) {
            chain.entry.load(rgba + i * 4, blk);
        } else {
            for (std::size_t k = 0; k < blk.count; ++k)
                blk.r[k] = list[i + k][0], blk.g[k] = list[i + k][1], blk.b[k] = list[i + k][2];
            blk.pad();
        }
        // Starts after `first`, since it was either the entry already done by the load or a
        // whole-image step already applied; stops before `last`, which is done below or by the
        // caller.
        chain.run(blk, first + 1, last);
        if (last == kWriteBack) {
            write_back(blk, rgba + i * 4);
        } else {
            // Results go back into the working copy at the same places they were read from.
            for (std::size_t k = 0; k < blk.count; ++k) list[i + k] = {blk.r[k], blk.g[k], blk.b[k]};
        }
    }
}

// One pass of the per-pixel steps in [first, last] over n pixels: read from the image's
// bytes when `first` is the entry, else from the working copy; written to the bytes when
// `last` is the write-back, else to the working copy.
void pixel_pass(const Chain& chain, int first, int last, std::span<uint8_t> rgba, std::size_t n, Rgbf* list,
                const CancelFlag* cancel = nullptr) {
    // The range is split across the pool, and each part handles its own pixels with a block of its
    // own.
    parallel_pixels(
        n, [&](std::size_t i0, std::size_t i1) { pass_pixels(chain, first, last, rgba.data(), list, i0, i1); }, cancel);
}

}  // namespace

Rgbf scale_pixel_to_luma(const Rgbf& pixel, float target) noexcept {
    const float t = clamp01(target);
    const float l = pixel_luma(pixel);
    // Near-black or NaN luma cannot be scaled, so the pixel becomes a grey at the target.
    if (!(l > 0.0001f)) return {t, t, t};
    // Channel ratios are kept; when a channel clamps at 1 the luma ends below the target.
    return {clamp01(pixel[0] * t / l), clamp01(pixel[1] * t / l), clamp01(pixel[2] * t / l)};
}

void apply_shadow_highlight_recovery(std::span<Rgbf> pixels, float shadows, float highlights) noexcept {
    // Written as !(x > 0), so NaN amounts count as off.
    if (!(shadows > 0.0f) && !(highlights > 0.0f)) return;
    each_pixel(pixels, [&](Rgbf& p) { recovery_pixel(p, shadows, highlights); });
}

// The same recovery on the calling thread, with no pool.
void recover_pixels(std::span<Rgbf> pixels, float shadows, float highlights) noexcept {
    if (!(shadows > 0.0f) && !(highlights > 0.0f)) return;
    for (Rgbf& p : pixels) recovery_pixel(p, shadows, highlights);
}

Rgbf grade_toward_hue(const Rgbf& pixel, float hue_deg, float amount) noexcept {
    if (!(std::fabs(amount) > 0.0001f)) return pixel;
    if (amount > 0.0f)
        return blend_rgb(pixel, hsv_to_rgb(turns(hue_deg), 0.6f, 1.0f), std::min(amount, 1.0f) * 0.35f);
    return blend_rgb(pixel, Rgbf{0.0f, 0.0f, 0.0f}, std::min(-amount, 1.0f) * 0.25f);
}

bool pre_render_colors_active(const PreRenderColorSettings& settings) {
    // NaN fields take their defaults first, so a NaN alone does not make the stage active.
    PreRenderColorSettings s = with_nan_as_default(settings);
    // Read when an image loads, not by this stage.
    const PreRenderColorSettings neutral{};
    s.auto_normalize_on_load = neutral.auto_normalize_on_load;
    s.auto_normalize_strength = neutral.auto_normalize_strength;
    return !(s == neutral);
}

void apply_pre_render_color_space(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                                  const PreRenderColorSettings& settings, const CancelFlag* cancel) {
    // The neutral record writes back every byte as it was read.
    if (!pre_render_colors_active(settings)) return;
    apply_pre_render_color_chain(width, height, rgba, settings, cancel);
}

void apply_pre_render_color_chain(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                                  const PreRenderColorSettings& settings, const CancelFlag* cancel) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // width * height would overflow size_t.
    if (width != 0 && height > kMax / width) return;
    const std::size_t area = width * height;
    // area * 4 would overflow, or the buffer holds fewer than width * height pixels.
    if (area > kMax / 4 || rgba.size() < area * 4) return;

    const PreRenderColorSettings s = with_nan_as_default(settings);
    // Every whole pixel in the buffer goes through the per-pixel steps, even past width * height.
    const std::size_t n = rgba.size() / 4;
    // Neighbourhood steps index the first width*height pixels as an image.
    int32_t w = 0, h = 0;
    // The neighbourhood steps take int32 sizes, so larger sides turn them off.
    const bool image = area > 0 && width <= INT32_MAX && height <= INT32_MAX;
    if (image) {
        w = static_cast<int32_t>(width);
        h = static_cast<int32_t>(height);
    }
    const Chain chain(s, image, n);

    // Runs of per-pixel steps between the whole-image steps; the float working copy exists
    // only when a whole-image step needs it.
    PixelList px;
    // The step the next run starts after: the entry at first, then the last whole-image step done.
    int first = kEntry;
    for (int step = kEntry + 1; step < kWriteBack; ++step) {
        if (!chain.on[step] || !whole_image(step)) continue;
        if (is_cancelled(cancel)) return;
        // The working copy is sized only before the first run; later runs reuse it.
        if (first == kEntry) px.resize(n);
        // Runs the per-pixel steps between `first` and this whole-image step into the working
        // copy.
        pixel_pass(chain, first, step, rgba, n, px.data(), cancel);
        switch (step) {
            case kEqualize: histogram_equalize(px, cancel); break;
            // Zero sizes give CLAHE no tiles when the buffer is not a grid.
            case kClahe: clahe(px, image ? width : 0, image ? height : 0, s.clahe_strength, cancel); break;
            case kClarity: clarity(px, w, h, chain.clarity_k, cancel); break;
            case kEdgeDamp: edge_saturation_damp(px, w, h, chain.damp_k, cancel); break;
            case kQuantize: quantize_working_copy(px, width, height, s, cancel); break;
            default: break;
        }
        first = step;
    }
    if (is_cancelled(cancel)) return;
    // The write-back runs whole: a stage cancelled before it leaves the bytes as they were.
    pixel_pass(chain, first, kWriteBack, rgba, n, px.data());
}

}  // namespace tazu
