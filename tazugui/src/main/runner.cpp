// The GLFW + OpenGL 3 runner. Every native window (the main one, Settings, Help) has its own
// GLFW window, sharing GL objects with the main one, and its own toolkit context on one
// shared font atlas; each window's events go to its own context and its own key state.
// Frames are drawn only when something needs them (FrameScheduler): otherwise the loop
// sleeps in the window system until input, a worker event or a timer wakes it. The
// secondary windows it hosts for the frame loop are in native_window_host.cpp.
#include "main/runner.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <utility>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "main/file_dialogs.hpp"
#include "main/gl_textures.hpp"
#include "main/runner_parts.hpp"
#include "main/x11.hpp"
#include "ui/fonts.hpp"
#include "ui/frame_loop.hpp"
#include "ui/ui_context.hpp"

namespace tazu::runner {

namespace detail {

namespace {

constexpr double FRAME_SECONDS = 1.0 / 60.0;
// How often at least the windows are looked for on the X server.
constexpr double WINDOW_CHECK_SECONDS = 0.5;
constexpr float CLEAR[3] = {13 / 255.0f, 18 / 255.0f, 35 / 255.0f};

// The last GLFW error of the GUI thread, for the runner's own failure texts. GLFW reports
// errors on the thread that made the call (the worker posts empty events), so the others
// are left out rather than written here while the GUI thread reads.
std::string g_glfw_error;
std::thread::id g_gui_thread;

void on_glfw_error(int, const char* description) {
    if (std::this_thread::get_id() != g_gui_thread) return;
    g_glfw_error = description ? description : "unknown error";
}

std::string glfw_failure(const char* what) {
    return g_glfw_error.empty() ? std::string(what) : std::string(what) + ": " + g_glfw_error;
}

// The size of the frame being drawn, for read_frame_pixels.
int g_frame_width = 0, g_frame_height = 0;

Runner* g_runner = nullptr;

NativeWindow* window_of(GLFWwindow* w) { return static_cast<NativeWindow*>(glfwGetWindowUserPointer(w)); }

}  // namespace

// Every window of the program: an OpenGL 3.2 core context, resizable, and the program's
// window class, so the window manager and the taskbar take them as one program's.
void window_hints() {
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, WINDOW_CLASS);
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, WINDOW_INSTANCE);
}

// Hands the window's waiting input to its toolkit, in order, up to the first release that
// comes while the coming frame holds a press: that frame must see the press with every key that
// was down then, whichever of them is let go first (a Ctrl may go up before its letter).
void hand_over_input(NativeWindow& w) {
    if (!w.platform_backend) {
        w.toolkit_input.clear();
        return;
    }
    in_context(w.imgui, [&] {
        while (!w.toolkit_input.empty()) {
            const ToolkitInput in = w.toolkit_input.front();
            if (in.kind == ToolkitInput::Char) {
                ImGui_ImplGlfw_CharCallback(w.glfw, in.codepoint);
            } else if (in.kind == ToolkitInput::Focus) {
                ImGui_ImplGlfw_WindowFocusCallback(w.glfw, in.focused);
                if (!in.focused) w.focus_lost = true;
            } else if (in.kind == ToolkitInput::Button) {
                if (in.action == GLFW_RELEASE && w.press_for_frame) break;
                if (in.action == GLFW_PRESS && g_runner && g_runner->press_waits_for_other_edits(w)) break;
                const auto b = static_cast<std::size_t>(in.key);
                if (in.action == GLFW_PRESS) {
                    w.press_for_frame = true;
                    if (b < w.buttons_down.size()) w.buttons_down[b] = w.buttons_pressed[b] = true;
                } else if (b < w.buttons_down.size()) {
                    w.buttons_down[b] = false;
                }
            } else {
                if (in.action == GLFW_RELEASE && w.press_for_frame) break;
                if (in.action == GLFW_PRESS) w.press_for_frame = true;
                ImGui_ImplGlfw_KeyCallback(w.glfw, in.key, in.scancode, in.action, in.mods);
            }
            w.toolkit_input.pop_front();
        }
    });
}

