// The program's folders beside its executable, and the read-only legacy location.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tazu {

namespace fs = std::filesystem;

// The folder of the running executable; else the current folder; else ".".
fs::path app_base_dir();
fs::path output_dir();
fs::path settings_dir();
fs::path plugins_dir();
fs::path ui_state_path();
fs::path saved_effect_presets_path();

// Fixed at build time: two levels above this source folder. Older builds kept
// their state under <root>/presets; we only read from there.
#ifndef TAZU_LEGACY_SOURCE_DIR
#define TAZU_LEGACY_SOURCE_DIR __FILE__
#endif
fs::path legacy_workspace_root_for(const fs::path& source_dir);
fs::path legacy_workspace_root();
fs::path legacy_ui_state_path();
fs::path legacy_saved_effect_presets_path();

// The legacy path only when the primary one is missing and the legacy one exists.
fs::path primary_or_legacy_path(const fs::path& primary, const fs::path& legacy);

// Creates the folder with its parents; "Failed to create {}: {}" on failure.
std::optional<std::string> ensure_directory(const fs::path& path);

// A system error code as readable text.
std::string error_text(const std::error_code& ec);

}  // namespace tazu
