// The frame loop: theme, periodic UI-state save, worker events, drops, shortcuts,
// the floating windows, then the top bar, status bar and central panel; and when to draw.
#include "ui/frame_loop.hpp"
#include "app/utf8_text.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <imgui_internal.h>

#include "app/image_loading.hpp"
#include "ui/help_about.hpp"
#include "ui/items.hpp"
#include "ui/panes.hpp"
#include "ui/status_bar.hpp"
#include "ui/theme.hpp"
#include "ui/top_bar.hpp"

namespace tazu::ui {

namespace {

constexpr ImGuiWindowFlags PANEL_FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
constexpr float STATUS_BAR_HEIGHT = 34.0f;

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
        app.save_window_state_if_changed();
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
    write_held_sizing_state(app);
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
    request_toolkit_frames(ui);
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
    // A chord whose Alt went up within the frame still counts: its press carried Alt.
    const std::vector<KeyEvent>& events = ui.input.key_events;
    const auto pressed_with_alt = [&](int k) {
        return std::any_of(events.begin(), events.end(), [k](const KeyEvent& e) { return e.key == k && e.alt; });
    };
    const bool any_alt_press = std::any_of(events.begin(), events.end(), [](const KeyEvent& e) { return e.alt; });
    if (!ui.input.alt && !any_alt_press) return;
    const std::set<int> held = ui.input.held_keys;
    for (int k : {key::R, key::S, key::M, key::H, key::A, key::U}) {
        if (!held.count(k)) continue;
        if (!ui.input.alt && !pressed_with_alt(k)) continue;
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

void show_about_window(TazuApp& app, UiContext& ui) {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // Anchored on the main window's centre every frame, which also keeps it in place. It never
    // grows past the main window, so its title bar and close button stay on screen at any zoom.
    const ImVec2 room = vp->WorkSize;
    ImGui::SetNextWindowPos(vp->GetWorkCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImMin(ImVec2(700, 700), room), ImGuiCond_Appearing);
    ImGui::SetNextWindowSizeConstraints(ImMin(ImVec2(500, 500), room), room);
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

FrameWishes frame_wishes(const TazuApp& app, const UiContext& ui) {
    FrameWishes w;
    w.animating = app.render_busy;
    w.next_frame_at = ui.frame_wanted_at;
    if (ui.repaint_requested) w.next_frame_at = std::min(w.next_frame_at, ui.input.time);
    // The periodic UI-state save needs a frame once its two seconds have passed, if there is
    // anything to save.
    if ((app.settings_window_open || app.help_window_open) && app.ui_state_unsaved())
        w.next_frame_at = std::min(w.next_frame_at, app.last_ui_state_save + 2.0 + 0.01);
    return w;
}

uint64_t frame_output_hash(const ImDrawData& dd) {
    uint64_t h = 0x9E3779B97F4A7C15ull;
    const auto mix = [&h](uint64_t v) {
        h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
        h *= 0xBF58476D1CE4E5B9ull;
    };
    const auto mix_bytes = [&](const void* data, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t v;
            std::memcpy(&v, p + i, 8);
            mix(v);
        }
        uint64_t tail = 0;
        if (n > i) std::memcpy(&tail, p + i, n - i);
        mix(tail ^ n);
    };
    mix(static_cast<uint64_t>(dd.CmdListsCount));
    mix_bytes(&dd.DisplaySize, sizeof dd.DisplaySize);
    for (int l = 0; l < dd.CmdListsCount; ++l) {
        const ImDrawList* list = dd.CmdLists[l];
        mix_bytes(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
        mix_bytes(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
        for (const ImDrawCmd& c : list->CmdBuffer) {
            mix_bytes(&c.ClipRect, sizeof c.ClipRect);
            mix(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(c.TextureId)));
            mix((uint64_t{c.ElemCount} << 32) ^ c.IdxOffset ^ (uint64_t{c.VtxOffset} << 16));
        }
    }
    return h;
}

void FrameScheduler::drawn(const FrameWishes& wishes, uint64_t output_hash) {
    if (settle_ > 0) --settle_;
    // A frame that drew something new may be followed by more change (a popup that measures
    // itself first, a hover that moved): draw until two frames in a row agree.
    if (!has_hash_ || output_hash != last_hash_) settle_ = std::max(settle_, 1);
    has_hash_ = true;
    last_hash_ = output_hash;
    animating_ = wishes.animating;
    timer_ = wishes.next_frame_at;
}

}  // namespace tazu::ui
