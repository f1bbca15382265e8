/*
 * Implements TazuApp's window-free work on the GUI thread: start-up from saved files,
 * output-profile bookkeeping, render-job dispatch and result intake, and the UI-state, preset and
 * profile files. The constructor restores presets and UI state, prepares the folders and sample
 * plugins, and starts the render worker, whose sender, receiver, cancel flag and thread become
 * fields until the destructor stops it. queue_render_job copies the current settings and source
 * into a request tagged with a rising job id. drain_render_events accepts only events carrying the
 * newest id and hands the last result to apply_render_result. Output-profile row 4 is tied to
 * XbinFont mode, and profile_before_mode4 remembers the row to return to.
 */
#include "app/app_state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "app/folders.hpp"
#include "app/image_loading.hpp"
#include "plugins/samples.hpp"

namespace tazu {

AppPaths AppPaths::program_default() { return AppPaths{app_base_dir(), legacy_workspace_root()}; }

// Fresh-start settings: 80 columns with ICE and 256-colour output both off; every other field
// keeps its ConversionSettings default.
ConversionSettings settings_for_profile() {
    ConversionSettings s;
    s.columns = 80;
    s.use_ice = false;
    s.use_ansi_256 = false;
    return s;
}

TazuApp::TazuApp(GuiPorts ports, AppPaths paths, RenderStages stages)
    : ports_(std::move(ports)), paths_(std::move(paths)) {
    // Unreadable or newer state files give the defaults; their messages are dropped. The readers
    // never wait on a FIFO or read more than a settings file's bound.
    const std::filesystem::path presets_path = primary_or_legacy_path(paths_.presets(), paths_.legacy_presets());
    auto presets = load_saved_effect_presets(presets_path);
    // A missing file or a FIFO/device leaves the presets empty and records nothing. Any other
    // failure records the path, so the first save_effect_presets moves that file aside instead of
    // overwriting it.
    if (presets.value) {
        saved_effect_presets = std::move(*presets.value);
    } else if (!presets.missing && !presets.not_regular) {
        // A FIFO or device holds no presets to keep, and the writer leaves it alone.
        unreadable_presets_file = presets_path;
    }

    auto ui = load_ui_state(primary_or_legacy_path(paths_.ui_state(), paths_.legacy_ui_state()));
    if (ui.value) {
        selected_settings_tab = ui.value->selected_settings_tab;
        // Saved sizes are clamped on load, so a hand-edited zoom of 3.0 comes back as 1.75.
        interface_zoom_factor = std::clamp(ui.value->interface_zoom_factor, 0.85f, 1.75f);
        floating_panel_font_size = std::clamp(ui.value->floating_panel_font_size, 11.0f, 26.0f);
        settings_window_open = ui.value->settings_window_open;
        help_window_open = ui.value->help_window_open;
    }

    // The first folder or sample-file failure ends the set-up and becomes the warning.
    std::optional<std::string> setup_warning;
    // Folders are made in the order output, settings, plugins; ensure_directory yields an error
    // text or nothing.
    for (const std::filesystem::path& dir : {paths_.output(), paths_.settings(), paths_.plugins()}) {
        setup_warning = ensure_directory(dir);
        if (setup_warning) break;
    }
    // The sample plugins are written only when all three folders were made.
    if (!setup_warning) setup_warning = write_sample_plugins(paths_.plugins());

    RenderWorkerHandles worker = start_render_worker(std::move(stages));
    render_job_sender = std::move(worker.requests);
    render_event_receiver = std::move(worker.events);
    // Without a wake port the GUI thread sees events only when it next drains them.
    if (ports_.wake_gui) render_event_receiver.set_notifier(ports_.wake_gui);
    cancel_flag = std::move(worker.cancel_flag);
    render_worker_thread = std::move(worker.thread);

    status_text = "Load a source image to begin.";
    if (setup_warning) status_text += " Directory setup warning: " + *setup_warning;

    current_settings = settings_for_profile();
    // Until the first result arrives, the preview shows the mock grid of profile row 0.
    preview_grid = mock_preview(OUTPUT_PROFILES[0]);
}

TazuApp::~TazuApp() {
    stop_render_worker(render_job_sender, render_event_receiver, cancel_flag.get(), render_worker_thread);
}

// ------------------------------------------------------------ profile choice

void TazuApp::reset_to_defaults() {
    // With a loaded source a new job replaces the preview; without one, the row-0 mock grid
    // returns and the stale preview texture is dropped.
    profile_before_mode4.reset();
    selected_profile = 0;
    preferred_output_profile = 0;
    current_settings = settings_for_profile();
    custom_font_path.reset();
    custom_font.reset();
    effect_preset_name.clear();
    save_popup_open = false;
    pending_focus_viewport.reset();
    color_pick_target = ColorPickTarget::None;
    selection_rect.reset();
    selection_drag = SelectionDrag{};
    status_text = "Reset conversion settings to defaults.";
    if (source_rgba && source_size) {
        queue_render_job("Resetting to defaults");
    } else {
        preview_grid = mock_preview(OUTPUT_PROFILES[0]);
        preview_grid_profile = 0;
        preview_texture.reset();
    }
}

// Row 4 is never stored as preferred, so leaving XbinFont mode can return to the last other row.
// Colour depth 1 turns on ICE, 2 turns on 256 colours, and any other depth turns both off.
void TazuApp::set_output_profile_internal(std::size_t index) {
    const std::size_t p = clamp_output_profile_index(index);
    selected_profile = p;
    if (index != 4) preferred_output_profile = p;
    const uint8_t depth = OUTPUT_PROFILES[p].color_depth;
    current_settings.use_ice = depth == 1;
    current_settings.use_ansi_256 = depth == 2;
}

// Returns true only when it switched into row 4. Leaving XbinFont restores the saved row once,
// since exchange clears it; with nothing saved, the selection stays on row 4.
bool TazuApp::sync_output_profile_for_mode() {
    const bool mode4 = current_settings.mode == AnsiConversionMode::XbinFont;
    if (mode4 && selected_profile != 4) {
        profile_before_mode4 = preferred_output_profile;
        set_output_profile_internal(4);
        return true;
    }
    if (!mode4 && selected_profile == 4) {
        std::optional<std::size_t> before = std::exchange(profile_before_mode4, std::nullopt);
        if (before) set_output_profile_internal(*before);
    }
    return false;
}

// Keeps only the newest UNDO_HISTORY_LIMIT snapshots: a sixth push erases the oldest entry from
// the front.
void TazuApp::push_undo_snapshot() {
    undo_history.push_back(current_settings);
    if (undo_history.size() > UNDO_HISTORY_LIMIT)
        undo_history.erase(undo_history.begin(), undo_history.end() - UNDO_HISTORY_LIMIT);
}

// ------------------------------------------------------------ render jobs

void TazuApp::queue_render_job(std::string_view label) {
    // Without a source no job exists. Ids start at 1 because next_job_id starts at 0.
    if (!source_rgba || !source_size) return;
    const uint64_t n = ++next_job_id;
    const bool raised = render_busy;
    // The shared flag is raised only while a job is believed to be running, so an idle worker is
    // never told to cancel.
    if (raised) cancel_flag->store(true);
    // Set before sending, so drain_render_events ignores anything still arriving from older jobs.
    latest_job_id = n;

    RenderRequest req;
    req.job_id = n;
    req.label = std::string(label);
    req.conversion_settings = current_settings;
    req.profile = output_profile(selected_profile);
    // Recorded now and copied to preview_grid_profile when this job's result is applied, so the
    // grid keeps the row it was made for.
    latest_job_profile = clamp_output_profile_index(selected_profile);
    req.selection = active_selection_px();
    req.font = custom_font;
    req.source_rgba = source_rgba;
    req.source_width = source_size->first;
    req.source_height = source_size->second;

    status_text = req.label + ": queued.";
    render_busy = true;
    // On a failed send, latest_job_id has still advanced, so any result of an earlier job is
    // discarded too.
    if (!render_job_sender.send(std::move(req))) {
        render_busy = false;
        status_text = "Render worker unavailable.";
    }
    // Give the running job a moment to see the flag before the interface carries on.
    if (raised) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Orders the corners, maps NaN to 0, clamps to the image and widens to whole pixels. A zero-width
// box becomes one pixel. Example: in a 100-wide image, x corners 10.4 and 10.4 give x0 10 and x1
// 11; corners 100 and 100 give x0 = x1 = 100, which yields none.
std::optional<PixelSelection> TazuApp::active_selection_px() const {
    if (!source_size || !selection_rect) return std::nullopt;
    const float W = static_cast<float>(source_size->first);
    const float H = static_cast<float>(source_size->second);
    const SelectionRect& r = *selection_rect;
    auto clampf = [](float v, float hi) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, hi); };
    const float lx = clampf(std::min(r[0], r[2]), W), hx = clampf(std::max(r[0], r[2]), W);
    const float ly = clampf(std::min(r[1], r[3]), H), hy = clampf(std::max(r[1], r[3]), H);
    auto whole = [](float v) { return static_cast<std::size_t>(std::max(v, 0.0f)); };
    const std::size_t w = source_size->first, h = source_size->second;
    const std::size_t x0 = whole(std::floor(lx)), y0 = whole(std::floor(ly));
    const std::size_t cx = whole(std::ceil(hx)), cy = whole(std::ceil(hy));
    const std::size_t x1 = cx > x0 ? cx : std::min(w, x0 + 1);
    const std::size_t y1 = cy > y0 ? cy : std::min(h, y0 + 1);
    if (!(x0 < x1 && y0 < y1)) return std::nullopt;
    const std::size_t wm1 = w == 0 ? 0 : w - 1, hm1 = h == 0 ? 0 : h - 1;
    return PixelSelection{std::min(x0, wm1), std::min(y0, hm1), std::min(x1, w), std::min(y1, h)};
}

