// Colour arithmetic of the conversion library: colour-space conversions, colour
// differences, the metric switch and the palette search. Every function is pure
// except for reading COLORSPACE_CORRECTED and two tables built once on first use.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "settings/types.hpp"
#include "settings/enums.hpp"
#include "settings/palette.hpp"

namespace tazu {

// Three floats in the order named by their space (XYZ, Lab, Luv, Oklab, Okhsv, YCbCr, HSV).
using Vec3f = std::array<float, 3>;
// Row-major 3x3 matrix.
using Mat3f = std::array<float, 9>;

// ---- Packed colours ---------------------------------------------------------

constexpr PackedColor pack_rgb(uint8_t r, uint8_t g, uint8_t b) noexcept {
    return PackedColor(r) | (PackedColor(g) << 8) | (PackedColor(b) << 16);
}
constexpr uint8_t red_of(PackedColor c) noexcept { return uint8_t(c & 0xFF); }
constexpr uint8_t green_of(PackedColor c) noexcept { return uint8_t((c >> 8) & 0xFF); }
constexpr uint8_t blue_of(PackedColor c) noexcept { return uint8_t((c >> 16) & 0xFF); }

// A float channel (nominally 0..1) to a byte: NaN and anything not above 0 give 0, then clamp to
// 1, x255 and round half away from zero. Without branches: every sample of every cell passes here.
inline uint8_t unit_channel_byte(float v) noexcept {
    const float c = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    const float x = c * 255.0f;
    const int t = static_cast<int>(x);  // x is in 0..255: truncation is exact, x - t too
    return static_cast<uint8_t>(t + (x - static_cast<float>(t) >= 0.5f ? 1 : 0));
}

// A float sample (nominally 0..1) to a packed colour: clamp, x255, round half away, NaN to 0.
// The three channels at once where the vector unit allows: the same operations lane by lane (max
// gives its second operand, 0, for a NaN).
inline PackedColor pack_unit_rgb(const Rgbf& c) noexcept {
#if defined(__SSE2__)
    const __m128 v = _mm_min_ps(_mm_max_ps(_mm_setr_ps(c[0], c[1], c[2], 0.0f), _mm_setzero_ps()), _mm_set1_ps(1.0f));
    const __m128 x = _mm_mul_ps(v, _mm_set1_ps(255.0f));
    const __m128i t = _mm_cvttps_epi32(x);
    const __m128 up = _mm_cmpge_ps(_mm_sub_ps(x, _mm_cvtepi32_ps(t)), _mm_set1_ps(0.5f));
    const __m128i r = _mm_sub_epi32(t, _mm_castps_si128(up));  // true lanes are -1
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(r, r), _mm_setzero_si128());
    return static_cast<PackedColor>(_mm_cvtsi128_si32(bytes)) & 0xFFFFFFu;
#else
    return pack_rgb(unit_channel_byte(c[0]), unit_channel_byte(c[1]), unit_channel_byte(c[2]));
#endif
}

// ---- Process-wide colour-math switch ------------------------------------------

// True selects the corrected colour math, false the legacy formulas. Written before
// the pool threads of a conversion start; read relaxed.
extern std::atomic<bool> COLORSPACE_CORRECTED;
inline bool colorspace_corrected() noexcept {
    return COLORSPACE_CORRECTED.load(std::memory_order_relaxed);
}
inline void set_colorspace_corrected(bool on) noexcept {
    COLORSPACE_CORRECTED.store(on, std::memory_order_relaxed);
}

// ---- Small colour functions -------------------------------------------------------

float luma(PackedColor c) noexcept;                          // 0..255, not clamped
float pixel_luma(const Rgbf& c) noexcept;                    // clamped to 0..1
float weighted_rgb_sq(PackedColor a, PackedColor b) noexcept;
float rgb_sq(PackedColor a, PackedColor b) noexcept;
float rgb_distance(const Rgbf& a, const Rgbf& b) noexcept;
inline Rgbf blend_rgb(const Rgbf& a, const Rgbf& b, float t) noexcept {
    t = t < 0.0f ? 0.0f : (1.0f < t ? 1.0f : t);  // std::clamp: NaN stays NaN
    return {a[0] * (1.0f - t) + b[0] * t, a[1] * (1.0f - t) + b[1] * t, a[2] * (1.0f - t) + b[2] * t};
}

