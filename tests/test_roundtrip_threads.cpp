// Many files written at once from many threads: every file must hold the
// same bytes, and every call the same result, as the same drawing written
// alone. The drawings use every call family, plain and compressed, quantized
// and raw, and each one provokes a failure of its own, so that a report
// reaching another file's error context shows as well. The references are
// decoded with kzvdecode to the end.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include "kzvdecode/kzvdecode.hpp"
#include "kzvwriter.h"
#include "test_dir_util.h"

namespace {

namespace kd = kzv::decode;

// Files per thread. Sanitizer builds run several times slower and write
// fewer; valgrind runs one thread at a time and writes fewer still.
int filesPerThread() {
#ifdef RUNNING_ON_VALGRIND
    if (RUNNING_ON_VALGRIND) return 2;
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    return 20;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
    return 20;
#endif
#endif
    return 50;
}

constexpr int kThreads = 32;
constexpr int kVariants = 12;

std::vector<uint8_t> slurp(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    }
    return bytes;
}

// What one drawing did: the result of every call in order, the report of the
// failure it provoked, whether the file was completed and, when it was not,
// the report the close left.
struct Outcome {
    std::vector<int> results;
    int provoked_code = -1;
    std::string provoked_message;
    bool created = false;
    int close = -1;
    int close_code = KZV_ERR_NONE;
    std::string close_message;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Drawing number V (0 <= V < kVariants) written to PATH. The variant picks
// compression, quantization, the world window and the lengths of the paths
// and edges, so that the references differ from one another.
Outcome draw(int v, const std::string& path) {
    Outcome run;
    KZV_FileOptions* opt = KZV_newFileOptions();
    if (!opt) return run;
    KZV_setCompressionFileOption(opt, v & 1);
    KZV_setQuantizationFileOption(opt, v % 3 != 2);
    KZV_setWorldFileOption(opt, -100 - v, 100 + v, -80, 120);
    KZV_setResolutionFileOption(opt, 2000 + 300 * v, 1500 + 100 * v);
    KZV_setBackgroundFileOption(opt, KZV_encodeRGBColor(static_cast<uint8_t>(10 * v), 200, 30));
    KZV_File* fl = KZV_create(path.c_str(), opt);
    KZV_deleteFileOptions(opt);
    if (!fl) return run;
    run.created = true;
    auto r = [&run](int rc) { run.results.push_back(rc); };

    // A small deterministic walk; the step length varies so that the
    // relative point sizes change along paths and edges.
    uint32_t seed = 2463534242u + static_cast<uint32_t>(v) * 7919u;
    auto next = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    auto step = [&next](int i) {
        const double scale = (i / 16) % 3 == 0 ? 0.05 : (i / 16) % 3 == 1 ? 0.6 : 7.0;
        return (static_cast<double>(next() % 2001) / 1000.0 - 1.0) * scale;
    };

    const int n = 40 + 9 * v;
    const KZV_Color px[6] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF,
                             static_cast<KZV_Color>(0x010101 * (v + 1))};
    uint32_t img = 0, face = 0, hole = 0, shape = 0;
    int32_t e1 = 0, e2 = 0, e3 = 0;

    // Definitions in the main stream.
    r(KZV_setImage(fl, 3, 2, px, &img));
    double x = -50, y = -40;
    r(KZV_beginSetEdge(fl, &e1, x, y));
    for (int i = 0; i < n; ++i) r(KZV_vertexSetEdge(fl, x += step(i), y += step(i + 5)));
    r(KZV_vertexSetEdge(fl, 50, 50));
    r(KZV_endSetEdge(fl));
    r(KZV_beginSetEdge(fl, &e2, 50, 50));
    r(KZV_vertexSetEdge(fl, -50, 50));
    r(KZV_vertexSetEdge(fl, -50, -40));
    r(KZV_endSetEdge(fl));
    r(KZV_beginSetEdge(fl, &e3, 10, 10));
    r(KZV_vertexSetEdge(fl, 20 + v, 10));
    r(KZV_vertexSetEdge(fl, 20, 20));
    r(KZV_vertexSetEdge(fl, 10, 10));
    r(KZV_endSetEdge(fl));
    r(KZV_beginSetFace(fl, &hole));
    r(KZV_edgeSetFace(fl, e3, 0));
    r(KZV_endSetFace(fl));
    r(KZV_beginSetFace(fl, &face));
    r(KZV_edgeSetFace(fl, e1, 0));
    r(KZV_edgeSetFace(fl, e2, 1));
    r(KZV_holeSetFace(fl, hole));
    r(KZV_endSetFace(fl));
    r(KZV_beginSetShape(fl, 10, 10 + v, &shape));
    r(KZV_setLineColor(fl, 0x112233));
    r(KZV_line(fl, 0, 0, 10, 10));
    r(KZV_circle(fl, 5, 5, 2));
    r(KZV_text(fl, 1, 1, "in a shape"));
    r(KZV_endSetShape(fl));

