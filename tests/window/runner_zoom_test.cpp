// The zoom changed while the runner runs: windows reopened and open windows keep their size in
// points and lie on the screen.
#include <gtest/gtest.h>

#include "runner_harness.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The runner in this process, drawing every frame, while `drive` acts on its windows from
// another thread through the X server; the zoom is set when `drive` asks for it.
struct ZoomRun {
    InProcessDisplay d;
    std::optional<WindowManager> wm;
    TempDir dir;
    std::atomic<float> zoom_wanted{0.0f};
    std::atomic<long> frames_at_zoom{0};
    std::atomic<bool> done{false};

    explicit ZoomRun(bool window_manager = false, const std::vector<std::string>& server_args = {})
        : d(server_args) {
        if (window_manager && d.x.running()) wm.emplace(d.x.display());
    }
    bool ready() const { return d.x.running() && (!wm || wm->running()); }

    // Sets the zoom as the View menu does and waits until `frames` are drawn with it.
    bool zoom_to(float z, long frames = 3) {
        frames_at_zoom.store(0);
        zoom_wanted.store(z);
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (frames_at_zoom.load() < frames && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(2ms);
        return frames_at_zoom.load() >= frames;
    }

    template <class Drive>
    void run(Drive&& drive) {
        runner::RunProbe probe;
        probe.continuous = true;
        probe.started = [](TazuApp& app) {
            app.settings_window_open = true;
            app.help_window_open = false;
        };
        probe.after_frame = [&](TazuApp& app, long) {
            const float z = zoom_wanted.load();
            if (z > 0.0f && app.interface_zoom_factor != z)
                app.interface_zoom_factor = z;
            else if (z > 0.0f)
                frames_at_zoom.fetch_add(1);
            return !done.load();
        };
        std::thread driver([&] {
            XClient client(d.x.display());
            drive(client);
            done.store(true);
        });
        Watchdog dog(180s);
        const auto error = runner::run_workbench(temp_paths(dir), probe);
        driver.join();
        EXPECT_FALSE(error);
    }
};

constexpr int SCREEN_W = 1920, SCREEN_H = 1080;

// Closed near the screen's corner at 100 %, opened again at 175 %: its remembered corner in
// points would put it far past the screen, so it is brought back whole onto it.
TEST(RunnerZoom, WindowReopenedAfterAZoomChangeLiesOnTheScreen) {
    ZoomRun r;
    ASSERT_TRUE(r.d.x.running()) << r.d.x.failure();
    std::optional<TopWindow> reopened;
    bool zoomed = false;
    r.run([&](XClient& c) {
        const unsigned long main = c.wait_for_window("tazuKelvaron", 60s);
        const unsigned long settings = c.wait_for_window("Settings", 60s);
        if (!main || !settings) return;
        c.move_window(settings, 1500, 800);
        c.request_close(settings);
        if (!c.wait_for_no_window("Settings", 20s)) return;
        zoomed = r.zoom_to(1.75f);
        c.alt_key(main, "m");
        if (c.wait_for_window("Settings", 20s)) reopened = c.find_window("Settings");
    });
    ASSERT_TRUE(zoomed);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->width, 1225);
    EXPECT_EQ(reopened->height, 1050);
    EXPECT_GE(reopened->x, 0);
    EXPECT_GE(reopened->y, 0);
    EXPECT_LE(reopened->x + reopened->width, SCREEN_W);
    EXPECT_LE(reopened->y + reopened->height, SCREEN_H);
}

// An open window follows a zoom change as a reopened one would: its size in points (here one
// the user gave it, which fits the screen at 175 %) and its minimum stay, so its pixels grow with
// the zoom.
TEST(RunnerZoom, OpenWindowKeepsItsSizeAndMinimumInPointsAcrossAZoomChange) {
    ZoomRun r;
    ASSERT_TRUE(r.d.x.running()) << r.d.x.failure();
    std::optional<TopWindow> after;
    std::optional<std::pair<int, int>> min_before, min_after;
    r.run([&](XClient& c) {
        const unsigned long settings = c.wait_for_window("Settings", 60s);
        if (!settings) return;
        min_before = c.min_size(settings);
        c.resize_window(settings, 800, 600);
        if (!r.zoom_to(1.75f)) return;
        // 800 x 600 points at 1.75 pixels a point.
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            after = c.find_window("Settings");
            if (after && after->width == 1400 && after->height == 1050) break;
            std::this_thread::sleep_for(50ms);
        }
        min_after = c.min_size(settings);
    });
    ASSERT_TRUE(after);
    EXPECT_EQ(after->width, 1400);
    EXPECT_EQ(after->height, 1050);
    EXPECT_EQ(min_before, (std::pair<int, int>{500, 400}));
    EXPECT_EQ(min_after, (std::pair<int, int>{875, 700}));
}

