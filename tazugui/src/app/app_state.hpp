// The application state owned by the GUI thread, and the operations on it that
// need no window: output-profile choice, reset, render jobs, profiles, images.
// The window's own services (textures) come in through GuiPorts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/persist.hpp"
#include "app/render_worker.hpp"
#include "app/save_menu.hpp"
#include "settings/preview_grid.hpp"
#include "settings/profiles.hpp"
#include "settings/records.hpp"

namespace tazu {

enum class TextureFilter { Linear, Nearest };

// A GUI texture; `handle` is whatever the toolkit gave back (none without a window).
struct GuiTexture {
    std::string name;
    std::size_t width = 0;
    std::size_t height = 0;
    TextureFilter filter = TextureFilter::Linear;
    std::shared_ptr<void> handle;
};

// One named filter of a file dialog: "Images" with png, jpg, ...
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot, lower case
};

// The window's services. Tests fill them with fakes; an unset port acts as
// "cancelled" (dialogs) or "nothing happens" (clipboard, repaint).
struct GuiPorts {
    // Uploads unmultiplied RGBA (width * height * 4 bytes). The handle's pointer
    // value is the toolkit's texture id; dropping the last copy frees it.
    std::function<std::shared_ptr<void>(const std::string& name, std::size_t w, std::size_t h,
                                        std::span<const uint8_t> rgba, TextureFilter)>
        upload_texture;
    // Modal open-file dialog: the chosen file, or none when cancelled.
    std::function<std::optional<std::filesystem::path>(const FileFilter&,
                                                       const std::optional<std::filesystem::path>& start_dir)>
        open_file_dialog;
    // Modal save-file dialog with a suggested file name.
    std::function<std::optional<std::filesystem::path>(const FileFilter&,
                                                       const std::optional<std::filesystem::path>& start_dir,
                                                       const std::string& suggested_name)>
        save_file_dialog;
    // Plain text onto the clipboard (the toolkit hands it over at the end of the frame).
    std::function<void(const std::string&)> set_clipboard_text;
    // Wakes the GUI thread; called on the render worker's thread after each event it sends.
    std::function<void()> wake_gui;
};

struct SelectionDrag {
    uint8_t drag_mode = 3;  // 3 idle, 0 new, 1 move, 2 resize
    uint8_t drag_handle = 0;
    std::array<float, 2> drag_anchor{};
    std::array<float, 4> drag_start_rect{};
    friend bool operator==(const SelectionDrag&, const SelectionDrag&) = default;
};

enum class ColorPickTarget { MaskColor, ReplaceSourceColor, ReplaceTargetColor, None };

// min x, min y, max x, max y in image pixels (corners in any order).
using SelectionRect = std::array<float, 4>;

// Folders the application uses; tests point them into a temporary folder.
struct AppPaths {
    std::filesystem::path base;
    std::filesystem::path legacy_root;
    std::filesystem::path output() const { return base / "output"; }
    std::filesystem::path settings() const { return base / "settings"; }
    std::filesystem::path plugins() const { return base / "plugins"; }
    std::filesystem::path ui_state() const { return settings() / "ui_state.json"; }
    std::filesystem::path presets() const { return settings() / "pre_render_effects.json"; }
    std::filesystem::path legacy_ui_state() const { return legacy_root / "presets" / "ui_state.json"; }
    std::filesystem::path legacy_presets() const { return legacy_root / "presets" / "pre_render_effects.json"; }
    static AppPaths program_default();
};

inline constexpr std::size_t UNDO_HISTORY_LIMIT = 5;

// The settings of a fresh start and of a reset.
ConversionSettings settings_for_profile();

class TazuApp {
public:
    // Reads the saved presets and UI state, creates the folders and sample plugins,
    // starts the worker, fills the state. Never fails: set-up problems become the
    // first status text.
    TazuApp(GuiPorts ports, AppPaths paths, RenderStages stages = default_render_stages());
    // Stops and joins the render worker before any field is released.
    ~TazuApp();
    TazuApp(const TazuApp&) = delete;
    TazuApp& operator=(const TazuApp&) = delete;

    // Resource fields, in release order.
    std::optional<std::filesystem::path> source_path;
    SharedBytes source_rgba;
    SharedBytes processed_rgba;
    std::optional<GuiTexture> source_texture;
    std::optional<GuiTexture> preview_texture;
    std::string status_text = "Load a source image to begin.";
    ConversionSettings current_settings = settings_for_profile();
    PreviewGrid preview_grid;
    std::optional<std::filesystem::path> last_image_dir;
    std::optional<std::filesystem::path> last_save_dir;
    std::optional<std::filesystem::path> last_plugin_dir;
    std::optional<std::filesystem::path> last_settings_dir;
    std::optional<std::filesystem::path> custom_font_path;
    SharedFontBank custom_font;
    Sender<RenderRequest> render_job_sender;
    Receiver<RenderEvent> render_event_receiver;
    std::shared_ptr<CancelFlag> cancel_flag;
    std::thread render_worker_thread;
    std::vector<SavedEffectsPreset> saved_effect_presets;
    std::string effect_preset_name;
    std::vector<ConversionSettings> undo_history;

