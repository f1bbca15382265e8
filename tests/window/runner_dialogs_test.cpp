// GTK dialogs: nothing of one stays on screen after it, keys typed fast reach it, it stays above
// the window that opened it or, without a window manager, takes the keyboard from it and gives it
// back, a file dragged in it leaves nothing that a later one trips on, it ends with the window
// that opened it or with the main window, and a window destroyed while it was up is drawn into no
// more.
#include <GL/gl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "dialog_script.hpp"
#include "runner_harness.hpp"

// GL calls the runner makes once the test has destroyed its main window: texture releases, and
// clears, which start every drawing of a window (the GL library's own functions, called through).
std::atomic<bool> g_main_window_destroyed{false};
std::atomic<int> g_texture_releases{0}, g_clears{0};

extern "C" void glDeleteTextures(GLsizei n, const GLuint* textures) {
    using Real = void (*)(GLsizei, const GLuint*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "glDeleteTextures"));
    if (g_main_window_destroyed.load()) g_texture_releases.fetch_add(1);
    real(n, textures);
}

extern "C" void glClear(GLbitfield mask) {
    using Real = void (*)(GLbitfield);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "glClear"));
    if (g_main_window_destroyed.load()) g_clears.fetch_add(1);
    real(mask);
}

// GLFW windows the runner destroys while the test watches the frames that its recorder notes, and
// whether the frame being drawn had gone on past the button that opened a dialog from Settings.
std::atomic<const tazu::ui::Recorder*> g_frames_watched{nullptr};
std::atomic<int> g_dropped_mid_frame{0}, g_dropped_after{0};

struct GLFWwindow;
extern "C" void glfwDestroyWindow(GLFWwindow* window) {
    using Real = void (*)(GLFWwindow*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "glfwDestroyWindow"));
    if (const tazu::ui::Recorder* r = g_frames_watched.load()) {
        const bool mid = !r->items.empty() && r->items.back().text == "Load Source Filter...";
        (mid ? g_dropped_mid_frame : g_dropped_after).fetch_add(1);
    }
    real(window);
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

// Where a file dialog is asked for: Image -> Load Image in the main window, or a button that
// Settings draws within the main window's frame ("Load Source Filter..." in Mode 5).
enum class Opener { MainWindow, Settings };

const char* name(Opener o) { return o == Opener::Settings ? "opened from Settings" : "opened from the main window"; }

// Shows the opener's button from the first frame on.
void show_opener(TazuApp& app, Opener o) {
    app.settings_window_open = o == Opener::Settings;
    if (o != Opener::Settings) return;
    app.selected_settings_tab = 0;
    app.current_settings.mode = AnsiConversionMode::PluginRender;
}

// The buttons that ask for a dialog, as the last frame drew them.
struct DialogButtons {
    SeenItem image, load_image, profile, save_profile, load_filter;
    std::atomic<long> frames{0};
    void note(const ui::Recorder& r) {
        image.note(r, "Image", "button", "");
        load_image.note(r, "Load Image", "button", "");
        profile.note(r, "Profile", "button", "");
        save_profile.note(r, "Save Profile", "button", "");
        load_filter.note(r, "Load Source Filter...", "button");
        frames.fetch_add(1);
    }
    // Clicks the button in `window`, its X window, once a frame after the call has drawn it; false
    // when it did not show.
    bool click(XClient& c, SeenItem& button, unsigned long window, std::chrono::seconds limit) {
        {
            // Where an earlier frame drew it (in a menu since closed, say) is no sign that it is there.
            const std::lock_guard lock(button.m);
            button.item.reset();
        }
        if (!button.wait([](const ui::DrawnItem&) { return true; }, limit)) return false;
        // A menu takes clicks from its second frame on: the first lays it out unseen.
        const long until = frames.load() + 2;
        for (auto end = std::chrono::steady_clock::now() + limit;
             frames.load() < until && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(5ms);
        const ui::DrawnItem it = *button.get();
        c.click(window, static_cast<int>(it.centre().x), static_cast<int>(it.centre().y));
        return true;
    }
    // Clicks the opener's buttons of an open dialog in `window`, the opener's X window.
    bool ask(XClient& c, Opener o, unsigned long window) {
        if (o == Opener::Settings) return click(c, load_filter, window, 60s);
        return click(c, image, window, 60s) && click(c, load_image, window, 20s);
    }
};

// A run of the workbench with the opener's button shown and its frames noting the dialog
// buttons, while `drive` works the X side on a thread of its own; the run ends once it returns.
// `started` and `frame` add to what the run does as it starts and after each frame.
struct DialogRun {
    TempDir dir;
    ui::Recorder recorder;
    DialogButtons buttons;
    std::atomic<bool> done{false};
    runner::RunProbe probe;

