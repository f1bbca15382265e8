// The re-render after one settings change, as the interface sees it: from the change queued
// (TazuApp::queue_render_job after editing current_settings) to its result installed by
// drain_render_events. Retina (1411 x 1411) at 160 columns, one change of each stage family,
// at 1 thread and at 8.
//
// Each benchmark first renders the photo fresh and makes three untimed changes, as a slider drag
// would, then times each change on its own. Sliders move to a new value at every change, so no
// kept result can answer one; the other settings toggle between two values. Counters:
//   median_ms, min_ms, max_ms  wall time per change
//   cpu_ms                     process CPU time (every thread) per change, median
//   image_stages               image stages run per change (colour, effects, source steps)
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <tbb/global_control.h>

#include "app/app_state.hpp"
#include "settings/profiles.hpp"

namespace {

const std::filesystem::path PHOTO = "/usr/lib/python3/dist-packages/skimage/data/retina.jpg";

using Clock = std::chrono::steady_clock;

double process_cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// The worker wakes the waiting thread through the port that wakes the interface's frame loop:
// the result is awaited without polling, which would take a core from the pool now and then.
std::counting_semaphore<> woken(0);

void wait_for_result(tazu::TazuApp& app) {
    for (;;) {
        app.drain_render_events();
        if (!app.render_busy) return;
        woken.acquire();
    }
}

// Step i of a change edits the settings for the i-th job after the first render.
struct Change {
    const char* name;
    std::function<void(tazu::TazuApp&)> setup;  // before the first render
    std::function<void(tazu::TazuApp&, int step)> apply;
};

const std::vector<Change>& changes() {
    static const std::vector<Change> list = {
        {"columns", nullptr,
         [](tazu::TazuApp& app, int i) { app.current_settings.columns = i % 2 ? 161 : 160; }},
        {"colour_metric", nullptr,
         [](tazu::TazuApp& app, int i) {
             app.current_settings.geometric_scan.color_metric = i % 2 ? tazu::ColorMetric::Oklab : tazu::ColorMetric::None;
         }},
        {"colour_metric_ciede2000", nullptr,
         [](tazu::TazuApp& app, int i) {
             app.current_settings.geometric_scan.color_metric =
                 i % 2 ? tazu::ColorMetric::Ciede2000 : tazu::ColorMetric::None;
         }},
        {"sampling_method", nullptr,
         [](tazu::TazuApp& app, int i) {
             app.current_settings.geometric_scan.char_detection_method =
                 i % 2 ? tazu::CharDetectionMethod::CenterWeighted : tazu::CharDetectionMethod::Average;
         }},
        {"mode_1_2", nullptr,
         [](tazu::TazuApp& app, int i) {
             app.current_settings.mode = i % 2 ? tazu::AnsiConversionMode::CoverageRamp
                                               : tazu::AnsiConversionMode::GeometricScan;
         }},
        {"clutter_cull", [](tazu::TazuApp& app) { app.current_settings.post_render.enabled = true; },
         [](tazu::TazuApp& app, int i) { app.current_settings.post_render.clutter_cull = 0.3f + 0.004f * float(i); }},
        {"output_profile", nullptr,
         [](tazu::TazuApp& app, int i) { app.set_output_profile_internal(i % 2 ? 2 : 0); }},
        {"output_profile_ice", nullptr,
         [](tazu::TazuApp& app, int i) { app.set_output_profile_internal(i % 2 ? 1 : 0); }},
        {"effects_vignette", nullptr,
         [](tazu::TazuApp& app, int i) {
             app.current_settings.pre_render_effects.vignette = 0.3f + 0.004f * float(i);
         }},
        {"colour_saturation", nullptr,
         [](tazu::TazuApp& app, int i) {
             app.current_settings.pre_render_colors.saturation = 1.1f + 0.004f * float(i);
         }},
    };
    return list;
}

void BM_RerenderRetina(benchmark::State& state, const Change& change, int threads) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
    std::atomic<int> stages_run{0};
    tazu::RenderStages stages = tazu::default_render_stages();
    stages.on_image_stage = [&stages_run](tazu::RenderStages::ImageStage) { stages_run.fetch_add(1); };
    const auto base = std::filesystem::temp_directory_path() / "tazu_rerender_bench";
    tazu::GuiPorts ports;
    ports.wake_gui = [] { woken.release(); };
    tazu::TazuApp app(std::move(ports), tazu::AppPaths{base, base / "legacy"}, std::move(stages));
    app.current_settings.columns = 160;
    if (change.setup) change.setup(app);
    app.load_source_path(PHOTO, "Loaded");
    wait_for_result(app);
    if (app.status_text.find("complete") == std::string::npos) {
        state.SkipWithError(app.status_text.c_str());
        return;
    }
    int step = 0;
    for (; step < 3; ++step) {
        change.apply(app, step);
        app.queue_render_job("Updating ANSI preview");
        wait_for_result(app);
    }

    std::vector<double> wall, cpu;
    stages_run.store(0);
    for (auto _ : state) {
        change.apply(app, step++);
        const double c0 = process_cpu_ms();
        const Clock::time_point t0 = Clock::now();
        app.queue_render_job("Updating ANSI preview");
        wait_for_result(app);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        cpu.push_back(process_cpu_ms() - c0);
        wall.push_back(seconds * 1e3);
        state.SetIterationTime(seconds);
    }
    if (app.status_text.find("complete") == std::string::npos) {
        state.SkipWithError(app.status_text.c_str());
        return;
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["median_ms"] = median(wall);
    state.counters["min_ms"] = wall.empty() ? 0.0 : *std::min_element(wall.begin(), wall.end());
    state.counters["max_ms"] = wall.empty() ? 0.0 : *std::max_element(wall.begin(), wall.end());
    state.counters["cpu_ms"] = median(cpu);
    state.counters["image_stages"] = wall.empty() ? 0.0 : double(stages_run.load()) / double(wall.size());
    state.SetLabel(std::to_string(app.preview_grid.columns) + "x" + std::to_string(app.preview_grid.rows) + " cells");
}

const bool registered = [] {
    for (const Change& c : changes())
        for (int threads : {1, 8})
            benchmark::RegisterBenchmark(
                (std::string("BM_RerenderRetina/") + c.name + "/threads:" + std::to_string(threads)).c_str(),
                [&c, threads](benchmark::State& st) { BM_RerenderRetina(st, c, threads); })
                ->Iterations(21)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace

TAZU_BENCHMARK_MAIN()
