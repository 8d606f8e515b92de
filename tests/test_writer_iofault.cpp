// The writer on a stream layer that fails on demand: every open, putc,
// write, read and close of a drawing that uses every call family fails in
// turn. Each failure must come back as -1 with "I/O error" (or NULL from
// KZV_create), nothing may crash or leak, and no temporary file may be left
// once the handle is released. Also a real full disk, /dev/full.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kzvwriter.h"
#include "kzvwriter_internal.h"
#include "test_writer_util.h"
#include "yio_fault.h"

namespace {

std::string testDir() {
    const char* dir = std::getenv("KZV_TEST_TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp");
}

// One failed call: its name and the file's report right after it.
struct Failure {
    std::string call;
    int code;
    std::string description;
};

class Drawing {
public:
    explicit Drawing(KZV_File* fl) : fl_(fl) {}

    // Records a failed call with the report it left.
    void check(const char* call, int rc) {
        if (rc != -1) return;
        const char* d = KZV_getErrorDescription(fl_);
        failures.push_back({call, KZV_getErrorCode(fl_), d ? d : ""});
    }

    // Every call family of the writer, with definitions in the main stream,
    // a shape, layers and objects, texts (whole writes) and bit-packed runs.
    void run() {
        KZV_File* fl = fl_;
        const KZV_Color px[6] = {0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0x808080};
        uint32_t img = 0, face = 0, hole = 0, shape = 0;
        int32_t e1 = 0, e2 = 0, e3 = 0;

        check("setImage", KZV_setImage(fl, 3, 2, px, &img));
        check("beginSetEdge", KZV_beginSetEdge(fl, &e1, 0, 0));
        for (int i = 1; i <= 40; ++i) check("vertexSetEdge", KZV_vertexSetEdge(fl, i * 0.05, (i % 7) * 0.05));
        check("vertexSetEdge", KZV_vertexSetEdge(fl, 50, 50));
        check("endSetEdge", KZV_endSetEdge(fl));
        check("beginSetEdge", KZV_beginSetEdge(fl, &e2, 50, 50));
        check("vertexSetEdge", KZV_vertexSetEdge(fl, 0, 50));
        check("vertexSetEdge", KZV_vertexSetEdge(fl, 0, 0));
        check("endSetEdge", KZV_endSetEdge(fl));
        check("beginSetEdge", KZV_beginSetEdge(fl, &e3, 10, 10));
        check("vertexSetEdge", KZV_vertexSetEdge(fl, 20, 10));
        check("vertexSetEdge", KZV_vertexSetEdge(fl, 20, 20));
        check("vertexSetEdge", KZV_vertexSetEdge(fl, 10, 10));
        check("endSetEdge", KZV_endSetEdge(fl));
        check("beginSetFace", KZV_beginSetFace(fl, &hole));
        check("edgeSetFace", KZV_edgeSetFace(fl, e3, 0));
        check("endSetFace", KZV_endSetFace(fl));
        check("beginSetFace", KZV_beginSetFace(fl, &face));
        check("edgeSetFace", KZV_edgeSetFace(fl, e1, 0));
        check("edgeSetFace", KZV_edgeSetFace(fl, e2, 0));
        check("holeSetFace", KZV_holeSetFace(fl, hole));
        check("endSetFace", KZV_endSetFace(fl));

        check("beginSetShape", KZV_beginSetShape(fl, 10, 10, &shape));
        check("setLineColor", KZV_setLineColor(fl, 0x112233));
        check("line", KZV_line(fl, 0, 0, 10, 10));
        check("text", KZV_text(fl, 1, 1, "in a shape"));
        check("endSetShape", KZV_endSetShape(fl));

        check("beginLayer", KZV_beginLayer(fl, "first layer", 1, 1));
        check("beginObject", KZV_beginObject(fl, "object"));
        check("extension", KZV_extension(fl, "parameter", "value"));
        check("setColorSize", KZV_setColorSize(fl, KZV_COLOR_RGBA));
        check("setBlendMode", KZV_setBlendMode(fl, KZV_BLEND_SOURCE));
        check("setLineColor", KZV_setLineColor(fl, 0x12345678));
        check("setLineDashes", KZV_setLineDashes(fl, 0xF0F0));
        check("setLineStyle", KZV_setLineStyle(fl, KZV_JOINT_ROUND, KZV_LINE_ARROW, KZV_LINE_ARROW, 2));
        check("setMarkColor", KZV_setMarkColor(fl, 0xFF0000FF));
        check("setMarkStyle", KZV_setMarkStyle(fl, KZV_MARK_STAR, 5));
        check("setFillColor", KZV_setFillColor(fl, 0x00FF00FF));
        check("setGradientFill", KZV_setGradientFill(fl, -50, -50, 0x000000FF, 50, 50, 0xFFFFFFFF));
        check("setTextureFill", KZV_setTextureFill(fl, 0, 0, img));
        check("setStretchedTextureFill", KZV_setStretchedTextureFill(fl, -10, -10, 20, 20, img));
        check("setImageStretchMode", KZV_setImageStretchMode(fl, KZV_STRETCH_BILINEAR));
        check("setTextColor", KZV_setTextColor(fl, 0x000000FF));
        check("setFont", KZV_setFont(fl, KZV_FONT_SERIF, KZV_FONT_BOLD, 3));
        check("setTextAlignment", KZV_setTextAlignment(fl, KZV_TEXT_CENTER, 30));
        check("setColorSize", KZV_setColorSize(fl, KZV_COLOR_RGB));
        check("setPalette", KZV_setPalette(fl, 6, px));
        check("setColorSize", KZV_setColorSize(fl, KZV_COLOR_INDEX8));
        check("setLineColor", KZV_setLineColor(fl, 3));
        check("setColorSize", KZV_setColorSize(fl, KZV_COLOR_RGB));

        check("begin", KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0));
        for (int i = 1; i <= 60; ++i) check("vertex", KZV_vertex(fl, i * 0.05, (i % 2) * 0.05));
        check("end", KZV_end(fl));
        check("begin", KZV_begin(fl, KZV_BEGIN_POLYGON, -20, -20));
        check("vertex", KZV_vertex(fl, 20, -20));
        check("vertex", KZV_vertex(fl, 0, 20));
        check("end", KZV_end(fl));
        check("begin", KZV_begin(fl, KZV_BEGIN_CUBIC, 0, 0));
        check("cubic", KZV_cubic(fl, 10, 0, 20, 10, 30, 30));
        check("end", KZV_end(fl));
        check("line", KZV_line(fl, -90, -90, 90, 90));
        check("box", KZV_box(fl, -5, -5, 10, 20));
        check("ellipse", KZV_ellipse(fl, 0, 0, 30, 10));
        check("circle", KZV_circle(fl, 5, 5, 10));
        check("arc", KZV_arc(fl, 0, 0, 40, 20, 10, 200));
        check("mark", KZV_mark(fl, 1, 2));
        check("text", KZV_text(fl, 0, 0, "a text long enough to go out in one write"));
        // Makes the drawing several copy blocks long, so reads fail mid-copy.
        const std::string long_text(3000, 'k');
        check("text", KZV_text(fl, 0, 0, long_text.c_str()));
        KZV_setFill(fl, 1);
        check("box", KZV_box(fl, 10, 10, 5, 5));
        check("shape", KZV_shape(fl, shape, 0, 0, 45, 20, 20));
        check("stampShape", KZV_stampShape(fl, shape, 5, 5));
        check("stampShape", KZV_stampShape(fl, shape, 6, 6));
        check("image", KZV_image(fl, img, -10, -10, 20, 20));
        check("subImage", KZV_subImage(fl, img, 1, 0, 2, 2, 0, 0, 10, 10));
        check("edge", KZV_edge(fl, e1));
        check("edgeRange", KZV_edgeRange(fl, static_cast<int16_t>(e1), static_cast<int16_t>(e3)));
        check("face", KZV_face(fl, face));
        check("endObject", KZV_endObject(fl));
        check("beginLayer", KZV_beginLayer(fl, "second layer", 1, 0));
        check("edge", KZV_edge(fl, e2));
    }

