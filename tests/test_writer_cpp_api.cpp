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
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "kzv.hpp"
#include "kzvwriter.h"

namespace {

// Most tests pass a pair of drawings to expectSameBytes, which creates two files with equal
// options, runs one drawing on each and compares the bytes read back. Failure tests use caught,
// which turns a thrown kzv::Error into a value whose code, message and operation can be checked.
// The remaining tests cover moves, closing, getters and colour helpers. These assertions require a
// File to be movable but not copyable, so that two objects never own one handle.
static_assert(!std::is_copy_constructible_v<kzv::File> && !std::is_copy_assignable_v<kzv::File>);
// A move that cannot throw leaves no state in which the handle is half handed over.
static_assert(std::is_nothrow_move_constructible_v<kzv::File> && std::is_nothrow_move_assignable_v<kzv::File>);
// The destructor completes a file that is still open but cannot throw from there, so a failure
// goes to the handler set with on_close_error.
static_assert(std::is_nothrow_destructible_v<kzv::File>);

// Joins KZV_TEST_TMPDIR, or the framework's temporary directory if that is unset, with the running
// test's name and NAME. The test name keeps tests from overwriting each other's files. Call it
// only while a test runs, since current_test_info() is null otherwise and is dereferenced here.
std::string tmpPath(const std::string& name) {
    const char* dir = std::getenv("KZV_TEST_TMPDIR");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return (dir ? std::string(dir) : ::testing::TempDir()) + "/cppapi_" + info->name() + "_" + name + ".kzv";
}

// A file that cannot be opened gives an empty vector and no failure, so two missing files would
// compare equal. The comparisons of drawings therefore check the size as well.
std::vector<std::uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Both files are written plain, so that the bytes are the records themselves,
// on a small world centred on the origin, where shape boxes start.
KZV_FileOptions* cOptions() {
    // The caller owns the returned options and must release them with KZV_deleteFileOptions; both
    // callers do so right after KZV_create, before any drawing.
    KZV_FileOptions* opt = KZV_newFileOptions();
    KZV_setWorldFileOption(opt, -50.0, 50.0, -50.0, 50.0);
    KZV_setResolutionFileOption(opt, 1000, 1000);
    KZV_setCompressionFileOption(opt, 0);
    return opt;
}
// World, resolution and compression must stay equal to those in cOptions, or the files could
// differ before the first drawing call.
kzv::Options cppOptions() { return kzv::Options().world(-50.0, 50.0, -50.0, 50.0).resolution(1000, 1000).compression(false); }

// Writes DRAW_C through the C calls and DRAW_CPP through kzv::File and
// expects the same bytes; the C drawing must be more than a bare header.
void expectSameBytes(const std::function<void(KZV_File*)>& draw_c, const std::function<void(kzv::File&)>& draw_cpp) {
    const std::string c_path = tmpPath("c");
    const std::string cpp_path = tmpPath("cpp");
    KZV_FileOptions* opt = cOptions();
    KZV_File* fl = KZV_create(c_path.c_str(), opt);
    KZV_deleteFileOptions(opt);
    ASSERT_NE(fl, nullptr);
    // A failing ASSERT inside the drawing leaves just that lambda. The file is still closed and
    // compared, so one failure here may bring a byte mismatch after it.
    draw_c(fl);
    ASSERT_EQ(KZV_close(fl), 0);
    {
        kzv::File out(cpp_path, cppOptions());
        draw_cpp(out);
        // Closing explicitly lets a failure throw here instead of being met in the destructor, and
        // the file is complete before it is read back.
        out.close();
        EXPECT_FALSE(out.is_open());
    }
    const auto c_bytes = readFile(c_path);
    const auto cpp_bytes = readFile(cpp_path);
    // Without this check, two drawings that both wrote nothing would pass as equal.
    EXPECT_GT(c_bytes.size(), 33u) << "the C drawing wrote no records";
    EXPECT_EQ(c_bytes, cpp_bytes);
}

TEST(CppApi, LayersObjectsPrimitivesAndTextsMatchTheCCalls) {
    expectSameBytes(
        [](KZV_File* fl) {
            ASSERT_EQ(KZV_beginLayer(fl, "base", KZV_TRUE, KZV_FALSE), 0);
            ASSERT_EQ(KZV_beginObject(fl, "frame"), 0);
            ASSERT_EQ(KZV_line(fl, 1, 2, 30, 40), 0);
            // A line of no length gives -2, which is not an error: the C++ call below returns
            // false for it and does not throw.
            ASSERT_EQ(KZV_line(fl, 5, 5, 5, 5), -2);
            ASSERT_EQ(KZV_box(fl, 10, 10, 20, 5), 0);
            // KZV_setFill returns the former flag, not a status: 0 here because filling was off,
            // and 1 at the later call that turns it off again.
            ASSERT_EQ(KZV_setFill(fl, 1), 0);
            ASSERT_EQ(KZV_box(fl, 60, 60, 10, 10), 0);
            ASSERT_EQ(KZV_ellipse(fl, 50, 50, 20, 10), 0);
            ASSERT_EQ(KZV_circle(fl, 50, 50, 7), 0);
            ASSERT_EQ(KZV_setFill(fl, 0), 1);
            ASSERT_EQ(KZV_arc(fl, 50, 50, 30, 20, 10, 200), 0);
            ASSERT_EQ(KZV_endObject(fl), 0);
            // No call ends the layer "base"; beginning the next layer is enough.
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
            // False is the previous fill state, not a sign of failure, which the fill() check
            // after it confirms.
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
            // The view has no null character after its nine letters, so passing its data pointer
            // straight to a C string parameter would write "Nordhafen harbour".
            out.text({20, 82}, std::string_view(line).substr(0, 9));
            out.text({20, 82}, "");
            out.extension("source", "survey 7");
        });
}

TEST(CppApi, WholePathsMatchPointByPointCalls) {
    // The repeated point (10, 3) is deliberate: the whole-path call must step over it just as the
    // C drawing does.
    const kzv::Point road[] = {{1, 1}, {10, 3}, {10, 3}, {40, 25}, {90, 90}};
    // The ring repeats its first point at the end, and the C drawing passes that closing point
    // too.
    const kzv::Point ring[] = {{20, 20}, {60, 20}, {60, 60}, {20, 60}, {20, 20}};
    // A segment holds two control points and an end point, and starts where the one before ended:
    // the path begins at (10, 30), and the second segment starts at (30, 40).
    const kzv::Bezier curve[] = {{{12, 40}, {20, 48}, {30, 40}}, {{40, 32}, {48, 40}, {50, 50}}};
    expectSameBytes(
        [](KZV_File* fl) {
            ASSERT_EQ(KZV_beginLayer(fl, "paths", KZV_TRUE, KZV_TRUE), 0);
            ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 1, 1), 0);
            ASSERT_EQ(KZV_vertex(fl, 10, 3), 0);
            // The repeated vertex is refused with -2, but the path stays open and the following
            // vertices still join it.
            ASSERT_EQ(KZV_vertex(fl, 10, 3), -2);
            ASSERT_EQ(KZV_vertex(fl, 40, 25), 0);
            ASSERT_EQ(KZV_vertex(fl, 90, 90), 0);
            ASSERT_EQ(KZV_end(fl), 0);
            KZV_setFill(fl, 1);
            ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYGON, 20, 20), 0);
            // KZV_begin has already taken the first point (20, 20), so the loop covers the other
            // four of the ring.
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
            // The defaults of begin_layer must match the two KZV_TRUE flags given to
            // KZV_beginLayer above.
            out.begin_layer("paths");
            // The result is true even though one vertex was dropped, because the path as a whole
            // was drawn.
            EXPECT_TRUE(out.polyline(road));
            out.set_fill(true);
            EXPECT_TRUE(out.polygon(ring));
            EXPECT_TRUE(out.cubic_path({10, 30}, curve));
            out.begin(kzv::PathKind::polyline, {5, 5});
            EXPECT_TRUE(out.vertex({6, 9}));
            EXPECT_TRUE(out.end());
            // An empty path returns false and must write nothing, since the C drawing has no
            // matching call.
            EXPECT_FALSE(out.polyline({}));
        });
}

