// Small recorded widgets of the Controls tab: drag-value fields, plain sliders,
// combo rows over a settings enumeration, and the refresh button with its drawn icon.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ui/items.hpp"

namespace tazu::ui {

// Drag-value fields, clamped to their range; `name` is what the recorder calls them and keys
// their id, `prefix` is drawn before the value inside the field.
inline constexpr float DRAG_U64_WIDTH = 70.0f, DRAG_U8_WIDTH = 60.0f, DRAG_I32_WIDTH = 50.0f;
bool drag_u64(std::string_view name, uint64_t& value, uint64_t lo, uint64_t hi, float speed = 1.0f,
              float width = DRAG_U64_WIDTH);
bool drag_u8(std::string_view name, uint8_t& value, uint8_t lo, uint8_t hi, float speed = 1.0f,
             float width = DRAG_U8_WIDTH);
bool drag_i32(std::string_view name, int& value, int lo, int hi, float speed = 1.0f, float width = DRAG_I32_WIDTH);
bool drag_f32(std::string_view prefix, float& value, float lo, float hi, float speed, float width = 170.0f);

// The toolkit's own slider over an unsigned value with a text beside it; `name` keys its id.
bool slider_u64(std::string_view name, std::string_view text, uint64_t& value, uint64_t lo, uint64_t hi,
                float width = 140.0f);

// One entry of a combo's open list.
template <class E>
struct ComboEntry {
    E value;
    std::string_view text;
    std::string_view hover;
};

// A label, then a combo box keyed by `salt` whose closed text is `closed`. A click on an
// entry that is not current stores it; true when the value changed.
template <class E>
bool combo_row(std::string_view label, std::string_view salt, E& value, std::string_view closed,
               std::span<const ComboEntry<E>> entries, float width = 240.0f) {
    ImGui::AlignTextToFramePadding();
    text(label);
    // The box narrows to stay on the line, or goes below its label where even that is too wide.
    same_line_if_fits(MIN_COMBO_WIDTH);
    bool changed = false;
    if (combo_begin(salt, "", closed, width)) {
        for (const ComboEntry<E>& e : entries) {
            if (combo_item(e.text, value == e.value) && !(value == e.value)) {
                value = e.value;
                changed = true;
            }
            if (!e.hover.empty()) hover_text(e.hover);
        }
        combo_end();
    }
    return changed;
}

// The "Refresh Preview" button with a circular-arrow icon painted in front of its text
// (the emoji of its caption has no glyph in our fonts); recorded under its full caption.
bool refresh_button(std::string_view caption);

// A fixed vertical gap in points.
void vertical_space(float points);

// True when a button with this text still fits on the current row after the last item.
bool fits_on_row(std::string_view s);

}  // namespace tazu::ui
