// The toolkit context every surface is drawn with: this frame's window input
// (keys, drops, rectangles), the zoom, focus commands, fonts, and the recorder
// through which headless tests find what was drawn. Each native window has one.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace tazu::ui {

class FontBank;
struct UiContext;

// Key numbers as GLFW numbers them (the runner passes them through unchanged).
namespace key {
inline constexpr int A = 65, H = 72, M = 77, R = 82, S = 83, U = 85;
inline constexpr int Escape = 256, Enter = 257, Tab = 258, Backspace = 259, Right = 262, Left = 263, Down = 264,
                     Up = 265;
inline constexpr int LeftShift = 340, LeftControl = 341, LeftAlt = 342, RightShift = 344, RightControl = 345,
                     RightAlt = 346;
}  // namespace key

enum class KeyAction { Press, Repeat, Release };

struct KeyEvent {
    int key = 0;
    bool repeat = false;
    bool ctrl = false, shift = false, alt = false, super = false;
    bool consumed = false;
};

// A file dropped on (or dragged over) the window; path is none for data without a local file.
struct DroppedFile {
    std::optional<std::filesystem::path> path;
};

struct ScreenRect {
    float x = 0, y = 0, w = 0, h = 0;
    std::array<float, 2> centre() const { return {x + w / 2, y + h / 2}; }
};

// What the native window reports for one frame, in points.
struct FrameInput {
    double time = 0.0;  // seconds since the runner started
    std::vector<DroppedFile> dropped_files;
    std::vector<DroppedFile> hovered_files;
    std::vector<KeyEvent> key_events;  // presses and repeats, in order
    std::set<int> held_keys;           // keys down; a press or repeat adds, a release removes
    bool alt = false, ctrl = false, shift = false;
    bool close_requested = false;  // the user closed the native window since the last frame
    // The zoom this frame's display and pointer were converted with: points x frame_zoom = window pixels.
    float frame_zoom = 1.0f;
    std::optional<ScreenRect> outer_rect;
    std::optional<ScreenRect> inner_rect;
    std::optional<std::array<float, 2>> monitor_size;
};

// What a secondary native window is made with (sizes and position in points).
struct NativeWindowSpec {
    uint64_t viewport_id = 0;
    const char* title = "";
    ImVec2 inner_size{};
    ImVec2 min_inner_size{};
    std::optional<std::array<float, 2>> outer_pos;  // top-left corner of the outer frame
};

// The runner's secondary native windows. Without one (headless, or when the platform
// cannot make a second window) secondary windows are drawn embedded in the main window.
class NativeWindowHost {
public:
    virtual ~NativeWindowHost() = default;
    // Draws one frame of the native window `spec.viewport_id`, made on first use, by calling
    // `body` with that window's own context, synchronously. False when no native window
    // could be made: the caller then draws the embedded form (from now on).
    virtual bool draw(const NativeWindowSpec& spec, const std::function<void(UiContext&)>& body) = 0;
    // Raises the window and gives it the keyboard focus.
    virtual void focus(uint64_t viewport_id) = 0;
    // The window is no longer shown: its native window goes at the end of the frame.
    virtual void close(uint64_t viewport_id) = 0;
};

// One drawn item, for tests.
struct DrawnItem {
    std::string kind;  // "label", "button", "selectable", "checkbox", "combo", "slider", "heading", "chip", ...
    std::string text;
    ImVec2 min{}, max{};
    ImU32 color = 0;  // text colour
    bool enabled = true;
    bool selected = false;
    std::string window;  // name of the toolkit window it sits in
    std::string detail;  // kind-specific: a combo's closed text, a slider's value text
    ImVec2 centre() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
};

struct Recorder {
    std::vector<DrawnItem> items;
    void clear() { items.clear(); }
    // The first item whose text equals `text` (and kind, when given).
    const DrawnItem* find(std::string_view text, std::string_view kind = {}) const;
    // The first item whose text starts with `prefix`.
    const DrawnItem* find_prefix(std::string_view prefix, std::string_view kind = {}) const;
    bool has(std::string_view text) const { return find(text) != nullptr; }
};

struct UiContext {
    FrameInput input;
    float zoom_factor = 1.0f;       // points to pixels; the runner applies it before the next frame
    bool embedded_viewports = true;  // secondary windows are drawn inside the main window
    NativeWindowHost* native_windows = nullptr;  // used when not embedded
    bool repaint_requested = false;
    // The earliest input time at which something drawn wants another frame without new input.
    double frame_wanted_at = std::numeric_limits<double>::infinity();
    std::vector<uint64_t> focus_commands;  // viewport ids given a focus command this frame
    FontBank* fonts = nullptr;
    Recorder* recorder = nullptr;  // set by tests
    ImGuiID keyboard_slider = 0;   // the slider that takes the arrow keys

    // A key event of this window as the platform reports it. A press and its release
    // between two frames still count as held in the next frame, with the press event's modifiers.
    void key_event(int key, KeyAction action, bool ctrl, bool shift, bool alt, bool super);
    // The window lost the keyboard focus (or a modal dialog took the key releases): nothing stays held.
    void forget_keys();
    // Asks for a frame `seconds` after this frame's input time (a blink, a delay).
    void request_frame_in(double seconds) {
        frame_wanted_at = std::min(frame_wanted_at, input.time + std::max(seconds, 0.0));
    }

    // The first unconsumed press (or repeat) of `key` this frame that passes `accept`; marks it consumed.
    template <class Pred>
    bool consume_key(int k, Pred accept) {
        for (KeyEvent& e : input.key_events)
            if (!e.consumed && e.key == k && accept(e)) {
                e.consumed = true;
                return true;
            }
        return false;
    }
    bool consume_key(int k) {
        return consume_key(k, [](const KeyEvent&) { return true; });
    }
    // Presses of `key` with no modifier held, consumed.
    int consume_plain_presses(int k);
    // Clears the frame's one-shot input (after the frame, or after a modal dialog); keys
    // released during the frame are no longer held.
    void end_frame();

private:
    std::set<int> pressed_since_frame_;
    std::set<int> released_since_frame_;
};

// The context of the frame being drawn (set by the frame loop; null outside a frame).
UiContext* current_context();
void set_current_context(UiContext* ctx);

// Records the last submitted toolkit item under `kind` and `text`.
void record_item(std::string_view kind, std::string_view text, ImU32 color = 0, bool selected = false);
// Records the current toolkit window as a "window" item with its outer rectangle, so tests can
// find and move it.
void record_window(UiContext& ui, std::string_view title);

// Viewport ids of the two secondary windows (fixed for the whole run).
uint64_t settings_viewport_id();
uint64_t help_viewport_id();

}  // namespace tazu::ui
