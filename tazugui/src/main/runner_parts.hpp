// The runner's parts shared by its files: a native window with its toolkit context, and the
// runner itself (runner.cpp: callbacks, set-up, fonts, frames and the loop; native_window_host.cpp:
// the secondary native windows it hosts for the frame loop).
#pragma once

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "main/runner.hpp"
#include "ui/fonts.hpp"
#include "ui/frame_loop.hpp"
#include "ui/ui_context.hpp"

namespace tazu::runner::detail {

// A key event, a mouse button, a typed character or a focus change for a window's toolkit context.
struct ToolkitInput {
    enum Kind { Key, Button, Char, Focus } kind = Key;
    int key = 0, scancode = 0, action = 0, mods = 0;  // Key; Button: key is the button
    unsigned int codepoint = 0;                         // Char
    bool focused = false;                               // Focus
};

// One native window with its toolkit context. A secondary window's context and renderer
// outlive its GLFW window, so it keeps its scroll and section states when opened again.
struct NativeWindow {
    uint64_t id = 0;  // viewport id; 0 for the main window
    GLFWwindow* glfw = nullptr;
    ImGuiContext* imgui = nullptr;
    ui::UiContext ui;
    bool platform_backend = false, renderer_backend = false;
    bool drawn = false;    // shown in the frame being drawn
    bool closing = false;  // goes at the end of the frame
    bool gone = false;     // destroyed by another client
    bool iconified = false;
    bool focus_lost = false;  // since its last frame
    float size_zoom = 1.0f;  // the zoom its pixel size and limits were set for
    // Its size in points, as opened or as the user last made it, which a zoom change keeps; and
    // the pixel sizes it was given for it lately, to tell them from a size the user gave it.
    ImVec2 size_points{};
    std::deque<std::pair<int, int>> sizes_given;
    // Keys, mouse buttons and typed characters on their way to the toolkit, in the order they
    // came. The toolkit has no event queue of its own: it reads which keys and buttons are down
    // when a frame starts. So once it has a press for the coming frame, any release waits for the
    // frame after, and everything behind it waits too: each key or click reaches the toolkit with
    // the modifiers that were down when it was pressed, whichever is let go first, and a tapped
    // chord or a Ctrl+click is seen whole.
    std::deque<ToolkitInput> toolkit_input;
    bool press_for_frame = false;  // a press was handed over for the coming frame
    // The buttons as handed over: held, and pressed since the last frame (a click within one).
    std::array<bool, ImGuiMouseButton_COUNT> buttons_down{}, buttons_pressed{};
    // A press in another window waits until this one has ended its open edit.
    bool leave_for_press = false;
    // Of its last frame.
    uint64_t output_hash = 0;
    double frame_wanted_at = std::numeric_limits<double>::infinity();
    // What its window shows: a frame that would draw the same is not drawn again,
    // unless the window system lost the window's pixels (exposed, resized, shown).
    bool presented = false;
    uint64_t presented_hash = 0;
    bool damaged = true;

    bool needs_present(uint64_t hash) const { return damaged || !presented || hash != presented_hash; }
    void mark_presented(uint64_t hash) {
        presented = true;
        presented_hash = hash;
        damaged = false;
    }
};

// Runs `f` with the window's toolkit context current.
template <class F>
void in_context(ImGuiContext* ctx, F&& f) {
    ImGuiContext* prev = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ctx);
    f();
    ImGui::SetCurrentContext(prev);
}

// Every window of the program: the OpenGL context and window class hints.
void window_hints();
// Hands the window's waiting input to its toolkit, as far as the coming frame may take it.
void hand_over_input(NativeWindow& w);
// Ends the edit of the window's field when the user left the window (right after the frame starts).
void end_edit_if_left(NativeWindow& w);
// Nothing stays held in the window, in its own key state or its toolkit's.
void release_keys(NativeWindow& w);

class Runner final : public ui::NativeWindowHost {
public:
    explicit Runner(const RunProbe& probe);
    ~Runner() override;

    std::optional<std::string> open(const AppPaths& paths);
    void run();

    // NativeWindowHost
    bool draw(const ui::NativeWindowSpec& spec, const std::function<void(ui::UiContext&)>& body) override;
    void focus(uint64_t viewport_id) override;
    void close(uint64_t viewport_id) override;

    // Called by the GLFW callbacks.
    void note_input() { input_seen_ = true; }
    // A press in `w` waits while another window of the program still has an open edit: that
    // edit is ended first, in that window's next frame, as a focus change would end it.
    bool press_waits_for_other_edits(NativeWindow& w);
    void key(NativeWindow& w, int key, int scancode, int action, int mods);

private:
    bool frame();
    void wait_for_work();
    void check_windows();
    void begin_frame(NativeWindow& w, float zoom);
    void end_window_frame(NativeWindow& w);
    void render(NativeWindow& w);
    float zoom() const;
    void rebuild_fonts(float zoom);
    void upload_font_texture();
    void adopt_font_texture();
    bool init_context(NativeWindow& w);
    void install_callbacks(GLFWwindow* w, bool main);
    NativeWindow* make_native(const ui::NativeWindowSpec& spec, float zoom);
    void destroy_native(NativeWindow& w);
    void drop_glfw_window(NativeWindow& w);
    void rezoom(NativeWindow& w, const ui::NativeWindowSpec& spec, float zoom);
    void forget_held_keys();
    void after_dialog();
    GuiPorts make_ports();
    NativeWindow* secondary(uint64_t id);

    const RunProbe& probe_;
    bool glfw_ = false;
    NativeWindow main_;
    NativeWindow* drawing_ = &main_;  // whose frame is being drawn (a secondary one's within the main one's)
    std::vector<std::unique_ptr<NativeWindow>> secondaries_;
    ImFontAtlas atlas_;  // shared by every window's context
    ui::FontBank fonts_;
    GLuint font_texture_ = 0;
    bool font_swizzle_ = false;  // the atlas goes up as one channel, read as white with that alpha
    std::size_t max_texture_side_ = 4096;
    std::unique_ptr<TazuApp> app_;
    ui::FrameScheduler schedule_;
    std::atomic<bool> worker_woke_{false};
    bool input_seen_ = false;
    bool native_failed_ = false;
    double last_frame_start_ = -1.0;
    double last_window_check_ = 0.0;
    long frame_ = 0;
    std::optional<std::string> clipboard_;  // handed over at the end of the frame
};

}  // namespace tazu::runner::detail
