// Files written to memory (KZV_createMemory, KZV_closeMemory): the same bytes
// as KZV_create writes for the same calls, plain and compressed, and no file
// on disk, not even for a drawing beyond the layer stream's memory.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_writer_util.h"

namespace {

using wtest::WriterTest;

struct Drawing {
    const char* name;
    std::function<void(KZV_File*)> draw;
};

void polyline(KZV_File* fl, int n, double step) {
    KZV_begin(fl, KZV_BEGIN_POLYLINE, -2000, -2000);
    for (int i = 1; i < n; ++i) KZV_vertex(fl, -2000 + (i % 400) * step, -2000 + (i / 400) * step);
    KZV_end(fl);
}

const std::vector<Drawing>& drawings() {
    static const std::vector<Drawing> table{
        {"empty", [](KZV_File*) {}},
        {"layer", [](KZV_File* fl) { KZV_beginLayer(fl, "L1", 1, 0); }},
        {"primitives",
         [](KZV_File* fl) {
             KZV_extension(fl, "crs", "EPSG:3857");
             KZV_beginLayer(fl, "a", 1, 0);
             KZV_beginObject(fl, "o");
             KZV_line(fl, -10, -10, 100, 50);
             KZV_setFill(fl, 1);
             KZV_box(fl, 0, 0, 200, 100);
             KZV_circle(fl, 30, 40, 12);
             KZV_text(fl, 5, 5, "text");
             KZV_endObject(fl);
         }},
        {"edges and faces",
         [](KZV_File* fl) {
             int32_t e = 0;
             uint32_t f = 0;
             KZV_beginSetEdge(fl, &e, 0, 0);
             KZV_vertexSetEdge(fl, 100, 0);
             KZV_vertexSetEdge(fl, 100, 100);
             KZV_vertexSetEdge(fl, 0, 0);
             KZV_endSetEdge(fl);
             KZV_beginSetFace(fl, &f);
             KZV_edgeSetFace(fl, e, 0);
             KZV_endSetFace(fl);
             KZV_beginLayer(fl, "faces", 1, 0);
             KZV_face(fl, f);
             KZV_edge(fl, e);
         }},
        // Beyond the layer stream's memory (set small below), so that the
        // file KZV_create writes goes through its temporary file.
        {"large",
         [](KZV_File* fl) {
             KZV_beginLayer(fl, "big", 1, 0);
             for (int k = 0; k < 6; ++k) polyline(fl, 20000, 9.5 + k);
         }},
    };
    return table;
}

class MemoryOutput : public WriterTest, public ::testing::WithParamInterface<std::tuple<size_t, int>> {};

TEST_P(MemoryOutput, SameBytesAsAFile) {
    const Drawing& d = drawings()[std::get<0>(GetParam())];
    const int comp = std::get<1>(GetParam());
    wtest::LayerMemory small(1024);
    KZV_FileOptions* opt = KZV_newFileOptions();
    KZV_setCompressionFileOption(opt, comp);
    KZV_setWorldFileOption(opt, -2048, 2048, -2048, 2048);
    KZV_File* file = KZV_create(path("out").c_str(), opt);
    KZV_File* mem = KZV_createMemory(opt);
    KZV_deleteFileOptions(opt);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(mem, nullptr);
    d.draw(file);
    d.draw(mem);
    // The memory file never makes a temporary file.
    EXPECT_TRUE(wtest::listDir(tmpdir_).size() <= 1);
    const std::vector<uint8_t> expected = closeAndRead(file);
    EXPECT_TRUE(wtest::listDir(tmpdir_).empty());
    void* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(KZV_closeMemory(mem, &data, &size), 0);
    ASSERT_NE(data, nullptr);
    const auto* p = static_cast<const uint8_t*>(data);
    const std::vector<uint8_t> got(p, p + size);
    KZV_freeMemory(data);
    EXPECT_EQ(got.size(), expected.size()) << d.name;
    EXPECT_TRUE(got == expected) << d.name;
    if (std::string(d.name) == "large") {
        EXPECT_GT(expected.size(), comp ? 1000u : 100000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Drawings, MemoryOutput,
                         ::testing::Combine(::testing::Range<size_t>(0, 5), ::testing::Values(0, 1)));

TEST_F(WriterTest, MemoryLargeDrawingMakesNoFile) {
    // With the layer stream's memory at 0 a file-backed drawing makes its
    // temporary file at once; a memory file makes none.
    wtest::LayerMemory none(0);
    KZV_File* mem = KZV_createMemory(nullptr);
    ASSERT_NE(mem, nullptr);
    KZV_beginLayer(mem, "big", 1, 0);
    polyline(mem, 50000, 0.7);
    EXPECT_TRUE(wtest::listDir(tmpdir_).empty());
    void* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(KZV_closeMemory(mem, &data, &size), 0);
    EXPECT_GT(size, 29u);
    KZV_freeMemory(data);
}

TEST_F(WriterTest, CloseMemoryOfAFileIsRefused) {
    KZV_File* fl = create();
    ASSERT_NE(fl, nullptr);
    void* data = &data;
    size_t size = 7;
    EXPECT_EQ(KZV_closeMemory(fl, &data, &size), -1);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    wtest::expectError(fl, KZV_ERR_CONTEXT, "Function is invalid for a file not written to memory");
    // The file is still open and completes.
    EXPECT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    EXPECT_EQ(KZV_close(fl), 0);
}

TEST_F(WriterTest, CloseOfAMemoryFileDropsItsBytes) {
    KZV_File* fl = KZV_createMemory(nullptr);
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    EXPECT_EQ(KZV_close(fl), 0);
    KZV_freeMemory(nullptr);
}

}  // namespace
