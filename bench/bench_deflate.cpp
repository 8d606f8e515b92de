// Compression of KZV output: size and speed of zlib at levels 1, 6 and 9 and,
// where ISA-L is installed, of its igzip at levels 0 to 3, all writing gzip.
//
// The input is the plain file the writer makes for each data set of
// bench_drawings.h at 10^6 vertices, compressed in memory in one call, so
// that only the deflate implementation is timed. Counters: MB/s of plain
// input, ratio (compressed / plain size) and bytes/vertex compressed.
#include <benchmark/benchmark.h>
#include <zlib.h>
#if defined(KZV_BENCH_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench_drawings.h"

namespace {

using namespace kzvbench;

constexpr uint64_t kVertices = 1000000;

// The plain file of data set KIND, made once.
const std::vector<unsigned char>& plainFile(Kind kind) {
    static std::map<int, std::vector<unsigned char>> files;
    auto& bytes = files[int(kind)];
    if (bytes.empty()) {
        const std::string name = scratchName("deflate.kzv");
        if (writeKzv(drawing(kind, kVertices), kind, false, name)) {
            std::ifstream in{name, std::ios::binary};
            bytes.assign(std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{});
        }
        std::remove(name.c_str());
    }
    return bytes;
}

// Compressed size of IN with zlib's deflate at LEVEL in gzip form, or 0.
size_t zlibGzip(const std::vector<unsigned char>& in, std::vector<unsigned char>& out, int level) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
    out.resize(deflateBound(&zs, uLong(in.size())));
    zs.next_in = const_cast<unsigned char*>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    const int r = deflate(&zs, Z_FINISH);
    const size_t size = zs.total_out;
    deflateEnd(&zs);
    return r == Z_STREAM_END ? size : 0;
}

#if defined(KZV_BENCH_HAVE_ISAL)
size_t igzip(const std::vector<unsigned char>& in, std::vector<unsigned char>& out, int level) {
    static constexpr uint32_t kLevelBuf[] = {ISAL_DEF_LVL0_DEFAULT, ISAL_DEF_LVL1_DEFAULT,
                                             ISAL_DEF_LVL2_DEFAULT, ISAL_DEF_LVL3_DEFAULT};
    std::vector<uint8_t> levelBuf(kLevelBuf[level]);
    isal_zstream zs{};
    isal_deflate_init(&zs);
    zs.level = uint32_t(level);
    zs.level_buf = levelBuf.empty() ? nullptr : levelBuf.data();
    zs.level_buf_size = uint32_t(levelBuf.size());
    zs.gzip_flag = IGZIP_GZIP;
    zs.end_of_stream = 1;
    zs.flush = NO_FLUSH;
    out.resize(2 * in.size() + 1024);   // level 0 may expand incompressible input
    zs.next_in = const_cast<uint8_t*>(in.data());
    zs.avail_in = uint32_t(in.size());
    zs.next_out = out.data();
    zs.avail_out = uint32_t(out.size());
    if (isal_deflate(&zs) != COMP_OK || zs.internal_state.state != ZSTATE_END) return 0;
    return zs.total_out;
}
#endif

using Compressor = size_t (*)(const std::vector<unsigned char>&, std::vector<unsigned char>&, int);

void BM_Deflate(benchmark::State& state, Kind kind, Compressor compress, int level) {
    const auto& in = plainFile(kind);
    if (in.empty()) {
        state.SkipWithError("no plain file");
        return;
    }
    std::vector<unsigned char> out;
    size_t size = 0;
    for (auto _ : state) {
        size = compress(in, out, level);
        if (size == 0) {
            state.SkipWithError("compression failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["ratio"] = double(size) / double(in.size());
    state.counters["bytes/vertex"] = double(size) / double(kVertices);
    state.counters["plain_bytes/vertex"] = double(in.size()) / double(kVertices);
}

void registerAll() {
    for (int k = 0; k < kFirstShort; ++k) {
        for (const int level : {1, 6, 9})
            benchmark::RegisterBenchmark(
                (std::string("Deflate/zlib-") + std::to_string(level) + "/" + kKindName[k]).c_str(),
                BM_Deflate, Kind(k), &zlibGzip, level)
                ->Unit(benchmark::kMillisecond);
#if defined(KZV_BENCH_HAVE_ISAL)
        for (const int level : {0, 1, 2, 3})
            benchmark::RegisterBenchmark(
                (std::string("Deflate/igzip-") + std::to_string(level) + "/" + kKindName[k]).c_str(),
                BM_Deflate, Kind(k), &igzip, level)
                ->Unit(benchmark::kMillisecond);
#endif
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
