// Keys and clicks in the Settings fields: Ctrl chords and a Ctrl+click faster than a frame, and
// a number left unconfirmed when its window is left or another window takes a click.
#include <gtest/gtest.h>

#include "runner_harness.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ctrl chords tapped faster than a frame, each with Ctrl held until a frame has taken it before
// its letter (so the letter and the Ctrl release come together): every one acts on the text field.
TEST(RunnerKeys, CtrlChordsTappedWithinAFrameSelectCopyAndPasteInATextField) {
    InProcessDisplay d;
    ASSERT_TRUE(d.x.running()) << d.x.failure();
    TempDir dir;
    ui::Recorder recorder;
    SeenItem field;
    FrameCount frames;
    std::atomic<bool> done{false};
    runner::RunProbe probe;
    probe.continuous = true;  // frames run while Ctrl is held, and the driver's end is seen at once
    probe.recorder = &recorder;
    probe.started = [](TazuApp& app) {
        app.settings_window_open = true;
        app.selected_settings_tab = 3;  // Pre-FX, with its "Save As" field
    };
    probe.after_frame = [&](TazuApp&, long) {
        field.note(recorder, "Save As", "text_field");
        frames.tick();
        return !done.load();
    };
    bool held = true;
    std::optional<ui::DrawnItem> typed;
    std::thread driver([&] {
        XClient c(d.x.display());
        const unsigned long settings = c.wait_for_window("Settings", 60s);
        const auto shown = field.wait([](const ui::DrawnItem&) { return true; }, 60s);
        if (settings && shown) {
            c.focus(settings);
            c.click(settings, static_cast<int>(shown->centre().x), static_cast<int>(shown->centre().y));
            c.type("ab");
            // The click and the letters reach the toolkit a press a frame: they are in before Ctrl goes down.
            field.wait([](const ui::DrawnItem& it) { return it.detail == "ab"; }, 20s);
            // Each chord in both release orders.
            using R = XClient::Release;
            const FrameWait frame = frames.next();
            held = c.ctrl_tap("a", frame, R::CtrlFirst);  // selects "ab"
            held &= c.ctrl_tap("c", frame, R::KeyFirst);  // copies it
            c.type("x");                                  // replaces the selection
            held &= c.ctrl_tap("v", frame, R::CtrlFirst);
            held &= c.ctrl_tap("v", frame, R::KeyFirst);
            typed = field.wait([](const ui::DrawnItem& it) { return it.detail == "xabab"; }, 20s);
        }
        done.store(true);
    });
    Watchdog dog(180s);
    const auto error = runner::run_workbench(temp_paths(dir), probe);
    driver.join();
    EXPECT_FALSE(error);
    EXPECT_TRUE(held) << "no frame took a Ctrl press";
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->detail, "xabab");
}

// The runner with a photo loaded and Settings open on its Controls tab, driven from another
// thread: the Columns field, the main window's Profile menu and what the app holds, as the
// last frame left them.
struct ColumnsRun {
    InProcessDisplay d;
    TempDir dir;
    ui::Recorder recorder;
    SeenItem field, slider, profile, reset;  // slider: the one of the Columns row, before its field
    std::atomic<bool> loaded{false}, done{false};
    FrameCount frames;
    std::atomic<uint64_t> columns{0};
    std::atomic<std::size_t> undo_entries{0};

