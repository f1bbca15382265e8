// Shared input widgets: the arrow-key slider, RGB triplets, channel source combos, the hue picker.
#include "ui/widgets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include <imgui_internal.h>

#include "ui/items.hpp"

namespace tazu::ui {

// The step is the range divided by the slider's width in pixels, with a width of at least 1 and a
// tiny floor so it is never zero. For example, 0..360 on a 180-pixel slider gives 2 per step.
double windows_slider_float_step(double start, double end, double widget_width) {
    return std::max(std::fabs(end - start) / std::max(widget_width, 1.0), 2.220446049250313e-16);
}

// Works in double and clamps to the range whichever end is larger. For example, value 359 with n=2
// and step 2 gives 363, which is clamped to 360.
float windows_slider_step_value(float value, int n, float start, float end, double widget_width) {
    const double step = windows_slider_float_step(start, end, widget_width);
    const double lo = std::min<double>(start, end), hi = std::max<double>(start, end);
    return static_cast<float>(std::clamp(static_cast<double>(value) + n * step, lo, hi));
}

uint8_t windows_slider_step_value(uint8_t value, int n, uint8_t start, uint8_t end) {
    const double lo = std::min(start, end), hi = std::max(start, end);
    const double v = std::round(std::clamp(static_cast<double>(value) + n, lo, hi));
    return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

// The comparisons below keep the unsigned arithmetic from wrapping. Going down, `value < lo + d`
// snaps to lo. Going up, `value > hi - min(d, hi)` snaps to hi; for example, 8 + 5 on 0..10 gives
// 10.
std::size_t windows_slider_step_value(std::size_t value, int n, std::size_t start, std::size_t end) {
    const std::size_t lo = std::min(start, end), hi = std::max(start, end);
    // In whole numbers: a double would round sizes above 2^53.
    if (n < 0) {
        // Negating in long long keeps INT_MIN from overflowing.
        const std::size_t d = static_cast<std::size_t>(-static_cast<long long>(n));
        value = value < lo + d ? lo : value - d;
    } else {
        const std::size_t d = static_cast<std::size_t>(n);
        value = value > hi - std::min(d, hi) ? hi : value + d;
    }
    return std::clamp(value, lo, hi);
}

namespace {

// Maps the slider's element type to the toolkit's data type. float, uint8_t and std::size_t are
// the instantiated types.
template <class T>
constexpr ImGuiDataType data_type() {
    if constexpr (std::is_same_v<T, float>) return ImGuiDataType_Float;
    else if constexpr (std::is_same_v<T, uint8_t>) return ImGuiDataType_U8;
    else return ImGuiDataType_U64;
}

// Display format for the value inside the slider frame. add() passes an empty format instead when
// show_value_ is off.
template <class T>
const char* value_format() {
    if constexpr (std::is_same_v<T, float>) return "%.3f";
    else if constexpr (std::is_same_v<T, uint8_t>) return "%u";
    else return "%llu";
}

// The recorder's detail text: three decimals for float; integers go through unsigned long long.
template <class T>
std::string value_text(T v) {
    char buf[64];
    if constexpr (std::is_same_v<T, float>) std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(v));
    else std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

// Never wider than `wanted`, and never narrower than MIN_SLIDER_WIDTH. For example, wanted 200,
// room 150 and label 40 give 110.
float fitted_slider_width(float wanted, float room, float label_width) {
    return std::min(wanted, std::max(room - label_width, MIN_SLIDER_WIDTH));
}

template <class T>
SliderResponse WindowsSlider<T>::add() {
    SliderResponse r;
    {
        // Width taken by the label drawn to the right of the frame: inner spacing plus the text
        // width, or 0 without a label.
        const float beside = label_.empty() ? 0.0f : ImGui::GetStyle().ItemInnerSpacing.x + text_width(label_);
        float w = ImGui::CalcItemWidth();
        // An explicit total width fixes frame plus label. Otherwise, in a window that does not fit
        // its content, the frame shrinks to the room left on the line minus the reserve.
        if (total_width_ > 0.0f)
            w = std::max(total_width_ - beside, MIN_SLIDER_WIDTH);
        else if (!window_fits_content())
            w = fitted_slider_width(w, room_on_line() - reserve_, beside);
        ImGui::SetNextItemWidth(w);
    }
    // Scoping on the label gives each labelled slider in a window its own "##slider" id.
    IdScope id(label_);
    // Kept to restore a typed NaN and to report `changed`.
    const T before = value_;
    // Ordered so that a reversed start/end gives the same bounds.
    T lo = std::min(start_, end_), hi = std::max(start_, end_);
    const ImGuiID item = ImGui::GetID("##slider");
    confirmed_number(item, value_, [&](T& shown) {
        ImGui::SliderScalar("##slider", data_type<T>(), &shown, &lo, &hi, show_value_ ? value_format<T>() : "",
                            ImGuiSliderFlags_AlwaysClamp);
    });
    // Read after the slider is submitted, so it reflects this frame's typing state.
    const bool typing = ImGui::TempInputIsActive(item);
    draw_state_border();
    const ImRect bb = GImGui->LastItemData.Rect;
    const bool hovered = ImGui::IsItemHovered();
    // A typed "nan" passes the toolkit's clamp; it must never reach the settings.
    if constexpr (std::is_same_v<T, float>) {
        if (std::isnan(value_)) value_ = before;
    }
    UiContext* ctx = current_context();
    // Keyboard focus: taken by a click or drag start, lost to a click anywhere else.
    if (ctx) {
        // One keyboard_slider per context: activating this slider takes the arrows from whichever
        // slider had them.
        if (ImGui::IsItemActivated()) ctx->keyboard_slider = item;
        else if (ctx->keyboard_slider == item && ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !hovered)
            ctx->keyboard_slider = 0;
    }
    record_item("slider", label_);
    // Attaches the value text to the item record_item just pushed.
    if (UiContext* ctx = current_context(); ctx && ctx->recorder && !ctx->recorder->items.empty())
        ctx->recorder->items.back().detail = value_text(value_);

    // While its value is typed, the arrow keys move the text cursor instead.
    if (ctx && ctx->keyboard_slider == item && !typing) {
        // Up and Right add steps; Down and Left subtract. Only presses without modifiers count,
        // and they are consumed, so two Up and one Left give one step.
        const int n = ctx->consume_plain_presses(key::Up) - ctx->consume_plain_presses(key::Down);
        const int side = ctx->consume_plain_presses(key::Right) - ctx->consume_plain_presses(key::Left);
        const int steps = n + side;
        if (steps != 0) {
            T next;
            // A float step depends on the drawn width, so a wider slider moves in finer steps.
            // Integer sliders move by 1 per step.
            if constexpr (std::is_same_v<T, float>)
                next = windows_slider_step_value(value_, steps, start_, end_, static_cast<double>(bb.GetWidth()));
            else
                next = windows_slider_step_value(value_, steps, start_, end_);
            if (next != value_) value_ = next;
        }
    }
    if (!label_.empty()) {
        ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
        ImGui::AlignTextToFramePadding();
        label_text(label_);
    }
    // Covers typed, dragged and arrow-key changes alike. A NaN restored to `before` does not count
    // as a change.
    r.changed = r.changed || value_ != before;
    r.hovered = hovered;
    return r;
}

// add() is defined only here, so these three explicit instantiations are the only usable slider
// types.
template class WindowsSlider<float>;
template class WindowsSlider<uint8_t>;
template class WindowsSlider<std::size_t>;

void rgb_triplet_editor(std::string_view label, std::array<uint8_t, 3>& rgb, bool& changed) {
    IdScope row(label);
    ImGui::AlignTextToFramePadding();
    text(label);
    // Each field's letter is drawn inside its frame through the format, e.g. "R 128".
    static const char* const prefixes[3] = {"R ", "G ", "B "};
    const uint8_t lo = 0, hi = 255;
    for (int i = 0; i < 3; ++i) {
        ImGui::SameLine();
        IdScope field(i);
        // Each field is four font heights wide, so it follows the current font size.
        ImGui::SetNextItemWidth(ImGui::GetFontSize() * 4.0f);
        char fmt[16];
        // The doubled % leaves "%u" in the result, giving e.g. "R %u".
        std::snprintf(fmt, sizeof fmt, "%s%%u", prefixes[i]);
        if (confirmed_number(ImGui::GetID("##drag"), rgb[i], [&](uint8_t& shown) {
                // The value moves half a unit per pixel dragged and stays clamped to 0..255.
                ImGui::DragScalar("##drag", ImGuiDataType_U8, &shown, 0.5f, &lo, &hi, fmt, ImGuiSliderFlags_AlwaysClamp);
            }))
            changed = true;
        draw_state_border();
        record_item("drag", prefixes[i]);
    }
    ImGui::SameLine();
    // Text in the triplet's colour, as a swatch.
    text("■■", ui::rgb(rgb[0], rgb[1], rgb[2]));
}

void channel_source_combo(std::string_view label, ChannelSource& value, bool& changed) {
    if (combo_begin(label, label, tazu::label(value))) {
        for (ChannelSource v : all_variants<ChannelSource>()) {
            // Choosing the variant already selected changes nothing and leaves `changed`
            // untouched.
            if (combo_item(tazu::label(v), v == value) && v != value) {
                value = v;
                changed = true;
            }
        }
        combo_end();
    }
}

bool hue_picker_row_with_source_pick(std::string_view label, float& hue, bool& changed, bool can_pick, bool armed) {
    IdScope row(label);
    // NaN becomes 0, and other values are clamped to 0..360.
    auto clamp_hue = [](float h) { return std::isnan(h) ? 0.0f : std::clamp(h, 0.0f, 360.0f); };
    ImGui::AlignTextToFramePadding();
    text(label);
    ImGui::SameLine();

    // HSV hue runs 0..1. Because of fmod, 360 maps to 0, so 0 and 360 show the same red.
    float h = std::fmod(clamp_hue(hue) / 360.0f, 1.0f);
    if (h < 0) h += 1.0f;
    float r = 0, g = 0, b = 0;
    // Full saturation and value, so the swatch shows the pure hue.
    ImGui::ColorConvertHSVtoRGB(h, 1.0f, 1.0f, r, g, b);
    const ImVec4 swatch(r, g, b, 1.0f);
    const float side = ImGui::GetFrameHeight();
    if (ImGui::ColorButton("##swatch", swatch, ImGuiColorEditFlags_NoTooltip, ImVec2(side, side)))
        ImGui::OpenPopup("popup");
    draw_state_border(ImGui::IsPopupOpen("popup"));
    record_item("swatch", label, ImGui::ColorConvertFloat4ToU32(swatch));
    bool picked = false;
    float picked_hue = 0;
    if (ImGui::BeginPopup("popup")) {
        float rgbv[3] = {r, g, b};
        // When the picker is edited, its RGB is converted back to a 0..1 hue. It is scaled to
        // degrees below.
        if (ImGui::ColorPicker3("##picker", rgbv, ImGuiColorEditFlags_NoAlpha | ImGuiColorEditFlags_PickerHueBar)) {
            float ph = 0, ps = 0, pv = 0;
            ImGui::ColorConvertRGBtoHSV(rgbv[0], rgbv[1], rgbv[2], ph, ps, pv);
            picked = true;
            picked_hue = ph;
        }
        // Escape closes the picker (an armed eyedropper has taken it before anything is drawn).
        if (UiContext* ctx = current_context(); ctx && ctx->consume_key(key::Escape)) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    // The row wraps where the window is narrow: the slider with its value goes below the
    // swatch, the pick button below the slider, whichever no longer fits.
    const ImGuiStyle& st = ImGui::GetStyle();
    // Widths are measured in the fonts that will draw them. The button uses the wider of its two
    // labels, so the row does not reflow when `armed` toggles.
    float value_w = 0, button_w = 0;
    {
        FontScope mono_font(TextStyle::Monospace);
        value_w = text_width("360°");
    }
    {
        FontScope button_font(TextStyle::Button);
        button_w = std::max(text_width("Pick Image"), text_width("Cancel Pick")) + st.FramePadding.x * 2.0f;
    }
    const float hue_beside = st.ItemInnerSpacing.x + text_width("Hue");
    const float value_part = st.ItemSpacing.x + value_w, button_part = st.ItemSpacing.x + button_w;
    // The slider stays beside the swatch only if its minimum width, its label and the value text
    // fit.
    same_line_if_fits(MIN_SLIDER_WIDTH + hue_beside + value_part);
    // The button stays on the slider's line if the window grows to fit, or if the slider would
    // keep at least MIN_SLIDER_WIDTH after value and button.
    const bool button_beside =
        window_fits_content() || room_on_line() - hue_beside - value_part - button_part >= MIN_SLIDER_WIDTH;
    // The reserve keeps room on the line for the value text and, when beside, the button.
    const bool slid = WindowsSlider<float>(hue, 0.0f, 360.0f)
                          .text("Hue")
                          .reserve(value_part + (button_beside ? button_part : 0.0f))
                          .add()
                          .changed;
    ImGui::SameLine();
    char deg[32];
    // Shows the clamped hue rounded to whole degrees; for example, 359.6 shows "360°".
    std::snprintf(deg, sizeof deg, "%.0f°", static_cast<double>(clamp_hue(hue)));
    mono(deg, rgb(180, 180, 180));
    // A picker edit wins over a slider change in the same frame.
    if (picked) {
        hue = clamp_hue(picked_hue * 360.0f);
        changed = true;
    } else if (slid) {
        hue = clamp_hue(hue);
        changed = true;
    }
    if (button_beside) ImGui::SameLine();
    // Enabled while armed even without an image, so a pick can always be cancelled.
    const bool pressed = button(armed ? "Cancel Pick" : "Pick Image", armed || can_pick);
    if (!can_pick && !armed) small("Load an image to sample hues from the source pane.", rgb(170, 170, 170));
    // Only reports the press; the caller arms or cancels the pick.
    return pressed;
}

}  // namespace tazu::ui