// A window the user left (it lost the focus, or is being closed) ends the edit of its field
// as a click elsewhere does: a number typed but not confirmed is applied in this frame, not
// kept in a field nobody sees until a click much later. Called right after the frame starts.
void end_edit_if_left(NativeWindow& w) {
    if (!w.toolkit_input.empty()) return;  // the keys typed before it go in first
    const bool left = std::exchange(w.focus_lost, false) | std::exchange(w.leave_for_press, false) ||
                      w.ui.input.close_requested;
    if (left && ImGui::GetActiveID() != 0) ImGui::ClearActiveID();
}

// Nothing stays held in the window: neither in its own key state nor in its toolkit's.
void release_keys(NativeWindow& w) {
    w.ui.forget_keys();
    w.toolkit_input.clear();
    w.press_for_frame = false;
    w.buttons_down = {};
    w.buttons_pressed = {};
    w.leave_for_press = false;
    if (!w.imgui) return;
    in_context(w.imgui, [] {
        ImGuiIO& io = ImGui::GetIO();
        for (bool& k : io.KeysDown) k = false;
        io.KeyAlt = io.KeyCtrl = io.KeyShift = io.KeySuper = false;
    });
}

// ------------------------------------------------------------ GLFW callbacks

namespace {

void on_key(GLFWwindow* gw, int key, int scancode, int action, int mods) {
    if (NativeWindow* w = window_of(gw)) g_runner->key(*w, key, scancode, action, mods);
}

void on_char(GLFWwindow* gw, unsigned int c) {
    NativeWindow* w = window_of(gw);
    if (!w || !w->platform_backend) return;
    g_runner->note_input();
    ToolkitInput in;
    in.kind = ToolkitInput::Char;
    in.codepoint = c;
    w->toolkit_input.push_back(in);
    hand_over_input(*w);
}

// In the queue with the keys: a click keeps the modifiers that were down when it was pressed.
void on_mouse_button(GLFWwindow* gw, int button, int action, int mods) {
    NativeWindow* w = window_of(gw);
    if (!w || !w->platform_backend) return;
    g_runner->note_input();
    ToolkitInput in;
    in.kind = ToolkitInput::Button;
    in.key = button;
    in.action = action;
    in.mods = mods;
    w->toolkit_input.push_back(in);
    hand_over_input(*w);
}

void on_scroll(GLFWwindow* gw, double dx, double dy) {
    NativeWindow* w = window_of(gw);
    if (!w || !w->platform_backend) return;
    g_runner->note_input();
    in_context(w->imgui, [&] { ImGui_ImplGlfw_ScrollCallback(gw, dx, dy); });
}

void on_cursor_enter(GLFWwindow* gw, int entered) {
    NativeWindow* w = window_of(gw);
    if (!w || !w->platform_backend) return;
    g_runner->note_input();
    in_context(w->imgui, [&] { ImGui_ImplGlfw_CursorEnterCallback(gw, entered); });
}

void on_focus(GLFWwindow* gw, int focused) {
    NativeWindow* w = window_of(gw);
    if (!w || !w->platform_backend) return;
    g_runner->note_input();
    // Behind the keys typed before it: the toolkit drops its held keys when it sees the change.
    ToolkitInput in;
    in.kind = ToolkitInput::Focus;
    in.focused = focused != 0;
    w->toolkit_input.push_back(in);
    hand_over_input(*w);
    // Its key releases now go to the window that took the focus.
    if (!focused) w->ui.forget_keys();
}

void on_iconify(GLFWwindow* gw, int iconified) {
    if (NativeWindow* w = window_of(gw)) {
        w->iconified = iconified != 0;
        w->damaged = true;
    }
    g_runner->note_input();
}

// The pointer is read when a frame starts; these only say that a frame is due.
void on_cursor_pos(GLFWwindow*, double, double) { g_runner->note_input(); }
void on_close(GLFWwindow*) { g_runner->note_input(); }
void on_window_moved(GLFWwindow*, int, int) { g_runner->note_input(); }

// The window's pixels are gone or no longer fit: it is drawn again.
void mark_damaged(GLFWwindow* gw) {
    if (NativeWindow* w = window_of(gw)) w->damaged = true;
    g_runner->note_input();
}
void on_window_resized(GLFWwindow* gw, int, int) { mark_damaged(gw); }
void on_refresh(GLFWwindow* gw) { mark_damaged(gw); }

void on_drop(GLFWwindow* gw, int count, const char** paths) {
    NativeWindow* w = window_of(gw);
    if (!w) return;
    g_runner->note_input();
    for (int i = 0; i < count; ++i)
        if (paths[i]) w->ui.input.dropped_files.push_back({std::filesystem::path(paths[i])});
}

}  // namespace

