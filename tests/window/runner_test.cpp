// The runner on a private X server, in this process or as the real program: the processor time
// it takes when nothing happens, the View menu's sizing sliders under a real pointer, a window
// destroyed by another client while a job runs, and the end of a GTK dialog.
#include <GL/gl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/allocator.hpp"
#include "app/persist.hpp"
#include "dialog_script.hpp"
#include "main/runner.hpp"
#include "ui/secondary_windows.hpp"
#include "window_fixtures.hpp"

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

// The runner in this process draws on a server of its own.
struct InProcessDisplay {
    XServer x;
    InProcessDisplay() {
        if (!x.running()) return;
        setenv("DISPLAY", x.display().c_str(), 1);
        keep_gl_drivers_loaded();
    }
    ~InProcessDisplay() { unsetenv("DISPLAY"); }
};

// Ends the test process when the runner does not come back: a hang must fail, not wait for ever.
struct Watchdog {
    std::atomic<bool> done{false};
    std::thread t;
    explicit Watchdog(std::chrono::seconds limit) {
        t = std::thread([this, limit] {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (!done.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
            if (!done.load()) {
                std::fprintf(stderr, "the runner did not end within the time limit\n");
                std::_Exit(3);
            }
        });
    }
    ~Watchdog() {
        done.store(true);
        t.join();
    }
};

// Waits on another thread until `flag` is set (by the runner's frames), up to the limit.
bool wait_for(const std::atomic<bool>& flag, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!flag.load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return flag.load();
}

double share_of_a_core(double cpu_seconds, double wall_seconds) { return cpu_seconds / wall_seconds * 100.0; }

constexpr double MEASURE_SECONDS = 5.0;
constexpr double IDLE_LIMIT_PERCENT = 2.0;

// ------------------------------------------------------------ processor time while idle

TEST(RunnerIdle, RealProgramWithoutAnImageSleeps) {
    XServer x;
    ASSERT_TRUE(x.running()) << x.failure();
    ProgramCopy program;
    write_file(program.ui_state(), ui_state_json(false, false));
    const pid_t pid = program.start({{"DISPLAY", x.display()}});
    ASSERT_GT(pid, 0);
    ChildGuard guard{pid};
    XClient client(x.display());
    const unsigned long win = client.wait_for_window("tazuKelvaron", 30s);
    ASSERT_NE(win, 0u) << program.err();
    // Its first frames take as long as the machine makes them take.
    EXPECT_TRUE(wait_until_settled(pid, IDLE_LIMIT_PERCENT / 100.0, 120s)) << "never settled after start-up";
    const double before = process_cpu_seconds(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(MEASURE_SECONDS));
    const double cpu = process_cpu_seconds(pid) - before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double percent = share_of_a_core(cpu, wall);
    std::printf("idle, no image, real program: %.3f s of processor time in %.2f s = %.2f %% of one core\n", cpu,
                wall, percent);
    EXPECT_LE(percent, IDLE_LIMIT_PERCENT);
    client.request_close(win);
    EXPECT_EQ(wait_process(pid, 30s), 0) << program.err();
    guard.pid = -1;
}

// A photo loaded and Settings open, then renders one after another: the first is bounded, the
// second only printed (its cost is the render's). Frames drawn are counted in both.
TEST(RunnerIdle, PhotoLoadedAndSettingsOpenSleepsAndARenderIsMeasured) {
    InProcessDisplay d;
    ASSERT_TRUE(d.x.running()) << d.x.failure();
    TempDir dir;
    std::atomic<bool> loaded{false}, render{false}, stop_render{false};
    std::atomic<long> frames{0}, renders{0};
    runner::RunProbe probe;
    probe.started = [](TazuApp& app) {
        app.settings_window_open = true;
        app.help_window_open = false;
        app.load_source_path(ASTRONAUT, "Loaded");
    };
    probe.after_frame = [&](TazuApp& app, long) {
        frames.fetch_add(1);
        if (!app.render_busy && app.preview_texture) loaded.store(true);
        if (render.load() && !stop_render.load() && !app.render_busy) {
            app.queue_render_job("Updating ANSI preview");
            renders.fetch_add(1);
        }
        return true;
    };
    double idle_percent = 100, idle_fps = 0, busy_percent = 0, busy_fps = 0;
    long busy_renders = 0;
    std::thread meter([&] {
        XClient client(d.x.display());
        const unsigned long win = client.wait_for_window("tazuKelvaron", 60s);
        if (wait_for(loaded, 60s)) {
            EXPECT_TRUE(wait_until_settled(0, IDLE_LIMIT_PERCENT / 100.0, 120s)) << "never settled after the load";
            auto measure = [&](double& percent, double& fps) {
                const long f0 = frames.load();
                const double c0 = process_cpu_seconds();
                const auto t0 = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(std::chrono::duration<double>(MEASURE_SECONDS));
                const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                percent = share_of_a_core(process_cpu_seconds() - c0, wall);
                fps = static_cast<double>(frames.load() - f0) / wall;
            };
            measure(idle_percent, idle_fps);
            // Renders start with the next frame: a pointer move over the window brings one.
            render.store(true);
            client.move_pointer(700, 500);
            std::this_thread::sleep_for(300ms);
            const long r0 = renders.load();
            measure(busy_percent, busy_fps);
            busy_renders = renders.load() - r0;
            stop_render.store(true);
        }
        client.request_close(win);
    });
    const auto error = runner::run_workbench(temp_paths(dir), probe);
    meter.join();
    ASSERT_FALSE(error) << *error;
    ASSERT_TRUE(loaded.load());
    std::printf("idle, photo loaded, Settings open: %.2f %% of one core, %.2f frames a second\n", idle_percent,
                idle_fps);
    std::printf("renders running: %.1f %% of one core (worker included), %.1f frames a second, %ld renders\n",
                busy_percent, busy_fps, busy_renders);
    EXPECT_LE(idle_percent, IDLE_LIMIT_PERCENT);
    // Only the periodic UI-state save wakes it: one frame every two seconds.
    EXPECT_LE(idle_fps, 1.0);
    EXPECT_GT(busy_renders, 0);
}

// ------------------------------------------------------------ the sizing sliders

// Identity of the UI-state file's content: its inode and time change with every (atomic) write.
std::string file_stamp(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return "none";
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_size);
}

