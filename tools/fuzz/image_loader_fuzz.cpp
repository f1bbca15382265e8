// libFuzzer target for the source-image decoders: every input is decoded as each
// of the five formats the loader accepts (the magic-byte check turns most away).
// Built and run by tools/fuzz/run_image_loader_fuzz.sh, never by the test suite.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/image_loading.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const char* const extensions[] = {"png", "jpg", "bmp", "gif", "webp"};
    for (const char* ext : extensions) {
        tazu::DecodeResult r = tazu::decode_image_bytes(std::span<const uint8_t>(data, size), ext);
        if (r.image) {
            const tazu::DecodedImage& img = *r.image;
            if (img.width == 0 || img.height == 0 || img.rgba.size() != img.width * img.height * 4 ||
                img.rgba.size() > tazu::IMAGE_DECODE_LIMIT_BYTES)
                std::abort();
            tazu::PreRenderColorSettings colors;
            tazu::auto_normalize_pre_render_colors(img.width, img.height, img.rgba, colors);
        } else if (r.error.empty()) {
            std::abort();
        }
    }
    return 0;
}
