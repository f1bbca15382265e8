// Shared settings types this folder uses, plus a stand-in for the built-in
// fonts until the engine's font header is in the tree. Delete the stand-in then.
#pragma once

#include "settings/enums.hpp"
#include "settings/palette.hpp"
#include "settings/preview_grid.hpp"
#include "settings/types.hpp"

#if __has_include("engine/fonts.hpp")
#include "engine/fonts.hpp"
#else
#include <cstdio>
#include <cstdlib>

namespace tazu {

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
#endif