// Drives the View menu with a real pointer, one step a frame.
struct MenuDriver {
    XClient& client;
    ui::Recorder& rec;
    int step = 0;
    int waited = 0;
    // Opens the View menu; true once it shows the slider named `slider`.
    bool open_view_menu(float zoom, const char* slider) {
        if (step == 0) {
            const ui::DrawnItem* view = rec.find("View", "button");
            if (!view) return false;
            client.move_pointer(static_cast<int>(view->centre().x * zoom), static_cast<int>(view->centre().y * zoom));
            client.button(true);
            step = 1;
            return false;
        }
        if (step == 1) {
            client.button(false);
            step = 2;
            return false;
        }
        return rec.find(slider, "slider") != nullptr;
    }
};

// The Scale slider dragged with the real pointer: the zoom follows it in one direction (no
// flipping between two zooms), ends with the slider's grab under the pointer, and the UI state
// is written once, when the slider is let go.
TEST(RunnerSizing, ScaleSliderFollowsThePointerAndWritesOnceWhenLetGo) {
    InProcessDisplay d;
    ASSERT_TRUE(d.x.running()) << d.x.failure();
    XClient client(d.x.display());
    ASSERT_TRUE(client.connected());
    TempDir dir;
    const AppPaths paths = temp_paths(dir);
    ui::Recorder rec;
    MenuDriver menu{client, rec};
    struct {
        int phase = 0, moves = 0, after = 0, px = 0, py = 0;
        std::vector<float> held;
        int writes_held = 0, writes_after = 0;
        std::string stamp;
        float final_zoom = 0;
        ImVec2 slider_min{}, slider_max{};
        RgbaImage pixels;
        bool failed = false;
    } st;
    runner::RunProbe probe;
    probe.continuous = true;
    probe.recorder = &rec;
    probe.started = [](TazuApp& app) {
        app.settings_window_open = false;  // no periodic saves
        app.help_window_open = false;
    };
    Watchdog dog(300s);
    probe.frame_drawn = [&](TazuApp& app, long frame) {
        const std::string stamp = file_stamp(paths.ui_state());
        const bool written = stamp != st.stamp;
        st.stamp = stamp;
        const float zoom = app.interface_zoom_factor;
        if (frame < 3) return true;
        switch (st.phase) {
            case 0: {
                if (!menu.open_view_menu(zoom, "Scale")) return ++menu.waited < 600;
                const ui::DrawnItem* s = rec.find("Scale", "slider");
                // A fifth of the way along the slider's frame.
                st.px = static_cast<int>((s->min.x + 0.2f * (s->max.x - s->min.x)) * zoom);
                st.py = static_cast<int>(s->centre().y * zoom);
                client.move_pointer(st.px, st.py);
                st.phase = 1;
                return true;
            }
            case 1:
                client.button(true);
                st.phase = 2;
                return true;
            case 2:
                st.held.push_back(zoom);
                st.writes_held += written;
                if (st.moves++ < 30) {
                    st.px += 10;
                    client.move_pointer(st.px, st.py);
                } else {
                    client.button(false);
                    st.phase = 3;
                }
                return true;
            default:
                st.writes_after += written;
                if (++st.after < 30) return true;
                st.final_zoom = zoom;
                if (const ui::DrawnItem* s = rec.find("Scale", "slider")) {
                    st.slider_min = s->min;
                    st.slider_max = s->max;
                }
                st.pixels = runner::read_frame_pixels();
                return false;
        }
    };
    const auto error = runner::run_workbench(paths, probe);
    ASSERT_FALSE(error) << *error;
    ASSERT_EQ(st.phase, 3) << "the View menu did not open";
    ASSERT_GE(st.held.size(), 30u);
    // Up with the pointer, never back.
    for (std::size_t i = 1; i < st.held.size(); ++i) EXPECT_GE(st.held[i], st.held[i - 1]) << i;
    EXPECT_GT(st.held.back(), st.held.front() + 0.2f);
    EXPECT_EQ(st.final_zoom, st.held.back());
    EXPECT_EQ(st.writes_held, 0);
    EXPECT_EQ(st.writes_after, 1);
    EXPECT_EQ(load_ui_state(paths.ui_state()).value->interface_zoom_factor, st.final_zoom);

    // The slider's grab (the toolkit's blue) lies under the pointer in the last frame.
    ASSERT_EQ(st.pixels.width, 1560u);
    save_artefact(st.pixels, "scale_slider_let_go.png");
    const int row = static_cast<int>((st.slider_min.y + st.slider_max.y) * 0.5f * st.final_zoom);
    double sum = 0;
    int n = 0;
    for (int x = static_cast<int>(st.slider_min.x * st.final_zoom); x < static_cast<int>(st.slider_max.x * st.final_zoom);
         ++x) {
        const uint8_t* p = &st.pixels.pixels[(static_cast<std::size_t>(row) * st.pixels.width + x) * 4];
        if (std::abs(p[0] - 61) < 25 && std::abs(p[1] - 133) < 25 && std::abs(p[2] - 224) < 25) {
            sum += x;
            ++n;
        }
    }
    ASSERT_GT(n, 0);
    std::printf("zoom %.3f -> %.3f over %zu frames; grab at %.1f px, pointer at %d px\n", st.held.front(),
                st.final_zoom, st.held.size(), sum / n, st.px);
    EXPECT_NEAR(sum / n, st.px, 4.0);
}