void Runner::key(NativeWindow& w, int key, int scancode, int action, int mods) {
    note_input();
    if (w.platform_backend) {
        ToolkitInput in;
        in.key = key;
        in.scancode = scancode;
        in.action = action;
        in.mods = mods;
        w.toolkit_input.push_back(in);
        hand_over_input(w);
    }
    if (key == GLFW_KEY_UNKNOWN) return;
    const ui::KeyAction a = action == GLFW_RELEASE  ? ui::KeyAction::Release
                            : action == GLFW_REPEAT ? ui::KeyAction::Repeat
                                                    : ui::KeyAction::Press;
    w.ui.key_event(key, a, mods & GLFW_MOD_CONTROL, mods & GLFW_MOD_SHIFT, mods & GLFW_MOD_ALT, mods & GLFW_MOD_SUPER);
}

bool Runner::press_waits_for_other_edits(NativeWindow& w) {
    bool waits = false;
    const auto look = [&](NativeWindow& other) {
        if (&other == &w || !other.imgui || !other.glfw || other.gone) return;
        if (!other.leave_for_press) {
            in_context(other.imgui, [&] { other.leave_for_press = ImGui::GetActiveID() != 0; });
            if (other.leave_for_press) schedule_.input();
        }
        waits = waits || other.leave_for_press;
    };
    look(main_);
    for (auto& s : secondaries_) look(*s);
    return waits;
}

void Runner::install_callbacks(GLFWwindow* w, bool main) {
    glfwSetKeyCallback(w, on_key);
    glfwSetCharCallback(w, on_char);
    glfwSetMouseButtonCallback(w, on_mouse_button);
    glfwSetScrollCallback(w, on_scroll);
    glfwSetCursorEnterCallback(w, on_cursor_enter);
    glfwSetCursorPosCallback(w, on_cursor_pos);
    glfwSetWindowFocusCallback(w, on_focus);
    glfwSetWindowIconifyCallback(w, on_iconify);
    glfwSetWindowSizeCallback(w, on_window_resized);
    glfwSetFramebufferSizeCallback(w, on_window_resized);
    glfwSetWindowPosCallback(w, on_window_moved);
    glfwSetWindowRefreshCallback(w, on_refresh);
    glfwSetWindowCloseCallback(w, on_close);
    if (main) glfwSetDropCallback(w, on_drop);
}

// ------------------------------------------------------------ set-up and teardown

GuiPorts Runner::make_ports() {
    GuiPorts ports;
    ports.upload_texture = [this](const std::string&, std::size_t w, std::size_t h, std::span<const uint8_t> rgba,
                                  TextureFilter filter) {
        return upload_gl_texture(w, h, rgba, filter, max_texture_side_);
    };
    // A dialog belongs to the window whose frame asked for it (Settings for its own buttons), and
    // ends with it or with the main window.
    ports.open_file_dialog = [this](const FileFilter& f, const std::optional<std::filesystem::path>& start) {
        auto chosen = open_file_dialog(f, start, x11::window_id(drawing_->glfw), x11::window_id(main_.glfw));
        after_dialog();
        return chosen;
    };
    ports.save_file_dialog = [this](const FileFilter& f, const std::optional<std::filesystem::path>& start,
                                    const std::string& name) {
        auto chosen =
            save_file_dialog(f, start, name, x11::window_id(drawing_->glfw), x11::window_id(main_.glfw));
        after_dialog();
        return chosen;
    };
    ports.set_clipboard_text = [this](const std::string& text) { clipboard_ = text; };
    // On the worker's thread: GLFW allows posting an empty event from any thread.
    ports.wake_gui = [this] {
        worker_woke_.store(true);
        glfwPostEmptyEvent();
    };
    return ports;
}

// A modal dialog ran inside the frame (of the main window or of a window drawn within it): while
// it was up, another client may have destroyed a window, which the rest of the frame must not touch.
void Runner::after_dialog() {
    forget_held_keys();
    check_windows();
}