// Reads every waiting event without blocking. Progress of the newest job updates the status, and
// only the last newest-job result is applied, once the queue is empty.
void TazuApp::drain_render_events() {
    std::optional<RenderJobResult> pending;
    while (auto ev = render_event_receiver.try_recv()) {
        if (auto* p = std::get_if<RenderProgress>(&*ev)) {
            if (p->job_id == latest_job_id) {
                render_busy = true;
                status_text = std::move(p->text);
            }
        } else {
            auto& r = std::get<RenderJobResult>(*ev);
            if (r.job_id == latest_job_id) pending = std::move(r);
        }
    }
    if (pending) apply_render_result(std::move(*pending));
}

void TazuApp::apply_render_result(RenderJobResult result) {
    render_busy = false;
    // The worker hands on the very buffer it kept when no image stage ran: its texture stands.
    const bool same_pixels = processed_rgba && processed_rgba == result.processed_rgba && source_texture &&
                             source_size == std::make_pair(result.source_width, result.source_height);
    processed_rgba = result.processed_rgba;
    source_size = std::make_pair(result.source_width, result.source_height);
    // A source shorter than its size skipped the stages; it cannot make a texture.
    std::size_t need = 0;
    // Width × height × 4 is computed with overflow checks and must equal the buffer size; for 2×3
    // that is 24 bytes. Otherwise the old texture is kept rather than reaching the abort in
    // set_source_texture_from_rgba.
    if (!same_pixels && processed_rgba && !__builtin_mul_overflow(result.source_width, result.source_height, &need) &&
        !__builtin_mul_overflow(need, std::size_t{4}, &need) && processed_rgba->size() == need)
        set_source_texture_from_rgba(result.source_width, result.source_height, *processed_rgba);
    preview_grid = std::move(result.preview_grid);
    preview_grid_profile = latest_job_profile;

    const RgbaImage& img = result.preview_image;
    GuiTexture tex{"ansi_preview", img.width, img.height, TextureFilter::Nearest, nullptr};
    // Nearest filtering keeps cell edges sharp; without an upload port the handle stays null.
    if (ports_.upload_texture) tex.handle = ports_.upload_texture(tex.name, img.width, img.height, img.pixels, tex.filter);
    preview_texture = std::move(tex);

    const std::string cells = std::to_string(preview_grid.columns) + "x" + std::to_string(preview_grid.rows);
    if (!result.selection) {
        status_text = result.label + " complete: " + cells + " cells from full image.";
    } else {
        const PixelSelection& s = *result.selection;
        // An inverted box reports 0 rather than wrapping the unsigned subtraction.
        const std::size_t sw = s.x1 > s.x0 ? s.x1 - s.x0 : 0, sh = s.y1 > s.y0 ? s.y1 - s.y0 : 0;
        status_text = result.label + " complete: " + cells + " cells from selection " + std::to_string(sw) + "x" +
                      std::to_string(sh) + " at " + std::to_string(s.x0) + "," + std::to_string(s.y0) + ".";
    }
}

