// GUI textures as OpenGL textures, scaled down when a side passes the driver's limit.
#include "main/gl_textures.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <algorithm>

namespace tazu::runner {

// Each output pixel is the rounded mean of the source block that maps onto it. Example: 5000x2500
// with max_side 4096 gives 4096x2048, and output column 4 averages source columns 4 and 5 (x0 =
// 20000/4096 = 4, x1 = 25000/4096 = 6).
std::vector<uint8_t> downscale_rgba(std::size_t width, std::size_t height, std::span<const uint8_t> rgba,
                                    std::size_t max_side, std::size_t& out_width, std::size_t& out_height) {
    const std::size_t longest = std::max(width, height);
    // The floor of 1 keeps a very thin side from reaching zero: 10000x1 at 4096 would give a
    // height of 0.
    out_width = std::max<std::size_t>(1, width * max_side / longest);
    out_height = std::max<std::size_t>(1, height * max_side / longest);
    std::vector<uint8_t> out(out_width * out_height * 4);
    for (std::size_t y = 0; y < out_height; ++y) {
        const std::size_t y0 = y * height / out_height;
        // Raised to at least y0 + 1, so that every block holds at least one row even when
        // upscaling a side, and n below is never zero.
        const std::size_t y1 = std::max(y0 + 1, (y + 1) * height / out_height);
        for (std::size_t x = 0; x < out_width; ++x) {
            const std::size_t x0 = x * width / out_width;
            const std::size_t x1 = std::max(x0 + 1, (x + 1) * width / out_width);
            uint64_t sum[4] = {0, 0, 0, 0};
            for (std::size_t sy = y0; sy < y1; ++sy)
                for (std::size_t sx = x0; sx < x1; ++sx)
                    for (int c = 0; c < 4; ++c) sum[c] += rgba[(sy * width + sx) * 4 + c];
            const uint64_t n = (y1 - y0) * (x1 - x0);
            // Adding n / 2 before dividing rounds to nearest instead of down.
            for (int c = 0; c < 4; ++c) out[(y * out_width + x) * 4 + c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
        }
    }
    return out;
}

std::shared_ptr<void> upload_gl_texture(std::size_t width, std::size_t height, std::span<const uint8_t> rgba,
                                        TextureFilter filter, std::size_t max_side) {
    // Rejects empty images and buffers shorter than width * height * 4 bytes; dividing the size
    // avoids overflowing that product.
    if (width == 0 || height == 0 || rgba.size() / 4 / width < height) return nullptr;
    // No context (its window was destroyed by another client): no texture, and no GL call.
    if (!glfwGetCurrentContext()) return nullptr;
    std::vector<uint8_t> scaled;
    if (max_side > 0 && (width > max_side || height > max_side)) {
        // width and height are overwritten with the scaled sizes, and rgba then views `scaled`,
        // which lives until the upload below has read it.
        scaled = downscale_rgba(width, height, rgba, max_side, width, height);
        rgba = scaled;
    }
    // The caller's binding is put back afterwards, so uploading leaves its texture state as it
    // was.
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    GLuint id = 0;
    glGenTextures(1, &id);
    if (id == 0) return nullptr;
    glBindTexture(GL_TEXTURE_2D, id);
    const GLint f = filter == TextureFilter::Nearest ? GL_NEAREST : GL_LINEAR;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, rgba.data());
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    // The deleter turns the pointer value back into the texture name.
    return std::shared_ptr<void>(reinterpret_cast<void*>(static_cast<uintptr_t>(id)), [](void* p) {
        const GLuint name = static_cast<GLuint>(reinterpret_cast<uintptr_t>(p));
        // Without a context current (its window destroyed by another client) nothing is released
        // here: the context takes its textures with it when the runner destroys it.
        if (glfwGetCurrentContext()) glDeleteTextures(1, &name);
    });
}

}  // namespace tazu::runner
