// The main window of the real program destroyed by another client (xdotool windowclose), with
// and without a window manager, after any length of idle, with Settings and Help open or not,
// and amid pointer events: the program ends, with status 0, soon after.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "window_fixtures.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's teardown (its leak check) takes a while of its own.
constexpr auto EXIT_LIMIT = 4000ms;
#else
constexpr auto EXIT_LIMIT = 1500ms;
#endif

struct Case {
    bool window_manager;
    bool tool_windows;  // Settings and Help open
    double idle_seconds;
    bool pointer_moving;  // the pointer moves over Settings in the batch that destroys
};

struct Outcome {
    std::string failure;  // empty when the run got as far as the destroy
    std::optional<int> status;
    double exit_seconds = 0;
    std::string err;
};

Outcome failed(std::string why) {
    Outcome o;
    o.failure = std::move(why);
    return o;
}

// The exit status once the process has ended, and when it ended, polled finely.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit, std::chrono::steady_clock::time_point& ended) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        ended = std::chrono::steady_clock::now();
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 || ended >= end) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

Outcome run_case(const Case& k) {
    Outcome out;
    RunningProgram s(ui_state_json(k.tool_windows, k.tool_windows),
                     k.window_manager ? RunningProgram::Manager::Openbox : RunningProgram::Manager::None);
    if (!s.ok()) return failed("not started: " + s.failure());
    XClient& c = *s.client;
    const unsigned long main = s.main;
    const pid_t pid = s.pid;
    const auto find = [&](const char* title) {
        return k.window_manager ? c.wait_for_managed(title, 60s) : c.wait_for_window(title, 60s);
    };
    unsigned long settings = 0;
    if (k.tool_windows) {
        settings = find(SETTINGS);
        if (!settings || !find(HELP)) return failed("Settings and Help did not open: " + s.failure());
    }
    // Start-up is over; then idle.
    if (!wait_until_settled(pid, 0.05, 120s)) return failed("never settled");
    std::this_thread::sleep_for(std::chrono::duration<double>(k.idle_seconds));
    if (k.pointer_moving) {
        const auto shown = c.find_window(SETTINGS);
        int sx = 100, sy = 100;
        if (shown) {
            sx = shown->x + 100;
            sy = shown->y + 100;
        } else if (settings) {  // under the window manager, its frame is what the tree lists
            for (const TopWindow& w : c.managed_windows())
                if (w.id == settings) sx = w.x + 100, sy = w.y + 100;
        }
        c.destroy_window_moving_pointer(main, sx, sy);
    } else {
        c.destroy_window(main);
    }
    c.sync();
    const auto destroyed = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ended;
    out.status = wait_exit(pid, 60s, ended);
    if (out.status) s.guard.pid = -1;
    out.exit_seconds = std::chrono::duration<double>(ended - destroyed).count();
    out.err = s.program.err();
    return out;
}

TEST(MainWindowDestroyed, TheProgramEndsNormallySoonAfterWhateverItWasDoing) {
    std::vector<Case> cases;
    // Under a window manager, at idle times spread over 15 s, every other one with Settings
    // and Help open.
    const double idle[] = {0, 0.2, 0.5, 1, 1.5, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14.5, 15};
    for (std::size_t i = 0; i < std::size(idle); ++i) cases.push_back({true, i % 2 == 1, idle[i], false});
    for (const double t : {0.5, 2.0, 5.0, 9.0}) cases.push_back({true, true, t, true});
    // Without one.
    cases.push_back({false, false, 1, false});
    cases.push_back({false, true, 1, false});
    cases.push_back({false, true, 3, false});
    cases.push_back({false, true, 1, true});
    cases.push_back({false, true, 6, true});

    // Each case has a server of its own; a few run side by side, the longest first.
    std::vector<std::size_t> order(cases.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return cases[a].idle_seconds > cases[b].idle_seconds; });
    std::vector<Outcome> outcomes(cases.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < 4; ++lane)
        lanes.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < order.size();) outcomes[order[i]] = run_case(cases[order[i]]);
        });
    for (std::thread& t : lanes) t.join();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& k = cases[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(testing::Message() << (k.window_manager ? "openbox" : "no window manager")
                                        << (k.tool_windows ? ", Settings and Help open" : "") << ", idle "
                                        << k.idle_seconds << " s" << (k.pointer_moving ? ", pointer moving" : ""));
        // A bad row is reported and the next one is still checked.
        if (!o.failure.empty()) {
            ADD_FAILURE() << o.failure;
            continue;
        }
        if (!o.status) {
            ADD_FAILURE() << "still running a minute after its main window was destroyed\n" << o.err;
            continue;
        }
        EXPECT_EQ(*o.status, 0) << o.err;
        EXPECT_LE(o.exit_seconds, std::chrono::duration<double>(EXIT_LIMIT).count());
        EXPECT_EQ(o.err.find("X Error"), std::string::npos) << o.err;
        std::printf("%s%s, idle %.1f s%s: ended %.3f s after the destroy\n",
                    k.window_manager ? "openbox" : "no window manager", k.tool_windows ? ", Settings and Help" : "",
                    k.idle_seconds, k.pointer_moving ? ", pointer moving" : "", o.exit_seconds);
    }
}

}  // namespace
}  // namespace tazu
