// The sample scripts and the plugins guide that the program writes into its plugins folder.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tazu {

struct SamplePlugin {
    std::string_view file_name;
    std::string_view text;
};

// In the order in which they are written; all but "sampler_center_palette_match.js" are
// source filters.
extern const std::array<SamplePlugin, 11> SAMPLE_PLUGINS;

// "README.md" of the plugins folder.
extern const std::string_view PLUGINS_GUIDE;

// Writes each sample that does not exist yet, then the guide (always replaced). Stops at the
// first failure and returns its text ("Failed to write {}: {}").
std::optional<std::string> write_sample_plugins(const std::filesystem::path& folder);

}  // namespace tazu
