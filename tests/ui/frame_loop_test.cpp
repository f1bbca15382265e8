// The frame loop over headless frames: periodic UI-state save, floating windows and their
// places (embedded, and native through a stand-in host), shortcuts and undo, dropped files,
// Escape with an armed eyedropper; when frames are drawn; the worker's wake-up; font sizes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <mutex>

#include "app/app_fixtures.hpp"
#include "app/persist.hpp"
#include "ui/fonts.hpp"
#include "ui/frame_loop.hpp"
#include "ui/items.hpp"
#include "ui/theme.hpp"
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

// Nothing changed, nothing written, and no frame asked for to write it; a change brings both back.
TEST(FrameLoop, PeriodicSaveWritesOnlyAChangedState) {
    HeadlessUi h;
    const fs::path state = h.app->paths().ui_state();
    ASSERT_TRUE(h.app->settings_window_open);
    auto written = [&] {
        struct stat st {};
        return ::stat(state.c_str(), &st) == 0 ? st.st_ino : ino_t{0};  // each write replaces the file
    };
    while (h.time < 5.0) h.frame();
    const ino_t first = written();
    ASSERT_NE(first, ino_t{0});
    EXPECT_TRUE(std::isinf(ui::frame_wishes(*h.app, h.ui).next_frame_at));
    while (h.time < 9.5) h.frame();
    EXPECT_EQ(written(), first);

    h.app->selected_settings_tab = h.app->selected_settings_tab == 0 ? 1 : 0;
    EXPECT_LT(ui::frame_wishes(*h.app, h.ui).next_frame_at, h.time + 2.1);
    while (h.time < 12.0) h.frame();
    EXPECT_NE(written(), first);
    EXPECT_TRUE(std::isinf(ui::frame_wishes(*h.app, h.ui).next_frame_at));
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

// The About window keeps 700 x 700 where the main window has room for it and never grows past
// the main window, so its title bar and close button stay on screen at every zoom.
TEST(FrameLoop, AboutWindowIsCentredOverTheMainWindowAndFitsItAtEveryZoom) {
    struct Case {
        float zoom;
        float width, height;  // points
    };
    HeadlessUi h;
    h.app->settings_window_open = false;
    // 1560 x 980 pixels are 1560 x 980, 1040 x 653.3 and 891.4 x 560 points.
    for (const Case& c : {Case{1.0f, 700, 700}, Case{1.5f, 700, 980 / 1.5f}, Case{1.75f, 700, 560},
                          Case{1.0f, 700, 700}}) {
        h.app->interface_zoom_factor = c.zoom;
        h.frames(2);
        h.press_key(ui::key::A, /*alt*/ true);
        EXPECT_TRUE(h.app->about_open);
        h.frame();
        const ui::DrawnItem* w = h.find("About tazukelvaron", "window");
        ASSERT_NE(w, nullptr) << c.zoom;
        const ImVec2 room(1560 / c.zoom, 980 / c.zoom);
        // The toolkit keeps whole points.
        EXPECT_NEAR(w->max.x - w->min.x, c.width, 1.0f) << c.zoom;
        EXPECT_NEAR(w->max.y - w->min.y, c.height, 1.0f) << c.zoom;
        EXPECT_NEAR(w->centre().x, room.x / 2, 1.0f) << c.zoom;
        EXPECT_NEAR(w->centre().y, room.y / 2, 1.0f) << c.zoom;
        EXPECT_GE(w->min.x, -0.01f) << c.zoom;
        EXPECT_GE(w->min.y, -0.01f) << c.zoom;
        EXPECT_LE(w->max.x, room.x + 0.01f) << c.zoom;
        EXPECT_LE(w->max.y, room.y + 0.01f) << c.zoom;
        const ImVec2 close = close_button_of(ui::ABOUT_WINDOW_NAME);
        EXPECT_TRUE(close.x > 0 && close.y > 0 && close.x < room.x && close.y < room.y) << c.zoom;
        h.click_at(close);
        EXPECT_FALSE(h.app->about_open) << c.zoom;
    }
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


// The runner's key bookkeeping: Alt went down in one frame; the key went down and up and Alt
// went up before the next frame saw anything. The chord still acts, from the key's own modifiers.
TEST(FrameLoop, AltChordWhoseAltWentUpWithinTheFrameStillActs) {
    HeadlessUi h;
    h.app->settings_window_open = false;
    h.frame();
    h.ui.key_event(ui::key::LeftAlt, ui::KeyAction::Press, false, false, false, false);
    h.frame();
    EXPECT_TRUE(h.ui.input.alt);
    h.ui.key_event(ui::key::H, ui::KeyAction::Press, false, false, /*alt*/ true, false);
    h.ui.key_event(ui::key::H, ui::KeyAction::Release, false, false, true, false);
    h.ui.key_event(ui::key::LeftAlt, ui::KeyAction::Release, false, false, true, false);
    EXPECT_FALSE(h.ui.input.alt);
    h.frame();
    EXPECT_TRUE(h.app->help_window_open);
    // The tap is over: nothing stays held, and a plain key does nothing.
    EXPECT_TRUE(h.ui.input.held_keys.empty());
    h.ui.key_event(ui::key::A, ui::KeyAction::Press, false, false, false, false);
    h.ui.key_event(ui::key::A, ui::KeyAction::Release, false, false, false, false);
    h.frame();
    EXPECT_FALSE(h.app->about_open);
}

TEST(FrameLoop, KeysOfAWindowThatLostTheFocusAreForgotten) {
    ui::UiContext ui;
    ui.key_event(ui::key::LeftAlt, ui::KeyAction::Press, false, false, false, false);
    ui.key_event(ui::key::M, ui::KeyAction::Press, false, false, true, false);
    ui.end_frame();
    EXPECT_EQ(ui.input.held_keys, (std::set<int>{ui::key::LeftAlt, ui::key::M}));
    ui.forget_keys();
    EXPECT_TRUE(ui.input.held_keys.empty());
    EXPECT_FALSE(ui.input.alt);
}

// When the runner draws, table by table: after input, until the output stops changing, while
// something animates, and at a timer; otherwise nothing.
TEST(FrameScheduler, DrawsAfterInputUntilTheOutputSettlesThenOnlyForAnimationAndTimers) {
    ui::FrameScheduler s;
    const ui::FrameWishes none;
    EXPECT_TRUE(s.wants_frame(0.0));  // the first frames
    int frames = 0;
    for (uint64_t hash : {1u, 2u, 3u, 4u, 4u, 4u, 4u}) {
        if (!s.wants_frame(0.0)) break;
        s.drawn(none, hash);
        ++frames;
    }
    // Past the first three while the output changed, up to the frame that agrees with the one before.
    EXPECT_EQ(frames, 5);
    EXPECT_FALSE(s.wants_frame(1e9));
    EXPECT_TRUE(std::isinf(s.timer()));

    s.input();
    frames = 0;
    while (s.wants_frame(0.0) && frames < 100) {
        s.drawn(none, 2);  // input that changes nothing drawn
        ++frames;
    }
    EXPECT_EQ(frames, ui::FrameScheduler::SETTLE_FRAMES);

    // An output that keeps changing keeps being drawn.
    s.input();
    for (uint64_t i = 10; i < 60; ++i) {
        ASSERT_TRUE(s.wants_frame(0.0)) << i;
        s.drawn(none, i);
    }

    ui::FrameWishes animating;
    animating.animating = true;
    for (int i = 0; i < 10; ++i) s.drawn(animating, 7);
    EXPECT_TRUE(s.wants_frame(0.0));
    ui::FrameWishes timer;
    timer.next_frame_at = 5.0;
    for (int i = 0; i < 10; ++i) s.drawn(timer, 7);
    EXPECT_FALSE(s.wants_frame(4.99));
    EXPECT_TRUE(s.wants_frame(5.0));
    EXPECT_EQ(s.timer(), 5.0);
}

TEST(FrameScheduler, FrameWishesOfTheWorkbench) {
    HeadlessUi h;
    h.app->settings_window_open = false;
    h.frame();
    ui::FrameWishes w = ui::frame_wishes(*h.app, h.ui);
    EXPECT_FALSE(w.animating);
    EXPECT_TRUE(std::isinf(w.next_frame_at));
    // The periodic save while a secondary window is open.
    h.app->help_window_open = true;
    h.app->last_ui_state_save = 10.0;
    w = ui::frame_wishes(*h.app, h.ui);
    EXPECT_GT(w.next_frame_at, 12.0);
    EXPECT_LT(w.next_frame_at, 12.1);
    // The busy spinner and heading.
    h.app->render_busy = true;
    EXPECT_TRUE(ui::frame_wishes(*h.app, h.ui).animating);
    // An open request asks for a frame at once.
    h.app->help_window_open = false;
    h.ui.repaint_requested = true;
    EXPECT_EQ(ui::frame_wishes(*h.app, h.ui).next_frame_at, h.ui.input.time);
}

// A focused text field's cursor blinks: the frame asks to be drawn again when it next changes.
TEST(FrameScheduler, FocusedTextFieldAsksForItsNextBlink) {
    HeadlessUi h;
    char buf[32] = "abc";
    double wanted = 0.0, now = 0.0;
    const auto field = [&] {
        ImGui::SetNextItemWidth(200);
        ImGui::InputText("##field", buf, sizeof buf);
        ui::record_item("field", "field");
        h.ui.frame_wanted_at = std::numeric_limits<double>::infinity();
        ui::request_toolkit_frames(h.ui);
        wanted = h.ui.frame_wanted_at;
        now = h.ui.input.time;
    };
    h.frame_with(field);
    EXPECT_TRUE(std::isinf(wanted));  // not focused: nothing to blink
    const ImVec2 at = h.find("field")->centre();
    h.mouse = at;
    h.frame_with(field);
    h.mouse_down[0] = true;
    h.frame_with(field);
    h.mouse_down[0] = false;
    h.frame_with(field);
    ASSERT_FALSE(std::isinf(wanted));
    EXPECT_GT(wanted, now);
    EXPECT_LE(wanted, now + 1.2);
}

// The worker wakes the GUI thread after every event it sends, so the first frame after the
// last wake already shows the result.
TEST(FrameLoop, WorkerWakesTheGuiAfterEachEventAndTheResultIsThereAtOnce) {
    TempDir dir;
    std::atomic<int> wakes{0};
    GuiPorts ports;
    ports.wake_gui = [&wakes] { wakes.fetch_add(1); };
    TazuApp app(std::move(ports), temp_paths(dir));
    install_source(app, 32, 16);
    app.queue_render_job("Updating ANSI preview");
    // Two progress events and the finished result.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         wakes.load() < 3 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(wakes.load(), 3);
    app.drain_render_events();
    EXPECT_FALSE(app.render_busy);
    EXPECT_EQ(app.status_text.rfind("Updating ANSI preview complete: ", 0), 0u) << app.status_text;
}

// Secondary windows through a native host: the runner's part is played by a second toolkit
// context on the harness's font atlas.
class StandInHost final : public ui::NativeWindowHost {
public:
    explicit StandInHost(ImFontAtlas* atlas) : ctx_(ImGui::CreateContext(atlas)) {
        ImGuiContext* prev = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(ctx_);
        ImGui::GetIO().IniFilename = nullptr;
        ImGui::SetCurrentContext(prev);
        wui.recorder = &recorder;
    }
    ~StandInHost() override { ImGui::DestroyContext(ctx_); }

    bool fail = false;
    std::vector<ui::NativeWindowSpec> drawn;
    std::vector<uint64_t> focused, closed;
    ui::UiContext wui;  // the secondary window's own input
    ui::Recorder recorder;
    ImVec2 panel_pos{-1, -1}, panel_size{}, panel_padding{};

    bool draw(const ui::NativeWindowSpec& spec, const std::function<void(ui::UiContext&)>& body) override {
        if (fail) return false;
        drawn.push_back(spec);
        ImGuiContext* prev = ImGui::GetCurrentContext();
        ui::UiContext* prev_ui = ui::current_context();
        ImGui::SetCurrentContext(ctx_);
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = spec.inner_size;
        io.DeltaTime = 1.0f / 60.0f;
        recorder.clear();
        ImGui::NewFrame();
        ui::set_current_context(&wui);
        body(wui);
        if (ImGuiWindow* w = ImGui::FindWindowByName(ui::NATIVE_WINDOW_PANEL)) {
            panel_pos = w->Pos;
            panel_size = w->Size;
            panel_padding = w->WindowPadding;
        }
        ImGui::Render();
        wui.end_frame();
        ui::set_current_context(prev_ui);
        ImGui::SetCurrentContext(prev);
        return true;
    }
    void focus(uint64_t id) override { focused.push_back(id); }
    void close(uint64_t id) override { closed.push_back(id); }

private:
    ImGuiContext* ctx_;
};

TEST(SecondaryWindows, NativeSettingsIsPlacedFocusedOnceClosedAndRemembered) {
    HeadlessUi h;
    StandInHost host(ImGui::GetIO().Fonts);
    h.ui.embedded_viewports = false;
    h.ui.native_windows = &host;
    h.app->settings_window_open = false;
    h.frame();
    h.press_key(ui::key::M, /*alt*/ true);
    ASSERT_TRUE(h.app->settings_window_open);
    ASSERT_FALSE(host.drawn.empty());
    const ui::NativeWindowSpec& spec = host.drawn.back();
    EXPECT_EQ(spec.viewport_id, ui::settings_viewport_id());
    EXPECT_STREQ(spec.title, "Settings");
    EXPECT_EQ(spec.inner_size.x, 700.0f);
    EXPECT_EQ(spec.inner_size.y, 600.0f);
    EXPECT_EQ(spec.min_inner_size.x, 500.0f);
    EXPECT_EQ(spec.min_inner_size.y, 400.0f);
    ASSERT_TRUE(spec.outer_pos);
    EXPECT_EQ(*spec.outer_pos, (std::array<float, 2>{366.0f, 154.0f}));
    // One focus command for one open request, none embedded in the main window.
    EXPECT_EQ(host.focused, std::vector<uint64_t>{ui::settings_viewport_id()});
    EXPECT_EQ(h.find("Settings", "window"), nullptr);
    // Its content fills it: a panel at its corner, padded by 10, with the tabs inside.
    EXPECT_EQ(host.panel_pos.x, 0.0f);
    EXPECT_EQ(host.panel_size.x, 700.0f);
    EXPECT_EQ(host.panel_padding.x, 10.0f);
    EXPECT_EQ(host.panel_padding.y, 10.0f);
    EXPECT_TRUE(host.recorder.has("Render Style"));
    h.frames(3);
    EXPECT_EQ(host.focused.size(), 1u);

    // The user closes it where it was moved to: that outer corner is remembered and written.
    host.wui.input.close_requested = true;
    host.wui.input.outer_rect = ui::ScreenRect{210, 130, 700, 640};
    h.frame();
    EXPECT_FALSE(h.app->settings_window_open);
    EXPECT_EQ(host.closed, std::vector<uint64_t>{ui::settings_viewport_id()});
    ASSERT_TRUE(h.app->settings_window_pos);
    EXPECT_EQ(*h.app->settings_window_pos, (std::array<float, 2>{210.0f, 130.0f}));
    const auto state = load_ui_state(h.app->paths().ui_state());
    ASSERT_TRUE(state.value);
    EXPECT_FALSE(state.value->settings_window_open);
    EXPECT_EQ(state.value->settings_window_pos, h.app->settings_window_pos);
    const std::size_t draws = host.drawn.size();
    h.frame();
    EXPECT_EQ(host.drawn.size(), draws);  // no longer shown

    // Opened again, it asks for the remembered place.
    h.press_key(ui::key::M, /*alt*/ true);
    ASSERT_GT(host.drawn.size(), draws);
    EXPECT_EQ(*host.drawn.back().outer_pos, (std::array<float, 2>{210.0f, 130.0f}));
    EXPECT_EQ(host.focused.size(), 2u);

    // A close request from a window whose place is unknown keeps the remembered one.
    host.wui.input.close_requested = true;
    host.wui.input.outer_rect.reset();
    h.frame();
    EXPECT_FALSE(h.app->settings_window_open);
    EXPECT_EQ(*h.app->settings_window_pos, (std::array<float, 2>{210.0f, 130.0f}));
}

TEST(SecondaryWindows, WithoutASecondNativeWindowTheyAreEmbedded) {
    HeadlessUi h;
    StandInHost host(ImGui::GetIO().Fonts);
    host.fail = true;
    h.ui.embedded_viewports = false;
    h.ui.native_windows = &host;
    h.frames(3);
    ASSERT_TRUE(h.app->settings_window_open);
    EXPECT_TRUE(h.ui.embedded_viewports);
    expect_at(h.find("Settings", "window"), 366.0f, 154.0f);
    EXPECT_TRUE(host.drawn.empty());
}

// The atlas keeps only the sizes in use: a sweep over the floating font size leaves it no bigger.
TEST(FontBank, SizesNoLongerDrawnLeaveTheAtlas) {
    ImGuiContext* ctx = ImGui::CreateContext();
    {
        ui::FontBank fonts;
        ASSERT_FALSE(fonts.load_faces());
        fonts.rebuild(*ImGui::GetIO().Fonts, 1.0f);
        const std::size_t standing = fonts.baked_count();
        std::size_t most = 0;
        for (int sweep = 0; sweep < 2; ++sweep)
            for (float s = 11.0f + 0.375f * sweep; s <= 26.0f; s += 1.5f) {
                for (const ui::FontSpec& spec : {ui::FontSpec{ui::Family::Proportional, s + 6},
                                                 ui::FontSpec{ui::Family::Proportional, s},
                                                 ui::FontSpec{ui::Family::Monospace, std::max(s - 1, 10.0f)},
                                                 ui::FontSpec{ui::Family::Proportional, std::max(s - 2, 9.0f)}})
                    fonts.get(spec);
                if (fonts.needs_rebuild(1.0f)) fonts.rebuild(*ImGui::GetIO().Fonts, 1.0f);
                most = std::max(most, fonts.baked_count());
            }
        // The standing sizes, and the last frame's sizes with the new ones.
        EXPECT_LE(most, standing + 8);
        // A frame that draws only the body size: what the sweep left goes with the next rebuild,
        // and the toolkit's default stays first.
        fonts.get(ui::FontSpec{ui::Family::Proportional, 14.0f});
        fonts.rebuild(*ImGui::GetIO().Fonts, 1.0f);
        EXPECT_EQ(fonts.baked_count(), standing);
        EXPECT_EQ(ImGui::GetIO().Fonts->Fonts[0]->FontSize, 14.0f);
    }
    ImGui::DestroyContext(ctx);
}

// A name typed in any European script shows as typed: every size up to the largest floating font
// has the letters and the common symbols, the larger title sizes keep the interface's glyphs, and
// at the largest zoom the atlas stays within one texture of at most 4096 x 4096.
TEST(FontBank, TypedLettersOfEuropeanScriptsAreBakedAndTheAtlasStaysSmall) {
    struct Sample {
        ImWchar c;
        const char* what;
        bool in_mono;  // DejaVu Sans Mono has it too
    };
    const Sample samples[] = {
        {0x017E, "z caron (Latin Extended-A)", true},   {0x0219, "s comma (Latin Extended-B)", true},
        {0x0259, "schwa", true},                        {0x1E9E, "capital sharp s", false},
        {0x1E83, "w acute (Welsh)", false},             {0x03A9, "Omega (Greek)", true},
        {0x0436, "zhe (Cyrillic)", true},               {0x0454, "ukrainian ie (Cyrillic)", true},
        {0x201E, "low double quote", true},             {0x20AC, "euro", true},
        {0x2116, "numero", true},                       {0x2264, "less or equal", true},
        {0x2603, "snowman", true},                      {0x2550, "double rule (interface)", true},
        {0x2580, "upper half block (interface)", true}, {0x2022, "bullet (interface)", true},
    };
    const ui::FontSpec typed[] = {{ui::Family::Proportional, 12.0f}, {ui::Family::Proportional, 14.0f},
                                  {ui::Family::Proportional, 24.0f}, {ui::Family::Proportional, 26.0f},
                                  {ui::Family::Monospace, 13.0f}};
    const ui::FontSpec titles[] = {{ui::Family::Proportional, 32.0f}, {ui::Family::Proportional, 42.0f}};
    ImGuiContext* ctx = ImGui::CreateContext();
    {
        ui::FontBank fonts;
        ASSERT_FALSE(fonts.load_faces());
        ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
        for (float zoom : {1.0f, 1.75f}) {
            for (int pass = 0; pass < 2; ++pass) {
                for (const ui::FontSpec& spec : typed) fonts.get(spec);
                for (const ui::FontSpec& spec : titles) fonts.get(spec);
                if (fonts.needs_rebuild(zoom)) fonts.rebuild(atlas, zoom);
            }
            for (const ui::FontSpec& spec : typed) {
                const ImFont* f = fonts.get(spec);
                ASSERT_NE(f, nullptr);
                ASSERT_FLOAT_EQ(f->FontSize, spec.size * zoom);
                for (const Sample& s : samples) {
                    if (spec.family == ui::Family::Monospace && !s.in_mono) continue;
                    EXPECT_NE(f->FindGlyphNoFallback(s.c), nullptr) << s.what << " at " << spec.size << " pt";
                }
            }
            for (const ui::FontSpec& spec : titles)
                for (ImWchar c : {ImWchar('t'), ImWchar(0x2192), ImWchar(0x2550)})
                    EXPECT_NE(fonts.get(spec)->FindGlyphNoFallback(c), nullptr) << c << " at " << spec.size << " pt";
            unsigned char* px = nullptr;
            int w = 0, h = 0;
            atlas.GetTexDataAsAlpha8(&px, &w, &h);
            std::printf("atlas at zoom %.2f: %d x %d\n", static_cast<double>(zoom), w, h);
            EXPECT_LE(w, 4096) << zoom;
            EXPECT_LE(h, 4096) << zoom;
        }
    }
    ImGui::DestroyContext(ctx);
}

}  // namespace
}  // namespace tazu::test