// A modal dialog swallowed the key releases: nothing stays held afterwards, in any window.
void Runner::forget_held_keys() {
    release_keys(main_);
    for (auto& s : secondaries_) release_keys(*s);
    schedule_.input();
}

bool Runner::init_context(NativeWindow& w) {
    w.imgui = ImGui::CreateContext(&atlas_);
    bool ok = true;
    in_context(w.imgui, [&] {
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;  // nothing is stored through the toolkit
        io.LogFilename = nullptr;
        io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
        // The GL objects live in the share group of the main window's context.
        ok = ImGui_ImplOpenGL3_Init("#version 150");
    });
    w.renderer_backend = ok;
    w.ui.fonts = &fonts_;
    return ok;
}

std::optional<std::string> Runner::open(const AppPaths& paths) {
    g_gui_thread = std::this_thread::get_id();
    g_glfw_error.clear();
    glfwSetErrorCallback(on_glfw_error);
    if (!x11::init_glfw()) return glfw_failure("cannot start the window system");
    glfw_ = true;
    x11::install_error_handler();

    window_hints();
    main_.glfw = glfwCreateWindow(WINDOW_WIDTH, WINDOW_HEIGHT, WINDOW_TITLE, nullptr, nullptr);
    x11::install_error_handler();
    if (!main_.glfw) return glfw_failure("cannot create the window with an OpenGL 3.2 context");
    glfwSetWindowSizeLimits(main_.glfw, WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT, GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwMakeContextCurrent(main_.glfw);
    glfwSwapInterval(1);

    if (auto err = fonts_.load_faces()) return *err;
    GLint max_side = 0, major = 0, minor = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_side);
    if (max_side > 0) max_texture_side_ = static_cast<std::size_t>(max_side);
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    font_swizzle_ = major > 3 || (major == 3 && minor >= 3);

    if (!init_context(main_)) return std::string("cannot start the OpenGL 3 renderer");
    main_.ui.embedded_viewports = false;
    main_.ui.native_windows = this;
    glfwSetWindowUserPointer(main_.glfw, &main_);
    install_callbacks(main_.glfw, true);
    bool platform = false;
    in_context(main_.imgui, [&] { platform = ImGui_ImplGlfw_InitForOpenGL(main_.glfw, false); });
    if (!platform) return std::string("cannot attach the toolkit to the window");
    main_.platform_backend = true;

    app_ = std::make_unique<TazuApp>(make_ports(), paths);
    // The stored zoom is the toolkit's before the first frame is laid out.
    main_.ui.zoom_factor = app_->interface_zoom_factor;
    if (probe_.started) probe_.started(*app_);
    return std::nullopt;
}

Runner::Runner(const RunProbe& probe) : probe_(probe) { g_runner = this; }

Runner::~Runner() {
    // With the main window destroyed by another client there is no context to release GL
    // objects through: they go with the context when its window is destroyed below.
    const bool gl = main_.glfw && !main_.gone;
    if (glfw_) glfwMakeContextCurrent(gl ? main_.glfw : nullptr);
    // Textures and the worker go while the GL context is still current.
    app_.reset();
    x11::install_error_handler();
    for (auto& s : secondaries_) destroy_native(*s);
    if (gl) glfwMakeContextCurrent(main_.glfw);
    auto shutdown = [gl](NativeWindow& w) {
        if (!w.imgui) return;
        in_context(w.imgui, [&] {
            if (w.platform_backend) ImGui_ImplGlfw_Shutdown();
            if (w.renderer_backend && gl) {
                ImGui_ImplOpenGL3_Shutdown();
            } else if (w.renderer_backend) {
                // Its data alone, without the GL releases of its shutdown (plain data, made with
                // the toolkit's allocator).
                ImGuiIO& io = ImGui::GetIO();
                ImGui::MemFree(io.BackendRendererUserData);
                io.BackendRendererUserData = nullptr;
                io.BackendRendererName = nullptr;
            }
        });
        w.platform_backend = w.renderer_backend = false;
        ImGui::DestroyContext(w.imgui);
        w.imgui = nullptr;
    };
    for (auto& s : secondaries_) shutdown(*s);
    shutdown(main_);
    if (font_texture_ && gl) glDeleteTextures(1, &font_texture_);
    if (main_.glfw) {
        glfwSetWindowUserPointer(main_.glfw, nullptr);
        glfwDestroyWindow(main_.glfw);
    }
    if (glfw_) {
        x11::install_error_handler();
        glfwTerminate();
    }
    g_runner = nullptr;
}

