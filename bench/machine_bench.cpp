// What this machine gives as threads are added, on work with no sharing at all: every thread
// runs the same fixed amount of its own work, so a row's time over the 1-thread row is how
// much slower each thread runs when that many run at once (1.0 = cores of their own).
//
//   dense   - twelve independent chains of vector multiply-adds: bound by the execution units
//   chained - one chain of the same: bound by latency, so units another thread shares stay idle
//   stream  - read and write every cache line of a 128 MiB buffer of the thread's own: memory
//   cached  - the same over 256 KiB, which stays in the core's own caches
//
// The image stages' scaling is read against these rows: a stage can scale no better than
// the kind of work it is made of does here.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <xmmintrin.h>

namespace {

constexpr int64_t kSteps = 20'000'000;

float dense_work() {
    const __m128 a = _mm_set1_ps(0.999f), b = _mm_set1_ps(0.001f);
    __m128 v[12];
    for (int k = 0; k < 12; ++k) v[k] = _mm_set1_ps(static_cast<float>(k));
    for (int64_t i = 0; i < kSteps; ++i)
        for (int k = 0; k < 12; ++k) v[k] = _mm_add_ps(_mm_mul_ps(v[k], a), b);
    __m128 s = v[0];
    for (int k = 1; k < 12; ++k) s = _mm_add_ps(s, v[k]);
    return _mm_cvtss_f32(s);
}

float chained_work() {
    const __m128 a = _mm_set1_ps(0.999f), b = _mm_set1_ps(0.001f);
    __m128 v = _mm_set1_ps(1.0f);
    for (int64_t i = 0; i < kSteps * 2; ++i) {
        v = _mm_add_ps(_mm_mul_ps(v, a), b);
        asm volatile("" : "+x"(v));  // one step after the other, as written
    }
    return _mm_cvtss_f32(v);
}

constexpr std::size_t kStreamFloats = (std::size_t{128} << 20) / sizeof(float);
constexpr std::size_t kCachedFloats = (std::size_t{256} << 10) / sizeof(float);

// 256 MiB of lines touched whatever the buffer's size.
float stream_work(float* buffer, std::size_t floats) {
    float sum = 0.0f;
    for (std::size_t pass = 0; pass < 2 * kStreamFloats / floats; ++pass)
        for (std::size_t i = 0; i < floats; i += 16) {
            sum += buffer[i];
            buffer[i] = sum;
        }
    return sum;
}

enum class Work { dense, chained, stream, cached };

void run(benchmark::State& state, Work work) {
    const int threads = static_cast<int>(state.range(0));
    std::vector<std::unique_ptr<float[]>> buffers;
    const std::size_t floats = work == Work::stream ? kStreamFloats : kCachedFloats;
    if (work == Work::stream || work == Work::cached)
        for (int t = 0; t < threads; ++t) buffers.push_back(std::make_unique<float[]>(floats));  // touched here, not timed
    std::vector<float> out(static_cast<std::size_t>(threads));
    for (auto _ : state) {
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                const std::size_t i = static_cast<std::size_t>(t);
                out[i] = work == Work::dense     ? dense_work()
                         : work == Work::chained ? chained_work()
                                                 : stream_work(buffers[i].get(), floats);
            });
        for (std::thread& th : pool) th.join();
        benchmark::DoNotOptimize(out.data());
    }
}

void register_all() {
    const std::pair<const char*, Work> cases[] = {
        {"BM_Machine/dense", Work::dense}, {"BM_Machine/chained", Work::chained}, {"BM_Machine/stream", Work::stream},
        {"BM_Machine/cached", Work::cached}};
    for (const auto& [name, work] : cases)
        benchmark::RegisterBenchmark(name, [work = work](benchmark::State& st) { run(st, work); })
            ->ArgName("threads")
            ->Arg(1)
            ->Arg(2)
            ->Arg(4)
            ->Arg(8)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MeasureProcessCPUTime();
}

const int registered = (register_all(), 0);

}  // namespace

TAZU_BENCHMARK_MAIN();
