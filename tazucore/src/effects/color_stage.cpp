#include "effects/color_stage.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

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

// f(i) for i < n on the pool.
template <typename F>
void each_index(std::size_t n, F f) {
    parallel_pixels(n, [&](std::size_t i0, std::size_t i1) {
        for (std::size_t i = i0; i < i1; ++i) f(i);
    });
}

using Histogram = std::array<uint64_t, 256>;
using MapTable = std::array<float, 256>;

inline float turns(float deg) noexcept {
    float h = std::fmod(deg / 360.0f, 1.0f);
    if (h < 0.0f) h += 1.0f;
    return h;
}

inline std::size_t luma_bin(float l) noexcept { return round_sat<uint8_t>(clamp01(l) * 255.0f); }

// The equalisation table of a histogram of n values (identity when they share one bin).
MapTable equalize_table(const Histogram& hist, uint64_t n) noexcept {
    MapTable map{};
    uint64_t cdf_min = 0;
    for (uint64_t c : hist)
        if (c != 0) { cdf_min = c; break; }
    uint64_t cum = 0;
    for (std::size_t i = 0; i < 256; ++i) {
        cum += hist[i];
        if (n == cdf_min) {
            map[i] = static_cast<float>(i) / 255.0f;
        } else {
            const uint64_t above = cum > cdf_min ? cum - cdf_min : 0;
            map[i] = std::min(static_cast<float>(above) / static_cast<float>(n - cdf_min), 1.0f);
        }
    }
    return map;
}

std::vector<float> luma_list(const std::vector<Rgbf>& px) {
    std::vector<float> l(px.size());
    each_index(px.size(), [&](std::size_t i) { l[i] = pixel_luma(px[i]); });
    return l;
}

Rgbf view_pixel(uint8_t r, uint8_t g, uint8_t b, const PreRenderColorSettings& s) noexcept {
    const PackedColor packed = PackedColor(r) | (PackedColor(g) << 8) | (PackedColor(b) << 16);
    switch (s.color_space) {
        case PreRenderColorSpace::Rgb: break;
        case PreRenderColorSpace::Grayscale: {
            const float l = clamp01(luma(packed) / 255.0f);
            return {l, l, l};
        }
        case PreRenderColorSpace::BlackWhite: {
            const float l = clamp01(luma(packed) / 255.0f);
            const float v = l >= clamp01(s.bw_threshold) ? 1.0f : 0.0f;
            return {v, v, v};
        }
        case PreRenderColorSpace::Hsv:
            return rgb_to_hsv(Rgbf{r / 255.0f, g / 255.0f, b / 255.0f});
        case PreRenderColorSpace::Lab: {
            const Vec3f lab = rgb_to_lab(packed);
            return {clamp01(lab[0] / 100.0f), clamp01((lab[1] + 128.0f) / 255.0f),
                    clamp01((lab[2] + 128.0f) / 255.0f)};
        }
        case PreRenderColorSpace::YCrCb: {
            const Vec3f ycc = rgb_to_ycbcr(packed);  // Y, Cb, Cr
            return {clamp01(ycc[0]), clamp01(ycc[2] + 0.5f), clamp01(ycc[1] + 0.5f)};
        }
        case PreRenderColorSpace::Xyz: {
            const Vec3f xyz = rgb_to_xyz(packed);
            const Vec3f w = srgb_ref_white();
            return {clamp01(xyz[0] / w[0]), clamp01(xyz[1] / w[1]), clamp01(xyz[2] / w[2])};
        }
    }
    return {r / 255.0f, g / 255.0f, b / 255.0f};
}

inline std::size_t source_index(ChannelSource c) noexcept {
    switch (c) {
        case ChannelSource::Red: return 0;
        case ChannelSource::Green: return 1;
        case ChannelSource::Blue: return 2;
    }
    return 0;
}

void route_channels(std::vector<Rgbf>& px, const PreRenderColorSettings& s) noexcept {
    const std::size_t src[3] = {source_index(s.out_r_source), source_index(s.out_g_source),
                                source_index(s.out_b_source)};
    const bool zero[3] = {s.zero_red, s.zero_green, s.zero_blue};
    const float gain[3] = {std::max(s.red_gain, 0.0f), std::max(s.green_gain, 0.0f),
                           std::max(s.blue_gain, 0.0f)};
    each_pixel(px, [&](Rgbf& p) {
        const Rgbf in = p;  // all sources read before any channel is rewritten
        for (int c = 0; c < 3; ++c) p[c] = clamp01((zero[c] ? 0.0f : in[src[c]]) * gain[c]);
    });
}

