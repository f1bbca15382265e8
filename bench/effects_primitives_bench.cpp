// Image primitives, source steps and quantisers on a 1920x1080 image with typical settings.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <vector>

#include "effects/pixels.hpp"
#include "effects/quantize.hpp"
#include "effects/source_steps.hpp"
#include "settings/num.hpp"

namespace {

// int to match the int dimensions that the primitives take.
constexpr int W = 1920, H = 1080;

// Smooth colour gradients with a little hashed texture, like a photo's mix of flat
// areas and detail.
const std::vector<uint8_t>& test_rgba() {
    static const std::vector<uint8_t> img = [] {
        std::vector<uint8_t> v;
        v.reserve(std::size_t(W) * H * 4);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                // The noise is scaled to the 0..255 range, so up to about ±24 per channel.
                const float n = tazu::pseudo_noise_2d(x, y, 5) * 24.0f;
                v.push_back(tazu::to_byte(x * 255.0f / W * 0.8f + n));
                v.push_back(tazu::to_byte(y * 255.0f / H * 0.9f + n));
                // Blue steps through 5 bands over 64 x 48 blocks. For example, x = 130, y = 100
                // gives (2 + 2) % 5 = 4, so 200 plus noise.
                v.push_back(tazu::to_byte(((x / 64 + y / 48) % 5) * 50.0f + n));
                v.push_back(255);
            }
        return v;
    }();
    return img;
}

const tazu::PixelList& test_pixels() {
    // Converted once and shared as read-only input by the benchmarks that take pixel lists or
    // luma.
    static const tazu::PixelList px = tazu::rgba_to_pixels(test_rgba(), std::size_t(W) * H);
    return px;
}

const tazu::FloatMap& test_luma() {
    static const tazu::FloatMap l = tazu::luma_map_rgba(W, H, test_rgba());
    return l;
}

void BM_RgbaRoundTrip(benchmark::State& st) {
    // Each iteration converts the buffer and writes it back into itself, so it reads the previous
    // iteration's output.
    std::vector<uint8_t> buf = test_rgba();
    for (auto _ : st) {
        const tazu::PixelList px = tazu::rgba_to_pixels(buf, std::size_t(W) * H);
        tazu::write_pixels_to_rgba(buf, px);
        benchmark::DoNotOptimize(buf.data());
    }
}
// MinTime(2.0) runs each benchmark for at least 2 seconds.
BENCHMARK(BM_RgbaRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BoxBlurMap(benchmark::State& st) {
    for (auto _ : st)
        benchmark::DoNotOptimize(tazu::box_blur(test_luma(), W, H, int(st.range(0))));
}
// Radii 2, 7 and 255 span small, medium and very large windows.
BENCHMARK(BM_BoxBlurMap)->Arg(2)->Arg(7)->Arg(255)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BlurPixelsBox(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(tazu::blur_pixels_box(test_pixels(), W, H, 3));
}
BENCHMARK(BM_BlurPixelsBox)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BlurPixelsGaussian(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(tazu::blur_pixels_gaussian(test_pixels(), W, H, 4));
}
BENCHMARK(BM_BlurPixelsGaussian)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BlurPixelsBilateral(benchmark::State& st) {
    for (auto _ : st)
        benchmark::DoNotOptimize(tazu::blur_pixels_bilateral(test_pixels(), W, H, 2, 0.5f));
}
BENCHMARK(BM_BlurPixelsBilateral)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EdgeMap(benchmark::State& st) {
    const auto mode = static_cast<tazu::EdgeMode>(st.range(0));
    for (auto _ : st) benchmark::DoNotOptimize(tazu::edge_map_rgba(W, H, test_rgba(), mode));
}
BENCHMARK(BM_EdgeMap)
    ->Arg(int(tazu::EdgeMode::Sobel))
    ->Arg(int(tazu::EdgeMode::Laplacian))
    ->Arg(int(tazu::EdgeMode::XDoG))
    ->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Morphology(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(tazu::morphology_pass(test_pixels(), W, H, 2, true));
}
BENCHMARK(BM_Morphology)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Noise(benchmark::State& st) {
    // The noise is applied to the same list again and again, so its effect builds up across
    // iterations.
    tazu::PixelList px = test_pixels();
    for (auto _ : st) {
        tazu::apply_noise(px, W, H, 0.3f, false);
        benchmark::DoNotOptimize(px.data());
    }
}
BENCHMARK(BM_Noise)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EdgeOutline(benchmark::State& st) {
    for (auto _ : st) {
        // The source copy is made inside the timed loop, so its cost is measured along with the
        // step.
        std::vector<uint8_t> buf = test_rgba();
        tazu::apply_edge_outline(W, H, buf, tazu::EdgeMode::XDoG, 0.35f);
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_EdgeOutline)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EdgeEnhance(benchmark::State& st) {
    for (auto _ : st) {
        std::vector<uint8_t> buf = test_rgba();
        tazu::apply_edge_enhance(W, H, buf, 0.5f);
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_EdgeEnhance)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_FloydSteinbergArtistic(benchmark::State& st) {
    for (auto _ : st) {
        std::vector<uint8_t> buf = test_rgba();
        tazu::apply_floyd_steinberg_dither(W, H, buf);
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_FloydSteinbergArtistic)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Quantize(benchmark::State& st) {
    const auto method = static_cast<tazu::QuantizationMethod>(st.range(0));
    const auto dither = static_cast<tazu::QuantizationDither>(st.range(1));
    for (auto _ : st) {
        // Quantising works in place, so each iteration copies the pixels, and that copy is timed.
        tazu::PixelList px = test_pixels();
        tazu::apply_quantization(px, W, H, 16, method, dither);
        benchmark::DoNotOptimize(px.data());
    }
}
using QM = tazu::QuantizationMethod;
using QD = tazu::QuantizationDither;
// Iterations(2) fixes the run at two iterations, overriding the time-based choice of an iteration
// count.
BENCHMARK(BM_Quantize)
    ->Args({int(QM::LegacyKMeans), int(QD::None)})
    ->Args({int(QM::ClusterRefine), int(QD::None)})
    ->Args({int(QM::ClusterRefine), int(QD::FloydSteinberg)})
    ->Args({int(QM::Wu), int(QD::None)})
    ->Args({int(QM::Wu), int(QD::FloydSteinberg)})
    ->Args({int(QM::Wu), int(QD::JarvisJudiceNinke)})
    ->Args({int(QM::Wu), int(QD::Bayer8)})
    ->Args({int(QM::Wu), int(QD::NoiseIgn)})
    ->Args({int(QM::Spatial), int(QD::FloydSteinberg)})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

// Expands to the shared main, which tunes the allocator first.
TAZU_BENCHMARK_MAIN()
