// Paths: the bytes of polylines, polygons and cubic paths, repeat dropping,
// the polygon's closing vertex, the -2 results, the size records in front of
// a path, and the definition state with its failures.
#include "test_writer_util.h"

#include "kzvtype.h"

#include <cctype>
#include <cmath>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace wtest;

namespace {

using WriterPaths = WriterTest;

// The layer stream of the file after "L1" and the records of BYTES.
std::string inL1(const std::string& bytes) { return std::string(kLayerL1) + " " + bytes; }

}  // namespace

// ---- Polylines ----

TEST_F(WriterPaths, PolylineWithTheDefaultOptions) {
    KZV_File* fl = create();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 1, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 1, 1), 0);
    // Stored as file units, rounded: (20.48, 0) -> (20, 0).
    ASSERT_EQ(paSize(fl->primitive.pts.get()), 2u);
    double dx = 0, dy = 0;
    paGet(fl->primitive.pts.get(), 0, &dx, &dy);
    EXPECT_EQ(dx, 20.0);
    EXPECT_EQ(dy, 0.0);
    paGet(fl->primitive.pts.get(), 1, &dx, &dy);
    EXPECT_EQ(dx, 0.0);
    EXPECT_EQ(dy, 20.0);
    ASSERT_EQ(KZV_end(fl), 0);
    expectNoError(fl);
    EXPECT_EQ(closeAndLayers(fl), inL1("50 58 10 00 00 02 14 00 00 14"));
}

TEST_F(WriterPaths, VertexThatRoundsToTheLastPointIsDropped) {
    KZV_File* fl = create();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0), 0);
    EXPECT_EQ(KZV_vertex(fl, 0.01, 0), -2);  // file x 0.2048 rounds to 0
    EXPECT_EQ(KZV_vertex(fl, 0.025, 0), 0);  // 0.512 rounds to 1
    EXPECT_EQ(KZV_vertex(fl, 0.03, 0.01), -2);  // 0.6144 rounds to 1 again
    EXPECT_EQ(fl->primitive.npts(), 3u);
    EXPECT_EQ(paSize(fl->primitive.pts.get()), 1u);
    ASSERT_EQ(KZV_end(fl), 0);
    expectNoError(fl);  // -2 is not a failure
    // One unit step: relative point size 3, compass code 0.
    EXPECT_EQ(closeAndLayers(fl), inL1("50 55 10 00 00 01 00"));
}

TEST_F(WriterPaths, UnitStepsAreCompassCodes) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 1, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 1, 1), 0);
    ASSERT_EQ(KZV_vertex(fl, 0, 0), 0);
    EXPECT_EQ(fl->primitive.relPointSize(), 3);
    ASSERT_EQ(KZV_end(fl), 0);
    // Codes 0, 2, 5: 000 010 101, the last bit completed at close.
    EXPECT_EQ(closeAndLayers(fl), inL1("50 55 10 00 00 03 0A 80"));
}

// The size a path and an edge keep while their vertices come is the largest
// smallest size of their steps, at every boundary between two sizes (-2 is
// the first step beyond the compass code), also with NaN or huge steps
// among them.
TEST_F(WriterPaths, TrackedSizeIsTheLargestOfTheSteps) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    std::mt19937 rng(9);
    const double edges[] = {1, 2, 3, 4, 7, 8, 127, 128, 2047, 2048, 32767, 32768, 40000};
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        const double lim = edges[rng() % std::size(edges)];
        const int n = 1 + static_cast<int>(rng() % 6);
        ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0), 0);
        int32_t id = 0;
        ASSERT_EQ(KZV_beginSetEdge(fl, &id, 0, 0), 0);
        double x = 0, y = 0;
        uint8_t want = 0;
        for (int i = 0; i < n; ++i) {
            const auto pick = [&] {
                const unsigned r = rng() % 8;
                if (r == 0) return -lim;
                if (r == 1) return lim;
                if (r == 2) return -lim - 1;
                return std::floor(static_cast<double>(rng() % 2001) / 1000.0 * lim) - lim;
            };
            double dx = pick(), dy = pick();
            if (round % 50 == 7 && i == 1) dy = std::nan("");
            if (dx == 0 && dy == 0) dx = 1;
            x += dx;
            y += dy;
            ASSERT_EQ(KZV_vertex(fl, x, y), 0);
            ASSERT_EQ(KZV_vertexSetEdge(fl, x, y), 0);
            const uint8_t s = KZVT_MinRelPointSize(dx, dy);
            if (s > want) want = s;
            if (std::isnan(dy)) y = 0;   // a fresh start after the NaN
        }
        EXPECT_EQ(fl->primitive.relPointSize(), want);
        EXPECT_EQ(fl->edge.relPointSize(), want);
        ASSERT_EQ(KZV_cancel(fl), 0);
        KZV_endSetEdge(fl);
    }
    ASSERT_EQ(KZV_close(fl), 0);
}

