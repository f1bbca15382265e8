// The top bar: title, profile and mode chips, the six menus, and the Save popup.
#include "ui/top_bar.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include <imgui_internal.h>

#include "ui/secondary_windows.hpp"
#include "ui/items.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"

namespace tazu::ui {

namespace {

constexpr const char* SAVE_POPUP_ID = "save_shortcut_popup";
const ImVec2 SAVE_POPUP_POS{126.0f, 42.0f};
constexpr float SAVE_POPUP_MIN_WIDTH = 180.0f;

// Escape closes menus and the popup ourselves: keyboard navigation is off, so the toolkit never sees it.
bool escape_pressed(UiContext& ui) { return ui.consume_key(key::Escape); }

// A button that opens a drop-down below itself. While the drop-down is open the toolkit
// keeps the rest of the bar from reacting, so a second click on the button only closes it.
// Returns true while the drop-down is open this frame (the caller then draws it and calls EndPopup).
bool menu_button(std::string_view text, const char* popup_id) {
    const bool open = ImGui::IsPopupOpen(popup_id);
    const bool other_open = !open && ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
    if (ui::button(text, true, open)) ImGui::OpenPopup(popup_id);
    const ImRect bb = GImGui->LastItemData.Rect;
    // Another open drop-down blocks the button, and the toolkit's click would only close that one:
    // as in any menu bar, the same click opens this one instead.
    if (other_open && ImGui::IsMouseClicked(ImGuiMouseButton_Left) && GImGui->HoveredWindow == ImGui::GetCurrentWindow() &&
        ImGui::IsMouseHoveringRect(bb.Min, bb.Max))
        ImGui::OpenPopup(popup_id);
    if (!ImGui::IsPopupOpen(popup_id)) return false;
    ImGui::SetNextWindowPos(ImVec2(bb.Min.x, bb.Max.y));
    return ImGui::BeginPopup(popup_id, ImGuiWindowFlags_NoMove);
}

struct SaveEntryRow {
    SaveEntry entry;
    bool separator_before;
};
constexpr SaveEntryRow SAVE_ENTRIES[] = {
    {SaveEntry::Ansi, false}, {SaveEntry::Bin, false},      {SaveEntry::Xbin, false},
    {SaveEntry::Png, false},  {SaveEntry::Clipboard, true},
};

void image_menu_contents(TazuApp& app) {
    if (ui::button("Load Image")) {
        // The menu closes whatever the dialog answers.
        app.load_image_dialog();
        ImGui::CloseCurrentPopup();
    }
}

void save_menu_dropdown(TazuApp& app, UiContext& ui) {
    if (save_menu_contents(app, ui)) ImGui::CloseCurrentPopup();
}

void profile_menu_contents(TazuApp& app) {
    if (ui::button("Load Profile")) {
        app.load_profile_dialog();
        ImGui::CloseCurrentPopup();
    }
    if (ui::button("Save Profile")) {
        app.save_profile_dialog();
        ImGui::CloseCurrentPopup();
    }
    ui::separator();
    if (ui::button("Reset To Defaults  Alt+R")) {
        app.reset_to_defaults();
        ImGui::CloseCurrentPopup();
    }
}

constexpr float ZOOM_MIN = 0.85f, ZOOM_MAX = 1.75f;

float clamped_zoom(float zoom) { return std::isnan(zoom) ? 1.0f : std::clamp(zoom, ZOOM_MIN, ZOOM_MAX); }

// The zoom the Scale slider sits at when the interface is laid out at that zoom with the
// grab under the pointer. The slider's value changes the size of the slider itself, so the
// value straight under the pointer would change again with the next frame and flip back and
// forth; this value stays put. `pointer_px` is in window pixels, the slider's frame (its
// left edge and width, without the label) in points, which the zoom does not change.
float zoom_under_pointer(float pointer_px, float frame_x, float frame_w) {
    // The toolkit's slider geometry: a 2-point padding and a grab of its minimum size.
    constexpr float GRAB_PADDING = 2.0f;
    const float grab = std::min(ImGui::GetStyle().GrabMinSize, std::max(frame_w - 2.0f * GRAB_PADDING, 0.0f));
    const float usable = frame_w - 2.0f * GRAB_PADDING - grab;
    const float start = frame_x + GRAB_PADDING + grab * 0.5f;
    const auto value_at = [&](double zoom) {
        const double t = usable > 0.0f ? std::clamp((pointer_px / zoom - start) / usable, 0.0, 1.0) : 0.0;
        return ZOOM_MIN + t * (ZOOM_MAX - ZOOM_MIN);
    };
    // value_at falls as the zoom grows: one crossing, found by halving.
    double lo = ZOOM_MIN, hi = ZOOM_MAX;
    if (value_at(lo) <= lo) return ZOOM_MIN;
    if (value_at(hi) >= hi) return ZOOM_MAX;
    for (int i = 0; i < 40; ++i) {
        const double mid = 0.5 * (lo + hi);
        (value_at(mid) > mid ? lo : hi) = mid;
    }
    // Three decimals, as the slider shows and stores its values.
    return clamped_zoom(static_cast<float>(std::round(0.5 * (lo + hi) * 1000.0) / 1000.0));
}

// True while the group just ended holds the item the mouse is dragging.
bool dragging_last_group() {
    const ImGuiContext& g = *GImGui;
    return ImGui::IsItemActive() && g.ActiveIdSource == ImGuiInputSource_Mouse && g.TempInputId != g.ActiveId &&
           ImGui::IsMouseDown(ImGuiMouseButton_Left);
}

// The sizing sliders change the interface while they are held (dragged, clicked or typed into)
// and leave the UI-state write pending until no slider holds it: the mark sits in the top bar's
// storage, which outlives the View menu, and the frame loop writes it (write_held_sizing_state).
// An arrow step writes at once.
const ImGuiID HELD_SIZING_KEY = ImHashStr("held_sizing_slider");

void hold_sizing_write(ImGuiStorage& bar) { bar.SetInt(HELD_SIZING_KEY, static_cast<int>(GImGui->ActiveId)); }

void scale_slider(TazuApp& app, UiContext& ui, ImGuiStorage& bar) {
    float zoom = app.interface_zoom_factor;
    const float frame_x = ImGui::GetCursorScreenPos().x;
    const float frame_w = ImGui::CalcItemWidth();
    ImGui::BeginGroup();
    const bool changed = WindowsSlider<float>(zoom, ZOOM_MIN, ZOOM_MAX).text("Scale").add().changed;
    ImGui::EndGroup();
    if (dragging_last_group()) {
        const float px = ImGui::GetIO().MousePos.x * ui.input.frame_zoom;
        const float z = zoom_under_pointer(px, frame_x, frame_w);
        if (z != app.interface_zoom_factor) {
            apply_interface_zoom_factor(app, ui, z);
            hold_sizing_write(bar);
        }
    } else if (ImGui::IsItemActive()) {
        if (changed) {
            apply_interface_zoom_factor(app, ui, zoom);
            hold_sizing_write(bar);
        }
    } else if (changed) {
        set_interface_zoom_factor(app, ui, zoom);
    }
}

void font_slider(TazuApp& app, ImGuiStorage& bar) {
    float font = app.floating_panel_font_size;
    ImGui::BeginGroup();
    const bool changed = WindowsSlider<float>(font, 11.0f, 26.0f).text("Font").add().changed;
    ImGui::EndGroup();
    if (ImGui::IsItemActive()) {
        if (changed) {
            app.floating_panel_font_size = std::isnan(font) ? 14.0f : std::clamp(font, 11.0f, 26.0f);
            hold_sizing_write(bar);
        }
    } else if (changed) {
        app.set_floating_panel_font_size(font);
    }
}

void view_menu_contents(TazuApp& app, UiContext& ui, ImGuiStorage& bar) {
    ui::strong("Interface Scale", colors::CYAN);
    scale_slider(app, ui, bar);
    ui::mono(TazuApp::interface_zoom_label(app.interface_zoom_factor), colors::AMBER);
    ui::separator();

    ui::strong("Floating Window Font", colors::PINK);
    font_slider(app, bar);
    char pt[32];
    std::snprintf(pt, sizeof pt, "%.0f pt", static_cast<double>(app.floating_panel_font_size));
    ui::mono(pt, colors::PINK);
    ui::separator();

    if (ui::button("Reset Interface Size")) set_interface_zoom_factor(app, ui, 1.0f);
    if (ui::button("Reset Floating Window Font")) app.set_floating_panel_font_size(14.0f);
    if (ui::button("Reset All UI Sizing")) {
        set_interface_zoom_factor(app, ui, 1.0f);
        app.set_floating_panel_font_size(14.0f);
        ImGui::CloseCurrentPopup();
    }
}

void windows_menu_contents(TazuApp& app, UiContext& ui) {
    if (ui::button("Settings  Alt+M")) {
        open_settings_window(app, ui);
        ImGui::CloseCurrentPopup();
    }
}

void help_menu_contents(TazuApp& app, UiContext& ui) {
    if (ui::button("Keyboard Shortcuts  Alt+H")) {
        open_help_window(app, ui);
        ImGui::CloseCurrentPopup();
    }
    if (ui::button("About  Alt+A")) {
        app.about_open = true;
        ImGui::CloseCurrentPopup();
    }
}

// Draws one drop-down menu: its button, and its body while open.
template <class Body>
void menu(TazuApp& app, UiContext& ui, std::string_view text, const char* popup_id, Body body) {
    ui::same_line();
    if (!menu_button(text, popup_id)) return;
    {
        FloatingSurfaceTextStyle style(app.floating_panel_font_size);
        body();
    }
    if (escape_pressed(ui)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

void toolbar(TazuApp& app, UiContext& ui) {
    const FontSpec title{Family::Proportional, 24.0f};
    ui::text_at("tazu", title, colors::CYAN, true);
    ui::same_line();
    ui::text_at("Kelvaron", title, colors::PINK, true);
    ui::same_line();
    color_chip(output_profile(app.selected_profile).label, colors::CYAN);
    ui::same_line();
    color_chip(label(app.current_settings.mode), colors::PINK);
    ui::same_line();
    ImGui::Dummy(ImVec2(12.0f, 0.0f));

    ImGuiStorage& bar = *ImGui::GetStateStorage();

    menu(app, ui, "Image", "image_menu", [&] { image_menu_contents(app); });
    menu(app, ui, "Save", "save_menu", [&] { save_menu_dropdown(app, ui); });
    menu(app, ui, "Profile", "profile_menu", [&] { profile_menu_contents(app); });
    menu(app, ui, "View", "view_menu", [&] { view_menu_contents(app, ui, bar); });
    menu(app, ui, "Windows", "windows_menu", [&] { windows_menu_contents(app, ui); });
    menu(app, ui, "Help", "help_menu", [&] { help_menu_contents(app, ui); });
}

bool save_menu_window(TazuApp& app, UiContext& ui) {
    FloatingSurfaceTextStyle style(app.floating_panel_font_size);
    ui::strong("Save");
    ui::separator();
    return save_menu_contents(app, ui);
}

}  // namespace

void toolbar_panel(TazuApp& app, UiContext& ui) {
    // One row: every item after the first goes on the same line, and nothing wraps.
    ImGui::BeginGroup();
    toolbar(app, ui);
    ImGui::EndGroup();
}

bool save_menu_contents(TazuApp& app, UiContext&) {
    const SaveMenuInputs in = app.save_menu_inputs();
    bool pressed = false;
    for (const SaveEntryRow& row : SAVE_ENTRIES) {
        if (row.separator_before) ui::separator();
        IdScope id(static_cast<int>(row.entry));
        if (ui::button(save_entry_label(row.entry, in.label_color_depth), save_entry_enabled(row.entry, in))) {
            pressed = true;
            app.activate_save_entry(row.entry);
        }
    }
    return pressed;
}

void show_save_popup(TazuApp& app, UiContext& ui) {
    bool open = true;
    bool action_taken = false;

    // A popup shown again after a frame without it (the flag was just set) opens afresh;
    // one shown on the previous frame is left to the toolkit, which closes it on a click outside.
    const ImGuiID id = ImGui::GetID(SAVE_POPUP_ID);
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID last_frame_key = id + 1;
    const int frame = ImGui::GetFrameCount();
    const bool fresh = storage->GetInt(last_frame_key, -2) != frame - 1;
    storage->SetInt(last_frame_key, frame);
    if (fresh) ImGui::OpenPopup(SAVE_POPUP_ID);

    ImGui::SetNextWindowPos(SAVE_POPUP_POS);
    const float pad = ImGui::GetStyle().WindowPadding.x;
    ImGui::SetNextWindowSizeConstraints(ImVec2(SAVE_POPUP_MIN_WIDTH + 2.0f * pad, 0.0f), ImVec2(FLT_MAX, FLT_MAX));
    if (ImGui::BeginPopup(SAVE_POPUP_ID, ImGuiWindowFlags_NoMove)) {
        action_taken = save_menu_window(app, ui);
        if (escape_pressed(ui)) open = false;
        if (!open || action_taken) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    } else {
        open = false;  // closed by a click outside
    }
    app.save_popup_open = open && !action_taken;
    if (!app.save_popup_open) storage->SetInt(last_frame_key, -2);
}

void write_held_sizing_state(TazuApp& app) {
    ImGuiStorage& bar = *ImGui::GetStateStorage();
    const auto held = static_cast<ImGuiID>(bar.GetInt(HELD_SIZING_KEY, 0));
    if (held == 0 || GImGui->ActiveId == held) return;
    bar.SetInt(HELD_SIZING_KEY, 0);
    app.save_window_state();
}

void apply_interface_zoom_factor(TazuApp& app, UiContext& ui, float zoom) {
    app.interface_zoom_factor = clamped_zoom(zoom);
    ui.zoom_factor = app.interface_zoom_factor;
}

void set_interface_zoom_factor(TazuApp& app, UiContext& ui, float zoom) {
    apply_interface_zoom_factor(app, ui, zoom);
    app.save_window_state();
}

}  // namespace tazu::ui
