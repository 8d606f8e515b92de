// Creation options, KZV_create and KZV_close: the bytes of an empty file, the
// temporary layer file's life, the options that cannot be mapped, the close
// failures and the error queries.
#include "test_writer_util.h"

#include <zlib.h>

#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <limits>

using namespace wtest;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Unpacks a gzip file through zlib in pieces of up to 4096 bytes. gzread returns 0 at the end and
// a negative number on error, and both end the loop, so a damaged file yields a shorter vector and
// the caller's comparison fails. A file that cannot be opened yields an empty vector.
std::vector<uint8_t> gunzip(const std::string& path) {
    std::vector<uint8_t> out;
    gzFile gz = gzopen(path.c_str(), "rb");
    if (!gz) return out;
    unsigned char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    gzclose(gz);
    return out;
}

// A small drawing that crosses the 1024-byte blocks of the copy at close.
void drawSome(KZV_File* fl) {
    // A failed ASSERT here returns from this helper and not from the calling test, which carries
    // on with whatever was drawn.
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    for (int i = 0; i < 300; ++i) {
        // The coordinates stay inside the default world of -100 to 100: the last line, i = 299,
        // runs from x = 59.5 to x = 74.75.
        ASSERT_EQ(KZV_line(fl, -90 + i * 0.5, -50, i * 0.25, 60), 0);
        ASSERT_EQ(KZV_mark(fl, i * 0.1, i * -0.2), 0);
    }
    ASSERT_EQ(KZV_text(fl, 1, 2, "hello"), 0);
}

}  // namespace

// ---- Options ----

TEST(WriterOptions, DefaultsAndSetters) {
    KZV_FileOptions* opt = KZV_newFileOptions();
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->wxmin, -100.0);
    EXPECT_EQ(opt->wxmax, 100.0);
    EXPECT_EQ(opt->wymin, -100.0);
    EXPECT_EQ(opt->wymax, 100.0);
    EXPECT_EQ(opt->width_mm, 100.0);
    EXPECT_EQ(opt->height_mm, 100.0);
    EXPECT_EQ(opt->width_res, 4096);
    EXPECT_EQ(opt->height_res, 4096);
    EXPECT_EQ(opt->raw, 0);
    EXPECT_EQ(opt->bgcolor, 0x00FFFFFFu);
    EXPECT_EQ(opt->comp, 1);

    // Eight different values, so a setter that swaps two of its arguments is caught.
    KZV_setWorldFileOption(opt, 1, 2, 3, 4);
    KZV_setDimensionsFileOption(opt, 5, 6);
    KZV_setResolutionFileOption(opt, 7, 8);
    EXPECT_EQ(opt->wxmin, 1.0);
    EXPECT_EQ(opt->wxmax, 2.0);
    EXPECT_EQ(opt->wymin, 3.0);
    EXPECT_EQ(opt->wymax, 4.0);
    EXPECT_EQ(opt->width_mm, 5.0);
    EXPECT_EQ(opt->height_mm, 6.0);
    EXPECT_EQ(opt->width_res, 7);
    EXPECT_EQ(opt->height_res, 8);

    // The flag is stored inverted: 0 turns quantization off and sets raw to 1, while a non-zero
    // value such as 7 sets raw to 0.
    KZV_setQuantizationFileOption(opt, 0);
    EXPECT_EQ(opt->raw, 1);
    KZV_setQuantizationFileOption(opt, 7);
    EXPECT_EQ(opt->raw, 0);
    KZV_setCompressionFileOption(opt, 0);
    EXPECT_EQ(opt->comp, 0);
    // Non-zero values are stored as 1, so 5 reads back as 1.
    KZV_setCompressionFileOption(opt, 5);
    EXPECT_EQ(opt->comp, 1);
    // The top byte is dropped: 0xAB123456 is kept as 0x00123456, a 24-bit colour.
    KZV_setBackgroundFileOption(opt, 0xAB123456u);
    EXPECT_EQ(opt->bgcolor, 0x00123456u);
    KZV_deleteFileOptions(opt);
    // Deleting null is allowed and does nothing visible.
    KZV_deleteFileOptions(nullptr);
}

// ---- Creation and the empty file ----

using WriterFile = WriterTest;

