/*
 * Builds palette lists from palette256_rgb in index order, packing each colour at alpha 255.
 */
#include "settings/palette.hpp"

namespace tazu {

namespace {

std::vector<PaletteEntry> build_palette(std::size_t count) {
    std::vector<PaletteEntry> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Rgb8 c = palette256_rgb(static_cast<uint8_t>(i));
        out.push_back({i, pack_rgba(c), c[0], c[1], c[2], i >= 8 && i < 16});
    }
    return out;
}

}  // namespace

std::vector<PaletteEntry> vga16_palette() { return build_palette(16); }

std::vector<PaletteEntry> palette_for_profile(uint8_t color_depth) {
    // The count never exceeds 256, so the uint8_t cast in build_palette keeps entry i at colour i.
    return build_palette(color_depth < 2 ? 16 : 256);
}

}  // namespace tazu