// Reads the failure out of a throwing call.
kzv::Error caught(const std::function<void()>& call) {
    // If nothing is thrown, the test is marked as failed and an error with code none is returned,
    // so the caller can go on. Exceptions of other types are not caught here and pass through.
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

    // No path has been begun, so the vertex has nothing to join. The library's report becomes the
    // exception, and the file object still returns the same code and message afterwards.
    kzv::Error e = caught([&] { out.vertex({1, 1}); });
    EXPECT_EQ(e.code(), kzv::ErrorCode::context);
    EXPECT_STREQ(e.what(), "Function is invalid outside primitive definition");
    EXPECT_STREQ(e.operation(), "KZV_vertex");
    EXPECT_EQ(out.error_code(), kzv::ErrorCode::context);
    EXPECT_EQ(out.error_message(), "Function is invalid outside primitive definition");

    out.begin(kzv::PathKind::polygon, {1, 1});
    // The refused begin leaves the polygon open, and the next step relies on that: cubic then
    // fails for the wrong kind of path, not for a missing one.
    e = caught([&] { out.begin(kzv::PathKind::polyline, {2, 2}); });
    EXPECT_EQ(e.code(), kzv::ErrorCode::context);
    EXPECT_STREQ(e.what(), "Definitions cannot be nested");
    e = caught([&] { out.cubic({{1, 2}, {3, 4}, {5, 6}}); });
    EXPECT_STREQ(e.what(), "Incorrect primitive definition type for function");
    // Drops the polygon begun above. If it stayed open, the polyline below would fail as a nested
    // definition instead of for its number of points.
    out.cancel();

    // A whole path with too few points fails and is cancelled, so the next
    // path can begin.
    const kzv::Point single[] = {{3, 3}};
    // With one point the begin succeeds and the shortage is found at the end, which is why the
    // operation reported is KZV_end.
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
            // A failed KZV_end leaves the definition open, so the C caller has to cancel it before
            // beginning again. The C++ polyline must do this itself before it throws.
            ASSERT_EQ(KZV_cancel(fl), 0);
            ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 3, 3), 0);
            ASSERT_EQ(KZV_vertex(fl, 8, 4), 0);
            ASSERT_EQ(KZV_end(fl), 0);
        },
        [&](kzv::File& out) {
            out.begin_layer("l");
            EXPECT_THROW(out.polyline(single), kzv::Error);
            // This would throw for a nested definition if the failed path above were still open.
            EXPECT_TRUE(out.polyline(two));
        });
}

