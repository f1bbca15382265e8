/*
 * Decides, for each Save menu entry, whether it may run and why not, what it is called and what
 * file name it offers, then picks the save dialog's start folder and runs the chosen export into a
 * status line. Refusal is the single rule: save_entry_enabled is just its negation, so an entry's
 * enabled state and the status it shows when activated always agree. run_file_export assumes the
 * refusal check has already passed; it dispatches to the format writer for the entry and turns the
 * writer's error text into a "Failed to save" status.
 */
#include "app/save_menu.hpp"
#include "app/utf8_text.hpp"

#include <system_error>

#include "app/export_ansi.hpp"
#include "app/export_bin_xbin.hpp"
#include "app/raster.hpp"

namespace tazu {

namespace {

// Data counts only with a loaded source and a grid holding at least one cell; a null grid or empty
// cells refuses every entry, the clipboard included.
bool data_present(const SaveMenuInputs& in) { return in.source_loaded && in.grid != nullptr && !in.grid->cells.empty(); }
// Mode 4 is read from the rendered grid's own flag, so it follows the grid that exists and not the
// settings just selected.
bool mode4_grid(const SaveMenuInputs& in) { return in.grid != nullptr && in.grid->uses_xbin_font; }

// Depth 2 names the 256-color variant; every other depth is plain ANSI.
std::string ansi_kind(uint8_t color_depth) { return color_depth == 2 ? "ANSI-256" : "ANSI"; }

}  // namespace

// Callers pass the selected profile's depth here (label_color_depth in SaveMenuInputs), so the
// ANSI label can change before the grid rendered for it arrives.
std::string save_entry_label(SaveEntry entry, uint8_t color_depth) {
    switch (entry) {
        case SaveEntry::Ansi: return color_depth == 2 ? "Save ANSI-256" : "Save ANSI";
        case SaveEntry::Bin: return "Save BIN";
        case SaveEntry::Xbin: return "Save XBIN";
        case SaveEntry::Png: return "Save PNG";
        case SaveEntry::Clipboard: return "Copy to Clipboard";
    }
    // Reached only for a value outside the enumerators, giving an empty label.
    return {};
}

bool save_entry_enabled(SaveEntry entry, const SaveMenuInputs& in) { return !save_entry_refusal(entry, in); }

// Checks run in order, so missing data wins over format limits, and for BIN a mode 4 grid reports
// the font message even at depth 2; XBIN, PNG and the clipboard have no format limits.
std::optional<std::string> save_entry_refusal(SaveEntry entry, const SaveMenuInputs& in) {
    if (!data_present(in)) return std::string(NO_SAVE_DATA_STATUS);
    if (entry == SaveEntry::Ansi && mode4_grid(in))
        return std::string("Mode 4 uses a custom XBIN font. Save XBIN or PNG instead of ANSI.");
    if (entry == SaveEntry::Bin) {
        if (mode4_grid(in)) return std::string("Mode 4 uses a custom XBIN font. BIN cannot store that font data.");
        // This is the grid's depth, not the label's, so BIN is refused by what would actually be
        // written.
        if (in.color_depth == 2)
            return std::string("BIN export only supports 16-color output. Use Save ANSI-256 or Save XBIN.");
    }
    return std::nullopt;
}

// The stem is used unchanged, e.g. "cat" becomes "cat.xb" for XBIN.
std::optional<std::string> save_entry_file_name(SaveEntry entry, std::string_view stem) {
    const std::string base(stem);
    switch (entry) {
        case SaveEntry::Ansi: return base + ".ans";
        case SaveEntry::Bin: return base + ".bin";
        case SaveEntry::Xbin: return base + ".xb";
        case SaveEntry::Png: return base + ".png";
        case SaveEntry::Clipboard: return std::nullopt;
    }
    return std::nullopt;
}

// e.g. "/pics/cat.jpg" gives "cat"; a missing path, a name of "." or "..", or a stem that is empty
// or not valid UTF-8 gives "output".
std::string default_export_stem(const std::optional<std::filesystem::path>& source_path) {
    if (!source_path) return "output";
    const std::filesystem::path name = source_path->filename();
    if (name.empty() || name == "." || name == "..") return "output";
    const std::string stem = name.stem().string();
    if (stem.empty() || !is_valid_utf8(stem)) return "output";
    return stem;
}

std::optional<std::filesystem::path> save_dialog_start_dir(const std::optional<std::filesystem::path>& last_save_dir,
                                                           const std::filesystem::path& output_dir,
                                                           const std::optional<std::filesystem::path>& last_image_dir,
                                                           const std::optional<std::filesystem::path>& source_path) {
    if (last_save_dir) return last_save_dir;
    // The error_code overloads report failure in ec instead of throwing, so a folder that cannot
    // be made is simply skipped.
    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    // is_directory also rules out an existing file with the output folder's name.
    if (!ec && std::filesystem::is_directory(output_dir, ec)) return output_dir;
    if (last_image_dir) return last_image_dir;
    // A bare file name has no parent and falls through to none.
    if (source_path && source_path->has_parent_path()) return source_path->parent_path();
    return std::nullopt;
}

std::optional<std::filesystem::path> save_dir_from_path(const std::filesystem::path& path) {
    if (!path.has_parent_path()) return std::nullopt;
    return path.parent_path();
}

ExportOutcome run_file_export(SaveEntry entry, const std::filesystem::path& path, const PreviewGrid& grid,
                              uint8_t color_depth, OutputColorSpace space) {
    const std::string shown = path.string();
    std::optional<std::string> error;
    std::string kind, saved;
    switch (entry) {
        case SaveEntry::Ansi:
            kind = ansi_kind(color_depth);
            error = color_depth == 2 ? write_ansi256(path, grid) : write_ansi16(path, grid);
            saved = "Saved " + kind + ": " + shown;
            break;
        case SaveEntry::Bin:
            kind = "BIN";
            error = write_bin(path, grid);
            saved = "Saved BIN: " + shown;
            break;
        case SaveEntry::Xbin:
            kind = "XBIN";
            // XBIN alone takes the depth, and its success text comes from xbin_saved_status rather
            // than a fixed string.
            error = write_xbin(path, grid, color_depth);
            saved = xbin_saved_status(grid, color_depth, path);
            break;
        case SaveEntry::Png:
            kind = "PNG";
            error = write_png(path, grid, space);
            saved = "Saved PNG: " + shown;
            break;
        // The clipboard writes no file: it reports not saved with an empty status.
        case SaveEntry::Clipboard: return {false, {}};
    }
    // A writer returns an error text on failure and nothing on success.
    if (error) return {false, "Failed to save " + kind + ": " + *error};
    return {true, saved};
}

}  // namespace tazu
