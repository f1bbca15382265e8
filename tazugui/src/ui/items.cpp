// Recorded items: texts drawn verbatim, ids pushed from the text itself.
#include "ui/items.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "ui/ui_context.hpp"

namespace tazu::ui {

namespace {

const char* b(std::string_view s) { return s.data(); }
const char* e(std::string_view s) { return s.data() + s.size(); }

ImVec2 text_size(std::string_view s) { return ImGui::CalcTextSize(b(s), e(s), false); }

bool g_text_extents = false;

// Where the toolkit puts a text aligned in a box (a text wider than the box starts at its left).
ImVec2 aligned_text_pos(ImVec2 pos_min, ImVec2 pos_max, ImVec2 ts, ImVec2 align) {
    ImVec2 pos = pos_min;
    if (align.x > 0.0f) pos.x = ImMax(pos.x, pos.x + (pos_max.x - pos.x - ts.x) * align.x);
    if (align.y > 0.0f) pos.y = ImMax(pos.y, pos.y + (pos_max.y - pos.y - ts.y) * align.y);
    return pos;
}

// Draws text verbatim in a box, clipped to `clip`, and records where it went.
void draw_text_in(std::string_view s, ImVec2 pos_min, ImVec2 pos_max, ImVec2 align, const ImRect& clip) {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    const ImVec2 ts = text_size(s);
    ImGui::RenderTextClippedEx(w->DrawList, pos_min, pos_max, b(s), e(s), &ts, align, &clip);
    const ImVec2 pos = aligned_text_pos(pos_min, pos_max, ts, align);
    record_text_extent(s, pos, pos + ts, clip.Min, clip.Max);
}

// Draws text verbatim, aligned in the last item's rectangle (less the frame padding).
void draw_item_text(std::string_view s, ImVec2 align) {
    const ImGuiStyle& st = ImGui::GetStyle();
    const ImRect bb = GImGui->LastItemData.Rect;
    draw_text_in(s, bb.Min + st.FramePadding, bb.Max - st.FramePadding, align, bb);
}

// The one number field being typed into, with the value its text stands for.
struct TypedValue {
    ImGuiContext* context = nullptr;
    ImGuiID id = 0;
    int frame = -1;
    unsigned char bytes[8] = {};
};
TypedValue g_typed;

}  // namespace

bool held_typed_value(ImGuiID id, void* out, std::size_t size) {
    // A field that was not drawn last frame has lost its text to the toolkit too.
    if (g_typed.context != GImGui || g_typed.id != id || g_typed.frame != ImGui::GetFrameCount() - 1) return false;
    std::memcpy(out, g_typed.bytes, size);
    return true;
}

void hold_typed_value(ImGuiID id, const void* value, std::size_t size) {
    g_typed.context = GImGui;
    g_typed.id = id;
    g_typed.frame = ImGui::GetFrameCount();
    std::memcpy(g_typed.bytes, value, size);
}

void drop_typed_value(ImGuiID id) {
    if (g_typed.id == id) g_typed = TypedValue{};
}

namespace {
// Time since the active field's cursor was last restarted.
struct BlinkClock {
    ImGuiContext* context = nullptr;
    ImGuiID id = 0;
    float since = 0.0f;
};
BlinkClock g_blink;
constexpr float BLINK_ON = 0.5f, BLINK_PERIOD = 1.0f;
}  // namespace

CursorBlink::CursorBlink(ImGuiID id) : id_(id) {
    ImGuiContext& g = *GImGui;
    ImGuiInputTextState* state = ImGui::GetInputTextState(id);
    if (!state || g.ActiveId != id) return;
    steered_ = true;
    if (g_blink.context != &g || g_blink.id != id)
        g_blink = BlinkClock{&g, id, 0.0f};  // just taken: starts lit
    else
        g_blink.since += g.IO.DeltaTime;
    const bool lit = std::fmod(g_blink.since, BLINK_PERIOD) < BLINK_ON;
    // The toolkit adds the frame's time, then lights the cursor while (timer mod 1.2) <= 0.8;
    // 0.4 is lit and 1.0 is dark there. An edit in the call restarts its timer below zero.
    state->CursorAnim = (lit ? 0.4f : 1.0f) - g.IO.DeltaTime;
}

std::optional<double> cursor_blink_next_toggle() {
    const ImGuiContext& g = *GImGui;
    if (g_blink.context != &g || g_blink.id == 0 || g.ActiveId != g_blink.id) return std::nullopt;
    const float phase = std::fmod(g_blink.since, BLINK_PERIOD);
    return phase < BLINK_ON ? BLINK_ON - phase : BLINK_PERIOD - phase;
}

CursorBlink::~CursorBlink() {
    if (!steered_) return;
    const ImGuiInputTextState* state = ImGui::GetInputTextState(id_);
    if (state && state->CursorAnim < 0.2f) g_blink.since = 0.0f;
}

bool text_field(std::string_view name, std::string& value, float width) {
    IdScope scope(name);
    ImGui::SetNextItemWidth(width);
    bool changed = false;
    {
        CursorBlink blink(ImGui::GetID("##text"));
        changed = ImGui::InputText("##text", &value);
    }
    draw_state_border();
    record_item("text_field", name);
    if (UiContext* ctx = current_context(); ctx && ctx->recorder) ctx->recorder->items.back().detail = value;
    return changed;
}

void record_text_extents(bool on) { g_text_extents = on; }

namespace {
bool g_sections_open = false;
}

void force_sections_open(bool on) { g_sections_open = on; }

void record_text_extent(std::string_view s, ImVec2 min, ImVec2 max, ImVec2 clip_min, ImVec2 clip_max) {
    if (!g_text_extents) return;
    UiContext* ctx = current_context();
    if (!ctx || !ctx->recorder) return;
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    ImRect clip(w->DrawList->GetClipRectMin(), w->DrawList->GetClipRectMax());
    clip.ClipWithFull(ImRect(clip_min, clip_max));
    DrawnItem it;
    it.kind = "text";
    it.text = std::string(s);
    it.min = min;
    it.max = max;
    it.color = ImGui::GetColorU32(ImGuiCol_Text);
    it.enabled = !(GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled);
    it.window = w->Name;
    char buf[128];
    std::snprintf(buf, sizeof buf, "%.3f %.3f %.3f %.3f", static_cast<double>(clip.Min.x),
                  static_cast<double>(clip.Min.y), static_cast<double>(clip.Max.x), static_cast<double>(clip.Max.y));
    it.detail = buf;
    ctx->recorder->items.push_back(std::move(it));
}

void record_last_text(std::string_view s) {
    const ImRect bb = GImGui->LastItemData.Rect;
    record_text_extent(s, bb.Min, bb.Max, ImVec2(-FLT_MAX, -FLT_MAX), ImVec2(FLT_MAX, FLT_MAX));
}

void label_text(std::string_view s) {
    ImGui::TextUnformatted(b(s), e(s));
    record_last_text(s);
}

namespace {
bool g_wrap_labels = false;
}

WrappedLabels::WrappedLabels() : previous_(g_wrap_labels) { g_wrap_labels = true; }
WrappedLabels::~WrappedLabels() { g_wrap_labels = previous_; }

bool window_fits_content() {
    return (ImGui::GetCurrentWindow()->Flags & ImGuiWindowFlags_AlwaysAutoResize) != 0;
}

float text_width(std::string_view s) { return text_size(s).x; }

float room_on_line() { return ImGui::GetContentRegionAvail().x; }

bool same_line_if_fits(float width, float spacing) {
    const float gap = spacing < 0 ? ImGui::GetStyle().ItemSpacing.x : spacing;
    const float right = ImGui::GetContentRegionMaxAbs().x;
    if (!window_fits_content() && ImGui::GetItemRectMax().x + gap + width > right) return false;
    ImGui::SameLine(0.0f, gap);
    return true;
}

void text_at(std::string_view s, const FontSpec& font, ImU32 color, bool strong) {
    FontScope f(font);
    if (color) ImGui::PushStyleColor(ImGuiCol_Text, color);
    const bool wrap = g_wrap_labels && !window_fits_content();
    if (wrap) ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(b(s), e(s));
    if (wrap) ImGui::PopTextWrapPos();
    if (strong) {
        // A second pass one pixel right gives the heavier weight of strong text.
        const ImRect bb = GImGui->LastItemData.Rect;
        ImGui::GetWindowDrawList()->AddText(bb.Min + ImVec2(0.6f, 0), ImGui::GetColorU32(ImGuiCol_Text), b(s), e(s));
    }
    record_item(strong ? "strong" : "label", s, color);
    record_last_text(s);
    if (color) ImGui::PopStyleColor();
}

void text(std::string_view s, ImU32 color, TextStyle style) { text_at(s, style_spec(style), color, false); }
void strong(std::string_view s, ImU32 color, TextStyle style) { text_at(s, style_spec(style), color, true); }

bool text_clipped(std::string_view s, float width, float height, ImU32 color, TextStyle style) {
    FontScope f(style);
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    const ImVec2 pos = w->DC.CursorPos;
    const float h = height > 0 ? height : ImGui::GetTextLineHeight();
    const ImRect bb(pos, pos + ImVec2(width, h));
    ImGui::ItemSize(bb.GetSize());
    const ImVec2 ts = text_size(s);
    if (!ImGui::ItemAdd(bb, 0)) return ts.x > width;
    ImU32 col = color ? color : ImGui::GetColorU32(ImGuiCol_Text);
    ImGui::PushStyleColor(ImGuiCol_Text, col);
    ImGui::RenderTextEllipsis(w->DrawList, bb.Min + ImVec2(0, (h - ts.y) / 2), bb.Max, bb.Max.x, bb.Max.x, b(s), e(s),
                              &ts);
    record_item("label", s, col);
    record_text_extent(s, bb.Min + ImVec2(0, (h - ts.y) / 2), bb.Min + ImVec2(ts.x, (h + ts.y) / 2), bb.Min, bb.Max);
    ImGui::PopStyleColor();
    return ts.x > width;
}

void text_wrapped(std::string_view s, ImU32 color, TextStyle style) {
    FontScope f(style);
    if (color) ImGui::PushStyleColor(ImGuiCol_Text, color);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(b(s), e(s));
    ImGui::PopTextWrapPos();
    record_item("label", s, color);
    record_last_text(s);
    if (color) ImGui::PopStyleColor();
}

bool button(std::string_view s, bool enabled, bool open) {
    FontScope f(TextStyle::Button);
    ImGui::BeginDisabled(!enabled);
    IdScope id(s);
    const ImVec2 size = text_size(s) + ImGui::GetStyle().FramePadding * 2.0f;
    const bool pressed = ImGui::Button("##button", size);
    draw_state_border(open);
    record_item("button", s);
    draw_item_text(s, ImGui::GetStyle().ButtonTextAlign);
    ImGui::EndDisabled();
    return pressed && enabled;
}

bool selectable(std::string_view s, bool selected, bool enabled) {
    FontScope f(TextStyle::Button);
    ImGui::BeginDisabled(!enabled);
    IdScope id(s);
    const ImVec2 size = text_size(s) + ImGui::GetStyle().FramePadding * 2.0f;
    // A framed toggle: the selected state keeps the selection fill while hovered and pressed;
    // the state shows in its border.
    if (selected) {
        ImGui::PushStyleColor(ImGuiCol_Button, colors::SELECTION);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, colors::SELECTION);
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, colors::SELECTION);
    }
    const bool pressed = ImGui::Button("##selectable", size);
    if (selected) ImGui::PopStyleColor(3);
    draw_state_border();
    record_item("selectable", s, 0, selected);
    draw_item_text(s, ImVec2(0.5f, 0.5f));
    ImGui::EndDisabled();
    return pressed && enabled;
}

