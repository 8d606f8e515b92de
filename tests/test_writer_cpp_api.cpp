// The C++ interface kzv.hpp adds no behaviour of its own: every drawing is
// written twice, once through the C calls and once through kzv::File, and the
// two plain files must be identical byte for byte. Failures must arrive as
// kzv::Error with the class and the message of the library's report.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "kzv.hpp"
#include "kzvwriter.h"

namespace {

static_assert(!std::is_copy_constructible_v<kzv::File> && !std::is_copy_assignable_v<kzv::File>);
static_assert(std::is_nothrow_move_constructible_v<kzv::File> && std::is_nothrow_move_assignable_v<kzv::File>);
static_assert(std::is_nothrow_destructible_v<kzv::File>);

std::string tmpPath(const std::string& name) {
    const char* dir = std::getenv("KZV_TEST_TMPDIR");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return (dir ? std::string(dir) : ::testing::TempDir()) + "/cppapi_" + info->name() + "_" + name + ".kzv";
}

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both files are written plain on a small world, so that the bytes are the
// records themselves.
KZV_FileOptions* cOptions() {
    KZV_FileOptions* opt = KZV_newFileOptions();
    KZV_setWorldFileOption(opt, 0.0, 100.0, 0.0, 100.0);
    KZV_setResolutionFileOption(opt, 1000, 1000);
    KZV_setCompressionFileOption(opt, 0);
    return opt;
}
kzv::Options cppOptions() { return kzv::Options().world(0.0, 100.0, 0.0, 100.0).resolution(1000, 1000).compression(false); }

// Writes DRAW_C through the C calls and DRAW_CPP through kzv::File and
// expects the same bytes; the C drawing must be more than a bare header.
void expectSameBytes(const std::function<void(KZV_File*)>& draw_c, const std::function<void(kzv::File&)>& draw_cpp) {
    const std::string c_path = tmpPath("c");
    const std::string cpp_path = tmpPath("cpp");
    KZV_FileOptions* opt = cOptions();
    KZV_File* fl = KZV_create(c_path.c_str(), opt);
    KZV_deleteFileOptions(opt);
    ASSERT_NE(fl, nullptr);
    draw_c(fl);
    ASSERT_EQ(KZV_close(fl), 0);
    {
        kzv::File out(cpp_path, cppOptions());
        draw_cpp(out);
        out.close();
        EXPECT_FALSE(out.is_open());
    }
    const auto c_bytes = readFile(c_path);
    const auto cpp_bytes = readFile(cpp_path);
    EXPECT_GT(c_bytes.size(), 33u) << "the C drawing wrote no records";
    EXPECT_EQ(c_bytes, cpp_bytes);
}

TEST(CppApi, LayersObjectsPrimitivesAndTextsMatchTheCCalls) {
    expectSameBytes(
        [](KZV_File* fl) {
            ASSERT_EQ(KZV_beginLayer(fl, "base", KZV_TRUE, KZV_FALSE), 0);
            ASSERT_EQ(KZV_beginObject(fl, "frame"), 0);
            ASSERT_EQ(KZV_line(fl, 1, 2, 30, 40), 0);
            ASSERT_EQ(KZV_line(fl, 5, 5, 5, 5), -2);
            ASSERT_EQ(KZV_box(fl, 10, 10, 20, 5), 0);
            ASSERT_EQ(KZV_setFill(fl, 1), 0);
            ASSERT_EQ(KZV_box(fl, 60, 60, 10, 10), 0);
            ASSERT_EQ(KZV_ellipse(fl, 50, 50, 20, 10), 0);
            ASSERT_EQ(KZV_circle(fl, 50, 50, 7), 0);
            ASSERT_EQ(KZV_setFill(fl, 0), 1);
            ASSERT_EQ(KZV_arc(fl, 50, 50, 30, 20, 10, 200), 0);
            ASSERT_EQ(KZV_endObject(fl), 0);
            ASSERT_EQ(KZV_beginLayer(fl, "labels", KZV_FALSE, KZV_TRUE), 0);
            ASSERT_EQ(KZV_mark(fl, 20, 80), 0);
            ASSERT_EQ(KZV_text(fl, 20, 82, "Nordhafen"), 0);
            ASSERT_EQ(KZV_text(fl, 20, 82, ""), 0);
            ASSERT_EQ(KZV_extension(fl, "source", "survey 7"), 0);
        },
        [](kzv::File& out) {
            out.begin_layer("base", true, false);
            out.begin_object("frame");
            EXPECT_TRUE(out.line({1, 2}, {30, 40}));
            EXPECT_FALSE(out.line({5, 5}, {5, 5}));
            EXPECT_TRUE(out.box({10, 10}, 20, 5));
            EXPECT_FALSE(out.set_fill(true));
            EXPECT_TRUE(out.fill());
            EXPECT_TRUE(out.box({60, 60}, 10, 10));
            out.ellipse({50, 50}, 20, 10);
            out.circle({50, 50}, 7);
            EXPECT_TRUE(out.set_fill(false));
            EXPECT_TRUE(out.arc({50, 50}, 30, 20, 10, 200));
            out.end_object();
            out.begin_layer("labels", false, true);
            out.mark({20, 80});
            // A view into a longer text: only the viewed characters are written.
            const std::string line = "Nordhafen harbour";
            out.text({20, 82}, std::string_view(line).substr(0, 9));
            out.text({20, 82}, "");
            out.extension("source", "survey 7");
        });
}

TEST(CppApi, WholePathsMatchPointByPointCalls) {
    const kzv::Point road[] = {{1, 1}, {10, 3}, {10, 3}, {40, 25}, {90, 90}};
    const kzv::Point ring[] = {{20, 20}, {60, 20}, {60, 60}, {20, 60}, {20, 20}};
    const kzv::Bezier curve[] = {{{12, 40}, {20, 48}, {30, 40}}, {{40, 32}, {48, 40}, {50, 50}}};
    expectSameBytes(
        [](KZV_File* fl) {
            ASSERT_EQ(KZV_beginLayer(fl, "paths", KZV_TRUE, KZV_TRUE), 0);
            ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 1, 1), 0);
            ASSERT_EQ(KZV_vertex(fl, 10, 3), 0);
            ASSERT_EQ(KZV_vertex(fl, 10, 3), -2);
            ASSERT_EQ(KZV_vertex(fl, 40, 25), 0);
            ASSERT_EQ(KZV_vertex(fl, 90, 90), 0);
            ASSERT_EQ(KZV_end(fl), 0);
            KZV_setFill(fl, 1);
            ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYGON, 20, 20), 0);
            for (const auto& p : {kzv::Point{60, 20}, {60, 60}, {20, 60}, {20, 20}})
                ASSERT_EQ(KZV_vertex(fl, p.x, p.y), 0);
            ASSERT_EQ(KZV_end(fl), 0);
            ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_CUBIC, 10, 30), 0);
            ASSERT_EQ(KZV_cubic(fl, 12, 40, 20, 48, 30, 40), 0);
            ASSERT_EQ(KZV_cubic(fl, 40, 32, 48, 40, 50, 50), 0);
            ASSERT_EQ(KZV_end(fl), 0);
            // The same ring point by point through kzv::File below.
            ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 5, 5), 0);
            ASSERT_EQ(KZV_vertex(fl, 6, 9), 0);
            ASSERT_EQ(KZV_end(fl), 0);
        },
        [&](kzv::File& out) {
            out.begin_layer("paths");
            EXPECT_TRUE(out.polyline(road));
            out.set_fill(true);
            EXPECT_TRUE(out.polygon(ring));
            EXPECT_TRUE(out.cubic_path({10, 30}, curve));
            out.begin(kzv::PathKind::polyline, {5, 5});
            EXPECT_TRUE(out.vertex({6, 9}));
            EXPECT_TRUE(out.end());
            EXPECT_FALSE(out.polyline({}));
        });
}

