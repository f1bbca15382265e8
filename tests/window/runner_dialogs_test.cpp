// The end of a GTK dialog: nothing of it stays on screen, keys typed fast reach it, and a main
// window destroyed while it was up is drawn into no more.
#include <GL/gl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "dialog_script.hpp"
#include "runner_harness.hpp"

// Texture releases the runner makes once the test has destroyed its main window (the GL
// library's own function, called through).
std::atomic<bool> g_count_texture_releases{false};
std::atomic<int> g_texture_releases{0};

extern "C" void glDeleteTextures(GLsizei n, const GLuint* textures) {
    using Real = void (*)(GLsizei, const GLuint*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "glDeleteTextures"));
    if (g_count_texture_releases.load()) g_texture_releases.fetch_add(1);
    real(n, textures);
}

namespace tazu {
namespace {

using namespace tazu::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A popup that the dialog opened is still on screen when the dialog has returned: GTK does not
// run again until the next dialog, so it would sit there dead, over the workbench, until then.
TEST(RunnerDialogs, NothingOfADialogStaysOnScreenAfterItReturns) {
    InProcessDisplay d;
    ASSERT_TRUE(d.x.running()) << d.x.failure();
    XClient client(d.x.display());
    TempDir dir;
    for (int round = 0; round < 2; ++round) {
        const AnsweredDialog run = run_answered_open_dialog(dir.path);
        ASSERT_TRUE(run.answered) << "the dialog did not show";
        EXPECT_FALSE(run.chosen);
        client.sync();
        EXPECT_FALSE(client.viewable(run.dialog_xid)) << round;
        EXPECT_FALSE(client.viewable(run.popup_xid)) << round;
        EXPECT_EQ(run.criticals, 0) << round;
        release_dialog_popup();
    }
}

// Ctrl+L on the recent files opens the location bar, and so realizes its entry, only at the
// chooser's next layout; the keys typed behind it before then reach the entry all the same.
TEST(RunnerDialogs, KeysTypedRightAfterCtrlLReachTheLocationEntry) {
    InProcessDisplay d;
    ASSERT_TRUE(d.x.running()) << d.x.failure();
    const AnsweredDialog run = run_location_typed_open_dialog();
    ASSERT_TRUE(run.answered) << "the location entry did not show";
    EXPECT_EQ(run.location_text, "ab");
    EXPECT_EQ(run.criticals, 0);
}

// The main window destroyed while a file dialog is up, then the dialog cancelled: the rest of
// the frame that opened the dialog draws nothing into the window that is gone, and the
// teardown makes no GL release without a context.
TEST(RunnerDialogs, FrameAfterADialogDoesNotDrawIntoAMainWindowDestroyedMeanwhile) {
    InProcessDisplay d;
    ASSERT_TRUE(d.x.running()) << d.x.failure();
    TempDir dir;
    ui::Recorder recorder;
    SeenItem image_button, load_button;
    std::atomic<bool> destroyed{false}, drawn_after{false}, done{false};
    runner::RunProbe probe;
    probe.continuous = true;
    probe.recorder = &recorder;
    std::atomic<bool> loaded{false};
    probe.started = [](TazuApp& app) {
        app.settings_window_open = false;
        app.load_source_path(ASTRONAUT, "Loaded");  // textures to release
    };
    probe.frame_drawn = [&](TazuApp&, long) {
        if (destroyed.load()) drawn_after.store(true);
        return !done.load();
    };
    probe.after_frame = [&](TazuApp& app, long) {
        if (app.source_texture && app.preview_texture && !app.render_busy) loaded.store(true);
        image_button.note(recorder, "Image", "button", "");
        load_button.note(recorder, "Load Image", "button", "");
        return !done.load();
    };
    bool dialog_seen = false;
    std::thread driver([&] {
        XClient c(d.x.display());
        const unsigned long main = c.wait_for_window("tazuKelvaron", 60s);
        const auto image = image_button.wait([](const ui::DrawnItem&) { return true; }, 60s);
        if (main && image && wait_for(loaded, 60s)) {
            c.click(main, static_cast<int>(image->centre().x), static_cast<int>(image->centre().y));
            if (const auto load = load_button.wait([](const ui::DrawnItem&) { return true; }, 20s)) {
                c.click(main, static_cast<int>(load->centre().x), static_cast<int>(load->centre().y));
                if (const unsigned long dialog = c.wait_for_window("Open", 30s)) {
                    dialog_seen = true;
                    c.destroy_window(main);
                    destroyed.store(true);
                    g_count_texture_releases.store(true);
                    c.request_close(dialog);  // cancelled
                }
            }
        }
        done.store(true);
    });
    Watchdog dog(180s);
    const auto error = runner::run_workbench(temp_paths(dir), probe);
    driver.join();
    EXPECT_FALSE(error);
    g_count_texture_releases.store(false);
    ASSERT_TRUE(dialog_seen);
    EXPECT_FALSE(drawn_after.load());
    // With its window gone there is no context to release the photo's textures through: they
    // go with the context, and the teardown releases none.
    EXPECT_EQ(g_texture_releases.load(), 0);
}

}  // namespace
}  // namespace tazu