void white_balance(std::vector<Rgbf>& px, const PreRenderColorSettings& s) noexcept {
    const float t = clampf(s.white_balance_temperature, -1.0f, 1.0f);
    const float n = clampf(s.white_balance_tint, -1.0f, 1.0f);
    if (std::fabs(t) <= 0.0001f && std::fabs(n) <= 0.0001f) return;
    const float gain[3] = {1.0f + 0.3f * t - 0.08f * n, 1.0f + 0.22f * n,
                           1.0f - 0.3f * t - 0.08f * n};
    each_pixel(px, [&](Rgbf& p) {
        for (int c = 0; c < 3; ++c) p[c] = clamp01(p[c] * gain[c]);
    });
}

void levels(std::vector<Rgbf>& px, const PreRenderColorSettings& s) noexcept {
    const float black = clampf(s.black_level, 0.0f, 0.99f);
    const float white = clampf(s.white_level, black + 0.01f, 1.0f);
    const float range = std::max(white - black, 0.01f);
    each_pixel(px, [&](Rgbf& p) {
        for (auto& c : p) c = clamp01((c - black) / range);
    });
}

void contrast_brightness_gamma(std::vector<Rgbf>& px, const PreRenderColorSettings& s) noexcept {
    const float contrast = std::max(s.contrast, 0.0f);
    const float b = clampf(s.brightness, -1.0f, 1.0f);
    const bool lift = std::fabs(b) > 0.0001f;
    const float inv_g = 1.0f / clampf(s.gamma, 0.2f, 5.0f);
    const bool curve = inv_g != 1.0f;  // pow(v, 1) is v exactly
    each_pixel(px, [&](Rgbf& p) {
        for (auto& c : p) {
            float v = clamp01((c - 0.5f) * contrast + 0.5f);
            if (lift) {
                const float d = 2.0f * v - 1.0f;
                v = clamp01(v + 0.5f * b * (1.0f - d * d));
            }
            c = curve ? std::pow(v, inv_g) : v;
        }
    });
}

void histogram_equalize(std::vector<Rgbf>& px) noexcept {
    Histogram hist{};
    const auto bins = std::make_unique_for_overwrite<uint8_t[]>(px.size());
    each_index(px.size(), [&](std::size_t i) { bins[i] = static_cast<uint8_t>(luma_bin(pixel_luma(px[i]))); });
    for (std::size_t i = 0; i < px.size(); ++i) ++hist[bins[i]];
    const MapTable map = equalize_table(hist, px.size());
    each_index(px.size(), [&](std::size_t i) { px[i] = scale_pixel_to_luma(px[i], map[bins[i]]); });
}

// Contrast-limited equalisation per tile, tiles not interpolated with their neighbours.
void clahe(std::vector<Rgbf>& px, std::size_t width, std::size_t height, float strength) {
    const float s = std::min(strength, 1.0f);
    std::vector<float> lum = luma_list(px);
    const std::size_t cols = std::min<std::size_t>(width, 8), rows = std::min<std::size_t>(height, 8);
    // Tiles cover disjoint pixels and are not interpolated, so they run side by side.
    parallel_blocks<std::size_t>(rows * cols, 1, [&](std::size_t t0, std::size_t t1) {
        for (std::size_t tile = t0; tile < t1; ++tile) {
            const std::size_t j = tile / cols, i = tile % cols;
            const std::size_t y0 = j * height / rows;
            const std::size_t y1 = std::min(std::max((j + 1) * height / rows, y0 + 1), height);
            const std::size_t x0 = i * width / cols;
            const std::size_t x1 = std::min(std::max((i + 1) * width / cols, x0 + 1), width);
            Histogram hist{};
            for (std::size_t y = y0; y < y1; ++y)
                for (std::size_t x = x0; x < x1; ++x) ++hist[luma_bin(lum[y * width + x])];
            const uint64_t n = std::max<uint64_t>((y1 - y0) * (x1 - x0), 1);
            const uint64_t limit = sat_cast<uint64_t>(
                std::max(static_cast<float>(n) / 256.0f * (1.0f + 5.0f * s), 1.0f));
            uint64_t excess = 0;
            for (auto& c : hist)
                if (c > limit) {
                    excess += c - limit;
                    c = limit;
                }
            for (std::size_t b = 0; b < 256; ++b) hist[b] += excess / 256 + (b < excess % 256 ? 1 : 0);
            const MapTable map = equalize_table(hist, n);
            for (std::size_t y = y0; y < y1; ++y)
                for (std::size_t x = x0; x < x1; ++x) {
                    float& l = lum[y * width + x];
                    l = s * map[luma_bin(l)] + (1.0f - s) * l;
                }
        }
    });
    each_index(px.size(), [&](std::size_t i) { px[i] = scale_pixel_to_luma(px[i], lum[i]); });
}

