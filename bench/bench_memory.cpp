// Memory of long drawings: the peak resident set of a process that writes a
// drawing of N vertices, half of them in polylines and half in edges of 1000
// vertices each, plain and compressed. The layer stream goes to the
// temporary file and every definition to the output file as it is made, and
// the point arrays of one path or edge are reused by the next, so the peak
// must not grow with N.
//
// Without arguments the program first prints that table, one fresh process
// per drawing (peak RSS from wait4's ru_maxrss, so that one drawing's peak
// does not hide another's), and fails (exit status 1) when the peak at
// 10^7 vertices exceeds the peak at 10^5 by more than kSlackKiB. Then it
// runs the throughput benchmarks of the same drawings; Google Benchmark's
// flags apply to those.
//
// bench_memory --rss-only prints the table only.
// bench_memory --draw N COMP writes one drawing and exits (used by the table).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kzvwriter.h"

extern char** environ;

namespace {

constexpr int64_t kPerRecord = 1000;   // vertices per polyline and per edge
constexpr long kSlackKiB = 4096;       // allowed growth of the peak, 10^5 to 10^7

std::string outPath(const char* tag) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/bench_memory_" + tag + "_" +
           std::to_string(::getpid()) + ".kzv";
}

// Writes a drawing of about N vertices to PATH; the file's size in bytes, or
// -1 when a call failed.
long long drawLong(int64_t n, bool compressed, const std::string& path) {
    KZV_FileOptions* opt = KZV_newFileOptions();
    if (!opt) return -1;
    KZV_setCompressionFileOption(opt, compressed ? 1 : 0);
    KZV_File* fl = KZV_create(path.c_str(), opt);
    KZV_deleteFileOptions(opt);
    if (!fl) return -1;
    bool ok = KZV_beginLayer(fl, "long", 1, 1) == 0;
    // A walk over the default window (-100..100) whose steps vary in length,
    // so that paths and edges mix relative point sizes.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    double x = 0, y = 0;
    auto walk = [&](int64_t i) {
        const double len = (i / 64) % 4 == 3 ? 2.0 : 0.08;
        x += (static_cast<double>(next() % 2001) / 1000.0 - 1.0) * len;
        y += (static_cast<double>(next() % 2001) / 1000.0 - 1.0) * len;
        if (x < -95 || x > 95) x *= 0.5;
        if (y < -95 || y > 95) y *= 0.5;
    };
    int64_t done = 0;
    bool edge = false;
    while (ok && done < n) {
        const int64_t count = n - done < kPerRecord ? n - done : kPerRecord;
        if (edge) {
            int32_t id = 0;
            ok = KZV_beginSetEdge(fl, &id, x, y) == 0;
            for (int64_t i = 1; ok && i < count; ++i) {
                walk(done + i);
                ok = KZV_vertexSetEdge(fl, x, y) != -1;
            }
            ok = ok && KZV_endSetEdge(fl) != -1;
            ok = ok && KZV_edge(fl, id) == 0;
        } else {
            ok = KZV_begin(fl, KZV_BEGIN_POLYLINE, x, y) == 0;
            for (int64_t i = 1; ok && i < count; ++i) {
                walk(done + i);
                ok = KZV_vertex(fl, x, y) != -1;
            }
            ok = ok && KZV_end(fl) != -1;
        }
        done += count;
        edge = !edge;
    }
    if (KZV_close(fl) != 0) {
        KZV_discard(fl);
        ok = false;
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    long long size = -1;
    if (f) {
        std::fseek(f, 0, SEEK_END);
        size = std::ftell(f);
        std::fclose(f);
    }
    std::remove(path.c_str());
    return ok ? size : -1;
}

struct Measure {
    long peak_kib = -1;
    double seconds = 0;
    bool ok = false;
};

// Runs "SELF --draw N COMP" in a fresh process and returns its peak RSS.
Measure measure(const char* self, int64_t n, bool compressed) {
    Measure m;
    std::string ns = std::to_string(n), cs = compressed ? "1" : "0";
    char draw[] = "--draw";
    char* argv[] = {const_cast<char*>(self), draw, ns.data(), cs.data(), nullptr};
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) return m;
    int status = 0;
    struct rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid) return m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    m.peak_kib = ru.ru_maxrss;
    return m;
}

// The table; false when the peak grew with the drawing or a drawing failed.
bool rssTable(const char* self) {
    const int64_t sizes[] = {0, 100000, 1000000, 10000000};
    bool pass = true;
    std::printf("Peak RSS of one process writing N vertices (%lld per polyline or edge)\n",
                static_cast<long long>(kPerRecord));
    std::printf("%-11s %12s %14s %10s\n", "mode", "vertices", "peak RSS KiB", "seconds");
    for (bool comp : {false, true}) {
        long at_1e5 = 0;
        for (int64_t n : sizes) {
            const Measure m = measure(self, n, comp);
            std::printf("%-11s %12lld %14ld %10.2f%s\n", comp ? "compressed" : "plain",
                        static_cast<long long>(n), m.peak_kib, m.seconds, m.ok ? "" : "  FAILED");
            if (!m.ok) pass = false;
            if (n == 100000) at_1e5 = m.peak_kib;
            if (n == 10000000 && m.peak_kib - at_1e5 > kSlackKiB) {
                std::printf("  peak grew by %ld KiB from 10^5 to 10^7 vertices\n", m.peak_kib - at_1e5);
                pass = false;
            }
        }
    }
    std::fflush(stdout);
    return pass;
}

void BM_LongDrawing(benchmark::State& state) {
    const int64_t n = state.range(0);
    const bool comp = state.range(1) != 0;
    const std::string path = outPath(comp ? "gz" : "plain");
    long long size = 0;
    for (auto _ : state) {
        size = drawLong(n, comp, path);
        if (size < 0) {
            state.SkipWithError("the drawing failed");
            return;
        }
    }
    state.counters["vertices/s"] = benchmark::Counter(static_cast<double>(n) * state.iterations(),
                                                      benchmark::Counter::kIsRate);
    state.counters["bytes/vertex"] = static_cast<double>(size) / static_cast<double>(n);
}
BENCHMARK(BM_LongDrawing)
    ->ArgNames({"vertices", "comp"})
    ->ArgsProduct({{100000, 1000000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--draw") == 0) {
        const int64_t n = std::strtoll(argv[2], nullptr, 10);
        return drawLong(n, std::strcmp(argv[3], "0") != 0, outPath("child")) < 0 ? 1 : 0;
    }
    const bool pass = rssTable(argv[0]);
    if (argc == 2 && std::strcmp(argv[1], "--rss-only") == 0) return pass ? 0 : 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return pass ? 0 : 1;
}
