#include "effects/source_steps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "settings/num.hpp"

namespace tazu {

namespace {

// Integer part of a channel already clamped to 0..255 (truncation, not rounding).
uint8_t trunc_byte(float v) noexcept { return sat_cast<uint8_t>(clampf(v, 0.0f, 255.0f)); }

// Multiplies every pixel's channels by target/L, where target = tone(L, blurred L).
template <typename Tone>
void luma_gain_pass(int32_t w, int32_t h, std::span<uint8_t> rgba, int32_t radius, Tone tone) {
    const FloatMap L = luma_map_rgba(w, h, rgba);
    const FloatMap B = box_blur(L, w, h, radius);
    for (std::size_t i = 0; i < L.size(); ++i) {
        const float target = tone(L[i], B[i]);
        const float gain = L[i] > 0.001f ? target / L[i] : 1.0f;
        uint8_t* p = rgba.data() + i * 4;
        for (int c = 0; c < 3; ++c) p[c] = trunc_byte(static_cast<float>(p[c]) * gain);
    }
}

}  // namespace

void apply_edge_outline(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                        EdgeMode mode, float strength) {
    int32_t w = 0, h = 0;
    if (!rgba_dims(width, height, rgba.size(), w, h)) return;
    const float e = clampf(strength, 0.0f, 2.0f);
    if (mode == EdgeMode::None || !(e > 0.0f)) return;
    const FloatMap E = edge_map_rgba(w, h, rgba, mode);
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    if (E.size() < n) return;

    float sum = 0.0f, sum_sq = 0.0f;
    for (float v : E) {
        sum += v;
        sum_sq += v * v;
    }
    const float m = sum / static_cast<float>(std::max<std::size_t>(E.size(), 1));
    const float var = sum_sq / static_cast<float>(E.size()) - m * m;
    const float sd = std::sqrt(std::max(var, 0.0f));
    const float t = clampf(m + 1.55f * sd, 0.4f, 0.96f);

    FloatMap S(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
        if (E[i] > t) S[i] = std::pow(clamp01((E[i] - t) / std::max(1.0f - t, 0.001f)), 1.22f);

    // Keep only pixels with at least two strong neighbours (clamped positions).
    FloatMap K(n, 0.0f);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            if (!(S[i] > 0.0f)) continue;
            int strong = 0;
            for (int32_t dy = -1; dy <= 1; ++dy)
                for (int32_t dx = -1; dx <= 1; ++dx)
                    if ((dx != 0 || dy != 0) && sample_map(S, w, h, x + dx, y + dy) > 0.0f)
                        ++strong;
            if (strong >= 2) K[i] = S[i];
        }
    }

    FloatMap D(n, 0.0f);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            const float k = K[static_cast<std::size_t>(y) * w + x];
            if (!(k > 0.0f)) continue;
            for (int32_t dy = -1; dy <= 1; ++dy) {
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    const int taxi = std::abs(dx) + std::abs(dy);
                    const float f = taxi == 0 ? 1.0f : (taxi == 1 ? 0.74f : 0.48f);
                    float& d = D[pixel_index(w, h, x + dx, y + dy)];
                    d = std::max(d, k * f);
                }
            }
        }
    }

    for (std::size_t i = 0; i < n; ++i) {
        const float a = clamp01(D[i] * 0.88f * e);
        if (!(a > 0.0f)) continue;
        const float keep = 1.0f - std::pow(a, 0.95f);
        uint8_t* p = rgba.data() + i * 4;
        for (int c = 0; c < 3; ++c) p[c] = to_byte(static_cast<float>(p[c]) * keep);
    }
}

void apply_edge_enhance(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                        float amount) {
    int32_t w = 0, h = 0;
    if (!rgba_dims(width, height, rgba.size(), w, h)) return;
    if (!(amount > 0.0f)) return;
    // Bounded so that 2*g*(L-B) stays finite: an infinite amount would give inf*0 = NaN on
    // flat areas.
    const float g = std::min(amount, std::numeric_limits<float>::max() / 4.0f);
    luma_gain_pass(w, h, rgba, 2,
                   [g](float l, float b) { return clamp01(l + 2.0f * g * (l - b)); });
}

void apply_artistic_mode(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                         ArtisticMode mode, bool use_dithering) {
    int32_t w = 0, h = 0;
    if (!rgba_dims(width, height, rgba.size(), w, h)) return;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    switch (mode) {
        case ArtisticMode::LogoText:
            for (std::size_t i = 0; i < n; ++i)
                for (int c = 0; c < 3; ++c) {
                    uint8_t& v = rgba[i * 4 + c];
                    v = to_byte(std::round(static_cast<float>(v) / 85.0f) * 85.0f);
                }
            break;
        case ArtisticMode::Photo:
            if (use_dithering) apply_floyd_steinberg_dither(width, height, rgba);
            break;
        case ArtisticMode::Scene:
            luma_gain_pass(w, h, rgba, 3, [](float l, float b) { return 0.7f * l + 0.3f * b; });
            break;
        case ArtisticMode::LineArt:
            for (std::size_t i = 0; i < n; ++i)
                for (int c = 0; c < 3; ++c) {
                    uint8_t& v = rgba[i * 4 + c];
                    const float s = clamp01((static_cast<float>(v) / 255.0f - 0.5f) * 1.3f + 0.5f);
                    v = trunc_byte(s * 255.0f);
                }
            break;
        default:
            break;
    }
}

void apply_floyd_steinberg_dither(std::size_t width, std::size_t height, std::span<uint8_t> rgba) {
    int32_t w = 0, h = 0;
    if (!rgba_dims(width, height, rgba.size(), w, h)) return;
    const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    std::vector<Rgbf> buf(n);
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) buf[i][c] = static_cast<float>(rgba[i * 4 + c]);

    struct Push {
        int32_t dx, dy;
        float weight;
    };
    static constexpr Push pushes[4] = {
        {1, 0, 0.4375f}, {-1, 1, 0.1875f}, {0, 1, 0.3125f}, {1, 1, 0.0625f}};
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            Rgbf& px = buf[static_cast<std::size_t>(y) * w + x];
            Rgbf err;
            for (int c = 0; c < 3; ++c) {
                const float old = px[c];
                const float nw = std::round(old / 255.0f * 7.0f) / 7.0f * 255.0f;
                px[c] = nw;
                err[c] = old - nw;
            }
            for (const Push& p : pushes) {
                const int32_t nx = x + p.dx, ny = y + p.dy;
                if (nx < 0 || nx >= w || ny >= h) continue;
                Rgbf& q = buf[static_cast<std::size_t>(ny) * w + nx];
                for (int c = 0; c < 3; ++c) q[c] = clampf(q[c] + err[c] * p.weight, 0.0f, 255.0f);
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) rgba[i * 4 + c] = trunc_byte(buf[i][c]);
}

void apply_edge_outline(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                        const GeometricScanSettings& s) {
    apply_edge_outline(width, height, rgba, s.edge_mode, s.edge_outline_strength);
}
void apply_edge_enhance(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                        const GeometricScanSettings& s) {
    apply_edge_enhance(width, height, rgba, s.edge_enhance);
}
void apply_artistic_mode(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                         const GeometricScanSettings& s) {
    apply_artistic_mode(width, height, rgba, s.artistic_mode, s.use_artistic_dithering);
}
}  // namespace tazu
