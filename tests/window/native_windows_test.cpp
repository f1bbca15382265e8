// Settings and Help as native windows of the real program: their titles in the window tree,
// their places, closing by the window manager, where their keys go, and the stored zoom.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

#include "app/persist.hpp"
#include "window_fixtures.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until the program has written a UI state that passes `ok`.
template <class Ok>
bool wait_for_ui_state(const ProgramCopy& program, Ok&& ok) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        const auto state = load_ui_state(program.ui_state());
        if (state.value && ok(*state.value)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::array<int, 4> rect_of(const TopWindow& w) { return {w.x, w.y, w.width, w.height}; }

// A window's first drawn frame: its panel's ink fill covers most of it.
RgbaImage drawn_window(XClient& client, const TopWindow& w) {
    RgbaImage img;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        img = client.grab(w.id);
        if (img.width == std::size_t(w.width) && share_brighter(img, {10, 10, w.width - 10, w.height - 10}, 120) > 0.01)
            break;
        std::this_thread::sleep_for(100ms);
    }
    return img;
}

TEST(NativeWindows, SettingsIsItsOwnWindowClosedByTheWindowManagerAndReopenedWhereItWas) {
    RunningProgram s(ui_state_json(true, false));
    ASSERT_TRUE(s.ok()) << s.failure();
    XClient& c = *s.client;
    ASSERT_NE(c.wait_for_window(SETTINGS, 30s), 0u) << s.program.err();

    // The window tree lists both with their titles, the main window first.
    std::vector<std::string> titles;
    for (const TopWindow& w : c.top_windows())
        if (w.viewable) titles.push_back(w.title);
    EXPECT_EQ(titles, (std::vector<std::string>{MAIN, SETTINGS}));
    // 700 x 600, centred over the main window (1560 x 980 at the origin) and offset (-64, -36).
    TopWindow settings = *c.find_window(SETTINGS);
    EXPECT_EQ(rect_of(settings), (std::array{366, 154, 700, 600}));

    // It draws its tab bar and page on the ink panel with a margin of 10.
    const RgbaImage shot = drawn_window(c, settings);
    save_artefact(shot, "native_settings.png");
    ASSERT_EQ(shot.width, 700u);
    EXPECT_GT(share_near(shot, {0, 0, 700, 9}, 13, 18, 35, 3), 0.95);
    EXPECT_GT(share_near(shot, {0, 0, 9, 600}, 13, 18, 35, 3), 0.95);
    // The selected tab ("Controls") in the selection fill, and the page's text under the bar.
    EXPECT_GT(share_near(shot, {10, 10, 70, 30}, 102, 58, 132, 8), 0.3);
    EXPECT_GT(share_brighter(shot, {10, 66, 690, 590}, 120), 0.01);

    // Moved as a window manager moves it; Alt+H typed into it reaches its own keys only.
    c.move_window(settings.id, 200, 120);
    c.alt_key(settings.id, "h");
    // Closed as by the window manager's close button. The keys were sent first, so the UI state
    // the close writes has seen them: had Alt+H opened Help, it would say so.
    c.request_close(settings.id);
    EXPECT_TRUE(c.wait_for_no_window(SETTINGS, 20s));
    EXPECT_TRUE(wait_for_ui_state(s.program, [](const UiState& st) { return !st.settings_window_open; }));
    EXPECT_FALSE(c.find_window(HELP)) << "Alt+H in Settings opened Help";
    // The close wrote where it was: its outer corner, in points (no frame without a window manager).
    const auto state = load_ui_state(s.program.ui_state());
    ASSERT_TRUE(state.value) << read_file(s.program.ui_state());
    EXPECT_FALSE(state.value->settings_window_open);
    EXPECT_FALSE(state.value->help_window_open);
    ASSERT_TRUE(state.value->settings_window_pos);
    EXPECT_EQ(*state.value->settings_window_pos, (std::array<float, 2>{200.0f, 120.0f}));

    // Alt+M in the main window opens it again there; Alt+H there opens Help.
    c.alt_key(s.main, "m");
    ASSERT_NE(c.wait_for_window(SETTINGS, 20s), 0u);
    settings = *c.find_window(SETTINGS);
    EXPECT_EQ(rect_of(settings), (std::array{200, 120, 700, 600}));
    // The reopened window takes the focus once it is drawn; only then does the main window get it back.
    EXPECT_TRUE(c.wait_for_input_focus(settings.id, 20s));
    c.alt_key(s.main, "h");
    ASSERT_NE(c.wait_for_window(HELP, 20s), 0u);
    EXPECT_EQ(rect_of(*c.find_window(HELP)), (std::array{630, 240, 500, 600}));

    // Closing the main window ends the program normally, and takes every window with it.
    EXPECT_EQ(s.close_and_wait(), 0) << s.program.err();
    for (const TopWindow& w : c.top_windows()) EXPECT_FALSE(w.viewable) << w.title;
}