    // The layers.
    r(KZV_beginLayer(fl, v % 2 ? "odd" : "even", 1, static_cast<uint8_t>(v % 2)));
    r(KZV_beginObject(fl, "object"));
    r(KZV_extension(fl, "variant", std::to_string(v).c_str()));
    r(KZV_setColorSize(fl, KZV_COLOR_RGBA));
    r(KZV_setBlendMode(fl, KZV_BLEND_SOURCE));
    r(KZV_setLineColor(fl, KZV_encodeRGBAColor(0x12, 0x34, static_cast<uint8_t>(v), 0.5)));
    r(KZV_setLineDashes(fl, static_cast<uint16_t>(0xF0F0 ^ v)));
    r(KZV_setLineStyle(fl, KZV_JOINT_ROUND, KZV_LINE_ARROW, KZV_LINE_ARROW, 2));
    r(KZV_setMarkColor(fl, 0xFF0000FF));
    r(KZV_setMarkStyle(fl, KZV_MARK_STAR, 5 + static_cast<uint32_t>(v)));
    r(KZV_setFillColor(fl, 0x00FF00FF));
    r(KZV_setGradientFill(fl, -50, -50, 0x000000FF, 50, 50.5, 0xFFFFFFFF));
    r(KZV_setTextureFill(fl, 0, 0, img));
    r(KZV_setStretchedTextureFill(fl, -10, -10, 20, 20, img));
    r(KZV_setImageStretchMode(fl, KZV_STRETCH_BILINEAR));
    r(KZV_setTextColor(fl, 0x000000FF));
    r(KZV_setFont(fl, KZV_FONT_SERIF, KZV_FONT_BOLD, 3));
    r(KZV_setTextAlignment(fl, KZV_TEXT_CENTER, 30 + v));
    r(KZV_setColorSize(fl, KZV_COLOR_GA));
    r(KZV_setFillColor(fl, KZV_encodeGAColor(0.25, 0.75)));
    r(KZV_setColorSize(fl, KZV_COLOR_RGB));
    r(KZV_setPalette(fl, 6, px));
    r(KZV_setColorSize(fl, KZV_COLOR_INDEX8));
    r(KZV_setLineColor(fl, 3));
    KZV_Color got = 0;
    uint8_t got_size = 0;
    KZV_getLineColor(fl, &got, &got_size);
    r(static_cast<int>(got));
    r(got_size);
    r(KZV_setColorSize(fl, KZV_COLOR_RGB));

    x = 0;
    y = 0;
    r(KZV_begin(fl, KZV_BEGIN_POLYLINE, x, y));
    for (int i = 0; i < n; ++i) r(KZV_vertex(fl, x += step(i), y += step(i + 3)));
    r(KZV_end(fl));
    r(KZV_begin(fl, KZV_BEGIN_POLYGON, -20, -20));
    r(KZV_vertex(fl, 20, -20));
    r(KZV_vertex(fl, 0, 20 + v));
    r(KZV_vertex(fl, -20, -20));
    r(KZV_end(fl));
    r(KZV_begin(fl, KZV_BEGIN_CUBIC, 0, 0));
    r(KZV_cubic(fl, 10, 0, 20, 10, 30, 30 + v));
    r(KZV_cubic(fl, 30, 30 + v, 30, 30 + v, 30, 30 + v));
    r(KZV_end(fl));
    r(KZV_begin(fl, KZV_BEGIN_POLYLINE, 5, 5));
    r(KZV_cancel(fl));
    // A failure of this file's own: no path is open.
    r(KZV_cancel(fl));
    run.provoked_code = KZV_getErrorCode(fl);
    const char* d = KZV_getErrorDescription(fl);
    run.provoked_message = d ? d : "";
    r(KZV_line(fl, -90, -70, 90, 110));
    r(KZV_line(fl, 1, 1, 1, 1));
    r(KZV_box(fl, -5, -5, 10, 20));
    r(KZV_ellipse(fl, 0, 0, 30, 10));
    r(KZV_circle(fl, 5, 5, 10));
    r(KZV_circle(fl, 5, 5, 0.3));
    r(KZV_arc(fl, 0, 0, 40, 20, 10, 200 + v));
    r(KZV_mark(fl, 1, 2));
    r(KZV_text(fl, 0, 0, "a text long enough to go out in one write"));
    KZV_setFill(fl, 1);
    r(KZV_box(fl, 10, 10, 5, 5));
    r(KZV_arc(fl, 0, 0, 40, 20, 10, 200));
    r(KZV_getFill(fl));
    r(KZV_shape(fl, shape, 0, 0, 45 + v, 20, 20));
    r(KZV_stampShape(fl, shape, 5, 5));
    r(KZV_stampShape(fl, shape, 6, 6));
    r(KZV_image(fl, img, -10, -10, 20, 20));
    r(KZV_subImage(fl, img, 1, 0, 2, 2, 0, 0, 10, 10));
    r(KZV_edge(fl, e1));
    r(KZV_edgeRange(fl, static_cast<int16_t>(e1), static_cast<int16_t>(e3)));
    r(KZV_face(fl, face));
    r(KZV_endObject(fl));
    r(KZV_beginLayer(fl, "second layer", 1, 0));
    r(KZV_edge(fl, e2));
    r(KZV_stampShape(fl, shape, -5, 5));
    run.close = KZV_close(fl);
    if (run.close != 0) {
        run.close_code = KZV_getErrorCode(fl);
        const char* m = KZV_getErrorDescription(fl);
        run.close_message = m ? m : "";
        KZV_discard(fl);
    }
    return run;
}