void clarity(std::vector<Rgbf>& px, int32_t w, int32_t h, float k) {
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<float> lum(n);
    each_index(n, [&](std::size_t i) { lum[i] = pixel_luma(px[i]); });
    const int32_t radius = round_sat<int32_t>(3.0f * k + 1.0f);
    const FloatMap blurred = box_blur(lum, w, h, radius);
    if (blurred.size() < n) return;
    each_index(n, [&](std::size_t i) {
        const float gain = (lum[i] - blurred[i]) * 0.75f * k;
        for (auto& c : px[i]) c = clamp01(c + gain);
    });
}

void hue_sat_value(std::vector<Rgbf>& px, const PreRenderColorSettings& s) noexcept {
    const float rot = s.hue_rotate_deg / 360.0f;
    const float sat = std::max(s.saturation, 0.0f), val = std::max(s.value, 0.0f);
    each_pixel(px, [&](Rgbf& p) {
        Vec3f hsv = rgb_to_hsv(p);
        float h = std::fmod(hsv[0] + rot, 1.0f);
        if (h < 0.0f) h += 1.0f;
        p = hsv_to_rgb(h, clamp01(hsv[1] * sat), clamp01(hsv[2] * val));
    });
}

void vibrance(std::vector<Rgbf>& px, float v) noexcept {
    each_pixel(px, [&](Rgbf& p) {
        const Vec3f hsv = rgb_to_hsv(p);
        p = hsv_to_rgb(hsv[0], clamp01(hsv[1] + (1.0f - hsv[1]) * v * 0.6f), hsv[2]);
    });
}

void edge_saturation_damp(std::vector<Rgbf>& px, int32_t w, int32_t h, float k) {
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<float> lum(n);
    each_index(n, [&](std::size_t i) { lum[i] = pixel_luma(px[i]); });
    // Reads the luma list only, so rows are independent.
    parallel_rows(h, [&](int32_t y0, int32_t y1) {
        for (int32_t y = y0; y < y1; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const float gx = std::fabs(sample_map(lum, w, h, x + 1, y) - sample_map(lum, w, h, x - 1, y));
                const float gy = std::fabs(sample_map(lum, w, h, x, y + 1) - sample_map(lum, w, h, x, y - 1));
                const float g = (gx + gy) * 0.5f * 1.4f;
                const float d = clamp01(clamp01(g) * k);
                Rgbf& p = px[pixel_index(w, h, x, y)];
                const Vec3f hsv = rgb_to_hsv(p);
                p = hsv_to_rgb(hsv[0], clamp01((1.0f - d) * hsv[1]), hsv[2]);
            }
    });
}

// Shortest angular distance in degrees between a hue in turns and a hue in degrees.
inline float hue_distance(float hue_turns, float deg) noexcept {
    float d = std::fmod(std::fabs(hue_turns * 360.0f - deg), 360.0f);
    if (d > 180.0f) d = 360.0f - d;
    return d;
}

void color_mask(std::vector<Rgbf>& px, const PreRenderColorSettings& s) noexcept {
    const float width = clampf(s.color_mask_width_deg, 0.0f, 180.0f);
    each_pixel(px, [&](Rgbf& p) {
        const Vec3f hsv = rgb_to_hsv(p);
        if (hue_distance(hsv[0], s.color_mask_hue_deg) > width) {
            const float l = pixel_luma(p);
            p = {l, l, l};
        }
    });
}

void color_replace(std::vector<Rgbf>& px, const PreRenderColorSettings& s) noexcept {
    const float width = clampf(s.color_replace_width_deg, 0.0f, 180.0f);
    const float strength = clamp01(s.color_replace_strength);
    const float target = s.color_replace_to_hue_deg / 360.0f;
    each_pixel(px, [&](Rgbf& p) {
        const Vec3f hsv = rgb_to_hsv(p);
        const float d = hue_distance(hsv[0], s.color_replace_from_hue_deg);
        if (d > width) return;
        const float w = clamp01((1.0f - d / std::max(width, 0.001f)) * strength);
        float step = std::fmod(target - hsv[0], 1.0f);
        if (step < 0.0f) step += 1.0f;
        if (step > 0.5f) step -= 1.0f;
        float h = std::fmod(hsv[0] + w * step, 1.0f);
        if (h < 0.0f) h += 1.0f;
        p = hsv_to_rgb(h, hsv[1], hsv[2]);
    });
}

