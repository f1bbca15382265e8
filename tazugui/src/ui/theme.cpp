// Theme, zoom, floating-surface text styles and the colour chip.
#include "ui/theme.hpp"

#include <algorithm>
#include <cmath>

#include <imgui_internal.h>

#include "ui/items.hpp"

namespace tazu::ui {

namespace {

ImVec4 col(ImU32 c, float alpha = 1.0f) {
    ImVec4 v = ImGui::ColorConvertU32ToFloat4(c);
    v.w *= alpha;
    return v;
}

// The dark theme with the workbench's colours and shapes written over it.
void write_theme(ImGuiStyle& s) {
    // Starts from the dark preset, which rewrites every colour in the style. Any colour or size
    // not overwritten below keeps its dark value, so this call has to come first.
    ImGui::StyleColorsDark(&s);
    ImVec4* c = s.Colors;
    c[ImGuiCol_Text] = col(colors::TEXT);
    c[ImGuiCol_TextDisabled] = col(colors::TEXT, 0.6f);
    c[ImGuiCol_WindowBg] = col(colors::PANEL);
    // Child windows are transparent, so the panel colour behind them shows through.
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = col(colors::PANEL);
    c[ImGuiCol_Border] = col(colors::BORDER);
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_FrameBg] = col(colors::RAISED);
    c[ImGuiCol_FrameBgHovered] = col(colors::HOVER_FILL);
    c[ImGuiCol_FrameBgActive] = col(colors::PRESSED_FILL);
    c[ImGuiCol_Button] = col(colors::RAISED);
    c[ImGuiCol_ButtonHovered] = col(colors::HOVER_FILL);
    c[ImGuiCol_ButtonActive] = col(colors::PRESSED_FILL);
    c[ImGuiCol_Header] = col(colors::SELECTION);
    c[ImGuiCol_HeaderHovered] = col(colors::HOVER_FILL);
    c[ImGuiCol_HeaderActive] = col(colors::PRESSED_FILL);
    c[ImGuiCol_Separator] = col(colors::BORDER);
    c[ImGuiCol_TextSelectedBg] = col(colors::SELECTION);
    c[ImGuiCol_MenuBarBg] = col(colors::INK);
    c[ImGuiCol_ScrollbarBg] = col(colors::INK);
    s.FrameRounding = 8.0f;
    s.GrabRounding = 8.0f;
    s.ChildRounding = 8.0f;
    s.FrameBorderSize = 1.0f;
    s.WindowRounding = 6.0f;
    s.WindowBorderSize = 1.0f;
    s.PopupRounding = 6.0f;
    s.PopupBorderSize = 1.0f;
    s.DisabledAlpha = 0.5f;
}

}  // namespace

void apply_theme(UiContext& ui, float zoom) {
    // The zoom is only written when it differs by more than about 1.2e-7. Otherwise the stored
    // value is left as it is.
    if (std::fabs(ui.zoom_factor - zoom) > 1.1920929e-7f) ui.zoom_factor = zoom;
    // The style is rewritten in full on every call. Nothing here scales the style's sizes by the
    // zoom.
    write_theme(ImGui::GetStyle());
    ImGui::GetIO().ConfigInputTextCursorBlink = true;
}

TextStyles floating_surface_text_styles(float size) {
    // NaN falls back to 14; any other size is clamped to 11..26. For example, 30 gives heading 32,
    // body 26, monospace 25 and small 24, while 11 gives monospace 10 and small 9.
    const float s = std::isnan(size) ? 14.0f : std::min(std::max(size, 11.0f), 26.0f);
    TextStyles t;
    t.heading = {Family::Proportional, s + 6};
    t.body = {Family::Proportional, s};
    t.button = {Family::Proportional, s};
    t.monospace = {Family::Monospace, std::max(s - 1, 10.0f)};
    t.small = {Family::Proportional, std::max(s - 2, 9.0f)};
    return t;
}

// Members are built in declaration order (the styles first, then the body font) and undone in
// reverse.
FloatingSurfaceTextStyle::FloatingSurfaceTextStyle(float size)
    : styles_(floating_surface_text_styles(size)), body_(TextStyle::Body) {}

ImU32 color_chip_border(ImU32 fill) {
    // Scales one 8-bit channel by 0.55, adding 0.5 before truncating. For example, 255 gives
    // 140.75, which becomes 140, and 100 gives 55.
    auto ch = [](ImU32 c, int shift) {
        const float v = static_cast<float>((c >> shift) & 0xFF) * 0.55f + 0.5f;
        return static_cast<ImU32>(std::clamp(static_cast<int>(v), 0, 255));
    };
    // The fill's own alpha is dropped; the border always has alpha 140.
    return ch(fill, IM_COL32_R_SHIFT) << IM_COL32_R_SHIFT | ch(fill, IM_COL32_G_SHIFT) << IM_COL32_G_SHIFT |
           ch(fill, IM_COL32_B_SHIFT) << IM_COL32_B_SHIFT | ImU32{140} << IM_COL32_A_SHIFT;
}

void color_chip(std::string_view text, ImU32 fill) {
    FontScope font(TextStyle::Monospace);
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    const ImVec2 pad(8.0f, 3.0f);
    // Measured while the monospace font is pushed, so the size matches the text that AddText draws
    // below.
    const ImVec2 ts = ImGui::CalcTextSize(text.data(), text.data() + text.size(), false);
    const ImVec2 pos = w->DC.CursorPos;
    const ImRect bb(pos, pos + ts + pad * 2.0f);
    // Space is reserved before ItemAdd, so the layout cursor advances even when the chip is
    // clipped. When ItemAdd fails, nothing is drawn or recorded.
    ImGui::ItemSize(bb.GetSize(), 0.0f);
    if (!ImGui::ItemAdd(bb, 0)) return;
    w->DrawList->AddRectFilled(bb.Min, bb.Max, fill, 8.0f);
    w->DrawList->AddRect(bb.Min, bb.Max, color_chip_border(fill), 8.0f, 0, 1.0f);
    w->DrawList->AddText(bb.Min + pad, colors::INK, text.data(), text.data() + text.size());
    // Recorded with the fill as its colour, not the INK text colour.
    record_item("chip", text, fill);
}

}  // namespace tazu::ui
