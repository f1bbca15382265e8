// Basic recorded items over the toolkit: every text is drawn as given (never a
// format string, never parsed for "##"), every item is recorded for tests.
// Surfaces draw through these so headless tests can find widgets by their text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>

#include "ui/fonts.hpp"

namespace tazu::ui {

constexpr ImU32 rgb(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) { return IM_COL32(r, g, b, a); }

// Workbench colours.
namespace colors {
inline constexpr ImU32 TEXT = rgb(235, 241, 255);
inline constexpr ImU32 INK = rgb(13, 18, 35);
inline constexpr ImU32 PANEL = rgb(24, 32, 58);
inline constexpr ImU32 RAISED = rgb(38, 49, 84);
inline constexpr ImU32 HOVER_FILL = rgb(58, 63, 101);
inline constexpr ImU32 PRESSED_FILL = rgb(78, 46, 118);
inline constexpr ImU32 BORDER = rgb(72, 91, 138);
inline constexpr ImU32 CYAN = rgb(96, 225, 255);
inline constexpr ImU32 PINK = rgb(255, 108, 177);
inline constexpr ImU32 GREEN = rgb(132, 255, 146);
inline constexpr ImU32 AMBER = rgb(255, 203, 76);
inline constexpr ImU32 SELECTION = rgb(102, 58, 132);
inline constexpr ImU32 CURSOR = rgb(192, 222, 255);
inline constexpr ImU32 GREY = rgb(180, 180, 180);
}  // namespace colors

// Text in a style of the current panel; colour 0 keeps the theme's text colour.
void text(std::string_view s, ImU32 color = 0, TextStyle style = TextStyle::Body);
void strong(std::string_view s, ImU32 color = 0, TextStyle style = TextStyle::Body);
void text_at(std::string_view s, const FontSpec& font, ImU32 color = 0, bool strong = false);
inline void heading(std::string_view s, ImU32 color = 0) { text(s, color, TextStyle::Heading); }
inline void mono(std::string_view s, ImU32 color = 0) { text(s, color, TextStyle::Monospace); }
inline void small(std::string_view s, ImU32 color = 0) { text(s, color, TextStyle::Small); }
// Text cut short to a fixed width (one line); true when it had to be cut.
bool text_clipped(std::string_view s, float width, float height, ImU32 color = 0,
                  TextStyle style = TextStyle::Body);
// Text that wraps at the panel's edge.
void text_wrapped(std::string_view s, ImU32 color = 0, TextStyle style = TextStyle::Body);

// `open` marks a button whose drop-down is open (a menu button).
bool button(std::string_view s, bool enabled = true, bool open = false);
// A button that shows a selected state (tabs, toggles).
bool selectable(std::string_view s, bool selected, bool enabled = true);
bool checkbox(std::string_view s, bool& value);
bool radio(std::string_view s, bool active);

// A combo box: `id` keys it, `label` is drawn beside it (may be empty), `preview` is its closed text.
// A box of no given width takes the toolkit's item width; either narrows, down to
// MIN_COMBO_WIDTH, to keep its label on the line unless `fixed`. `preview_style` is the text
// style of the closed text; the open list grows to its widest entry.
bool combo_begin(std::string_view id, std::string_view label, std::string_view preview, float width = 0,
                 bool fixed = false, TextStyle preview_style = TextStyle::Body);
bool combo_item(std::string_view s, bool selected);
void combo_end();

void separator();         // a separator in the current layout direction
void row_separator();     // a vertical separator between items of one row (keeps the row)
// The state border of the last framed item: cyan while hovered, pink while pressed, green while open.
void draw_state_border(bool open = false);
void draw_state_border_at(const ImRect& bb, bool active, bool hovered, bool open);
void draw_state_border_in(ImDrawList* dl, const ImRect& bb, bool active, bool hovered, bool open);
void same_line(float spacing = -1.0f);
void hover_text(std::string_view s);  // tooltip of the last item (recorded as "hover_text" while shown)
bool collapsing(std::string_view title, bool default_open);

// Tests can ask for every drawn text to be recorded too: kind "text", the rectangle the
// whole text takes where it is drawn, and in `detail` the clip rectangle it is drawn
// under ("x0 y0 x1 y1"), so a text cut by its box or its window can be told apart.
void record_text_extents(bool on);
// Tests that look at whole pages can have every section drawn open.
void force_sections_open(bool on);
// Records a text drawn at [min, max] under the window's clip and `clip_min`..`clip_max`.
void record_text_extent(std::string_view s, ImVec2 min, ImVec2 max, ImVec2 clip_min, ImVec2 clip_max);
// Records the text of the last submitted item (a label).
void record_last_text(std::string_view s);
// A plain label beside a widget: drawn verbatim, recorded only as a text extent.
void label_text(std::string_view s);

// Around the toolkit call of a text field (or a number field being typed into) keyed by `id`:
// makes its text cursor blink 0.5 s on and 0.5 s off, restarting lit after every edit.
class CursorBlink {
public:
    explicit CursorBlink(ImGuiID id);
    ~CursorBlink();
    CursorBlink(const CursorBlink&) = delete;
    CursorBlink& operator=(const CursorBlink&) = delete;

private:
    ImGuiID id_ = 0;
    bool steered_ = false;
};
// Seconds until the steered cursor of the active field next turns on or off; none when the
// active field (if any) is not steered by CursorBlink.
std::optional<double> cursor_blink_next_toggle();

// A one-line text field keyed by `name`, with the state borders and the cursor blink above.
bool text_field(std::string_view name, std::string& value, float width);

// A value typed into a number field waits here until the field is confirmed; only one
// field can be typed into at a time. True (and `out` filled) when `id` held one last frame.
bool held_typed_value(ImGuiID id, void* out, std::size_t size);
void hold_typed_value(ImGuiID id, const void* value, std::size_t size);
void drop_typed_value(ImGuiID id);

// Runs a toolkit number widget (`widget(shown)`, its id `id`) over `value`: dragging applies
// as it moves, a typed value only once the field is confirmed (Enter or focus leaving it),
// so typing "80" never passes through 8. Escape gives the value back unchanged.
// True when `value` changed this frame.
template <class T, class Widget>
bool confirmed_number(ImGuiID id, T& value, Widget&& widget) {
    static_assert(sizeof(T) <= 8);
    T shown = value;
    const bool was_typing = held_typed_value(id, &shown, sizeof(T));
    {
        CursorBlink blink(id);
        widget(shown);
    }
    if (ImGui::TempInputIsActive(id)) {
        hold_typed_value(id, &shown, sizeof(T));
        return false;
    }
    if (was_typing) drop_typed_value(id);
    if (shown == value) return false;
    value = shown;
    return true;
}

// Rows that fit windows of any width.
inline constexpr float MIN_SLIDER_WIDTH = 60.0f;
inline constexpr float MIN_COMBO_WIDTH = 120.0f;
float text_width(std::string_view s);  // in the current font
// The width left on the current line from the cursor (after a same_line, from the last item).
float room_on_line();
// Keeps the next item on the current line when `width` points fit there after the last item;
// otherwise the item starts a new line. True when it stays on the line.
bool same_line_if_fits(float width, float spacing = -1.0f);
// Whether the current window sizes itself to its content (menus, popups): rows there are
// never narrowed to the window, which would only follow them.
bool window_fits_content();

// While it lives, labels wrap at the window's edge instead of running past it.
class WrappedLabels {
public:
    WrappedLabels();
    ~WrappedLabels();
    WrappedLabels(const WrappedLabels&) = delete;
    WrappedLabels& operator=(const WrappedLabels&) = delete;

private:
    bool previous_;
};

// Scoped ids for repeated labels ("Fit", "Hue", "R "...).
struct IdScope {
    explicit IdScope(int id) { ImGui::PushID(id); }
    explicit IdScope(std::string_view s) { ImGui::PushID(s.data(), s.data() + s.size()); }
    ~IdScope() { ImGui::PopID(); }
    IdScope(const IdScope&) = delete;
    IdScope& operator=(const IdScope&) = delete;
};

struct DisabledScope {
    explicit DisabledScope(bool disabled) { ImGui::BeginDisabled(disabled); }
    ~DisabledScope() { ImGui::EndDisabled(); }
    DisabledScope(const DisabledScope&) = delete;
    DisabledScope& operator=(const DisabledScope&) = delete;
};

}  // namespace tazu::ui
