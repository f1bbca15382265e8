// The colour stage in its plain form: a float working copy, every step one pass over it in
// the chain's order, one pixel at a time with the engine's scalar colour functions. Kept
// to check the library's fused, four-lane passes byte for byte.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "effects/color_stage.hpp"
#include "effects/pixels.hpp"
#include "effects/quantize.hpp"
#include "engine/color.hpp"
#include "reference_steps.hpp"
#include "settings/num.hpp"

namespace tazu::reference {

// Converts degrees to a fraction of a turn in [0, 1). Negative angles wrap: -90 gives -0.25, then
// 0.75.
inline float turns(float deg) {
    float h = std::fmod(deg / 360.0f, 1.0f);
    return h < 0.0f ? h + 1.0f : h;
}

// Gives the histogram bin 0..255 for a luma by clamping to [0, 1], scaling by 255 and rounding;
// for example, 0.2 gives bin 51.
inline std::size_t luma_bin(float l) { return round_sat<uint8_t>(clamp01(l) * 255.0f); }

// Each bin maps to (cumulative count - cdf_min) / (n - cdf_min), capped at 1, where cdf_min is the
// first non-zero bin count. When every pixel is in one bin (n equals cdf_min), the map is i/255
// instead. Example: bins 10 and 20 with 5 pixels each and n 10 give cdf_min 5; bins up to 19 map
// to 0 and bin 20 onward to 1.
inline std::array<float, 256> equalize_table(const std::array<uint64_t, 256>& hist, uint64_t n) {
    std::array<float, 256> map{};
    uint64_t cdf_min = 0;
    for (uint64_t c : hist)
        if (c != 0) { cdf_min = c; break; }
    uint64_t cum = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        cum += hist[i];
        map[i] = n == cdf_min ? static_cast<float>(i) / 255.0f
                              : std::min(static_cast<float>(cum > cdf_min ? cum - cdf_min : 0) /
                                             static_cast<float>(n - cdf_min), 1.0f);
    }
    return map;
}

// Shortest angular distance in degrees, in [0, 180], between a hue in turns and one in degrees.
// For example, 0.95 turns (342°) against 10° gives 332, folded to 28.
inline float hue_distance(float hue_turns, float deg) {
    float d = std::fmod(std::fabs(hue_turns * 360.0f - deg), 360.0f);
    return d > 180.0f ? 360.0f - d : d;
}

// Re-expresses one RGB byte triple in the chosen colour space with every channel in [0, 1]. The
// rest of the chain then works on these three channels whatever space they came from.
inline Rgbf view(const uint8_t* p, const PreRenderColorSettings& s) {
    const PackedColor c = pack_rgb(p[0], p[1], p[2]);
    const Rgbf rgb{p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f};
    switch (s.color_space) {
        case PreRenderColorSpace::Grayscale: {
            const float l = clamp01(luma(c) / 255.0f);
            return {l, l, l};
        }
        case PreRenderColorSpace::BlackWhite: {
            // The comparison uses >=, so a luma exactly at the threshold becomes white.
            const float v = clamp01(luma(c) / 255.0f) >= clamp01(s.bw_threshold) ? 1.0f : 0.0f;
            return {v, v, v};
        }
        case PreRenderColorSpace::Hsv: return rgb_to_hsv(rgb);
        case PreRenderColorSpace::Lab: {
            const Vec3f lab = rgb_to_lab(c);
            // L is divided by 100, and a and b are shifted by 128 and divided by 255 to fit [0,
            // 1].
            return {clamp01(lab[0] / 100.0f), clamp01((lab[1] + 128.0f) / 255.0f), clamp01((lab[2] + 128.0f) / 255.0f)};
        }
        case PreRenderColorSpace::YCrCb: {
            const Vec3f y = rgb_to_ycbcr(c);
            // Index 2 of the conversion goes to the second channel and index 1 to the third, each
            // shifted by 0.5.
            return {clamp01(y[0]), clamp01(y[2] + 0.5f), clamp01(y[1] + 0.5f)};
        }
        case PreRenderColorSpace::Xyz: {
            const Vec3f x = rgb_to_xyz(c), w = srgb_ref_white();
            // Each XYZ component is divided by the matching component of the sRGB reference white,
            // then clamped.
            return {clamp01(x[0] / w[0]), clamp01(x[1] / w[1]), clamp01(x[2] / w[2])};
        }
        default: return rgb;
    }
}