void per_pixel_looks(std::vector<Rgbf>& px, const PreRenderColorSettings& s) noexcept {
    const bool sepia = s.sepia > 0.0f;
    const float sepia_t = std::min(s.sepia, 1.0f);
    const bool tint = s.grayscale_tint_strength > 0.0f;
    const float tint_t = std::min(s.grayscale_tint_strength, 1.0f);
    const float tint_hue = turns(s.grayscale_tint_hue_deg);
    const bool colorize = s.colorize_strength > 0.0f;
    const float colorize_t = std::min(s.colorize_strength, 1.0f);
    Rgbf dark{}, light{};
    for (int c = 0; c < 3; ++c) {
        dark[c] = s.colorize_dark[c] / 255.0f;
        light[c] = s.colorize_light[c] / 255.0f;
    }
    const bool posterize = s.posterize_levels >= 2;
    const float steps = static_cast<float>(s.posterize_levels) - 1.0f;
    const float solarize_t = clamp01(s.solarize_threshold);

    each_pixel(px, [&](Rgbf& p) {
        if (s.invert)
            for (auto& c : p) c = 1.0f - c;
        if (sepia) {
            const float r = p[0], g = p[1], b = p[2];
            const Rgbf t{clamp01(0.393f * r + 0.769f * g + 0.189f * b),
                         clamp01(0.349f * r + 0.686f * g + 0.168f * b),
                         clamp01(0.272f * r + 0.534f * g + 0.131f * b)};
            p = blend_rgb(p, t, sepia_t);
        }
        if (tint) p = blend_rgb(p, hsv_to_rgb(tint_hue, 0.85f, pixel_luma(p)), tint_t);
        if (colorize) {
            const float l = pixel_luma(p);
            Rgbf t{};
            for (int c = 0; c < 3; ++c) t[c] = dark[c] * (1.0f - l) + light[c] * l;
            p = blend_rgb(p, t, colorize_t);
        }
        if (posterize)
            for (auto& c : p) c = clamp01(round_half_away(c * steps) / steps);
        if (solarize_t > 0.0f && pixel_luma(p) >= solarize_t)
            for (auto& c : p) c = 1.0f - c;
    });
}

void split_toning(std::vector<Rgbf>& px, const PreRenderColorSettings& s) noexcept {
    const float sa = clampf(s.shadows_amount, -1.0f, 1.0f);
    const float ma = clampf(s.midtones_amount, -1.0f, 1.0f);
    const float ha = clampf(s.highlights_amount, -1.0f, 1.0f);
    each_pixel(px, [&](Rgbf& p) {
        const float l = pixel_luma(p);
        const float ws = clamp01((0.45f - l) / 0.45f) * sa;
        const float wm = clamp01(1.0f - std::fabs(l - 0.5f) / 0.35f) * ma;
        const float wh = clamp01((l - 0.55f) / 0.45f) * ha;
        p = grade_toward_hue(p, s.shadows_hue_deg, ws);
        p = grade_toward_hue(p, s.midtones_hue_deg, wm);
        p = grade_toward_hue(p, s.highlights_hue_deg, wh);
    });
}

void soft_clip(std::vector<Rgbf>& px, float k) noexcept {
    each_pixel(px, [&](Rgbf& p) {
        for (auto& c : p) {
            const float v = clamp01(c);
            c = clamp01((1.0f - k) * v + k * 1.25f * v / (v + 0.25f));
        }
    });
}

}  // namespace

Rgbf scale_pixel_to_luma(const Rgbf& pixel, float target) noexcept {
    const float t = clamp01(target);
    const float l = pixel_luma(pixel);
    if (!(l > 0.0001f)) return {t, t, t};
    return {clamp01(pixel[0] * t / l), clamp01(pixel[1] * t / l), clamp01(pixel[2] * t / l)};
}

