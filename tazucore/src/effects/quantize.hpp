// Palette quantisation of the colour stage's float working copy: the own k-means,
// a histogram quantiser with k-means refinement, Wu's quantiser in Oklab with the
// dithers onto its palette, and spatial colour quantisation by annealing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "settings/enums.hpp"
#include "settings/records.hpp"
#include "settings/types.hpp"

namespace tazu {

using Rgb8 = std::array<uint8_t, 3>;

// Index of the centre with the smallest rgb_distance; first of equal wins; 0 when empty.
std::size_t nearest_center_index(const Rgbf& pixel, std::span<const Rgbf> centres) noexcept;

// Reduces the working copy in place to at most k colours (nothing for colors < 2 or
// pixels.size() <= k). Every failure, and a raised cancel flag, leaves it unchanged.
void apply_quantization(std::span<Rgbf> pixels, std::size_t width, std::size_t height,
                        uint8_t colors, QuantizationMethod method, QuantizationDither dither,
                        const CancelFlag* cancel = nullptr);
// The same with quantize_colors, quantize_method and quantize_dither of the settings.
void quantize_working_copy(std::span<Rgbf> pixels, std::size_t width, std::size_t height,
                           const PreRenderColorSettings& s, const CancelFlag* cancel = nullptr);

// ---- The quantisers on their own (exposed for tests and benchmarks) ----

// Wu's quantiser on Oklab with 32 bins per axis: at most k colours (empty for no pixels).
std::vector<Rgb8> wu_quantize(std::span<const Rgb8> pixels, std::size_t k);

// Maps a W x H 8-bit image onto a palette with the given dither (None: nearest colour).
std::vector<Rgb8> dither_to_palette(std::span<const Rgb8> image, std::size_t width,
                                    std::size_t height, std::span<const Rgb8> palette,
                                    QuantizationDither dither);

struct IndexedImage {
    std::vector<Rgb8> palette;
    std::vector<uint16_t> indices;  // one per pixel
};

// Histogram quantiser with 8 rounds of k-means in a weighted gamma space; dither None,
// Ordered2x2 or FloydSteinberg (error factor 0.8); other values act as None.
IndexedImage cluster_refine_quantize(std::span<const Rgb8> pixels, std::size_t width,
                                     std::size_t k, QuantizationDither dither);

struct SpatialResult {
    std::vector<Rgbf> palette;
    std::vector<uint16_t> indices;  // one per pixel, W x H
    std::string error;              // non-empty on failure
};

// Spatial colour quantisation by deterministic annealing on a 3x3 filter whose spread
// is the dithering level (which must be greater than 0).
SpatialResult spatial_quantize(std::span<const Rgbf> image, std::size_t width,
                               std::size_t height, std::size_t k, float dithering_level,
                               const CancelFlag* cancel = nullptr);

// Dithering level used for Spatial with dither None: small enough that the 3x3 filter is
// all but a single tap, so the annealing quantises without spreading error.
inline constexpr float SPATIAL_UNDITHERED_LEVEL = 0.25f;

}  // namespace tazu
