// The toolkit context: key consumption, the recorder and viewport ids.
#include "ui/ui_context.hpp"

#include <imgui_internal.h>

namespace tazu::ui {

namespace {
// The pointer returned by current_context. record_item reads it directly.
UiContext* g_context = nullptr;
}

UiContext* current_context() { return g_context; }
void set_current_context(UiContext* ctx) { g_context = ctx; }

// Linear scan in draw order, so the first match wins. An empty `kind` matches items of any kind.
const DrawnItem* Recorder::find(std::string_view text, std::string_view kind) const {
    for (const DrawnItem& it : items)
        if (it.text == text && (kind.empty() || it.kind == kind)) return &it;
    return nullptr;
}

const DrawnItem* Recorder::find_prefix(std::string_view prefix, std::string_view kind) const {
    for (const DrawnItem& it : items)
        if (it.text.starts_with(prefix) && (kind.empty() || it.kind == kind)) return &it;
    return nullptr;
}

namespace {

// std::set::count is 0 or 1, so either side of a modifier pair counts as held.
bool held_either(const std::set<int>& keys, int a, int b) { return keys.count(a) || keys.count(b); }

// Modifier flags are recomputed from held_keys on each call, never toggled. This keeps them
// consistent after deferred releases.
void update_modifiers(FrameInput& in) {
    in.alt = held_either(in.held_keys, key::LeftAlt, key::RightAlt);
    in.ctrl = held_either(in.held_keys, key::LeftControl, key::RightControl);
    in.shift = held_either(in.held_keys, key::LeftShift, key::RightShift);
}

}  // namespace

void UiContext::key_event(int k, KeyAction action, bool ctrl, bool shift, bool alt, bool super) {
    // A release of a key pressed since the last end_frame is deferred to end_frame. The key
    // therefore reads as held for this frame.
    if (action == KeyAction::Release) {
        // A tap shorter than a frame still counts as held for that frame.
        if (pressed_since_frame_.count(k))
            released_since_frame_.insert(k);
        else
            input.held_keys.erase(k);
    } else {
        // Presses and repeats are both queued as events, with the modifiers the platform reported
        // at that moment.
        KeyEvent e;
        e.key = k;
        e.repeat = action == KeyAction::Repeat;
        e.ctrl = ctrl;
        e.shift = shift;
        e.alt = alt;
        e.super = super;
        input.key_events.push_back(e);
        input.held_keys.insert(k);
        pressed_since_frame_.insert(k);
        // A press after a deferred release in the same frame cancels that release. The key then
        // stays held past end_frame.
        released_since_frame_.erase(k);
    }
    update_modifiers(input);
}

void UiContext::forget_keys() {
    input.held_keys.clear();
    pressed_since_frame_.clear();
    released_since_frame_.clear();
    input.alt = input.ctrl = input.shift = false;
}

// Unlike consume_key, this consumes every matching event, not just the first. Three plain Up
// presses this frame return 3, and Ctrl+Up is left alone.
int UiContext::consume_plain_presses(int k) {
    int n = 0;
    for (KeyEvent& e : input.key_events)
        if (!e.consumed && e.key == k && !e.ctrl && !e.shift && !e.alt && !e.super) {
            e.consumed = true;
            ++n;
        }
    return n;
}

// frame_wanted_at goes back to infinity so that request_frame_in's minimum starts fresh next
// frame.
void UiContext::end_frame() {
    input.key_events.clear();
    input.dropped_files.clear();
    input.close_requested = false;
    focus_commands.clear();
    repaint_requested = false;
    frame_wanted_at = std::numeric_limits<double>::infinity();
    const bool released = !released_since_frame_.empty();
    // Applies the releases deferred by key_event, which is why this step runs after the frame was
    // drawn.
    for (int k : released_since_frame_) input.held_keys.erase(k);
    released_since_frame_.clear();
    pressed_since_frame_.clear();
    // Modifiers only need recomputing when something was released here.
    if (released) update_modifiers(input);
}

void record_item(std::string_view kind, std::string_view text, ImU32 color, bool selected) {
    UiContext* ctx = g_context;
    // Without a context or a recorder, this returns before touching any toolkit state.
    if (!ctx || !ctx->recorder) return;
    ImGuiContext& g = *GImGui;
    DrawnItem it;
    it.kind = std::string(kind);
    it.text = std::string(text);
    it.min = g.LastItemData.Rect.Min;
    it.max = g.LastItemData.Rect.Max;
    // A colour of 0 means "unspecified" and is replaced by the current Text colour.
    it.color = color ? color : ImGui::GetColorU32(ImGuiCol_Text);
    it.enabled = !(g.CurrentItemFlags & ImGuiItemFlags_Disabled);
    it.selected = selected;
    // Empty window name when no toolkit window is current.
    it.window = g.CurrentWindow ? g.CurrentWindow->Name : "";
    ctx->recorder->items.push_back(std::move(it));
}

void record_window(UiContext& ui, std::string_view title) {
    if (!ui.recorder) return;
    const ImGuiWindow* w = ImGui::GetCurrentWindow();
    DrawnItem it;
    it.kind = "window";
    it.text = std::string(title);
    it.min = w->Pos;
    it.max = w->Pos + w->Size;
    it.window = w->Name;
    ui.recorder->items.push_back(std::move(it));
}

// Hashed from fixed strings, so every call returns the same id.
uint64_t settings_viewport_id() { return ImHashStr("tazukelvaron_settings"); }
uint64_t help_viewport_id() { return ImHashStr("tazukelvaron_help"); }

}  // namespace tazu::ui
