// Stream layer: plain and gzip round trips, copy loops, failures through results.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "yio.h"
#include "yio_deflate.h"

namespace {

using Bytes = std::vector<unsigned char>;

// An unset or empty variable falls back to /tmp, so the leaf "plain" becomes /tmp/yio_plain. The
// same leaf gives the same path on every run, so tests that may run at the same time need
// different leaves.
std::string scratch(const std::string& leaf) {
    const char* dir = std::getenv("KZV_TEST_TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/yio_" + leaf;
}

// Reads the file without the stream layer, so a test sees what is really on disk, still compressed
// for gzip output.
Bytes fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Several buffers' worth, so every refill and drain path runs.
Bytes sample(size_t n, bool random) {
    Bytes b(n);
    std::mt19937 gen(42);
    // The patterned form is i * 7 / 3 cut to 8 bits: index 3 gives 7, and index 110 gives 256,
    // which wraps to 0. It compresses well, while the random form hardly compresses. The fixed
    // seed makes both repeatable.
    for (size_t i = 0; i < n; ++i) b[i] = random ? static_cast<unsigned char>(gen()) : static_cast<unsigned char>(i * 7 / 3);
    return b;
}

// Writes half the bytes with YIO_putc and half with YIO_write.
void writeSample(YIO_File* f, const Bytes& data) {
    // With one byte of data, half is 0 and YIO_write carries it alone. The assertions return from
    // this helper only, so a caller goes on after a failure here and finds it again at its own
    // checks.
    const size_t half = data.size() / 2;
    for (size_t i = 0; i < half; ++i) ASSERT_EQ(YIO_putc(f, data[i]), data[i]);
    ASSERT_EQ(YIO_write(f, data.data() + half, data.size() - half), data.size() - half);
}

// The library's copy loop: blocks of 1024 while the source has more.
Bytes readAll(YIO_File* f, int* turns = nullptr) {
    Bytes out;
    unsigned char block[1024];
    int n = 0;
    // The end is tested before each read, so an empty stream takes no turn at all. This relies on
    // YIO_eof looking ahead instead of waiting for a read to fall short.
    while (!YIO_eof(f)) {
        const size_t got = YIO_read(f, block, sizeof block);
        out.insert(out.end(), block, block + got);
        if (++n > 100000) break;  // a loop that never ends is the failure under test
    }
    if (turns) *turns = n;
    return out;
}

TEST(Yio, PlainRoundTrip) {
    const std::string path = scratch("plain");
    const Bytes data = sample(200000, false);
    YIO_File* f = YIO_open(path.c_str(), YIO_WRITE, YIO_PLAIN);
    ASSERT_NE(f, nullptr);
    writeSample(f, data);
    ASSERT_EQ(YIO_close(f), 0);
    EXPECT_EQ(fileBytes(path), data);

    f = YIO_open(path.c_str(), YIO_READ, YIO_PLAIN);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(readAll(f), data);
    EXPECT_EQ(YIO_close(f), 0);
}

TEST(Yio, GzipOutputIsReadableByZlibAndEqualsPlainBytes) {
    const std::string path = scratch("gz");
    for (bool random : {false, true}) {
        SCOPED_TRACE(random);
        const Bytes data = sample(300000, random);
        YIO_File* f = YIO_open(path.c_str(), YIO_WRITE, YIO_ZLIB);
        ASSERT_NE(f, nullptr);
        writeSample(f, data);
        ASSERT_EQ(YIO_close(f), 0);
        const Bytes raw = fileBytes(path);
        // A gzip header takes 10 bytes and the trailer 8, so no valid member is shorter than 18.
        ASSERT_GE(raw.size(), 18u);
        EXPECT_EQ(raw[0], 0x1F);
        EXPECT_EQ(raw[1], 0x8B);

        gzFile gz = gzopen(path.c_str(), "rb");
        ASSERT_NE(gz, nullptr);
        // The 16 spare bytes let surplus output show up as a count that is too large, instead of
        // being cut off at the expected size.
        Bytes back(data.size() + 16);
        const int got = gzread(gz, back.data(), static_cast<unsigned>(back.size()));
        gzclose(gz);
        ASSERT_EQ(got, static_cast<int>(data.size()));
        back.resize(static_cast<size_t>(got));
        EXPECT_EQ(back, data);

        f = YIO_open(path.c_str(), YIO_READ, YIO_ZLIB);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(readAll(f), data);
        EXPECT_EQ(YIO_close(f), 0);
    }
}

TEST(Yio, EmptyGzipStreamIsValid) {
    const std::string path = scratch("empty.gz");
    YIO_File* f = YIO_open(path.c_str(), YIO_WRITE, YIO_ZLIB);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(YIO_close(f), 0);
    f = YIO_open(path.c_str(), YIO_READ, YIO_ZLIB);
    ASSERT_NE(f, nullptr);
    // The file holds a header and a trailer but no content. The end must be reported before any
    // read, which shows that it refers to the decompressed bytes and not to the file.
    EXPECT_NE(YIO_eof(f), 0);
    EXPECT_EQ(YIO_close(f), 0);
}

TEST(Yio, CompressedReaderAcceptsPlainBytes) {
    const std::string path = scratch("plain_for_z");
    const Bytes data = sample(5000, true);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before YIO_open reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    YIO_File* f = YIO_open(path.c_str(), YIO_READ, YIO_ZLIB);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(readAll(f), data);
    EXPECT_EQ(YIO_close(f), 0);
}

TEST(Yio, TruncatedGzipIsAFailure) {
    const std::string path = scratch("cut.gz");
    const Bytes data = sample(100000, true);
    YIO_File* f = YIO_open(path.c_str(), YIO_WRITE, YIO_ZLIB);
    writeSample(f, data);
    ASSERT_EQ(YIO_close(f), 0);
    Bytes raw = fileBytes(path);
    // Half the file keeps the header but loses the trailer and much of the data. The read loop
    // must still end, and since short data alone looks like a normal end, the result of YIO_close
    // is what reveals the damage.
    raw.resize(raw.size() / 2);
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
    f = YIO_open(path.c_str(), YIO_READ, YIO_ZLIB);
    ASSERT_NE(f, nullptr);
    EXPECT_LT(readAll(f).size(), data.size());
    EXPECT_NE(YIO_close(f), 0);
}

// The turns are the size divided by 1024, rounded up: 1500 takes 2 and 70000 takes 69. An exact
// multiple such as 2048 takes 2, with no extra empty turn.
struct CopyCase { size_t size; int turns; };

TEST(Yio, CopyLoopEndsAfterFullAndShortLastBlocks) {
    // The look-ahead eof ends the loop right after the last byte.
    const CopyCase cases[] = {{0, 0}, {1, 1}, {1024, 1}, {1500, 2}, {2048, 2}, {70000, 69}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = scratch("copy");
        const Bytes data = sample(c.size, true);
        YIO_File* w = YIO_open(path.c_str(), YIO_WRITE, YIO_PLAIN);
        ASSERT_EQ(YIO_write(w, data.data(), data.size()), data.size());
        ASSERT_EQ(YIO_close(w), 0);
        YIO_File* r = YIO_open(path.c_str(), YIO_READ, YIO_PLAIN);
        int turns = 0;
        EXPECT_EQ(readAll(r, &turns), data);
        EXPECT_EQ(turns, c.turns);
        unsigned char b[4];
        EXPECT_EQ(YIO_read(r, b, sizeof b), 0u) << "read at the end gives 0";
        EXPECT_EQ(YIO_close(r), 0);
    }
}

TEST(Yio, ZeroByteWriteIsSuccess) {
    const std::string path = scratch("zero");
    YIO_File* f = YIO_open(path.c_str(), YIO_WRITE, YIO_PLAIN);
    unsigned char b = 0;
    // A failed write also returns 0, so the count alone cannot tell success here; the successful
    // close does.
    EXPECT_EQ(YIO_write(f, &b, 0), 0u);
    EXPECT_EQ(YIO_close(f), 0);
    EXPECT_TRUE(fileBytes(path).empty());
}

// On Linux, /dev/full accepts an open for writing and fails each write with "no space left", so
// errors arise without filling a real disk.
TEST(Yio, DiskFullSurfacesInPutcAndClose) {
    for (int kind : {YIO_PLAIN, YIO_ZLIB}) {
        SCOPED_TRACE(kind);
        // A few buffered bytes: putc succeeds, the failure shows at close.
        YIO_File* f = YIO_open("/dev/full", YIO_WRITE, kind);
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 100; ++i) ASSERT_NE(YIO_putc(f, i), -1);
        EXPECT_NE(YIO_close(f), 0);

        // Many bytes: putc itself fails once the buffer must go out, and stays failed.
        f = YIO_open("/dev/full", YIO_WRITE, kind);
        // One mebibyte of random bytes cannot be squeezed into a small buffer, so the compressed
        // stream must write out during the loop as well.
        const Bytes data = sample(1 << 20, true);
        size_t i = 0;
        while (i < data.size() && YIO_putc(f, data[i]) != -1) ++i;
        // i counts the bytes accepted before the first failure. Reaching the full size would mean
        // that the failure stayed hidden until close.
        EXPECT_LT(i, data.size());
        EXPECT_EQ(YIO_putc(f, 0), -1);
        EXPECT_EQ(YIO_write(f, data.data(), 10), 0u);
        EXPECT_NE(YIO_close(f), 0);
    }
}

TEST(Yio, CreatesFilesWithUmaskedPermissions) {
    const std::string path = scratch("perm");
    // umask can be read only by setting it, so this call fetches the old mask, which is put back
    // after the loop.
    const mode_t old = umask(022);
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        // The mask applies when a file is created, so the old file is removed first; otherwise it
        // would keep its earlier mode. Mask 022 must give 0644 and mask 077 must give 0600.
        umask(mask);
        ::unlink(path.c_str());
        YIO_File* f = YIO_open(path.c_str(), YIO_WRITE, YIO_PLAIN);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(YIO_close(f), 0);
        struct stat sb {};
        ASSERT_EQ(::stat(path.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0666 & ~mask);
    }
    umask(old);
}

TEST(Yio, FdopenOwnsTheDescriptor) {
    // mkstemp replaces the six X characters in place, so the string must end in them and
    // afterwards holds the real path.
    std::string tmpl = scratch("tmpXXXXXX");
    const int fd = ::mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    YIO_File* f = YIO_fdopen(fd, YIO_WRITE, YIO_PLAIN);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(YIO_putc(f, 0xAB), 0xAB);
    ASSERT_EQ(YIO_close(f), 0);
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed by YIO_close";
    EXPECT_EQ(fileBytes(tmpl), Bytes{0xAB});

    // A refused open still takes the descriptor.
    const int fd2 = ::open(tmpl.c_str(), O_RDONLY);
    ASSERT_GE(fd2, 0);
    // Mode 7 is refused, yet the descriptor is closed as well. A caller must therefore not close
    // it again after a null result, since the number may already belong to another file.
    EXPECT_EQ(YIO_fdopen(fd2, 7, YIO_PLAIN), nullptr);
    EXPECT_EQ(::fcntl(fd2, F_GETFD), -1);
    ::unlink(tmpl.c_str());
}

TEST(Yio, RefusedOperations) {
    EXPECT_EQ(YIO_open(scratch("no/such/dir").c_str(), YIO_WRITE, YIO_PLAIN), nullptr);
    EXPECT_EQ(YIO_open(scratch("missing").c_str(), YIO_READ, YIO_PLAIN), nullptr);
    EXPECT_EQ(YIO_open(scratch("badkind").c_str(), YIO_WRITE, 2), nullptr);
    EXPECT_EQ(YIO_close(nullptr), 0);

    const std::string path = scratch("ro");
    YIO_File* w = YIO_open(path.c_str(), YIO_WRITE, YIO_PLAIN);
    ASSERT_EQ(YIO_putc(w, 'x'), 'x');
    ASSERT_EQ(YIO_close(w), 0);
    YIO_File* r = YIO_open(path.c_str(), YIO_READ, YIO_PLAIN);
    EXPECT_EQ(YIO_putc(r, 'y'), -1) << "no writing to a reading stream";
    EXPECT_EQ(YIO_write(r, "y", 1), 0u);
    EXPECT_EQ(YIO_close(r), 0);
    // The refused writes must leave no trace: the file still holds the single byte from the
    // writing stream.
    EXPECT_EQ(fileBytes(path), Bytes{'x'});
}

// Every compressor this build has: zlib always, igzip where it is built in.
std::vector<int> compressors() {
    std::vector<int> all{YIO_DEFLATE_ZLIB};
    // The built-in choice is added only when it differs from zlib. A duplicate entry would give
    // two tests the same name, which GoogleTest rejects.
    if (YIO_deflateBuiltIn() != YIO_DEFLATE_ZLIB) all.push_back(YIO_deflateBuiltIn());
    return all;
}

// Runs each test once per compressor and restores the default afterwards.
class YioCompressor : public ::testing::TestWithParam<int> {
protected:
    // The choice takes no stream argument, so it must be made before a test opens its file. If the
    // compressor is refused, the fatal failure here keeps the test body from running.
    void SetUp() override { ASSERT_EQ(YIO_deflateUse(GetParam()), 0); }
    void TearDown() override { YIO_deflateUse(YIO_deflateBuiltIn()); }
    // A file name of this compressor's own: ctest runs the cases in parallel.
    std::string file(const char* leaf) const {
        return scratch(std::string(GetParam() == YIO_DEFLATE_ZLIB ? "zlib_" : "igzip_") + leaf);
    }
};

// Inflates RAW as exactly one gzip member with zlib; fails on trailing bytes,
// a bad CRC or length, or a stream that does not end.
::testing::AssertionResult gunzipOneMember(const Bytes& raw, Bytes& out) {
    z_stream zs{};
    // 15 is the largest window, 32 KB, and adding 16 makes zlib accept gzip framing only, so a raw
    // deflate or zlib stream is refused.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return ::testing::AssertionFailure() << "inflateInit2";
    out.clear();
    zs.next_in = const_cast<unsigned char*>(raw.data());
    zs.avail_in = static_cast<uInt>(raw.size());
    unsigned char block[65536];
    int rc = Z_OK;
    // inflate returns Z_OK while it makes progress. It gives Z_STREAM_END once the trailer's CRC
    // and length agree, and an error code when the input runs out early, so a cut stream ends the
    // loop too.
    while (rc == Z_OK) {
        zs.next_out = block;
        zs.avail_out = sizeof block;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.insert(out.end(), block, block + (sizeof block - zs.avail_out));
    }
    // Decoding stops at the end of the first member, so a second member or stray bytes remain
    // counted here.
    const uInt left = zs.avail_in;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return ::testing::AssertionFailure() << "inflate ended with " << rc;
    if (left != 0) return ::testing::AssertionFailure() << left << " bytes after the gzip member";
    return ::testing::AssertionSuccess();
}

// Drawing-like bytes: runs of repeated records between stretches of noise,
// so that the compressor finds matches and literals alike.
Bytes drawingLike(size_t n) {
    Bytes b(n);
    std::mt19937 gen(7);
    size_t i = 0;
    while (i < n) {
        // A run has 1 to 4000 bytes, and about one in three is noise. The others repeat every 13
        // bytes from a random base, wrapping at 8 bits: base 250 gives 250 to 255, then 0 to 6.
        // The inner loop also stops at n, which cuts the last run short.
        const size_t run = 1 + gen() % 4000;
        const bool noise = gen() % 3 == 0;
        const unsigned char base = static_cast<unsigned char>(gen());
        for (size_t k = 0; k < run && i < n; ++k, ++i)
            b[i] = noise ? static_cast<unsigned char>(gen()) : static_cast<unsigned char>(base + k % 13);
    }
    return b;
}

TEST_P(YioCompressor, OutputIsOneGzipMemberOfExactlyTheBytesWritten) {
    const std::string path = file("member.gz");
    // Empty, one byte, under one buffer, one buffer and one more, megabytes.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{65537}, size_t{6} << 20}) {
        SCOPED_TRACE(size);
        const Bytes data = drawingLike(size);
        YIO_File* f = YIO_open(path.c_str(), YIO_WRITE, YIO_ZLIB);
        ASSERT_NE(f, nullptr);
        writeSample(f, data);
        ASSERT_EQ(YIO_close(f), 0);

        const Bytes raw = fileBytes(path);
        ASSERT_GE(raw.size(), 18u);
        EXPECT_EQ(raw[0], 0x1F);
        EXPECT_EQ(raw[1], 0x8B);
        EXPECT_EQ(raw[2], 8) << "deflate";
        Bytes back;
        ASSERT_TRUE(gunzipOneMember(raw, back));
        // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of content; the
        // message gives the two sizes instead.
        EXPECT_TRUE(back == data) << back.size() << " bytes back of " << data.size();
        // Of the sizes above, only the 6 MiB case is checked for shrinking, as the header and
        // trailer weigh too much in small files. Its output must stay below 4718592 bytes.
        if (size > 100000) {
            EXPECT_LT(raw.size(), data.size() * 3 / 4) << "compressed at all";
        }

        f = YIO_open(path.c_str(), YIO_READ, YIO_ZLIB);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(readAll(f) == data);
        EXPECT_EQ(YIO_close(f), 0);
    }
}