// A size mismatch ends the process, so callers must pass exactly width × height × 4 bytes.
void TazuApp::set_source_texture_from_rgba(std::size_t width, std::size_t height, std::span<const uint8_t> rgba) {
    std::size_t need = 0;
    if (__builtin_mul_overflow(width, height, &need) || __builtin_mul_overflow(need, std::size_t{4}, &need) ||
        need != rgba.size()) {
        std::fprintf(stderr, "source texture: %zu bytes for %zux%zu pixels\n", rgba.size(), width, height);
        std::abort();
    }
    GuiTexture tex{"source_image", width, height, TextureFilter::Linear, nullptr};
    if (ports_.upload_texture) tex.handle = ports_.upload_texture(tex.name, width, height, rgba, tex.filter);
    source_texture = std::move(tex);
}

// ------------------------------------------------------------ persisted files

UiState TazuApp::current_ui_state() const {
    UiState s;
    s.version = UI_STATE_VERSION;
    s.interface_zoom_factor = interface_zoom_factor;
    s.floating_panel_font_size = floating_panel_font_size;
    s.settings_window_pos = settings_window_pos;
    s.settings_window_open = settings_window_open;
    s.selected_settings_tab = selected_settings_tab;
    s.help_window_pos = help_window_pos;
    s.help_window_open = help_window_open;
    return s;
}

