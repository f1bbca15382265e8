// Headless workbench frames: a real TazuApp in a temporary folder, a toolkit
// context with the fonts baked but no renderer, fake window services, and
// simulated pointer and keys. Tests find widgets through the frame's recorder.
#pragma once

#include <deque>
#include <functional>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "app/app_fixtures.hpp"
#include "app/app_state.hpp"
#include "ui/fonts.hpp"
#include "ui/frame_loop.hpp"
#include "ui/ui_context.hpp"

namespace tazu::test {

struct DialogCall {
    std::string kind;  // "open" or "save"
    FileFilter filter;
    std::optional<std::filesystem::path> start_dir;
    std::string suggested_name;
};

class HeadlessUi {
public:
    explicit HeadlessUi(RenderStages stages = default_render_stages());
    ~HeadlessUi();
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;

    TempDir dir;
    ui::FontBank fonts;
    ui::Recorder recorder;  // items of the last frame
    ui::UiContext ui;
    std::unique_ptr<TazuApp> app;
    ImVec2 window_pixels{1560, 980};
    double time = 0.0;
    float delta = 1.0f / 60.0f;

    // Fakes.
    std::deque<std::optional<std::filesystem::path>> dialog_answers;  // next answers, none = cancel
    std::vector<DialogCall> dialog_calls;
    std::vector<std::string> clipboard;
    std::vector<std::string> uploads;  // texture names, in order
    std::vector<uint64_t> focus_log;   // focus commands of every frame, in order

    // A surface drawn after the frame in a window over the whole display, for tests of
    // surfaces whose host is not drawn (or is closed) in these frames.
    std::function<void(TazuApp&, ui::UiContext&)> host;

    // Pointer state for the next frame (points).
    ImVec2 mouse{-100, -100};
    bool mouse_down[3] = {false, false, false};
    float wheel = 0.0f;

    // When set, a frame draws this in place of the whole workbench (one surface on its own).
    std::function<void(TazuApp&, ui::UiContext&)> surface;
    // Characters typed into the focused text field with the next frame.
    std::string typed_text;

    // Makes the app (called by the constructor; tests may recreate it over the same folder).
    void make_app(RenderStages stages = default_render_stages());

    // One frame. Pending key events and drops are delivered with it, then cleared.
    void frame();
    // One frame that draws only `draw` inside a plain window at (20, 20) of 800 x 600 (for widget tests).
    void frame_with(const std::function<void()>& draw);
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }
    // Frames until no render is running (drains the worker), up to a limit.
    void frames_until_idle(double seconds = 60.0);

    // Pointer: move, then press and release over two more frames.
    void click_at(ImVec2 p, int button = 0);
    // Clicks the centre of the first item with this text (and kind); fails the test when absent.
    bool click(std::string_view text, std::string_view kind = {});
    void drag(ImVec2 from, ImVec2 to, int steps = 4, int button = 0);

    // Keys: one press (and, when held, the key stays down until release_key).
    void press_key(int key, bool alt = false, bool ctrl = false, bool shift = false, bool repeat = false);
    void hold_key(int key) { ui.input.held_keys.insert(key); }
    void release_key(int key) { ui.input.held_keys.erase(key); }
    void set_modifiers(bool alt, bool ctrl, bool shift) {
        ui.input.alt = alt;
        ui.input.ctrl = ctrl;
        ui.input.shift = shift;
    }
    void drop_files(std::vector<ui::DroppedFile> files) { ui.input.dropped_files = std::move(files); }

    const ui::DrawnItem* find(std::string_view text, std::string_view kind = {}) const {
        return recorder.find(text, kind);
    }
    const ui::DrawnItem* find_prefix(std::string_view prefix, std::string_view kind = {}) const {
        return recorder.find_prefix(prefix, kind);
    }
    bool shows(std::string_view text) const { return recorder.has(text); }

private:
    ImGuiContext* ctx_ = nullptr;
    void apply_input();
};

}  // namespace tazu::test
