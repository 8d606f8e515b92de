// End-to-end writer throughput through the public interface, against a lower
// bound measured in the same run.
//
// Data sets: bench_drawings.h (walks, contour rings, glyph strokes, rings as
// edges and faces, a mix of primitives, attributes and texts),
// each written plain and compressed to a file in $TMPDIR at 10^4 .. 10^7
// vertices; short paths and short edges of 4, 8 and 16 vertices at 10^5
// and 10^6 vertices. Counters: vertices/s (wall clock), bytes/vertex of the finished
// file, and ratio, the vertices/s as a fraction of the lower bound's.
//
// The lower bound takes the same vertices through the same mapping and
// rounding, turns them into 16-bit deltas (4 bytes per vertex) and writes
// them with fwrite, or through zlib at the writer's level: what any writer
// of these vertices has to spend at least.
//
// A quick run: --benchmark_filter='/10000/' or --benchmark_filter='Walk'.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bench_drawings.h"
#include "bench_main.h"

namespace {

using namespace kzvbench;
using Clock = std::chrono::steady_clock;

// ---- Lower bound -------------------------------------------------------------

// The writer's mapping of the default options and its rounding (halves up),
// as fast as the writer's: floor through int64 (the mapped values lie well
// inside 2^52), no branch on the side of one half.
inline double toFile(double v) {
    const double m = (v - kWorldMin) / (kWorldMax - kWorldMin) * (2 * kBoxHalf) - kBoxHalf;
    const double t = static_cast<double>(static_cast<int64_t>(m));
    if (m == t) return m;
    const double f = t - static_cast<double>(t > m);
    return std::copysign(f + static_cast<double>(m - f >= 0.5), m);
}

// Writes the vertices of d as 16-bit deltas; false on a write failure.
bool lowerBoundOnce(const Drawing& d, bool compressed, const std::string& name) {
    constexpr size_t kChunk = 32768;   // int16 values per write
    std::vector<int16_t> buf(kChunk);
    FILE* plain = nullptr;
    gzFile gz = nullptr;
    if (compressed) {
        gz = gzopen(name.c_str(), "wb6");
        if (!gz) return false;
        gzbuffer(gz, 65536);
    } else {
        plain = std::fopen(name.c_str(), "wb");
        if (!plain) return false;
    }
    bool ok = true;
    auto flush = [&](size_t count) {
        if (compressed) ok = ok && gzwrite(gz, buf.data(), unsigned(count * 2)) == int(count * 2);
        else ok = ok && std::fwrite(buf.data(), 2, count, plain) == count;
    };
    double lx = 0, ly = 0;
    size_t fill = 0;
    const double* xy = d.xy.data();
    for (uint64_t i = 0, n = d.vertices(); i < n; ++i) {
        const double x = toFile(xy[2 * i]), y = toFile(xy[2 * i + 1]);
        buf[fill++] = int16_t(x - lx);   // deltas of these data sets fit 16 bits
        buf[fill++] = int16_t(y - ly);
        lx = x;
        ly = y;
        if (fill == kChunk) {
            flush(fill);
            fill = 0;
        }
    }
    flush(fill);
    if (compressed) ok = gzclose(gz) == Z_OK && ok;
    else ok = std::fclose(plain) == 0 && ok;
    return ok;
}

// Lower-bound vertices per second, measured once per data set and stream kind.
std::map<std::tuple<int, uint64_t, bool>, double>& lowerBoundRates() {
    static std::map<std::tuple<int, uint64_t, bool>, double> rates;
    return rates;
}

double lowerBoundRate(Kind kind, uint64_t n, bool compressed) {
    auto& rates = lowerBoundRates();
    const auto key = std::tuple{int(kind), n, compressed};
    if (const auto it = rates.find(key); it != rates.end()) return it->second;
    const Drawing& d = drawing(kind, n);
    const std::string name = scratchName("bound");
    double seconds = 0;
    uint64_t reps = 0;
    while (reps < 3 || seconds < 0.3) {
        const auto t0 = Clock::now();
        lowerBoundOnce(d, compressed, name);
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        ++reps;
    }
    std::remove(name.c_str());
    return rates[key] = double(d.vertices() * reps) / seconds;
}

void BM_LowerBound(benchmark::State& state, Kind kind, bool compressed) {
    const auto n = uint64_t(state.range(0));
    const Drawing& d = drawing(kind, n);
    const std::string name = scratchName("bound");
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!lowerBoundOnce(d, compressed, name)) {
            state.SkipWithError("write failed");
            break;
        }
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const double rate = double(d.vertices() * state.iterations()) / seconds;
    lowerBoundRates()[std::tuple{int(kind), n, compressed}] = rate;
    state.counters["vertices/s"] = rate;
    state.counters["bytes/vertex"] = double(fileSize(name)) / double(d.vertices());
    std::remove(name.c_str());
}

void BM_Kzv(benchmark::State& state, Kind kind, bool compressed) {
    const auto n = uint64_t(state.range(0));
    const Drawing& d = drawing(kind, n);
    // KZV_BENCH_KEEP=DIR keeps each file written, named after its benchmark,
    // so that the output of two builds can be compared byte for byte.
    const char* keep = std::getenv("KZV_BENCH_KEEP");
    const std::string name = keep && *keep ? std::string(keep) + "/" + kKindName[kind] + "-" +
                                                 std::to_string(n) + (compressed ? ".kzv.gz" : ".kzv")
                                           : scratchName("kzv");
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!writeKzv(d, kind, compressed, name)) {
            state.SkipWithError("write failed");
            break;
        }
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const double rate = double(d.vertices() * state.iterations()) / seconds;
    state.counters["vertices/s"] = rate;
    state.counters["bytes/vertex"] = double(fileSize(name)) / double(d.vertices());
    if (!(keep && *keep)) std::remove(name.c_str());
    state.counters["ratio"] = rate / lowerBoundRate(kind, n, compressed);
}

// Each data set and size is registered as its own pair, bound first, so the
// data set is made once for both and the bound is fresh for the ratio.
void registerAll() {
    for (int k = 0; k < kKinds; ++k) {
        const bool isShort = k >= kFirstShort;
        for (const bool compressed : {false, true}) {
            const std::string suffix = std::string(kKindName[k]) + (compressed ? "/gz" : "/plain");
            for (int64_t n = isShort ? 100000 : 10000; n <= (isShort ? 1000000 : 10000000); n *= 10) {
                for (const auto& [prefix, fn] : {std::pair{"Bound/", &BM_LowerBound}, std::pair{"Kzv/", &BM_Kzv}}) {
                    benchmark::RegisterBenchmark((prefix + suffix).c_str(), fn, Kind(k), compressed)
                        ->Arg(n)
                        ->UseRealTime()
                        ->Unit(benchmark::kMillisecond);
                }
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) { return kzvbench::benchmarkMain(argc, argv, registerAll); }