// The Font slider swept over its range ten times: the font atlas keeps only the sizes in use,
// so resident memory stays near where it started.
TEST(RunnerSizing, FontSliderSweepsKeepMemoryNearItsStart) {
    tune_process_allocator();  // as the program's entry point does
    InProcessDisplay d;
    ASSERT_TRUE(d.x.running()) << d.x.failure();
    XClient client(d.x.display());
    ASSERT_TRUE(client.connected());
    TempDir dir;
    ui::Recorder rec;
    MenuDriver menu{client, rec};
#if defined(__SANITIZE_ADDRESS__)
    // Only the plain build can bound resident memory, and that bound is what needs many sweeps.
    constexpr int SWEEPS = 2, STEPS = 12;
#else
    constexpr int SWEEPS = 10, STEPS = 12;
#endif
    struct {
        int phase = 0, step = 0, sweep = 0;
        int x0 = 0, x1 = 0, y = 0;
        std::size_t start = 0, peak = 0, end = 0;
        float lowest = 100, highest = 0;
    } st;
    runner::RunProbe probe;
    probe.continuous = true;
    probe.recorder = &rec;
    probe.started = [](TazuApp& app) {
        app.settings_window_open = false;
        app.help_window_open = false;
    };
    Watchdog dog(500s);
    probe.after_frame = [&](TazuApp& app, long frame) {
        if (frame < 3) return true;
        if (st.phase > 0) st.peak = std::max(st.peak, process_resident_bytes());
        switch (st.phase) {
            case 0: {
                if (!menu.open_view_menu(app.interface_zoom_factor, "Font")) return ++menu.waited < 600;
                const ui::DrawnItem* s = rec.find("Font", "slider");
                st.x0 = static_cast<int>(s->min.x) - 10;
                st.x1 = static_cast<int>(s->max.x) + 10;
                st.y = static_cast<int>(s->centre().y);
                client.move_pointer(static_cast<int>(s->min.x) + 2, st.y);
                st.phase = 1;
                return true;
            }
            case 1:
                st.start = st.peak = process_resident_bytes();
                client.button(true);
                st.phase = 2;
                return true;
            case 2: {
                st.lowest = std::min(st.lowest, app.floating_panel_font_size);
                st.highest = std::max(st.highest, app.floating_panel_font_size);
                // Right and back again; each sweep lands on other sizes than the last.
                const int i = st.step++;
                const double t = i < STEPS ? double(i) / STEPS : double(2 * STEPS - i) / STEPS;
                const int x = st.x0 + static_cast<int>(t * (st.x1 - st.x0)) + st.sweep * 3;
                client.move_pointer(x, st.y);
                if (st.step == 2 * STEPS + 1) {
                    st.step = 0;
                    if (++st.sweep == SWEEPS) {
                        client.button(false);
                        st.phase = 3;
                    }
                }
                return true;
            }
            default:
                st.end = process_resident_bytes();
                return ++st.phase < 10;
        }
    };
    const auto error = runner::run_workbench(temp_paths(dir), probe);
    ASSERT_FALSE(error) << *error;
    ASSERT_GE(st.phase, 3) << "the View menu did not open";
    const double mib = 1024.0 * 1024.0;
    std::printf("font sweeps %.1f..%.1f pt: resident %.1f MiB at the start, %.1f MiB at most, %.1f MiB at the end\n",
                st.lowest, st.highest, st.start / mib, st.peak / mib, st.end / mib);
    EXPECT_LE(st.lowest, 11.5f);
    EXPECT_GE(st.highest, 25.5f);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer holds freed blocks in its quarantine: resident memory says nothing there.
    GTEST_SKIP() << "resident memory is not bounded under the address sanitizer";
#endif
    EXPECT_LE(static_cast<double>(st.peak) - static_cast<double>(st.start), 30.0 * 1024 * 1024);
}

