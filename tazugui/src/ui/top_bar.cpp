// The top bar: title, profile and mode chips, the six menus, and the Save popup.
#include "ui/top_bar.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include <imgui_internal.h>

#include "ui/frame_loop.hpp"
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

void view_menu_contents(TazuApp& app, UiContext& ui) {
    ui::strong("Interface Scale", colors::CYAN);
    float zoom = app.interface_zoom_factor;
    if (WindowsSlider<float>(zoom, 0.85f, 1.75f).text("Scale").add().changed) set_interface_zoom_factor(app, ui, zoom);
    ui::mono(TazuApp::interface_zoom_label(app.interface_zoom_factor), colors::AMBER);
    ui::separator();

    ui::strong("Floating Window Font", colors::PINK);
    float font = app.floating_panel_font_size;
    if (WindowsSlider<float>(font, 11.0f, 26.0f).text("Font").add().changed) app.set_floating_panel_font_size(font);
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

    menu(app, ui, "Image", "image_menu", [&] { image_menu_contents(app); });
    menu(app, ui, "Save", "save_menu", [&] { save_menu_dropdown(app, ui); });
    menu(app, ui, "Profile", "profile_menu", [&] { profile_menu_contents(app); });
    menu(app, ui, "View", "view_menu", [&] { view_menu_contents(app, ui); });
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

void set_interface_zoom_factor(TazuApp& app, UiContext& ui, float zoom) {
    app.interface_zoom_factor = std::isnan(zoom) ? 1.0f : std::clamp(zoom, 0.85f, 1.75f);
    ui.zoom_factor = app.interface_zoom_factor;
    app.save_window_state();
}

}  // namespace tazu::ui
