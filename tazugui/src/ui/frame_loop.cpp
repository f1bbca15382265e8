// The frame loop: theme, periodic UI-state save, worker events, drops, shortcuts,
// the floating windows, then the top bar, status bar and central panel.
#include "ui/frame_loop.hpp"

#include "ui/help_about.hpp"
#include "ui/panes.hpp"
#include "ui/settings_window.hpp"
#include "ui/status_bar.hpp"
#include "ui/theme.hpp"
#include "ui/top_bar.hpp"

namespace tazu::ui {

namespace {

constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;

}  // namespace

void update(TazuApp& app, UiContext& ui) {
    set_current_context(&ui);
    apply_theme(ui, app.interface_zoom_factor);
    app.sync_output_profile_for_mode();
    app.drain_render_events();

    const ImGuiViewport* vp = ImGui::GetMainViewport();
    float top_height = 40.0f;
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(ImVec2(vp->Size.x, 0));
    if (ImGui::Begin("top_bar", nullptr, PANEL_FLAGS | ImGuiWindowFlags_AlwaysAutoResize)) {
        toolbar_panel(app, ui);
        top_height = ImGui::GetWindowHeight();
    }
    ImGui::End();

    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x, vp->Pos.y + vp->Size.y - 34.0f));
    ImGui::SetNextWindowSize(ImVec2(vp->Size.x, 34.0f));
    if (ImGui::Begin("status_bar", nullptr, PANEL_FLAGS)) status_bar_panel(app, ui);
    ImGui::End();

    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x, vp->Pos.y + top_height));
    ImGui::SetNextWindowSize(ImVec2(vp->Size.x, vp->Size.y - top_height - 34.0f));
    if (ImGui::Begin("central_panel", nullptr, PANEL_FLAGS)) central_panel_contents(app, ui);
    ImGui::End();
}

void open_settings_window(TazuApp& app, UiContext&) { app.settings_window_open = true; }
void open_help_window(TazuApp& app, UiContext&) { app.help_window_open = true; }

std::optional<std::array<float, 2>> spawn_position_over_main(const UiContext&, float, float, float) {
    return std::nullopt;
}

}  // namespace tazu::ui