// ---- Conversions --------------------------------------------------------------------

float srgb_u8_to_linear_legacy(uint8_t channel) noexcept;
// The sRGB transfer function (IEC 61966-2-1), encoded 0..1 to linear light.
float srgb_decode(float x) noexcept;
float lab_f_legacy(float t) noexcept;

Vec3f rgb_to_xyz(PackedColor c) noexcept;         // white Y = 100 corrected, Y = 1 legacy
Vec3f rgb_to_xyz_legacy(PackedColor c) noexcept;  // 0..1 scale
Vec3f srgb_ref_white() noexcept;                  // X 95.04559, Y 100, Z 108.90577
const Mat3f& srgb_to_xyz_matrix() noexcept;       // the corrected path's matrix

Vec3f rgb_to_lab(PackedColor c) noexcept;
Vec3f rgb_to_luv(PackedColor c) noexcept;
Vec3f rgb_to_oklab(PackedColor c) noexcept;
Vec3f rgb_to_okhsv(PackedColor c) noexcept;  // hue in turns in (-0.5, 0.5]
Vec3f rgb_to_ycbcr(PackedColor c) noexcept;
Vec3f rgb_to_hsv_f32(PackedColor c) noexcept;  // hue in [-1/6, 5/6), not wrapped
Vec3f rgb_to_hsv(const Rgbf& c) noexcept;      // hue in [0, 1)
Rgbf hsv_to_rgb(float h, float s, float v) noexcept;

// ---- Colour differences ---------------------------------------------------------------

float delta_e94(const Vec3f& reference, const Vec3f& other) noexcept;
float delta_e2000(const Vec3f& lab1, const Vec3f& lab2) noexcept;
float ciede2000_sq(PackedColor a, PackedColor b) noexcept;
float oklab_euclidean_sq(PackedColor a, PackedColor b) noexcept;  // the root is taken

// ---- Colour families -------------------------------------------------------------------

// Order matches ColorMetric::Red .. ColorMetric::Gray (discriminants 13 .. 20).
enum class ColorFamily : uint8_t { Red, Green, Blue, Cyan, Magenta, Yellow, Amber, Gray };

ColorFamily detect_color_family(PackedColor c) noexcept;
PackedColor rgb_to_color_family(PackedColor c, ColorFamily family) noexcept;

// ---- Metric switch and palette search --------------------------------------------------

// Sample first, candidate second (several metrics are asymmetric); smaller is nearer.
float color_metric_distance_rgb(PackedColor sample, PackedColor candidate, ColorMetric metric) noexcept;

// The `index` field of the nearest entry; first of equal minima wins, NaN never wins,
// an empty palette gives 0.
std::size_t nearest_palette_index(const Rgbf& sample, std::span<const PaletteEntry> palette,
                                  ColorMetric metric) noexcept;

// Whatever a metric needs of one colour, converted once.
struct MetricFeatures {
    PackedColor rgb = 0;
    float luma = 0.0f;
    Vec3f space{};      // Lab, Luv, Oklab, Okhsv or YCbCr, by metric
    float chroma = 0.0f;  // Lab chroma, for the CIEDE2000 metrics
    Vec3f hsv{};        // rgb_to_hsv_f32, for the hue-aware metrics
    PackedColor tinted = 0;  // rgb_to_color_family for the family metrics
    ColorFamily family = ColorFamily::Gray;
};
MetricFeatures metric_features(PackedColor c, ColorMetric metric) noexcept;
// Same value as color_metric_distance_rgb of the two colours the features came from.
float metric_distance(const MetricFeatures& sample, const MetricFeatures& candidate,
                      ColorMetric metric) noexcept;

// A palette converted once for one metric, for the per-sample searches of a conversion.
// nearest() gives exactly nearest_palette_index(sample, palette, metric). The RGB-distance
// metrics look up the few entries that can be nearest anywhere in the sample's block of colour
// space (worked out once per block); for the others exact repeats of a packed sample are
// answered from a small per-thread memo, and the slow metrics skip entries that provable lower
// bounds rule out. Build it after COLORSPACE_CORRECTED is set; if the flag changes afterwards
// the plain search is used for the metrics that read it.
class PreparedPalette {
public:
    PreparedPalette() = default;
    PreparedPalette(std::span<const PaletteEntry> palette, ColorMetric metric);

