// The main of a benchmark program that registers its benchmarks at run time
// (data sets and sizes from tables), before Google Benchmark reads its
// command line.
#ifndef KZV_BENCH_MAIN_H
#define KZV_BENCH_MAIN_H

#include <benchmark/benchmark.h>

namespace kzvbench {

inline int benchmarkMain(int argc, char** argv, void (*registerAll)()) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace kzvbench

#endif  // KZV_BENCH_MAIN_H