class Threads : public testing::Test {
protected:
    // TMPDIR is set once here, before any thread starts, and never while the
    // writers run: the environment is the process's.
    void SetUp() override {
        const char* base = std::getenv("KZV_TEST_TMPDIR");
        dir_ = std::string(base && *base ? base : "/tmp") + "/threads_" + std::to_string(::getpid());
        tmp_ = dir_ + "/tmp";
        ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0) << dir_;
        ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0) << tmp_;
        const char* old = std::getenv("TMPDIR");
        had_tmpdir_ = old != nullptr;
        if (old) old_tmpdir_ = old;
        ::setenv("TMPDIR", tmp_.c_str(), 1);
    }
    void TearDown() override {
        EXPECT_TRUE(wtest::listDir(tmp_).empty()) << "temporary files left in " << tmp_;
        if (had_tmpdir_) ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        else ::unsetenv("TMPDIR");
        for (const auto& e : wtest::listDir(tmp_)) ::unlink((tmp_ + "/" + e).c_str());
        ::rmdir(tmp_.c_str());
        for (const auto& e : wtest::listDir(dir_)) ::unlink((dir_ + "/" + e).c_str());
        ::rmdir(dir_.c_str());
    }

    std::string dir_, tmp_, old_tmpdir_;
    bool had_tmpdir_ = false;
};