    std::size_t nearest(const Rgbf& sample) const noexcept { return nearest_packed(pack_unit_rgb(sample)); }
    // Inline for a block with one candidate, the common answer.
    std::size_t nearest_packed(PackedColor sample) const noexcept {
        if (block_lists_ != nullptr) {
            const uint16_t* list = block_lists_[block_of(sample)].load(std::memory_order_acquire);
            if (list != nullptr) {
                if (list[0] == 1) return entries_[list[1]].index;
                if (sub_blocks_) {
                    const uint16_t* sub = list + list[1 + list[0] + sub_block_of(sample)];
                    if (sub[0] == 1) return entries_[sub[1]].index;
                }
            }
        }
        return nearest_packed_other(sample);
    }

    ColorMetric metric() const noexcept { return metric_; }
    std::size_t size() const noexcept { return entries_.size(); }
    const std::vector<PaletteEntry>& entries() const noexcept { return entries_; }
    // True when searches go through the blocks of colour space: no answer is worth keeping.
    bool blocked() const noexcept { return blocks_ != nullptr; }

private:
    class BlockTable;
    // The block of 8 x 8 x 8 colours a packed colour falls in: red, green and blue's top five bits.
    static std::size_t block_of(PackedColor c) noexcept {
        return ((c >> 3) & 0x1Fu) | ((c >> 6) & 0x3E0u) | ((c >> 9) & 0x7C00u);
    }
    // Which of its block's eight 4 x 4 x 4 sub-blocks: bit 2 of red, green and blue.
    static std::size_t sub_block_of(PackedColor c) noexcept {
        return ((c >> 2) & 1u) | ((c >> 9) & 2u) | ((c >> 16) & 4u);
    }
    std::size_t nearest_packed_other(PackedColor sample) const noexcept;
    // One entry's Lab and luma, kept in ascending lightness for the CIEDE2000 and ΔE94 metrics.
    struct ByLightness {
        float L, a, b, chroma, luma;
        uint32_t pos;  // into entries_
        float plane_factor;  // of the first screen, for a sample whose hue is safely in 0°..180°
    };

    // One entry's bytes, kept in ascending green for AnsiReal.
    struct ByGreen {
        uint8_t r, g, b;
        uint32_t pos;  // into entries_
    };

    std::size_t search(PackedColor sample) const noexcept;
    std::size_t search_by_lightness(PackedColor sample, const MetricFeatures& s) const noexcept;
    std::size_t search_by_green(PackedColor sample, const MetricFeatures& s) const noexcept;
    std::size_t search_blocked(PackedColor sample) const noexcept;
    const uint16_t* block_candidates(std::size_t block) const;

    std::vector<PaletteEntry> entries_;
    std::vector<MetricFeatures> features_;
    std::vector<ByLightness> by_lightness_;  // empty unless the metric is CIEDE2000-based or ΔE94
    std::vector<ByGreen> by_green_;          // empty unless the metric is AnsiReal
    std::shared_ptr<BlockTable> blocks_;     // the RGB-distance metrics only
    const std::atomic<const uint16_t*>* block_lists_ = nullptr;  // blocks_'s lists, for the inline path
    bool sub_blocks_ = false;  // lists of several candidates carry their sub-blocks' lists
    ColorMetric metric_ = ColorMetric::None;
    bool corrected_ = true;
    uint64_t id_ = 0;  // distinguishes palettes in the per-thread memo
};

// ---- Output colour spaces (raster export) --------------------------------------------

// Matrices from linear sRGB to each target's linear RGB, built once from the standard
// primaries and whites (CAT02 adaptation where the white differs).
const Mat3f& linear_srgb_to_dci_p3_matrix() noexcept;   // DCI-P3 primaries, D65 white
const Mat3f& linear_srgb_to_acescg_matrix() noexcept;   // AP1, ACES white, CAT02
const Mat3f& linear_srgb_to_aces2065_matrix() noexcept; // AP0, ACES white, CAT02
// DCI-P3 D65 encoding: pure power 1/2.6 (negative input gives 0).
float dci_p3_encode(float linear) noexcept;
Vec3f mat3_mul(const Mat3f& m, const Vec3f& v) noexcept;

}  // namespace tazu
