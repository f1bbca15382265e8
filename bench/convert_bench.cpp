// Whole conversions on real photographs, at one thread and at all threads.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"
#include <tbb/global_control.h>
#include <tbb/info.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "effects/post_render.hpp"
#include "engine/driver.hpp"
#include "engine/fonts.hpp"
#include "engine/geometry.hpp"
#include "settings/presets.hpp"
#include "settings/profiles.hpp"

namespace {

using namespace tazu;

// A decoded source image: width, height and tightly packed RGBA bytes, four per pixel, row by row.
struct Photo {
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;
};

// Loads a photo by file name on the first request and keeps it for the rest of the program.
// Returned references stay valid because std::map never moves its elements when new ones are
// inserted.
const Photo& photo(const char* name) {
    static std::map<std::string, Photo> cache;
    auto it = cache.find(name);
    if (it != cache.end()) return it->second;
    Photo p;
    const std::string path = std::string("/usr/lib/python3/dist-packages/skimage/data/") + name;
    int w = 0, h = 0, n = 0;
    // Asking for 4 channels makes the buffer w * h * 4 bytes whatever the file holds. A null
    // return, for a missing or unreadable file, takes the generated-picture branch.
    if (unsigned char* data = stbi_load(path.c_str(), &w, &h, &n, 4)) {
        p.w = uint32_t(w);
        p.h = uint32_t(h);
        p.rgba.assign(data, data + std::size_t(w) * h * 4);
        stbi_image_free(data);
    } else {
        // Without the sample photos: a generated picture of the same size class.
        p.w = p.h = 1024;
        // A fixed pattern, so runs without the photos remain comparable with each other. For
        // example, the pixel at x = 5, y = 3 gets R = 5 ^ 3 = 6, G = (15 + 3) >> 2 = 4 and B = 3.
        p.rgba.resize(std::size_t(p.w) * p.h * 4);
        for (uint32_t y = 0; y < p.h; ++y)
            for (uint32_t x = 0; x < p.w; ++x) {
                uint8_t* q = &p.rgba[4 * (std::size_t(y) * p.w + x)];
                q[0] = uint8_t(x ^ y);
                q[1] = uint8_t((x * 3 + y) >> 2);
                q[2] = uint8_t(y);
                q[3] = 255;
            }
    }
    // The entry is keyed by the requested name even when the picture was generated, so the
    // fallback is built only once per name.
    return cache.emplace(name, std::move(p)).first->second;
}

// Baseline settings: 80 columns with iCE colours and 256 colours off. Each benchmark copies these
// and changes only what it measures.
ConversionSettings startup() {
    ConversionSettings s;
    s.columns = 80;
    s.use_ice = false;
    s.use_ansi_256 = false;
    return s;
}

// Arg 0 means TBB's default concurrency; any other value is used as the thread count itself.
std::size_t threads_for(int64_t arg) {
    return arg == 0 ? tbb::info::default_concurrency() : std::size_t(arg);
}

void run(benchmark::State& state, const char* file, const OutputProfile& profile, const ConversionSettings& s,
         SharedFontBank font = nullptr) {
    const Photo& p = photo(file);
    // The parallelism cap holds while gc lives, which covers every iteration of this run. It is
    // lifted when run returns.
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads_for(state.range(0)));
    std::size_t cells = 0;
    for (auto _ : state) {
        auto grid = render_preview_from_rgba(profile, s, p.w, p.h, p.rgba, font);
        // A null grid counts as 0 cells. cells keeps the value from the last iteration for the
        // counter.
        cells = grid ? grid->cells.size() : 0;
        benchmark::DoNotOptimize(grid);
    }
    state.counters["cells"] = double(cells);
    state.counters["threads"] = double(threads_for(state.range(0)));
}

// These are bound to fixed positions in OUTPUT_PROFILES. If that table is reordered, each
// benchmark measures a different profile.
const OutputProfile& DOS = OUTPUT_PROFILES[0];
const OutputProfile& ANSI256 = OUTPUT_PROFILES[2];
const OutputProfile& XBIN = OUTPUT_PROFILES[4];

