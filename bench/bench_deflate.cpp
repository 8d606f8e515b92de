// Compression of KZV output: size and speed of zlib at levels 1, 6 and 9 and,
// where ISA-L is installed, of its igzip at levels 0 to 3, all writing gzip.
//
// The input is the plain file the writer makes for each data set of
// bench_drawings.h at 10^6 vertices, compressed in memory in one call, so
// that only the deflate implementation is timed. Counters: MB/s of plain
// input, ratio (compressed / plain size) and bytes/vertex compressed.
//
// Small/...: the cost of one small file, set-up included (a fresh stream
// and work areas per file, as a writer of many files pays it), on the first
// 100 bytes to 64 KiB of the plain Mix file: zlib at levels 1, 6 and 9 and
// igzip at levels 0 to 3 with their default work areas, and igzip at level
// 2 with the token area sized for the input and not cleared, as the stream
// layer sets it up for a small file.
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
#include <memory>
#include <string>
#include <vector>

#include "bench_drawings.h"
#include "bench_main.h"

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

#if defined(KZV_BENCH_HAVE_ISAL)
// igzip level 2 as the stream layer compresses a small file: a level area of
// the hash table and room for the input's tokens with 4096 to spare, not
// cleared; the input in one call, then the end of the stream.
size_t igzipSized(const std::vector<unsigned char>& in, std::vector<unsigned char>& out, int) {
    size_t size = ISAL_DEF_LVL2_REQ + ISAL_DEF_LVL2_TOKEN_SIZE * (in.size() + 4096);
    if (size > ISAL_DEF_LVL2_DEFAULT) size = ISAL_DEF_LVL2_DEFAULT;
    const std::unique_ptr<uint8_t[]> levelBuf{new uint8_t[size]};
    const std::unique_ptr<isal_zstream> zs{new isal_zstream};
    isal_deflate_init(zs.get());
    zs->level = 2;
    zs->level_buf = levelBuf.get();
    zs->level_buf_size = uint32_t(size);
    zs->gzip_flag = IGZIP_GZIP;
    zs->flush = NO_FLUSH;
    out.resize(in.size() + in.size() / 8 + 1024);
    zs->next_in = const_cast<uint8_t*>(in.data());
    zs->avail_in = uint32_t(in.size());
    zs->next_out = out.data();
    zs->avail_out = uint32_t(out.size());
    zs->end_of_stream = 0;
    if (isal_deflate(zs.get()) != COMP_OK) return 0;
    zs->end_of_stream = 1;
    if (isal_deflate(zs.get()) != COMP_OK || zs->internal_state.state != ZSTATE_END) return 0;
    return zs->total_out;
}
#endif

using Compressor = size_t (*)(const std::vector<unsigned char>&, std::vector<unsigned char>&, int);

// Compresses IN once per iteration; the compressed size, or 0 after a
// failure, which it reports.
size_t timeCompression(benchmark::State& state, const std::vector<unsigned char>& in, Compressor compress,
                       int level) {
    std::vector<unsigned char> out;
    size_t size = 0;
    for (auto _ : state) {
        size = compress(in, out, level);
        if (size == 0) {
            state.SkipWithError("compression failed");
            return 0;
        }
        benchmark::DoNotOptimize(out.data());
    }
    return size;
}

void BM_Deflate(benchmark::State& state, Kind kind, Compressor compress, int level) {
    const auto& in = plainFile(kind);
    if (in.empty()) {
        state.SkipWithError("no plain file");
        return;
    }
    const size_t size = timeCompression(state, in, compress, level);
    if (size == 0) return;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["ratio"] = double(size) / double(in.size());
    state.counters["bytes/vertex"] = double(size) / double(kVertices);
    state.counters["plain_bytes/vertex"] = double(in.size()) / double(kVertices);
}

void BM_SmallFile(benchmark::State& state, Compressor compress, int level) {
    const auto& all = plainFile(kMix);
    const auto n = size_t(state.range(0));
    if (all.size() < n) {
        state.SkipWithError("no plain file");
        return;
    }
    const std::vector<unsigned char> in(all.begin(), all.begin() + std::ptrdiff_t(n));
    const size_t size = timeCompression(state, in, compress, level);
    if (size == 0) return;
    state.counters["ratio"] = double(size) / double(n);
}

void registerSmall(const std::string& name, Compressor compress, int level) {
    benchmark::RegisterBenchmark(("Small/" + name).c_str(), BM_SmallFile, compress, level)
        ->Arg(100)
        ->Arg(1024)
        ->Arg(4096)
        ->Arg(16384)
        ->Arg(65536)
        ->Unit(benchmark::kMicrosecond);
}

void registerAll() {
    for (const int level : {1, 6, 9}) registerSmall("zlib-" + std::to_string(level), &zlibGzip, level);
#if defined(KZV_BENCH_HAVE_ISAL)
    for (const int level : {0, 1, 2, 3}) registerSmall("igzip-" + std::to_string(level), &igzip, level);
    registerSmall("igzip-2-sized", &igzipSized, 2);
#endif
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

int main(int argc, char** argv) { return kzvbench::benchmarkMain(argc, argv, registerAll); }