// The same drawing is completed in three ways: by close, by the destructor after two moves, and by
// a move assignment over an open file. All three files must hold the same bytes.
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
        // From here c owns the handle of the "destroyed" file, and b is kept to check how an
        // emptied object behaves.
        kzv::File c = std::move(b);
        EXPECT_FALSE(b.is_open());
        // The moved-from file refuses to draw rather than pass a null handle.
        const kzv::Error e = caught([&] { b.polyline(road); });
        EXPECT_EQ(e.code(), kzv::ErrorCode::context);
        EXPECT_STREQ(e.what(), "The file is closed");
        // Attribute getters throw on an emptied object as well, whereas error_code() can still be
        // called and reports none.
        EXPECT_THROW(b.line_color(), kzv::Error);
        EXPECT_EQ(b.error_code(), kzv::ErrorCode::none);
        EXPECT_TRUE(c);
        c.polyline(road);
        // Move assignment completes the file it replaces.
        kzv::File d(moved, cppOptions());
        d.begin_layer("l");
        d.polyline(road);
        // The file "moved" is completed by this assignment, with its road already drawn.
        // Afterwards d holds the path and handle that came from b through c, and the end of the
        // block completes "destroyed" through d alone.
        d = std::move(c);
        EXPECT_EQ(d.path(), destroyed);
    }
    const auto expected = readFile(closed);
    EXPECT_GT(expected.size(), 33u);
    EXPECT_EQ(readFile(destroyed), expected);
    EXPECT_EQ(readFile(moved), expected);
}

TEST(CppApi, CreationFailuresThrow) {
    // The directories in this path are never created, so the file cannot be opened and the
    // constructor throws.
    kzv::Error e = caught([] { kzv::File f(tmpPath("x") + ".d/missing/f.kzv"); });
    EXPECT_EQ(e.code(), kzv::ErrorCode::system);
    EXPECT_STREQ(e.operation(), "KZV_create");
    // The world runs from 0 to 0 in x. An extent of no width is refused as a bad parameter, not as
    // a system failure.
    e = caught([] { kzv::File f(tmpPath("flat"), kzv::Options().world(0, 0, 0, 10)); });
    EXPECT_EQ(e.code(), kzv::ErrorCode::param);
}

