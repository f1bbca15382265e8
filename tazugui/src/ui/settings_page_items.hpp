// Small drawing helpers shared by the Settings pages: sliders keyed by their
// label, enumeration combos, and the two-decimal number text of status lines.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "settings/enums.hpp"
#include "ui/items.hpp"
#include "ui/widgets.hpp"

namespace tazu::ui {

inline constexpr ImU32 PAGE_GREY = rgb(180, 180, 180);
inline constexpr ImU32 NOTE_GREY = rgb(170, 170, 170);

// A float slider; a NaN from the widget (a typed "*1e999" on 0, say) never reaches the settings.
// `width` gives the slider and its label a share of the row (0: the rest of the line).
inline bool page_slider(std::string_view label, float& value, float lo, float hi, std::string_view id = {},
                        float width = 0.0f) {
    IdScope scope(id.empty() ? label : id);
    const float old = value;
    bool changed = WindowsSlider<float>(value, lo, hi).text(label).width(width).add().changed;
    if (std::isnan(value) && !std::isnan(old)) {
        value = old;
        changed = false;
    }
    return changed;
}

inline bool page_slider(std::string_view label, uint8_t& value, uint8_t lo, uint8_t hi) {
    IdScope scope(label);
    return WindowsSlider<uint8_t>(value, lo, hi).text(label).add().changed;
}

// Two float sliders on one row, each with half of it; the second goes below the first
// when half a row is too narrow for it.
inline void page_slider_pair(std::string_view a, float& va, std::string_view b, float& vb, float lo, float hi) {
    const float half = (room_on_line() - ImGui::GetStyle().ItemSpacing.x) * 0.5f;
    const float inner = ImGui::GetStyle().ItemInnerSpacing.x;
    const bool split = half >= MIN_SLIDER_WIDTH + inner + std::max(text_width(a), text_width(b));
    page_slider(a, va, lo, hi, {}, split ? half : 0.0f);
    if (split) same_line();
    page_slider(b, vb, lo, hi, {}, split ? half : 0.0f);
}

// A combo over some variants of an enumeration, closed text the current label.
template <class E>
bool enum_combo(std::string_view id, std::string_view label_text, E& value, std::span<const E> offered) {
    bool changed = false;
    if (combo_begin(id, label_text, label(value))) {
        for (const E e : offered) {
            IdScope scope(static_cast<int>(e));
            if (combo_item(label(e), e == value) && e != value) {
                value = e;
                changed = true;
            }
        }
        combo_end();
    }
    return changed;
}

template <class E>
bool enum_combo(std::string_view label_text, E& value) {
    const auto& all = all_variants<E>();
    return enum_combo<E>(label_text, label_text, value, std::span<const E>(all.data(), all.size()));
}

// A float with two decimals as status lines show it ("NaN" and "inf" spelt out).
inline std::string fixed2(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(v));
    return buf;
}

}  // namespace tazu::ui
