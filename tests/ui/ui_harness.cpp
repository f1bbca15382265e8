/*
 * Drives Dear ImGui with no window or GPU so tests can draw real UI code and inspect what was
 * drawn. The constructor makes a private ImGui context, loads fonts, wires the recorder into the
 * UI context and builds the app with fake ports that log uploads, dialogs and clipboard writes.
 * Each frame() copies the test's mouse, wheel, text, modifier and held-key state into ImGui's IO,
 * clears the recorder, draws either the test's surface or the whole workbench plus an optional
 * host window, and renders. Clicks, drags and key presses are built from several frames, so tests
 * read items after the frames they need.
 */
#include "ui_harness.hpp"

#include <chrono>
#include <thread>

namespace tazu::test {

HeadlessUi::HeadlessUi(RenderStages stages) {
    ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    // Null file names keep ImGui from reading or writing ini and log files.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // The runner's key map, so the toolkit's own text fields see GLFW numbers.
    io.KeyMap[ImGuiKey_Tab] = ui::key::Tab;
    io.KeyMap[ImGuiKey_LeftArrow] = ui::key::Left;
    io.KeyMap[ImGuiKey_RightArrow] = ui::key::Right;
    io.KeyMap[ImGuiKey_UpArrow] = ui::key::Up;
    io.KeyMap[ImGuiKey_DownArrow] = ui::key::Down;
    io.KeyMap[ImGuiKey_Backspace] = ui::key::Backspace;
    io.KeyMap[ImGuiKey_Enter] = ui::key::Enter;
    io.KeyMap[ImGuiKey_Escape] = ui::key::Escape;
    // A font failure is recorded, but construction goes on so the test can report more.
    if (auto err = fonts.load_faces()) ADD_FAILURE() << *err;
    ui.fonts = &fonts;
    ui.recorder = &recorder;
    make_app(std::move(stages));
}

// The app goes first, then the UI context pointer is cleared before ImGui's context is destroyed.
HeadlessUi::~HeadlessUi() {
    app.reset();
    ui::set_current_context(nullptr);
    ImGui::DestroyContext(ctx_);
}

void HeadlessUi::make_app(RenderStages stages) {
    app.reset();
    GuiPorts ports;
    ports.upload_texture = [this](const std::string& name, std::size_t, std::size_t, std::span<const uint8_t>,
                                  TextureFilter) -> std::shared_ptr<void> {
        uploads.push_back(name);
        // The counter is static, so handles stay unique across every harness in the process; they
        // point at nothing, hence the empty deleter.
        static uintptr_t next = 1;
        return std::shared_ptr<void>(reinterpret_cast<void*>(next++), [](void*) {});
    };
    ports.open_file_dialog = [this](const FileFilter& f, const std::optional<std::filesystem::path>& start) {
        dialog_calls.push_back({"open", f, start, {}});
        std::optional<std::filesystem::path> answer;
        // Dialog answers are consumed in order; an empty queue returns no path.
        if (!dialog_answers.empty()) {
            answer = dialog_answers.front();
            dialog_answers.pop_front();
        }
        return answer;
    };
    ports.save_file_dialog = [this](const FileFilter& f, const std::optional<std::filesystem::path>& start,
                                    const std::string& name) {
        dialog_calls.push_back({"save", f, start, name});
        std::optional<std::filesystem::path> answer;
        if (!dialog_answers.empty()) {
            answer = dialog_answers.front();
            dialog_answers.pop_front();
        }
        return answer;
    };
    ports.set_clipboard_text = [this](const std::string& s) { clipboard.push_back(s); };
    app = std::make_unique<TazuApp>(std::move(ports), temp_paths(dir), std::move(stages));
}

void HeadlessUi::apply_input() {
    ImGuiIO& io = ImGui::GetIO();
    const float zoom = ui.zoom_factor;
    // Fonts are rebuilt only when the zoom changes; fetching the texture data builds the atlas,
    // which ImGui needs before NewFrame, and id 1 stands in for an uploaded texture.
    if (fonts.needs_rebuild(zoom)) {
        fonts.rebuild(*io.Fonts, zoom);
        unsigned char* px = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(intptr_t{1}));
    }
    // Display size is in logical units: 1200 pixels at zoom 2 gives 600 units, with framebuffer
    // scale 2.
    io.DisplaySize = ImVec2(window_pixels.x / zoom, window_pixels.y / zoom);
    io.DisplayFramebufferScale = ImVec2(zoom, zoom);
    ui.input.frame_zoom = zoom;
    io.DeltaTime = delta;
    time += delta;
    ui.input.time = time;
    io.MousePos = mouse;
    for (int i = 0; i < 3; ++i) io.MouseDown[i] = mouse_down[i];
    // Wheel and typed text are consumed by one frame, so each is delivered once.
    io.MouseWheel = wheel;
    wheel = 0.0f;
    io.AddInputCharactersUTF8(typed_text.c_str());
    typed_text.clear();
    io.KeyAlt = ui.input.alt;
    io.KeyCtrl = ui.input.ctrl;
    io.KeyShift = ui.input.shift;
    // Keys are rebuilt from held_keys every frame; only codes 0 to 511 fit the KeysDown array and
    // others are ignored.
    for (bool& k : io.KeysDown) k = false;
    for (int k : ui.input.held_keys)
        if (k >= 0 && k < 512) io.KeysDown[k] = true;
    // Inner and outer rects both cover the whole display.
    ui.input.inner_rect = ui::ScreenRect{0, 0, io.DisplaySize.x, io.DisplaySize.y};
    ui.input.outer_rect = ui.input.inner_rect;
}