// ------------------------------------------------------------ fonts

float Runner::zoom() const {
    const float z = main_.ui.zoom_factor;
    return std::isfinite(z) && z > 0.0f ? z : 1.0f;
}

void Runner::rebuild_fonts(float zoom) {
    in_context(main_.imgui, [&] { fonts_.rebuild(atlas_, zoom); });
    upload_font_texture();
}

void Runner::upload_font_texture() {
    if (!font_texture_) glGenTextures(1, &font_texture_);
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, font_texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    if (font_swizzle_) {
        atlas_.GetTexDataAsAlpha8(&px, &w, &h);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, px);
        const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
    } else {
        atlas_.GetTexDataAsRGBA32(&px, &w, &h);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
    }
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    atlas_.SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(font_texture_)));
    adopt_font_texture();
}

// Each toolkit renderer makes a font texture of its own when it starts and points the shared
// atlas at it; every window draws with the one texture made here instead, and the atlas
// keeps no four-channel copy of its pixels.
void Runner::adopt_font_texture() {
    const ImTextureID mine = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(font_texture_));
    if (ImGui::GetCurrentContext() && ImGui::GetIO().Fonts == &atlas_ && atlas_.TexID != mine) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        atlas_.SetTexID(mine);
    }
    if (atlas_.TexPixelsRGBA32) {
        IM_FREE(atlas_.TexPixelsRGBA32);
        atlas_.TexPixelsRGBA32 = nullptr;
    }
}

// ------------------------------------------------------------ frames

void Runner::begin_frame(NativeWindow& w, float zoom) {
    ImGuiIO& io = ImGui::GetIO();
    ImGui_ImplOpenGL3_NewFrame();
    adopt_font_texture();
    ui::FrameInput& in = w.ui.input;
    int win_w = 0, win_h = 0, fb_w = 0, fb_h = 0;
    if (w.glfw) {
        ImGui_ImplGlfw_NewFrame();
        // The buttons as the queue handed them over, not as GLFW has them now.
        for (std::size_t b = 0; b < w.buttons_down.size(); ++b)
            io.MouseDown[b] = std::exchange(w.buttons_pressed[b], false) || w.buttons_down[b];
        glfwGetWindowSize(w.glfw, &win_w, &win_h);
        glfwGetFramebufferSize(w.glfw, &fb_w, &fb_h);
    } else {  // gone: one last frame that only takes its close
        io.DeltaTime = 1.0f / 60.0f;
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    }
    win_w = std::max(win_w, 1);
    win_h = std::max(win_h, 1);
    fb_w = std::max(fb_w, 1);
    fb_h = std::max(fb_h, 1);
    // The zoom: the toolkit lays out in points, the framebuffer stays in pixels.
    io.DisplaySize = ImVec2(static_cast<float>(win_w) / zoom, static_cast<float>(win_h) / zoom);
    io.DisplayFramebufferScale = ImVec2(static_cast<float>(fb_w) / static_cast<float>(win_w) * zoom,
                                        static_cast<float>(fb_h) / static_cast<float>(win_h) * zoom);
    if (ImGui::IsMousePosValid(&io.MousePos)) io.MousePos = ImVec2(io.MousePos.x / zoom, io.MousePos.y / zoom);
    io.FontGlobalScale = 1.0f / fonts_.baked_zoom();
    if (!(io.DeltaTime > 0.0f)) io.DeltaTime = 1e-4f;

    in.time = glfwGetTime();
    in.frame_zoom = zoom;
    in.inner_rect.reset();
    in.outer_rect.reset();
    if (w.glfw && main_.ui.embedded_viewports) {
        // Floating windows are drawn inside the main window: its own points.
        in.inner_rect = ui::ScreenRect{0, 0, io.DisplaySize.x, io.DisplaySize.y};
        in.outer_rect = in.inner_rect;
    } else if (w.glfw) {
        int x = 0, y = 0;
        glfwGetWindowPos(w.glfw, &x, &y);
        // As published: GLFW's own query waits for the window manager while the window is not
        // viewable, and for a window another client destroyed that answer never comes.
        const x11::FrameExtents f = x11::frame_extents(w.glfw);
        in.inner_rect = ui::ScreenRect{x / zoom, y / zoom, win_w / zoom, win_h / zoom};
        in.outer_rect = ui::ScreenRect{(x - f.left) / zoom, (y - f.top) / zoom, (win_w + f.left + f.right) / zoom,
                                       (win_h + f.top + f.bottom) / zoom};
    }
    in.monitor_size.reset();
    if (GLFWmonitor* m = glfwGetPrimaryMonitor())
        if (const GLFWvidmode* mode = glfwGetVideoMode(m))
            in.monitor_size = std::array<float, 2>{mode->width / zoom, mode->height / zoom};
    if (w.id != 0) {
        if (w.gone) {
            in.close_requested = true;
        } else if (glfwWindowShouldClose(w.glfw) && w.toolkit_input.empty()) {
            // Taken once the keys typed before it have reached the window.
            in.close_requested = true;
            glfwSetWindowShouldClose(w.glfw, GLFW_FALSE);
        }
    }
}

