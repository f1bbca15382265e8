// The pre-render effects stage: up to 22 pixel effects on a float copy of the image in a
// fixed order, one write-back, then the 8-bit tone adjustment and colour look.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "settings/records.hpp"
#include "settings/types.hpp"

namespace tazu {

// True when any effect, tone or look setting would change the image.
bool pre_render_effects_active(const PreRenderEffectsSettings& s) noexcept;
// True when any of the float pixel effects would run (the tone and look steps aside).
bool pixel_effects_active(const PreRenderEffectsSettings& s) noexcept;

// Leaves the buffer unchanged when it is shorter than width*height*4, when nothing is
// active, or when `cancel` is raised before the write-back.
void apply_pre_render_effects(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                              const PreRenderEffectsSettings& settings,
                              const CancelFlag* cancel = nullptr);

// Classic four-window Kuwahara filter of an RGBA8 image (alpha copied). Exact integer
// window sums, so the cost per pixel does not grow with the radius. Empty result when
// the buffer is shorter than width*height*4 or cancelled.
std::vector<uint8_t> kuwahara_rgba(int32_t width, int32_t height, std::span<const uint8_t> rgba,
                                   int32_t radius, const CancelFlag* cancel = nullptr);

}  // namespace tazu