// The stored zoom reaches the first frame: Settings is placed and sized at 175 %.
TEST(NativeWindows, StoredZoomPlacesSettingsInsideTheMainWindowFromTheFirstFrame) {
    RunningProgram s(ui_state_json(true, false, 1.75f));
    ASSERT_TRUE(s.ok()) << s.failure();
    XClient& c = *s.client;
    ASSERT_NE(c.wait_for_window(SETTINGS, 30s), 0u) << s.program.err();
    const TopWindow main = *c.find_window(MAIN);
    const TopWindow settings = *c.find_window(SETTINGS);
    // 700 x 600 points at 1.75 pixels a point.
    EXPECT_EQ(settings.width, 1225);
    EXPECT_EQ(settings.height, 1050);
    // Centred over the main window across, and at its top: 1050 pixels are taller than the
    // 980 of the main window, so the monitor (1080 high) bounds it below.
    EXPECT_GE(settings.x, main.x);
    EXPECT_LE(settings.x + settings.width, main.x + main.width);
    EXPECT_NEAR(settings.x + settings.width / 2.0, main.x + main.width / 2.0 - 64 * 1.75, 2.0);
    EXPECT_GE(settings.y, main.y);
    EXPECT_LE(settings.y + settings.height, 1080);
    const RgbaImage shot = drawn_window(c, settings);
    save_artefact(shot, "native_settings_175.png");
    // Its tab bar at 175 %: the selected tab's fill reaches lower than at 100 %.
    EXPECT_GT(share_near(shot, {18, 18, 120, 50}, 102, 58, 132, 8), 0.3);
    EXPECT_EQ(s.close_and_wait(), 0) << s.program.err();
}

// An Alt chord typed fast, its Alt going up right after the key, still acts. Whether the
// events land in one frame is up to the server; the headless frame-loop test fixes that case.
// The program draws a frame only when its picture changes, and Alt held alone changes nothing:
// so Alt+A comes first, Alt kept down, and the frame that shows About has taken the Alt press.
TEST(NativeWindows, AltChordReleasedWithinOneFrameStillActs) {
    RunningProgram s(ui_state_json(false, false));
    ASSERT_TRUE(s.ok()) << s.failure();
    XClient& c = *s.client;
    // Its first frames are over, however long the machine makes them take.
    ASSERT_TRUE(wait_until_settled(s.pid, 0.05, 120s));
    const auto about_drawn = [&] {
        c.type("a");
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            if (about_title_bar_shown(c.grab(s.main))) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    ASSERT_TRUE(c.alt_chord_released_at_once(s.main, "h", about_drawn)) << "Alt+A showed no About";
    EXPECT_NE(c.wait_for_window(HELP, 20s), 0u) << s.program.err();
    EXPECT_EQ(s.close_and_wait(), 0) << s.program.err();
}

// Settings destroyed by another client is closed as if the user closed it.
TEST(NativeWindows, SettingsDestroyedByAnotherClientIsClosed) {
    RunningProgram s(ui_state_json(true, false));
    ASSERT_TRUE(s.ok()) << s.failure();
    XClient& c = *s.client;
    const unsigned long settings = c.wait_for_window(SETTINGS, 30s);
    ASSERT_NE(settings, 0u);
    c.destroy_window(settings);
    // The closing writes the UI state; Alt+M makes a new window.
    EXPECT_TRUE(wait_for_ui_state(s.program, [](const UiState& st) { return !st.settings_window_open; }));
    c.alt_key(s.main, "m");
    const unsigned long again = c.wait_for_window(SETTINGS, 20s);
    EXPECT_NE(again, 0u);
    EXPECT_NE(again, settings);
    EXPECT_EQ(s.close_and_wait(), 0) << s.program.err();
}

}  // namespace
}  // namespace tazu