TEST(CppApi, CloseFailureThrowsFromCloseAndGoesToTheHandlerFromTheDestructor) {
    // /dev/full takes the header into the stream's buffer and refuses it when
    // the file is completed.
    if (!std::ifstream("/dev/full")) GTEST_SKIP() << "no /dev/full";
    {
        kzv::File out("/dev/full", kzv::Options().compression(false));
        // Even a failed close gives up the handle, as the is_open() check shows, so the destructor
        // has nothing left to complete.
        const kzv::Error e = caught([&] { out.close(); });
        EXPECT_EQ(e.code(), kzv::ErrorCode::system);
        EXPECT_STREQ(e.operation(), "KZV_close");
        EXPECT_FALSE(out.is_open());
    }
    // Declared outside the block because the handler holds a reference to it and runs while out is
    // being destroyed.
    std::vector<std::string> reports;
    {
        kzv::File out("/dev/full", kzv::Options().compression(false));
        // The handler receives the file along with the error, and the path must still be readable
        // at that point.
        out.on_close_error([&](const kzv::File& f, const kzv::Error& e) {
            reports.push_back(f.path() + ": " + e.what());
        });
    }
    // Exactly one report is expected: the failure must be neither lost nor announced twice.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "/dev/full: I/O error");
}

// Pixels of a 2 x 2 RGB image, and a region with a hole, shared by the two
// drawings of the definition test.
constexpr kzv::Color kPixels[] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0x00FFFFFF};
// kNorth runs from (10, 10) to (90, 90) and kSouth runs back, so the two join into the outer ring.
// kLake closes on itself and becomes the hole.
const kzv::Point kNorth[] = {{10, 10}, {90, 10}, {90, 90}};
const kzv::Point kSouth[] = {{90, 90}, {10, 90}, {10, 10}};
const kzv::Point kLake[] = {{40, 40}, {60, 40}, {60, 60}, {40, 60}, {40, 40}};

// Defines one edge in C and checks the id it is given. PTS must not be empty, since its first
// point goes to the begin call and the rest follow as vertices. Ids start at 1 and rise in order
// of definition.
void cEdge(KZV_File* fl, std::span<const kzv::Point> pts, int32_t expected_id) {
    int32_t id = 0;
    ASSERT_EQ(KZV_beginSetEdge(fl, &id, pts[0].x, pts[0].y), 0);
    ASSERT_EQ(id, expected_id);
    for (const auto& p : pts.subspan(1)) ASSERT_EQ(KZV_vertexSetEdge(fl, p.x, p.y), 0);
    ASSERT_EQ(KZV_endSetEdge(fl), 0);
}

