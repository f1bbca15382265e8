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
inline bool page_slider(std::string_view label, float& value, float lo, float hi, std::string_view id = {}) {
    IdScope scope(id.empty() ? label : id);
    const float old = value;
    bool changed = WindowsSlider<float>(value, lo, hi).text(label).add().changed;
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