TEST_F(WriterFile, EmptyFileWithDefaultsIs33Bytes) {
    KZV_File* fl = create();
    ASSERT_NE(fl, nullptr);
    expectNoError(fl);
    // 4096 units across a world 200 wide give 4096 / 200 = 20.48, and the box is centred on zero,
    // so its corner is -100 * 20.48 = -2048.
    EXPECT_EQ(fl->scale, 20.48);
    EXPECT_EQ(fl->kzv.xmin, -2048.0);
    EXPECT_EQ(fl->kzv.ymax, 2048.0);
    EXPECT_EQ(fl->world.xmin, -100.0);
    EXPECT_EQ(fl->world.ymax, 100.0);
    // A point size counts the bits of both coordinates together. Size 24 leaves 12 signed bits
    // each, at most 2047, so the corner at 2048 needs size 32.
    EXPECT_EQ(fl->global->point_size, 32);
    EXPECT_EQ(fl->layer.point_size, 32);
    EXPECT_EQ(fl->layer.rel_point_size, 32);
    EXPECT_EQ(fl->layer.color_size, KZV_COLOR_RGB);
    // With no shape open, the current state is the layer state, which is why other tests here can
    // read layer sizes through fl->cur.
    EXPECT_EQ(fl->cur, fl->layers.get());
    EXPECT_EQ(fl->edge.next_id, 1);
    EXPECT_EQ(fl->fill, 0);
    // A layer stream this small stays in memory: no layer file.
    EXPECT_TRUE(listDir(tmpdir_).empty());
    EXPECT_EQ(YIO_spillName(fl->layers_file.get()), nullptr);

    const auto bytes = closeAndRead(fl);
    EXPECT_EQ(hex(bytes), std::string(kDefaultHeader) + " 5D 06 52 5A");
}

TEST_F(WriterFile, NullOptionsAreTheDefaults) {
    KZV_File* fl = KZV_create(path("out").c_str(), nullptr);
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(fl->scale, 20.48);
    ASSERT_EQ(KZV_close(fl), 0);
    // Compressed by default: gzip magic on disk, the 33 bytes inside.
    const auto raw = readFile(path("out"));
    // The size is asserted first because the next two checks index the vector.
    ASSERT_GE(raw.size(), 2u);
    EXPECT_EQ(raw[0], 0x1F);
    EXPECT_EQ(raw[1], 0x8B);
    // gzread hands back a file that is not gzip unchanged, so this comparison alone would not
    // prove compression; the two magic bytes checked above do.
    EXPECT_EQ(hex(gunzip(path("out"))), std::string(kDefaultHeader) + " 5D 06 52 5A");
}

TEST_F(WriterFile, CompressedFileHoldsThePlainBytes) {
    KZV_File* plain = create("plain");
    ASSERT_NE(plain, nullptr);
    drawSome(plain);
    const auto expected = closeAndRead(plain, "plain");
    // More than 3000 bytes means the data spans at least three blocks of 1024, so the copy loop
    // has to run more than once.
    ASSERT_GT(expected.size(), 3000u);

    KZV_File* comp = create("comp", [](KZV_FileOptions* o) { KZV_setCompressionFileOption(o, 1); });
    ASSERT_NE(comp, nullptr);
    drawSome(comp);
    ASSERT_EQ(KZV_close(comp), 0);
    // The smaller size is what shows that compression took place, since the comparison after it
    // would also accept a plain file.
    EXPECT_LT(readFile(path("comp")).size(), expected.size());
    EXPECT_EQ(gunzip(path("comp")), expected);
}

TEST_F(WriterFile, RawModeKeepsPointSize32FromTheResolution) {
    KZV_File* fl = create("out", [](KZV_FileOptions* o) { KZV_setQuantizationFileOption(o, 0); });
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(fl->raw, 1);
    // Without quantization the box equals the world and the scale is 1, so coordinates are not
    // converted to a grid.
    EXPECT_EQ(fl->kzv.xmin, -100.0);
    EXPECT_EQ(fl->kzv.xmax, 100.0);
    EXPECT_EQ(fl->scale, 1.0);
    EXPECT_EQ(fl->global->point_size, 32);
    // Resolution 4096, box corners -100 and 100, 100 mm: all at point size 32.
    EXPECT_EQ(hex(closeAndRead(fl)),
              "4B 5A 56 98 E1 00 00 04 20 20 10 00 10 00 FF 9C FF 9C 00 64 00 64 00 64 00 64 "
              "FF FF FF 5D 06 52 5A");
}