    std::vector<Failure> failures;

private:
    KZV_File* fl_;
};

struct Outcome {
    bool created = false;
    int close = 0;
    std::vector<Failure> failures;  // the drawing's, then the close's
};

class IoFault : public testing::Test {
protected:
    void SetUp() override {
        tmp_ = testDir() + "/iofault_tmp_" + std::to_string(::getpid());
        ::mkdir(tmp_.c_str(), 0700);
        const char* old = std::getenv("TMPDIR");
        had_tmpdir_ = old != nullptr;
        if (old) old_tmpdir_ = old;
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        out_ = testDir() + "/iofault_out_" + std::to_string(::getpid()) + ".kzv";
        YIO_faultReset();
    }
    void TearDown() override {
        YIO_faultReset();
        if (had_tmpdir_) ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        else ::unsetenv("TMPDIR");
        for (const auto& e : wtest::listDir(tmp_)) ::unlink((tmp_ + "/" + e).c_str());
        ::rmdir(tmp_.c_str());
        ::unlink(out_.c_str());
    }

    // Creates, draws and closes OUT (or PATH), releasing the handle with
    // KZV_discard when the close fails.
    Outcome draw(int comp, const std::string& path = "") {
        Outcome o;
        KZV_FileOptions* opt = KZV_newFileOptions();
        KZV_setCompressionFileOption(opt, comp);
        KZV_File* fl = KZV_create(path.empty() ? out_.c_str() : path.c_str(), opt);
        KZV_deleteFileOptions(opt);
        if (!fl) return o;
        o.created = true;
        Drawing d(fl);
        d.run();
        o.close = KZV_close(fl);
        d.check("close", o.close);
        o.failures = d.failures;
        if (o.close != 0) {
            EXPECT_EQ(KZV_close(fl), -1) << "a failed close stays failed";
            KZV_discard(fl);
        }
        return o;
    }