// ------------------------------------------------------------ the zoom changed while the program runs

// The runner in this process, drawing every frame, while `drive` acts on its windows from
// another thread through the X server; the zoom is set when `drive` asks for it.
struct ZoomRun {
    InProcessDisplay d;
    TempDir dir;
    std::atomic<float> zoom_wanted{0.0f};
    std::atomic<long> frames_at_zoom{0};
    std::atomic<bool> done{false};

    // Sets the zoom as the View menu does and waits until frames are drawn with it.
    bool zoom_to(float z) {
        frames_at_zoom.store(0);
        zoom_wanted.store(z);
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (frames_at_zoom.load() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        return frames_at_zoom.load() >= 3;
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
// the user gave it) and its minimum stay, so its pixels grow with the zoom.
TEST(RunnerZoom, OpenWindowKeepsItsSizeAndMinimumInPointsAcrossAZoomChange) {
    ZoomRun r;
    ASSERT_TRUE(r.d.x.running()) << r.d.x.failure();
    std::optional<TopWindow> after;
    std::optional<std::pair<int, int>> min_before, min_after;
    r.run([&](XClient& c) {
        const unsigned long settings = c.wait_for_window("Settings", 60s);
        if (!settings) return;
        min_before = c.min_size(settings);
        c.resize_window(settings, 800, 650);
        if (!r.zoom_to(1.75f)) return;
        // 800 x 650 points at 1.75 pixels a point.
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            after = c.find_window("Settings");
            if (after && after->width == 1400 && after->height == 1138) break;
            std::this_thread::sleep_for(50ms);
        }
        min_after = c.min_size(settings);
    });
    ASSERT_TRUE(after);
    EXPECT_EQ(after->width, 1400);
    EXPECT_EQ(after->height, 1138);
    EXPECT_EQ(min_before, (std::pair<int, int>{500, 400}));
    EXPECT_EQ(min_after, (std::pair<int, int>{875, 700}));
}

// ------------------------------------------------------------ keys typed into a Settings field

// An item as the last frame drew it (of the Settings window unless told), passed to the
// driving thread.
struct SeenItem {
    std::mutex m;
    std::optional<ui::DrawnItem> item;
    void note(const ui::Recorder& r, std::string_view text, std::string_view kind,
              std::string_view window = ui::NATIVE_WINDOW_PANEL) {
        for (const ui::DrawnItem& it : r.items)
            if (it.text == text && it.kind == kind && it.window.starts_with(window)) {
                const std::lock_guard lock(m);
                item = it;
                return;
            }
    }
    std::optional<ui::DrawnItem> get() {
        const std::lock_guard lock(m);
        return item;
    }
    // Waits until the item is drawn and passes `ok`.
    template <class Ok>
    std::optional<ui::DrawnItem> wait(Ok&& ok, std::chrono::seconds limit) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (auto it = get(); it && ok(*it)) return it;
            std::this_thread::sleep_for(20ms);
        }
        return get();
    }
};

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

