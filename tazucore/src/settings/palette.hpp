// Palette entries, the 16-colour VGA palette and the 256-colour palette, packed colours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "settings/types.hpp"

namespace tazu {

using Rgb8 = std::array<uint8_t, 3>;

// Display colour: red | green<<8 | blue<<16 | alpha<<24 (bytes r, g, b, a in memory order).
// The 24-bit form without alpha is the engine's pack_rgb.
constexpr PackedColor pack_rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) noexcept {
    return PackedColor(r) | (PackedColor(g) << 8) | (PackedColor(b) << 16) | (PackedColor(a) << 24);
}
constexpr PackedColor pack_rgba(const Rgb8& c, uint8_t a = 255) noexcept { return pack_rgba(c[0], c[1], c[2], a); }
constexpr uint8_t packed_alpha(PackedColor c) noexcept { return uint8_t(c >> 24); }
constexpr Rgb8 unpack_rgb(PackedColor c) noexcept {
    return {uint8_t(c & 0xFF), uint8_t((c >> 8) & 0xFF), uint8_t((c >> 16) & 0xFF)};
}

struct PaletteEntry {
    std::size_t index = 0;  // position in its palette
    PackedColor rgba = 0;   // display colour, alpha 255
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    bool bright = false;  // entries 8..15 of the 16-colour part only

    friend bool operator==(const PaletteEntry&, const PaletteEntry&) = default;
};

// DOS order; entry 6 is brown (AA 55 00), not dark yellow.
inline constexpr std::array<Rgb8, 16> VGA16_RGB{{
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
}};

// The 256-colour palette's colour at index i: the 16, the 6x6x6 cube, then 24 greys.
constexpr Rgb8 palette256_rgb(uint8_t i) noexcept {
    if (i < 16) return VGA16_RGB[i];
    if (i < 232) {
        const int n = i - 16;
        const auto level = [](int k) { return uint8_t(k == 0 ? 0 : 55 + 40 * k); };
        return {level(n / 36), level((n / 6) % 6), level(n % 6)};
    }
    const auto v = uint8_t(8 + 10 * (i - 232));
    return {v, v, v};
}

// Fresh 16-entry list.
std::vector<PaletteEntry> vga16_palette();
// Fresh list: 16 entries for colour depth 0 or 1, the 256 entries for 2 and above.
std::vector<PaletteEntry> palette_for_profile(uint8_t color_depth);

}  // namespace tazu