TEST_F(WriterFile, SmallResolutionGivesPointSize16) {
    KZV_File* fl = create("out", [](KZV_FileOptions* o) {
        KZV_setResolutionFileOption(o, 100, 50);
        KZV_setDimensionsFileOption(o, 50, 25);
        KZV_setBackgroundFileOption(o, 0x00102030);
    });
    ASSERT_NE(fl, nullptr);
    // The box corners (+-50, +-25), the resolution 100 by 50 and the millimetres 50 by 25 all fit
    // a signed byte, so 16 bits hold a point.
    EXPECT_EQ(fl->layers->point_size, 16);
    EXPECT_EQ(fl->layers->rel_point_size, 16);
    // World 200 by 200 on a box 100 by 50: the y scale 0.25 is the smaller,
    // so the window widens along x to -200..200.
    EXPECT_EQ(fl->scale, 0.25);
    EXPECT_EQ(fl->world.xmin, -200.0);
    EXPECT_EQ(fl->world.xmax, 200.0);
    EXPECT_EQ(fl->world.ymin, -100.0);
    EXPECT_EQ(fl->world.ymax, 100.0);
    EXPECT_EQ(hex(closeAndRead(fl)),
              "4B 5A 56 98 E1 00 00 04 10 10 64 32 CE E7 32 19 32 19 10 20 30 5D 06 50 58");
}

TEST_F(WriterFile, ResolutionPairCountsForThePointSize) {
    // The box corners (+-100, +-50) and the millimetres fit size 16, but the
    // resolution 200 does not: the header and the layer defaults take 24.
    KZV_File* fl = create("out", [](KZV_FileOptions* o) {
        KZV_setResolutionFileOption(o, 200, 100);
        KZV_setDimensionsFileOption(o, 50, 25);
        KZV_setBackgroundFileOption(o, 0x00102030);
    });
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(fl->layers->point_size, 24);
    EXPECT_EQ(fl->layers->rel_point_size, 24);
    // The scales are 200 / 200 = 1 along x and 100 / 200 = 0.5 along y, and the smaller one is
    // used.
    EXPECT_EQ(fl->scale, 0.5);
    // At size 24 each number takes three hex digits, so pairs share a byte: 0C 80 64 is 0C8 and
    // 064, the resolution 200 and 100, and F9 CF CE is F9C and FCE, the corner -100 and -50.
    EXPECT_EQ(hex(closeAndRead(fl)),
              "4B 5A 56 98 E1 00 00 04 18 18 0C 80 64 F9 CF CE 06 40 32 03 20 19 10 20 30 "
              "5D 06 51 59");
}

TEST_F(WriterFile, ErrorQueriesOnAFreshFile) {
    KZV_File* fl = create();
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(KZV_getErrorCode(fl), KZV_ERR_NONE);
    // Without an error the description is null and not an empty string, so callers must test it
    // before printing.
    EXPECT_EQ(KZV_getErrorDescription(fl), nullptr);
    ASSERT_EQ(KZV_close(fl), 0);
}

TEST_F(WriterFile, CloseDropsAnOpenPath) {
    KZV_File* fl = create();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 1, 0), 0);
    // What remains is the layer record: type 01, flags 80 for a visible layer, length 02 and the
    // letters L1. The polyline was never ended, so none of its bytes appear.
    EXPECT_EQ(closeAndLayers(fl), "01 80 02 4C 31");
}

TEST_F(WriterFile, OptionsMayBeDeletedOnceTheFileExists) {
    KZV_FileOptions* opt = KZV_newFileOptions();
    KZV_setCompressionFileOption(opt, 0);
    KZV_File* fl = KZV_create(path("out").c_str(), opt);
    // The options are altered and then deleted while the file is still open. The world read
    // afterwards is still -100, so the file does not depend on the options object after creation.
    KZV_setWorldFileOption(opt, 0, 1, 0, 1);
    KZV_deleteFileOptions(opt);
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(fl->world.xmin, -100.0);
    EXPECT_EQ(hex(closeAndRead(fl)), std::string(kDefaultHeader) + " 5D 06 52 5A");
}

// ---- Options that cannot be mapped ----

struct BadOptions {
    const char* what;
    double xmin, xmax, ymin, ymax;
    int32_t wres, hres;
    // Passed to KZV_setQuantizationFileOption, so 0 selects raw mode.
    int quantize;
};