void Mode1_80cols(benchmark::State& st) { run(st, "astronaut.png", DOS, startup()); }
void Mode1_160cols_retina(benchmark::State& st) {
    ConversionSettings s = startup();
    s.columns = 160;
    run(st, "retina.jpg", DOS, s);
}
void Mode2(benchmark::State& st) {
    ConversionSettings s = startup();
    s.mode = AnsiConversionMode::CoverageRamp;
    s.columns = 160;
    run(st, "coffee.png", DOS, s);
}
void Mode3(benchmark::State& st) {
    ConversionSettings s = startup();
    s.mode = AnsiConversionMode::ReservedMode3;
    s.columns = 160;
    run(st, "coffee.png", DOS, s);
}
void Mode4_builtin(benchmark::State& st) {
    ConversionSettings s = startup();
    s.mode = AnsiConversionMode::XbinFont;
    s.columns = 160;
    run(st, "astronaut.png", XBIN, s);
}
void Mode4_user_font(benchmark::State& st) {
    ConversionSettings s = startup();
    s.mode = AnsiConversionMode::XbinFont;
    s.columns = 160;
    // The font bank is built once per benchmark run, outside the timed loop. Mode4_builtin passes
    // nullptr instead, so the two rows differ only in the font source.
    run(st, "astronaut.png", XBIN, s, std::make_shared<const FontBank>(cp437_font_8x16()));
}
void Ansi256_Ciede2000(benchmark::State& st) {
    ConversionSettings s = startup();
    s.columns = 160;
    s.geometric_scan.color_metric = ColorMetric::Ciede2000;
    run(st, "astronaut.png", ANSI256, s);
}
void ToonFace_500x500(benchmark::State& st) {
    ConversionSettings s = startup();
    s.columns = 500;
    s.auto_rows = false;
    s.rows = 500;
    // The toon_face cleanup runs inside every timed conversion here. ToonFace_cleanup_only times
    // the cleanup by itself.
    s.post_render = post_render_settings_from_preset("toon_face");
    run(st, "retina.jpg", DOS, s);
}
// The cleanup alone on a 500 x 500 grid (single-threaded by design).
void ToonFace_cleanup_only(benchmark::State& st) {
    ConversionSettings s = startup();
    s.columns = 500;
    s.auto_rows = false;
    s.rows = 500;
    const Photo& p = photo("retina.jpg");
    // The base grid is rendered once, untimed, before post_render is set, so it holds the
    // conversion without the cleanup.
    const PreviewGrid base = *render_preview_from_rgba(DOS, s, p.w, p.h, p.rgba);
    s.post_render = post_render_settings_from_preset("toon_face");
    for (auto _ : st) {
        // Each iteration copies the base grid so every pass starts from the same unprocessed
        // cells. The copy is part of the measured time.
        PreviewGrid g = base;
        apply_post_render(DOS.color_depth, DOS.background_depth, s, g);
        benchmark::DoNotOptimize(g);
    }
}

// The serial part of every conversion: the summed-area tables of the source.
void RgbaSums_retina(benchmark::State& st) {
    const Photo& p = photo("retina.jpg");
    for (auto _ : st) {
        // The tables are rebuilt with their default selection in every iteration. No parallelism
        // cap is set here.
        RgbaSums sums(p.w, p.h, p.rgba);
        benchmark::DoNotOptimize(sums);
    }
}

// The table of all pixels only, as Modes 1, 2 and 4 build it, at one thread and at all threads.
void RgbaSums_retina_all_pixels(benchmark::State& st) {
    const Photo& p = photo("retina.jpg");
    // The same thread cap as in run, taken from Arg 1 or Arg 0.
    tbb::global_control gc(tbb::global_control::max_allowed_parallelism, threads_for(st.range(0)));
    for (auto _ : st) {
        RgbaSums sums(p.w, p.h, p.rgba, SumTables::All);
        benchmark::DoNotOptimize(sums);
    }
}

// Arg 1 = one thread, 0 = all threads.
BENCHMARK(Mode1_80cols)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Mode1_160cols_retina)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Mode2)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Mode3)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Mode4_builtin)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Mode4_user_font)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Ansi256_Ciede2000)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ToonFace_500x500)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// This benchmark has no Arg, so it never reads state.range(0).
BENCHMARK(RgbaSums_retina)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RgbaSums_retina_all_pixels)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
// This benchmark has no Arg and no thread cap, so it runs under TBB's default parallelism.
BENCHMARK(ToonFace_cleanup_only)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TAZU_BENCHMARK_MAIN()
