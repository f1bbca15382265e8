// Settings and Help: one behaviour, two tables of constants. A native window gets a panel
// of its own that fills it; the embedded form is a floating window of the main window.
#include "ui/secondary_windows.hpp"

#include <algorithm>
#include <cfloat>
#include <string>
#include <string_view>

#include <imgui_internal.h>

#include "ui/frame_wishes.hpp"
#include "ui/help_about.hpp"
#include "ui/items.hpp"
#include "ui/settings_window.hpp"
#include "ui/theme.hpp"

namespace tazu::ui {

namespace {

// Secondary windows are placed as if they were this tall.
constexpr float ASSUMED_WINDOW_HEIGHT = 600.0f;
constexpr float NATIVE_PANEL_MARGIN = 10.0f;

// What differs between the Settings and the Help window.
struct SecondaryWindow {
    const char* name;   // embedded form
    const char* title;  // native form
    uint64_t (*viewport_id)();
    bool TazuApp::*open;
    OptionalPoint TazuApp::*pos;
    ImVec2 size;
    ImVec2 min_size;
    float dx, dy;
    void (*body)(TazuApp&, UiContext&);
};

const SecondaryWindow SETTINGS{SETTINGS_WINDOW_NAME,
                               SETTINGS_WINDOW_TITLE,
                               settings_viewport_id,
                               &TazuApp::settings_window_open,
                               &TazuApp::settings_window_pos,
                               {700, 600},
                               {500, 400},
                               -64,
                               -36,
                               settings_window_body};
const SecondaryWindow HELP{HELP_WINDOW_NAME,
                           HELP_WINDOW_TITLE,
                           help_viewport_id,
                           &TazuApp::help_window_open,
                           &TazuApp::help_window_pos,
                           {500, 600},
                           {400, 400},
                           100,
                           50,
                           help_window_body};

// The window's corner moved so a window of `size` points lies wholly on the monitor, when its
// size is known.
std::array<float, 2> clamped_on_monitor(const UiContext& ui, std::array<float, 2> p, ImVec2 size) {
    if (const auto& mon = ui.input.monitor_size) return clamped_into(p, size, ScreenRect{0, 0, (*mon)[0], (*mon)[1]});
    return p;
}

void open_secondary(TazuApp& app, UiContext& ui, const SecondaryWindow& w) {
    if (!(app.*w.open)) {
        OptionalPoint pos = app.*w.pos;
        if (pos) {
            // Where it was closed may be off the monitor since (another zoom, another monitor):
            // the whole window, framed like the main window, is brought onto it.
            ImVec2 outer = w.size;
            if (ui.input.outer_rect && ui.input.inner_rect)
                outer += ImVec2(std::max(ui.input.outer_rect->w - ui.input.inner_rect->w, 0.0f),
                                std::max(ui.input.outer_rect->h - ui.input.inner_rect->h, 0.0f));
            pos = clamped_on_monitor(ui, *pos, outer);
        } else {
            pos = spawn_position_over_main(ui, w.size.x, w.dx, w.dy);
        }
        app.*w.pos = pos;
        app.*w.open = true;
        app.save_window_state();
    }
    app.pending_focus_viewport = w.viewport_id();
    ui.repaint_requested = true;
}

// The native window's content: theme and zoom, the close request, and a panel filling the window.
void native_body(TazuApp& app, UiContext& wui, const SecondaryWindow& w, bool& open) {
    apply_theme(wui, app.interface_zoom_factor);
    if (wui.input.close_requested) {
        // Where the user left it is where it opens again.
        if (const auto& outer = wui.input.outer_rect) app.*w.pos = std::array<float, 2>{outer->x, outer->y};
        open = false;
        app.save_window_state();
    }
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, colors::INK);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(NATIVE_PANEL_MARGIN, NATIVE_PANEL_MARGIN));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    const bool shown = ImGui::Begin(NATIVE_WINDOW_PANEL, nullptr,
                                    ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
    record_window(wui, w.title);
    if (shown) w.body(app, wui);
    ImGui::End();
    request_toolkit_frames(wui);
}

// The floating form inside the main window, for platforms without a second native window.
void embedded_window(TazuApp& app, UiContext& ui, const SecondaryWindow& w, bool focus, bool& open) {
    apply_theme(ui, app.interface_zoom_factor);
    if (focus) ImGui::SetNextWindowFocus();
    if (const OptionalPoint& pos = app.*w.pos)
        ImGui::SetNextWindowPos(ImVec2((*pos)[0], (*pos)[1]), ImGuiCond_Appearing);
    else if (const auto spawn = spawn_position_over_main(ui, w.size.x, w.dx, w.dy))
        ImGui::SetNextWindowPos(ImVec2((*spawn)[0], (*spawn)[1]), ImGuiCond_Appearing);
    ImGui::SetNextWindowSize(w.size, ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(w.min_size, ImVec2(FLT_MAX, FLT_MAX));
    const bool visible = ImGui::Begin(w.name, &open, ImGuiWindowFlags_NoSavedSettings);
    const ImVec2 last_pos = ImGui::GetWindowPos();
    record_window(ui, w.title);
    if (visible) w.body(app, ui);
    ImGui::End();
    // Closing remembers where the window was, so it opens there again.
    if (!open) app.*w.pos = std::array<float, 2>{last_pos.x, last_pos.y};
}

void show_secondary(TazuApp& app, UiContext& ui, const SecondaryWindow& w) {
    bool open = true;
    const uint64_t id = w.viewport_id();
    const bool focus = app.pending_focus_viewport == id;
    bool native = false;
    if (!ui.embedded_viewports && ui.native_windows) {
        NativeWindowSpec spec;
        spec.viewport_id = id;
        spec.title = w.title;
        spec.inner_size = w.size;
        spec.min_inner_size = w.min_size;
        // Unplaced (open at start-up): over the main window, without remembering it.
        spec.outer_pos = app.*w.pos ? app.*w.pos : spawn_position_over_main(ui, w.size.x, w.dx, w.dy);
        native = ui.native_windows->draw(spec, [&](UiContext& wui) { native_body(app, wui, w, open); });
        // No second native window on this platform: embedded from now on.
        if (!native) ui.embedded_viewports = true;
    }
    if (!native) embedded_window(app, ui, w, focus, open);
    if (focus) {
        if (native) ui.native_windows->focus(id);
        ui.focus_commands.push_back(id);
        app.pending_focus_viewport.reset();
    }
    if (!open) {
        app.*w.open = false;
        app.save_window_state();
        if (native) ui.native_windows->close(id);
    }
}

}  // namespace

void settings_window(TazuApp& app, UiContext& ui) { show_secondary(app, ui, SETTINGS); }
void help_window(TazuApp& app, UiContext& ui) { show_secondary(app, ui, HELP); }

void open_settings_window(TazuApp& app, UiContext& ui) { open_secondary(app, ui, SETTINGS); }
void open_help_window(TazuApp& app, UiContext& ui) { open_secondary(app, ui, HELP); }

std::array<float, 2> clamped_into(std::array<float, 2> p, ImVec2 size, const ScreenRect& area) {
    p[0] = std::clamp(p[0], area.x, area.x + std::max(area.w - size.x, 0.0f));
    p[1] = std::clamp(p[1], area.y, area.y + std::max(area.h - size.y, 0.0f));
    return p;
}

std::optional<std::array<float, 2>> spawn_position_over_main(const UiContext& ui, float width, float dx, float dy) {
    const std::optional<ScreenRect>& main = ui.input.outer_rect ? ui.input.outer_rect : ui.input.inner_rect;
    if (!main) return std::nullopt;
    const std::array<float, 2> c = main->centre();
    const std::array<float, 2> p{dx + c[0] - width / 2, dy + c[1] - ASSUMED_WINDOW_HEIGHT / 2};
    return clamped_on_monitor(ui, p, ImVec2(width, ASSUMED_WINDOW_HEIGHT));
}

}  // namespace tazu::ui