TEST(CppApi, DefinitionsAndReferencesMatchTheCCalls) {
    expectSameBytes(
        [](KZV_File* fl) {
            // The value 99 lies outside the ids expected here, so an id that was never stored
            // would be noticed.
            uint32_t img = 99, sid = 99, lake = 99, land = 99;
            ASSERT_EQ(KZV_setImage(fl, 2, 2, kPixels, &img), 0);
            ASSERT_EQ(KZV_beginSetShape(fl, 4, 4, &sid), 0);
            ASSERT_EQ(KZV_setFillColor(fl, 0x00AA0000), 0);
            KZV_setFill(fl, 1);
            ASSERT_EQ(KZV_circle(fl, 2, 2, 1.5), 0);
            ASSERT_EQ(KZV_endSetShape(fl), 0);
            cEdge(fl, kNorth, 1);
            cEdge(fl, kSouth, 2);
            cEdge(fl, kLake, 3);
            int32_t lonely = 0;
            ASSERT_EQ(KZV_beginSetEdge(fl, &lonely, 5, 5), 0);
            // An edge of a single point ends with -2, yet its id is used up. The C++ call returns
            // that id, 4, and does not throw.
            ASSERT_EQ(KZV_endSetEdge(fl), -2);
            // The lake must be defined before the land, because the land names it as a hole by its
            // id.
            ASSERT_EQ(KZV_beginSetFace(fl, &lake), 0);
            ASSERT_EQ(KZV_edgeSetFace(fl, 3, 0), 0);
            ASSERT_EQ(KZV_endSetFace(fl), 0);
            ASSERT_EQ(KZV_beginSetFace(fl, &land), 0);
            ASSERT_EQ(KZV_edgeSetFace(fl, 1, 0), 0);
            ASSERT_EQ(KZV_edgeSetFace(fl, 2, 1), 0);
            ASSERT_EQ(KZV_holeSetFace(fl, lake), 0);
            ASSERT_EQ(KZV_endSetFace(fl), 0);
            ASSERT_EQ(KZV_beginLayer(fl, "map", KZV_TRUE, KZV_TRUE), 0);
            ASSERT_EQ(KZV_face(fl, land), 0);
            ASSERT_EQ(KZV_edge(fl, 1), 0);
            ASSERT_EQ(KZV_edgeRange(fl, 1, 3), 0);
            ASSERT_EQ(KZV_shape(fl, sid, 30, 30, 45, 8, 8), 0);
            // A width of 0.001 is too small to draw and gives -2, which the C++ call turns into
            // false.
            ASSERT_EQ(KZV_shape(fl, sid, 30, 30, 45, 0.001, 8), -2);
            ASSERT_EQ(KZV_stampShape(fl, sid, 70, 30), 0);
            ASSERT_EQ(KZV_stampShape(fl, sid, 75, 30), 0);
            ASSERT_EQ(KZV_image(fl, img, 5, 5, 10, 10), 0);
            // Takes the right half of the 2 x 2 image: from column 1, row 0, one pixel wide and
            // two high, drawn 5 wide and 10 high at (20, 5).
            ASSERT_EQ(KZV_subImage(fl, img, 1, 0, 1, 2, 20, 5, 5, 10), 0);
        },
        [](kzv::File& out) {
            EXPECT_EQ(out.define_image(2, 2, kPixels), 0u);
            // The body runs between the begin and end of the definition, so what it draws goes
            // into the shape. The new id comes back as the return value instead of through a
            // pointer.
            const kzv::ShapeId sid = out.define_shape(4, 4, [](kzv::File& f) {
                f.set_fill_color(0x00AA0000);
                f.set_fill(true);
                f.circle({2, 2}, 1.5);
            });
            EXPECT_EQ(sid, 0u);
            EXPECT_EQ(out.define_edge(kNorth), 1);
            EXPECT_EQ(out.define_edge(kSouth), 2);
            EXPECT_EQ(out.define_edge(kLake), 3);
            const kzv::Point lonely[] = {{5, 5}};
            EXPECT_EQ(out.define_edge(lonely), 4);
            // The second field is left out here and must then count as 0, the value passed in the
            // C drawing; {2, true} below stands for the 1 given with edge 2.
            const kzv::FaceEdge lake_ring[] = {{3}};
            const kzv::FaceId lake = out.define_face(lake_ring);
            const kzv::FaceEdge land_ring[] = {{1}, {2, true}};
            const kzv::FaceId holes[] = {lake};
            const kzv::FaceId land = out.define_face(land_ring, holes);
            EXPECT_EQ(land, lake + 1);
            out.begin_layer("map");
            out.face(land);
            out.edge(1);
            out.edge_range(1, 3);
            EXPECT_TRUE(out.shape(sid, {30, 30}, 45, 8, 8));
            EXPECT_FALSE(out.shape(sid, {30, 30}, 45, 0.001, 8));
            out.stamp_shape(sid, {70, 30});
            out.stamp_shape(sid, {75, 30});
            // The literal 0 is the id that define_image returned at the start of this drawing.
            EXPECT_TRUE(out.image(0, {5, 5}, 10, 10));
            EXPECT_TRUE(out.sub_image(0, 1, 0, 1, 2, {20, 5}, 5, 10));
        });
}

