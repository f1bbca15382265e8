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

constexpr const char* MAIN = "tazuKelvaron";
constexpr const char* SETTINGS = "Settings";
constexpr const char* HELP = "Help - Keyboard Shortcuts";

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
    XServer x;
    ASSERT_TRUE(x.running()) << x.failure();
    WindowManager wm(x.display());
    ASSERT_TRUE(wm.running()) << wm.failure();
    ProgramCopy program;
    write_file(program.ui_state(), ui_state_json(true, false));
    const pid_t pid = program.start({{"DISPLAY", x.display()}});
    ASSERT_GT(pid, 0);
    ChildGuard guard{pid};
    XClient c(x.display());
    ASSERT_TRUE(c.connected());
    const unsigned long main = c.wait_for_managed(MAIN, 30s);
    ASSERT_NE(main, 0u) << program.err();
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

    c.request_close(main);
    EXPECT_EQ(wait_process(pid, 30s), 0) << program.err();
    guard.pid = -1;
}

}  // namespace
}  // namespace tazu
