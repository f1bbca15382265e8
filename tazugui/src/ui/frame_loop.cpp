// The frame loop: theme, periodic UI-state save, worker events, drops, shortcuts,
// the floating windows, then the top bar, status bar and central panel.
#include "ui/frame_loop.hpp"
#include "app/utf8_text.hpp"

#include <algorithm>
#include <cfloat>

#include <imgui_internal.h>

#include "app/image_loading.hpp"
#include "ui/help_about.hpp"
#include "ui/items.hpp"
#include "ui/panes.hpp"
#include "ui/settings_window.hpp"
#include "ui/status_bar.hpp"
#include "ui/theme.hpp"
#include "ui/top_bar.hpp"

namespace tazu::ui {

namespace {

constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
constexpr float STATUS_BAR_HEIGHT = 34.0f;
// Secondary windows are placed as if they were this tall.
constexpr float ASSUMED_WINDOW_HEIGHT = 600.0f;

// What differs between the Settings and the Help window.
struct SecondaryWindow {
    const char* name;
    uint64_t (*viewport_id)();
    bool TazuApp::*open;
    OptionalPoint TazuApp::*pos;
    ImVec2 size;
    ImVec2 min_size;
    float dx, dy;
    void (*body)(TazuApp&, UiContext&);
};

const SecondaryWindow SETTINGS{SETTINGS_WINDOW_NAME,
                               settings_viewport_id,
                               &TazuApp::settings_window_open,
                               &TazuApp::settings_window_pos,
                               {700, 600},
                               {500, 400},
                               -64,
                               -36,
                               settings_window_body};
const SecondaryWindow HELP{HELP_WINDOW_NAME,
                           help_viewport_id,
                           &TazuApp::help_window_open,
                           &TazuApp::help_window_pos,
                           {500, 600},
                           {400, 400},
                           100,
                           50,
                           help_window_body};

// The shown part of a toolkit window name ("Settings###id" shows "Settings").
std::string_view shown_title(const char* name) {
    std::string_view s(name);
    const std::size_t cut = s.find("##");
    return cut == std::string_view::npos ? s : s.substr(0, cut);
}

// Floating windows are recorded with their outer rectangle, so tests can find and move them.
void record_window(UiContext& ui, const char* name) {
    if (!ui.recorder) return;
    const ImGuiWindow* w = ImGui::GetCurrentWindow();
    DrawnItem it;
    it.kind = "window";
    it.text = std::string(shown_title(name));
    it.min = w->Pos;
    it.max = w->Pos + w->Size;
    it.window = w->Name;
    ui.recorder->items.push_back(std::move(it));
}

void open_secondary(TazuApp& app, UiContext& ui, const SecondaryWindow& w) {
    if (!(app.*w.open)) {
        OptionalPoint pos = app.*w.pos;
        if (!pos) pos = spawn_position_over_main(ui, w.size.x, w.dx, w.dy);
        app.*w.pos = pos;
        app.*w.open = true;
        app.save_window_state();
    }
    app.pending_focus_viewport = w.viewport_id();
    ui.repaint_requested = true;
}

void show_secondary(TazuApp& app, UiContext& ui, const SecondaryWindow& w) {
    bool open = true;
    apply_theme(ui, app.interface_zoom_factor);
    // No native secondary windows here: the window floats inside the main one.
    const uint64_t id = w.viewport_id();
    if (app.pending_focus_viewport == id) {
        ImGui::SetNextWindowFocus();
        ui.focus_commands.push_back(id);
        app.pending_focus_viewport.reset();
    }
    if (const OptionalPoint& pos = app.*w.pos)
        ImGui::SetNextWindowPos(ImVec2((*pos)[0], (*pos)[1]), ImGuiCond_Appearing);
    else if (const auto spawn = spawn_position_over_main(ui, w.size.x, w.dx, w.dy))
        ImGui::SetNextWindowPos(ImVec2((*spawn)[0], (*spawn)[1]), ImGuiCond_Appearing);
    ImGui::SetNextWindowSize(w.size, ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(w.min_size, ImVec2(FLT_MAX, FLT_MAX));
    const bool visible = ImGui::Begin(w.name, &open, ImGuiWindowFlags_NoSavedSettings);
    const ImVec2 last_pos = ImGui::GetWindowPos();
    record_window(ui, w.name);
    if (visible) w.body(app, ui);
    ImGui::End();
    if (!open) {
        // Closing remembers where the window was, so it opens there again.
        app.*w.pos = std::array<float, 2>{last_pos.x, last_pos.y};
        app.*w.open = false;
        app.save_window_state();
    }
}

// An undecorated panel window of the main window at a fixed place.
bool begin_panel(const char* id, ImVec2 pos, ImVec2 size, ImU32 fill, ImGuiWindowFlags extra = 0) {
    ImGui::SetNextWindowPos(pos);
    if (extra & ImGuiWindowFlags_AlwaysAutoResize)
        ImGui::SetNextWindowSizeConstraints(ImVec2(size.x, 0), ImVec2(size.x, FLT_MAX));
    else
        ImGui::SetNextWindowSize(size);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    const bool shown = ImGui::Begin(id, nullptr, PANEL_FLAGS | extra);
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
    return shown;
}

}  // namespace

void update(TazuApp& app, UiContext& ui) {
    set_current_context(&ui);
    // 1. Theme and zoom.
    apply_theme(ui, app.interface_zoom_factor);
    // 2. While a secondary window is open its place and state are saved now and then.
    if ((app.settings_window_open || app.help_window_open) && ui.input.time - app.last_ui_state_save > 2.0) {
        app.last_ui_state_save = ui.input.time;
        app.save_window_state();
    }
    // 3-4. Profile for the mode, then the worker's events.
    app.sync_output_profile_for_mode();
    app.drain_render_events();
    // 5. Drops, then Escape cancels an armed eyedropper before any popup sees the key.
    handle_dropped_files(app, ui);
    if (app.color_pick_target != ColorPickTarget::None &&
        ui.consume_key(key::Escape, [](const KeyEvent& e) { return !e.ctrl; }))
        app.cancel_source_color_pick();
    // 6. Shortcuts.
    handle_alt_shortcuts(app, ui);
    // 7-9. Floating windows.
    if (app.settings_window_open) settings_window(app, ui);
    if (app.help_window_open) help_window(app, ui);
    if (app.about_open) show_about_window(app, ui);

    // 10-13. The main window's panels.
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    float top_height = 0.0f;
    if (begin_panel("top_bar", vp->Pos, ImVec2(vp->Size.x, 0), colors::INK, ImGuiWindowFlags_AlwaysAutoResize))
        toolbar_panel(app, ui);
    top_height = ImGui::GetWindowHeight();
    ImGui::End();

    if (app.save_popup_open) show_save_popup(app, ui);

    const float status_y = vp->Pos.y + vp->Size.y - STATUS_BAR_HEIGHT;
    if (begin_panel("status_bar", ImVec2(vp->Pos.x, status_y), ImVec2(vp->Size.x, STATUS_BAR_HEIGHT), colors::PANEL))
        status_bar_panel(app, ui);
    ImGui::End();

    const float central_h = std::max(vp->Size.y - top_height - STATUS_BAR_HEIGHT, 0.0f);
    if (begin_panel("central_panel", ImVec2(vp->Pos.x, vp->Pos.y + top_height), ImVec2(vp->Size.x, central_h),
                    colors::INK))
        central_panel_contents(app, ui);
    ImGui::End();

    // 14. Overlay while files are dragged over the window.
    draw_file_drop_overlay(ui);
}

void handle_dropped_files(TazuApp& app, UiContext& ui) {
    const std::vector<DroppedFile> dropped = ui.input.dropped_files;
    if (dropped.empty()) return;
    for (const DroppedFile& f : dropped)
        if (f.path && is_supported_image_path(*f.path)) {
            app.load_source_path(*f.path, "Dropped");
            return;
        }
    for (const DroppedFile& f : dropped)
        if (f.path) {
            app.status_text = "Dropped file is not a supported image: " + status_path_label(*f.path);
            return;
        }
    app.status_text = "Dropped data has no local file path. Use a local image file.";
}

void handle_alt_shortcuts(TazuApp& app, UiContext& ui) {
    if (!ui.input.alt) return;
    const std::set<int> held = ui.input.held_keys;
    for (int k : {key::R, key::S, key::M, key::H, key::A, key::U}) {
        if (!held.count(k)) continue;
        // Taken out of the held set, so it fires again only on a new press or repeat.
        ui.input.held_keys.erase(k);
        switch (k) {
            case key::R: app.reset_to_defaults(); break;
            case key::S: app.save_popup_open = true; break;
            case key::M: open_settings_window(app, ui); break;
            case key::H: open_help_window(app, ui); break;
            case key::A: app.about_open = true; break;
            case key::U: app.undo_last_change(); break;
            default: break;
        }
    }
}

void settings_window(TazuApp& app, UiContext& ui) { show_secondary(app, ui, SETTINGS); }
void help_window(TazuApp& app, UiContext& ui) { show_secondary(app, ui, HELP); }

void open_settings_window(TazuApp& app, UiContext& ui) { open_secondary(app, ui, SETTINGS); }
void open_help_window(TazuApp& app, UiContext& ui) { open_secondary(app, ui, HELP); }

std::optional<std::array<float, 2>> spawn_position_over_main(const UiContext& ui, float width, float dx, float dy) {
    const std::optional<ScreenRect>& main = ui.input.outer_rect ? ui.input.outer_rect : ui.input.inner_rect;
    if (!main) return std::nullopt;
    const std::array<float, 2> c = main->centre();
    float x = dx + c[0] - width / 2;
    float y = dy + c[1] - ASSUMED_WINDOW_HEIGHT / 2;
    if (const auto& mon = ui.input.monitor_size) {
        x = std::clamp(x, 0.0f, std::max((*mon)[0] - width, 0.0f));
        y = std::clamp(y, 0.0f, std::max((*mon)[1] - ASSUMED_WINDOW_HEIGHT, 0.0f));
    }
    return std::array<float, 2>{x, y};
}

void show_about_window(TazuApp& app, UiContext& ui) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // Anchored on the main window's centre every frame, which also keeps it in place.
    ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(700, 700), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(ImVec2(500, 500), ImVec2(FLT_MAX, FLT_MAX));
    const bool visible = ImGui::Begin(ABOUT_WINDOW_NAME, &app.about_open, ImGuiWindowFlags_NoSavedSettings);
    record_window(ui, ABOUT_WINDOW_NAME);
    if (visible) about_window_body(app, ui);
    ImGui::End();
}

std::string file_drop_overlay_text(const std::vector<DroppedFile>& hovered) {
    for (const DroppedFile& f : hovered) {
        if (!f.path) continue;
        const std::string name = f.path->filename().string();
        const std::string shown = !name.empty() && is_valid_utf8(name) ? name : "image";
        return is_supported_image_path(*f.path) ? "Drop to load " + shown : "Unsupported image type: " + shown;
    }
    return "Drop an image file to load it";
}

void draw_file_drop_overlay(UiContext& ui) {
    if (ui.input.hovered_files.empty()) return;
    const std::string label = file_drop_overlay_text(ui.input.hovered_files);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImDrawList* dl = ImGui::GetForegroundDrawList();
    dl->AddRectFilled(vp->Pos, vp->Pos + vp->Size, IM_COL32(0, 0, 0, 180));
    const ImVec2 c = vp->GetCenter();
    const ImVec2 bmin = c - ImVec2(180, 54), bmax = c + ImVec2(180, 54);
    dl->AddRectFilled(bmin, bmax, colors::PANEL, 16.0f);
    // The stroke lies outside the box's edge.
    dl->AddRect(bmin - ImVec2(1, 1), bmax + ImVec2(1, 1), colors::CYAN, 17.0f, 0, 2.0f);
    ImFont* font = ui.fonts ? ui.fonts->get(FontSpec{Family::Proportional, 24.0f}) : ImGui::GetFont();
    const char* b = label.data();
    const char* e = b + label.size();
    const ImVec2 ts = font->CalcTextSizeA(24.0f, FLT_MAX, 0.0f, b, e);
    const ImVec2 tpos(c.x - ts.x / 2, c.y - ts.y / 2);
    dl->AddText(font, 24.0f, tpos, colors::TEXT, b, e);
    if (ui.recorder) {
        DrawnItem it;
        it.kind = "overlay";
        it.text = label;
        it.min = tpos;
        it.max = tpos + ts;
        it.color = colors::TEXT;
        it.window = "file_drop_overlay";
        ui.recorder->items.push_back(std::move(it));
    }
}

}  // namespace tazu::ui