TEST(CppApi, AttributesMatchTheCCallsAndTheirGetters) {
    constexpr kzv::Color palette[] = {0x00112233, 0x00445566, 0x00778899};
    // Kept in a variable because it runs twice: once on the reference handle, whose getters are
    // read later, and once inside expectSameBytes.
    const auto draw_c = [&](KZV_File* fl) {
        uint32_t img = 0;
        ASSERT_EQ(KZV_setImage(fl, 2, 2, kPixels, &img), 0);
        ASSERT_EQ(KZV_beginLayer(fl, "styled", KZV_TRUE, KZV_TRUE), 0);
        ASSERT_EQ(KZV_setBlendMode(fl, KZV_BLEND_SOURCE_ATOP_DEST), 0);
        ASSERT_EQ(KZV_setLineColor(fl, 0x00102030), 0);
        ASSERT_EQ(KZV_setLineDashes(fl, 0xF0F0), 0);
        ASSERT_EQ(KZV_setLineStyle(fl, KZV_JOINT_ROUND, KZV_FILLED_ARROW, KZV_OVAL_ARROW, 2), 0);
        ASSERT_EQ(KZV_setMarkColor(fl, 0x00405060), 0);
        ASSERT_EQ(KZV_setMarkStyle(fl, KZV_MARK_HOLLOW_DIAMOND, 12), 0);
        ASSERT_EQ(KZV_setGradientFill(fl, 10, 10, 0x00FF0000, 90, 90, 0x000000FF), 0);
        ASSERT_EQ(KZV_setTextureFill(fl, 1, 2, img), 0);
        ASSERT_EQ(KZV_setStretchedTextureFill(fl, 5, 5, 20, 10, img), 0);
        // A plain fill colour is set last of the fills, yet the getters below must still return
        // the gradient and both textures set before it.
        ASSERT_EQ(KZV_setFillColor(fl, 0x00708090), 0);
        ASSERT_EQ(KZV_setImageStretchMode(fl, KZV_STRETCH_BILINEAR), 0);
        ASSERT_EQ(KZV_setTextColor(fl, 0x00A0B0C0), 0);
        ASSERT_EQ(KZV_setFont(fl, KZV_FONT_SERIF, KZV_FONT_BOLD_ITALIC, 3), 0);
        ASSERT_EQ(KZV_setTextAlignment(fl, KZV_TEXT_TOPRIGHT, 30.0), 0);
        // The palette is set while colours are still RGB, so its entries are RGB. After the switch
        // to index8, the line colour 2 means its third entry, 0x00778899.
        ASSERT_EQ(KZV_setPalette(fl, 3, palette), 0);
        ASSERT_EQ(KZV_setColorSize(fl, KZV_COLOR_INDEX8), 0);
        ASSERT_EQ(KZV_setLineColor(fl, 2), 0);
    };
    // The getters of kzv::File must report what the C getters report on the
    // same handle; the handle the C drawing leaves open is the reference.
    const std::string ref_path = tmpPath("reference");
    KZV_FileOptions* opt = cOptions();
    KZV_File* ref = KZV_create(ref_path.c_str(), opt);
    KZV_deleteFileOptions(opt);
    ASSERT_NE(ref, nullptr);
    // The handle stays open after drawing, because the getters need a live file to read from.
    draw_c(ref);

    expectSameBytes(draw_c, [&](kzv::File& out) {
        const kzv::ImageId img = out.define_image(2, 2, kPixels);
        out.begin_layer("styled");
        out.set_blend_mode(kzv::BlendMode::source_atop_dest);
        out.set_line_color(0x00102030);
        out.set_line_dashes(0xF0F0);
        out.set_line_style(kzv::Joint::round, kzv::Arrow::filled, kzv::Arrow::oval, 2);
        out.set_mark_color(0x00405060);
        out.set_mark_style(kzv::MarkType::hollow_diamond, 12);
        out.set_gradient_fill({10, 10}, 0x00FF0000, {90, 90}, 0x000000FF);
        out.set_texture_fill({1, 2}, img);
        out.set_stretched_texture_fill({5, 5}, 20, 10, img);
        out.set_fill_color(0x00708090);
        out.set_image_stretch_mode(kzv::Stretch::bilinear);
        out.set_text_color(0x00A0B0C0);
        out.set_font(kzv::Typeface::serif, kzv::FontStyle::bold_italic, 3);
        out.set_text_alignment(kzv::TextAlign::top_right, 30.0);
        out.set_palette(palette);
        out.set_color_size(kzv::ColorMode::index8);
        out.set_line_color(2);

        EXPECT_EQ(out.color_size(), static_cast<kzv::ColorMode>(KZV_getColorSize(ref)));
        EXPECT_EQ(out.blend_mode(), kzv::BlendMode::source_atop_dest);
        EXPECT_EQ(out.line_dashes(), 0xF0F0);
        EXPECT_EQ(out.image_stretch_mode(), kzv::Stretch::bilinear);
        KZV_Color c = 0;
        uint8_t mode = 0;
        // One pair of variables, c and mode, serves all the colour getters, so a colour has to be
        // compared before the next call overwrites it.
        KZV_getLineColor(ref, &c, &mode);
        EXPECT_EQ(out.line_color().color, c);
        EXPECT_EQ(out.line_color().mode, static_cast<kzv::ColorMode>(mode));
        EXPECT_EQ(out.line_color().color, 0x00778899u) << "index 2 of the palette";
        KZV_getMarkColor(ref, &c, &mode);
        EXPECT_EQ(out.mark_color().color, c);
        KZV_getFillColor(ref, &c, &mode);
        EXPECT_EQ(out.fill_color().color, c);
        KZV_getTextColor(ref, &c, &mode);
        EXPECT_EQ(out.text_color().color, c);
        int32_t joint = 0, begin = 0, end = 0;
        uint8_t weight = 0;
        KZV_getLineStyle(ref, &joint, &begin, &end, &weight);
        const kzv::LineStyle ls = out.line_style();
        EXPECT_EQ(ls.joint, kzv::Joint::round);
        EXPECT_EQ(ls.begin, kzv::Arrow::filled);
        EXPECT_EQ(ls.end, kzv::Arrow::oval);
        EXPECT_EQ(ls.weight, weight);
        EXPECT_EQ(out.mark_style().type, kzv::MarkType::hollow_diamond);
        EXPECT_EQ(out.mark_style().size, 12u);
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        KZV_Color c1 = 0, c2 = 0;
        KZV_getGradientFill(ref, &x1, &y1, &c1, &x2, &y2, &c2, &mode);
        const kzv::Gradient g = out.gradient_fill();
        // Coordinates are compared exactly, not within a tolerance, since both files were given
        // the same numbers and the same options.
        EXPECT_EQ(g.from.x, x1);
        EXPECT_EQ(g.from.y, y1);
        EXPECT_EQ(g.to.x, x2);
        EXPECT_EQ(g.to.y, y2);
        EXPECT_EQ(g.from_color, c1);
        EXPECT_EQ(g.to_color, c2);
        double tx = 0, ty = 0, tw = 0, th = 0;
        uint32_t tid = 99;
        KZV_getStretchedTextureFill(ref, &tx, &ty, &tw, &th, &tid);
        const kzv::StretchedTexture st = out.stretched_texture_fill();
        EXPECT_EQ(st.corner.x, tx);
        EXPECT_EQ(st.corner.y, ty);
        EXPECT_EQ(st.w, tw);
        EXPECT_EQ(st.h, th);
        EXPECT_EQ(st.image, tid);
        // Overwrites tx, ty and tid, so the checks of the stretched texture have to come before
        // this call.
        KZV_getTextureFill(ref, &tx, &ty, &tid);
        EXPECT_EQ(out.texture_fill().corner.x, tx);
        EXPECT_EQ(out.texture_fill().corner.y, ty);
        uint8_t typeface = 0, style = 0, size = 0;
        KZV_getFont(ref, &typeface, &style, &size);
        EXPECT_EQ(out.font().typeface, kzv::Typeface::serif);
        EXPECT_EQ(out.font().style, kzv::FontStyle::bold_italic);
        EXPECT_EQ(out.font().size, size);
        EXPECT_EQ(out.text_alignment().alignment, kzv::TextAlign::top_right);
        EXPECT_EQ(out.text_alignment().direction, 30.0);
        const kzv::Palette pal = out.palette();
        EXPECT_EQ(pal.colors, std::vector<kzv::Color>(std::begin(palette), std::end(palette)));
        EXPECT_EQ(pal.mode, kzv::ColorMode::rgb);
    });
    // The reference was needed just for its getters and its file is compared with nothing, so it
    // is discarded, not closed.
    KZV_discard(ref);
}

