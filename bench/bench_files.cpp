// Many small files: 10^4 files of one polyline each (10 to 1000 vertices),
// plain and compressed, with the folder of the files and TMPDIR on tmpfs
// and on disk, against fopen/fwrite/fclose of the same bytes to as many
// files in the same folder in the same run.
//
// Counters: files/s of the writer, bound_files/s of fopen/fwrite/fclose,
// ratio (the first over the second) and bytes/file. The folders:
// KZV_BENCH_TMPFS (default /dev/shm) and KZV_BENCH_DISK (default /var/tmp);
// a row whose folder cannot be made is skipped.
//
// A quick run: --benchmark_filter='tmpfs'.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "bench_drawings.h"
#include "bench_main.h"

namespace {

using namespace kzvbench;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10000;
constexpr int kWarmUp = 500;

std::string folder(bool tmpfs) {
    const char* dir = std::getenv(tmpfs ? "KZV_BENCH_TMPFS" : "KZV_BENCH_DISK");
    return std::string(dir && *dir ? dir : (tmpfs ? "/dev/shm" : "/var/tmp")) + "/kzvbench-files-" +
           std::to_string(::getpid());
}

std::string fileName(const std::string& dir, int i) { return dir + "/f" + std::to_string(i) + ".kzv"; }

// One polyline of N vertices in small steps off the grid, as a feature of a
// tile, drawn as bench_drawings.h draws the polylines of its data sets.
Drawing polyline(int n) {
    std::mt19937_64 rng{uint64_t(n)};
    std::uniform_real_distribution<double> u{-0.5, 0.5};
    Drawing d;
    double x = 0, y = 0;
    for (int i = 0; i < n; ++i) {
        d.xy.push_back(x);
        d.xy.push_back(y);
        x += 0.6 * u(rng);
        y += 0.6 * u(rng);
    }
    d.starts = {0, uint32_t(n)};
    return d;
}

bool writeBound(const std::string& name, const std::vector<char>& bytes) {
    FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

void removeAll(const std::string& dir) {
    for (int i = 0; i < kFiles; ++i) std::remove(fileName(dir, i).c_str());
}

void BM_Files(benchmark::State& state, bool tmpfs, bool compressed) {
    const int vertices = int(state.range(0));
    const std::string dir = folder(tmpfs);
    if (::mkdir(dir.c_str(), 0700) != 0) {
        state.SkipWithError(("cannot make " + dir).c_str());
        return;
    }
    // The layer stream's temporary file, when there is one, goes next to
    // the files.
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string savedTmp = oldTmp ? oldTmp : "";
    ::setenv("TMPDIR", dir.c_str(), 1);
    const Drawing drawing = polyline(vertices);
    std::vector<char> bytes;
    double kzvSeconds = 0, boundSeconds = 0;
    bool ok = true;
    // A first round untimed: the allocator, the page cache and the folder's
    // entries settle before either side is timed.
    for (int i = 0; ok && i < kWarmUp; ++i) ok = writeKzv(drawing, kWalk, compressed, fileName(dir, i));
    removeAll(dir);
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; ok && i < kFiles; ++i) ok = writeKzv(drawing, kWalk, compressed, fileName(dir, i));
        kzvSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        if (bytes.empty()) {
            std::ifstream in{fileName(dir, 0), std::ios::binary};
            bytes.assign(std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{});
        }
        removeAll(dir);
        t0 = Clock::now();
        for (int i = 0; ok && i < kFiles; ++i) ok = writeBound(fileName(dir, i), bytes);
        boundSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        removeAll(dir);
        if (!ok) {
            state.SkipWithError("write failed");
            break;
        }
    }
    ::rmdir(dir.c_str());
    if (oldTmp) ::setenv("TMPDIR", savedTmp.c_str(), 1);
    else ::unsetenv("TMPDIR");
    if (!ok) return;
    const double files = double(kFiles) * double(state.iterations());
    state.counters["files/s"] = files / kzvSeconds;
    state.counters["bound_files/s"] = files / boundSeconds;
    state.counters["ratio"] = boundSeconds / kzvSeconds;
    state.counters["bytes/file"] = double(bytes.size());
}

void registerAll() {
    for (const bool tmpfs : {true, false})
        for (const bool compressed : {false, true}) {
            const std::string name = std::string("Files/") + (tmpfs ? "tmpfs" : "disk") + (compressed ? "/gz" : "/plain");
            benchmark::RegisterBenchmark(name.c_str(), BM_Files, tmpfs, compressed)
                ->Arg(10)
                ->Arg(50)
                ->Arg(100)
                ->Arg(1000)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
}

}  // namespace

int main(int argc, char** argv) { return kzvbench::benchmarkMain(argc, argv, registerAll); }