// Reads the failure out of a throwing call.
kzv::Error caught(const std::function<void()>& call) {
    try {
        call();
    } catch (const kzv::Error& e) {
        return e;
    }
    ADD_FAILURE() << "no kzv::Error thrown";
    return kzv::Error(kzv::ErrorCode::none, "", "");
}

TEST(CppApi, FailuresThrowTheReportedClassAndMessage) {
    const std::string path = tmpPath("errors");
    kzv::File out(path, cppOptions());
    out.begin_layer("l");

    kzv::Error e = caught([&] { out.vertex({1, 1}); });
    EXPECT_EQ(e.code(), kzv::ErrorCode::context);
    EXPECT_STREQ(e.what(), "Function is invalid outside primitive definition");
    EXPECT_STREQ(e.operation(), "KZV_vertex");
    EXPECT_EQ(out.error_code(), kzv::ErrorCode::context);
    EXPECT_EQ(out.error_message(), "Function is invalid outside primitive definition");

    out.begin(kzv::PathKind::polygon, {1, 1});
    e = caught([&] { out.begin(kzv::PathKind::polyline, {2, 2}); });
    EXPECT_EQ(e.code(), kzv::ErrorCode::context);
    EXPECT_STREQ(e.what(), "Definitions cannot be nested");
    e = caught([&] { out.cubic({{1, 2}, {3, 4}, {5, 6}}); });
    EXPECT_STREQ(e.what(), "Incorrect primitive definition type for function");
    out.cancel();

    // A whole path with too few points fails and is cancelled, so the next
    // path can begin.
    const kzv::Point single[] = {{3, 3}};
    e = caught([&] { out.polyline(single); });
    EXPECT_EQ(e.code(), kzv::ErrorCode::param);
    EXPECT_STREQ(e.what(), "Insufficient number of points for primitive");
    EXPECT_STREQ(e.operation(), "KZV_end");
    const kzv::Point two[] = {{3, 3}, {4, 4}};
    EXPECT_TRUE(out.polyline(two));
    out.close();
}

