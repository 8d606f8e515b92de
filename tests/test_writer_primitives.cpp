// The simple primitives and the world-to-file mapping they go through: the
// bytes of each primitive with its size records, the ellipse and circle
// fallbacks, the degenerate cases, invalid and out-of-range sizes, aspect
// correction and half-up rounding.
#include "test_writer_util.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <string>

using namespace wtest;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

const char* const kBBox = "Invalid bounding box dimensions";
const char* const kSizeLimit = "Size KZV type limit exceeded";

std::string inL1(const std::string& bytes) {
    return bytes.empty() ? std::string(kLayerL1) : std::string(kLayerL1) + " " + bytes;
}

// One call on a fresh layer of a file with the default options (scale 20.48,
// point sizes 32 after the layer), or of a unit file (scale 1) when UNIT.
struct PrimitiveCase {
    const char* what;
    bool unit;
    int fill;
    int (*call)(KZV_File*);
    int result;
    int cls;              // with result -1: the class and message reported
    const char* message;
    const char* layers;   // the layer stream after the layer record
};

// Test names and failure messages show the case by its name.
void PrintTo(const PrimitiveCase& c, std::ostream* os) { *os << c.what; }

const PrimitiveCase kPrimitives[] = {
    // The bytes of each record kind.
    {"line", false, 0, [](KZV_File* f) { return KZV_line(f, 0, 0, 1, 0); }, 0, 0, nullptr,
     "50 58 31 00 00 14 00"},
    {"long line", false, 0, [](KZV_File* f) { return KZV_line(f, 0, 0, 100, 0); }, 0, 0, nullptr,
     "50 31 00 00 08 00 00 00"},
    {"box", false, 0, [](KZV_File* f) { return KZV_box(f, 0, 0, 1, 1); }, 0, 0, nullptr,
     "50 58 32 00 00 14 14"},
    {"filled box", false, 1, [](KZV_File* f) { return KZV_box(f, 0, 0, 1, 1); }, 0, 0, nullptr,
     "50 58 35 00 00 14 14"},
    {"box of negative extent", false, 0, [](KZV_File* f) { return KZV_box(f, 0, 0, -1, -1); }, 0,
     0, nullptr, "50 58 32 00 00 EC EC"},
    {"circle", false, 0, [](KZV_File* f) { return KZV_circle(f, 0, 0, 6.25); }, 0, 0, nullptr,
     "50 33 00 00 80 80"},
    {"filled circle", false, 1, [](KZV_File* f) { return KZV_circle(f, 0, 0, 6.25); }, 0, 0,
     nullptr, "50 36 00 00 80 80"},
    {"circle as ellipse", false, 0, [](KZV_File* f) { return KZV_circle(f, 0, 0, 1); }, 0, 0,
     nullptr, "50 58 34 00 00 14 14"},
    {"filled circle as ellipse", false, 1, [](KZV_File* f) { return KZV_circle(f, 0, 0, 1); }, 0,
     0, nullptr, "50 58 37 00 00 14 14"},
    {"ellipse", false, 0, [](KZV_File* f) { return KZV_ellipse(f, 0, 0, 2, 4); }, 0, 0, nullptr,
     "50 58 34 00 00 14 29"},
    // The half width 0.2048 rounds away: kept exact, at the floating size 64.
    {"thin ellipse", false, 0, [](KZV_File* f) { return KZV_ellipse(f, 0, 0, 0.02, 1); }, 0, 0,
     nullptr, "50 5B 34 00 00 3E 51 B7 17 41 23 D7 0A"},
    // Width 2 is 40.96 file units, rounds to 41 and halves to 20.5.
    {"arc", false, 0, [](KZV_File* f) { return KZV_arc(f, 0, 0, 2, 2, 0, 90); }, 0, 0, nullptr,
     "50 5B 13 00 00 41 A4 00 00 41 A4 00 00 7F 00 00 7F"},
    {"filled arc", false, 1, [](KZV_File* f) { return KZV_arc(f, 0, 0, 2, 2, 0, 90); }, 0, 0,
     nullptr, "50 5B 16 00 00 41 A4 00 00 41 A4 00 00 7F 00 00 7F"},
    {"mark", false, 0, [](KZV_File* f) { return KZV_mark(f, 0, 0); }, 0, 0, nullptr,
     "50 30 00 00"},
    {"mark needing size 24", false, 0, [](KZV_File* f) { return KZV_mark(f, 50, 0); }, 0, 0,
     nullptr, "51 30 40 00 00"},
    {"mark at size 32", false, 0, [](KZV_File* f) { return KZV_mark(f, -100, 100); }, 0, 0,
     nullptr, "30 F8 00 08 00"},
    {"text", false, 0, [](KZV_File* f) { return KZV_text(f, 0, 0, "Hi"); }, 0, 0, nullptr,
     "50 17 00 00 02 48 69"},

    // Degenerate: nothing written, nothing reported.
    {"empty text", false, 0, [](KZV_File* f) { return KZV_text(f, 0, 0, ""); }, 0, 0, nullptr,
     ""},
    {"zero line", false, 0, [](KZV_File* f) { return KZV_line(f, 0, 0, 0.01, -0.01); }, -2, 0,
     nullptr, ""},
    {"thin box", false, 0, [](KZV_File* f) { return KZV_box(f, 0, 0, 0.01, 1); }, -2, 0,
     nullptr, ""},
    {"flat box", false, 1, [](KZV_File* f) { return KZV_box(f, 0, 0, 1, 0); }, -2, 0, nullptr,
     ""},
    {"thin arc", false, 0, [](KZV_File* f) { return KZV_arc(f, 0, 0, 0.01, 2, 0, 90); }, -2, 0,
     nullptr, ""},

    // Rejected by the record writers, after the size records.
    {"ellipse of negative width", false, 0,
     [](KZV_File* f) { return KZV_ellipse(f, 0, 0, -2, 2); }, -1, KZV_ERR_PARAM, kBBox, "50 58"},
    {"ellipse of zero width", false, 0, [](KZV_File* f) { return KZV_ellipse(f, 0, 0, 0, 2); },
     -1, KZV_ERR_PARAM, kBBox, "50 5B"},
    {"ellipse of NaN width", false, 0,
     [](KZV_File* f) { return KZV_ellipse(f, 0, 0, kNaN, 2); }, -1, KZV_ERR_PARAM, kBBox,
     "50 5C"},
    {"arc of negative height", false, 1,
     [](KZV_File* f) { return KZV_arc(f, 0, 0, 2, -2, 0, 90); }, -1, KZV_ERR_PARAM, kBBox,
     "50 5B"},
    {"circle of radius 0", false, 0, [](KZV_File* f) { return KZV_circle(f, 0, 0, 0); }, -1,
     KZV_ERR_PARAM, kBBox, "50 56"},
    // Negative and NaN radii take the ellipse's way and fail there.
    {"circle of negative radius", false, 0, [](KZV_File* f) { return KZV_circle(f, 0, 0, -1); },
     -1, KZV_ERR_PARAM, kBBox, "50 58"},
    {"circle of whole negative radius", true, 0,
     [](KZV_File* f) { return KZV_circle(f, 0, 0, -3); }, -1, KZV_ERR_PARAM, kBBox, "50 56"},
    {"circle of NaN radius", false, 0, [](KZV_File* f) { return KZV_circle(f, 0, 0, kNaN); }, -1,
     KZV_ERR_PARAM, kBBox, "50 5C"},
    // Radii beyond the Size range fail in the Size encoder, never in a
    // conversion to an integer.
    {"largest circle", true, 0, [](KZV_File* f) { return KZV_circle(f, 0, 0, 4194303); }, 0, 0,
     nullptr, "50 33 00 00 FF FF FF"},
    {"circle too big", true, 0, [](KZV_File* f) { return KZV_circle(f, 0, 0, 4194304); }, -1,
     KZV_ERR_LIMITS, kSizeLimit, "50"},
    {"circle far too big", true, 1, [](KZV_File* f) { return KZV_circle(f, 0, 0, 1e300); }, -1,
     KZV_ERR_LIMITS, kSizeLimit, "50"},
    {"circle of infinite radius", false, 0,
     [](KZV_File* f) { return KZV_circle(f, 0, 0, kInf); }, -1, KZV_ERR_LIMITS, kSizeLimit,
     "50"},
};

