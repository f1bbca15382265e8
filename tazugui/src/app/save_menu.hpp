// The Save menu's rules without the drawing: which entries are enabled, what
// they are called, what they refuse, the offered file names and start folder,
// and running the chosen export to a status text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "settings/enums.hpp"
#include "settings/palette.hpp"
#include "settings/preview_grid.hpp"

namespace tazu {

enum class SaveEntry { Ansi, Bin, Xbin, Png, Clipboard };

inline constexpr const char* NO_SAVE_DATA_STATUS = "No ANSI data to save yet.";
inline constexpr const char* COPIED_TO_CLIPBOARD_STATUS = "Copied ANSI text to clipboard.";

// What the menu looks at. The ANSI entry is named for the selected output profile
// (`label_color_depth`); what is written, and what is refused, follows the profile the
// grid was rendered for (`color_depth`), which differs only until its render arrives.
struct SaveMenuInputs {
    bool source_loaded = false;
    const PreviewGrid* grid = nullptr;
    uint8_t color_depth = 0;
    uint8_t label_color_depth = 0;
};

std::string save_entry_label(SaveEntry entry, uint8_t color_depth);
bool save_entry_enabled(SaveEntry entry, const SaveMenuInputs& in);
// The status text an activated entry sets instead of exporting, or nothing when it may go ahead.
std::optional<std::string> save_entry_refusal(SaveEntry entry, const SaveMenuInputs& in);
// The name the save dialog offers; nothing for the clipboard.
std::optional<std::string> save_entry_file_name(SaveEntry entry, std::string_view stem);

// The source file's name without its extension, or "output".
std::string default_export_stem(const std::optional<std::filesystem::path>& source_path);

// Start folder of the save dialog, first that applies: the last save folder;
// the output folder (created with its parents, skipped if that fails); the
// last image folder; the source image's folder; none.
std::optional<std::filesystem::path> save_dialog_start_dir(const std::optional<std::filesystem::path>& last_save_dir,
                                                           const std::filesystem::path& output_dir,
                                                           const std::optional<std::filesystem::path>& last_image_dir,
                                                           const std::optional<std::filesystem::path>& source_path);

// The folder a successful export remembers: the path's parent, when it has one.
std::optional<std::filesystem::path> save_dir_from_path(const std::filesystem::path& path);

struct ExportOutcome {
    bool saved = false;
    std::string status;
};

// Writes one file entry's export to `path` (after its refusal check passed).
ExportOutcome run_file_export(SaveEntry entry, const std::filesystem::path& path, const PreviewGrid& grid,
                              uint8_t color_depth, OutputColorSpace space);

}  // namespace tazu
