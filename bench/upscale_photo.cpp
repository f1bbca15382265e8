// Makes a large test photo for the whole-process benchmarks: a photo scaled up by a whole
// factor with bilinear filtering, written as PNG.
//
//   bench_upscale_photo IN FACTOR OUT.png
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/image_loading.hpp"
#include "app/raster.hpp"

int main(int argc, char** argv) {
    // Wrong usage exits with 2, while decode and encode failures exit with 1.
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_upscale_photo IN FACTOR OUT.png\n");
        return 2;
    }
    const tazu::DecodeResult d = tazu::decode_image_file(argv[1]);
    if (!d.image) {
        std::fprintf(stderr, "%s\n", d.error.c_str());
        return 1;
    }
    // strtol gives 0 for text that is not a number, and the clamp then makes that 1. Any factor
    // above 16 becomes 16.
    const std::size_t f = std::clamp<long>(std::strtol(argv[2], nullptr, 10), 1, 16);
    const tazu::DecodedImage& in = *d.image;
    tazu::RgbaImage out;
    out.width = in.width * f;
    out.height = in.height * f;
    out.pixels.resize(out.width * out.height * 4);
    auto at = [&](std::size_t x, std::size_t y, int c) { return float(in.rgba[(y * in.width + x) * 4 + c]); };
    for (std::size_t y = 0; y < out.height; ++y) {
        // This maps the output pixel centre back into the input. With f = 2 and y = 3, (3.5 / 2) -
        // 0.5 = 1.25, giving y0 = 1, y1 = 2 and ty = 0.25. With y = 0 the value is -0.25, which
        // clamps to 0.
        const float sy = std::clamp((float(y) + 0.5f) / float(f) - 0.5f, 0.0f, float(in.height - 1));
        // On the last input row y1 equals y0, so the edge row is repeated rather than read past.
        const std::size_t y0 = std::size_t(sy), y1 = std::min(y0 + 1, in.height - 1);
        const float ty = sy - float(y0);
        for (std::size_t x = 0; x < out.width; ++x) {
            const float sx = std::clamp((float(x) + 0.5f) / float(f) - 0.5f, 0.0f, float(in.width - 1));
            const std::size_t x0 = std::size_t(sx), x1 = std::min(x0 + 1, in.width - 1);
            const float tx = sx - float(x0);
            for (int c = 0; c < 4; ++c) {
                const float top = at(x0, y0, c) * (1 - tx) + at(x1, y0, c) * tx;
                const float bottom = at(x0, y1, c) * (1 - tx) + at(x1, y1, c) * tx;
                // The result is a weighted mean of bytes, so it stays within 0..255. The added 0.5
                // rounds it to the nearest value before truncation.
                out.pixels[(y * out.width + x) * 4 + c] = uint8_t(top * (1 - ty) + bottom * ty + 0.5f);
            }
        }
    }
    // The output format is chosen from the path given as OUT.
    const tazu::EncodedImage e = tazu::encode_image_for_path(argv[3], out);
    if (!e.error.empty()) {
        std::fprintf(stderr, "%s\n", e.error.c_str());
        return 1;
    }
    std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<const char*>(e.bytes.data()),
                                                   static_cast<std::streamsize>(e.bytes.size()));
    return 0;
}