TEST(CppApi, FailedWholePathWritesWhatTheCCallsWrite) {
    const kzv::Point single[] = {{3, 3}};
    const kzv::Point two[] = {{3, 3}, {8, 4}};
    expectSameBytes(
        [](KZV_File* fl) {
            ASSERT_EQ(KZV_beginLayer(fl, "l", KZV_TRUE, KZV_TRUE), 0);
            ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 3, 3), 0);
            ASSERT_EQ(KZV_end(fl), -1);
            ASSERT_EQ(KZV_cancel(fl), 0);
            ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 3, 3), 0);
            ASSERT_EQ(KZV_vertex(fl, 8, 4), 0);
            ASSERT_EQ(KZV_end(fl), 0);
        },
        [&](kzv::File& out) {
            out.begin_layer("l");
            EXPECT_THROW(out.polyline(single), kzv::Error);
            EXPECT_TRUE(out.polyline(two));
        });
}

TEST(CppApi, DestructorAndMovesCompleteTheFileOnce) {
    const std::string closed = tmpPath("closed");
    const std::string destroyed = tmpPath("destroyed");
    const std::string moved = tmpPath("moved");
    const kzv::Point road[] = {{1, 1}, {50, 60}};
    {
        kzv::File a(closed, cppOptions());
        a.begin_layer("l");
        a.polyline(road);
        a.close();
        a.close();  // closing twice does nothing
    }
    {
        kzv::File b(destroyed, cppOptions());
        b.begin_layer("l");
        kzv::File c = std::move(b);
        EXPECT_FALSE(b.is_open());
        EXPECT_TRUE(c);
        c.polyline(road);
        // Move assignment completes the file it replaces.
        kzv::File d(moved, cppOptions());
        d.begin_layer("l");
        d.polyline(road);
        d = std::move(c);
        EXPECT_EQ(d.path(), destroyed);
    }
    const auto expected = readFile(closed);
    EXPECT_GT(expected.size(), 33u);
    EXPECT_EQ(readFile(destroyed), expected);
    EXPECT_EQ(readFile(moved), expected);
}

TEST(CppApi, CreationFailuresThrow) {
    kzv::Error e = caught([] { kzv::File f(tmpPath("x") + ".d/missing/f.kzv"); });
    EXPECT_EQ(e.code(), kzv::ErrorCode::system);
    EXPECT_STREQ(e.operation(), "KZV_create");
    e = caught([] { kzv::File f(tmpPath("flat"), kzv::Options().world(0, 0, 0, 10)); });
    EXPECT_EQ(e.code(), kzv::ErrorCode::param);
}

TEST(CppApi, CloseFailureThrowsFromCloseAndGoesToTheHandlerFromTheDestructor) {
    // /dev/full takes the header into the stream's buffer and refuses it when
    // the file is completed.
    if (!std::ifstream("/dev/full")) GTEST_SKIP() << "no /dev/full";
    {
        kzv::File out("/dev/full", kzv::Options().compression(false));
        const kzv::Error e = caught([&] { out.close(); });
        EXPECT_EQ(e.code(), kzv::ErrorCode::system);
        EXPECT_STREQ(e.operation(), "KZV_close");
        EXPECT_FALSE(out.is_open());
    }
    std::vector<std::string> reports;
    {
        kzv::File out("/dev/full", kzv::Options().compression(false));
        out.on_close_error([&](const kzv::File& f, const kzv::Error& e) {
            reports.push_back(f.path() + ": " + e.what());
        });
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "/dev/full: I/O error");
}

TEST(CppApi, EnumerationsAndColourHelpersAreTheCValues) {
    static_assert(static_cast<int>(kzv::ColorMode::rgba) == KZV_COLOR_RGBA);
    static_assert(static_cast<int>(kzv::BlendMode::dest_held_source) == KZV_BLEND_DEST_HELD_SOURCE);
    static_assert(static_cast<int>(kzv::Joint::bevel) == KZV_JOINT_BEVEL);
    static_assert(static_cast<int>(kzv::Arrow::oval) == KZV_OVAL_ARROW);
    static_assert(static_cast<int>(kzv::MarkType::hollow_diamond) == KZV_MARK_HOLLOW_DIAMOND);
    static_assert(static_cast<int>(kzv::Typeface::sans_serif) == KZV_FONT_SANS_SERIF);
    static_assert(static_cast<int>(kzv::FontStyle::bold_italic) == KZV_FONT_BOLD_ITALIC);
    static_assert(static_cast<int>(kzv::TextAlign::base_right) == KZV_TEXT_BASERIGHT);
    static_assert(static_cast<int>(kzv::Stretch::bilinear) == KZV_STRETCH_BILINEAR);
    static_assert(static_cast<int>(kzv::PathKind::cubic) == KZV_BEGIN_CUBIC);
    static_assert(static_cast<int>(kzv::ErrorCode::internal) == KZV_ERR_INTERNAL);
    EXPECT_EQ(kzv::rgb(1, 2, 3), 0x00010203u);
    EXPECT_EQ(kzv::rgba(1, 2, 3, 1.0), KZV_encodeRGBAColor(1, 2, 3, 1.0));
    EXPECT_EQ(kzv::gray_alpha(0.5, 0.25), KZV_encodeGAColor(0.5, 0.25));
    EXPECT_EQ(kzv::gray12(1.0), 4095u);
    EXPECT_EQ(kzv::version(), KZV_VERSION_STRING);
}

}  // namespace