    std::string tmp_;
    std::string out_;
    bool had_tmpdir_ = false;
    std::string old_tmpdir_;
};

// The harness itself: each planned fault acts as the operation's own failure.
TEST_F(IoFault, InjectedFaultsActAsTheOperationsOwnFailures) {
    const std::string path = testDir() + "/iofault_unit_" + std::to_string(::getpid());
    YIO_faultAt(YIO_FAULT_OPEN, 1);
    EXPECT_EQ(YIO_open(path.c_str(), YIO_WRITE, YIO_PLAIN), nullptr);
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "a refused open creates no file";

    YIO_faultReset();
    YIO_faultAt(YIO_FAULT_PUTC, 2);
    YIO_File* f = YIO_open(path.c_str(), YIO_WRITE, YIO_PLAIN);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(YIO_putc(f, 'a'), 'a');
    EXPECT_EQ(YIO_putc(f, 'b'), -1);
    EXPECT_EQ(YIO_putc(f, 'c'), -1) << "the stream stays failed";
    EXPECT_EQ(YIO_write(f, "de", 2), 0u);
    EXPECT_NE(YIO_close(f), 0);

    YIO_faultReset();
    YIO_faultAt(YIO_FAULT_WRITE, 1);
    f = YIO_open(path.c_str(), YIO_WRITE, YIO_PLAIN);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(YIO_write(f, "abcdef", 6), 3u);
    EXPECT_NE(YIO_close(f), 0);

    YIO_faultReset();
    f = YIO_open(path.c_str(), YIO_WRITE, YIO_PLAIN);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(YIO_write(f, "abcdef", 6), 6u);
    YIO_faultAt(YIO_FAULT_CLOSE, 1);
    EXPECT_NE(YIO_close(f), 0) << "the bytes are written, the close still fails";
    YIO_faultAt(YIO_FAULT_READ, 1);
    f = YIO_open(path.c_str(), YIO_READ, YIO_PLAIN);
    ASSERT_NE(f, nullptr);
    char buf[8];
    EXPECT_EQ(YIO_read(f, buf, sizeof buf), 0u);
    EXPECT_NE(YIO_eof(f), 0);
    EXPECT_NE(YIO_close(f), 0) << "a failed read shows at close";
    EXPECT_EQ(YIO_faultsInjected(), 2);
    ::unlink(path.c_str());
}

const char* opName(int op) {
    static const char* const names[] = {"open", "putc", "write", "read", "close"};
    return names[op];
}

