// Helpers for the writer tests of creation, mapping, layers, paths and the
// simple primitives: a private temporary folder per test (so that a left-over
// layer file shows), plain files whose bytes are compared as hex, and checks
// of the error context.
#ifndef TEST_WRITER_UTIL_H
#define TEST_WRITER_UTIL_H

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kzvwriter.h"
#include "kzvwriter_internal.h"
#include "test_dir_util.h"

namespace wtest {

inline std::string hex(const std::vector<uint8_t>& bytes, size_t from = 0, size_t to = SIZE_MAX) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = from; i < bytes.size() && i < to; ++i) {
        if (!out.empty()) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool exists(const std::string& path) {
    struct stat sb;
    return ::stat(path.c_str(), &sb) == 0;
}

// Sets the bytes of layer stream that the files created while it lives keep
// in memory (0: the temporary file is made with the file, at once).
class LayerMemory {
public:
    explicit LayerMemory(size_t bound) : old_(kzvw::layerMemory.exchange(bound)) {}
    ~LayerMemory() { kzvw::layerMemory = old_; }
    LayerMemory(const LayerMemory&) = delete;
    LayerMemory& operator=(const LayerMemory&) = delete;

private:
    size_t old_;
};

// A fixture with a scratch folder of its own holding the output files, and
// an empty folder that TMPDIR points to while the test runs; the teardown
// fails the test when a temporary file was left there.
class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("KZV_TEST_TMPDIR");
        std::string root = base && *base ? base : "/tmp";
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("w_") + info->test_suite_name() + "_" + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = root + "/" + name;
        removeTree(dir_);
        ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0) << dir_;
        tmpdir_ = dir_ + "/tmp";
        ASSERT_EQ(::mkdir(tmpdir_.c_str(), 0700), 0);
        const char* old = std::getenv("TMPDIR");
        had_tmpdir_ = old != nullptr;
        if (old) old_tmpdir_ = old;
        ::setenv("TMPDIR", tmpdir_.c_str(), 1);
    }

    void TearDown() override {
        EXPECT_TRUE(listDir(tmpdir_).empty()) << "temporary file left behind in " << tmpdir_;
        if (had_tmpdir_)
            ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        if (!HasFailure()) removeTree(dir_);
    }

    std::string path(const char* tag) const { return dir_ + "/" + tag + ".kzv"; }

    // Creates a plain file TAG with the default options, changed by SETUP.
    template <class F>
    KZV_File* create(const char* tag, F&& setup) {
        KZV_FileOptions* opt = KZV_newFileOptions();
        KZV_setCompressionFileOption(opt, 0);
        setup(opt);
        KZV_File* fl = KZV_create(path(tag).c_str(), opt);
        KZV_deleteFileOptions(opt);
        return fl;
    }
    KZV_File* create(const char* tag = "out") {
        return create(tag, [](KZV_FileOptions*) {});
    }
    // A plain file whose world window is the default file box, -2048..2048
    // on both axes: world and file coordinates coincide (scale 1), so that a
    // test can name file positions directly.
    KZV_File* createUnit(const char* tag = "out") {
        return create(tag, [](KZV_FileOptions* o) {
            KZV_setWorldFileOption(o, -2048, 2048, -2048, 2048);
        });
    }

    // Closes FL and returns the bytes of file TAG.
    std::vector<uint8_t> closeAndRead(KZV_File* fl, const char* tag = "out") {
        EXPECT_EQ(KZV_close(fl), 0);
        return readFile(path(tag));
    }

    // Closes FL and returns its layer stream as hex: everything after the
    // header and the four bytes of closing size records, with no
    // definitions in the main stream.
    std::string closeAndLayers(KZV_File* fl, const char* tag = "out") {
        const std::vector<uint8_t> bytes = closeAndRead(fl, tag);
        if (bytes.size() < 10) {
            ADD_FAILURE() << "file too short";
            return {};
        }
        const size_t header = 10 + 4 * (bytes[8] / 8) + 3;
        return hex(bytes, header + 4);
    }

    std::string dir_;
    std::string tmpdir_;
    std::string old_tmpdir_;
    bool had_tmpdir_ = false;
};

inline void expectError(const KZV_File* fl, int cls, const char* message) {
    EXPECT_EQ(KZV_getErrorCode(fl), cls);
    const char* got = KZV_getErrorDescription(fl);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, message);
}

inline void expectNoError(const KZV_File* fl) {
    EXPECT_EQ(KZV_getErrorCode(fl), KZV_ERR_NONE);
    EXPECT_EQ(KZV_getErrorDescription(fl), nullptr);
}

// The layer record of KZV_beginLayer(fl, "L1", 1, 0).
inline const char* const kLayerL1 = "01 80 02 4C 31";

// The 29 header bytes of a file with the default options.
inline const char* const kDefaultHeader =
    "4B 5A 56 98 E1 00 00 04 20 20 10 00 10 00 F8 00 F8 00 08 00 08 00 00 64 00 64 FF FF FF";

}  // namespace wtest

#endif  // TEST_WRITER_UTIL_H
