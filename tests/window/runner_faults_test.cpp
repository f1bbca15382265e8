// A main window destroyed by another client, or closed, while a job runs.
#include <gtest/gtest.h>

#include <algorithm>

#include "runner_harness.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RunnerFaults, MainWindowDestroyedWhileAJobRunsEndsTheRunAndJoinsTheWorker) {
    InProcessDisplay d;
    ASSERT_TRUE(d.x.running()) << d.x.failure();
    TempDir dir;
    std::atomic<bool> busy{false};
    std::atomic<long> jobs{0};
    runner::RunProbe probe;
    probe.started = [](TazuApp& app) {
        app.settings_window_open = true;
        app.load_source_path(ASTRONAUT, "Loaded");
    };
    probe.after_frame = [&](TazuApp& app, long) {
        // One job after another, so one is always running. A small job can end between two
        // frames, so the one just queued is what the frame sees running.
        if (!app.render_busy && app.source_rgba) {
            app.queue_render_job("Updating ANSI preview");
            jobs.fetch_add(1);
        }
        if (app.render_busy) busy.store(true);
        return true;
    };
    std::thread killer([&] {
        XClient client(d.x.display());
        const unsigned long win = client.wait_for_window("tazuKelvaron", 60s);
        if (wait_for(busy, 60s) && win) client.destroy_window(win);
    });
    Watchdog dog(120s);
    // An X error left to Xlib's default handler would end this process with status 1 here.
    const auto error = runner::run_workbench(temp_paths(dir), probe);
    killer.join();
    EXPECT_FALSE(error);
    EXPECT_TRUE(busy.load());
    EXPECT_GT(jobs.load(), 0);
}

// Closed while a job runs: every window leaves the screen at once, before the worker has ended
// the job and the runner ends. The runner destroys its windows only once the worker has ended,
// Settings first, so the main window must be unmapped before any window is destroyed, and
// Settings already before that (destroying a window still on screen unmaps it just before).
TEST(RunnerFaults, ClosedWhileAJobRunsHidesEveryWindowBeforeTheWorkerEnds) {
    InProcessDisplay d;
    ASSERT_TRUE(d.x.running()) << d.x.failure();
    TempDir dir;
    // The job's source filter never returns: only the stop that the close brings interrupts it,
    // so the job still runs at the close however fast the machine is.
    std::atomic<bool> queued{false}, filtering{false}, ended{false};
    runner::RunProbe probe;
    probe.started = [](TazuApp& app) {
        app.settings_window_open = true;
        app.load_source_path(ASTRONAUT, "Loaded");
    };
    probe.after_frame = [&](TazuApp& app, long) {
        if (!queued.load() && app.processed_rgba && !app.render_busy) {
            queued.store(true);
            app.current_settings.mode = AnsiConversionMode::PluginRender;
            app.current_settings.source_plugin_name = "endless";
            app.current_settings.source_plugin_script = "function main() { for (;;) {} }";
            app.queue_render_job("Filtering");
        } else if (queued.load()) {
            // The conversion, which runs the filter first, has begun.
            if (app.status_text == "Filtering: building ANSI preview...") filtering.store(true);
            if (!app.render_busy) ended.store(true);
        }
        return true;
    };
    bool main_hidden_first = false, settings_hidden_first = false;
    std::thread driver([&] {
        XClient c(d.x.display());
        const unsigned long main = c.wait_for_window("tazuKelvaron", 60s);
        const unsigned long settings = c.wait_for_window("Settings", 60s);
        if (!main || !settings) return;
        wait_for(filtering, 120s);
        c.watch_unmaps_and_destroys({main, settings});
        c.request_close(main);
        const std::vector<XClient::WindowChange> changes = c.changes_until_destroyed(main, 60s);
        const auto first_destroy = std::find_if(changes.begin(), changes.end(), [](const auto& e) { return e.destroyed; });
        const auto unmapped = [&](unsigned long w) {
            return std::find_if(changes.begin(), first_destroy, [&](const auto& e) { return e.window == w; });
        };
        const auto main_unmapped = unmapped(main);
        main_hidden_first = main_unmapped != first_destroy;
        settings_hidden_first = main_hidden_first && unmapped(settings) < main_unmapped;
    });
    Watchdog dog(240s);
    const auto error = runner::run_workbench(temp_paths(dir), probe);
    driver.join();
    EXPECT_FALSE(error);
    ASSERT_TRUE(filtering.load()) << "the job never reached its filter";
    EXPECT_FALSE(ended.load()) << "the job ended before the close: the worker had nothing left to end";
    EXPECT_TRUE(main_hidden_first);
    EXPECT_TRUE(settings_hidden_first);
}

}  // namespace
}  // namespace tazu