void apply_shadow_highlight_recovery(std::span<Rgbf> pixels, float shadows, float highlights) noexcept {
    const bool lift = shadows > 0.0f, pull = highlights > 0.0f;
    if (!lift && !pull) return;
    each_pixel(pixels, [&](Rgbf& p) {
        const float l = pixel_luma(p);
        if (lift) {
            const float d = std::pow(1.0f - l, 1.35f) * shadows * 0.55f;
            for (auto& c : p) c = clamp01(c + d);
        }
        if (pull) {
            const float d = std::pow(l, 1.45f) * highlights * 0.45f;
            for (auto& c : p) c = clamp01(c - d);
        }
    });
}

Rgbf grade_toward_hue(const Rgbf& pixel, float hue_deg, float amount) noexcept {
    if (!(std::fabs(amount) > 0.0001f)) return pixel;
    if (amount > 0.0f)
        return blend_rgb(pixel, hsv_to_rgb(turns(hue_deg), 0.6f, 1.0f), std::min(amount, 1.0f) * 0.35f);
    return blend_rgb(pixel, Rgbf{0.0f, 0.0f, 0.0f}, std::min(-amount, 1.0f) * 0.25f);
}

bool pre_render_colors_active(const PreRenderColorSettings& settings) {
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
    if (width != 0 && height > kMax / width) return;
    const std::size_t area = width * height;
    if (area > kMax / 4 || rgba.size() < area * 4) return;

    const PreRenderColorSettings s = with_nan_as_default(settings);
    const std::size_t n = rgba.size() / 4;
    // Neighbourhood steps index the first width*height pixels as an image.
    int32_t w = 0, h = 0;
    const bool image = area > 0 && width <= INT32_MAX && height <= INT32_MAX;
    if (image) {
        w = static_cast<int32_t>(width);
        h = static_cast<int32_t>(height);
    }

    std::vector<Rgbf> px(n);
    each_index(n, [&](std::size_t i) {
        const uint8_t* p = rgba.data() + i * 4;
        px[i] = view_pixel(p[0], p[1], p[2], s);
    });
    route_channels(px, s);
    white_balance(px, s);
    levels(px, s);
    contrast_brightness_gamma(px, s);
    if (is_cancelled(cancel)) return;
    if (s.histogram_equalization && n > 0) histogram_equalize(px);
    if (s.clahe_strength > 0.0f && n > 0) clahe(px, image ? width : 0, image ? height : 0, s.clahe_strength);
    if (is_cancelled(cancel)) return;
    if (s.shadow_recovery > 0.0f || s.highlight_recovery > 0.0f)
        apply_shadow_highlight_recovery(px, clamp01(s.shadow_recovery), clamp01(s.highlight_recovery));
    if (s.clarity > 0.0f) {
        const float k = std::min(s.clarity, 1.0f);
        if (k > 0.0001f && image) clarity(px, w, h, k);
    }
    if (is_cancelled(cancel)) return;
    if (!(std::fabs(s.hue_rotate_deg) <= 0.0001f && std::fabs(s.saturation - 1.0f) <= 0.0001f &&
          std::fabs(s.value - 1.0f) <= 0.0001f))
        hue_sat_value(px, s);
    if (s.vibrance > 0.0f) {
        const float v = std::min(s.vibrance, 2.0f);
        if (v > 0.0001f) vibrance(px, v);
    }
    if (s.edge_saturation_damp > 0.0f) {
        const float k = std::min(s.edge_saturation_damp, 1.0f);
        if (k > 0.0001f && image) edge_saturation_damp(px, w, h, k);
    }
    if (is_cancelled(cancel)) return;
    if (s.color_mask_enabled) color_mask(px, s);
    if (s.color_replace_enabled) color_replace(px, s);
    per_pixel_looks(px, s);
    if (!(std::fabs(s.shadows_amount) <= 0.0001f && std::fabs(s.midtones_amount) <= 0.0001f &&
          std::fabs(s.highlights_amount) <= 0.0001f))
        split_toning(px, s);
    if (s.soft_clip > 0.0f) {
        const float k = std::min(s.soft_clip, 1.0f);
        if (k > 0.0001f) soft_clip(px, k);
    }
    if (is_cancelled(cancel)) return;
    if (s.quantize_colors >= 2) {
        quantize_working_copy(px, width, height, s, cancel);
        if (is_cancelled(cancel)) return;
    }
    each_index(n, [&](std::size_t i) {
        for (int c = 0; c < 3; ++c) rgba[i * 4 + c] = unit_to_byte(clamp01(px[i][c]));
    });
}

}  // namespace tazu
