// The frame loop over headless frames: periodic UI-state save, floating windows and their
// places, shortcuts and undo, dropped files, Escape with an armed eyedropper.
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <mutex>

#include "app/app_fixtures.hpp"
#include "ui/frame_loop.hpp"
#include "ui/items.hpp"
#include "ui_harness.hpp"

namespace tazu::test {
namespace {

namespace fs = std::filesystem;

// The centre of a floating window's close button.
ImVec2 close_button_of(const char* window_name) {
    ImGuiWindow* w = ImGui::FindWindowByName(window_name);
    EXPECT_NE(w, nullptr) << window_name;
    if (!w) return {};
    const ImRect bar = w->TitleBarRect();
    const ImGuiStyle& st = ImGui::GetStyle();
    const float fs = w->CalcFontSize();
    return ImVec2(bar.Max.x - st.FramePadding.x - fs / 2, bar.Min.y + st.FramePadding.y + fs / 2);
}

void expect_at(const ui::DrawnItem* window, float x, float y) {
    ASSERT_NE(window, nullptr);
    EXPECT_FLOAT_EQ(window->min.x, x);
    EXPECT_FLOAT_EQ(window->min.y, y);
}

TEST(FrameLoop, FirstStartWritesUiStateOnlyAfterTwoSecondsAndNothingThroughTheToolkit) {
    const fs::path cwd_ini = fs::current_path() / "imgui.ini";
    const bool ini_before = fs::exists(cwd_ini);
    HeadlessUi h;
    const fs::path state = h.app->paths().ui_state();
    ASSERT_TRUE(h.app->settings_window_open);  // a first start shows Settings
    while (h.time < 1.9) h.frame();
    EXPECT_FALSE(fs::exists(state));
    while (h.time < 2.5) h.frame();
    ASSERT_TRUE(fs::exists(state));
    EXPECT_NE(read_file(state).find("\"version\": 2"), std::string::npos) << read_file(state);
    EXPECT_GT(h.app->last_ui_state_save, 2.0);
    EXPECT_LE(h.app->last_ui_state_save, 2.0 + 2 * h.delta);
    EXPECT_EQ(fs::exists(cwd_ini), ini_before);
    EXPECT_FALSE(fs::exists(h.dir / "imgui.ini"));
    EXPECT_FALSE(fs::exists(h.app->paths().settings() / "imgui.ini"));
}

TEST(FrameLoop, NoPeriodicSaveWhileBothWindowsAreClosed) {
    HeadlessUi h;
    h.app->settings_window_open = false;
    while (h.time < 5.0) h.frame();
    EXPECT_FALSE(fs::exists(h.app->paths().ui_state()));
    EXPECT_EQ(h.app->last_ui_state_save, 0.0);
}

TEST(FrameLoop, SettingsAndHelpOpenOverTheMainWindowAndRememberWhereTheyWereClosed) {
    HeadlessUi h;
    h.frames(3);
    // Opened at start with no remembered place: over the main window (1560 x 980 at the origin).
    expect_at(h.find("Settings", "window"), 366.0f, 154.0f);
    EXPECT_FALSE(h.app->settings_window_pos);

    h.click_at(close_button_of(ui::SETTINGS_WINDOW_NAME));
    EXPECT_FALSE(h.app->settings_window_open);
    h.frame();
    EXPECT_EQ(h.find("Settings", "window"), nullptr);
    ASSERT_TRUE(h.app->settings_window_pos);
    EXPECT_FLOAT_EQ((*h.app->settings_window_pos)[0], 366.0f);
    EXPECT_FLOAT_EQ((*h.app->settings_window_pos)[1], 154.0f);
    // Closing writes the UI state at once.
    EXPECT_NE(read_file(h.app->paths().ui_state()).find("\"settings_window_open\": false"), std::string::npos);

    h.focus_log.clear();
    h.press_key(ui::key::M, /*alt*/ true);
    EXPECT_TRUE(h.app->settings_window_open);
    expect_at(h.find("Settings", "window"), 366.0f, 154.0f);
    EXPECT_EQ(h.focus_log, std::vector<uint64_t>{ui::settings_viewport_id()});
    EXPECT_FALSE(h.app->pending_focus_viewport);

    h.focus_log.clear();
    h.press_key(ui::key::H, /*alt*/ true);
    EXPECT_TRUE(h.app->help_window_open);
    ASSERT_TRUE(h.app->help_window_pos);
    EXPECT_FLOAT_EQ((*h.app->help_window_pos)[0], 630.0f);
    EXPECT_FLOAT_EQ((*h.app->help_window_pos)[1], 240.0f);
    expect_at(h.find("Help - Keyboard Shortcuts", "window"), 630.0f, 240.0f);
    EXPECT_EQ(h.focus_log, std::vector<uint64_t>{ui::help_viewport_id()});

    // A moved window reopens where it was closed.
    ImGui::SetWindowPos(ui::HELP_WINDOW_NAME, ImVec2(200, 120));
    h.frame();
    h.click_at(close_button_of(ui::HELP_WINDOW_NAME));
    EXPECT_FALSE(h.app->help_window_open);
    h.press_key(ui::key::H, /*alt*/ true);
    expect_at(h.find("Help - Keyboard Shortcuts", "window"), 200.0f, 120.0f);
}

TEST(FrameLoop, OpeningAnOpenWindowOnlyFocusesIt) {
    HeadlessUi h;
    h.frames(2);
    h.app->last_ui_state_save = 1e9;  // keep the periodic save out of the way
    fs::remove(h.app->paths().ui_state());
    ImGui::SetWindowPos(ui::SETTINGS_WINDOW_NAME, ImVec2(40, 50));
    h.frame();
    h.focus_log.clear();
    h.press_key(ui::key::M, /*alt*/ true);
    expect_at(h.find("Settings", "window"), 40.0f, 50.0f);
    EXPECT_FALSE(h.app->settings_window_pos);
    EXPECT_FALSE(fs::exists(h.app->paths().ui_state()));
    EXPECT_EQ(h.focus_log, std::vector<uint64_t>{ui::settings_viewport_id()});
}

TEST(FrameLoop, SpawnPositionOverMain) {
    ui::UiContext ui;
    EXPECT_FALSE(ui::spawn_position_over_main(ui, 700, -64, -36));
    ui.input.inner_rect = ui::ScreenRect{100, 50, 1560, 980};
    auto p = ui::spawn_position_over_main(ui, 700, -64, -36);
    ASSERT_TRUE(p);
    EXPECT_FLOAT_EQ((*p)[0], 466.0f);
    EXPECT_FLOAT_EQ((*p)[1], 204.0f);
    // The outer rectangle wins over the inner one.
    ui.input.outer_rect = ui::ScreenRect{0, 0, 1560, 980};
    p = ui::spawn_position_over_main(ui, 500, 100, 50);
    EXPECT_FLOAT_EQ((*p)[0], 630.0f);
    EXPECT_FLOAT_EQ((*p)[1], 240.0f);
    // A monitor narrower than the window: the upper clamp bound becomes 0.
    ui.input.monitor_size = std::array<float, 2>{600, 500};
    p = ui::spawn_position_over_main(ui, 700, -64, -36);
    EXPECT_FLOAT_EQ((*p)[0], 0.0f);
    EXPECT_FLOAT_EQ((*p)[1], 0.0f);
    ui.input.outer_rect = ui::ScreenRect{-2000, -2000, 100, 100};
    p = ui::spawn_position_over_main(ui, 300, 0, 0);
    EXPECT_FLOAT_EQ((*p)[0], 0.0f);
    EXPECT_FLOAT_EQ((*p)[1], 0.0f);
}

TEST(FrameLoop, WindowOpenedWithoutAKnownMainRectangleKeepsNoPosition) {
    HeadlessUi h;
    h.app->settings_window_open = false;
    h.frame();
    h.ui.input.outer_rect.reset();
    h.ui.input.inner_rect.reset();
    ui::open_settings_window(*h.app, h.ui);
    EXPECT_TRUE(h.app->settings_window_open);
    EXPECT_FALSE(h.app->settings_window_pos);
    EXPECT_TRUE(h.ui.repaint_requested);
    EXPECT_EQ(h.app->pending_focus_viewport, ui::settings_viewport_id());
}

TEST(FrameLoop, AboutWindowIsCentredOverTheMainWindow) {
    HeadlessUi h;
    h.app->settings_window_open = false;
    h.press_key(ui::key::A, /*alt*/ true);
    EXPECT_TRUE(h.app->about_open);
    h.frame();
    const ui::DrawnItem* w = h.find("About tazukelvaron", "window");
    ASSERT_NE(w, nullptr);
    EXPECT_FLOAT_EQ(w->max.x - w->min.x, 700.0f);
    EXPECT_FLOAT_EQ(w->max.y - w->min.y, 700.0f);
    EXPECT_FLOAT_EQ(w->centre().x, 780.0f);
    EXPECT_FLOAT_EQ(w->centre().y, 490.0f);
    h.click_at(close_button_of(ui::ABOUT_WINDOW_NAME));
    EXPECT_FALSE(h.app->about_open);
}

TEST(FrameLoop, AltShortcutsActInOrderAndOnlyOncePerPress) {
    HeadlessUi h;
    h.app->settings_window_open = false;
    h.frame();
    // R then U in one frame: the reset, then the undo of the snapshot taken before.
    ConversionSettings before = h.app->current_settings;
    before.columns = 123;
    h.app->undo_history.push_back(before);
    h.app->current_settings.columns = 99;
    h.set_modifiers(true, false, false);
    h.hold_key(ui::key::U);
    h.hold_key(ui::key::R);
    h.hold_key(ui::key::S);
    h.frame();
    EXPECT_EQ(h.app->current_settings.columns, 123u);
    EXPECT_EQ(h.app->status_text, "Undid change (0 left in history).");
    EXPECT_TRUE(h.app->save_popup_open);
    // Still held, not pressed again: nothing fires.
    h.app->save_popup_open = false;
    h.frames(3);
    EXPECT_FALSE(h.app->save_popup_open);
    EXPECT_EQ(h.app->status_text, "Undid change (0 left in history).");
    // Without Alt the held set is left alone.
    h.set_modifiers(false, false, false);
    h.hold_key(ui::key::A);
    h.frame();
    EXPECT_FALSE(h.app->about_open);
    EXPECT_TRUE(h.ui.input.held_keys.count(ui::key::A));
}

TEST(FrameLoop, UndoWalksBackFiveChangesThenHasNothingLeft) {
    HeadlessUi h;
    h.app->settings_window_open = false;
    h.frame();
    for (std::size_t c = 10; c < 17; ++c) {
        h.app->current_settings.columns = c;
        h.app->push_undo_snapshot();
    }
    h.app->current_settings.columns = 17;
    ASSERT_EQ(h.app->undo_history.size(), 5u);  // 10 and 11 were dropped
    for (int left = 4; left >= 0; --left) {
        h.press_key(ui::key::U, /*alt*/ true);
        EXPECT_EQ(h.app->status_text, "Undid change (" + std::to_string(left) + " left in history).");
        EXPECT_EQ(h.app->current_settings.columns, static_cast<std::size_t>(12 + left));
    }
    h.press_key(ui::key::U, /*alt*/ true);
    EXPECT_EQ(h.app->status_text, "Nothing to undo.");
    EXPECT_EQ(h.app->current_settings.columns, 12u);
    EXPECT_EQ(h.app->next_job_id, 0u);  // no source: nothing was queued
}

// Undo back out of Mode 4 renders with the profile the restored mode gets, not XBIN.
TEST(FrameLoop, UndoRendersWithTheProfileOfTheRestoredMode) {
    auto profiles = std::make_shared<std::vector<std::string>>();
    auto m = std::make_shared<std::mutex>();
    RenderStages stages = default_render_stages();
    auto real = stages.convert;
    stages.convert = [profiles, m, real](const OutputProfile& p, const ConversionSettings& c, std::size_t w,
                                         std::size_t hh, std::span<const uint8_t> px, SharedFontBank f,
                                         const CancelFlag* cancel) {
        {
            std::lock_guard lock(*m);
            profiles->push_back(std::string(p.label));
        }
        return real(p, c, w, hh, px, std::move(f), cancel);
    };
    HeadlessUi h(stages);
    h.app->settings_window_open = false;
    install_source(*h.app, 32, 16);
    h.app->set_output_profile_internal(2);  // ANSI 256
    h.app->push_undo_snapshot();
    h.app->current_settings.mode = AnsiConversionMode::XbinFont;
    h.frame();
    ASSERT_EQ(h.app->selected_profile, 4u);
    h.press_key(ui::key::U, /*alt*/ true);
    h.frames_until_idle();
    EXPECT_EQ(h.app->selected_profile, 2u);
    EXPECT_TRUE(h.app->current_settings.use_ansi_256);
    std::lock_guard lock(*m);
    ASSERT_FALSE(profiles->empty());
    EXPECT_EQ(profiles->back(), "ANSI 256");
    EXPECT_EQ(h.app->status_text.rfind("Undo complete: ", 0), 0u) << h.app->status_text;
}

TEST(FrameLoop, DroppedFiles) {
    HeadlessUi h;
    h.app->settings_window_open = false;
    const fs::path png = h.dir / "drops" / "c.PNG";
    fs::create_directories(png.parent_path());
    fs::copy_file(SKIMAGE / "chessboard_RGB.png", png);
    write_file(h.dir / "drops" / "a.txt", "text");
    write_file(h.dir / "drops" / "b.doc", "doc");

    h.drop_files({{h.dir / "drops" / "a.txt"}, {h.dir / "drops" / "b.doc"}, {png}});
    h.frame();
    ASSERT_EQ(h.app->source_path, png);
    EXPECT_EQ(h.app->status_text.rfind("Dropped " + png.string() + " (", 0), 0u) << h.app->status_text;
    h.frames_until_idle();
    EXPECT_EQ(h.app->status_text.rfind("Dropped " + png.string(), 0), 0u);

    h.drop_files({{h.dir / "drops" / "notes.txt"}});
    h.frame();
    EXPECT_EQ(h.app->status_text, "Dropped file is not a supported image: notes.txt");
    EXPECT_EQ(h.app->source_path, png);

    h.drop_files({{std::nullopt}, {h.dir / "x" / "first.bmpx"}, {h.dir / "second.doc"}});
    h.frame();
    EXPECT_EQ(h.app->status_text, "Dropped file is not a supported image: first.bmpx");

    h.drop_files({{std::nullopt}});
    h.frame();
    EXPECT_EQ(h.app->status_text, "Dropped data has no local file path. Use a local image file.");
}

TEST(FrameLoop, DropOverlayTexts) {
    struct Case {
        std::vector<ui::DroppedFile> hovered;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{{std::nullopt}, {fs::path("/tmp/photo.JPG")}}, "Drop to load photo.JPG"},
        {{{fs::path("/tmp/notes.txt")}, {fs::path("/tmp/photo.png")}}, "Unsupported image type: notes.txt"},
        {{{fs::path(std::string("/tmp/bad\xff\xfe.png"))}}, "Drop to load image"},
        {{{std::nullopt}}, "Drop an image file to load it"},
    };
    for (const Case& c : cases) EXPECT_EQ(ui::file_drop_overlay_text(c.hovered), c.text);