TEST_F(IoFault, EveryCallOfEveryFamilyFailsInTurn) {
    const size_t open_fds = wtest::listDir("/proc/self/fd").size();
    long injected = 0;
    // The layer stream in its temporary file from the start, and in memory.
    for (const size_t bound : {size_t{0}, kzvw::kLayerMemory})
    for (int comp : {0, 1}) {
        const wtest::LayerMemory memory(bound);
        // A clean run counts the calls of each family.
        YIO_faultReset();
        const Outcome clean = draw(comp);
        ASSERT_TRUE(clean.created);
        ASSERT_EQ(clean.close, 0);
        ASSERT_TRUE(clean.failures.empty()) << clean.failures.front().call << ": " << clean.failures.front().description;
        ASSERT_TRUE(wtest::listDir(tmp_).empty());
        long calls[YIO_FAULT_COUNT];
        for (int op = 0; op < YIO_FAULT_COUNT; ++op) calls[op] = YIO_faultCalls(op);
        std::printf("bound %zu, comp %d: fault positions open %ld, putc %ld, write %ld, read %ld, close %ld\n", bound, comp,
                    calls[YIO_FAULT_OPEN], calls[YIO_FAULT_PUTC], calls[YIO_FAULT_WRITE], calls[YIO_FAULT_READ],
                    calls[YIO_FAULT_CLOSE]);
        // output, layer stream (and on disk, its rewinding)
        ASSERT_GE(calls[YIO_FAULT_OPEN], bound == 0 ? 3 : 2);
        ASSERT_GE(calls[YIO_FAULT_PUTC], 200);
        ASSERT_GE(calls[YIO_FAULT_WRITE], 4);  // texts and the copy
        ASSERT_GE(calls[YIO_FAULT_READ], 3);  // blocks of 1024 bytes
        ASSERT_GE(calls[YIO_FAULT_CLOSE], 2);  // layer stream, output

        for (int op = 0; op < YIO_FAULT_COUNT; ++op) {
            for (long n = 1; n <= calls[op]; ++n) {
                SCOPED_TRACE(testing::Message() << "bound " << bound << ", comp " << comp << ", " << opName(op) << " #" << n);
                YIO_faultReset();
                YIO_faultAt(op, n);
                const Outcome o = draw(comp);
                ASSERT_EQ(YIO_faultsInjected(), 1) << "the run reaches the call";
                ++injected;
                EXPECT_TRUE(wtest::listDir(tmp_).empty()) << "a temporary file is left";
                if (!o.created) continue;  // the failure came back as NULL
                ASSERT_FALSE(o.failures.empty()) << "the failure was not reported";
                // The first report is the I/O failure itself; later calls may
                // fail for what it left undone (a definition never opened).
                const Failure& f = o.failures.front();
                EXPECT_EQ(f.code, KZV_ERR_SYSTEM) << f.call;
                EXPECT_EQ(f.description, "I/O error") << f.call;
                EXPECT_EQ(o.close, -1) << "a file with a failed stream must not close as complete";
                for (const Failure& g : o.failures) {
                    EXPECT_GE(g.code, KZV_ERR_SYSTEM) << g.call;
                    EXPECT_LE(g.code, KZV_ERR_INTERNAL) << g.call;
                    EXPECT_FALSE(g.description.empty()) << g.call;
                }
                if (HasFailure()) return;  // one broken position is enough to read
            }
        }
    }
    EXPECT_GT(injected, 400);
    EXPECT_EQ(wtest::listDir("/proc/self/fd").size(), open_fds) << "a descriptor is left open";
}

// A real full disk: the stream layer buffers, so a small drawing fails only
// when the output is closed; a large one fails while it is drawn.
TEST_F(IoFault, FullDiskIsAnIoErrorNeverACompleteFile) {
    const size_t open_fds = wtest::listDir("/proc/self/fd").size();
    for (int comp : {0, 1}) {
        SCOPED_TRACE(comp);
        const Outcome o = draw(comp, "/dev/full");
        ASSERT_TRUE(o.created);
        EXPECT_EQ(o.close, -1);
        ASSERT_FALSE(o.failures.empty());
        EXPECT_EQ(o.failures.front().call, "close");
        EXPECT_EQ(o.failures.front().code, KZV_ERR_SYSTEM);
        EXPECT_EQ(o.failures.front().description, "I/O error");
        EXPECT_TRUE(wtest::listDir(tmp_).empty());
    }
    EXPECT_EQ(wtest::listDir("/proc/self/fd").size(), open_fds) << "a descriptor is left open";
    // Edges go to the main stream as they are defined: enough of them fill
    // the stream's buffer, and the definition that hits the disk fails.
    KZV_FileOptions* opt = KZV_newFileOptions();
    KZV_setCompressionFileOption(opt, 0);
    KZV_File* fl = KZV_create("/dev/full", opt);
    KZV_deleteFileOptions(opt);
    ASSERT_NE(fl, nullptr);
    int rc = 0;
    for (int i = 0; i < 100000 && rc == 0; ++i) {
        int32_t id;
        ASSERT_EQ(KZV_beginSetEdge(fl, &id, 0, 0), 0);
        for (int k = 1; k <= 20 && rc == 0; ++k) rc = KZV_vertexSetEdge(fl, k * 7.0, (k % 3) * 9.0);
        if (rc == 0) rc = KZV_endSetEdge(fl);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(KZV_getErrorCode(fl), KZV_ERR_SYSTEM);
    ASSERT_NE(KZV_getErrorDescription(fl), nullptr);
    EXPECT_STREQ(KZV_getErrorDescription(fl), "I/O error");
    EXPECT_EQ(KZV_close(fl), -1);
    KZV_discard(fl);
    EXPECT_TRUE(wtest::listDir(tmp_).empty());
    EXPECT_EQ(wtest::listDir("/proc/self/fd").size(), open_fds) << "a descriptor is left open";
}

}  // namespace
