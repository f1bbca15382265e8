// ANSI text exports (16 and 256 colours) and the plain clipboard text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "settings/enums.hpp"
#include "settings/palette.hpp"
#include "settings/preview_grid.hpp"

namespace tazu {

inline constexpr const char* ANSI16_COLUMN_LIMIT_ERROR = "ANSI save is intended for 80 columns or less";

// DOS colour order (bit 0 blue, bit 2 red) to ANSI order (bit 0 red, bit 2 blue)
// for 0..15, bright bit kept; 16..255 unchanged.
uint8_t ansi_color_number(uint8_t dos_index) noexcept;

// The file bytes; nothing for grids wider than 80 columns.
std::optional<std::string> encode_ansi16(const PreviewGrid& grid);
std::string encode_ansi256(const PreviewGrid& grid);

// No file is created when the grid is refused. Error text on failure.
[[nodiscard]] std::optional<std::string> write_ansi16(const std::filesystem::path& path, const PreviewGrid& grid);
[[nodiscard]] std::optional<std::string> write_ansi256(const std::filesystem::path& path, const PreviewGrid& grid);

// Codes as the characters U+0000..U+00FF (UTF-8), 0 as a space, CR LF after each
// row only below 80 columns; no colours.
std::string clipboard_text_from_preview(const PreviewGrid& grid);

}  // namespace tazu