// Each row must make creation fail. From -1e308 to 1e308 the width is 2e308, beyond the largest
// double, so it becomes infinite; with a width of 1e-320 the quotient 4096 / 1e-320 overflows
// instead. NaN needs care because ordered comparisons with it are false. The raw rows show that
// the world is checked in raw mode too.
const BadOptions kBadOptions[] = {
    {"zero width", 5, 5, -1, 1, 4096, 4096, 1},
    {"zero height", -1, 1, 3, 3, 4096, 4096, 1},
    {"zero width, raw", 5, 5, -1, 1, 4096, 4096, 0},
    {"mirrored x", 1, -1, -1, 1, 4096, 4096, 1},
    {"mirrored y, raw", -1, 1, 600, 0, 4096, 4096, 0},
    {"both mirrored", 100, -100, 100, -100, 4096, 4096, 1},
    {"infinite edge", -kInf, 1, -1, 1, 4096, 4096, 1},
    {"NaN edge", -1, 1, kNaN, 1, 4096, 4096, 1},
    {"width overflows", -1e308, 1e308, -1, 1, 4096, 4096, 1},
    {"width too small for a scale", 0, 1e-320, 0, 1, 4096, 4096, 1},
    {"zero resolution", -1, 1, -1, 1, 0, 4096, 1},
    {"negative resolution", -1, 1, -1, 1, 4096, -4, 1},
};

TEST_F(WriterFile, UnmappableOptionsAreRejectedWithEinval) {
    for (const auto& c : kBadOptions) {
        SCOPED_TRACE(c.what);
        // Cleared for every row, so an EINVAL left by the previous row cannot satisfy the check
        // below.
        errno = 0;
        KZV_File* fl = create("bad", [&](KZV_FileOptions* o) {
            KZV_setWorldFileOption(o, c.xmin, c.xmax, c.ymin, c.ymax);
            KZV_setResolutionFileOption(o, c.wres, c.hres);
            KZV_setQuantizationFileOption(o, c.quantize);
        });
        EXPECT_EQ(fl, nullptr);
        EXPECT_EQ(errno, EINVAL);
        // The options must be refused before the output is opened, otherwise a rejected call would
        // leave an empty file or truncate an existing one.
        EXPECT_FALSE(exists(path("bad"))) << "output created";
        EXPECT_TRUE(listDir(tmpdir_).empty());
        // Reached with a handle only when the row was wrongly accepted; releasing it keeps the
        // following rows independent.
        if (fl) KZV_discard(fl);
    }
}

TEST_F(WriterFile, RawModeIgnoresTheResolutionForMapping) {
    // The resolution is only written to the header of a raw file.
    KZV_File* fl = create("out", [](KZV_FileOptions* o) {
        KZV_setQuantizationFileOption(o, 0);
        // The same zero resolution is refused in kBadOptions when quantization is on, because the
        // scale is then derived from it.
        KZV_setResolutionFileOption(o, 0, 0);
    });
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(fl->scale, 1.0);
    ASSERT_EQ(KZV_close(fl), 0);
}

// ---- Creation failures ----

TEST_F(WriterFile, OutputThatCannotBeOpenedGivesNull) {
    KZV_File* fl = KZV_create((dir_ + "/missing/out.kzv").c_str(), nullptr);
    EXPECT_EQ(fl, nullptr);
    EXPECT_TRUE(listDir(tmpdir_).empty());
}

TEST_F(WriterFile, LayerFileMadeAtOnceIsOwnerOnly) {
    // With 0 as the limit the layer stream goes to a file at creation and not only when it grows.
    // The object needs a name: an unnamed temporary would be destroyed at the end of this
    // statement.
    const LayerMemory none(0);
    KZV_File* fl = create();
    ASSERT_NE(fl, nullptr);
    // The layer file exists while the file is open, owner-only.
    const auto names = listDir(tmpdir_);
    ASSERT_EQ(names.size(), 1u);
    struct stat sb;
    ASSERT_EQ(::stat((tmpdir_ + "/" + names[0]).c_str(), &sb), 0);
    // The mask keeps the permission bits and drops the file type, which st_mode also holds.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(YIO_spillName(fl->layers_file.get()), tmpdir_ + "/" + names[0]);
    const auto bytes = closeAndRead(fl);
    // The output is the same 33 bytes as when the layer stream stays in memory.
    EXPECT_EQ(hex(bytes), std::string(kDefaultHeader) + " 5D 06 52 5A");
}