TEST_F(WriterPaths, OneLongStepRaisesTheRelativePointSize) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 1, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 201, 0), 0);
    EXPECT_EQ(fl->primitive.relPointSize(), 24);
    ASSERT_EQ(KZV_end(fl), 0);
    // A second path at the same sizes needs no size records.
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 0, -200), 0);
    ASSERT_EQ(KZV_end(fl), 0);
    EXPECT_EQ(closeAndLayers(fl),
              inL1("50 59 10 00 00 02 00 10 00 0C 80 00 "
                   "10 00 00 01 00 0F 38"));
}

TEST_F(WriterPaths, StartPointChoosesThePointSize) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    // 3000 needs size 32, which the layer already holds: no point size record.
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 3000, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 3001, 0), 0);
    ASSERT_EQ(KZV_end(fl), 0);
    // 200 needs 24: the size goes down from 32 to exactly 24, not to 16.
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 200, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 201, 0), 0);
    ASSERT_EQ(KZV_end(fl), 0);
    EXPECT_EQ(closeAndLayers(fl),
              inL1("55 10 0B B8 00 00 01 00 "
                   "51 10 0C 80 00 01 00"));
}

TEST_F(WriterPaths, PolylineOfRepeatsOnlyWritesNothingButItsSizes) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 5, 5), 0);
    EXPECT_EQ(KZV_vertex(fl, 5.2, 4.9), -2);
    EXPECT_EQ(KZV_end(fl), -2);
    expectNoError(fl);
    EXPECT_EQ(fl->primitive.defining, 0);
    EXPECT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0), 0);  // closed: not nested
    ASSERT_EQ(KZV_cancel(fl), 0);
    // The size records go out before the count is looked at.
    EXPECT_EQ(closeAndLayers(fl), inL1("50 55"));
}

TEST_F(WriterPaths, PathWithoutPointsStaysOpenUntilCancelled) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0), 0);
    EXPECT_EQ(KZV_end(fl), -1);
    expectError(fl, KZV_ERR_PARAM, "Insufficient number of points for primitive");
    EXPECT_EQ(fl->primitive.defining, 1);
    // The trap: every begin is nesting now ...
    EXPECT_EQ(KZV_begin(fl, KZV_BEGIN_POLYGON, 9, 9), -1);
    expectError(fl, KZV_ERR_CONTEXT, "Definitions cannot be nested");
    // ... and the nested begin left the open path alone.
    EXPECT_EQ(fl->primitive.type, KZV_BEGIN_POLYLINE);
    EXPECT_EQ(fl->primitive.x, 0.0);
    // The way out writes nothing.
    EXPECT_EQ(KZV_cancel(fl), 0);
    EXPECT_EQ(fl->primitive.defining, 0);
    EXPECT_EQ(KZV_cancel(fl), -1);
    expectError(fl, KZV_ERR_CONTEXT, "Function is invalid outside primitive definition");
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 1, 0), 0);
    ASSERT_EQ(KZV_end(fl), 0);
    // The failed end had already brought the sizes to 16 and 3.
    EXPECT_EQ(closeAndLayers(fl), inL1("50 55 10 00 00 01 00"));
}

