// Native open and save dialogs (GTK 3), modal: the caller waits until they close. `owner` is the
// X window that asked for the dialog (0 for none): the window manager keeps the dialog above it.
// When another client destroys it or `main_window` (0 for none), the dialog ends as cancelled.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/app_state.hpp"

namespace tazu::runner {

std::optional<std::filesystem::path> open_file_dialog(const FileFilter& filter,
                                                      const std::optional<std::filesystem::path>& start_dir,
                                                      unsigned long owner = 0, unsigned long main_window = 0);
std::optional<std::filesystem::path> save_file_dialog(const FileFilter& filter,
                                                      const std::optional<std::filesystem::path>& start_dir,
                                                      const std::string& suggested_name, unsigned long owner = 0,
                                                      unsigned long main_window = 0);

// "*.[jJ][sS]" for "js": GTK's patterns are case-sensitive.
std::string case_insensitive_pattern(const std::string& extension);

}  // namespace tazu::runner
