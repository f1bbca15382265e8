// Recorded items: texts drawn verbatim, ids pushed from the text itself.
#include "ui/items.hpp"

#include <imgui_internal.h>

#include "ui/ui_context.hpp"

namespace tazu::ui {

namespace {

const char* b(std::string_view s) { return s.data(); }
const char* e(std::string_view s) { return s.data() + s.size(); }

ImVec2 text_size(std::string_view s) { return ImGui::CalcTextSize(b(s), e(s), false); }

// Draws text verbatim, centred in the last item's rectangle (less the frame padding).
void draw_item_text(std::string_view s, ImVec2 align) {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    const ImGuiStyle& st = ImGui::GetStyle();
    const ImRect bb = GImGui->LastItemData.Rect;
    const ImVec2 ts = text_size(s);
    ImGui::RenderTextClippedEx(w->DrawList, bb.Min + st.FramePadding, bb.Max - st.FramePadding, b(s), e(s), &ts,
                               align, &bb);
}

}  // namespace

void text_at(std::string_view s, const FontSpec& font, ImU32 color, bool strong) {
    FontScope f(font);
    if (color) ImGui::PushStyleColor(ImGuiCol_Text, color);
    ImGui::TextUnformatted(b(s), e(s));
    if (strong) {
        // A second pass one pixel right gives the heavier weight of strong text.
        const ImRect bb = GImGui->LastItemData.Rect;
        ImGui::GetWindowDrawList()->AddText(bb.Min + ImVec2(0.6f, 0), ImGui::GetColorU32(ImGuiCol_Text), b(s), e(s));
    }
    record_item(strong ? "strong" : "label", s, color);
    if (color) ImGui::PopStyleColor();
}

void text(std::string_view s, ImU32 color, TextStyle style) { text_at(s, style_spec(style), color, false); }
void strong(std::string_view s, ImU32 color, TextStyle style) { text_at(s, style_spec(style), color, true); }

void text_clipped(std::string_view s, float width, float height, ImU32 color, TextStyle style) {
    FontScope f(style);
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    const ImVec2 pos = w->DC.CursorPos;
    const float h = height > 0 ? height : ImGui::GetTextLineHeight();
    const ImRect bb(pos, pos + ImVec2(width, h));
    ImGui::ItemSize(bb.GetSize());
    if (!ImGui::ItemAdd(bb, 0)) return;
    const ImVec2 ts = text_size(s);
    ImU32 col = color ? color : ImGui::GetColorU32(ImGuiCol_Text);
    ImGui::PushStyleColor(ImGuiCol_Text, col);
    ImGui::RenderTextEllipsis(w->DrawList, bb.Min + ImVec2(0, (h - ts.y) / 2), bb.Max, bb.Max.x, bb.Max.x, b(s), e(s),
                              &ts);
    ImGui::PopStyleColor();
    record_item("label", s, col);
}

void text_wrapped(std::string_view s, ImU32 color, TextStyle style) {
    FontScope f(style);
    if (color) ImGui::PushStyleColor(ImGuiCol_Text, color);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(b(s), e(s));
    ImGui::PopTextWrapPos();
    record_item("label", s, color);
    if (color) ImGui::PopStyleColor();
}

bool button(std::string_view s, bool enabled) {
    FontScope f(TextStyle::Button);
    ImGui::BeginDisabled(!enabled);
    IdScope id(s);
    const ImVec2 size = text_size(s) + ImGui::GetStyle().FramePadding * 2.0f;
    const bool pressed = ImGui::Button("##button", size);
    draw_state_border();
    draw_item_text(s, ImGui::GetStyle().ButtonTextAlign);
    record_item("button", s);
    ImGui::EndDisabled();
    return pressed && enabled;
}

bool selectable(std::string_view s, bool selected, bool enabled) {
    FontScope f(TextStyle::Button);
    ImGui::BeginDisabled(!enabled);
    IdScope id(s);
    const ImVec2 size = text_size(s) + ImGui::GetStyle().FramePadding * 2.0f;
    // A framed toggle: the selected state uses the selection fill.
    ImGui::PushStyleColor(ImGuiCol_Button, selected ? colors::SELECTION : ImGui::GetColorU32(ImGuiCol_Button));
    const bool pressed = ImGui::Button("##selectable", size);
    ImGui::PopStyleColor();
    draw_state_border();
    draw_item_text(s, ImVec2(0.5f, 0.5f));
    record_item("selectable", s, 0, selected);
    ImGui::EndDisabled();
    return pressed && enabled;
}

bool checkbox(std::string_view s, bool& value) {
    IdScope id(s);
    const bool changed = ImGui::Checkbox("##checkbox", &value);
    record_item("checkbox", s, 0, value);
    ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(b(s), e(s));
    // Clicking the label toggles too, as with the toolkit's own checkbox.
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
        value = !value;
        return true;
    }
    return changed;
}