class WriterPrimitive : public WriterTest, public ::testing::WithParamInterface<PrimitiveCase> {};

TEST_P(WriterPrimitive, Bytes) {
    const PrimitiveCase& c = GetParam();
    KZV_File* fl = c.unit ? createUnit() : create();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    KZV_setFill(fl, c.fill);
    EXPECT_EQ(c.call(fl), c.result);
    if (c.result == -1)
        expectError(fl, c.cls, c.message);
    else
        expectNoError(fl);
    EXPECT_EQ(closeAndLayers(fl), inL1(c.layers));
}

INSTANTIATE_TEST_SUITE_P(Cases, WriterPrimitive, ::testing::ValuesIn(kPrimitives),
                         [](const ::testing::TestParamInfo<PrimitiveCase>& info) {
                             std::string n;
                             for (const char* p = info.param.what; *p; ++p)
                                 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return n;
                         });

using WriterPrimitives = WriterTest;

}  // namespace

TEST_F(WriterPrimitives, SizeRecordsOnlyWhereTheSizeChanges) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_line(fl, 0, 0, 1, 1), 0);      // 16 and 3
    ASSERT_EQ(KZV_line(fl, 1, 1, 0, 0), 0);      // no records
    ASSERT_EQ(KZV_box(fl, 2, 2, 5, -3), 0);      // relative size 8
    ASSERT_EQ(KZV_mark(fl, 2000, 0), 0);         // point size 24
    ASSERT_EQ(KZV_mark(fl, 3, 3), 0);            // and back down to 16
    ASSERT_EQ(KZV_ellipse(fl, 0, 0, 2, 2), 0);   // half extents (1, 1): 3
    ASSERT_EQ(KZV_text(fl, 3, 4, "a"), 0);       // no relative size involved
    EXPECT_EQ(closeAndLayers(fl),
              inL1("50 55 31 00 00 20 31 01 01 A0 "
                   "57 32 02 02 5D 51 30 7D 00 00 50 30 03 03 "
                   "55 34 00 00 20 17 03 04 01 61"));
}

