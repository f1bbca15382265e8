// BIN (raw character/attribute pairs) and XBIN (header, palette, font, cells) exports.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "settings/enums.hpp"
#include "settings/palette.hpp"
#include "settings/preview_grid.hpp"

namespace tazu {

// ((bg & 15) << 4) | (fg & 15): bits 0-2 foreground, 3 bright foreground,
// 4-6 background, 7 bright background (blink on DOS).
uint8_t dos_attr_from_preview_cell(uint8_t fg_index, uint8_t bg_index) noexcept;

struct ReducedPalette {
    std::array<Rgb8, 16> colors{};
    std::unordered_map<uint8_t, uint8_t> slot_of_index;  // 256-colour index -> palette slot
};

// Folds the indices a 256-colour grid uses into 16 slots: the most used keep
// their colours (foreground uses count double), the rest take the nearest slot.
ReducedPalette reduce_ansi256_palette(const std::vector<PreviewCell>& cells);

inline constexpr std::size_t XBIN_HEADER_BYTES = 11, XBIN_PALETTE_BYTES = 48;
inline constexpr uint8_t XBIN_FLAG_PALETTE = 0x01, XBIN_FLAG_FONT = 0x02, XBIN_FLAG_COMPRESS = 0x04,
                         XBIN_FLAG_NONBLINK = 0x08, XBIN_FLAG_512 = 0x10;

std::vector<uint8_t> encode_bin(const PreviewGrid& grid);

// The file bytes, or an error text when the grid does not fit the format.
std::variant<std::vector<uint8_t>, std::string> encode_xbin(const PreviewGrid& grid, uint8_t color_depth);

// Save the grid; the error text on failure (an old file is left as it was).
[[nodiscard]] std::optional<std::string> write_bin(const std::filesystem::path& path, const PreviewGrid& grid);
[[nodiscard]] std::optional<std::string> write_xbin(const std::filesystem::path& path, const PreviewGrid& grid,
                                                    uint8_t color_depth);

// Status line after a successful XBIN save.
std::string xbin_saved_status(const PreviewGrid& grid, uint8_t color_depth, const std::filesystem::path& path);

}  // namespace tazu
