// The pre-render colour stage: a float working copy of the image runs through a fixed
// chain of colour operations (view, routing, levels, tone, equalisation, CLAHE, recovery,
// clarity, HSV, vibrance, edge damp, mask and replace, per-pixel looks, split toning,
// soft clip, quantisation) and is written back once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "settings/records.hpp"
#include "settings/types.hpp"

namespace tazu {

// Rewrites red, green and blue of every complete 4-byte group; alpha stays. A buffer shorter
// than width*height*4 is left unchanged; so is everything when `cancel` is raised midway.
void apply_pre_render_color_space(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                                  const PreRenderColorSettings& settings,
                                  const CancelFlag* cancel = nullptr);

// False when the record (NaN fields read as their defaults, the load-time auto-normalise
// fields aside) equals the default record, under which the stage changes nothing.
bool pre_render_colors_active(const PreRenderColorSettings& settings);

// The stage's whole chain, run even for a neutral record.
void apply_pre_render_color_chain(std::size_t width, std::size_t height, std::span<uint8_t> rgba,
                                  const PreRenderColorSettings& settings,
                                  const CancelFlag* cancel = nullptr);

// Every channel scaled so the pixel's luma becomes `target` (grey when the luma is ~0).
Rgbf scale_pixel_to_luma(const Rgbf& pixel, float target) noexcept;

// Lifts shadows by (1-L)^1.35*shadows*0.55 and pulls highlights by L^1.45*highlights*0.45.
void apply_shadow_highlight_recovery(std::span<Rgbf> pixels, float shadows, float highlights) noexcept;
// The same on the calling thread.
void recover_pixels(std::span<Rgbf> pixels, float shadows, float highlights) noexcept;

// Positive amounts blend toward the hue (s 0.6, v 1) by up to 0.35, negative toward black by up to 0.25.
Rgbf grade_toward_hue(const Rgbf& pixel, float hue_deg, float amount) noexcept;

}  // namespace tazu
