// The colour stage, the effects stage, tone and looks on a 1920x1080 image, and the whole
// pre-conversion chain (colour -> effects -> source steps) with two effect presets.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include "effects/color_stage.hpp"
#include "effects/effects_stage.hpp"
#include "effects/pixels.hpp"
#include "effects/source_steps.hpp"
#include "effects/tone_looks.hpp"
#include "settings/presets.hpp"
#include "settings/num.hpp"
#include "settings/records.hpp"

namespace {

// 1920 * 1080 = 2,073,600 pixels, or 8,294,400 RGBA bytes.
constexpr std::size_t kW = 1920, kH = 1080;

// Smooth colour fields with edges and fine hashed texture, like a photo's mix of flat
// areas and detail.
const std::vector<uint8_t>& test_image() {
    // The image is built once, on the first call, and shared by every benchmark.
    static const std::vector<uint8_t> img = [] {
        std::vector<uint8_t> v(kW * kH * 4);
        for (std::size_t y = 0; y < kH; ++y)
            for (std::size_t x = 0; x < kW; ++x) {
                const float fx = static_cast<float>(x) / kW, fy = static_cast<float>(y) / kH;
                // The same noise value is added to all three channels, which varies brightness
                // more than hue.
                const float n = tazu::pseudo_noise_2d(uint32_t(x), uint32_t(y), 5) * 0.15f;
                // The squared distance from the centre is taken in normalised coordinates, so the
                // disc is stretched to the image's aspect. The centre pixel (960, 540) gives 0 and
                // lies inside.
                const bool disc = (fx - 0.5f) * (fx - 0.5f) + (fy - 0.5f) * (fy - 0.5f) < 0.06f;
                const float r = disc ? 0.85f : 0.5f + 0.4f * std::sin(fx * 9.0f);
                const float g = disc ? 0.3f : fy;
                const float b = disc ? 0.2f : 0.5f + 0.4f * std::cos(fy * 7.0f + fx * 3.0f);
                uint8_t* p = &v[(y * kW + x) * 4];
                // Scaling by 0.85 leaves headroom for the added noise.
                p[0] = tazu::unit_to_byte(r * 0.85f + n);
                p[1] = tazu::unit_to_byte(g * 0.85f + n);
                p[2] = tazu::unit_to_byte(b * 0.85f + n);
                p[3] = 255;
            }
        return v;
    }();
    return img;
}

// Moderate values for several colour controls at once, so that many parts of the colour stage are
// exercised.
tazu::PreRenderColorSettings typical_colors() {
    tazu::PreRenderColorSettings s;
    s.brightness = 0.08f;
    s.contrast = 1.1f;
    s.saturation = 1.15f;
    s.vibrance = 0.25f;
    s.clarity = 0.3f;
    s.clahe_strength = 0.3f;
    s.shadows_amount = 0.2f;
    s.highlights_amount = 0.15f;
    s.soft_clip = 0.2f;
    return s;
}

template <class F>
void run_on_copy(benchmark::State& state, F&& f) {
    const auto& src = test_image();
    std::vector<uint8_t> work(src.size());
    for (auto _ : state) {
        state.PauseTiming();
        work = src;
        state.ResumeTiming();
        f(work);
        benchmark::DoNotOptimize(work.data());
    }
    // Counts pixels, so the report gives pixels per second, at 2,073,600 per iteration.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kW * kH));
}

void BM_ColorStageTypical(benchmark::State& state) {
    const auto s = typical_colors();
    run_on_copy(state, [&](std::vector<uint8_t>& w) { tazu::apply_pre_render_color_space(kW, kH, w, s); });
}
BENCHMARK(BM_ColorStageTypical)->Unit(benchmark::kMillisecond);

void BM_ColorStageQuantize16(benchmark::State& state) {
    tazu::PreRenderColorSettings s;
    // Only quantisation is set. Every other colour control keeps its default.
    s.quantize_colors = 16;
    run_on_copy(state, [&](std::vector<uint8_t>& w) { tazu::apply_pre_render_color_space(kW, kH, w, s); });
}
BENCHMARK(BM_ColorStageQuantize16)->Unit(benchmark::kMillisecond);

void BM_EffectsPreset(benchmark::State& state, const char* id) {
    // The preset is looked up once, outside the timed loop.
    const auto s = tazu::pre_render_effects_settings_from_preset(id);
    run_on_copy(state, [&](std::vector<uint8_t>& w) { tazu::apply_pre_render_effects(kW, kH, w, s); });
}
BENCHMARK_CAPTURE(BM_EffectsPreset, cartoon_clean, "cartoon_clean")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EffectsPreset, halftone_print, "halftone_print")->Unit(benchmark::kMillisecond);

void BM_EffectsKuwahara(benchmark::State& state) {
    tazu::PreRenderEffectsSettings s;
    // The radius is stored as uint8_t, so 255 is the largest value it can take.
    s.kuwahara_radius = static_cast<uint8_t>(state.range(0));
    run_on_copy(state, [&](std::vector<uint8_t>& w) { tazu::apply_pre_render_effects(kW, kH, w, s); });
}
BENCHMARK(BM_EffectsKuwahara)->Arg(3)->Arg(12)->Arg(255)->Unit(benchmark::kMillisecond);

void BM_EffectsMedian(benchmark::State& state) {
    tazu::PreRenderEffectsSettings s;
    s.median_blur_radius = static_cast<uint8_t>(state.range(0));
    run_on_copy(state, [&](std::vector<uint8_t>& w) { tazu::apply_pre_render_effects(kW, kH, w, s); });
}
BENCHMARK(BM_EffectsMedian)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_ToneAndLook(benchmark::State& state) {
    tazu::PreRenderEffectsSettings s;
    s.tone_gamma = 1.2f;
    s.tone_contrast = 0.2f;
    s.tone_auto_stretch = true;
    s.color_look = tazu::ColorLookPreset::Golden;
    s.color_look_strength = 0.7f;
    run_on_copy(state, [&](std::vector<uint8_t>& w) { tazu::apply_pre_render_effects(kW, kH, w, s); });
}
BENCHMARK(BM_ToneAndLook)->Unit(benchmark::kMillisecond);

void BM_WholeChain(benchmark::State& state, const char* id) {
    const auto colors = typical_colors();
    const auto effects = tazu::pre_render_effects_settings_from_preset(id);
    // Default scan settings for the three source steps.
    const tazu::GeometricScanSettings scan;
    run_on_copy(state, [&](std::vector<uint8_t>& w) {
        // The stages run in the order colour, effects, outline, enhance, artistic. Each one works
        // on the previous one's output.
        tazu::apply_pre_render_color_space(kW, kH, w, colors);
        tazu::apply_pre_render_effects(kW, kH, w, effects);
        tazu::apply_edge_outline(kW, kH, w, scan);
        tazu::apply_edge_enhance(kW, kH, w, scan);
        tazu::apply_artistic_mode(kW, kH, w, scan);
    });
}
BENCHMARK_CAPTURE(BM_WholeChain, cartoon_clean, "cartoon_clean")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WholeChain, halftone_print, "halftone_print")->Unit(benchmark::kMillisecond);

}  // namespace

TAZU_BENCHMARK_MAIN()
