// The real program under a window manager (openbox): its windows belong to it, and its tool
// windows stay above the main window.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "window_fixtures.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
using namespace std::chrono_literals;

bool wait_until_active(XClient& c, unsigned long window, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (c.active_window() == window) return true;
        std::this_thread::sleep_for(50ms);
    }
    return c.active_window() == window;
}

// Clicks the source pane (left of Settings) until the window manager has made the main window
// active: a window that opened just before may still take the focus it asked for.
bool click_main_until_active(XClient& c, unsigned long main) {
    for (int tries = 0; tries < 20; ++tries) {
        c.click(main, 150, 500);
        if (wait_until_active(c, main, 2s)) return true;
    }
    return false;
}

TEST(WindowManager, SettingsAndHelpStayAboveTheMainWindowAndEveryWindowNamesTheProgram) {
    RunningProgram run(ui_state_json(true, false), RunningProgram::Manager::Openbox);
    ASSERT_TRUE(run.ok()) << run.failure();
    const ProgramCopy& program = run.program;
    XClient& c = *run.client;
    const unsigned long main = run.main;
    const unsigned long settings = c.wait_for_managed(SETTINGS, 30s);
    ASSERT_NE(settings, 0u) << program.err();

    // A click in the source pane (left of Settings) activates and raises the main window;
    // Settings stays above it.
    c.focus(settings);
    ASSERT_TRUE(wait_until_active(c, settings, 20s));
    ASSERT_TRUE(click_main_until_active(c, main));
    c.sync();
    EXPECT_GT(c.stacking_index(settings), c.stacking_index(main));

    // Help opened from the main window is kept above it too.
    c.alt_key(main, "h");
    const unsigned long help = c.wait_for_managed(HELP, 20s);
    ASSERT_NE(help, 0u) << program.err();
    // It takes the focus when it opens; then the main window is clicked again.
    ASSERT_TRUE(wait_until_active(c, help, 20s));
    ASSERT_TRUE(click_main_until_active(c, main));
    c.sync();
    EXPECT_GT(c.stacking_index(help), c.stacking_index(main));
    EXPECT_GT(c.stacking_index(settings), c.stacking_index(main));

    // All three carry the program's window class, so a taskbar lists them as one program.
    for (unsigned long w : {main, settings, help})
        EXPECT_EQ(c.window_class(w), (std::pair<std::string, std::string>{"tazukelvaron", "tazuKelvaron"})) << w;

    EXPECT_EQ(run.close_and_wait(), 0) << program.err();
}

// A window manager killed outright leaves its mark on the root window, naming a window that is
// gone; the window system's library would abort on it at start-up. The program starts all the
// same, without a window manager, and ends normally.
TEST(WindowManager, ProgramStartsAfterAWindowManagerEndedWithoutCleaningUp) {
    XServer x;
    ASSERT_TRUE(x.running()) << x.failure();
    {
        WindowManager wm(x.display());
        ASSERT_TRUE(wm.running()) << wm.failure();
    }  // killed
    XClient c(x.display());
    const unsigned long mark = c.window_manager_mark();
    ASSERT_NE(mark, 0u);
    ASSERT_FALSE(c.exists(mark));
    RunningProgram s(x, ui_state_json(true, false));
    ASSERT_TRUE(s.ok()) << s.failure();
    EXPECT_NE(c.wait_for_window(SETTINGS, 30s), 0u) << s.failure();
    EXPECT_EQ(s.close_and_wait(), 0) << s.failure();
}

// A window manager that is starting has marked the root, and its window is there but does not
// name itself yet: it does a moment after the program started, or not before the program's start
// is over. Either way the mark stays for every program of the session, and the program (whose
// window system's library would abort on such a mark) starts and ends normally.
TEST(WindowManager, ProgramLeavesTheMarkOfAWindowManagerThatIsStarting) {
    for (const bool names_itself_soon : {true, false}) {
        SCOPED_TRACE(names_itself_soon ? "names itself soon" : "does not name itself during the start");
        XServer x;
        ASSERT_TRUE(x.running()) << x.failure();
        // Its window, named on the root alone; it names itself from another connection.
        XClient window_manager(x.display());
        const unsigned long window = window_manager.create_window();
        ASSERT_NE(window, 0u);
        window_manager.set_window_manager_mark(0, window);
        std::thread later;
        if (names_itself_soon)
            later = std::thread([&] {
                std::this_thread::sleep_for(300ms);
                XClient(x.display()).set_window_manager_mark(window, window);
            });
        RunningProgram s(x, ui_state_json(true, false));
        if (later.joinable()) later.join();
        ASSERT_TRUE(s.ok()) << s.failure();
        XClient& c = *s.client;
        EXPECT_NE(c.wait_for_window(SETTINGS, 30s), 0u) << s.failure();
        EXPECT_EQ(c.window_manager_mark(), window);
        EXPECT_EQ(s.close_and_wait(), 0) << s.failure();
        EXPECT_EQ(c.window_manager_mark(), window);
    }
}

}  // namespace
}  // namespace tazu
