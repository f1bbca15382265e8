// Mapping of an 8-bit image onto a palette, shared by the quantisers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "effects/quantize.hpp"

namespace tazu {

// Palette index per pixel of a W x H image (image.size() >= W*H, palette non-empty).
// error_scale multiplies the diffused error (1 for the published kernels).
std::vector<uint16_t> dither_indices(std::span<const Rgb8> image, std::size_t width,
                                     std::size_t height, std::span<const Rgb8> palette,
                                     QuantizationDither dither, float error_scale = 1.0f);

}  // namespace tazu