TEST_P(YioCompressor, IncompressibleBytesRoundTrip) {
    const std::string path = file("noise.gz");
    // Random bytes can come out slightly larger than they went in, so this test checks the content
    // and makes no claim about the compressed size.
    const Bytes data = sample(3 << 20, true);
    YIO_File* f = YIO_open(path.c_str(), YIO_WRITE, YIO_ZLIB);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(YIO_write(f, data.data(), data.size()), data.size());
    ASSERT_EQ(YIO_close(f), 0);
    Bytes back;
    ASSERT_TRUE(gunzipOneMember(fileBytes(path), back));
    EXPECT_TRUE(back == data);
}

TEST_P(YioCompressor, FullDiskIsAFailureNeverAShortFile) {
    // Buffered bytes only: the failure shows at close.
    YIO_File* f = YIO_open("/dev/full", YIO_WRITE, YIO_ZLIB);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_NE(YIO_putc(f, i), -1);
    EXPECT_NE(YIO_close(f), 0);

    // Megabytes: YIO_write reports a short count, then the stream stays failed.
    f = YIO_open("/dev/full", YIO_WRITE, YIO_ZLIB);
    ASSERT_NE(f, nullptr);
    const Bytes data = sample(4 << 20, true);
    // The short count is the first sign of the failure. The calls after it check that the stream
    // does not recover, and that close reports the error again.
    EXPECT_LT(YIO_write(f, data.data(), data.size()), data.size());
    EXPECT_EQ(YIO_putc(f, 0), -1);
    EXPECT_NE(YIO_close(f), 0);
}

INSTANTIATE_TEST_SUITE_P(Yio, YioCompressor, ::testing::ValuesIn(compressors()),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // The suffix becomes part of the test name, so it may hold only
                             // letters, digits and underscores.
                             return std::string(info.param == YIO_DEFLATE_ZLIB ? "zlib" : "igzip");
                         });

TEST(Yio, OnlyBuiltCompressorsCanBeChosen) {
    EXPECT_EQ(YIO_deflateUse(YIO_DEFLATE_ZLIB), 0);
    EXPECT_EQ(YIO_deflateUse(7), -1);
    if (YIO_deflateBuiltIn() == YIO_DEFLATE_ZLIB) {
        EXPECT_EQ(YIO_deflateUse(YIO_DEFLATE_IGZIP), -1);
    }
    // The choice outlasts this test, so the default is put back for tests that run later in the
    // same process.
    EXPECT_EQ(YIO_deflateUse(YIO_deflateBuiltIn()), 0);
}

}  // namespace