bool checkbox(std::string_view s, bool& value) {
    IdScope id(s);
    bool changed = ImGui::Checkbox("##checkbox", &value);
    record_item("checkbox", s, 0, value);
    const ImRect box = GImGui->LastItemData.Rect;
    const bool box_active = ImGui::IsItemActive(), box_hovered = ImGui::IsItemHovered();
    ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
    ImGui::AlignTextToFramePadding();
    label_text(s);
    // Clicking the label toggles too, as with the toolkit's own checkbox.
    const bool label_hovered = ImGui::IsItemHovered();
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) {
        value = !value;
        changed = true;
    }
    // The box carries the state border of the whole checkbox, label included.
    if (!(GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled))
        draw_state_border_at(box, box_active || (label_hovered && ImGui::IsMouseDown(ImGuiMouseButton_Left)),
                             box_hovered || label_hovered, false);
    return changed;
}

bool radio(std::string_view s, bool active) {
    IdScope id(s);
    const bool pressed = ImGui::RadioButton("##radio", active);
    record_item("radio", s, 0, active);
    ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
    label_text(s);
    return pressed || ImGui::IsItemClicked(ImGuiMouseButton_Left);
}

namespace {
std::string g_pending_combo_label;
}

bool combo_begin(std::string_view id, std::string_view label, std::string_view preview, float width, bool fixed,
                 TextStyle preview_style) {
    const ImGuiStyle& st = ImGui::GetStyle();
    float w = width > 0 ? width : ImGui::CalcItemWidth();
    if (!fixed && !window_fits_content()) {
        const float beside = label.empty() ? 0.0f : st.ItemInnerSpacing.x + text_width(label);
        w = std::min(w, std::max(room_on_line() - beside, MIN_COMBO_WIDTH));
    }
    ImGui::SetNextItemWidth(w);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const std::string hidden = "##" + std::string(id);
    // The frame's rectangle, known before the list opens (opening replaces the last-item data).
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImRect bb(pos, pos + ImVec2(ImGui::CalcItemWidth(), ImGui::GetFrameHeight()));
    // The closed text goes left of the arrow; a smaller style stays centred.
    const float arrow = ImGui::GetFrameHeight();
    const ImVec2 pmax(bb.Max.x - arrow - st.FramePadding.x, bb.Max.y - st.FramePadding.y);
    ImVec2 pmin = bb.Min + st.FramePadding, ts;
    {
        FontScope f(preview_style);
        ts = text_size(preview);
        pmin.y = bb.Min.y + (bb.GetHeight() - ts.y) * 0.5f;
    }
    record_text_extent(preview, pmin, pmin + ts, pmin, pmax);
    const bool open = ImGui::BeginCombo(hidden.c_str(), "", ImGuiComboFlags_None);
    // Border and closed text go to the combo's own window even while its list is the current one.
    {
        if (open) draw_state_border_in(dl, bb, false, false, true);
        else if (!(GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled))
            draw_state_border_in(dl, bb, ImGui::IsItemActive(), ImGui::IsItemHovered(), false);
    }
    {
        FontScope f(preview_style);
        ImGui::RenderTextClippedEx(dl, pmin, pmax, b(preview), e(preview), &ts, ImVec2(0, 0), nullptr);
    }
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
            label_text(label);
        }
    } else {
        // The label sits in the parent window; combo_end draws it once the list is closed.
        g_pending_combo_label = std::string(label);
    }
    return open;
}

