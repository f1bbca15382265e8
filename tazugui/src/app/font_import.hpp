// Importing an 8x16 font bank for Mode 4 from a raw bank, an XBIN file or an ArtWorx ADF file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <variant>

#include "settings/types.hpp"

namespace tazu {

// The bank, or the message saying why the file holds none. The path only names
// the file in messages and gives the extension.
std::variant<FontBank, std::string> parse_mode4_font(const std::filesystem::path& path,
                                                     std::span<const uint8_t> bytes);
// The same from the first bytes of a file of `size` bytes. Every source's bank lies within the
// first MODE4_FONT_HEAD_BYTES (bytes 193..4288 of an ADF file), so a head that long decides.
inline constexpr std::size_t MODE4_FONT_HEAD_BYTES = 4289;
std::variant<FontBank, std::string> parse_mode4_font(const std::filesystem::path& path,
                                                     std::span<const uint8_t> head, uint64_t size);

// Reads the head of the file (never a FIFO or device) and parses it. On success `font` holds a new shared bank; the
// status text is the one to show either way.
struct Mode4FontLoad {
    SharedFontBank font;  // null on failure
    std::string status;
};
Mode4FontLoad load_mode4_font_file(const std::filesystem::path& path);

inline constexpr const char* MODE4_FONT_REVERTED_STATUS = "Reverted Mode 4 to the built-in protected XBIN font.";
inline constexpr const char* MODE4_FONT_LOADED_LABEL = "Applying custom Mode 4 font";
inline constexpr const char* MODE4_FONT_REVERTED_LABEL = "Reverting Mode 4 font";

}  // namespace tazu