TEST_F(WriterFile, MissingTemporaryFolderGivesNull) {
    // Creation depends on the temporary folder here because the layer stream may not stay in
    // memory.
    const LayerMemory none(0);
    ::setenv("TMPDIR", (dir_ + "/no-such-folder").c_str(), 1);
    KZV_File* fl = create();
    // EXPECT and not ASSERT, so that a failure still reaches the next line, which restores TMPDIR.
    EXPECT_EQ(fl, nullptr);
    ::setenv("TMPDIR", tmpdir_.c_str(), 1);
    EXPECT_TRUE(listDir(dir_ + "/no-such-folder").empty());
}

TEST_F(WriterFile, TemporaryFileNamesAreFresh) {
    const LayerMemory none(0);
    KZV_File* a = create("a");
    KZV_File* b = create("b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Both files are open at once, so a shared name would mix their layers. EXPECT_STRNE compares
    // the text and also fails if both names are null.
    EXPECT_STRNE(YIO_spillName(a->layers_file.get()), YIO_spillName(b->layers_file.get()));
    EXPECT_EQ(listDir(tmpdir_).size(), 2u);
    ASSERT_EQ(KZV_close(a), 0);
    ASSERT_EQ(KZV_close(b), 0);
}

// ---- Close failures and the release after them ----

// /dev/full accepts the open and the buffered bytes, and refuses them when
// they are finally written: the failure shows only when the output closes.
class WriterCloseFailure : public WriterTest, public ::testing::WithParamInterface<int> {};

TEST_P(WriterCloseFailure, ShortOutputIsReportedAndTheHandleCanBeReleased) {
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    KZV_FileOptions* opt = KZV_newFileOptions();
    // The test parameter is the compression flag: 0 for plain output, 1 for gzip.
    KZV_setCompressionFileOption(opt, GetParam());
    KZV_File* fl = KZV_create("/dev/full", opt);
    KZV_deleteFileOptions(opt);
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_mark(fl, 0, 0), 0);

    // A failed close leaves the handle with the caller: the error can still be read from it, and
    // KZV_discard has to release it. After a successful close the tests no longer touch the
    // handle.
    EXPECT_EQ(KZV_close(fl), -1);
    expectError(fl, KZV_ERR_SYSTEM, "I/O error");
    EXPECT_STREQ(fl->error->srcfile, "kzvwriter");
    // A second close writes nothing and fails again; the report stays.
    EXPECT_EQ(KZV_close(fl), -1);
    expectError(fl, KZV_ERR_SYSTEM, "I/O error");
    KZV_discard(fl);  // TearDown checks that the layer file is gone
}

INSTANTIATE_TEST_SUITE_P(PlainAndCompressed, WriterCloseFailure, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // The suffix replaces the default index in the test name. GoogleTest
                             // requires it to be unique and free of spaces and punctuation.
                             return std::string(info.param ? "Compressed" : "Plain");
                         });

TEST_F(WriterFile, DiscardAbandonsAFileInProgress) {
    KZV_File* fl = create();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYGON, 0, 0), 0);
    // Discarding needs no matching end calls: the layer and the polygon are both still open.
    KZV_discard(fl);
    KZV_discard(nullptr);
    // The header went out when the file was created; the drawing did not.
    EXPECT_EQ(hex(readFile(path("out"))), kDefaultHeader);
}

// ---- The abort switch ----

TEST_F(WriterFile, AbortSwitchPrintsOneLineAndEndsTheProcess) {
    KZV_File* fl = create();
    ASSERT_NE(fl, nullptr);
    // The line the report names, seen from this process first.
    ASSERT_EQ(KZV_vertex(fl, 0, 0), -1);
    // Taken from the same failing call that the child repeats, so the expected text follows the
    // source when its lines move.
    const int line = fl->error->srcline;
    ASSERT_GT(line, 0);

    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    // The child gets its own copy of the file handle and of memory, so its abort leaves the
    // parent's file usable.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(pipefd[1], 2);
        ::close(pipefd[0]);
        // Set in the child only, so the parent keeps normal error returns. If the call below did
        // return, _exit would end the child without running the test program's exit handlers or
        // flushing its inherited buffers a second time.
        KZVE_abort = 1;
        KZV_vertex(fl, 0, 0);
        ::_exit(0);  // not reached when the switch works
    }
    ::close(pipefd[1]);
    // The parent has just closed its write end. Without that, read would never report the end of
    // the data, since the pipe would still have an open writer after the child died.
    std::string err;
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    // Waiting comes after the pipe is drained, so the child cannot block on a full pipe while the
    // parent waits for it.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that reached _exit(0) ended normally and fails here.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    // The whole output is compared, so extra lines would fail as well as a wrong one.
    EXPECT_EQ(err, "kzvwriter:" + std::to_string(line) +
                       " - error #3: Function is invalid outside primitive definition\n");
    // The error recorded in the parent does not stop the file from closing successfully.
    ASSERT_EQ(KZV_close(fl), 0);
}

