// The six built-in output targets. A row's position is the profile index stored in profile files.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tazu {

struct OutputProfile {
    std::string_view id;
    std::string_view label;
    std::string_view description;
    uint8_t kind = 0;              // 0 ANSI text, 1 BIN, 2 XBIN, 3 AVATAR
    uint8_t color_depth = 0;       // 0 16 colours with blink, 1 16 with bright backgrounds (iCE), 2 256 colours
    uint8_t background_depth = 0;  // same values; 1 or 2 allows bright backgrounds
    uint8_t reserved_a = 0;
    uint8_t reserved_b = 0;
    uint8_t reserved_c = 0;

    friend constexpr bool operator==(const OutputProfile&, const OutputProfile&) = default;
};

inline constexpr std::array<OutputProfile, 6> OUTPUT_PROFILES{{
    {"dos_ansi", "DOS ANSI", "Classic 16-color CP437 ANSI for DOS-era boards and art packs.", 0, 0, 0, 0, 1, 0},
    {"ice_ansi", "iCE ANSI", "16-color ANSI with bright background support instead of blink.", 0, 1, 1, 0, 1, 0},
    {"ansi_256", "ANSI 256", "Extended palette ANSI for modern BBS terminals and richer previews.", 0, 2, 2, 0, 1, 1},
    {"bin", "BinaryText", "Raw CP437 screen dump for art packs and direct BBS use.", 1, 1, 1, 0, 1, 1},
    {"xbin", "XBIN", "Binary text with palette and font extension room for advanced viewers.", 2, 1, 1, 0, 1, 1},
    {"avatar", "AVATAR", "Compact command-stream target for boards and terminals that prefer AVT.", 3, 0, 0, 0, 1, 0},
}};

// Any index selects a row: indices past the end select the last row.
constexpr std::size_t clamp_output_profile_index(std::size_t index) noexcept {
    return std::min(index, OUTPUT_PROFILES.size() - 1);
}

constexpr const OutputProfile& output_profile(std::size_t index) noexcept {
    return OUTPUT_PROFILES[clamp_output_profile_index(index)];
}

}  // namespace tazu
