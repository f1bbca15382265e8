// GUI textures as OpenGL textures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "app/app_state.hpp"

namespace tazu::runner {

// Uploads unmultiplied RGBA as a 2D texture. The handle's pointer value is the
// texture name; releasing the last copy deletes it (the GL context must still
// be current). A side above max_side is scaled down for display only.
std::shared_ptr<void> upload_gl_texture(std::size_t width, std::size_t height, std::span<const uint8_t> rgba,
                                        TextureFilter filter, std::size_t max_side);

// Box-filtered copy that fits max_side on both sides, keeping the aspect ratio.
std::vector<uint8_t> downscale_rgba(std::size_t width, std::size_t height, std::span<const uint8_t> rgba,
                                    std::size_t max_side, std::size_t& out_width, std::size_t& out_height);

}  // namespace tazu::runner