// ---- Layers, objects and extensions ----

using WriterLayers = WriterTest;

TEST_F(WriterLayers, LayerObjectAndExtensionBytes) {
    KZV_File* fl = create();
    ASSERT_NE(fl, nullptr);
    // An extension made first is the first record of the layer stream.
    ASSERT_EQ(KZV_extension(fl, "p", "v"), 0);
    ASSERT_EQ(KZV_extension(fl, "q", nullptr), 0);  // written with an empty value
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_beginObject(fl, "A"), 0);
    ASSERT_EQ(KZV_endObject(fl), 0);
    // An empty name gives the record 02 00, the same bytes that KZV_endObject writes.
    ASSERT_EQ(KZV_beginObject(fl, ""), 0);  // objects are not counted
    ASSERT_EQ(KZV_beginLayer(fl, "Hidden", 0, 1), 0);
    expectNoError(fl);
    // In the flag byte after 01, 80 stands for visible and 40 for detectable: L1 (1, 0) gives 80
    // and Hidden (0, 1) gives 40. Strings are a length followed by their characters, so the empty
    // value of q is a single 00.
    EXPECT_EQ(closeAndLayers(fl),
              "00 01 70 01 76 00 01 71 00 01 80 02 4C 31 02 01 41 02 00 02 00 "
              "01 40 06 48 69 64 64 65 6E");
}

struct BadLayer {
    const char* what;
    const char* name;
    uint8_t vis, detect;
    const char* message;
};

// Each row has exactly one wrong argument, so the expected message can come from only one check.
// The flags accept 0 and 1 and nothing else.
const BadLayer kBadLayers[] = {
    {"null name", nullptr, 1, 0, "String is NULL"},
    {"vis 2", "L", 2, 0, "KZV_TRUE or KZV_FALSE expected"},
    {"detect 255", "L", 0, 255, "KZV_TRUE or KZV_FALSE expected"},
    {"empty name", "", 1, 1, "String has zero length"},
};

TEST_F(WriterLayers, RejectedLayerChangesNothing) {
    KZV_File* fl = create();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_mark(fl, 0, 0), 0);  // point size 16 now
    ASSERT_EQ(KZV_setLineDashes(fl, 0x0F0F), 0);
    // Fill, dashes and point size now all differ from what a new layer starts with, so a reset by
    // a rejected call would show.
    KZV_setFill(fl, 1);
    for (const auto& c : kBadLayers) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KZV_beginLayer(fl, c.name, c.vis, c.detect), -1);
        expectError(fl, KZV_ERR_PARAM, c.message);
        EXPECT_EQ(KZV_getFill(fl), 1);
        EXPECT_EQ(fl->cur->point_size, 16);
        EXPECT_EQ(KZV_getLineDashes(fl), 0x0F0F);
    }
    // A name too long for a record is rejected in the same way.
    const std::string huge(0x400000, 'n');
    EXPECT_EQ(KZV_beginLayer(fl, huge.c_str(), 1, 0), -1);
    expectError(fl, KZV_ERR_LIMITS, "Size KZV type limit exceeded");
    EXPECT_EQ(KZV_getFill(fl), 1);
    EXPECT_EQ(fl->cur->point_size, 16);
    ASSERT_EQ(KZV_mark(fl, 1, 0), 0);  // no point size record needed
    // The second mark at x = 1 becomes 20.48, rounded to 20 or hex 14. It has no 50 in front
    // because the size is still 16; that record appears once, before the first mark.
    EXPECT_EQ(closeAndLayers(fl), "01 80 02 4C 31 50 30 00 00 60 0F 0F 30 14 00");
}