// ---- Polygons ----

struct PolygonCase {
    const char* what;
    int fill;
    std::vector<std::pair<double, double>> vertices;  // after the start (0, 0)
    int end;
    const char* layers;  // after the layer record
};

// Test names and failure messages show the case by its name.
void PrintTo(const PolygonCase& c, std::ostream* os) { *os << c.what; }

class WriterPolygon : public WriterTest, public ::testing::WithParamInterface<PolygonCase> {};

TEST_P(WriterPolygon, Bytes) {
    const PolygonCase& c = GetParam();
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    KZV_setFill(fl, c.fill);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYGON, 0, 0), 0);
    for (const auto& v : c.vertices) KZV_vertex(fl, v.first, v.second);
    EXPECT_EQ(KZV_end(fl), c.end);
    if (c.end == -1) {
        expectError(fl, KZV_ERR_PARAM, "Insufficient number of points for primitive");
        EXPECT_EQ(fl->primitive.defining, 1);
        ASSERT_EQ(KZV_cancel(fl), 0);
    } else {
        expectNoError(fl);
        EXPECT_EQ(fl->primitive.defining, 0);
    }
    EXPECT_EQ(closeAndLayers(fl), inL1(c.layers));
}

const PolygonCase kPolygons[] = {
    // A, B, C, A: the closing side is left out.
    {"closed", 0, {{10, 0}, {10, 10}, {0, 0}}, 0, "50 58 11 00 00 02 0A 00 00 0A"},
    {"closed filled", 1, {{10, 0}, {10, 10}, {0, 0}}, 0, "50 58 14 00 00 02 0A 00 00 0A"},
    // A, B, C: the same record.
    {"open", 0, {{10, 0}, {10, 10}}, 0, "50 58 11 00 00 02 0A 00 00 0A"},
    {"open filled", 1, {{10, 0}, {10, 10}}, 0, "50 58 14 00 00 02 0A 00 00 0A"},
    // Only a vertex that reaches the start closes: A, B, C, A' stays.
    {"almost closed", 0, {{10, 0}, {10, 10}, {0, 1}}, 0,
     "50 58 11 00 00 03 0A 00 00 0A F6 F7"},
    // A, B, A: one side left after the closing one goes.
    {"A B A", 0, {{10, 0}, {0, 0}}, -1, "50 58"},
    // Too few points given: one vertex only.
    {"one vertex", 0, {{10, 0}}, -1, "50 58"},
    {"no vertex", 0, {}, -1, "50 55"},
    // Enough points given, but all repeats.
    {"repeats", 1, {{0, 0}, {0.3, -0.2}, {0, 0}}, -2, "50 55"},
    {"one side and repeats", 0, {{10, 0}, {10, 0}}, -2, "50 58"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WriterPolygon, ::testing::ValuesIn(kPolygons),
                         [](const ::testing::TestParamInfo<PolygonCase>& info) {
                             std::string n;
                             for (const char* p = info.param.what; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

TEST_F(WriterPaths, PolygonABAGoesOnWithAFurtherVertex) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYGON, 0, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 10, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 0, 0), 0);
    ASSERT_EQ(KZV_end(fl), -1);
    // The definition kept all its points; D makes A, B, A, D.
    ASSERT_EQ(KZV_vertex(fl, 0, 10), 0);
    ASSERT_EQ(KZV_end(fl), 0);
    EXPECT_EQ(closeAndLayers(fl), inL1("50 58 11 00 00 03 0A 00 F6 00 00 0A"));
}

TEST_F(WriterPaths, FillSwitchIsReadAtTheEnd) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYGON, 0, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 1, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 1, 1), 0);
    EXPECT_EQ(KZV_setFill(fl, 1), 0);
    ASSERT_EQ(KZV_end(fl), 0);
    // A polyline is never filled.
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 1, 0), 0);
    ASSERT_EQ(KZV_end(fl), 0);
    EXPECT_EQ(closeAndLayers(fl), inL1("50 55 14 00 00 02 08 10 00 00 01 00"));
}

