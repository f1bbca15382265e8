// Menu actions that go through a dialog or the clipboard: images, profiles, the Mode 4 font, Save entries.
#include "app/app_state.hpp"
#include "app/export_ansi.hpp"
#include "app/font_import.hpp"

namespace tazu {

namespace {

const FileFilter IMAGE_FILTER{"Images", {"png", "jpg", "jpeg", "bmp", "gif", "webp"}};
const FileFilter PROFILE_FILTER{"tazuKelvaron Profile", {"json", "profile"}};
const FileFilter MODE4_FONT_FILTER{"Mode 4 fonts", {"fnt", "fon", "bin", "xb", "xbin", "adf"}};
// An empty filter, given to every save dialog in this file.
const FileFilter NO_FILTER{};

// The name proposed by the profile save dialog; it matches DEFAULT_PROFILE_FILE_NAME in
// persist.hpp.
constexpr const char* PROFILE_FILE_NAME = "tazukelvaron.profile.json";

}  // namespace

// Does nothing when no open-file dialog port is set. The dialog starts in last_image_dir, or
// failing that in the loaded source's folder; with neither, start stays empty. For example, with
// no last_image_dir and source_path /pics/a.png, it opens in /pics.
void TazuApp::load_image_dialog() {
    if (!ports_.open_file_dialog) return;
    std::optional<std::filesystem::path> start = last_image_dir;
    if (!start && source_path && source_path->has_parent_path()) start = source_path->parent_path();
    const std::optional<std::filesystem::path> chosen = ports_.open_file_dialog(IMAGE_FILTER, start);
    if (chosen) load_source_path(*chosen, "Loaded");
}

// The profile and font dialogs start from settings_dialog_dir() and not from the image folders.
void TazuApp::load_profile_dialog() {
    if (!ports_.open_file_dialog) return;
    const std::optional<std::filesystem::path> chosen = ports_.open_file_dialog(PROFILE_FILTER, settings_dialog_dir());
    if (chosen) load_profile_from_path(*chosen);
}

void TazuApp::save_profile_dialog() {
    if (!ports_.save_file_dialog) return;
    const std::optional<std::filesystem::path> chosen =
        ports_.save_file_dialog(NO_FILTER, settings_dialog_dir(), PROFILE_FILE_NAME);
    if (chosen) save_profile_to_path(*chosen);
}

void TazuApp::load_mode4_font_dialog() {
    if (!ports_.open_file_dialog) return;
    const std::optional<std::filesystem::path> chosen =
        ports_.open_file_dialog(MODE4_FONT_FILTER, settings_dialog_dir());
    if (!chosen) return;
    Mode4FontLoad loaded = load_mode4_font_file(*chosen);
    // The loader's status is shown whether or not it succeeded. On failure the current font and
    // its path stay as they were, and the settings folder is not updated.
    status_text = std::move(loaded.status);
    if (!loaded.font) return;
    update_last_settings_dir_from_path(*chosen);
    custom_font_path = *chosen;
    custom_font = std::move(loaded.font);
    // A render is queued only when a source image is loaded; without one there is nothing to redo.
    if (source_rgba) queue_render_job(MODE4_FONT_LOADED_LABEL);
}

void TazuApp::use_builtin_mode4_font() {
    // The button is disabled without an imported font; nothing to revert then.
    if (!custom_font) return;
    custom_font_path.reset();
    custom_font.reset();
    status_text = MODE4_FONT_REVERTED_STATUS;
    if (source_rgba) queue_render_job(MODE4_FONT_REVERTED_LABEL);
}

// Gathers what save_entry_refusal and the export need: whether a source exists, the current
// preview grid and the two colour depths.
SaveMenuInputs TazuApp::save_menu_inputs() const {
    SaveMenuInputs in;
    in.source_loaded = source_rgba != nullptr;
    in.grid = &preview_grid;
    // The grid's palette indices belong to the profile it was rendered for; a profile
    // chosen since then only applies to the export once its own render has arrived.
    in.color_depth = output_profile(preview_grid_profile).color_depth;
    // The entry's name follows the selected profile at once, with or without an image.
    in.label_color_depth = output_profile(selected_profile).color_depth;
    return in;
}

void TazuApp::activate_save_entry(SaveEntry entry) {
    const SaveMenuInputs in = save_menu_inputs();
    // A refused entry only sets the status text; nothing is copied or written.
    if (std::optional<std::string> refusal = save_entry_refusal(entry, in)) {
        status_text = std::move(*refusal);
        return;
    }
    if (entry == SaveEntry::Clipboard) {
        // Without a clipboard port the copy is skipped, but the copied status is still set.
        if (ports_.set_clipboard_text) ports_.set_clipboard_text(clipboard_text_from_preview(preview_grid));
        status_text = COPIED_TO_CLIPBOARD_STATUS;
        return;
    }
    if (!ports_.save_file_dialog) return;
    // The proposed name comes from the source's stem; when save_entry_file_name gives none,
    // "output" is used.
    const std::string name = save_entry_file_name(entry, default_export_stem(source_path)).value_or("output");
    const std::optional<std::filesystem::path> start =
        save_dialog_start_dir(last_save_dir, paths_.output(), last_image_dir, source_path);
    const std::optional<std::filesystem::path> chosen = ports_.save_file_dialog(NO_FILTER, start, name);
    if (!chosen) return;
    ExportOutcome out =
        run_file_export(entry, *chosen, preview_grid, in.color_depth, current_settings.output_color_space);
    // last_save_dir moves only after a successful save, so a failed export leaves the next
    // dialog's start where it was. The export's status is shown either way.
    if (out.saved) {
        if (std::optional<std::filesystem::path> dir = save_dir_from_path(*chosen)) last_save_dir = std::move(*dir);
    }
    status_text = std::move(out.status);
}

}  // namespace tazu
