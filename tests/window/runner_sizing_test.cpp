// The View menu's sizing sliders under a real pointer: the Scale slider's zoom and its one
// UI-state write, and the Font slider's memory.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cmath>

#include "app/allocator.hpp"
#include "app/persist.hpp"
#include "runner_harness.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

// What the process's allocator has handed out and not had back (the atlas, the GL driver's
// copies of its texture). Resident memory is no measure here: the heap lies in huge pages, and
// how many of them a run touches, or the kernel fills in behind it, changes from run to run.
std::size_t heap_in_use_bytes() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// The Font slider swept over its range ten times: the font atlas keeps only the sizes in use,
// so the memory in use stays near where it started.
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
    // Only the plain build can bound the memory in use, and that bound is what needs many sweeps.
    constexpr int SWEEPS = 2, STEPS = 12;
#else
    constexpr int SWEEPS = 10, STEPS = 12;
#endif
    struct {
        int phase = 0, step = 0, sweep = 0;
        int x0 = 0, x1 = 0, y = 0;
        std::size_t start = 0, peak = 0, end = 0;  // in use
        std::size_t rss_start = 0, rss_peak = 0;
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
        if (st.phase > 0) {
            st.peak = std::max(st.peak, heap_in_use_bytes());
            st.rss_peak = std::max(st.rss_peak, process_resident_bytes());
        }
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
                st.start = st.peak = heap_in_use_bytes();
                st.rss_start = st.rss_peak = process_resident_bytes();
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
                st.end = heap_in_use_bytes();
                return ++st.phase < 10;
        }
    };
    const auto error = runner::run_workbench(temp_paths(dir), probe);
    ASSERT_FALSE(error) << *error;
    ASSERT_GE(st.phase, 3) << "the View menu did not open";
    const double mib = 1024.0 * 1024.0;
    std::printf("font sweeps %.1f..%.1f pt: in use %.1f MiB at the start, %.1f MiB at most, %.1f MiB at the end; "
                "resident %.1f MiB, at most %.1f MiB\n",
                st.lowest, st.highest, st.start / mib, st.peak / mib, st.end / mib, st.rss_start / mib,
                st.rss_peak / mib);
    EXPECT_LE(st.lowest, 11.5f);
    EXPECT_GE(st.highest, 25.5f);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's own allocator hands the blocks out there, and holds freed ones in its quarantine.
    GTEST_SKIP() << "memory in use is not bounded under the address sanitizer";
#endif
    EXPECT_LE(static_cast<double>(st.peak) - static_cast<double>(st.start), 30.0 * 1024 * 1024);
}

}  // namespace
}  // namespace tazu