TEST(CppApi, SpanChecksThrowBeforeAnythingIsWritten) {
    // The empty file is completed as soon as its block ends and shows what a file without any
    // drawing looks like.
    const std::string empty_path = tmpPath("empty");
    const std::string checked_path = tmpPath("checked");
    { kzv::File empty(empty_path, cppOptions()); }
    {
        kzv::File out(checked_path, cppOptions());
        // An image of 2 x 2 needs four pixels. Passing three on would let the C call read past the
        // array, as it takes a bare pointer.
        const kzv::Color three[] = {1, 2, 3};
        kzv::Error e = caught([&] { out.define_image(2, 2, three); });
        EXPECT_EQ(e.code(), kzv::ErrorCode::param);
        EXPECT_STREQ(e.operation(), "KZV_setImage");
        e = caught([&] { out.set_palette({}); });
        EXPECT_EQ(e.code(), kzv::ErrorCode::param);
        // One colour more than the 256 that an 8-bit index can reach.
        const std::vector<kzv::Color> too_many(257, 0);
        EXPECT_THROW(out.set_palette(too_many), kzv::Error);
        EXPECT_THROW(out.define_edge({}), kzv::Error);
        // The library itself was never asked, so it has nothing to report.
        EXPECT_EQ(out.error_code(), kzv::ErrorCode::none);
    }
    // Equal bytes show that none of the refused calls left a trace in the file.
    EXPECT_EQ(readFile(checked_path), readFile(empty_path));
}

