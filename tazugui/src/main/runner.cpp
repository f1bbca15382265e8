// The GLFW + OpenGL 3 runner: window, toolkit frames with the interface zoom, key and drop input,
// font atlas rebuilds between frames, textures, dialogs and the clipboard.
#include "main/runner.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <thread>

#include "main/file_dialogs.hpp"
#include "main/gl_textures.hpp"
#include "ui/fonts.hpp"
#include "ui/frame_loop.hpp"
#include "ui/ui_context.hpp"

namespace tazu::runner {

namespace {

std::string g_glfw_error;

void on_glfw_error(int, const char* description) { g_glfw_error = description ? description : "unknown error"; }

std::string glfw_failure(const char* what) {
    return g_glfw_error.empty() ? std::string(what) : std::string(what) + ": " + g_glfw_error;
}

// The size of the frame being drawn, for read_frame_pixels.
int g_frame_width = 0, g_frame_height = 0;

struct Runner {
    GLFWwindow* window = nullptr;
    ui::UiContext ui;
    ui::FontBank fonts;
    std::optional<std::string> clipboard;  // handed over at the end of the frame
    std::set<int> pressed_this_frame;
    std::set<int> released_this_frame;  // pressed and released before the frame saw them
    std::size_t max_texture_side = 0;

    // A modal dialog swallowed the key releases: nothing stays held afterwards.
    void forget_held_keys() {
        ui.input.held_keys.clear();
        pressed_this_frame.clear();
        released_this_frame.clear();
        ui.input.alt = ui.input.ctrl = ui.input.shift = false;
        ImGuiIO& io = ImGui::GetIO();
        for (bool& k : io.KeysDown) k = false;
        io.KeyAlt = io.KeyCtrl = io.KeyShift = io.KeySuper = false;
    }
};

Runner* runner_of(GLFWwindow* w) { return static_cast<Runner*>(glfwGetWindowUserPointer(w)); }

void on_key(GLFWwindow* w, int key, int, int action, int mods) {
    Runner* r = runner_of(w);
    if (!r || key == GLFW_KEY_UNKNOWN) return;
    if (action == GLFW_PRESS || action == GLFW_REPEAT) {
        ui::KeyEvent e;
        e.key = key;
        e.repeat = action == GLFW_REPEAT;
        e.ctrl = mods & GLFW_MOD_CONTROL;
        e.shift = mods & GLFW_MOD_SHIFT;
        e.alt = mods & GLFW_MOD_ALT;
        e.super = mods & GLFW_MOD_SUPER;
        r->ui.input.key_events.push_back(e);
        r->ui.input.held_keys.insert(key);
        r->pressed_this_frame.insert(key);
        r->released_this_frame.erase(key);
    } else if (action == GLFW_RELEASE) {
        // A tap shorter than a frame still counts as held for that frame.
        if (r->pressed_this_frame.count(key))
            r->released_this_frame.insert(key);
        else
            r->ui.input.held_keys.erase(key);
    }
}

void on_drop(GLFWwindow* w, int count, const char** paths) {
    Runner* r = runner_of(w);
    if (!r) return;
    for (int i = 0; i < count; ++i)
        if (paths[i]) r->ui.input.dropped_files.push_back({std::filesystem::path(paths[i])});
}

bool held(const std::set<int>& keys, int a, int b) { return keys.count(a) || keys.count(b); }

GuiPorts make_ports(Runner& r) {
    GuiPorts ports;
    ports.upload_texture = [&r](const std::string&, std::size_t w, std::size_t h, std::span<const uint8_t> rgba,
                                TextureFilter filter) { return upload_gl_texture(w, h, rgba, filter, r.max_texture_side); };
    ports.open_file_dialog = [&r](const FileFilter& f, const std::optional<std::filesystem::path>& start) {
        auto chosen = open_file_dialog(f, start);
        r.forget_held_keys();
        return chosen;
    };
    ports.save_file_dialog = [&r](const FileFilter& f, const std::optional<std::filesystem::path>& start,
                                  const std::string& name) {
        auto chosen = save_file_dialog(f, start, name);
        r.forget_held_keys();
        return chosen;
    };
    ports.set_clipboard_text = [&r](const std::string& text) { r.clipboard = text; };
    return ports;
}

// Owns GLFW, the window and the toolkit context; undone in reverse order.
struct Session {
    bool glfw = false;
    GLFWwindow* window = nullptr;
    ImGuiContext* imgui = nullptr;
    bool glfw_backend = false, gl_backend = false;
    ~Session() {
        if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
        if (glfw_backend) ImGui_ImplGlfw_Shutdown();
        if (imgui) ImGui::DestroyContext(imgui);
        if (window) glfwDestroyWindow(window);
        if (glfw) glfwTerminate();
    }
};

void fill_frame_input(Runner& r, int window_w, int window_h, float zoom) {
    ui::FrameInput& in = r.ui.input;
    in.time = glfwGetTime();
    in.alt = held(in.held_keys, GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT);
    in.ctrl = held(in.held_keys, GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL);
    in.shift = held(in.held_keys, GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT);
    // The floating windows are drawn inside the main window, so its rectangle is
    // given in the main window's own points.
    const ui::ScreenRect inner{0, 0, static_cast<float>(window_w) / zoom, static_cast<float>(window_h) / zoom};
    in.inner_rect = inner;
    in.outer_rect = inner;
    in.monitor_size.reset();
    if (GLFWmonitor* m = glfwGetPrimaryMonitor())
        if (const GLFWvidmode* mode = glfwGetVideoMode(m))
            in.monitor_size = std::array<float, 2>{static_cast<float>(mode->width) / zoom,
                                                   static_cast<float>(mode->height) / zoom};
}

}  // namespace

RgbaImage read_frame_pixels() {
    RgbaImage img;
    if (g_frame_width <= 0 || g_frame_height <= 0) return img;
    img.width = static_cast<std::size_t>(g_frame_width);
    img.height = static_cast<std::size_t>(g_frame_height);
    std::vector<uint8_t> raw(img.width * img.height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, g_frame_width, g_frame_height, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
    img.pixels.resize(raw.size());
    const std::size_t row = img.width * 4;
    for (std::size_t y = 0; y < img.height; ++y)
        std::copy_n(raw.data() + (img.height - 1 - y) * row, row, img.pixels.data() + y * row);
    return img;
}

std::optional<std::string> run_workbench(const AppPaths& paths, const RunProbe& probe) {
    g_glfw_error.clear();
    glfwSetErrorCallback(on_glfw_error);
    Session session;
    if (!glfwInit()) return glfw_failure("cannot start the window system");
    session.glfw = true;

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    session.window = glfwCreateWindow(WINDOW_WIDTH, WINDOW_HEIGHT, WINDOW_TITLE, nullptr, nullptr);
    if (!session.window) return glfw_failure("cannot create the window with an OpenGL 3.2 context");
    GLFWwindow* window = session.window;
    glfwSetWindowSizeLimits(window, WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT, GLFW_DONT_CARE, GLFW_DONT_CARE);
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    auto runner = std::make_unique<Runner>();
    Runner& r = *runner;
    r.window = window;
    if (auto err = r.fonts.load_faces()) return *err;
    r.ui.fonts = &r.fonts;
    r.ui.embedded_viewports = true;
    GLint max_side = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_side);
    r.max_texture_side = max_side > 0 ? static_cast<std::size_t>(max_side) : 4096;

    session.imgui = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing is stored through the toolkit
    io.LogFilename = nullptr;
    io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;

    glfwSetWindowUserPointer(window, &r);
    // Installed before the backend's, which keeps and chains to them.
    glfwSetKeyCallback(window, on_key);
    glfwSetDropCallback(window, on_drop);
    if (!ImGui_ImplGlfw_InitForOpenGL(window, true)) return std::string("cannot attach the toolkit to the window");
    session.glfw_backend = true;
    if (!ImGui_ImplOpenGL3_Init("#version 150")) return std::string("cannot start the OpenGL 3 renderer");
    session.gl_backend = true;

    auto app = std::make_unique<TazuApp>(make_ports(r), paths);
    if (probe.started) probe.started(*app);

    bool device_ready = false;
    long frame = 0;
    constexpr double FRAME_SECONDS = 1.0 / 60.0;
    while (!glfwWindowShouldClose(window)) {
        const double frame_start = glfwGetTime();
        glfwPollEvents();
        int fb_w = 0, fb_h = 0, win_w = 0, win_h = 0;
        glfwGetFramebufferSize(window, &fb_w, &fb_h);
        glfwGetWindowSize(window, &win_w, &win_h);
        if (fb_w <= 0 || fb_h <= 0 || win_w <= 0 || win_h <= 0) {  // minimised
            glfwWaitEventsTimeout(0.1);
            continue;
        }
        const float zoom =
            std::isfinite(r.ui.zoom_factor) && r.ui.zoom_factor > 0.0f ? r.ui.zoom_factor : 1.0f;

        if (r.fonts.needs_rebuild(zoom)) {
            r.fonts.rebuild(*io.Fonts, zoom);
            if (device_ready) {
                ImGui_ImplOpenGL3_DestroyFontsTexture();
                ImGui_ImplOpenGL3_CreateFontsTexture();
            }
        }
        ImGui_ImplOpenGL3_NewFrame();
        device_ready = true;
        ImGui_ImplGlfw_NewFrame();
        // The zoom: the toolkit lays out in points, the framebuffer stays in pixels.
        io.DisplaySize = ImVec2(static_cast<float>(win_w) / zoom, static_cast<float>(win_h) / zoom);
        io.DisplayFramebufferScale = ImVec2(static_cast<float>(fb_w) / static_cast<float>(win_w) * zoom,
                                            static_cast<float>(fb_h) / static_cast<float>(win_h) * zoom);
        if (ImGui::IsMousePosValid(&io.MousePos)) io.MousePos = ImVec2(io.MousePos.x / zoom, io.MousePos.y / zoom);
        fill_frame_input(r, win_w, win_h, zoom);

        ImGui::NewFrame();
        ui::update(*app, r.ui);
        ImGui::Render();
        ui::set_current_context(nullptr);

        glViewport(0, 0, fb_w, fb_h);
        glClearColor(13 / 255.0f, 18 / 255.0f, 35 / 255.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        g_frame_width = fb_w;
        g_frame_height = fb_h;
        const bool go_on = !probe.frame_drawn || probe.frame_drawn(*app, frame);
        g_frame_width = g_frame_height = 0;
        glfwSwapBuffers(window);
        if (r.clipboard) {
            glfwSetClipboardString(window, r.clipboard->c_str());
            r.clipboard.reset();
        }

        r.ui.end_frame();
        r.ui.input.hovered_files.clear();
        for (int k : r.released_this_frame) r.ui.input.held_keys.erase(k);
        r.released_this_frame.clear();
        r.pressed_this_frame.clear();
        ++frame;
        if (!go_on) break;

        // Without a blocking swap (no vertical sync) the loop would spin: keep to 60 frames a second.
        const double rest = frame_start + FRAME_SECONDS - glfwGetTime();
        if (rest > 0.0) glfwWaitEventsTimeout(rest);
    }

    // Textures and the worker go while the GL context is still current.
    app.reset();
    glfwSetWindowUserPointer(window, nullptr);
    return std::nullopt;
}

}  // namespace tazu::runner
