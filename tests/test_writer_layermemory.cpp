// The layer stream in memory up to its bound and in a temporary file beyond
// it: the same bytes either way, the file made only when it is needed, and
// a temporary folder that cannot take the file reported where it is needed.
#include "test_writer_util.h"

#include <random>

namespace {

using namespace wtest;

class LayerStream : public WriterTest {
protected:
    // Draws POLYLINES random polylines of 20 vertices into FL (about 60
    // bytes of layer stream each); the first failed call's result, else 0.
    static int drawLines(KZV_File* fl, int polylines) {
        std::mt19937 gen(11);
        std::uniform_real_distribution<double> u(-90.0, 90.0);
        for (int k = 0; k < polylines; ++k) {
            if (KZV_begin(fl, KZV_BEGIN_POLYLINE, u(gen), u(gen)) != 0) return -1;
            for (int i = 0; i < 19; ++i)
                if (KZV_vertex(fl, u(gen), u(gen)) != 0) return -1;
            if (KZV_end(fl) != 0) return -1;
            if (k % 50 == 0 && KZV_text(fl, 0, 0, "a label") != 0) return -1;
        }
        return 0;
    }

    // The bytes on disk of TAG drawn with POLYLINES under the bound BOUND,
    // and whether the layer file existed just before the close.
    std::vector<uint8_t> write(const char* tag, int comp, int polylines, size_t bound, bool* onDisk) {
        const LayerMemory memory(bound);
        KZV_File* fl = create(tag, [comp](KZV_FileOptions* o) { KZV_setCompressionFileOption(o, comp); });
        EXPECT_NE(fl, nullptr);
        if (!fl) return {};
        EXPECT_EQ(drawLines(fl, polylines), 0);
        *onDisk = YIO_spillName(fl->layers_file.get()) != nullptr;
        EXPECT_EQ(listDir(tmpdir_).size(), *onDisk ? 1u : 0u);
        EXPECT_EQ(KZV_close(fl), 0);
        EXPECT_TRUE(listDir(tmpdir_).empty());
        return readFile(path(tag));
    }
};

// Drawings from empty to several times the default bound, each written with
// its layer stream on disk from the start (bound 0) and under other bounds:
// every file has the same bytes, and only streams beyond their bound touch
// the disk.
TEST_F(LayerStream, SameBytesWhateverTheBound) {
    const size_t kDefault = kzvw::kLayerMemory;
    for (const int comp : {0, 1}) {
        for (const int polylines : {0, 1, 20, 1000, 1100, 6000}) {
            bool onDisk = false;
            const std::vector<uint8_t> reference = write("ref", comp, polylines, 0, &onDisk);
            ASSERT_TRUE(onDisk);
            ASSERT_FALSE(reference.empty());
            for (const size_t bound : {size_t{1}, size_t{4096}, kDefault, size_t{1} << 20}) {
                SCOPED_TRACE(testing::Message() << "comp " << comp << ", " << polylines << " polylines, bound " << bound);
                const std::vector<uint8_t> bytes = write("out", comp, polylines, bound, &onDisk);
                EXPECT_TRUE(bytes == reference);
                // The layer stream: the plain file less its header and the
                // four closing bytes, give or take the definitions (none).
                if (comp == 0) {
                    const size_t layerBytes = reference.size() - 33;
                    if (layerBytes + 64 < bound) {
                        EXPECT_FALSE(onDisk);
                    }
                    if (layerBytes > bound + 64) {
                        EXPECT_TRUE(onDisk);
                    }
                }
            }
        }
    }
}

// With the default bound a small drawing never needs the temporary folder;
// a large one fails at the call that passes the bound, as on a full disk,
// and the file never closes as complete.
TEST_F(LayerStream, UnusableTemporaryFolderFailsWhereTheFileIsNeeded) {
    ::setenv("TMPDIR", (dir_ + "/no-such-folder").c_str(), 1);
    KZV_File* small = create("small");
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(drawLines(small, 20), 0);
    EXPECT_EQ(KZV_close(small), 0);

    KZV_File* fl = create("large");
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(drawLines(fl, 6000), -1);
    EXPECT_EQ(KZV_getErrorCode(fl), KZV_ERR_SYSTEM);
    ASSERT_NE(KZV_getErrorDescription(fl), nullptr);
    EXPECT_STREQ(KZV_getErrorDescription(fl), "I/O error");
    EXPECT_EQ(KZV_close(fl), -1);
    KZV_discard(fl);
    ::setenv("TMPDIR", tmpdir_.c_str(), 1);
}

}  // namespace