TEST(CppApi, ThrowingShapeBodyClosesTheDefinition) {
    expectSameBytes(
        [](KZV_File* fl) {
            uint32_t sid = 0;
            ASSERT_EQ(KZV_beginSetShape(fl, 4, 4, &sid), 0);
            ASSERT_EQ(KZV_line(fl, 0, 0, 4, 4), 0);
            // The C drawing ends the shape normally with its one line, which is the state the C++
            // side must reach although its body throws halfway.
            ASSERT_EQ(KZV_endSetShape(fl), 0);
            ASSERT_EQ(KZV_beginLayer(fl, "l", KZV_TRUE, KZV_TRUE), 0);
            ASSERT_EQ(KZV_stampShape(fl, sid, 50, 50), 0);
        },
        [](kzv::File& out) {
            // The client's own exception must come out with its type unchanged, not wrapped in a
            // kzv::Error.
            EXPECT_THROW(out.define_shape(4, 4,
                                          [](kzv::File& f) {
                                              f.line({0, 0}, {4, 4});
                                              throw std::runtime_error("client failure");
                                          }),
                         std::runtime_error);
            out.begin_layer("l");
            // The throw kept define_shape from returning an id, so 0, the id of the first shape,
            // is written out. The shape exists and holds the line drawn before the throw.
            out.stamp_shape(0, {50, 50});
        });
}

TEST(CppApi, EnumerationsAndColourHelpersAreTheCValues) {
    // One value from each of these enumerations is compared at compile time, so a mismatch stops
    // the build instead of failing the test.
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

TEST(CppApi, ColourDecodersReportWhatTheCDecodersReport) {
    // An alpha of 0.5 is packed as 127 and comes back as 127 / 255, about 0.498. The expected
    // value is therefore taken from the C decoder and not written as 0.5.
    const kzv::Rgba c = kzv::decode_rgba(kzv::rgba(10, 20, 30, 0.5));
    uint8_t r = 0, g = 0, b = 0;
    double alpha = 0.0;
    KZV_decodeRGBAColor(kzv::rgba(10, 20, 30, 0.5), &r, &g, &b, &alpha);
    EXPECT_EQ(c.r, r);
    EXPECT_EQ(c.g, g);
    EXPECT_EQ(c.b, b);
    EXPECT_EQ(c.alpha, alpha);
    EXPECT_EQ(kzv::decode_rgb(0x00010203).b, 3);
    EXPECT_EQ(kzv::decode_gray_alpha(kzv::gray_alpha(1.0, 0.0)).gray, 1.0);
    EXPECT_EQ(kzv::decode_gray12(4095), 1.0);
    // Values the colour size cannot hold: -1 in C, an exception here.
    struct Case {
        std::function<void()> decode;
        const char* operation;
    };
    // The gray inputs are one above the largest 8-, 12- and 16-bit values, 255, 4095 and 65535;
    // the RGB input sets the lowest bit above its 24.
    const Case cases[] = {
        {[] { kzv::decode_rgb(0x01000000); }, "KZV_decodeRGBColor"},
        {[] { kzv::decode_gray8(256); }, "KZV_decodeG8Color"},
        {[] { kzv::decode_gray12(4096); }, "KZV_decodeG12Color"},
        {[] { kzv::decode_gray16(65536); }, "KZV_decodeG16Color"},
    };
    for (const Case& k : cases) {
        const kzv::Error e = caught(k.decode);
        EXPECT_EQ(e.code(), kzv::ErrorCode::param) << k.operation;
        // The operation names the C decoder, although the caller used the C++ function.
        EXPECT_STREQ(e.operation(), k.operation);
    }
}

}  // namespace