    bool wait_columns(uint64_t n) {
        for (auto end = std::chrono::steady_clock::now() + 20s; columns.load() != n && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(20ms);
        return columns.load() == n;
    }
    // Clicks the centre of an item as the last frame drew it, in its window's coordinates.
    static void click(XClient& c, unsigned long window, const ui::DrawnItem& item, bool ctrl = false) {
        c.click(window, static_cast<int>(item.centre().x), static_cast<int>(item.centre().y), ctrl);
    }

    // `drive(client, main, settings, columns field)` runs once the photo is loaded and Settings
    // has the focus.
    template <class Drive>
    void run(Drive&& drive) {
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
            for (std::size_t i = 1; i < recorder.items.size(); ++i)
                if (recorder.items[i].text == "Columns" && recorder.items[i].kind == "drag" &&
                    recorder.items[i - 1].kind == "slider") {
                    const std::lock_guard lock(slider.m);
                    slider.item = recorder.items[i - 1];
                }
            profile.note(recorder, "Profile", "button", "");
            reset.note(recorder, "Reset To Defaults  Alt+R", "button", "");
            frames.tick();
            if (app.processed_rgba && !app.render_busy) loaded.store(true);
            columns.store(app.current_settings.columns);
            undo_entries.store(app.undo_history.size());
            return !done.load();
        };
        std::thread driver([&] {
            XClient c(d.x.display());
            const unsigned long main = c.wait_for_window("tazuKelvaron", 60s);
            const unsigned long settings = c.wait_for_window("Settings", 60s);
            const auto shown = field.wait([](const ui::DrawnItem&) { return true; }, 60s);
            const auto end = std::chrono::steady_clock::now() + 60s;
            while (!loaded.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
            if (main && settings && shown && loaded.load()) {
                c.focus(settings);
                frames.wait(5);
                drive(c, main, settings, *shown);
            }
            done.store(true);
        });
        Watchdog dog(180s);
        const auto error = runner::run_workbench(temp_paths(dir), probe);
        driver.join();
        EXPECT_FALSE(error);
    }
};

// A number typed into Columns and left unconfirmed, then the window is left: the typed value
// is applied then, as one undo entry, as a click elsewhere applies it.
TEST(RunnerKeys, NumberTypedButNotConfirmedIsAppliedWhenItsWindowIsLeft) {
    for (const bool close : {true, false}) {
        SCOPED_TRACE(close ? "Settings closed" : "the main window focused");
        ColumnsRun r;
        ASSERT_TRUE(r.d.x.running()) << r.d.x.failure();
        bool applied = false;
        r.run([&](XClient& c, unsigned long main, unsigned long settings, const ui::DrawnItem& field) {
            // Ctrl+click turns the drag field into a text field with its text selected.
            ColumnsRun::click(c, settings, field, true);
            r.frames.wait(5);
            // Typed, and the window left at once: what was typed goes in first.
            c.type("150");
            if (close)
                c.request_close(settings);
            else
                c.focus(main);
            applied = r.wait_columns(150);
        });
        EXPECT_TRUE(applied);
        EXPECT_EQ(r.columns.load(), 150u);
        EXPECT_EQ(r.undo_entries.load(), 1u);
    }
}

// Without a window manager a click moves no focus: the number left open in Settings is applied
// when the main window takes a click, before that click acts, so a reset chosen there is the
// last word, and a later click in Settings brings nothing back.
TEST(RunnerKeys, NumberLeftOpenInSettingsIsAppliedBeforeAClickInTheMainWindowActs) {
    ColumnsRun r;
    ASSERT_TRUE(r.d.x.running()) << r.d.x.failure();
    std::size_t undo_after_reset = 0;
    bool typed = false, reset = false, kept = false;
    r.run([&](XClient& c, unsigned long main, unsigned long settings, const ui::DrawnItem& field) {
        ColumnsRun::click(c, settings, field, true);
        r.frames.wait(5);
        c.type("150");
        r.frames.wait(5);
        typed = r.columns.load() != 150;  // not confirmed yet
        const auto profile = r.profile.get();
        if (!profile) return;
        ColumnsRun::click(c, main, *profile);
        const auto item = r.reset.wait([](const ui::DrawnItem&) { return true; }, 20s);
        if (!item) return;
        r.frames.wait(5);
        ColumnsRun::click(c, main, *item);
        r.frames.wait(10);
        reset = r.columns.load() == 80;
        undo_after_reset = r.undo_entries.load();
        // A click on the row's label, which takes no edit of its own.
        const auto slider = r.slider.get();
        if (!slider) return;
        c.click(settings, static_cast<int>(slider->min.x) - 20, static_cast<int>(slider->centre().y));
        r.frames.wait(10);
        kept = r.columns.load() == 80;
    });
    EXPECT_TRUE(typed);
    EXPECT_TRUE(reset) << r.columns.load();
    EXPECT_TRUE(kept) << r.columns.load();
    // The typed number (a reset is no undo entry).
    EXPECT_EQ(undo_after_reset, 1u);
}

// Ctrl held over a frame, then a click on the Columns slider and the Ctrl release in one batch:
// the click still comes with Ctrl, so the slider takes typed text and its value is unchanged
// (a plain click would jump the value to the pointer, with a render and an undo entry).
TEST(RunnerKeys, CtrlLetGoWithinTheFrameOfItsClickStillMakesACtrlClick) {
    ColumnsRun r;
    ASSERT_TRUE(r.d.x.running()) << r.d.x.failure();
    uint64_t after_click = 0;
    std::size_t undo_after_click = 9;
    bool typed = false;
    r.run([&](XClient& c, unsigned long, unsigned long settings, const ui::DrawnItem&) {
        const auto slider = r.slider.get();
        if (!slider) return;
        c.key("Control_L", true);
        r.frames.wait(5);
        c.click_releasing_ctrl(settings, static_cast<int>(slider->centre().x), static_cast<int>(slider->centre().y));
        r.frames.wait(5);
        after_click = r.columns.load();
        undo_after_click = r.undo_entries.load();
        c.type("123");
        c.key("Return", true);
        c.key("Return", false);
        typed = r.wait_columns(123);
    });
    EXPECT_EQ(after_click, 80u);
    EXPECT_EQ(undo_after_click, 0u);
    EXPECT_TRUE(typed) << r.columns.load();
}

}  // namespace
}  // namespace tazu
