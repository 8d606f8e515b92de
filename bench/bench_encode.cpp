// Throughput of the value encoders into a buffered plain stream: single bits,
// sizes, absolute points and relative point arrays at the sizes paths use most.
#include <benchmark/benchmark.h>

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

// Values per timed iteration in the first three benchmarks. 65536 is a multiple of 8, so the byte
// count of the single bits divides without remainder.
constexpr std::size_t kBatch = 1 << 16;

void BM_Bits(benchmark::State& state) {
    Sink sink("kzvbench_bits");
    // SkipWithError only marks the run as failed and does not leave the function, so the return is
    // needed to keep the loop off an unopened sink.
    if (!sink.ok()) { state.SkipWithError("cannot open scratch file"); return; }
    // The fixed seed gives the same values in every run, and drawing them ahead of the loop keeps
    // the generator out of the timing.
    std::mt19937 rng(1);
    std::vector<int> bits(kBatch);
    for (int& b : bits) b = static_cast<int>(rng() & 1U);
    for (auto _ : state) {
        for (int b : bits) benchmark::DoNotOptimize(KZVT_Bit(sink.state(), b));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    // Eight calls make one byte, so an iteration counts as 65536 / 8 = 8192 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch / 8));
}
BENCHMARK(BM_Bits);

void BM_Sizes(benchmark::State& state) {
    Sink sink("kzvbench_sizes");
    if (!sink.ok()) { state.SkipWithError("cannot open scratch file"); return; }
    std::mt19937 rng(2);
    // About one value in 16 is drawn from 0 to 1048575, the others from 0 to 199.
    std::vector<uint32_t> sizes(kBatch);
    // Mostly small counts and lengths, now and then a large one.
    for (uint32_t& s : sizes) s = (rng() % 16U == 0U) ? rng() % 0x100000U : rng() % 200U;
    for (auto _ : state) {
        for (uint32_t s : sizes) benchmark::DoNotOptimize(KZVT_Size(sink.state(), s));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_Sizes);

// Absolute points at the 16-bit integer size (point size 32).
void BM_Points(benchmark::State& state) {
    Sink sink("kzvbench_points");
    if (!sink.ok()) { state.SkipWithError("cannot open scratch file"); return; }
    // Has to be set before the first point is encoded. Coordinates within 30000 of zero fit a
    // signed 16-bit integer, and two of them make the 4 bytes per point counted below.
    sink.state()->point_size = 32;
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> coord(-30000, 30000);
    std::vector<double> xy(2 * kBatch);
    for (double& v : xy) v = coord(rng);
    for (auto _ : state) {
        for (std::size_t i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(KZVT_Point(sink.state(), xy[2 * i], xy[2 * i + 1]));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBatch * 4));
}
BENCHMARK(BM_Points);

// Relative point arrays of 1024 displacements at the given relative size,
// each displacement drawn from what that size holds.
void BM_RelPointArray(benchmark::State& state) {
    const auto size = static_cast<uint8_t>(state.range(0));
    Sink sink("kzvbench_relpoints");
    if (!sink.ok()) { state.SkipWithError("cannot open scratch file"); return; }
    sink.state()->rel_point_size = size;
    constexpr uint32_t kCount = 1024;
    std::mt19937 rng(4);
    std::vector<double> d(2 * kCount);
    for (uint32_t i = 0; i < kCount; ++i) {
        double dx = 0.0;
        double dy = 0.0;
        switch (size) {
            case 3: {  // a compass step
                static constexpr int kSteps[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1},
                                                     {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
                const auto& s = kSteps[rng() % 8U];
                dx = s[0];
                dy = s[1];
                break;
            }
            case 6:
                // The cast comes before the subtraction because rng() is unsigned: a draw of 0 has
                // to give -3, not wrap to a huge value. The range is -3 to 3.
                dx = static_cast<int>(rng() % 7U) - 3;
                dy = static_cast<int>(rng() % 7U) - 3;
                break;
            case 16:
                dx = static_cast<int>(rng() % 255U) - 127;
                dy = static_cast<int>(rng() % 255U) - 127;
                break;
            default:  // doubles
                // Dividing by 7 and 11 leaves a fraction in most draws. dx runs from -3e8 to about
                // 3.1e8, dy from -1e8 to about 2.9e8.
                dx = static_cast<double>(rng()) / 7.0 - 3e8;
                dy = static_cast<double>(rng()) / 11.0 - 1e8;
                break;
        }
        // The encoders are measured on displacements their size holds.
        if (KZVT_MinRelPointSize(dx, dy) > size) { dx = 0.0; dy = 1.0; }
        // A displacement too large for the size was replaced, not dropped, so the array always
        // holds kCount x, y pairs and the rates below stay right.
        d[2 * i] = dx;
        d[2 * i + 1] = dy;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(KZVT_RelPointArray(sink.state(), d.data(), kCount));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
    // The size is in bits per displacement. Multiplying before dividing matters: at size 3 an
    // array is 1024 * 3 / 8 = 384 bytes, while 3 / 8 alone would be 0.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCount * size / 8));
}
// 3, 6 and 16 each have their own case in the switch; 128 takes the default one.
BENCHMARK(BM_RelPointArray)->Arg(3)->Arg(6)->Arg(16)->Arg(128);

}  // namespace

BENCHMARK_MAIN();
