// One full render job as the user sees it: decode a 1411x1411 photo, then the
// worker's pre-render colours, effects, source steps, conversion and raster; and the
// decode and the source steps on their own.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app_state.hpp"
#include "app/image_loading.hpp"
#include "effects/source_steps.hpp"
#include "settings/records.hpp"

namespace {

const std::filesystem::path PHOTO = "/usr/lib/python3/dist-packages/skimage/data/retina.jpg";

void run_job(tazu::TazuApp& app) {
    app.load_source_path(PHOTO, "Loaded");
    while (app.render_busy) {
        app.drain_render_events();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

void BM_FullJobRetina(benchmark::State& state) {
    const auto base = std::filesystem::temp_directory_path() / "tazu_job_bench";
    tazu::TazuApp app({}, tazu::AppPaths{base, base / "legacy"});
    app.current_settings.columns = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) run_job(app);
    if (app.status_text.find("complete") == std::string::npos) state.SkipWithError(app.status_text.c_str());
    state.SetLabel(std::to_string(app.preview_grid.columns) + "x" + std::to_string(app.preview_grid.rows) + " cells");
}
BENCHMARK(BM_FullJobRetina)->Arg(80)->Arg(160)->Unit(benchmark::kMillisecond)->UseRealTime();

// The worker's part of a fresh job alone (the image already decoded): each job gets the pixels
// as a new source, so no kept stage output or cell grid can serve it.
void BM_WorkerJobRetina(benchmark::State& state) {
    const auto base = std::filesystem::temp_directory_path() / "tazu_job_bench";
    tazu::TazuApp app({}, tazu::AppPaths{base, base / "legacy"});
    app.current_settings.columns = static_cast<uint64_t>(state.range(0));
    run_job(app);
    for (auto _ : state) {
        state.PauseTiming();
        app.source_rgba = std::make_shared<const std::vector<uint8_t>>(*app.source_rgba);
        state.ResumeTiming();
        app.queue_render_job("Updating ANSI preview");
        while (app.render_busy) {
            app.drain_render_events();
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
}
BENCHMARK(BM_WorkerJobRetina)->Arg(80)->Arg(160)->Unit(benchmark::kMillisecond)->UseRealTime();

// A columns change with the photo already processed: the kept stage outputs are reused, so the
// job is the conversion, cleanup and raster. Alternates between N and N - 1 columns.
void BM_ColumnsChangeRetina(benchmark::State& state) {
    const auto base = std::filesystem::temp_directory_path() / "tazu_job_bench";
    tazu::TazuApp app({}, tazu::AppPaths{base, base / "legacy"});
    const uint64_t columns = static_cast<uint64_t>(state.range(0));
    app.current_settings.columns = columns;
    run_job(app);
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        app.current_settings.columns = flip ? columns - 1 : columns;
        app.queue_render_job("Applying conversion controls");
        while (app.render_busy) {
            app.drain_render_events();
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    if (app.status_text.find("complete") == std::string::npos) state.SkipWithError(app.status_text.c_str());
}
BENCHMARK(BM_ColumnsChangeRetina)->Arg(80)->Arg(160)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parts of a job on their own: decoding the photo, and the source steps (edge outline,
// enhance, artistic mode) with the start-up settings on a copy of it.
void BM_DecodeRetina(benchmark::State& state) {
    for (auto _ : state) {
        tazu::DecodeResult d = tazu::decode_image_file(PHOTO);
        if (!d.image) state.SkipWithError(d.error.c_str());
        benchmark::DoNotOptimize(d.image->rgba.data());
    }
}
BENCHMARK(BM_DecodeRetina)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SourceStepsRetina(benchmark::State& state) {
    const tazu::DecodeResult d = tazu::decode_image_file(PHOTO);
    if (!d.image) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    const tazu::GeometricScanSettings scan;
    std::vector<uint8_t> work(d.image->rgba.size());
    for (auto _ : state) {
        work = d.image->rgba;
        tazu::apply_edge_outline(d.image->width, d.image->height, work, scan);
        tazu::apply_edge_enhance(d.image->width, d.image->height, work, scan);
        tazu::apply_artistic_mode(d.image->width, d.image->height, work, scan);
        benchmark::DoNotOptimize(work.data());
    }
}
BENCHMARK(BM_SourceStepsRetina)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TAZU_BENCHMARK_MAIN()