TEST_F(WriterPrimitives, LayerBringsTheSizesBackToTheFileDefaults) {
    KZV_File* fl = create();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_mark(fl, 0, 0), 0);
    EXPECT_EQ(fl->cur->point_size, 16);
    ASSERT_EQ(KZV_beginLayer(fl, "L2", 1, 0), 0);
    EXPECT_EQ(fl->cur->point_size, 32);
    ASSERT_EQ(KZV_mark(fl, 0, 0), 0);  // size 16 again needs its record again
    EXPECT_EQ(closeAndLayers(fl), inL1("50 30 00 00 01 80 02 4C 32 50 30 00 00"));
}

TEST_F(WriterPrimitives, PrimitivesIgnoreAnOpenPath) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYGON, 0, 0), 0);
    ASSERT_EQ(KZV_vertex(fl, 1, 0), 0);
    EXPECT_EQ(KZV_line(fl, 0, 0, 1, 0), 0);
    EXPECT_EQ(KZV_circle(fl, 0, 0, 2), 0);
    ASSERT_EQ(KZV_vertex(fl, 1, 1), 0);
    ASSERT_EQ(KZV_end(fl), 0);
    EXPECT_EQ(closeAndLayers(fl), inL1("50 55 31 00 00 00 33 00 00 02 11 00 00 02 08"));
}

