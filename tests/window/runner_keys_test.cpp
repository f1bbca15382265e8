// Keys typed into a Settings field: Ctrl chords faster than a frame, and a number left
// unconfirmed when its window is left.
#include <gtest/gtest.h>

#include "runner_harness.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ctrl chords tapped faster than a frame, each with Ctrl held over a frame before its letter
// (so the letter and the Ctrl release come together): every one acts on the text field.
TEST(RunnerKeys, CtrlChordsTappedWithinAFrameSelectCopyAndPasteInATextField) {
    InProcessDisplay d;
    ASSERT_TRUE(d.x.running()) << d.x.failure();
    TempDir dir;
    ui::Recorder recorder;
    SeenItem field;
    std::atomic<bool> done{false};
    runner::RunProbe probe;
    probe.continuous = true;  // the driver's end is seen at once
    probe.recorder = &recorder;
    probe.started = [](TazuApp& app) {
        app.settings_window_open = true;
        app.selected_settings_tab = 3;  // Pre-FX, with its "Save As" field
    };
    probe.after_frame = [&](TazuApp&, long) {
        field.note(recorder, "Save As", "text_field");
        return !done.load();
    };
    std::optional<ui::DrawnItem> typed;
    std::thread driver([&] {
        XClient c(d.x.display());
        const unsigned long settings = c.wait_for_window("Settings", 60s);
        const auto shown = field.wait([](const ui::DrawnItem&) { return true; }, 60s);
        if (settings && shown) {
            c.focus(settings);
            c.click(settings, static_cast<int>(shown->centre().x), static_cast<int>(shown->centre().y));
            c.type("ab");
            // Each chord in both release orders.
            using R = XClient::Release;
            c.ctrl_tap("a", R::CtrlFirst);  // selects "ab"
            c.ctrl_tap("c", R::KeyFirst);   // copies it
            c.type("x");                    // replaces the selection
            c.ctrl_tap("v", R::CtrlFirst);
            c.ctrl_tap("v", R::KeyFirst);
            typed = field.wait([](const ui::DrawnItem& it) { return it.detail == "xabab"; }, 20s);
        }
        done.store(true);
    });
    Watchdog dog(180s);
    const auto error = runner::run_workbench(temp_paths(dir), probe);
    driver.join();
    EXPECT_FALSE(error);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->detail, "xabab");
}

// A number typed into Columns and left unconfirmed, then the window is left: the typed value
// is applied then, as one undo entry, as a click elsewhere applies it.
TEST(RunnerKeys, NumberTypedButNotConfirmedIsAppliedWhenItsWindowIsLeft) {
    for (const bool close : {true, false}) {
        SCOPED_TRACE(close ? "Settings closed" : "the main window focused");
        InProcessDisplay d;
        ASSERT_TRUE(d.x.running()) << d.x.failure();
        TempDir dir;
        ui::Recorder recorder;
        SeenItem field;
        std::atomic<bool> loaded{false}, done{false};
        std::atomic<long> frames{0};
        // Frames drawn from now on: the program has taken what was sent before them.
        const auto wait_frames = [&](long n) {
            const long until = frames.load() + n;
            const auto end = std::chrono::steady_clock::now() + 30s;
            while (frames.load() < until && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        };
        std::atomic<uint64_t> columns{0};
        std::atomic<std::size_t> undo_entries{0};
        runner::RunProbe probe;
        probe.continuous = true;  // the driver's end is seen at once
        probe.recorder = &recorder;
        probe.started = [](TazuApp& app) {
            app.settings_window_open = true;
            app.selected_settings_tab = 0;
            app.load_source_path(ASTRONAUT, "Loaded");
        };
        probe.after_frame = [&](TazuApp& app, long) {
            field.note(recorder, "Columns", "drag");
            frames.fetch_add(1);
            if (app.processed_rgba && !app.render_busy) loaded.store(true);
            columns.store(app.current_settings.columns);
            undo_entries.store(app.undo_history.size());
            return !done.load();
        };
        bool applied = false;
        std::thread driver([&] {
            XClient c(d.x.display());
            const unsigned long main = c.wait_for_window("tazuKelvaron", 60s);
            const unsigned long settings = c.wait_for_window("Settings", 60s);
            const auto shown = field.wait([](const ui::DrawnItem&) { return true; }, 60s);
            const auto end = std::chrono::steady_clock::now() + 60s;
            while (!loaded.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
            if (main && settings && shown && loaded.load()) {
                c.focus(settings);
                wait_frames(5);
                // Ctrl+click turns the drag field into a text field with its text selected.
                c.click(settings, static_cast<int>(shown->centre().x), static_cast<int>(shown->centre().y), true);
                wait_frames(5);
                // Typed, and the window left at once: what was typed goes in first.
                c.type("150");
                if (close)
                    c.request_close(settings);
                else
                    c.focus(main);
                for (auto stop = std::chrono::steady_clock::now() + 20s;
                     columns.load() != 150 && std::chrono::steady_clock::now() < stop;)
                    std::this_thread::sleep_for(20ms);
                applied = columns.load() == 150;
            }
            done.store(true);
        });
        Watchdog dog(180s);
        const auto error = runner::run_workbench(temp_paths(dir), probe);
        driver.join();
        EXPECT_FALSE(error);
        EXPECT_TRUE(applied);
        EXPECT_EQ(columns.load(), 150u);
        EXPECT_EQ(undo_entries.load(), 1u);
    }
}

}  // namespace
}  // namespace tazu
