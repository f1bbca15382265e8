// Temporary stand-ins for the settings and font types this folder uses,
// until the shared headers are in the tree. Delete once they are.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "engine/color.hpp"
#include "settings/types.hpp"

#if __has_include("settings/enums.hpp")
#include "settings/enums.hpp"
#else
namespace tazu {
enum class OutputColorSpace { Srgb, DciP3D65, AcesCg, Aces };
}
#endif

namespace tazu {

struct PreviewCell {
    PackedColor fg = 0xFF000000u;
    PackedColor bg = 0xFF000000u;
    uint8_t code = 32;
    uint8_t fg_index = 0;
    uint8_t bg_index = 0;
};

struct PreviewGrid {
    std::vector<PreviewCell> cells;
    std::size_t columns = 0;
    std::size_t rows = 0;
    SharedFontBank font;
    bool uses_xbin_font = false;

    std::optional<PreviewCell> cell(std::size_t column, std::size_t row) const {
        if (column >= columns || row >= rows) return std::nullopt;
        std::size_t i = row * columns + column;
        if (i >= cells.size()) return std::nullopt;
        return cells[i];
    }
};

inline std::vector<PaletteEntry> vga16_palette() {
    static constexpr uint8_t rgb[16][3] = {
        {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
        {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
        {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
        {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF}};
    std::vector<PaletteEntry> out;
    for (std::size_t i = 0; i < 16; ++i) {
        uint32_t packed = rgb[i][0] | (rgb[i][1] << 8) | (rgb[i][2] << 16) | 0xFF000000u;
        out.push_back({i, packed, rgb[i][0], rgb[i][1], rgb[i][2], i >= 8});
    }
    return out;
}

inline const FontBank& cp437_font_8x16() {
    static const FontBank font = [] {
        FontBank f{};
        FILE* in = std::fopen("/work/shared/fonts/cp437-vga-8x16.bin", "rb");
        if (in == nullptr || std::fread(f.data(), 1, f.size(), in) != f.size()) {
            std::fprintf(stderr, "stand-in CP437 font missing\n");
            std::abort();
        }
        std::fclose(in);
        return f;
    }();
    return font;
}

// Stand-in: the real XBIN font replaces codes 128..175 with generated shapes.
inline const FontBank& xbin_custom_font_8x16() { return cp437_font_8x16(); }

inline const FontBank& preview_font_bytes(bool uses_xbin_font) {
    return uses_xbin_font ? xbin_custom_font_8x16() : cp437_font_8x16();
}

}  // namespace tazu
