// Whole-image steps the render worker runs after the colour and effects stages:
// edge outline, edge enhance and the artistic modes (one of them a Floyd-Steinberg
// error diffusion). Each changes red, green and blue in place, never alpha, and does
// nothing unless width, height > 0 and the buffer holds width*height*4 bytes. A raised
// cancel flag stops each within a few rows, the image then being of no use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "effects/pixels.hpp"

#include "settings/records.hpp"

namespace tazu {

// Darkens strong, connected edges; strength is clamped to 0..2.
void apply_edge_outline(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                        EdgeMode mode, float strength, const CancelFlag* cancel = nullptr);
// Luminance sharpening by 2*amount*(L - blur(L)).
void apply_edge_enhance(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                        float amount, const CancelFlag* cancel = nullptr);
void apply_artistic_mode(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                         ArtisticMode mode, bool use_dithering, const CancelFlag* cancel = nullptr);
// Eight levels per channel, error pushed right and to the row below, no serpentine.
void apply_floyd_steinberg_dither(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                                  const CancelFlag* cancel = nullptr);

// The settings the three steps read, and whether any of them would change the image.
struct SourceStepSettings {
    EdgeMode edge_mode = EdgeMode::None;
    float edge_outline_strength = 0.0f;
    float edge_enhance = 0.0f;
    ArtisticMode artistic_mode = ArtisticMode::None;
    bool use_artistic_dithering = false;
    friend bool operator==(const SourceStepSettings&, const SourceStepSettings&) = default;
};
SourceStepSettings source_step_settings(const GeometricScanSettings& s) noexcept;
bool source_steps_active(const SourceStepSettings& s) noexcept;

// The three steps in order on a copy of `in`: the same bytes as copying it and running them.
// Empty when cancelled before the copy is made.
std::vector<uint8_t> source_steps_on_copy(std::size_t width, std::size_t height, std::span<const uint8_t> in,
                                          const GeometricScanSettings& s, const CancelFlag* cancel = nullptr);

void apply_edge_outline(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                        const GeometricScanSettings& s, const CancelFlag* cancel = nullptr);
void apply_edge_enhance(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                        const GeometricScanSettings& s, const CancelFlag* cancel = nullptr);
void apply_artistic_mode(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                         const GeometricScanSettings& s, const CancelFlag* cancel = nullptr);
}  // namespace tazu