void HeadlessUi::frame() {
    ImGui::SetCurrentContext(ctx_);
    apply_input();
    // Cleared before drawing, so find() sees only this frame's items and earlier item pointers go
    // stale.
    recorder.clear();
    ImGui::NewFrame();
    if (surface) {
        ui::set_current_context(&ui);
        surface(*app, ui);
    } else {
        ui::update(*app, ui);
    }
    // The optional host callback draws in its own full-size window after the main surface.
    if (host) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        if (ImGui::Begin("test_host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings))
            host(*app, ui);
        ImGui::End();
    }
    ImGui::Render();
    // Focus commands are copied into focus_log before end_frame.
    focus_log.insert(focus_log.end(), ui.focus_commands.begin(), ui.focus_commands.end());
    ui.end_frame();
    ui.input.hovered_files.clear();
}

// Draws a test callback in a fixed 800 by 600 window at (20, 20), without the app's own drawing or
// the focus log.
void HeadlessUi::frame_with(const std::function<void()>& draw) {
    ImGui::SetCurrentContext(ctx_);
    apply_input();
    recorder.clear();
    ImGui::NewFrame();
    ui::set_current_context(&ui);
    ImGui::SetNextWindowPos(ImVec2(20, 20));
    ImGui::SetNextWindowSize(ImVec2(800, 600));
    ImGui::Begin("test_host", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    draw();
    ImGui::End();
    ImGui::Render();
    ui.end_frame();
    ui.input.hovered_files.clear();
}

// Always draws at least two frames: one before checking render_busy and one after it clears or the
// time runs out. A timeout raises no failure.
void HeadlessUi::frames_until_idle(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    frame();
    while (app->render_busy && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        frame();
    }
    frame();
}

// Hover, press and release each get a frame, because widgets react to a press only on an item
// already hovered and many register the click on release.
void HeadlessUi::click_at(ImVec2 p, int button) {
    mouse = p;
    frame();
    mouse_down[button] = true;
    frame();
    mouse_down[button] = false;
    frame();
}

// On a missing item it records a failure and returns false, so callers can wrap it in ASSERT_TRUE.
bool HeadlessUi::click(std::string_view text, std::string_view kind) {
    const ui::DrawnItem* it = find(text, kind);
    if (!it) {
        ADD_FAILURE() << "no item \"" << text << "\" in the last frame";
        return false;
    }
    click_at(it->centre());
    return true;
}

// Moves in steps equal increments: steps = 4 from x 0 to 100 visits 25, 50, 75 and 100. With steps
// 0 or less the loop is skipped and the button is released at the start point.
void HeadlessUi::drag(ImVec2 from, ImVec2 to, int steps, int button) {
    mouse = from;
    frame();
    mouse_down[button] = true;
    frame();
    for (int i = 1; i <= steps; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(steps);
        mouse = ImVec2(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t);
        frame();
    }
    mouse_down[button] = false;
    frame();
}

// Queues one key event and holds the key for one frame. A key the test already held stays held
// afterwards, and modifiers are cleared before the second frame.
void HeadlessUi::press_key(int key, bool alt, bool ctrl, bool shift, bool repeat) {
    const bool was_held = ui.input.held_keys.count(key) != 0;
    set_modifiers(alt, ctrl, shift);
    ui.input.key_events.push_back({key, repeat, ctrl, shift, alt, false, false});
    ui.input.held_keys.insert(key);
    frame();
    if (!was_held) ui.input.held_keys.erase(key);
    set_modifiers(false, false, false);
    frame();
}

}  // namespace tazu::test