// The whole chain on the buffer; settings are taken as given (no NaN fields).
inline void colour_chain(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                         const PreRenderColorSettings& s) {
    // The pixel count comes from the buffer length at 4 bytes each. Alpha is read by no step and
    // never written back.
    const std::size_t n = rgba.size() / 4;
    const int32_t w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    std::vector<Rgbf> px(n);
    // Runs one per-pixel step over the whole copy, so each step finishes before the next one
    // starts.
    auto each = [&](auto f) {
        for (Rgbf& p : px) f(p);
    };
    // Builds a fresh luma map of the current working copy for the steps that need one.
    auto lumas = [&] {
        FloatMap l(n);
        for (std::size_t i = 0; i < n; ++i) l[i] = pixel_luma(px[i]);
        return l;
    };
    for (std::size_t i = 0; i < n; ++i) px[i] = view(&rgba[i * 4], s);

    // Each output channel takes the input channel its source names, using the enum value as index.
    // It is zeroed if flagged, multiplied by a non-negative gain and clamped. Copying the pixel
    // into in first keeps a channel's reads from seeing earlier writes to the same pixel.
    const ChannelSource sources[3] = {s.out_r_source, s.out_g_source, s.out_b_source};
    const bool zero[3] = {s.zero_red, s.zero_green, s.zero_blue};
    const float gain[3] = {std::max(s.red_gain, 0.0f), std::max(s.green_gain, 0.0f), std::max(s.blue_gain, 0.0f)};
    each([&](Rgbf& p) {
        const Rgbf in = p;
        for (int c = 0; c < 3; ++c) p[c] = clamp01((zero[c] ? 0.0f : in[static_cast<int>(sources[c])]) * gain[c]);
    });
    // Temperature raises red and lowers blue by 0.3 per unit; tint raises green by 0.22 and lowers
    // red and blue by 0.08. The step is skipped when both are within 1e-4 of zero. For example, t
    // 1 and tint 0 give gains 1.3, 1 and 0.7.
    const float t = clampf(s.white_balance_temperature, -1.0f, 1.0f), tn = clampf(s.white_balance_tint, -1.0f, 1.0f);
    if (!(std::fabs(t) <= 0.0001f && std::fabs(tn) <= 0.0001f)) {
        const float g[3] = {1.0f + 0.3f * t - 0.08f * tn, 1.0f + 0.22f * tn, 1.0f - 0.3f * t - 0.08f * tn};
        each([&](Rgbf& p) {
            for (int c = 0; c < 3; ++c) p[c] = clamp01(p[c] * g[c]);
        });
    }
    // Black is at most 0.99 and white at least black + 0.01, so range never drops below 0.01. For
    // example, black 0.1 and white 0.9 map 0.5 to 0.4/0.8 = 0.5.
    const float black = clampf(s.black_level, 0.0f, 0.99f);
    const float range = std::max(clampf(s.white_level, black + 0.01f, 1.0f) - black, 0.01f);
    each([&](Rgbf& p) {
        for (auto& c : p) c = clamp01((c - black) / range);
    });
    // Contrast pivots on 0.5. Brightness is then added with weight 1 - (2v-1)^2, which is 0 at 0
    // and 1 and peaks at 0.5. Gamma comes last as v^(1/gamma), with gamma clamped to [0.2, 5] and
    // skipped at exactly 1.
    const float contrast = std::max(s.contrast, 0.0f), b = clampf(s.brightness, -1.0f, 1.0f);
    const float inv_g = 1.0f / clampf(s.gamma, 0.2f, 5.0f);
    each([&](Rgbf& p) {
        for (auto& c : p) {
            float v = clamp01((c - 0.5f) * contrast + 0.5f);
            if (std::fabs(b) > 0.0001f) v = clamp01(v + 0.5f * b * (1.0f - (2.0f * v - 1.0f) * (2.0f * v - 1.0f)));
            c = inv_g != 1.0f ? std::pow(v, inv_g) : v;
        }
    });
    // Each pixel is rescaled to the mapped luma of its own bin from the whole-image histogram; an
    // empty buffer skips the step.
    if (s.histogram_equalization && n > 0) {
        std::array<uint64_t, 256> hist{};
        for (const Rgbf& p : px) ++hist[luma_bin(pixel_luma(p))];
        const auto map = equalize_table(hist, n);
        each([&](Rgbf& p) { p = scale_pixel_to_luma(p, map[luma_bin(pixel_luma(p))]); });
    }
    // Luma is equalised separately in each of at most 8x8 tiles, then blended with the original
    // luma by k.
    if (s.clahe_strength > 0.0f && n > 0) {
        const float k = std::min(s.clahe_strength, 1.0f);
        FloatMap lum = lumas();
        const std::size_t cols = std::min<std::size_t>(width, 8), rows = std::min<std::size_t>(height, 8);
        for (std::size_t j = 0; j < rows; ++j)
            for (std::size_t i = 0; i < cols; ++i) {
                // Tiles split the image evenly and are at least one pixel wide. For width 20 and 8
                // columns, tile 0 spans x 0..1 and tile 1 spans x 2..4.
                const std::size_t y0 = j * height / rows, x0 = i * width / cols;
                const std::size_t y1 = std::min(std::max((j + 1) * height / rows, y0 + 1), height);
                const std::size_t x1 = std::min(std::max((i + 1) * width / cols, x0 + 1), width);
                std::array<uint64_t, 256> hist{};
                for (std::size_t y = y0; y < y1; ++y)
                    for (std::size_t x = x0; x < x1; ++x) ++hist[luma_bin(lum[y * width + x])];
                const uint64_t cnt = std::max<uint64_t>((y1 - y0) * (x1 - x0), 1);
                // The clip limit is the tile's mean per-bin count times (1 + 5k), at least 1.
                // Counts above it are cut, and the excess is spread evenly over all 256 bins, with
                // the remainder going one each to the lowest bins.
                const uint64_t limit = sat_cast<uint64_t>(std::max(static_cast<float>(cnt) / 256.0f * (1.0f + 5.0f * k), 1.0f));
                uint64_t excess = 0;
                for (auto& c : hist)
                    if (c > limit) excess += c - limit, c = limit;
                for (std::size_t q = 0; q < 256; ++q) hist[q] += excess / 256 + (q < excess % 256 ? 1 : 0);
                // Clipping and respreading keep the histogram's total equal to cnt, which the
                // table divides by.
                const auto map = equalize_table(hist, cnt);
                for (std::size_t y = y0; y < y1; ++y)
                    for (std::size_t x = x0; x < x1; ++x) {
                        float& l = lum[y * width + x];
                        l = k * map[luma_bin(l)] + (1.0f - k) * l;
                    }
            }
        // Colours are rescaled to the new luma only after every tile has been processed.
        for (std::size_t i = 0; i < n; ++i) px[i] = scale_pixel_to_luma(px[i], lum[i]);
    }
    apply_shadow_highlight_recovery(px, clamp01(s.shadow_recovery), clamp01(s.highlight_recovery));
    if (s.clarity > 0.0f && std::min(s.clarity, 1.0f) > 0.0001f) {
        const float k = std::min(s.clarity, 1.0f);
        // Clarity adds 0.75k times (luma minus its box blur) to every channel, with blur size
        // round(3k + 1); for example, k 1 gives 4.
        const FloatMap lum = lumas(), blurred = box_blur(lum, w, h, round_sat<int32_t>(3.0f * k + 1.0f));
        for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
            for (auto& c : px[i]) c = clamp01(c + (lum[i] - blurred[i]) * 0.75f * k);
    }
    // Runs unless hue rotation is near 0 and saturation and value are near 1. The rotated hue
    // wraps back into [0, 1).
    if (!(std::fabs(s.hue_rotate_deg) <= 0.0001f && std::fabs(s.saturation - 1.0f) <= 0.0001f &&
          std::fabs(s.value - 1.0f) <= 0.0001f))
        each([&](Rgbf& p) {
            const Vec3f hsv = rgb_to_hsv(p);
            float hue = std::fmod(hsv[0] + s.hue_rotate_deg / 360.0f, 1.0f);
            if (hue < 0.0f) hue += 1.0f;
            p = hsv_to_rgb(hue, clamp01(hsv[1] * std::max(s.saturation, 0.0f)), clamp01(hsv[2] * std::max(s.value, 0.0f)));
        });
    if (s.vibrance > 0.0f && std::min(s.vibrance, 2.0f) > 0.0001f)
        each([&](Rgbf& p) {
            const Vec3f hsv = rgb_to_hsv(p);
            // Saturation moves toward 1 by 0.6 × vibrance (capped at 2) of the remaining gap, so
            // dull pixels gain most. For example, saturation 0.5 with vibrance 1 gives 0.5 + 0.5 ×
            // 0.6 = 0.8.
            p = hsv_to_rgb(hsv[0], clamp01(hsv[1] + (1.0f - hsv[1]) * std::min(s.vibrance, 2.0f) * 0.6f), hsv[2]);
        });
    if (s.edge_saturation_damp > 0.0f && std::min(s.edge_saturation_damp, 1.0f) > 0.0001f) {
        const float k = std::min(s.edge_saturation_damp, 1.0f);
        const FloatMap lum = lumas();
        // On border pixels these reads pass coordinates one beyond the edge to pixel_index.
        auto at = [&](int32_t x, int32_t y) { return lum[pixel_index(w, h, x, y)]; };
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                // Central differences in x and y are averaged and scaled by 1.4. The clamped
                // result times k is the fraction by which saturation is cut.
                const float g = (std::fabs(at(x + 1, y) - at(x - 1, y)) + std::fabs(at(x, y + 1) - at(x, y - 1))) * 0.5f * 1.4f;
                const float d = clamp01(clamp01(g) * k);
                Rgbf& p = px[std::size_t(y) * w + x];
                const Vec3f hsv = rgb_to_hsv(p);
                p = hsv_to_rgb(hsv[0], clamp01((1.0f - d) * hsv[1]), hsv[2]);
            }
    }
    if (s.color_mask_enabled)
        each([&](Rgbf& p) {
            // Pixels whose hue lies farther from the mask hue than the width (clamped to 0..180°)
            // become grey at their own luma.
            if (hue_distance(rgb_to_hsv(p)[0], s.color_mask_hue_deg) > clampf(s.color_mask_width_deg, 0.0f, 180.0f)) {
                const float l = pixel_luma(p);
                p = {l, l, l};
            }
        });
    if (s.color_replace_enabled)
        each([&](Rgbf& p) {
            const float width_deg = clampf(s.color_replace_width_deg, 0.0f, 180.0f);
            const Vec3f hsv = rgb_to_hsv(p);
            const float d = hue_distance(hsv[0], s.color_replace_from_hue_deg);
            if (d > width_deg) return;
            const float wgt = clamp01((1.0f - d / std::max(width_deg, 0.001f)) * clamp01(s.color_replace_strength));
            // The step toward the target hue is wrapped into (-0.5, 0.5] turns, so the shift takes
            // the shorter way round; from 0.9 to 0.1 it gives 0.2, not -0.8. The weight falls
            // linearly from full strength at the source hue to 0 at the width edge.
            float step = std::fmod(s.color_replace_to_hue_deg / 360.0f - hsv[0], 1.0f);
            if (step < 0.0f) step += 1.0f;
            if (step > 0.5f) step -= 1.0f;
            float hue = std::fmod(hsv[0] + wgt * step, 1.0f);
            if (hue < 0.0f) hue += 1.0f;
            p = hsv_to_rgb(hue, hsv[1], hsv[2]);
        });
    // Invert, sepia, tint, colorize, posterize and solarize run in this fixed order on each pixel,
    // and reordering them changes the output.
    each([&](Rgbf& p) {
        if (s.invert)
            for (auto& c : p) c = 1.0f - c;
        if (s.sepia > 0.0f) {
            const float r = p[0], g = p[1], bl = p[2];
            p = blend_rgb(p, {clamp01(0.393f * r + 0.769f * g + 0.189f * bl), clamp01(0.349f * r + 0.686f * g + 0.168f * bl),
                              clamp01(0.272f * r + 0.534f * g + 0.131f * bl)},
                          std::min(s.sepia, 1.0f));
        }
        if (s.grayscale_tint_strength > 0.0f)
            p = blend_rgb(p, hsv_to_rgb(turns(s.grayscale_tint_hue_deg), 0.85f, pixel_luma(p)),
                          std::min(s.grayscale_tint_strength, 1.0f));
        if (s.colorize_strength > 0.0f) {
            const float l = pixel_luma(p);
            Rgbf to{};
            for (int c = 0; c < 3; ++c) to[c] = s.colorize_dark[c] / 255.0f * (1.0f - l) + s.colorize_light[c] / 255.0f * l;
            p = blend_rgb(p, to, std::min(s.colorize_strength, 1.0f));
        }
        if (s.posterize_levels >= 2) {
            const float steps = static_cast<float>(s.posterize_levels) - 1.0f;
            // Rounds to levels evenly spaced values. For example, with 3 levels, 0.3 becomes
            // round(0.6) = 1 and then 0.5.
            for (auto& c : p) c = clamp01(round_half_away(c * steps) / steps);
        }
        const float st = clamp01(s.solarize_threshold);
        // Inverts only pixels whose luma reaches the threshold; a threshold of 0 turns the step
        // off.
        if (st > 0.0f && pixel_luma(p) >= st)
            for (auto& c : p) c = 1.0f - c;
    });
    // The shadow weight falls from 1 at luma 0 to 0 at 0.45. The midtone weight peaks at 0.5 and
    // reaches 0 at 0.15 and 0.85. The highlight weight rises from 0 at 0.55 to 1 at luma 1, and
    // each weight is multiplied by its amount.
    const float sa = clampf(s.shadows_amount, -1.0f, 1.0f), ma = clampf(s.midtones_amount, -1.0f, 1.0f),
                ha = clampf(s.highlights_amount, -1.0f, 1.0f);
    if (!(std::fabs(sa) <= 0.0001f && std::fabs(ma) <= 0.0001f && std::fabs(ha) <= 0.0001f))
        each([&](Rgbf& p) {
            const float l = pixel_luma(p);
            p = grade_toward_hue(p, s.shadows_hue_deg, clamp01((0.45f - l) / 0.45f) * sa);
            p = grade_toward_hue(p, s.midtones_hue_deg, clamp01(1.0f - std::fabs(l - 0.5f) / 0.35f) * ma);
            p = grade_toward_hue(p, s.highlights_hue_deg, clamp01((l - 0.55f) / 0.45f) * ha);
        });
    if (s.soft_clip > 0.0f && std::min(s.soft_clip, 1.0f) > 0.0001f) {
        const float k = std::min(s.soft_clip, 1.0f);
        each([&](Rgbf& p) {
            for (auto& c : p) {
                const float v = clamp01(c);
                // Blends v with 1.25v/(v + 0.25), which keeps 1 at 1 and lifts lower values; at k
                // 1, 0.25 becomes 0.625.
                c = clamp01((1.0f - k) * v + k * 1.25f * v / (v + 0.25f));
            }
        });
    }
    // Quantisation runs last, on the float copy, and only when at least two colours are asked for.
    if (s.quantize_colors >= 2) quantize_working_copy(px, width, height, s);
    // Only the three colour bytes of each pixel are written, so alpha keeps its input value.
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) rgba[i * 4 + c] = unit_to_byte(clamp01(px[i][c]));
}

}  // namespace tazu::reference