// ---- Cubic paths ----

TEST_F(WriterPaths, CubicWithTwoSegmentsDrawnAndFilled) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    for (int fill = 0; fill <= 1; ++fill) {
        KZV_setFill(fl, fill);
        ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_CUBIC, 0, 0), 0);
        ASSERT_EQ(KZV_cubic(fl, 1, 0, 2, 0, 3, 0), 0);
        ASSERT_EQ(KZV_cubic(fl, 3, 1, 3, 2, 3, 3), 0);
        EXPECT_EQ(fl->primitive.npts(), 6u);
        ASSERT_EQ(KZV_end(fl), 0);
    }
    // Count 2, start, then codes 0 0 0 2 2 2 (18 bits); the fill record
    // leaves the last end point out (15 bits).
    EXPECT_EQ(closeAndLayers(fl), inL1("50 55 12 02 00 00 00 24 80 15 02 00 00 00 24"));
}

TEST_F(WriterPaths, CubicRepeats) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_CUBIC, 0, 0), 0);
    // All three on the last point: dropped, but counted.
    EXPECT_EQ(KZV_cubic(fl, 0, 0, 0.2, 0, 0, -0.3), -2);
    EXPECT_EQ(fl->primitive.npts(), 3u);
    EXPECT_EQ(paSize(fl->primitive.pts.get()), 0u);
    // Only the first control point on it: kept, with a zero step (size 6).
    ASSERT_EQ(KZV_cubic(fl, 0, 0, 1, 0, 2, 0), 0);
    EXPECT_EQ(paSize(fl->primitive.pts.get()), 3u);
    EXPECT_EQ(fl->primitive.relPointSize(), 6);
    ASSERT_EQ(KZV_end(fl), 0);
    expectNoError(fl);
    // 000 000, 001 000, 001 000.
    EXPECT_EQ(closeAndLayers(fl), inL1("50 56 12 01 00 00 00 82 00"));
}

TEST_F(WriterPaths, CubicCountsAndRepeatsAtTheEnd) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_CUBIC, 0, 0), 0);
    EXPECT_EQ(KZV_end(fl), -1);  // no segment given
    expectError(fl, KZV_ERR_PARAM, "Insufficient number of points for primitive");
    EXPECT_EQ(KZV_cubic(fl, 0, 0, 0, 0, 0, 0), -2);
    EXPECT_EQ(KZV_end(fl), -2);  // one segment given, all repeats
    EXPECT_EQ(fl->primitive.defining, 0);
    EXPECT_EQ(closeAndLayers(fl), inL1("50 55"));
}

TEST_F(WriterPaths, CubicControlPointsOutOfStepAreAnInternalFailure) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_CUBIC, 0, 0), 0);
    ASSERT_EQ(KZV_cubic(fl, 1, 0, 2, 0, 3, 0), 0);
    paAdd(fl->primitive.pts.get(), 1, 1);  // what KZV_cubic never does
    EXPECT_EQ(KZV_end(fl), -1);
    expectError(fl, KZV_ERR_INTERNAL, "Number of cubic control points is not a multiple of three");
    EXPECT_EQ(fl->primitive.defining, 1);
    ASSERT_EQ(KZV_cancel(fl), 0);
    ASSERT_EQ(KZV_close(fl), 0);
}

// ---- Raw files ----

