// The tail of the effects stage: the 8-bit tone adjustment (exposure, contrast, gamma,
// level stretch with an automatic histogram stretch) and the 22 colour-grading looks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "effects/pixels.hpp"
#include "engine/color.hpp"
#include "settings/records.hpp"

namespace tazu {

// True when any tone operation would run.
bool tone_adjust_active(const PreRenderEffectsSettings& s) noexcept;
// True when a look is chosen with a positive strength.
bool color_look_active(const PreRenderEffectsSettings& s) noexcept;

// Both leave the buffer unchanged when it holds fewer than width*height*4 bytes.
void apply_tone_adjust(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                       const PreRenderEffectsSettings& s);
void apply_color_look(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                      const PreRenderEffectsSettings& s);

// The look's recipe at full strength, in place on RGBA8 pixels (every complete 4-byte group).
void apply_look_recipe(ColorLookPreset look, std::span<uint8_t> rgba);

}  // namespace tazu