// The Scale slider dragged up and down, a zoom a frame: the open window's pixels
// follow its size in points, so back at 100 % it is exactly as large as it was, with or without
// a window manager (whose answers to each step come late).
TEST(RunnerZoom, OpenWindowIsItsOwnSizeAgainAfterDragsOfTheZoom) {
    for (const bool window_manager : {false, true}) {
        SCOPED_TRACE(window_manager ? "openbox" : "no window manager");
        ZoomRun r(window_manager);
        ASSERT_TRUE(r.ready()) << r.d.x.failure();
        std::optional<std::pair<int, int>> before, after;
        bool dragged = true;
        r.run([&](XClient& c) {
            const unsigned long settings = window_manager ? c.wait_for_managed("Settings", 60s)
                                                          : c.wait_for_window("Settings", 60s);
            if (!settings) return;
            const auto size = [&]() -> std::optional<std::pair<int, int>> {
                for (const TopWindow& w : window_manager ? c.managed_windows() : c.top_windows())
                    if (w.id == settings) return std::pair{w.width, w.height};
                return std::nullopt;
            };
            dragged = r.zoom_to(1.0f);
            before = size();
            // Uneven steps, as a pointer gives them.
            for (float z = 1.0f; z < 1.75f && dragged; z += 0.0337f) dragged = r.zoom_to(z, 1);
            for (float z = 1.75f; z > 0.85f && dragged; z -= 0.0373f) dragged = r.zoom_to(z, 1);
            for (float z = 0.85f; z < 1.0f && dragged; z += 0.0311f) dragged = r.zoom_to(z, 1);
            dragged = dragged && r.zoom_to(1.0f);
            for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
                after = size();
                if (after == before) break;
                std::this_thread::sleep_for(50ms);
            }
        });
        ASSERT_TRUE(dragged);
        ASSERT_TRUE(before);
        EXPECT_EQ(before, (std::pair<int, int>{700, 600}));
        EXPECT_EQ(after, before);
    }
}

// Made tall at 100 % on a screen 1200 pixels high, then zoomed to 150 % and 175 %: the open
// window, which would grow to 1225 x 2013 pixels, is capped at the screen, frame and all, and
// moved onto it; back at 100 % it is as the user made it, the capped sizes not taken for the user's.
TEST(RunnerZoom, OpenWindowGrownByTheZoomStaysOnTheScreenAndGetsItsSizeBack) {
    constexpr int TALL_SCREEN_H = 1200;
    for (const bool window_manager : {false, true}) {
        SCOPED_TRACE(window_manager ? "openbox" : "no window manager");
        ZoomRun r(window_manager, {"-screen", "0", "1920x1200x24"});
        ASSERT_TRUE(r.ready()) << r.d.x.failure();
        std::optional<TopWindow> tall, zoomed, zoomed_outer, back, back_outer;
        bool zoomed_in_time = true;
        r.run([&](XClient& c) {
            const unsigned long settings = window_manager ? c.wait_for_managed("Settings", 60s)
                                                          : c.wait_for_window("Settings", 60s);
            if (!settings) return;
            const auto inner = [&]() -> std::optional<TopWindow> {
                for (const TopWindow& w : window_manager ? c.managed_windows() : c.top_windows())
                    if (w.id == settings) return w;
                return std::nullopt;
            };
            // The inner size once it is `w` x `h` (or as it is at the limit).
            const auto inner_once = [&](int w, int h) {
                std::optional<TopWindow> now;
                for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
                    now = inner();
                    if (now && now->width == w && (h < 0 || now->height == h)) break;
                    std::this_thread::sleep_for(50ms);
                }
                return now;
            };
            zoomed_in_time = r.zoom_to(1.0f);
            const std::optional<TopWindow> start = inner();
            if (!start) return;
            c.move_window(settings, start->x, 30);
            c.resize_window(settings, 700, 1150);
            tall = inner_once(700, 1150);
            zoomed_in_time = zoomed_in_time && r.zoom_to(1.5f);
            inner_once(1050, -1);
            zoomed_in_time = zoomed_in_time && r.zoom_to(1.75f);
            zoomed = inner_once(1225, -1);
            // The window manager may place the frame a moment after the client.
            std::this_thread::sleep_for(300ms);
            zoomed_outer = c.framed(settings);
            zoomed_in_time = zoomed_in_time && r.zoom_to(1.0f);
            back = inner_once(700, 1150);
            back_outer = c.framed(settings);
        });
        ASSERT_TRUE(zoomed_in_time);
        ASSERT_TRUE(tall && zoomed && zoomed_outer && back && back_outer);
        EXPECT_EQ(tall->height, 1150);
        EXPECT_EQ(zoomed->width, 1225);
        // As tall as the screen allows, wholly on it.
        EXPECT_EQ(zoomed_outer->height, TALL_SCREEN_H);
        EXPECT_GE(zoomed_outer->x, 0);
        EXPECT_EQ(zoomed_outer->y, 0);
        EXPECT_LE(zoomed_outer->x + zoomed_outer->width, SCREEN_W);
        // 700 x 1150 points again, and still on the screen.
        EXPECT_EQ(back->width, 700);
        EXPECT_EQ(back->height, 1150);
        EXPECT_GE(back_outer->y, 0);
        EXPECT_LE(back_outer->y + back_outer->height, TALL_SCREEN_H);
    }
}

}  // namespace
}  // namespace tazu
