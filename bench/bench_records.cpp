// Throughput of the record writers that paths and edges go through: whole
// Polyline records at each relative point size, and SetEdge records of many
// short segments of mixed sizes, as the edge optimizer cuts them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "kzverror.h"
#include "kzvfunction.h"
#include "kzvtype.h"
#include "bench_sink.h"
#include "yio.h"

namespace {

using kzvbench::Sink;

// The largest step of each relative point size, and the smallest.
double stepLimit(int rps) {
    switch (rps) {
    case 3: return 1;
    case 6: return 3;
    case 8: return 7;
    case 16: return 127;
    case 24: return 2047;
    default: return 32767;
    }
}

// N random steps that the size RPS holds (none of them zero).
std::vector<double> steps(uint32_t n, int rps, uint32_t seed) {
    std::mt19937 rng(seed);
    const int limit = static_cast<int>(stepLimit(rps));
    std::uniform_int_distribution<int> d(-limit, limit);
    std::vector<double> out;
    out.reserve(2 * size_t{n});
    for (uint32_t i = 0; i < n; ++i) {
        int dx = d(rng);
        const int dy = d(rng);
        if (dx == 0 && dy == 0) dx = 1;
        out.push_back(dx);
        out.push_back(dy);
    }
    return out;
}

constexpr uint32_t kPoints = 4096;

void BM_Polyline(benchmark::State& state) {
    Sink sink("kzvbench_polyline");
    if (!sink.ok()) { state.SkipWithError("cannot open scratch file"); return; }
    const int rps = static_cast<int>(state.range(0));
    sink.state()->rel_point_size = static_cast<uint8_t>(rps);
    const std::vector<double> rel = steps(kPoints, rps, 7);
    for (auto _ : state) {
        if (KZVF_Polyline(sink.state(), 100, -100, rel.data(), kPoints) != 0) {
            state.SkipWithError("write failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
}
BENCHMARK(BM_Polyline)->Arg(3)->Arg(6)->Arg(8)->Arg(16)->Arg(32);

// The same bytes written operand by operand through the value encoders, for
// comparison with the record writer.
void BM_PolylineByEncoders(benchmark::State& state) {
    Sink sink("kzvbench_polyline_enc");
    if (!sink.ok()) { state.SkipWithError("cannot open scratch file"); return; }
    const int rps = static_cast<int>(state.range(0));
    KZVF_State* st = sink.state();
    st->rel_point_size = static_cast<uint8_t>(rps);
    const std::vector<double> rel = steps(kPoints, rps, 7);
    for (auto _ : state) {
        if (KZVT_Byte(st, 0x10) != 0 || KZVT_Point(st, 100, -100) != 0 ||
            KZVT_RelPointArray(st, rel.data(), kPoints) != 0) {
            state.SkipWithError("write failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
}
BENCHMARK(BM_PolylineByEncoders)->Arg(3)->Arg(6)->Arg(8)->Arg(16)->Arg(32);

// Segments of 1 to 8 points, each at the size of its largest step, mostly
// compass steps and short moves.
void BM_SetEdgeMixed(benchmark::State& state) {
    Sink sink("kzvbench_setedge");
    if (!sink.ok()) { state.SkipWithError("cannot open scratch file"); return; }
    sink.state()->rel_point_size = 32;
    static constexpr int kSizes[] = {3, 3, 3, 6, 6, 8, 16, 32};
    std::mt19937 rng(11);
    std::vector<double> rel;
    std::vector<uint8_t> modes;
    std::vector<uint32_t> counts;
    for (uint32_t n = 0; n < kPoints;) {
        const uint32_t len = std::min<uint32_t>(kPoints - n, 1 + rng() % 8);
        const int rps = kSizes[rng() % 8];
        const std::vector<double> seg = steps(len, rps, static_cast<uint32_t>(rng()));
        rel.insert(rel.end(), seg.begin(), seg.end());
        modes.push_back(static_cast<uint8_t>(rps));
        counts.push_back(len);
        n += len;
    }
    const auto nsegs = static_cast<uint32_t>(modes.size());
    for (auto _ : state) {
        if (KZVF_SetEdge(sink.state(), 0, 0, rel.data(), nsegs, modes.data(), counts.data()) != 0) {
            state.SkipWithError("write failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
    state.counters["segments"] = nsegs;
}
BENCHMARK(BM_SetEdgeMixed);

}  // namespace

BENCHMARK_MAIN();
