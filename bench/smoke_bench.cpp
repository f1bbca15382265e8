/*
 * Times tazu::to_byte on floats that sweep from -10 to just past 300, below and above any byte
 * value.
 */
#include <benchmark/benchmark.h>

#include "bench_main.hpp"

#include "settings/num.hpp"

static void BM_ToByte(benchmark::State& state) {
    float v = 0.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tazu::to_byte(v));
        v += 0.37f;
        if (v > 300.0f) v = -10.0f;
    }
}
BENCHMARK(BM_ToByte);
TAZU_BENCHMARK_MAIN()
