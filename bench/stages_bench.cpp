// The image stages on retina.jpg (1411 x 1411) at 1 and 8 threads: the source steps with
// their defaults and each artistic mode, and the colour and effects stages with one
// slider of each settings section moved. Each iteration runs the stage in place on a warm
// copy of the photo (the copy is not timed).
//
// Counters: cpu_ns_px is the process CPU time (all threads) per source pixel, wall_ns_px
// the wall time per pixel; compare the 1- and 8-thread rows of a case for its scaling.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "app/image_loading.hpp"
#include "effects/color_stage.hpp"
#include "effects/effects_stage.hpp"
#include "effects/source_steps.hpp"
#include "settings/records.hpp"

namespace {

// Fixed system path of the test photo; if it does not decode, photo() returns null and every case
// skips.
const std::filesystem::path PHOTO = "/usr/lib/python3/dist-packages/skimage/data/retina.jpg";

// Decodes on the first call only, into a function-local static, and hands out a pointer into it
// from then on, so the decode never lands in a timed iteration.
const tazu::DecodedImage* photo() {
    static const tazu::DecodeResult d = tazu::decode_image_file(PHOTO);
    return d.image ? &*d.image : nullptr;
}

using StageFn = std::function<void(std::size_t, std::size_t, std::span<uint8_t>)>;

// Copies default settings with one field changed by set into the returned closure, so each
// registered case carries its own settings and runs only apply_pre_render_color_space.
StageFn colour(void (*set)(tazu::PreRenderColorSettings&)) {
    tazu::PreRenderColorSettings s;
    set(s);
    return [s](std::size_t w, std::size_t h, std::span<uint8_t> px) { tazu::apply_pre_render_color_space(w, h, px, s); };
}

// Same shape as colour, for apply_pre_render_effects.
StageFn effects(void (*set)(tazu::PreRenderEffectsSettings&)) {
    tazu::PreRenderEffectsSettings s;
    set(s);
    return [s](std::size_t w, std::size_t h, std::span<uint8_t> px) { tazu::apply_pre_render_effects(w, h, px, s); };
}

// The three source steps in the worker's order.
StageFn steps(void (*set)(tazu::GeometricScanSettings&)) {
    tazu::GeometricScanSettings s;
    set(s);
    // All three steps edit the same buffer in turn, so each one sees the previous one's output.
    return [s](std::size_t w, std::size_t h, std::span<uint8_t> px) {
        tazu::apply_edge_outline(w, h, px, s);
        tazu::apply_edge_enhance(w, h, px, s);
        tazu::apply_artistic_mode(w, h, px, s);
    };
}

// Adds up CPU time over every thread in the process, so with 8 threads busy it grows faster than
// wall time.
double process_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

double wall_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

void run_stage(benchmark::State& state, const StageFn& stage) {
    const tazu::DecodedImage* img = photo();
    if (!img) {
        state.SkipWithError("retina.jpg did not decode");
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    // Caps TBB's parallelism for this case only; the cap lasts until gc is destroyed when the
    // function returns.
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads);
    // Sized once here, so the copy in each iteration only overwrites and never allocates.
    std::vector<uint8_t> work = img->rgba;
    double cpu = 0.0, wall = 0.0;
    for (auto _ : state) {
        // The stage edits work in place, so restoring the original pixels each time gives every
        // iteration the same input.
        state.PauseTiming();
        std::copy(img->rgba.begin(), img->rgba.end(), work.begin());
        state.ResumeTiming();
        // These timers wrap only the stage call and feed the per-pixel counters, apart from the
        // library's own paused and resumed timing.
        const double c0 = process_cpu_ns(), w0 = wall_ns();
        stage(img->width, img->height, work);
        cpu += process_cpu_ns() - c0;
        wall += wall_ns() - w0;
        benchmark::DoNotOptimize(work.data());
    }
    // Total pixels processed: at 1411 x 1411 that is 1,990,921 per iteration, multiplied by the
    // iteration count.
    const double px = static_cast<double>(state.iterations()) * static_cast<double>(img->width * img->height);
    state.counters["cpu_ns_px"] = cpu / px;
    state.counters["wall_ns_px"] = wall / px;
}

// Each case appears as BM_Stage/<name>/threads:1 and BM_Stage/<name>/threads:8, and the lambda
// keeps its own copy of stage.
void register_stage(const std::string& name, StageFn stage) {
    benchmark::RegisterBenchmark(("BM_Stage/" + name).c_str(),
                                 [stage](benchmark::State& st) { run_stage(st, stage); })
        ->ArgName("threads")
        ->Arg(1)
        ->Arg(8)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MeasureProcessCPUTime();
}

// One slider of each settings section (the value a user might drag it to), and the
// source steps with their defaults (the XDoG outline) and each artistic mode.
void register_all() {
    using tazu::ArtisticMode;
    using tazu::EdgeMode;
    // An empty setter keeps every default, including the default edge mode.
    register_stage("steps_default_outline", steps([](auto&) {}));
    // Setting edge mode to None keeps the default outline out of this and the next artistic cases,
    // so only the named step adds work.
    register_stage("steps_edge_enhance", steps([](auto& s) { s.edge_mode = EdgeMode::None, s.edge_enhance = 0.5f; }));
    register_stage("steps_logo_text", steps([](auto& s) { s.edge_mode = EdgeMode::None, s.artistic_mode = ArtisticMode::LogoText; }));
    register_stage("steps_scene", steps([](auto& s) { s.edge_mode = EdgeMode::None, s.artistic_mode = ArtisticMode::Scene; }));
    register_stage("steps_line_art", steps([](auto& s) { s.edge_mode = EdgeMode::None, s.artistic_mode = ArtisticMode::LineArt; }));
    register_stage("steps_photo_dither", steps([](auto& s) {
                       s.edge_mode = EdgeMode::None, s.artistic_mode = ArtisticMode::Photo, s.use_artistic_dithering = true;
                   }));
    register_stage("steps_sobel_outline", steps([](auto& s) { s.edge_mode = EdgeMode::Sobel; }));
    register_stage("steps_laplacian_outline", steps([](auto& s) { s.edge_mode = EdgeMode::Laplacian; }));

    // Each colour and effects case moves a single field away from its default, leaving the rest of
    // its section at default values.
    register_stage("colour_saturation", colour([](auto& s) { s.saturation = 1.5f; }));
    register_stage("colour_red_gain", colour([](auto& s) { s.red_gain = 1.2f; }));
    register_stage("colour_contrast", colour([](auto& s) { s.contrast = 1.3f; }));
    register_stage("colour_gamma", colour([](auto& s) { s.gamma = 1.4f; }));
    register_stage("colour_vibrance", colour([](auto& s) { s.vibrance = 0.5f; }));
    register_stage("colour_sepia", colour([](auto& s) { s.sepia = 0.5f; }));
    register_stage("colour_replace", colour([](auto& s) { s.color_replace_enabled = true; }));
    register_stage("colour_temperature", colour([](auto& s) { s.white_balance_temperature = 0.3f; }));
    register_stage("colour_shadows_amount", colour([](auto& s) { s.shadows_amount = 0.4f; }));

    register_stage("effects_vignette", effects([](auto& s) { s.vignette = 0.5f; }));
    register_stage("effects_gaussian_blur", effects([](auto& s) { s.gaussian_blur = 0.3f; }));
    register_stage("effects_sharpen", effects([](auto& s) { s.sharpen = 0.5f; }));
    register_stage("effects_stipple", effects([](auto& s) { s.stipple = 0.5f; }));
    register_stage("effects_noise", effects([](auto& s) { s.noise = 0.3f; }));
    register_stage("effects_look_golden", effects([](auto& s) {
                       s.color_look = tazu::ColorLookPreset::Golden, s.color_look_strength = 0.7f;
                   }));
    register_stage("effects_exposure", effects([](auto& s) { s.tone_exposure = 0.2f; }));
    register_stage("effects_dilation", effects([](auto& s) {
                       s.morphology = tazu::MorphologyMode::Dilation, s.morphology_radius = 2;
                   }));
}

// Registration runs during static initialisation, before TAZU_BENCHMARK_MAIN starts and runs the
// registered cases.
const bool registered = (register_all(), true);

}  // namespace

TAZU_BENCHMARK_MAIN()
