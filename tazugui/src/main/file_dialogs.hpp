// Native open and save dialogs (GTK 3), modal: the caller waits until they close. `owner` is the
// X window that asked for the dialog (0 for none): the window manager keeps the dialog above it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/app_state.hpp"

namespace tazu::runner {

std::optional<std::filesystem::path> open_file_dialog(const FileFilter& filter,
                                                      const std::optional<std::filesystem::path>& start_dir,
                                                      unsigned long owner = 0);
std::optional<std::filesystem::path> save_file_dialog(const FileFilter& filter,
                                                      const std::optional<std::filesystem::path>& start_dir,
                                                      const std::string& suggested_name, unsigned long owner = 0);

// "*.[jJ][sS]" for "js": GTK's patterns are case-sensitive.
std::string case_insensitive_pattern(const std::string& extension);

}  // namespace tazu::runner
