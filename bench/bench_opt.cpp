// Edge optimizer throughput on long edges of mixed displacement sizes, and on
// many short ones.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "kzvopt.h"
#include "ptarray.h"
#include "ucarray.h"
#include "ularray.h"

namespace {

struct PaFree { void operator()(PointArray* a) const noexcept { paDestroy(a); } };
struct UcaFree { void operator()(UCharArray* a) const noexcept { ucaDestroy(a); } };
struct UlaFree { void operator()(ULongArray* a) const noexcept { ulaDestroy(a); } };

// A traced outline: mostly unit and short steps in runs of a few points, with
// occasional longer jumps and now and then a fractional or huge one, so that
// most edges reach every representation and the groups stay short (the
// programme's worst case is many short groups with a large biggest size).
std::unique_ptr<PointArray, PaFree> mixedEdge(uint32_t n) {
    static constexpr double kSteps[8] = {1, 3, 6, 100, 1000, 30000, 0.5, 1e38};
    static constexpr uint32_t kWeights[8] = {40, 20, 12, 10, 7, 5, 4, 2};   // out of 100
    std::mt19937 rng{12345u};
    std::unique_ptr<PointArray, PaFree> pa{paCreate(2 * n)};
    uint32_t i = 0;
    while (i < n) {
        uint32_t w = rng() % 100, size = 0;
        while (w >= kWeights[size]) w -= kWeights[size++];
        const uint32_t run = 1 + rng() % 6;
        for (uint32_t k = 0; k < run && i < n; ++k, ++i)
            paAdd(pa.get(), (rng() & 1) ? kSteps[size] : -kSteps[size], double(rng() % 3) - 1);
    }
    return pa;
}

void BM_EdgeOptimizeMixed(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    const auto pa = mixedEdge(n);
    std::unique_ptr<UCharArray, UcaFree> modes{ucaCreate(32)};
    std::unique_ptr<ULongArray, UlaFree> segs{ulaCreate(32)};
    for (auto _ : state) {
        KZVO_EdgeOptimize(pa.get(), modes.get(), segs.get());
        benchmark::DoNotOptimize(ucaPointer(modes.get()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t{n});   // displacements per second
    state.counters["segments"] = double(ucaSize(modes.get()));
}
BENCHMARK(BM_EdgeOptimizeMixed)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// 10^4 edges of N displacements each, cut from the mixed edge: font strokes
// and coastline pieces. Below 128 displacements the programme runs in vector
// lanes; 200 takes the scalar steps.
void BM_EdgeOptimizeShort(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    constexpr uint32_t kEdges = 10000;
    const auto whole = mixedEdge(n * kEdges);
    std::vector<std::unique_ptr<PointArray, PaFree>> edges;
    for (uint32_t e = 0; e < kEdges; ++e) {
        edges.emplace_back(paCreate(2 * n));
        for (uint32_t i = 0; i < n; ++i) {
            double x = 0, y = 0;
            paGet(whole.get(), e * n + i, &x, &y);
            paAdd(edges.back().get(), x, y);
        }
    }
    std::unique_ptr<UCharArray, UcaFree> modes{ucaCreate(32)};
    std::unique_ptr<ULongArray, UlaFree> segs{ulaCreate(32)};
    for (auto _ : state) {
        for (const auto& pa : edges) {
            KZVO_EdgeOptimize(pa.get(), modes.get(), segs.get());
            benchmark::DoNotOptimize(ucaPointer(modes.get()));
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t{n} * kEdges);   // displacements per second
}
BENCHMARK(BM_EdgeOptimizeShort)->Arg(7)->Arg(15)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

// One long group: the programme is skipped, so this is the grouping alone.
void BM_EdgeOptimizeOneGroup(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    std::unique_ptr<PointArray, PaFree> pa{paCreate(2 * n)};
    for (uint32_t i = 0; i < n; ++i) paAdd(pa.get(), (i & 1) ? 1 : -1, 0);
    std::unique_ptr<UCharArray, UcaFree> modes{ucaCreate(32)};
    std::unique_ptr<ULongArray, UlaFree> segs{ulaCreate(32)};
    for (auto _ : state) {
        KZVO_EdgeOptimize(pa.get(), modes.get(), segs.get());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * int64_t{n});
}
BENCHMARK(BM_EdgeOptimizeOneGroup)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