    explicit DialogRun(Opener opener, std::function<void(TazuApp&)> started = {},
                       std::function<void(TazuApp&)> frame = {}) {
        probe.continuous = true;
        probe.recorder = &recorder;
        probe.started = [opener, started](TazuApp& app) {
            show_opener(app, opener);
            if (started) started(app);
        };
        probe.after_frame = [this, frame](TazuApp& app, long) {
            if (frame) frame(app);
            buttons.note(recorder);
            return !done.load();
        };
    }

    // The program's error, if any.
    std::optional<std::string> run(const std::function<void()>& drive) {
        std::thread driver([&] {
            drive();
            done.store(true);
        });
        Watchdog dog(180s);
        auto error = runner::run_workbench(temp_paths(dir), probe);
        driver.join();
        return error;
    }
};

// A point of the window (its own coordinates) that no window above it covers, frames included.
std::optional<std::pair<int, int>> uncovered_point(XClient& c, unsigned long window) {
    const std::vector<TopWindow> list = c.managed_windows();
    const auto at = std::find_if(list.begin(), list.end(), [&](const TopWindow& w) { return w.id == window; });
    if (at == list.end()) return std::nullopt;
    constexpr int FRAME = 40;
    for (int y = 100; y < at->height - 10; y += 20)
        for (int x = 10; x < at->width - 10; x += 20) {
            const int sx = at->x + x, sy = at->y + y;
            const bool covered = std::any_of(at + 1, list.end(), [&](const TopWindow& w) {
                return sx >= w.x - FRAME && sx < w.x + w.width + FRAME && sy >= w.y - FRAME &&
                       sy < w.y + w.height + FRAME;
            });
            if (!covered) return std::pair{x, y};
        }
    return std::nullopt;
}

// Under a window manager a dialog belongs to the window that asked for it: a click on the main
// window while it is up leaves it above, where its "Cancel" can be reached, and it carries the
// program's window class.
TEST(RunnerDialogs, UnderAWindowManagerADialogStaysAboveTheWindowThatOpenedIt) {
    InProcessDisplay d;
    ASSERT_TRUE(d.x.running()) << d.x.failure();
    WindowManager wm(d.x.display());
    ASSERT_TRUE(wm.running()) << wm.failure();
    for (const Opener opener : {Opener::MainWindow, Opener::Settings}) {
        SCOPED_TRACE(name(opener));
        DialogRun run(opener);
        unsigned long main = 0, owner = 0, dialog = 0, dialog_owner = 0;
        bool clicked = false;
        int main_at = -1, owner_at = -1, dialog_at = -1;
        std::pair<std::string, std::string> main_class, dialog_class;
        const auto error = run.run([&] {
            XClient c(d.x.display());
            main = c.wait_for_managed("tazuKelvaron", 60s);
            owner = opener == Opener::Settings ? c.wait_for_managed("Settings", 60s) : main;
            if (main && owner && run.buttons.ask(c, opener, owner)) dialog = c.wait_for_managed("Open", 30s);
            if (dialog) {
                // Clicked once the window manager has taken the dialog, and read once it has taken the click.
                const auto point = c.sync_window_manager(20s) ? uncovered_point(c, main) : std::nullopt;
                if (point) {
                    c.click(main, point->first, point->second);
                    clicked = c.sync_window_manager(20s);
                }
                main_at = c.stacking_index(main);
                owner_at = c.stacking_index(owner);
                dialog_at = c.stacking_index(dialog);
                dialog_owner = c.transient_for(dialog);
                main_class = c.window_class(main);
                dialog_class = c.window_class(dialog);
                save_artefact(c.grab_screen(), std::string("dialog_over_main_") +
                                                   (opener == Opener::Settings ? "from_settings" : "from_main") +
                                                   ".png");
                c.request_close(dialog);
            }
        });
        EXPECT_FALSE(error);
        ASSERT_NE(dialog, 0u) << "the dialog did not show";
        ASSERT_TRUE(clicked) << "no part of the main window to click";
        EXPECT_GT(dialog_at, main_at);
        EXPECT_GT(dialog_at, owner_at);
        EXPECT_EQ(dialog_owner, owner);
        EXPECT_EQ(main_class, (std::pair<std::string, std::string>{runner::WINDOW_INSTANCE, runner::WINDOW_CLASS}));
        EXPECT_EQ(dialog_class, main_class);
    }
}

// Without a window manager nobody hands the keyboard to a window that shows: a dialog takes it
// itself, so what the user types goes to it (Escape cancels it), and gives it back to the window
// that opened it, which is not raised over the program's other windows.
TEST(RunnerDialogs, WithoutAWindowManagerADialogTakesTheKeyboardAndGivesItBack) {
    InProcessDisplay d;
    ASSERT_TRUE(d.x.running()) << d.x.failure();
    for (const Opener opener : {Opener::MainWindow, Opener::Settings}) {
        SCOPED_TRACE(name(opener));
        // Settings above the main window, and to stay so.
        DialogRun run(opener, [](TazuApp& app) { app.settings_window_open = true; });
        unsigned long dialog = 0;
        bool dialog_focused = false, escaped = false, owner_focused = false, settings_above = false;
        const auto error = run.run([&] {
            XClient c(d.x.display());
            const unsigned long main = c.wait_for_window("tazuKelvaron", 60s);
            const unsigned long settings = c.wait_for_window("Settings", 60s);
            const unsigned long owner = opener == Opener::Settings ? settings : main;
            if (main && settings && run.buttons.ask(c, opener, owner)) dialog = c.wait_for_window("Open", 30s);
            if (dialog) {
                dialog_focused = c.wait_for_input_focus(dialog, 20s);
                c.key("Escape", true);
                c.key("Escape", false);
                escaped = c.wait_for_no_window("Open", 20s);
                if (!escaped) c.request_close(dialog);
                owner_focused = c.wait_for_input_focus(owner, 20s);
                const std::vector<TopWindow> order = c.top_windows();
                const auto at = [&](unsigned long id) {
                    return std::find_if(order.begin(), order.end(), [&](const TopWindow& w) { return w.id == id; });
                };
                settings_above = at(settings) != order.end() && at(main) < at(settings);
            }
        });
        EXPECT_FALSE(error);
        ASSERT_NE(dialog, 0u) << "the dialog did not show";
        EXPECT_TRUE(dialog_focused);
        EXPECT_TRUE(escaped) << "Escape did not reach the dialog";
        EXPECT_TRUE(owner_focused);
        EXPECT_TRUE(settings_above);
    }
}

// The main window destroyed while a file dialog is up, then the dialog cancelled: the rest of
// the frame that opened the dialog, the window drawn within it included, draws nothing more and
// so touches no context of the window that is gone, and the teardown makes no GL release without
// a context.
TEST(RunnerDialogs, FrameAfterADialogDoesNotDrawIntoAMainWindowDestroyedMeanwhile) {
    InProcessDisplay d;
    ASSERT_TRUE(d.x.running()) << d.x.failure();
    for (const Opener opener : {Opener::MainWindow, Opener::Settings}) {
        SCOPED_TRACE(name(opener));
        std::atomic<bool> drawn_after{false}, loaded{false};
        DialogRun run(
            opener, [](TazuApp& app) { app.load_source_path(ASTRONAUT, "Loaded"); },  // textures to release
            [&](TazuApp& app) {
                if (app.source_texture && app.preview_texture && !app.render_busy) loaded.store(true);
            });
        run.probe.frame_drawn = [&](TazuApp&, long) {
            if (g_main_window_destroyed.load()) drawn_after.store(true);
            return !run.done.load();
        };
        g_texture_releases.store(0);
        g_clears.store(0);
        bool dialog_seen = false;
        const auto error = run.run([&] {
            XClient c(d.x.display());
            const unsigned long main = c.wait_for_window("tazuKelvaron", 60s);
            const unsigned long owner = opener == Opener::Settings ? c.wait_for_window("Settings", 60s) : main;
            if (main && owner && wait_for(loaded, 60s) && run.buttons.ask(c, opener, owner)) {
                if (const unsigned long dialog = c.wait_for_window("Open", 30s)) {
                    dialog_seen = true;
                    c.destroy_window(main);
                    g_main_window_destroyed.store(true);
                    c.request_close(dialog);  // cancelled
                }
            }
        });
        g_main_window_destroyed.store(false);
        EXPECT_FALSE(error);
        ASSERT_TRUE(dialog_seen);
        EXPECT_FALSE(drawn_after.load());
        EXPECT_EQ(g_clears.load(), 0);
        // With its window gone there is no context to release the photo's textures through: they
        // go with the context, and the teardown releases none.
        EXPECT_EQ(g_texture_releases.load(), 0);
    }
}

// The program on a server of its own, under openbox when asked.
enum class Manager { None, Openbox };

const char* name(Manager m) { return m == Manager::Openbox ? "openbox" : "no_window_manager"; }
void PrintTo(Manager m, std::ostream* os) { *os << name(m); }

class RunnerDialogsUnder : public testing::TestWithParam<Manager> {
protected:
    InProcessDisplay d;
    std::optional<WindowManager> wm;
    void SetUp() override {
        ASSERT_TRUE(d.x.running()) << d.x.failure();
        if (GetParam() == Manager::Openbox) {
            ASSERT_TRUE(wm.emplace(d.x.display()).running()) << wm->failure();
        }
    }
    // A window of the program with this title, once mapped (and managed, under the window
    // manager); 0 when none came.
    unsigned long window_titled(XClient& c, const char* title, std::chrono::seconds limit) {
        return wm ? c.wait_for_managed(title, limit) : c.wait_for_window(title, limit);
    }
};

INSTANTIATE_TEST_SUITE_P(, RunnerDialogsUnder, testing::Values(Manager::None, Manager::Openbox),
                         [](const testing::TestParamInfo<Manager>& p) { return name(p.param); });

// The entries of a folder that a chooser lists (hidden files aside).
int listed_entries(const fs::path& folder) {
    int n = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
        if (!e.path().filename().string().starts_with(".")) ++n;
    return n;
}

// Three Save dialogs in a row (Profile -> Save Profile) on a folder that holds files: in each the
// first file of the list is dragged (pressed, moved 40 px, released), then a name is typed and the
// profile saved there. GTK keeps the window it grabs for a drag mapped from one drag to the next;
// a dialog that hid it as it ended left the next drag without its grab and the list's model alive,
// and a query of that model called into the chooser it had belonged to once GTK ran again. Every
// GTK critical ends the run here.
TEST_P(RunnerDialogsUnder, AFileDraggedInTheListLeavesNothingThatALaterDialogTripsOn) {
    make_criticals_fatal();
    TempDir folder;
    for (const char* f : {"alpha.json", "beta.json", "gamma.txt"}) write_file(folder / f, "{}");
    FrameCount frames;
    DialogRun run(
        Opener::MainWindow,
        [&](TazuApp& app) {
            app.last_settings_dir = folder.path;
            watch_choosers();
        },
        [&](TazuApp&) { frames.tick(); });
    constexpr int ROUNDS = 3;
    const char* const names[ROUNDS] = {"first", "second", "third"};
    bool drag_started[ROUNDS] = {};
    ChooserWatch after[ROUNDS];
    int saved = 0;
    const auto error = run.run([&] {
        XClient c(d.x.display());
        const unsigned long main = window_titled(c, MAIN, 60s);
        for (int round = 0; main && round < ROUNDS; ++round) {
            set_chooser_rows(listed_entries(folder.path));
            if (!run.buttons.click(c, run.buttons.profile, main, 60s) ||
                !run.buttons.click(c, run.buttons.save_profile, main, 20s))
                break;
            const unsigned long dialog = window_titled(c, "Save", 30s);
            std::optional<std::pair<int, int>> row;
            const auto listed = [&] {
                const ChooserWatch w = chooser_watch();
                if (w.shown == round + 1) row = w.first_row;
                return row.has_value();
            };
            if (!dialog || !eventually(listed, 30s)) break;
            const auto [x, y] = *row;
            // A press that a loaded server or window manager hands on late may start no drag: the
            // gesture is made again, a few times. A drag whose grab fails ends the run at once.
            for (int attempt = 0; attempt < 3 && !drag_started[round]; ++attempt) {
                c.move_pointer(x, y);
                c.button(true);
                for (int step = 1; step <= 4; ++step) {
                    std::this_thread::sleep_for(30ms);
                    c.move_pointer(x, y + 10 * step);
                }
                // A drag that started holds the drag-and-drop selection until it ends.
                drag_started[round] = eventually([&] { return c.selection_owner("XdndSelection") != 0; }, 5s);
                c.button(false);
            }
            // The name field, all of it replaced by the name typed; Enter saves.
            c.alt_key(dialog, "n");
            c.key("Control_L", true);
            c.key("a", true);
            c.key("a", false);
            c.key("Control_L", false);
            c.type(names[round]);
            c.key("Return", true);
            c.key("Return", false);
            if (!eventually([&] { return fs::exists(folder / names[round]); }, 20s)) {
                c.request_close(dialog);
                break;
            }
            ++saved;
            // The frame that ran the dialog is over: so is all that GTK did for it.
            if (!frames.wait(2)) break;
            after[round] = chooser_watch();
            // The toolkit follows the pointer only in the window that has the keyboard: the next
            // clicks wait for it to come back to the main window.
            if (!c.wait_for_input_focus(main, 20s)) break;
        }
    });
    EXPECT_FALSE(error);
    ASSERT_EQ(saved, ROUNDS);
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(testing::Message() << "dialog " << round + 1);
        EXPECT_TRUE(drag_started[round]);
        // Nothing of an ended chooser is left for GTK to reach: the chooser and its lists' models are gone.
        EXPECT_EQ(after[round].shown, round + 1);
        EXPECT_EQ(after[round].finalized, round + 1);
        EXPECT_GT(after[round].models, round);
        EXPECT_EQ(after[round].models_finalized, after[round].models);
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr auto END_LIMIT = 4000ms;
#else
constexpr auto END_LIMIT = 1500ms;
#endif

// Another client destroys the main window while a file dialog is up, opened from it or from
// Settings: with nobody answering it, the dialog ends as cancelled, and the run ends soon after,
// as it does for any main window destroyed.
TEST_P(RunnerDialogsUnder, ADialogEndsWhenTheMainWindowIsDestroyed) {
    for (const Opener opener : {Opener::MainWindow, Opener::Settings}) {
        SCOPED_TRACE(name(opener));
        DialogRun run(opener);
        unsigned long dialog = 0;
        bool ended_by_itself = false;
        std::chrono::steady_clock::time_point destroyed;
        const auto error = run.run([&] {
            XClient c(d.x.display());
            const unsigned long main = window_titled(c, MAIN, 60s);
            const unsigned long owner = opener == Opener::Settings ? window_titled(c, SETTINGS, 60s) : main;
            if (main && owner && run.buttons.ask(c, opener, owner)) dialog = window_titled(c, "Open", 30s);
            if (!dialog) return;
            c.destroy_window(main);
            destroyed = std::chrono::steady_clock::now();
            // A dialog that ends is destroyed.
            ended_by_itself = eventually([&] { return !c.exists(dialog); }, 10s);
            if (!ended_by_itself) c.request_close(dialog);
        });
        const auto ended = std::chrono::steady_clock::now();
        EXPECT_FALSE(error);
        ASSERT_NE(dialog, 0u) << "the dialog did not show";
        EXPECT_TRUE(ended_by_itself);
        EXPECT_LE(ended - destroyed, END_LIMIT);
    }
}

// Settings destroyed by another client while a dialog that it opened is up: the dialog ends by
// itself within the Settings frame, the rest of that frame is drawn with the GLFW window (and the
// toolkit backend on it) still there, which go only once the frame is over, and Settings opens
// again afterwards.
TEST_P(RunnerDialogsUnder, SettingsDestroyedWhileItsDialogIsUpOpensAgain) {
    std::atomic<bool> closed{false};
    FrameCount frames;
    DialogRun run(Opener::Settings, {}, [&](TazuApp& app) {
        if (!app.settings_window_open) closed.store(true);
        frames.tick();
    });
    unsigned long settings = 0, dialog = 0, reopened = 0;
    bool ended_by_itself = false;
    g_dropped_mid_frame.store(0);
    g_dropped_after.store(0);
    const auto error = run.run([&] {
        XClient c(d.x.display());
        const unsigned long main = window_titled(c, MAIN, 60s);
        settings = window_titled(c, SETTINGS, 60s);
        if (main && settings && run.buttons.ask(c, Opener::Settings, settings))
            dialog = window_titled(c, "Open", 30s);
        if (!dialog) return;
        g_frames_watched.store(&run.recorder);
        c.destroy_window(settings);
        ended_by_itself = eventually([&] { return !c.exists(dialog); }, 10s);
        if (!ended_by_itself) c.request_close(dialog);
        const bool went = test::wait_for(closed, 20s);
        g_frames_watched.store(nullptr);
        if (!went) return;
        c.alt_key(main, "m");
        reopened = window_titled(c, SETTINGS, 30s);
        // A few frames drawn with it.
        if (reopened) frames.wait(3);
    });
    g_frames_watched.store(nullptr);
    EXPECT_FALSE(error);
    ASSERT_NE(dialog, 0u) << "the dialog did not show";
    EXPECT_TRUE(ended_by_itself);
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(g_dropped_mid_frame.load(), 0);
    EXPECT_EQ(g_dropped_after.load(), 1);
    EXPECT_NE(reopened, 0u);
    EXPECT_NE(reopened, settings);
}

}  // namespace
}  // namespace tazu