TEST_F(Threads, ConcurrentFilesEqualTheSameDrawingsWrittenAlone) {
    // The references, one after another.
    std::vector<std::vector<uint8_t>> ref_bytes(kVariants);
    std::vector<Outcome> ref_runs(kVariants);
    std::set<kd::Kind> kinds;
    for (int v = 0; v < kVariants; ++v) {
        const std::string path = dir_ + "/ref_" + std::to_string(v) + ".kzv";
        ref_runs[v] = draw(v, path);
        ASSERT_TRUE(ref_runs[v].created) << "variant " << v;
        ASSERT_EQ(ref_runs[v].close, 0) << "variant " << v;
        EXPECT_EQ(ref_runs[v].provoked_code, KZV_ERR_CONTEXT);
        EXPECT_EQ(ref_runs[v].provoked_message, "Function is invalid outside primitive definition");
        ref_bytes[v] = slurp(path);
        ASSERT_FALSE(ref_bytes[v].empty());
        EXPECT_EQ(kd::isGzip(ref_bytes[v]), (v & 1) != 0);
        kd::Options strict;
        strict.strict = true;
        try {
            for (const auto& rec : kd::decodeAll(ref_bytes[v], strict).records) kinds.insert(rec.kind);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "variant " << v << ": " << e.what();
        }
    }
    for (int v = 1; v < kVariants; ++v) EXPECT_NE(ref_bytes[v], ref_bytes[v - 1]) << "variant " << v;
    // Every drawing and definition record kind is among them.
    for (kd::Kind k : {kd::Kind::Extension, kd::Kind::Layer, kd::Kind::Object, kd::Kind::Polyline,
                       kd::Kind::DrawPolygon, kd::Kind::DrawCubicBezier, kd::Kind::DrawArc,
                       kd::Kind::FillArc, kd::Kind::Text, kd::Kind::Shape, kd::Kind::Image,
                       kd::Kind::Mark, kd::Kind::Line, kd::Kind::DrawBox, kd::Kind::DrawCircle,
                       kd::Kind::DrawEllipse, kd::Kind::FillBox, kd::Kind::StampShape,
                       kd::Kind::RepeatShape, kd::Kind::FullImage, kd::Kind::SetEdge,
                       kd::Kind::SetFace, kd::Kind::DrawEdge, kd::Kind::DrawEdgeRange,
                       kd::Kind::FillFace, kd::Kind::SetImage, kd::Kind::BeginSetShape,
                       kd::Kind::EndSetShape, kd::Kind::SetPalette, kd::Kind::SetGradientFill,
                       kd::Kind::SetStretchedTextureFill, kd::Kind::SetTextAlignment})
        EXPECT_TRUE(kinds.count(k)) << kd::kindName(k);

    // The same drawings from 32 threads at once, each thread going through
    // the variants from its own starting point.
    const int per_thread = filesPerThread();
    struct Mismatch {
        int thread, file, variant;
        std::string what;
    };
    std::vector<std::vector<Mismatch>> found(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < per_thread; ++i) {
                const int v = (t + i) % kVariants;
                const std::string path =
                    dir_ + "/t" + std::to_string(t) + "_" + std::to_string(i) + ".kzv";
                const Outcome run = draw(v, path);
                if (!(run == ref_runs[v])) found[t].push_back({t, i, v, "call results differ"});
                else if (slurp(path) != ref_bytes[v]) found[t].push_back({t, i, v, "bytes differ"});
                ::unlink(path.c_str());
            }
        });
    }
    for (auto& th : pool) th.join();
    int mismatches = 0;
    for (const auto& list : found)
        for (const auto& m : list) {
            if (++mismatches <= 10)
                ADD_FAILURE() << "thread " << m.thread << " file " << m.file << " (variant " << m.variant
                              << "): " << m.what;
        }
    EXPECT_EQ(mismatches, 0) << "of " << kThreads * per_thread << " files";
}

// Files that fail and files that complete, side by side: every second file
// of each thread goes to a full disk. A failure stays with its own file: the
// full ones fail at the close with "I/O error" after the same call results
// as alone, the others are still byte-identical, and no temporary file is
// left by either.
TEST_F(Threads, AFullDiskFailsOnlyItsOwnFiles) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::vector<std::vector<uint8_t>> ref_bytes(kVariants);
    std::vector<Outcome> ref_runs(kVariants), full_runs(kVariants);
    for (int v = 0; v < kVariants; ++v) {
        const std::string path = dir_ + "/ref_" + std::to_string(v) + ".kzv";
        ref_runs[v] = draw(v, path);
        ASSERT_EQ(ref_runs[v].close, 0) << "variant " << v;
        ref_bytes[v] = slurp(path);
        full_runs[v] = draw(v, "/dev/full");
        ASSERT_TRUE(full_runs[v].created) << "variant " << v;
        EXPECT_EQ(full_runs[v].close, -1) << "variant " << v;
        EXPECT_EQ(full_runs[v].close_code, KZV_ERR_SYSTEM) << "variant " << v;
        EXPECT_EQ(full_runs[v].close_message, "I/O error") << "variant " << v;
        // Up to the close, the drawing went as on a disk with room.
        EXPECT_EQ(full_runs[v].results, ref_runs[v].results) << "variant " << v;
    }
    ASSERT_TRUE(wtest::listDir(tmp_).empty());

    const int per_thread = filesPerThread();
    std::vector<int> wrong(kThreads, 0);
    std::latch start(kThreads);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < per_thread; ++i) {
                const int v = (3 * t + i) % kVariants;
                if ((t + i) % 2) {
                    if (!(draw(v, "/dev/full") == full_runs[v])) ++wrong[t];
                    continue;
                }
                const std::string path =
                    dir_ + "/t" + std::to_string(t) + "_" + std::to_string(i) + ".kzv";
                if (!(draw(v, path) == ref_runs[v]) || slurp(path) != ref_bytes[v]) ++wrong[t];
                ::unlink(path.c_str());
            }
        });
    }
    for (auto& th : pool) th.join();
    int total = 0;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
        total += wrong[t];
    }
    EXPECT_EQ(total, 0) << "of " << kThreads * per_thread << " files";
}

}  // namespace
