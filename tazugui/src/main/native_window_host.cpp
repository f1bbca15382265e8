// The secondary native windows (Settings, Help) the runner hosts for the frame loop: made on
// first use, drawn synchronously within the main window's frame, resized with the zoom,
// focused and closed on the frame loop's word.
#include <GL/gl.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "main/runner_parts.hpp"
#include "main/x11.hpp"

namespace tazu::runner::detail {

namespace {

// How long a window about to open waits for the window manager to say how wide its frame is.
constexpr double FRAME_REQUEST_SECONDS = 0.5;

// A size in points on the window system, at least one pixel.
int to_pixels(float points, float zoom) { return std::max(1, static_cast<int>(std::lround(points * zoom))); }

// No larger than `most` pixels, so that a window capped at its work area may be as small as that.
void set_min_size(GLFWwindow* w, ImVec2 points, float zoom,
                  std::pair<int, int> most = {std::numeric_limits<int>::max(), std::numeric_limits<int>::max()}) {
    glfwSetWindowSizeLimits(w, std::min(to_pixels(points.x, zoom), most.first),
                            std::min(to_pixels(points.y, zoom), most.second), GLFW_DONT_CARE, GLFW_DONT_CARE);
}

// The work area (the screen less panels and docks) of the monitor that holds the point, else of
// the primary one, in pixels; none without a monitor.
std::optional<ui::ScreenRect> work_area_at(int x, int y) {
    int count = 0;
    GLFWmonitor** monitors = glfwGetMonitors(&count);
    std::optional<ui::ScreenRect> primary;
    for (int i = 0; i < count; ++i) {
        int ax = 0, ay = 0, aw = 0, ah = 0;
        glfwGetMonitorWorkarea(monitors[i], &ax, &ay, &aw, &ah);
        if (aw <= 0 || ah <= 0) continue;
        const ui::ScreenRect area{static_cast<float>(ax), static_cast<float>(ay), static_cast<float>(aw),
                                  static_cast<float>(ah)};
        if (x >= ax && x < ax + aw && y >= ay && y < ay + ah) return area;
        if (i == 0) primary = area;  // GLFW lists the primary monitor first
    }
    return primary;
}

// Remembers a pixel size the window was given (or took from the user), a few of the latest.
void note_size_given(NativeWindow& w, int width, int height) {
    constexpr std::size_t KEPT = 16;
    w.sizes_given.emplace_back(width, height);
    while (w.sizes_given.size() > KEPT) w.sizes_given.pop_front();
}

}  // namespace

NativeWindow* Runner::secondary(uint64_t id) {
    for (auto& s : secondaries_)
        if (s->id == id) return s.get();
    return nullptr;
}

NativeWindow* Runner::make_native(const ui::NativeWindowSpec& spec, float zoom) {
    NativeWindow* w = secondary(spec.viewport_id);
    if (!w) {
        secondaries_.push_back(std::make_unique<NativeWindow>());
        w = secondaries_.back().get();
        w->id = spec.viewport_id;
        if (!init_context(*w)) return nullptr;
        w->ui.embedded_viewports = false;
    }
    window_hints();
    // Placed before it is shown; the focus is given by the open request alone.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_FALSE);
    const auto px = [zoom](float points) { return to_pixels(points, zoom); };
    GLFWwindow* gw = glfwCreateWindow(px(spec.inner_size.x), px(spec.inner_size.y), spec.title, nullptr, main_.glfw);
    x11::install_error_handler();
    glfwMakeContextCurrent(main_.glfw);
    if (!gw) return nullptr;
    set_min_size(gw, spec.min_inner_size, zoom);
    w->size_zoom = zoom;
    w->size_points = spec.inner_size;
    w->sizes_given.clear();
    note_size_given(*w, px(spec.inner_size.x), px(spec.inner_size.y));
    if (spec.outer_pos) {
        // The position names the outer frame's corner; GLFW places the inner one.
        // Not shown yet, so the window manager is asked for its frame, a bounded time.
        const x11::FrameExtents f = x11::request_frame_extents(gw, FRAME_REQUEST_SECONDS);
        glfwSetWindowPos(gw, static_cast<int>(std::lround((*spec.outer_pos)[0] * zoom)) + f.left,
                         static_cast<int>(std::lround((*spec.outer_pos)[1] * zoom)) + f.top);
    }
    glfwMakeContextCurrent(gw);
    glfwSwapInterval(0);  // the main window's swap keeps the pace
    glfwMakeContextCurrent(main_.glfw);
    w->glfw = gw;
    w->gone = false;
    w->iconified = false;
    glfwSetWindowUserPointer(gw, w);
    install_callbacks(gw, false);
    bool platform = false;
    in_context(w->imgui, [&] { platform = ImGui_ImplGlfw_InitForOpenGL(gw, false); });
    w->platform_backend = platform;
    // A tool window of the main one: kept above it, listed with it.
    x11::set_transient_for(gw, main_.glfw);
    glfwShowWindow(gw);
    x11::install_error_handler();
    return w;
}

// The zoom changed while the window is open: its size in points and its minimum stay, as
// when it is opened again, so its pixels follow the zoom. The points are those it was opened
// with or the user last gave it, never ones read back from rounded pixels, which would drift
// over the many steps of a drag (and under a window manager the size read back may still be
// one of the steps before). Its pixels stay on the monitor's work area, frame and all: the
// window is capped at it and moved onto it, and its points are kept, so the zoom going back
// down gives the old size again.
void Runner::rezoom(NativeWindow& w, const ui::NativeWindowSpec& spec, float zoom) {
    const float was = w.size_zoom;
    w.size_zoom = zoom;
    int x = 0, y = 0, width = 0, height = 0;
    glfwGetWindowPos(w.glfw, &x, &y);
    glfwGetWindowSize(w.glfw, &width, &height);
    const bool given = std::find(w.sizes_given.begin(), w.sizes_given.end(), std::pair{width, height}) !=
                       w.sizes_given.end();
    if (width > 0 && height > 0 && was > 0.0f && !given) {
        // Resized by the user since: that size is the one kept.
        w.size_points = ImVec2(static_cast<float>(width) / was, static_cast<float>(height) / was);
        note_size_given(w, width, height);
    }
    int to_w = to_pixels(w.size_points.x, zoom), to_h = to_pixels(w.size_points.y, zoom);
    std::pair<int, int> most{std::numeric_limits<int>::max(), std::numeric_limits<int>::max()};
    const x11::FrameExtents f = x11::frame_extents(w.glfw);
    if (const auto area = work_area_at(x + width / 2, y + height / 2)) {
        const int frame_w = f.left + f.right, frame_h = f.top + f.bottom;
        most = {std::max(1, static_cast<int>(area->w) - frame_w), std::max(1, static_cast<int>(area->h) - frame_h)};
        to_w = std::min(to_w, most.first);
        to_h = std::min(to_h, most.second);
        // GLFW places the inner corner; the outer one is kept on the area.
        const std::array<float, 2> corner =
            ui::clamped_into({static_cast<float>(x - f.left), static_cast<float>(y - f.top)},
                             ImVec2(static_cast<float>(to_w + frame_w), static_cast<float>(to_h + frame_h)), *area);
        const int to_x = static_cast<int>(corner[0]) + f.left, to_y = static_cast<int>(corner[1]) + f.top;
        if (to_x != x || to_y != y) glfwSetWindowPos(w.glfw, to_x, to_y);
    }
    set_min_size(w.glfw, spec.min_inner_size, zoom, most);
    glfwSetWindowSize(w.glfw, to_w, to_h);
    note_size_given(w, to_w, to_h);
    w.damaged = true;
}

// GLFW's window goes; the window's toolkit context stays for the next opening. The window whose
// frame is being drawn (destroyed while a dialog of that frame was up) keeps both until the frame
// is over: its toolkit's backend does not go in the middle of the toolkit's frame.
void Runner::drop_glfw_window(NativeWindow& w) {
    if (&w == drawing_ && &w != &main_) return;
    if (w.platform_backend) in_context(w.imgui, [] { ImGui_ImplGlfw_Shutdown(); });
    w.platform_backend = false;
    if (w.glfw) {
        glfwSetWindowUserPointer(w.glfw, nullptr);
        glfwDestroyWindow(w.glfw);
        x11::install_error_handler();
        w.glfw = nullptr;
    }
    if (main_.glfw && !main_.gone) glfwMakeContextCurrent(main_.glfw);
}

void Runner::destroy_native(NativeWindow& w) {
    drop_glfw_window(w);
    // Its context waits for the next opening with nothing held.
    release_keys(w);
    w.ui.end_frame();
    w.closing = false;
    w.gone = false;
}

bool Runner::draw(const ui::NativeWindowSpec& spec, const std::function<void(ui::UiContext&)>& body) {
    if (native_failed_) return false;
    // The main window went while a dialog was up: this frame is the last, and draws nothing.
    if (main_.gone) return true;
    const float z = zoom();
    NativeWindow* w = secondary(spec.viewport_id);
    if (!w || (!w->glfw && !w->gone)) w = make_native(spec, z);
    if (!w) {
        native_failed_ = true;
        return false;
    }
    if (w->glfw && !w->gone && w->size_zoom != z) rezoom(*w, spec, z);
    w->drawn = true;
    w->closing = false;
    ui::UiContext* outer_ui = ui::current_context();
    ImGuiContext* outer = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(w->imgui);
    w->ui.zoom_factor = z;
    w->ui.recorder = probe_.recorder;
    begin_frame(*w, z);
    ImGui::NewFrame();
    end_edit_if_left(*w);
    ui::set_current_context(&w->ui);
    NativeWindow* const outer_window = std::exchange(drawing_, w);
    {
        const ui::TextStylesScope fresh{ui::TextStyles{}};
        body(w->ui);
    }
    drawing_ = outer_window;
    ImGui::Render();
    w->output_hash = ui::frame_output_hash(*ImGui::GetDrawData());
    w->frame_wanted_at = w->ui.frame_wanted_at;
    // A dialog of the body may have found the main window gone: then nothing more is drawn, and
    // no context of it is made current again.
    if (!main_.gone && w->glfw && !w->gone && w->needs_present(w->output_hash)) {
        // Drawn and shown now, within the main window's frame.
        glfwMakeContextCurrent(w->glfw);
        render(*w);
        glfwSwapBuffers(w->glfw);
        glfwMakeContextCurrent(main_.glfw);
        w->mark_presented(w->output_hash);
    }
    end_window_frame(*w);
    ui::set_current_context(outer_ui);
    ImGui::SetCurrentContext(outer);
    // Destroyed while a dialog of its frame was up: its GLFW window goes now that the frame is over.
    if (w->gone && w->glfw) drop_glfw_window(*w);
    return true;
}

void Runner::focus(uint64_t viewport_id) {
    if (NativeWindow* w = secondary(viewport_id); w && w->glfw && !w->gone) glfwFocusWindow(w->glfw);
}

void Runner::close(uint64_t viewport_id) {
    if (NativeWindow* w = secondary(viewport_id)) w->closing = true;
}

}  // namespace tazu::runner::detail