bool combo_item(std::string_view s, bool selected) {
    IdScope id(s);
    // Sized by its text, so the list is as wide as its widest entry; highlighted across.
    const bool pressed =
        ImGui::Selectable("##item", selected, ImGuiSelectableFlags_SpanAvailWidth, ImVec2(text_size(s).x, 0.0f));
    record_item("combo_item", s, 0, selected);
    draw_item_text(s, ImVec2(0, 0.5f));
    if (selected) ImGui::SetItemDefaultFocus();
    return pressed;
}

void combo_end() {
    // Escape closes the list (an armed eyedropper has taken it before anything is drawn).
    if (UiContext* ctx = current_context(); ctx && ctx->consume_key(key::Escape)) ImGui::CloseCurrentPopup();
    ImGui::EndCombo();
    if (!g_pending_combo_label.empty()) {
        ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
        label_text(g_pending_combo_label);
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

namespace {

// Signed distance from a rounded rectangle's outline: negative inside, positive outside.
float rounded_rect_distance(ImVec2 p, const ImRect& bb, float r) {
    const ImVec2 c = bb.GetCenter(), half = bb.GetSize() * 0.5f;
    r = std::clamp(r, 0.0f, std::min(half.x, half.y));
    const float qx = std::fabs(p.x - c.x) - (half.x - r), qy = std::fabs(p.y - c.y) - (half.y - r);
    const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
    return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - r;
}

// The toolkit has already stroked the frame's idle border; a state border takes its place,
// so the idle stroke (its vertices along the frame's outline) is made transparent.
void hide_idle_border(ImDrawList* dl, const ImRect& bb, float r) {
    const ImU32 idle = ImGui::GetColorU32(ImGuiCol_Border) & ~IM_COL32_A_MASK;
    const ImRect around(bb.Min - ImVec2(3, 3), bb.Max + ImVec2(3, 3));
    for (ImDrawVert& v : dl->VtxBuffer)
        if ((v.col & ~IM_COL32_A_MASK) == idle && around.Contains(v.pos) &&
            std::fabs(rounded_rect_distance(v.pos, bb, r)) <= 2.5f)
            v.col = idle;
}

}  // namespace

void draw_state_border_in(ImDrawList* dl, const ImRect& bb, bool active, bool hovered, bool open) {
    const float r = ImGui::GetStyle().FrameRounding;
    if (!active && !open && !hovered) return;
    hide_idle_border(dl, bb, r);
    // Hovered and pressed widgets grow by a point: one border, on the grown frame.
    if (active)
        dl->AddRect(bb.Min - ImVec2(1, 1), bb.Max + ImVec2(1, 1), colors::PINK, r, 0, 1.0f);
    else if (open)
        dl->AddRect(bb.Min, bb.Max, colors::GREEN, r, 0, 1.0f);
    else
        dl->AddRect(bb.Min - ImVec2(1, 1), bb.Max + ImVec2(1, 1), colors::CYAN, r, 0, 1.0f);
}

void draw_state_border_at(const ImRect& bb, bool active, bool hovered, bool open) {
    draw_state_border_in(ImGui::GetWindowDrawList(), bb, active, hovered, open);
}

void draw_state_border(bool open) {
    if (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) return;
    draw_state_border_at(GImGui->LastItemData.Rect, ImGui::IsItemActive(), ImGui::IsItemHovered(), open);
}

void same_line(float spacing) { ImGui::SameLine(0.0f, spacing); }

void hover_text(std::string_view s) {
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
        ImGui::TextUnformatted(b(s), e(s));
        record_item("hover_text", s);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

bool collapsing(std::string_view title, bool default_open) {
    IdScope id(title);
    const ImGuiStyle& st = ImGui::GetStyle();
    // The toolkit widens a header's frame into the window padding; its arrow keeps to the cursor.
    const float left = ImGui::GetCursorScreenPos().x;
    // An idle header is a raised widget like any other; the selection fill is for selected items.
    ImGui::PushStyleColor(ImGuiCol_Header, colors::RAISED);
    if (g_sections_open) ImGui::SetNextItemOpen(true);
    const bool open = ImGui::CollapsingHeader("##header", default_open ? ImGuiTreeNodeFlags_DefaultOpen : 0);
    ImGui::PopStyleColor();
    draw_state_border();
    record_item("section", title, 0, open);
    // The title goes where the toolkit puts a header's own label: after the arrow and its spacing.
    const ImRect bb = GImGui->LastItemData.Rect;
    const float x = left + ImGui::GetFontSize() + st.FramePadding.x * 3.0f;
    draw_text_in(title, ImVec2(x, bb.Min.y), ImVec2(bb.Max.x - st.FramePadding.x, bb.Max.y), ImVec2(0, 0.5f), bb);
    return open;
}

}  // namespace tazu::ui
