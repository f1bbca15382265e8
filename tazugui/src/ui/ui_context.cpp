// The toolkit context: key consumption, the recorder and viewport ids.
#include "ui/ui_context.hpp"

#include <imgui_internal.h>

namespace tazu::ui {

namespace {
UiContext* g_context = nullptr;
}

UiContext* current_context() { return g_context; }
void set_current_context(UiContext* ctx) { g_context = ctx; }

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

int UiContext::consume_plain_presses(int k) {
    int n = 0;
    for (KeyEvent& e : input.key_events)
        if (!e.consumed && e.key == k && !e.ctrl && !e.shift && !e.alt && !e.super) {
            e.consumed = true;
            ++n;
        }
    return n;
}

void UiContext::end_frame() {
    input.key_events.clear();
    input.dropped_files.clear();
    focus_commands.clear();
    repaint_requested = false;
}

void record_item(std::string_view kind, std::string_view text, ImU32 color, bool selected) {
    UiContext* ctx = g_context;
    if (!ctx || !ctx->recorder) return;
    ImGuiContext& g = *GImGui;
    DrawnItem it;
    it.kind = std::string(kind);
    it.text = std::string(text);
    it.min = g.LastItemData.Rect.Min;
    it.max = g.LastItemData.Rect.Max;
    it.color = color ? color : ImGui::GetColorU32(ImGuiCol_Text);
    it.enabled = !(g.CurrentItemFlags & ImGuiItemFlags_Disabled);
    it.selected = selected;
    it.window = g.CurrentWindow ? g.CurrentWindow->Name : "";
    ctx->recorder->items.push_back(std::move(it));
}

uint64_t settings_viewport_id() { return ImHashStr("tazukelvaron_settings"); }
uint64_t help_viewport_id() { return ImHashStr("tazukelvaron_help"); }

}  // namespace tazu::ui