    // Plain fields.
    std::optional<std::pair<std::size_t, std::size_t>> source_size;
    std::size_t selected_profile = 0;
    std::size_t preferred_output_profile = 0;
    std::optional<std::size_t> profile_before_mode4;
    uint64_t next_job_id = 0;
    uint64_t latest_job_id = 0;
    bool render_busy = false;
    std::size_t selected_settings_tab = 0;
    bool settings_window_open = true;
    bool help_window_open = false;
    OptionalPoint settings_window_pos;
    OptionalPoint help_window_pos;
    float interface_zoom_factor = 1.0f;
    float floating_panel_font_size = 14.0f;
    std::optional<uint64_t> pending_focus_viewport;
    double last_ui_state_save = 0.0;
    float source_zoom = 1.0f;
    float preview_zoom = 1.0f;
    std::array<float, 2> preview_pan{};
    bool fit_source_pending = true;
    std::optional<SelectionRect> selection_rect;
    SelectionDrag selection_drag;
    ColorPickTarget color_pick_target = ColorPickTarget::None;
    bool save_popup_open = false;
    bool about_open = false;
    // The output profile row the preview grid was made for, and the row of the newest
    // job: exports write the grid with its own row's colour depth, not the selected one.
    std::size_t preview_grid_profile = 0;
    std::size_t latest_job_profile = 0;

    // The presets file that existed at start-up but could not be read; the first
    // save that writes its new file keeps it as a backup. A failed save keeps it
    // where it was.
    std::optional<std::filesystem::path> unreadable_presets_file;

    const AppPaths& paths() const { return paths_; }

    // Output profile and mode.
    void reset_to_defaults();
    void set_output_profile_internal(std::size_t index);
    bool sync_output_profile_for_mode();
    void push_undo_snapshot();

    // Render jobs.
    void queue_render_job(std::string_view label);
    std::optional<PixelSelection> active_selection_px() const;
    void drain_render_events();
    void set_source_texture_from_rgba(std::size_t width, std::size_t height, std::span<const uint8_t> rgba);

    // Persisted files.
    UiState current_ui_state() const;
    void save_window_state();
    // The periodic save: only what differs from the state this program last wrote.
    bool ui_state_unsaved() const;
    void save_window_state_if_changed();
    // Writes saved_effect_presets; nothing or the error text. A backup note
    // (when the unreadable start-up file was kept) is appended to note.
    std::optional<std::string> save_effect_presets(std::string* note = nullptr);
    void update_last_settings_dir_from_path(const std::filesystem::path& path);
    // The start folder of the profile and font dialogs.
    std::optional<std::filesystem::path> settings_dialog_dir() const;
    // "Load Profile" and "Save Profile" once the dialog has chosen a path.
    void load_profile_from_path(const std::filesystem::path& path);
    void save_profile_to_path(const std::filesystem::path& path);

    // Source images.
    void load_source_path(const std::filesystem::path& path, std::string_view action_label);

    // Script slots: 0 the source filter, 1 the cell sampler.
    void load_plugin_dialog(std::size_t slot);
    void clear_plugin_slot(std::size_t slot);

    // Undo and the eyedropper.
    void undo_last_change();
    void cancel_source_color_pick();

    // Texts shown by the status bar, the panes and the menus.
    std::string current_target_text() const;
    static std::string interface_zoom_label(float zoom);
    std::optional<std::string> selection_status_text() const;
    std::string current_render_style_name() const;
    std::string current_post_render_name() const;
    std::string current_effect_preset_name() const;

    // Floating-window font size, clamped to 11..26 and saved with the UI state.
    void set_floating_panel_font_size(float size);

    // Saved effect presets under the name typed in `effect_preset_name`.
    void store_effect_preset();
    void delete_effect_preset();

    // Menu actions that open dialogs or use the clipboard.
    void load_image_dialog();
    void load_profile_dialog();
    void save_profile_dialog();
    void load_mode4_font_dialog();
    void use_builtin_mode4_font();
    // Runs one Save entry (its dialog, its writer or the clipboard) and sets the status.
    void activate_save_entry(SaveEntry entry);
    // What the Save entries look at: the source, the preview grid and the grid's own profile.
    SaveMenuInputs save_menu_inputs() const;

    GuiPorts& ports() { return ports_; }

private:
    void apply_render_result(RenderJobResult result);

    // Writes s to the UI state file and keeps it as the state last written.
    void write_ui_state(UiState s);

    GuiPorts ports_;
    AppPaths paths_;
    std::optional<UiState> saved_ui_state_;  // as last written to the UI state file
};

}  // namespace tazu