// ------------------------------------------------------------ a window destroyed by another client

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
        if (app.render_busy) busy.store(true);
        // One job after another, so one is always running.
        if (!app.render_busy && app.source_rgba) {
            app.queue_render_job("Updating ANSI preview");
            jobs.fetch_add(1);
        }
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

// Closed while a long job runs: every window leaves the screen at once, before the worker has
// finished the job and the runner ends (the main window still exists, hidden, meanwhile).
TEST(RunnerFaults, ClosedWhileAJobRunsHidesEveryWindowBeforeTheWorkerEnds) {
    InProcessDisplay d;
    ASSERT_TRUE(d.x.running()) << d.x.failure();
    TempDir dir;
    std::atomic<bool> loaded{false}, busy{false}, returned{false};
    runner::RunProbe probe;
    probe.started = [](TazuApp& app) {
        app.settings_window_open = true;
        app.load_source_path(ASTRONAUT, "Loaded");
    };
    probe.after_frame = [&](TazuApp& app, long) {
        if (!loaded.load() && app.processed_rgba && !app.render_busy) {
            loaded.store(true);
            // A job of many cells, still running when the window is closed.
            app.current_settings.auto_rows = false;
            app.current_settings.columns = 600;
            app.current_settings.rows = 600;
            app.queue_render_job("Updating ANSI preview");
        }
        if (loaded.load() && app.render_busy) busy.store(true);
        return true;
    };
    bool hidden_while_running = false, settings_hidden = false;
    std::thread driver([&] {
        XClient c(d.x.display());
        const unsigned long main = c.wait_for_window("tazuKelvaron", 60s);
        const unsigned long settings = c.wait_for_window("Settings", 60s);
        if (!main || !settings || !wait_for(busy, 60s)) return;
        c.request_close(main);
        for (auto end = std::chrono::steady_clock::now() + 60s;
             c.viewable(main) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(5ms);
        hidden_while_running = !c.viewable(main) && c.exists(main) && !returned.load();
        settings_hidden = !c.viewable(settings);
    });
    Watchdog dog(240s);
    const auto error = runner::run_workbench(temp_paths(dir), probe);
    returned.store(true);
    driver.join();
    EXPECT_FALSE(error);
    EXPECT_TRUE(hidden_while_running);
    EXPECT_TRUE(settings_hidden);
}

// ------------------------------------------------------------ the end of a GTK dialog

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
