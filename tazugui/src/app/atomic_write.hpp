// Replacing a file without ever leaving it half written: the bytes go to a
// temporary file in the same folder, which is then renamed over the target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tazu {

// Writes `bytes` to `path`, replacing any old file only once the new one is
// complete. Returns the system's error text on failure (the old file is then
// untouched and no temporary file is left behind), nothing on success.
[[nodiscard]] std::optional<std::string> write_file_replacing(const std::filesystem::path& path,
                                                              std::span<const uint8_t> bytes);
[[nodiscard]] std::optional<std::string> write_file_replacing(const std::filesystem::path& path,
                                                              std::string_view text);

}  // namespace tazu