bool radio(std::string_view s, bool active) {
    IdScope id(s);
    const bool pressed = ImGui::RadioButton("##radio", active);
    record_item("radio", s, 0, active);
    ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
    ImGui::TextUnformatted(b(s), e(s));
    return pressed || ImGui::IsItemClicked(ImGuiMouseButton_Left);
}

namespace {
std::string g_pending_combo_label;
}

bool combo_begin(std::string_view id, std::string_view label, std::string_view preview, float width) {
    if (width > 0) ImGui::SetNextItemWidth(width);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const std::string hidden = "##" + std::string(id);
    // The frame's rectangle, known before the list opens (opening replaces the last-item data).
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImRect bb(pos, pos + ImVec2(ImGui::CalcItemWidth(), ImGui::GetFrameHeight()));
    const bool open = ImGui::BeginCombo(hidden.c_str(), "", ImGuiComboFlags_None);
    {
        const float r = ImGui::GetStyle().FrameRounding;
        if (open) dl->AddRect(bb.Min, bb.Max, colors::GREEN, r, 0, 1.0f);
        else if (ImGui::IsItemHovered()) dl->AddRect(bb.Min - ImVec2(1, 1), bb.Max + ImVec2(1, 1), colors::CYAN, r, 0, 1.0f);
    }
    const ImGuiStyle& st = ImGui::GetStyle();
    const float arrow = ImGui::GetFrameHeight();
    const ImVec2 ts = text_size(preview);
    const ImVec2 pmax(bb.Max.x - arrow - st.FramePadding.x, bb.Max.y - st.FramePadding.y);
    ImGui::RenderTextClippedEx(dl, bb.Min + st.FramePadding, pmax, b(preview), e(preview), &ts, ImVec2(0, 0),
                               nullptr);
    if (UiContext* ctx = current_context(); ctx && ctx->recorder) {
        DrawnItem it;
        it.kind = "combo";
        it.text = std::string(label.empty() ? id : label);
        it.detail = std::string(preview);
        it.min = bb.Min;
        it.max = bb.Max;
        it.color = ImGui::GetColorU32(ImGuiCol_Text);
        it.enabled = !(GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled);
        it.window = open ? "" : ImGui::GetCurrentWindow()->Name;
        ctx->recorder->items.push_back(std::move(it));
    }
    if (!open) {
        if (!label.empty()) {
            ImGui::SameLine(0, st.ItemInnerSpacing.x);
            ImGui::TextUnformatted(b(label), e(label));
        }
    } else {
        // The label sits in the parent window; combo_end draws it once the list is closed.
        g_pending_combo_label = std::string(label);
    }
    return open;
}

bool combo_item(std::string_view s, bool selected) {
    IdScope id(s);
    const bool pressed = ImGui::Selectable("##item", selected);
    draw_item_text(s, ImVec2(0, 0.5f));
    record_item("combo_item", s, 0, selected);
    if (selected) ImGui::SetItemDefaultFocus();
    return pressed;
}

void combo_end() {
    ImGui::EndCombo();
    if (!g_pending_combo_label.empty()) {
        ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
        ImGui::TextUnformatted(g_pending_combo_label.c_str());
        g_pending_combo_label.clear();
    }
}

void separator() {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    if (w->DC.LayoutType == ImGuiLayoutType_Horizontal)
        ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    else
        ImGui::Separator();
}

void row_separator() {
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
}

void draw_state_border(bool open) {
    const ImRect bb = GImGui->LastItemData.Rect;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float r = ImGui::GetStyle().FrameRounding;
    if (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) return;
    if (ImGui::IsItemActive())
        dl->AddRect(bb.Min - ImVec2(1, 1), bb.Max + ImVec2(1, 1), colors::PINK, r, 0, 1.0f);
    else if (open)
        dl->AddRect(bb.Min, bb.Max, colors::GREEN, r, 0, 1.0f);
    else if (ImGui::IsItemHovered())
        dl->AddRect(bb.Min - ImVec2(1, 1), bb.Max + ImVec2(1, 1), colors::CYAN, r, 0, 1.0f);
}

void same_line(float spacing) { ImGui::SameLine(0.0f, spacing); }

void hover_text(std::string_view s) {
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
        ImGui::TextUnformatted(b(s), e(s));
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

bool collapsing(std::string_view title, bool default_open) {
    IdScope id(title);
    const bool open = ImGui::CollapsingHeader("##header", default_open ? ImGuiTreeNodeFlags_DefaultOpen : 0);
    draw_item_text(title, ImVec2(0, 0.5f));
    record_item("section", title, 0, open);
    return open;
}

}  // namespace tazu::ui