    HeadlessUi h;
    h.frame();
    EXPECT_EQ(h.find_prefix("Drop", "overlay"), nullptr);
    h.ui.input.hovered_files = cases[0].hovered;
    h.frame();
    const ui::DrawnItem* o = h.find("Drop to load photo.JPG", "overlay");
    ASSERT_NE(o, nullptr);
    EXPECT_NEAR(o->centre().x, 780.0f, 1.0f);
    EXPECT_NEAR(o->centre().y, 490.0f, 1.0f);
    h.frame();  // hovering ended
    EXPECT_EQ(h.find("Drop to load photo.JPG", "overlay"), nullptr);
}

TEST(FrameLoop, EscapeCancelsAnArmedPickBeforeAnythingElseSeesIt) {
    HeadlessUi h;
    h.app->settings_window_open = false;
    h.frame();
    // No pick armed: Escape changes nothing here.
    h.press_key(ui::key::Escape);
    EXPECT_EQ(h.app->status_text, "Load a source image to begin.");

    // Ctrl+Escape leaves the pick armed; Shift or Alt do not matter.
    h.app->color_pick_target = ColorPickTarget::MaskColor;
    h.press_key(ui::key::Escape, false, /*ctrl*/ true);
    EXPECT_EQ(h.app->color_pick_target, ColorPickTarget::MaskColor);
    h.press_key(ui::key::Escape, false, false, /*shift*/ true);
    EXPECT_EQ(h.app->color_pick_target, ColorPickTarget::None);
    EXPECT_EQ(h.app->status_text, "Cancelled source color picker.");

    // With the Save popup open the first Escape only cancels the pick.
    h.app->color_pick_target = ColorPickTarget::ReplaceTargetColor;
    h.app->save_popup_open = true;
    h.app->status_text.clear();
    h.press_key(ui::key::Escape);
    EXPECT_EQ(h.app->color_pick_target, ColorPickTarget::None);
    EXPECT_EQ(h.app->status_text, "Cancelled source color picker.");
    EXPECT_TRUE(h.app->save_popup_open);
    // The second Escape reaches the popup.
    h.press_key(ui::key::Escape);
    EXPECT_FALSE(h.app->save_popup_open);
}

// A slider drag queues a job every frame. With a stage that does not look at the cancel
// flag, the worker must still skip the jobs that wait behind a newer one, and the busy
// heading and the status must only ever speak of the newest job.
TEST(FrameLoop, DragQueueingEveryFrameRunsOnlyTheNewestWaitingJob) {
    using Clock = std::chrono::steady_clock;
    struct Runs {
        std::mutex m;
        std::vector<std::pair<int, Clock::time_point>> started;  // job tag, start time
    };
    auto runs = std::make_shared<Runs>();
    RenderStages stages = default_render_stages();
    stages.color = [runs](std::size_t, std::size_t, std::span<uint8_t>, const PreRenderColorSettings& c,
                          const CancelFlag*) {
        {
            std::lock_guard lock(runs->m);
            runs->started.emplace_back(static_cast<int>(c.white_balance_tint), Clock::now());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    };
    HeadlessUi h(stages);
    h.app->settings_window_open = false;
    install_source(*h.app, 32, 16);
    h.frame();
    constexpr int DRAG_FRAMES = 40;
    Clock::time_point last_queue{};
    for (int i = 0; i < DRAG_FRAMES; ++i) {
        h.app->current_settings.pre_render_colors.white_balance_tint = static_cast<float>(i);
        h.app->current_settings.columns = 40 + static_cast<std::size_t>(i);
        last_queue = Clock::now();
        h.app->queue_render_job("Drag " + std::to_string(i));
        h.frame();
        EXPECT_TRUE(h.app->render_busy);
        EXPECT_EQ(h.app->status_text.rfind("Drag " + std::to_string(i) + ": ", 0), 0u) << h.app->status_text;
        EXPECT_NE(h.find("ANSI Preview")->color, ui::colors::CYAN);
    }
    h.frames_until_idle();
    EXPECT_FALSE(h.app->render_busy);
    EXPECT_EQ(h.app->status_text.rfind("Drag 39 complete: ", 0), 0u) << h.app->status_text;
    EXPECT_EQ(h.app->preview_grid.columns, 79u);
    EXPECT_EQ(h.find("ANSI Preview")->color, ui::colors::CYAN);

    std::lock_guard lock(runs->m);
    ASSERT_FALSE(runs->started.empty());
    EXPECT_EQ(runs->started.back().first, DRAG_FRAMES - 1);
    int after_last_queue = 0;
    for (std::size_t i = 0; i < runs->started.size(); ++i) {
        if (runs->started[i].second > last_queue) ++after_last_queue;
        if (i > 0) {
            EXPECT_GT(runs->started[i].first, runs->started[i - 1].first);
        }
    }
    // Only the newest job starts once the drag is over; most of the drag's jobs never start.
    EXPECT_LE(after_last_queue, 1);
    EXPECT_LT(runs->started.size(), static_cast<std::size_t>(DRAG_FRAMES / 2));
}

TEST(FrameLoop, PanelsTileTheMainWindow) {
    HeadlessUi h;
    h.frames(3);
    ImGuiWindow* top = ImGui::FindWindowByName("top_bar");
    ImGuiWindow* status = ImGui::FindWindowByName("status_bar");
    ImGuiWindow* central = ImGui::FindWindowByName("central_panel");
    ASSERT_TRUE(top && status && central);
    EXPECT_FLOAT_EQ(top->Pos.y, 0.0f);
    EXPECT_FLOAT_EQ(top->Size.x, 1560.0f);
    EXPECT_GT(top->Size.y, 0.0f);
    EXPECT_FLOAT_EQ(status->Size.y, 34.0f);
    EXPECT_FLOAT_EQ(status->Pos.y, 980.0f - 34.0f);
    EXPECT_FLOAT_EQ(central->Pos.y, top->Size.y);
    EXPECT_FLOAT_EQ(central->Pos.y + central->Size.y, status->Pos.y);
    EXPECT_EQ(central->WindowPadding.x, 0.0f);
    EXPECT_EQ(status->WindowPadding.y, 0.0f);
    // Floating windows stay above the panels.
    ImGuiWindow* settings = ImGui::FindWindowByName(ui::SETTINGS_WINDOW_NAME);
    ASSERT_NE(settings, nullptr);
    const auto& order = GImGui->Windows;
    const auto at = [&](ImGuiWindow* w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
    EXPECT_GT(at(settings), at(central));
    EXPECT_GT(at(settings), at(top));
}

}  // namespace
}  // namespace tazu::test
