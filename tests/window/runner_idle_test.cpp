// The runner and the real program when nothing happens: the processor time they take, and the
// frames they draw, with and without a photo loaded.
#include <gtest/gtest.h>

#include "runner_harness.hpp"

namespace tazu {
namespace {

using namespace tazu::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

double share_of_a_core(double cpu_seconds, double wall_seconds) { return cpu_seconds / wall_seconds * 100.0; }

constexpr double MEASURE_SECONDS = 5.0;
constexpr double IDLE_LIMIT_PERCENT = 2.0;


TEST(RunnerIdle, RealProgramWithoutAnImageSleeps) {
    RunningProgram run(ui_state_json(false, false));
    ASSERT_TRUE(run.ok()) << run.failure();
    const pid_t pid = run.pid;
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
    EXPECT_EQ(run.close_and_wait(), 0) << run.program.err();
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

}  // namespace
}  // namespace tazu