TEST_F(WriterPrimitives, RawCircleOfFractionalRadiusIsAnEllipse) {
    KZV_File* fl = create("out", [](KZV_FileOptions* o) {
        KZV_setQuantizationFileOption(o, 0);
        KZV_setWorldFileOption(o, -128, 128, -128, 128);
    });
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(fl->scale, 1.0);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_circle(fl, 0, 0, 2.5), 0);
    ASSERT_EQ(KZV_circle(fl, 0.5, 0, 3), 0);  // whole radius: a circle, centre kept exact
    EXPECT_EQ(closeAndLayers(fl),
              inL1("50 5B 34 00 00 40 20 00 00 40 20 00 00 "
                   "53 33 3F 00 00 00 00 00 00 00 03"));
}

TEST_F(WriterPrimitives, ArcExtentsDoNotDependOnTheWindowPosition) {
    KZV_File* a = create("a");
    KZV_File* b = create("b", [](KZV_FileOptions* o) { KZV_setWorldFileOption(o, 0, 200, 0, 200); });
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (KZV_File* fl : {a, b}) ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    // 10 world units are 204.8 file units, rounded to 205 and halved.
    ASSERT_EQ(KZV_arc(a, 0, 0, 10, 10, 0, 180), 0);
    ASSERT_EQ(KZV_arc(b, 100, 100, 10, 10, 0, 180), 0);
    const std::string expected = inL1("50 5B 13 00 00 42 CD 00 00 42 CD 00 00 7F 00 81 00");
    EXPECT_EQ(closeAndLayers(a, "a"), expected);
    EXPECT_EQ(closeAndLayers(b, "b"), expected);
}

// ---- The mapping ----

TEST_F(WriterPrimitives, DefaultMapping) {
    KZV_File* fl = create();
    ASSERT_NE(fl, nullptr);
    struct {
        double wx, wy, fx, fy;
    } const cases[] = {
        {-100, -100, -2048, -2048}, {100, 100, 2048, 2048}, {0, 0, 0, 0}, {0.01, 0, 0.2048, 0},
        {0.025, -50, 0.512, -1024},
    };
    for (const auto& c : cases) {
        double x = c.wx, y = c.wy;
        kzvw::world2kzv(fl, &x, &y);
        EXPECT_NEAR(x, c.fx, 1e-9) << c.wx;
        EXPECT_NEAR(y, c.fy, 1e-9) << c.wy;
    }
    // Either axis alone; both null does nothing.
    double x = 50, y = 50;
    kzvw::world2kzv(fl, &x, nullptr);
    EXPECT_EQ(x, 1024.0);
    kzvw::world2kzv(fl, nullptr, &y);
    EXPECT_EQ(y, 1024.0);
    kzvw::world2kzv(fl, nullptr, nullptr);
    // Back from a rounded position: the world position of the integer one.
    x = 0.025;
    kzvw::mapPoint(fl, &x, nullptr);
    EXPECT_EQ(x, 1.0);
    kzvw::kzv2world(fl, &x, nullptr);
    EXPECT_DOUBLE_EQ(x, 1.0 / 20.48);
    ASSERT_EQ(KZV_close(fl), 0);
}

TEST_F(WriterPrimitives, HalvesRoundUpwards) {
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    const struct {
        double in, out;
    } cases[] = {{2.5, 3}, {-2.5, -2}, {-2.6, -3}, {2.49, 2}, {-0.5, 0}, {0.5, 1},
                 {-3, -3}, {7, 7},     {-0.2, 0}};
    for (const auto& c : cases) {
        double v = c.in;
        kzvw::quantization(fl, &v, nullptr);
        EXPECT_EQ(v, c.out) << c.in;
    }
    double nan = kNaN, inf = -kInf;
    kzvw::quantization(fl, &nan, &inf);  // defined, and left as they are
    EXPECT_TRUE(std::isnan(nan));
    EXPECT_EQ(inf, -kInf);
    // Through a call: (-2.5, 2.5) is written as (-2, 3).
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_mark(fl, -2.5, 2.5), 0);
    EXPECT_EQ(closeAndLayers(fl), inL1("50 30 FE 03"));
}

