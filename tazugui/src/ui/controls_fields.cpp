// Recorded drag fields, sliders and the refresh button of the Controls tab.
#include "ui/controls_fields.hpp"
#include "app/utf8_text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <imgui_internal.h>

#include "ui/ui_context.hpp"

namespace tazu::ui {

namespace {

// Our prefixes are constants, but a '%' in one would still be read as a conversion.
std::string escaped(std::string_view s) {
    std::string out;
    for (char c : s) {
        out += c;
        // Each '%' is doubled, so a prefix such as "50% " becomes "50%% " and prints as a literal
        // percent in front of the value's own conversion.
        if (c == '%') out += '%';
    }
    return out;
}

// Records the item, then sets `detail` on the recorder's last item. Nothing is stored when there
// is no context, no recorder, or no recorded item yet.
void record_with_detail(std::string_view kind, std::string_view name, std::string detail) {
    record_item(kind, name);
    if (UiContext* ctx = current_context(); ctx && ctx->recorder && !ctx->recorder->items.empty())
        ctx->recorder->items.back().detail = std::move(detail);
}

// Shared body of the drag fields. The widget edits a shown copy through confirmed_number, which
// decides when `value` takes it. `lo` and `hi` arrive by value so the widget can be given their
// addresses.
template <class T>
bool drag_scalar(std::string_view name, ImGuiDataType type, T& value, T lo, T hi, float speed, float width,
                 const std::string& format) {
    IdScope id(name);
    ImGui::SetNextItemWidth(width);
    const bool changed = confirmed_number(ImGui::GetID("##drag"), value, [&](T& shown) {
        // AlwaysClamp keeps typed input inside lo..hi as well as dragged input.
        ImGui::DragScalar("##drag", type, &shown, speed, &lo, &hi, format.c_str(), ImGuiSliderFlags_AlwaysClamp);
    });
    draw_state_border();
    char buf[64];
    // `value` is formatted with the field's own format string, not the shown copy, into at most 63
    // characters. The recorded detail therefore reads like the field.
    ImGui::DataTypeFormatString(buf, sizeof buf, type, &value, format.c_str());
    record_with_detail("drag", name, buf);
    return changed;
}

}  // namespace

bool drag_u64(std::string_view name, uint64_t& value, uint64_t lo, uint64_t hi, float speed, float width) {
    // The field works on an ImU64 copy because uint64_t and ImU64 need not be the same type.
    // `value` is written back only when the two differ.
    ImU64 v = value;
    const bool changed = drag_scalar<ImU64>(name, ImGuiDataType_U64, v, lo, hi, speed, width, "%llu");
    if (v != value) value = v;
    return changed;
}

bool drag_u8(std::string_view name, uint8_t& value, uint8_t lo, uint8_t hi, float speed, float width) {
    return drag_scalar<uint8_t>(name, ImGuiDataType_U8, value, lo, hi, speed, width, "%u");
}

bool drag_i32(std::string_view name, int& value, int lo, int hi, float speed, float width) {
    return drag_scalar<int>(name, ImGuiDataType_S32, value, lo, hi, speed, width, "%d");
}

bool drag_f32(std::string_view prefix, float& value, float lo, float hi, float speed, float width) {
    // The escaped prefix becomes part of the format. With prefix "Boost: " and value 1.05 the
    // field draws "Boost: 1.050", and the prefix is also the recorded name and the id key.
    return drag_scalar<float>(prefix, ImGuiDataType_Float, value, lo, hi, speed, width, escaped(prefix) + "%.3f");
}

bool slider_u64(std::string_view name, std::string_view text, uint64_t& value, uint64_t lo, uint64_t hi,
                float width) {
    IdScope id(name);
    ImGui::SetNextItemWidth(width);
    ImU64 v = value;
    const ImU64 min = lo, max = hi;
    // This uses the same confirm-through-a-copy pattern as drag_scalar. The detail, however, is
    // the decimal value after write-back, and `text` is drawn after the slider at inner spacing.
    const bool changed = confirmed_number(ImGui::GetID("##slider"), v, [&](ImU64& shown) {
        ImGui::SliderScalar("##slider", ImGuiDataType_U64, &shown, &min, &max, "%llu", ImGuiSliderFlags_AlwaysClamp);
    });
    draw_state_border();
    if (v != value) value = v;
    record_with_detail("slider", name, std::to_string(value));
    same_line(ImGui::GetStyle().ItemInnerSpacing.x);
    label_text(text);
    return changed;
}

// The button is labelled "##refresh", so it draws no text of its own. Its width is icon + gap +
// text width plus frame padding on both sides, and the icon and text are painted over it
// afterwards in the text colour.
bool refresh_button(std::string_view caption) {
    static constexpr std::string_view TEXT = "Refresh Preview";
    FontScope f(TextStyle::Button);
    IdScope id(caption);
    const ImGuiStyle& st = ImGui::GetStyle();
    const float icon = ImGui::GetFontSize();
    const float gap = st.ItemInnerSpacing.x;
    const ImVec2 ts = ImGui::CalcTextSize(TEXT.data(), TEXT.data() + TEXT.size());
    const bool pressed = ImGui::Button("##refresh", ImVec2(icon + gap + ts.x, ts.y) + st.FramePadding * 2.0f);
    draw_state_border();
    const ImRect bb(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 col = ImGui::GetColorU32(ImGuiCol_Text);

    // A circle that stops short of closing, with an arrowhead at its open end.
    const ImVec2 c(bb.Min.x + st.FramePadding.x + icon * 0.5f, (bb.Min.y + bb.Max.y) * 0.5f);
    const float r = icon * 0.34f;
    // The arc runs from -0.35π to 1.35π, a sweep of 1.7π, which leaves a 0.3π gap. The arrowhead
    // sits at the start angle a0. With a 16-point font the radius is 5.44 points.
    const float a0 = -IM_PI * 0.35f, a1 = IM_PI * 1.35f;
    dl->PathArcTo(c, r, a0, a1, 20);
    dl->PathStroke(col, 0, std::max(1.0f, icon * 0.11f));
    const ImVec2 tip(c.x + std::cos(a0) * r, c.y + std::sin(a0) * r);
    const float h = icon * 0.22f;
    dl->AddTriangleFilled(ImVec2(tip.x - h, tip.y - h), ImVec2(tip.x + h, tip.y - h * 0.2f), ImVec2(tip.x, tip.y + h),
                          col);
    // The caption text starts after the icon and the gap, at the top frame padding. This is the
    // same spot the width calculation above left for it.
    const ImVec2 at(bb.Min.x + st.FramePadding.x + icon + gap, bb.Min.y + st.FramePadding.y);
    dl->AddText(at, col, TEXT.data(), TEXT.data() + TEXT.size());
    record_item("button", caption);
    // The recorder gets both the text's rectangle and the button's rectangle, while the item
    // itself is named by the full caption.
    record_text_extent(TEXT, at, at + ts, bb.Min, bb.Max);
    return pressed;
}

void vertical_space(float points) { ImGui::Dummy(ImVec2(0.0f, points)); }

// The text is measured in the button font plus padding on both sides. It fits when the last item's
// right edge, plus item spacing, plus that width stays within the content region's right edge.
// Callers ask this before same_line.
bool fits_on_row(std::string_view s) {
    FontScope f(TextStyle::Button);
    const ImGuiStyle& st = ImGui::GetStyle();
    const float w = ImGui::CalcTextSize(s.data(), s.data() + s.size()).x + st.FramePadding.x * 2.0f;
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    return ImGui::GetItemRectMax().x + st.ItemSpacing.x + w <= right;
}

}  // namespace tazu::ui
