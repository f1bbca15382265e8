// Replacing a file without ever leaving it half written: the bytes go to a
// temporary file in the same folder, which is then renamed over the target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tazu {

// Runs once the new bytes are complete in the temporary file, just before it is renamed over
// the target, so that what it does happens only when the write can no longer fail for want of
// space. An error text from it ends the write with that text.
using BeforeReplace = std::function<std::optional<std::string>()>;

// Writes `bytes` to `path`, replacing any old file only once the new one is
// complete. Returns the system's error text on failure (the old file is then
// untouched and no temporary file is left behind), nothing on success.
[[nodiscard]] std::optional<std::string> write_file_replacing(const std::filesystem::path& path,
                                                              std::span<const uint8_t> bytes,
                                                              const BeforeReplace& before_replace = {});
[[nodiscard]] std::optional<std::string> write_file_replacing(const std::filesystem::path& path,
                                                              std::string_view text,
                                                              const BeforeReplace& before_replace = {});

}  // namespace tazu