void TazuApp::save_window_state() { write_ui_state(current_ui_state()); }

// saved_ui_state_ starts empty, so the state counts as unsaved until a write succeeds.
bool TazuApp::ui_state_unsaved() const { return saved_ui_state_ != current_ui_state(); }

void TazuApp::save_window_state_if_changed() {
    UiState s = current_ui_state();
    if (saved_ui_state_ != s) write_ui_state(std::move(s));
}

void TazuApp::write_ui_state(UiState s) {
    // save_ui_state yields an error on failure. Only a success updates saved_ui_state_, so a
    // failed write is retried at the next periodic save.
    if (!save_ui_state(s, paths_.ui_state())) saved_ui_state_ = std::move(s);
}

std::optional<std::string> TazuApp::save_effect_presets(std::string* note) {
    namespace fs = std::filesystem;
    const fs::path path = paths_.presets();
    // Keep the file we could not read: the save would otherwise replace the user's presets. It is
    // moved aside only once the new file is written, so a failed save leaves both as they were.
    BeforeReplace keep_unreadable;
    std::optional<fs::path> kept_as;
    std::optional<std::string> keep_error;
    // Only an unreadable file at the primary path is kept; an unreadable legacy file is left
    // alone.
    if (unreadable_presets_file && *unreadable_presets_file == path) {
        keep_unreadable = [&]() -> std::optional<std::string> {
            std::error_code ec;
            // Only what can hold presets is kept; a FIFO or device put there since is never renamed.
            const fs::file_status st = fs::status(path, ec);
            if (!fs::is_regular_file(st) && !fs::is_directory(st)) return std::nullopt;
            fs::path backup;
            // Tries .bak, then .bak1 up to .bak999, stopping at the first name that does not
            // exist.
            for (int i = 0; i < 1000; ++i) {
                backup = path;
                backup += i == 0 ? ".bak" : ".bak" + std::to_string(i);
                if (!fs::exists(backup, ec)) break;
            }
            fs::rename(path, backup, ec);
            if (ec) {
                keep_error = "Failed to keep the unreadable presets file " + path.string() + ": " + error_text(ec);
                return keep_error;
            }
            kept_as = backup;
            return std::nullopt;
        };
    }
    // If the keep step failed, its message is returned instead of the writer's.
    if (std::optional<std::string> err = save_saved_effect_presets(saved_effect_presets, path, keep_unreadable)) {
        if (keep_error) return keep_error;
        if (kept_as) {
            // The new file did not take its place: the old one goes back.
            std::error_code ec;
            fs::rename(*kept_as, path, ec);
        }
        return err;
    }
    // The note is set only when a backup was made and the caller asked for it.
    if (kept_as && note) *note = "The unreadable presets file was kept as " + kept_as->string() + ".";
    // A legacy file is only read, never replaced: nothing to keep.
    unreadable_presets_file.reset();
    return std::nullopt;
}