TEST_F(WriterPaths, RawRelativePointsKeepTheirFractions) {
    // World -128..128: the mapping is exact, a translation by nothing.
    KZV_File* fl = create("out", [](KZV_FileOptions* o) {
        KZV_setQuantizationFileOption(o, 0);
        KZV_setWorldFileOption(o, -128, 128, -128, 128);
    });
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 0.5, 0.25), 0);
    EXPECT_EQ(KZV_vertex(fl, 0.5, 0.25), -2);
    ASSERT_EQ(KZV_vertex(fl, 0.5, 1e38), 0);
    EXPECT_EQ(fl->primitive.relPointSize(), 128);
    ASSERT_EQ(KZV_cancel(fl), 0);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 0.5, 0.25), 0);
    ASSERT_EQ(KZV_end(fl), 0);
    EXPECT_EQ(closeAndLayers(fl), inL1("50 5B 10 00 00 01 3F 00 00 00 3E 80 00 00"));
}

// ---- The definition state ----

TEST_F(WriterPaths, CallsOutsideAPathAreRefused) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(KZV_vertex(fl, 1, 1), -1);
    expectError(fl, KZV_ERR_CONTEXT, "Function is invalid outside primitive definition");
    EXPECT_EQ(KZV_cubic(fl, 1, 1, 2, 2, 3, 3), -1);
    expectError(fl, KZV_ERR_CONTEXT, "Function is invalid outside primitive definition");
    EXPECT_EQ(KZV_end(fl), -1);
    expectError(fl, KZV_ERR_CONTEXT, "Function is invalid outside primitive definition");
    EXPECT_STREQ(fl->error->srcfile, "kzvwriter");
    EXPECT_EQ(hex(closeAndRead(fl)), std::string(kDefaultHeader) + " 5D 06 52 5A");
}

TEST_F(WriterPaths, PointsOfTheWrongKindAreRefusedAndNotCounted) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_CUBIC, 0, 0), 0);
    EXPECT_EQ(KZV_vertex(fl, 1, 0), -1);
    expectError(fl, KZV_ERR_CONTEXT, "Incorrect primitive definition type for function");
    EXPECT_EQ(fl->primitive.npts(), 0u);
    ASSERT_EQ(KZV_cancel(fl), 0);
    for (int type : {KZV_BEGIN_POLYLINE, KZV_BEGIN_POLYGON}) {
        ASSERT_EQ(KZV_begin(fl, type, 0, 0), 0);
        EXPECT_EQ(KZV_cubic(fl, 1, 0, 2, 0, 3, 0), -1);
        expectError(fl, KZV_ERR_CONTEXT, "Incorrect primitive definition type for function");
        EXPECT_EQ(fl->primitive.npts(), 0u);
        ASSERT_EQ(KZV_cancel(fl), 0);
    }
    EXPECT_EQ(closeAndLayers(fl), kLayerL1);
}

TEST_F(WriterPaths, UnknownKindFailsAtTheEndAndCloses) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_begin(fl, 7, 0, 0), 0);
    EXPECT_EQ(KZV_vertex(fl, 1, 0), -1);
    EXPECT_EQ(KZV_cubic(fl, 1, 0, 2, 0, 3, 0), -1);
    expectError(fl, KZV_ERR_CONTEXT, "Incorrect primitive definition type for function");
    KZVE_clearContext(fl->error.get());
    // Every -1 of the interface leaves its reason, this one too.
    EXPECT_EQ(KZV_end(fl), -1);
    expectError(fl, KZV_ERR_CONTEXT, "Incorrect primitive definition type for function");
    EXPECT_EQ(fl->primitive.defining, 0);
    EXPECT_EQ(closeAndLayers(fl), inL1("50 55"));
}

TEST_F(WriterPaths, OtherCallsMayComeBetweenBeginAndEnd) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 1, 0), 0);
    ASSERT_EQ(KZV_mark(fl, 5, 5), 0);
    ASSERT_EQ(KZV_beginLayer(fl, "L2", 1, 0), 0);
    ASSERT_EQ(KZV_end(fl), 0);
    // The path lands in the layer current at its end.
    EXPECT_EQ(closeAndLayers(fl), inL1("50 30 05 05 01 80 02 4C 32 50 55 10 00 00 01 00"));
}
