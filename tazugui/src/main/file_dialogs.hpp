// Native open and save dialogs (GTK 3), modal: the caller waits until they close.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/app_state.hpp"

namespace tazu::runner {

std::optional<std::filesystem::path> open_file_dialog(const FileFilter& filter,
                                                      const std::optional<std::filesystem::path>& start_dir);
std::optional<std::filesystem::path> save_file_dialog(const FileFilter& filter,
                                                      const std::optional<std::filesystem::path>& start_dir,
                                                      const std::string& suggested_name);

// "*.[jJ][sS]" for "js": GTK's patterns are case-sensitive.
std::string case_insensitive_pattern(const std::string& extension);

}  // namespace tazu::runner