void TazuApp::update_last_settings_dir_from_path(const std::filesystem::path& path) {
    if (path.has_parent_path()) last_settings_dir = path.parent_path();
}

// Tries the last profile folder, then the settings folder if it exists or can be made, then the
// last image folder, which may be none.
std::optional<std::filesystem::path> TazuApp::settings_dialog_dir() const {
    if (last_settings_dir) return last_settings_dir;
    if (!ensure_directory(paths_.settings())) return paths_.settings();
    return last_image_dir;
}

void TazuApp::load_profile_from_path(const std::filesystem::path& path) {
    // On failure only the status changes: no undo snapshot and no settings change.
    LoadResult<AppProfile> loaded = load_profile_file(path);
    if (!loaded.value) {
        status_text = "Failed to load profile: " + loaded.error;
        return;
    }
    AppProfile& p = *loaded.value;
    update_last_settings_dir_from_path(path);
    push_undo_snapshot();
    preferred_output_profile =
        p.preferred_output_profile == 4 ? 0 : clamp_output_profile_index(p.preferred_output_profile);
    profile_before_mode4.reset();
    selected_profile = clamp_output_profile_index(p.selected_profile);
    current_settings = std::move(p.settings);
    // The row's colour depth now decides ICE and 256-colour output, overriding what the profile's
    // settings held.
    set_output_profile_internal(selected_profile);
    // Needed when the profile already selects row 4: sync then does nothing, and this line still
    // records the row to return to.
    if (current_settings.mode == AnsiConversionMode::XbinFont) profile_before_mode4 = preferred_output_profile;
    sync_output_profile_for_mode();
    custom_font_path.reset();
    // The custom font is not stored in profiles, so it is dropped.
    custom_font.reset();
    effect_preset_name.clear();
    status_text = "Loaded profile: " + path.string();
    if (source_rgba && source_size) queue_render_job("Applying loaded profile");
}

void TazuApp::save_profile_to_path(const std::filesystem::path& path) {
    AppProfile p;
    p.version = APP_PROFILE_VERSION;
    p.selected_profile = selected_profile;
    p.preferred_output_profile = preferred_output_profile;
    p.settings = current_settings;
    // On failure last_settings_dir stays as it was.
    if (auto e = save_profile_file(path, p)) {
        status_text = "Failed to save profile: " + *e;
        return;
    }
    update_last_settings_dir_from_path(path);
    status_text = "Saved profile: " + path.string();
}

// ------------------------------------------------------------ source images

void TazuApp::load_source_path(const std::filesystem::path& path, std::string_view action_label) {
    // The path's type is checked before decoding; both failures only set the status.
    if (!is_supported_image_path(path)) {
        status_text = std::string(action_label) + ": unsupported image type for " + status_path_label(path);
        return;
    }
    DecodeResult decoded = decode_image_file(path);
    if (!decoded.image) {
        status_text = "Failed to open image: " + decoded.error;
        return;
    }
    DecodedImage& img = *decoded.image;
    auto pixels = std::make_shared<const std::vector<uint8_t>>(std::move(img.rgba));
    if (current_settings.pre_render_colors.auto_normalize_on_load) {
        // Auto-normalising on load may rewrite current_settings.pre_render_colors, so the job
        // queued below uses the adjusted values.
        if (auto summary = auto_normalize_pre_render_colors(img.width, img.height, *pixels,
                                                            current_settings.pre_render_colors))
            status_text = auto_normalize_summary_text(*summary);
    }
    // Called before source_rgba is replaced; a buffer of the wrong size would abort here.
    set_source_texture_from_rgba(img.width, img.height, *pixels);
    source_rgba = std::move(pixels);
    // With no processed buffer, the next result never counts as the same pixels and so rebuilds
    // the source texture.
    processed_rgba.reset();
    preview_texture.reset();
    source_size = std::make_pair(img.width, img.height);
    source_path = path;
    if (path.has_parent_path()) last_image_dir = path.parent_path();
    selection_rect.reset();
    selection_drag = SelectionDrag{};
    // Asks the source pane to fit the new image on its next frame.
    fit_source_pending = true;
    queue_render_job(std::string(action_label) + " " + path.string() + " (" + std::to_string(img.width) + "x" +
                     std::to_string(img.height) + ")");
}

}  // namespace tazu
