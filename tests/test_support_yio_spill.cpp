// Stream layer: spill streams, in memory up to their bound and in a
// temporary file beyond it, read back byte for byte either way.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_dir_util.h"
#include "yio.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A fresh empty folder for the temporary files of one test.
class YioSpill : public testing::Test {
protected:
    void SetUp() override {
        const char* dir = std::getenv("KZV_TEST_TMPDIR");
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->name());
        for (char& c : name)
            if (c == '/') c = '_';
        dir_ = std::string(dir && *dir ? dir : "/tmp") + "/yio_spill_" + name + "_" + std::to_string(::getpid());
        ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0) << dir_;
    }
    void TearDown() override {
        EXPECT_TRUE(entries().empty()) << "a temporary file is left in " << dir_;
        for (const auto& e : entries()) ::unlink((dir_ + "/" + e).c_str());
        ::rmdir(dir_.c_str());
    }
    std::vector<std::string> entries() const { return wtest::listDir(dir_); }
    std::string dir_;
};

Bytes sample(size_t n) {
    Bytes b(n);
    std::mt19937 gen(7);
    for (auto& c : b) c = static_cast<unsigned char>(gen());
    return b;
}

// Writes DATA in pieces of varying length, every fifth piece byte by byte.
void writePieces(YIO_File* f, const Bytes& data) {
    size_t at = 0;
    for (size_t k = 0; at < data.size(); ++k) {
        const size_t n = std::min(data.size() - at, (k * 977) % 5000 + 1);
        if (k % 5 == 4) {
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(YIO_putc(f, data[at + i]), data[at + i]);
        } else {
            ASSERT_EQ(YIO_write(f, data.data() + at, n), n);
        }
        at += n;
    }
}

// The writer's copy loop: blocks of 1024 while the stream has more.
Bytes readAll(YIO_File* f) {
    Bytes out;
    unsigned char block[1024];
    for (int turns = 0; !YIO_eof(f) && turns < 100000; ++turns) {
        const size_t got = YIO_read(f, block, sizeof block);
        out.insert(out.end(), block, block + got);
    }
    return out;
}

// Every bound against lengths on either side of it: the bytes come back the
// same, and the file exists (owner-only) exactly while more than the bound
// was written, and never after the close.
TEST_F(YioSpill, BytesComeBackTheSameOnEitherSideOfTheBound) {
    const size_t kBuf = size_t{64} * 1024;
    for (const size_t bound : {size_t{0}, size_t{1}, size_t{100}, kBuf - 1, kBuf, kBuf + 1, 3 * kBuf + 5}) {
        std::vector<size_t> lengths{0, 1, 99, 100, 101, kBuf - 1, kBuf, kBuf + 1, 5 * kBuf + 3};
        if (bound > 1) {
            lengths.push_back(bound - 1);
            lengths.push_back(bound);
            lengths.push_back(bound + 1);
        }
        for (const size_t n : lengths) {
            SCOPED_TRACE(testing::Message() << "bound " << bound << ", " << n << " bytes");
            const Bytes data = sample(n);
            YIO_File* f = YIO_openSpill(dir_.c_str(), bound);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(entries().size(), bound == 0 ? 1u : 0u) << "a bound of 0 makes the file at once";
            writePieces(f, data);
            const bool onDisk = bound == 0 || n > bound;
            ASSERT_EQ(YIO_spillName(f) != nullptr, onDisk);
            ASSERT_EQ(entries().size(), onDisk ? 1u : 0u);
            if (onDisk) {
                EXPECT_EQ(YIO_spillName(f), dir_ + "/" + entries()[0]);
                struct stat sb;
                ASSERT_EQ(::stat(YIO_spillName(f), &sb), 0);
                EXPECT_EQ(sb.st_mode & 0777, 0600u);
            }
            ASSERT_EQ(YIO_rewind(f), 0);
            EXPECT_EQ(YIO_rewind(f), -1) << "a stream reading back is not rewound again";
            EXPECT_EQ(YIO_putc(f, 'x'), -1);
            const Bytes back = readAll(f);
            EXPECT_TRUE(back == data) << back.size() << " bytes back";
            EXPECT_EQ(YIO_close(f), 0);
            EXPECT_TRUE(entries().empty());
        }
    }
}

TEST_F(YioSpill, ClosingUnreadRemovesTheFile) {
    for (const size_t n : {size_t{10}, size_t{200000}}) {
        YIO_File* f = YIO_openSpill(dir_.c_str(), 1000);
        ASSERT_NE(f, nullptr);
        writePieces(f, sample(n));
        EXPECT_EQ(entries().size(), n > 1000 ? 1u : 0u);
        EXPECT_EQ(YIO_close(f), 0);
        EXPECT_TRUE(entries().empty());
    }
}

TEST_F(YioSpill, FileNamesAreFresh) {
    YIO_File* a = YIO_openSpill(dir_.c_str(), 0);
    YIO_File* b = YIO_openSpill(dir_.c_str(), 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STRNE(YIO_spillName(a), YIO_spillName(b));
    EXPECT_EQ(entries().size(), 2u);
    EXPECT_EQ(YIO_close(a), 0);
    EXPECT_EQ(YIO_close(b), 0);
}

// A folder that cannot hold the file: a bound of 0 fails at the open; any
// other bound takes the bytes up to it and fails when it is passed, and the
// stream then stays failed.
TEST_F(YioSpill, MissingFolderFailsWhereTheFileIsNeeded) {
    const std::string missing = dir_ + "/no-such-folder";
    errno = 0;
    EXPECT_EQ(YIO_openSpill(missing.c_str(), 0), nullptr);
    EXPECT_EQ(errno, ENOENT);

    YIO_File* f = YIO_openSpill(missing.c_str(), 100);
    ASSERT_NE(f, nullptr);
    const Bytes data = sample(101);
    EXPECT_EQ(YIO_write(f, data.data(), 100), 100u);
    EXPECT_EQ(YIO_putc(f, data[100]), -1);
    EXPECT_EQ(YIO_write(f, data.data(), 1), 0u);
    EXPECT_EQ(YIO_rewind(f), -1);
    EXPECT_NE(YIO_close(f), 0);

    // Up to the bound the folder is never needed.
    f = YIO_openSpill(missing.c_str(), 100);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(YIO_write(f, data.data(), 100), 100u);
    ASSERT_EQ(YIO_rewind(f), 0);
    EXPECT_TRUE(readAll(f) == Bytes(data.begin(), data.begin() + 100));
    EXPECT_EQ(YIO_close(f), 0);
}

TEST_F(YioSpill, RefusedOperations) {
    EXPECT_EQ(YIO_openSpill(nullptr, 10), nullptr);
    EXPECT_EQ(YIO_rewind(nullptr), -1);
    EXPECT_EQ(YIO_spillName(nullptr), nullptr);
    const std::string path = dir_ + "/plain";
    YIO_File* plain = YIO_open(path.c_str(), YIO_WRITE, YIO_PLAIN);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(YIO_rewind(plain), -1) << "only spill streams are rewound";
    EXPECT_EQ(YIO_spillName(plain), nullptr);
    EXPECT_EQ(YIO_close(plain), 0);
    ::unlink(path.c_str());
}

}  // namespace