TEST_F(WriterPrimitives, AspectCorrectionWidensTheLargerScale) {
    KZV_File* fl = create("out", [](KZV_FileOptions* o) { KZV_setWorldFileOption(o, 0, 200, 0, 100); });
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(fl->scale, 20.48);
    EXPECT_NEAR(fl->world.xmin, 0.0, 1e-9);
    EXPECT_NEAR(fl->world.xmax, 200.0, 1e-9);
    EXPECT_NEAR(fl->world.ymin, -50.0, 1e-9);
    EXPECT_NEAR(fl->world.ymax, 150.0, 1e-9);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_mark(fl, 100, 50), 0);   // the centre
    ASSERT_EQ(KZV_mark(fl, 200, 100), 0);  // (2048, 1024)
    EXPECT_EQ(closeAndLayers(fl), inL1("50 30 00 00 52 30 08 00 04 00"));
}

TEST_F(WriterPrimitives, NearlyEqualScalesKeepTheWindow) {
    KZV_File* fl = create("out", [](KZV_FileOptions* o) {
        KZV_setWorldFileOption(o, -100, 100, -100, 100.0001);
    });
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(fl->world.ymax, 100.0001);
    EXPECT_EQ(fl->world.xmax, 100.0);
    EXPECT_DOUBLE_EQ(fl->scale, 4096 / 200.0001);  // the smaller, y scale
    // Each axis keeps its own scale.
    double x = 100, y = 100.0001;
    kzvw::world2kzv(fl, &x, &y);
    EXPECT_EQ(x, 2048.0);
    EXPECT_DOUBLE_EQ(y, 2048.0);
    ASSERT_EQ(KZV_close(fl), 0);
}

TEST_F(WriterPrimitives, SmallScalesAreCorrectedToo) {
    // A map in metres: scales 0.004096 and 0.0048188... differ by less than
    // 0.001, but by 18 % of the smaller one. Left alone, y would be
    // stretched; the window grows along y instead.
    KZV_File* fl = create("out", [](KZV_FileOptions* o) {
        KZV_setWorldFileOption(o, 0, 1000000, 0, 850000);
    });
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(fl->scale, 4096 / 1000000.0);
    EXPECT_NEAR(fl->world.xmin, 0.0, 1e-6);
    EXPECT_NEAR(fl->world.xmax, 1000000.0, 1e-6);
    EXPECT_DOUBLE_EQ(fl->world.ymin, -75000.0);
    EXPECT_DOUBLE_EQ(fl->world.ymax, 925000.0);
    // A square of 100 km is square in the file.
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_box(fl, 500000, 425000, 100000, 100000), 0);
    const std::string layers = closeAndLayers(fl);
    EXPECT_EQ(layers, inL1("50 59 32 00 00 19 A1 9A"));
}

TEST_F(WriterPrimitives, RawMappingIsATranslation) {
    KZV_File* fl = create("out", [](KZV_FileOptions* o) {
        KZV_setQuantizationFileOption(o, 0);
        KZV_setWorldFileOption(o, 10, 30, 0, 5);
    });
    ASSERT_NE(fl, nullptr);
    EXPECT_EQ(fl->kzv.xmin, -10.0);
    EXPECT_EQ(fl->kzv.xmax, 10.0);
    EXPECT_EQ(fl->kzv.ymin, -2.5);
    EXPECT_EQ(fl->kzv.ymax, 2.5);
    EXPECT_EQ(fl->scale, 1.0);
    double x = 12.25, y = 1;
    kzvw::mapPoint(fl, &x, &y);
    EXPECT_DOUBLE_EQ(x, -7.75);  // not rounded
    EXPECT_DOUBLE_EQ(y, -1.5);
    ASSERT_EQ(KZV_close(fl), 0);
}
