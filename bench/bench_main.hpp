// Every benchmark program starts as the workbench does: with its allocator policy.
#pragma once

#include <benchmark/benchmark.h>

#include "app/allocator.hpp"

// Defines main for a benchmark program. The allocator is tuned before Google Benchmark
// initialises, so every timed allocation runs under that policy. An unrecognised command-line flag
// ends the program with status 1 before any benchmark runs.
#define TAZU_BENCHMARK_MAIN()                                            \
    int main(int argc, char** argv) {                                    \
        tazu::tune_process_allocator();                                  \
        ::benchmark::Initialize(&argc, argv);                            \
        if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
        ::benchmark::RunSpecifiedBenchmarks();                           \
        ::benchmark::Shutdown();                                         \
        return 0;                                                        \
    }