TEST_F(WriterLayers, LayerResetsAttributesSizesAndFill) {
    KZV_File* fl = create();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_setLineDashes(fl, 0x0F0F), 0);
    ASSERT_EQ(KZV_line(fl, 0, 0, 1, 0), 0);
    EXPECT_EQ(KZV_setFill(fl, 1), 0);
    ASSERT_EQ(KZV_beginLayer(fl, "L2", 1, 1), 0);
    // A new layer returns to the same starting values as a new file, whatever the previous layer
    // set.
    EXPECT_EQ(KZV_getFill(fl), 0);
    EXPECT_EQ(KZV_getLineDashes(fl), 0xFFFF);
    EXPECT_EQ(fl->cur->point_size, 32);
    EXPECT_EQ(fl->cur->rel_point_size, 32);
    EXPECT_EQ(fl->cur->color_size, KZV_COLOR_RGB);
    // The same line again needs its size records again; the box is outlined.
    ASSERT_EQ(KZV_line(fl, 0, 0, 1, 0), 0);
    ASSERT_EQ(KZV_box(fl, 0, 0, 1, 1), 0);
    // Each layer writes 50 58 before its first line, because its sizes start again at 32. The dash
    // record 60 0F 0F stands only in the first, as the second layer draws with the default
    // pattern. The box fits the sizes already set and adds no size record.
    EXPECT_EQ(closeAndLayers(fl),
              "01 80 02 4C 31 60 0F 0F 50 58 31 00 00 14 00 "
              "01 C0 02 4C 32 50 58 31 00 00 14 00 32 00 00 14 14");
}

TEST_F(WriterLayers, ExtensionFailures) {
    KZV_File* fl = create();
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(KZV_extension(fl, nullptr, "v"), -1);
    expectError(fl, KZV_ERR_PARAM, "String is NULL");
    EXPECT_EQ(KZV_extension(fl, "", "v"), -1);
    expectError(fl, KZV_ERR_PARAM, "String has zero length");
    // Only null is tested here: an empty object name is accepted, unlike an empty extension key.
    EXPECT_EQ(KZV_beginObject(fl, nullptr), -1);
    expectError(fl, KZV_ERR_PARAM, "String is NULL");
    // The refused calls wrote nothing, so the result equals an empty file.
    EXPECT_EQ(hex(closeAndRead(fl)), std::string(kDefaultHeader) + " 5D 06 52 5A");
}

TEST_F(WriterLayers, LayersAndObjectsAreRefusedInsideAShape) {
    KZV_File* fl = create();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    uint32_t id = 99;
    ASSERT_EQ(KZV_beginSetShape(fl, 10, 10, &id), 0);
    KZV_setFill(fl, 1);
    EXPECT_EQ(KZV_beginLayer(fl, "L2", 1, 0), -1);
    expectError(fl, KZV_ERR_CONTEXT, "Function is invalid inside shape definition");
    EXPECT_EQ(KZV_getFill(fl), 1);
    // The next refusal has the same code and message, so the old report is cleared first;
    // otherwise it could satisfy the check even if the new call reported nothing.
    KZVE_clearContext(fl->error.get());
    EXPECT_EQ(KZV_beginObject(fl, "A"), -1);
    expectError(fl, KZV_ERR_CONTEXT, "Function is invalid inside shape definition");
    KZVE_clearContext(fl->error.get());
    EXPECT_EQ(KZV_endObject(fl), -1);
    expectError(fl, KZV_ERR_CONTEXT, "Function is invalid inside shape definition");
    // An extension goes into the shape, in the main stream.
    ASSERT_EQ(KZV_extension(fl, "p", "v"), 0);
    ASSERT_EQ(KZV_endSetShape(fl), 0);
    const auto bytes = closeAndRead(fl);
    const std::string all = hex(bytes);
    // The trailing 70 is the record that ends the shape, so the extension lies inside the
    // definition as its last entry.
    EXPECT_NE(all.find("00 01 70 01 76 70"), std::string::npos) << all;
    // Layers are copied after the main stream at close, so the file ends with the L1 record
    // although it was begun before the shape. Its being the last five bytes shows that the refused
    // layer and object calls added nothing behind it.
    EXPECT_EQ(hex(bytes, bytes.size() - 5), kLayerL1);
}