void Runner::end_window_frame(NativeWindow& w) {
    w.ui.end_frame();
    w.ui.input.hovered_files.clear();
    // What waited for this frame to end goes to the next one.
    w.press_for_frame = false;
    hand_over_input(w);
    if (!w.toolkit_input.empty()) schedule_.input();
}

void Runner::render(NativeWindow& w) {
    int fb_w = 0, fb_h = 0;
    glfwGetFramebufferSize(w.glfw, &fb_w, &fb_h);
    glViewport(0, 0, fb_w, fb_h);
    glClearColor(CLEAR[0], CLEAR[1], CLEAR[2], 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

bool Runner::frame() {
    float z = zoom();
    if (fonts_.needs_rebuild(z)) rebuild_fonts(z);
    ImGui::SetCurrentContext(main_.imgui);
    begin_frame(main_, z);
    main_.ui.recorder = probe_.recorder;
    if (probe_.recorder) probe_.recorder->clear();
    for (auto& s : secondaries_) s->drawn = false;
    ImGui::NewFrame();
    end_edit_if_left(main_);
    ui::update(*app_, main_.ui);
    ImGui::Render();
    ui::set_current_context(nullptr);
    // Looked for again just before drawing: nothing reports a window destroyed meanwhile, and
    // GL and GLFW calls on it read sizes that are not there.
    check_windows();
    if (main_.gone) {
        // Destroyed during this frame (a dialog of it was up, say): the run ends without drawing again.
        end_window_frame(main_);
        return false;
    }

    ui::FrameWishes wishes = ui::frame_wishes(*app_, main_.ui);
    const uint64_t main_hash = ui::frame_output_hash(*ImGui::GetDrawData());
    uint64_t hash = main_hash;
    for (auto& s : secondaries_) {
        if (!s->drawn) continue;
        wishes.next_frame_at = std::min(wishes.next_frame_at, s->frame_wanted_at);
        hash = hash * 0x100000001B3ull ^ s->output_hash;
    }
    // A window that no frame shows any more is closed.
    for (auto& s : secondaries_)
        if ((s->glfw || s->gone) && (!s->drawn || s->closing)) destroy_native(*s);

    bool go_on = true;
    int fb_w = 0, fb_h = 0;
    glfwGetFramebufferSize(main_.glfw, &fb_w, &fb_h);
    // A probe that reads the frame's pixels has them drawn every frame.
    if (!main_.iconified && fb_w > 0 && fb_h > 0 && (main_.needs_present(main_hash) || probe_.frame_drawn)) {
        render(main_);
        g_frame_width = fb_w;
        g_frame_height = fb_h;
        go_on = !probe_.frame_drawn || probe_.frame_drawn(*app_, frame_);
        g_frame_width = g_frame_height = 0;
        glfwSwapBuffers(main_.glfw);
        main_.mark_presented(main_hash);
    } else if (probe_.frame_drawn) {
        go_on = probe_.frame_drawn(*app_, frame_);
    }
    if (probe_.after_frame && !probe_.after_frame(*app_, frame_)) go_on = false;
    if (clipboard_) {
        glfwSetClipboardString(main_.glfw, clipboard_->c_str());
        clipboard_.reset();
    }
    end_window_frame(main_);
    ++frame_;
    schedule_.drawn(wishes, hash);
    // Fonts asked for in this frame are baked before the next one.
    if (fonts_.needs_rebuild(zoom())) schedule_.input();
    return go_on;
}

// Sleeps until something needs a frame: input, a worker event, a timer, or the frame pace.
void Runner::wait_for_work() {
    const double now = glfwGetTime();
    const bool want = schedule_.wants_frame(now) || probe_.continuous;
    const double pace_at = last_frame_start_ + FRAME_SECONDS;
    x11::install_error_handler();
    if (want && now >= pace_at)
        glfwPollEvents();
    else if (want)
        glfwWaitEventsTimeout(pace_at - now);
    else
        // Never longer than the window check's period: a main window that another client
        // destroyed sends nothing that wakes the loop.
        glfwWaitEventsTimeout(std::clamp(schedule_.timer() - now, 1e-4, WINDOW_CHECK_SECONDS));
}

// A window that another client destroyed sends nothing GLFW reports: ask the server.
void Runner::check_windows() {
    if (!main_.gone && !x11::window_exists(main_.glfw)) {
        // Its drawable is gone: no GL call may reach the context through it any more.
        main_.gone = true;
        glfwMakeContextCurrent(nullptr);
        x11::install_error_handler();
        return;
    }
    if (main_.gone) return;
    for (auto& s : secondaries_)
        if (s->glfw && !s->gone && !x11::window_exists(s->glfw)) {
            s->gone = true;
            // GLFW's window is dropped now; the next frame takes the close.
            drop_glfw_window(*s);
            schedule_.input();
        }
}

void Runner::run() {
    for (;;) {
        wait_for_work();
        const bool woke = worker_woke_.exchange(false);
        const bool input = std::exchange(input_seen_, false);
        if (input || woke) schedule_.input();
        // A wake without any event we know of, or an X error, may be a window that is gone;
        // and whatever else woke the loop, the windows are checked at least once a period.
        const double now = glfwGetTime();
        if (x11::take_error() || (!input && !woke) || now >= last_window_check_ + WINDOW_CHECK_SECONDS) {
            last_window_check_ = now;
            check_windows();
        }
        // Gone, or closed by the user: the run ends as the close button ends it.
        if (main_.gone || glfwWindowShouldClose(main_.glfw)) break;
        if (!(schedule_.wants_frame(now) || probe_.continuous) || now < last_frame_start_ + FRAME_SECONDS) continue;
        // A frame touches every window: they are looked for first.
        last_window_check_ = now;
        check_windows();
        if (main_.gone) break;
        last_frame_start_ = now;
        if (!frame()) break;
        if (x11::take_error()) check_windows();
    }
    // The close is taken: nothing of the program stays on screen while the worker finishes
    // its job and the rest is torn down.
    for (auto& s : secondaries_)
        if (s->glfw && !s->gone) glfwHideWindow(s->glfw);
    if (!main_.gone) glfwHideWindow(main_.glfw);
}

}  // namespace detail

RgbaImage read_frame_pixels() {
    RgbaImage img;
    if (detail::g_frame_width <= 0 || detail::g_frame_height <= 0) return img;
    img.width = static_cast<std::size_t>(detail::g_frame_width);
    img.height = static_cast<std::size_t>(detail::g_frame_height);
    std::vector<uint8_t> raw(img.width * img.height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, detail::g_frame_width, detail::g_frame_height, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
    img.pixels.resize(raw.size());
    const std::size_t row = img.width * 4;
    for (std::size_t y = 0; y < img.height; ++y)
        std::copy_n(raw.data() + (img.height - 1 - y) * row, row, img.pixels.data() + y * row);
    return img;
}

std::optional<std::string> run_workbench(const AppPaths& paths, const RunProbe& probe) {
    detail::Runner runner(probe);
    if (auto err = runner.open(paths)) return err;
    runner.run();
    return std::nullopt;
}

}  // namespace tazu::runner
