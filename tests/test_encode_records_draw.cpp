// Structure, path, arc, text and fixed-form drawing records: their bytes, and
// the records they refuse without writing anything.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "encode_sink.h"
#include "kzvfunction.h"
#include "kzvtype.h"
#include "test_encode_records.h"

namespace kzvtest {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const double kTwo16[] = {3, -4, 5, 6};
const double kSteps3[] = {1, 0, 0, 1};
const double kCubic[] = {1, 0, 2, 0, 3, 0, 0, 1, 0, 2, 0, 3};

TEST(StructureRecords, Bytes) {
    runCases({
        {"layer visible, not detectable", 16, 16, [](KZVF_State* st) { return KZVF_Layer(st, 1, 0, "A"); },
         B({0x01, 0x80, 0x01, 0x41})},
        {"layer with both flags", 16, 16, [](KZVF_State* st) { return KZVF_Layer(st, 1, 1, "ab"); },
         B({0x01, 0xC0, 0x02, 0x61, 0x62})},
        {"layer with neither flag", 16, 16, [](KZVF_State* st) { return KZVF_Layer(st, 0, 0, "z"); },
         B({0x01, 0x00, 0x01, 0x7A})},
        {"object with an empty name", 16, 16, [](KZVF_State* st) { return KZVF_Object(st, ""); },
         B({0x02, 0x00})},
        {"object", 16, 16, [](KZVF_State* st) { return KZVF_Object(st, "Ab"); }, B({0x02, 0x02, 0x41, 0x62})},
        {"extension with a NULL value", 16, 16, [](KZVF_State* st) { return KZVF_Extension(st, "k", nullptr); },
         B({0x00, 0x01, 0x6B, 0x00})},
        {"extension with an empty value", 16, 16, [](KZVF_State* st) { return KZVF_Extension(st, "k", ""); },
         B({0x00, 0x01, 0x6B, 0x00})},
        {"extension", 16, 16, [](KZVF_State* st) { return KZVF_Extension(st, "kk", "v"); },
         B({0x00, 0x02, 0x6B, 0x6B, 0x01, 0x76})},
    });
}

TEST(StructureRecords, LongNameTakesAThreeByteSize) {
    ByteSink sink(16, 16);
    const std::string name(0x4000, 'n');
    ASSERT_EQ(KZVF_Object(sink.state(), name.c_str()), 0);
    const Bytes out = flushedBytes(sink);
    ASSERT_EQ(out.size(), 4u + name.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), B({0x02, 0xC0, 0x40, 0x00}));
}

TEST(PathRecords, Bytes) {
    runCases({
        {"polyline", 16, 16, [](KZVF_State* st) { return KZVF_Polyline(st, 1, 2, kTwo16, 2); },
         B({0x10, 0x01, 0x02, 0x02, 0x03, 0xFC, 0x05, 0x06})},
        {"drawn polygon", 16, 16, [](KZVF_State* st) { return KZVF_DrawPolygon(st, 1, 2, kTwo16, 2); },
         B({0x11, 0x01, 0x02, 0x02, 0x03, 0xFC, 0x05, 0x06})},
        {"filled polygon", 16, 16, [](KZVF_State* st) { return KZVF_FillPolygon(st, 1, 2, kTwo16, 2); },
         B({0x14, 0x01, 0x02, 0x02, 0x03, 0xFC, 0x05, 0x06})},
        // Two compass codes 000 010 stay pending after the count byte.
        {"polyline of compass steps", 16, 3, [](KZVF_State* st) { return KZVF_Polyline(st, 0, 0, kSteps3, 2); },
         B({0x10, 0x00, 0x00, 0x02, 0x08})},
        {"polyline at 24-bit points", 24, 8,
         [](KZVF_State* st) {
             const double d[] = {7, -8};
             return KZVF_Polyline(st, -1, 2047, d, 1);
         },
         B({0x10, 0xFF, 0xF7, 0xFF, 0x01, 0x78})},
        {"polyline of 6-bit steps", 32, 6,
         [](KZVF_State* st) {
             const double d[] = {-4, 3, 1, -1};
             return KZVF_Polyline(st, 256, -2, d, 2);
         },
         B({0x10, 0x01, 0x00, 0xFF, 0xFE, 0x02, 0x8C, 0xF0})},
        // All 3 x 2 relative points for the outline, 3 x 2 - 1 for the fill.
        {"drawn cubic", 16, 16, [](KZVF_State* st) { return KZVF_DrawCubicBezier(st, 0, 0, kCubic, 2); },
         B({0x12, 0x02, 0x00, 0x00, 1, 0, 2, 0, 3, 0, 0, 1, 0, 2, 0, 3})},
        {"filled cubic", 16, 16, [](KZVF_State* st) { return KZVF_FillCubicBezier(st, 0, 0, kCubic, 2); },
         B({0x15, 0x02, 0x00, 0x00, 1, 0, 2, 0, 3, 0, 0, 1, 0, 2})},
        {"filled cubic of compass steps", 16, 3,
         [](KZVF_State* st) { return KZVF_FillCubicBezier(st, 0, 0, kSteps3, 1); },
         // (1,0) (0,1): 000 010, the third point left out.
         B({0x15, 0x01, 0x00, 0x00, 0x08})},
    });
}

TEST(PathRecords, CompassStepsLeaveSixBitsForTheNextCode) {
    ByteSink sink(16, 3);
    KZVF_State* st = sink.state();
    ASSERT_EQ(KZVF_Polyline(st, 0, 0, kSteps3, 2), 0);
    EXPECT_EQ(st->bit, 6);
    ASSERT_EQ(KZVF_Mark(st, 0, 0), 0);
    EXPECT_EQ(hex(sink.bytes()), hex(B({0x10, 0x00, 0x00, 0x02, 0x08, 0x30, 0x00, 0x00})));
}

TEST(ArcAndTextRecords, Bytes) {
    runCases({
        // Angles 0 and 90 degrees as direction vectors scaled to 127.
        {"drawn arc", 16, 16, [](KZVF_State* st) { return KZVF_DrawArc(st, 10, 20, 5, 6, 0, 90); },
         B({0x13, 0x0A, 0x14, 0x05, 0x06, 0x7F, 0x00, 0x00, 0x7F})},
        {"filled arc", 16, 16, [](KZVF_State* st) { return KZVF_FillArc(st, 10, 20, 5, 6, 360, 450); },
         B({0x16, 0x0A, 0x14, 0x05, 0x06, 0x7F, 0x00, 0x00, 0x7F})},
        {"arc at 32-bit points", 32, 8, [](KZVF_State* st) { return KZVF_DrawArc(st, -1, 1, 7, 1, 0, 90); },
         B({0x13, 0xFF, 0xFF, 0x00, 0x01, 0x71, 0x7F, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF})},
        {"text", 16, 16, [](KZVF_State* st) { return KZVF_Text(st, 1, 2, "hi"); },
         B({0x17, 0x01, 0x02, 0x02, 0x68, 0x69})},
        {"empty text", 16, 16, [](KZVF_State* st) { return KZVF_Text(st, 1, 2, ""); },
         B({0x17, 0x01, 0x02, 0x00})},
    });
}

TEST(FixedFormRecords, Bytes) {
    runCases({
        {"mark", 16, 16, [](KZVF_State* st) { return KZVF_Mark(st, -1, 127); }, B({0x30, 0xFF, 0x7F})},
        {"mark at 32-bit points", 32, 16, [](KZVF_State* st) { return KZVF_Mark(st, 256, -2); },
         B({0x30, 0x01, 0x00, 0xFF, 0xFE})},
        {"line", 16, 16, [](KZVF_State* st) { return KZVF_Line(st, 1, 2, 3, -4); },
         B({0x31, 0x01, 0x02, 0x03, 0xFC})},
        {"line of one compass step", 16, 3, [](KZVF_State* st) { return KZVF_Line(st, 1, 2, -1, -1); },
         B({0x31, 0x01, 0x02, 0xA0})},  // code 5 = 101
        {"drawn box", 16, 16, [](KZVF_State* st) { return KZVF_DrawBox(st, 1, 2, 3, 4); },
         B({0x32, 0x01, 0x02, 0x03, 0x04})},
        {"filled box", 16, 16, [](KZVF_State* st) { return KZVF_FillBox(st, 1, 2, 3, 4); },
         B({0x35, 0x01, 0x02, 0x03, 0x04})},
        {"drawn circle", 16, 16, [](KZVF_State* st) { return KZVF_DrawCircle(st, 1, 2, 200); },
         B({0x33, 0x01, 0x02, 0x80, 0xC8})},
        {"filled circle", 16, 16, [](KZVF_State* st) { return KZVF_FillCircle(st, 1, 2, 5); },
         B({0x36, 0x01, 0x02, 0x05})},
        {"circle of the largest radius", 16, 16, [](KZVF_State* st) { return KZVF_DrawCircle(st, 1, 2, 0x3FFFFF); },
         B({0x33, 0x01, 0x02, 0xFF, 0xFF, 0xFF})},
        {"drawn ellipse", 16, 16, [](KZVF_State* st) { return KZVF_DrawEllipse(st, 1, 2, 3, 4); },
         B({0x34, 0x01, 0x02, 0x03, 0x04})},
        {"filled ellipse", 16, 16, [](KZVF_State* st) { return KZVF_FillEllipse(st, 1, 2, 3, 4); },
         B({0x37, 0x01, 0x02, 0x03, 0x04})},
    });
}

TEST(StructureRecords, Refusals) {
    runRefusals({
        {"extension without parameter", 16, 16, [](KZVF_State* st) { return KZVF_Extension(st, nullptr, "v"); },
         KZV_ERR_PARAM, "String is NULL", kFn},
        {"extension with an empty parameter", 16, 16, [](KZVF_State* st) { return KZVF_Extension(st, "", "v"); },
         KZV_ERR_PARAM, "String has zero length", kFn},
        {"layer without name, bad flag", 16, 16, [](KZVF_State* st) { return KZVF_Layer(st, 2, 0, nullptr); },
         KZV_ERR_PARAM, "String is NULL", kFn},
        {"layer with a bad visibility", 16, 16, [](KZVF_State* st) { return KZVF_Layer(st, 2, 0, ""); },
         KZV_ERR_PARAM, "KZV_TRUE or KZV_FALSE expected", kFn},
        {"layer with a bad detect flag", 16, 16, [](KZVF_State* st) { return KZVF_Layer(st, 1, 255, "A"); },
         KZV_ERR_PARAM, "KZV_TRUE or KZV_FALSE expected", kFn},
        {"layer with an empty name", 16, 16, [](KZVF_State* st) { return KZVF_Layer(st, 1, 1, ""); },
         KZV_ERR_PARAM, "String has zero length", kFn},
        {"object without name", 16, 16, [](KZVF_State* st) { return KZVF_Object(st, nullptr); }, KZV_ERR_PARAM,
         "String is NULL", kFn},
    });
}

// Texts one byte longer than a Size holds are refused before the code byte.
TEST(StructureRecords, TextsAboveTheSizeLimitAreRefusedBeforeTheCode) {
    static const std::string big(0x400000, 'x');
    runRefusals({
        {"layer name", 16, 16, [](KZVF_State* st) { return KZVF_Layer(st, 1, 0, big.c_str()); }, KZV_ERR_LIMITS,
         "Size KZV type limit exceeded", kTy},
        {"object name", 16, 16, [](KZVF_State* st) { return KZVF_Object(st, big.c_str()); }, KZV_ERR_LIMITS,
         "Size KZV type limit exceeded", kTy},
        {"extension parameter", 16, 16, [](KZVF_State* st) { return KZVF_Extension(st, big.c_str(), "v"); },
         KZV_ERR_LIMITS, "Size KZV type limit exceeded", kTy},
        {"extension value", 16, 16, [](KZVF_State* st) { return KZVF_Extension(st, "k", big.c_str()); },
         KZV_ERR_LIMITS, "Size KZV type limit exceeded", kTy},
        {"text", 16, 16, [](KZVF_State* st) { return KZVF_Text(st, 0, 0, big.c_str()); }, KZV_ERR_LIMITS,
         "Size KZV type limit exceeded", kTy},
    });
    // The largest length is written whole.
    ByteSink sink(16, 16);
    const std::string largest(0x3FFFFF, 'x');
    ASSERT_EQ(KZVF_Text(sink.state(), 0, 0, largest.c_str()), 0);
    EXPECT_EQ(sink.bytes().size(), 3u + 3u + largest.size());
}

TEST(PathRecords, Refusals) {
    runRefusals({
        {"polyline without points", 16, 16, [](KZVF_State* st) { return KZVF_Polyline(st, 0, 0, nullptr, 2); },
         KZV_ERR_PARAM, "Relative point array is NULL", kFn},
        {"polyline of no points", 16, 16, [](KZVF_State* st) { return KZVF_Polyline(st, 0, 0, kTwo16, 0); },
         KZV_ERR_PARAM, "Relative point array has zero length", kFn},
        {"drawn polygon without points", 16, 16,
         [](KZVF_State* st) { return KZVF_DrawPolygon(st, 0, 0, nullptr, 0); }, KZV_ERR_PARAM,
         "Relative point array is NULL", kFn},
        {"drawn polygon of no points", 16, 16, [](KZVF_State* st) { return KZVF_DrawPolygon(st, 0, 0, kTwo16, 0); },
         KZV_ERR_PARAM, "Relative point array has zero length", kFn},
        {"filled polygon without points", 16, 16,
         [](KZVF_State* st) { return KZVF_FillPolygon(st, 0, 0, nullptr, 1); }, KZV_ERR_PARAM,
         "Relative point array is NULL", kFn},
        {"filled polygon of no points", 16, 16, [](KZVF_State* st) { return KZVF_FillPolygon(st, 0, 0, kTwo16, 0); },
         KZV_ERR_PARAM, "Relative point array has zero length", kFn},
        {"drawn cubic without points", 16, 16,
         [](KZVF_State* st) { return KZVF_DrawCubicBezier(st, 0, 0, nullptr, 1); }, KZV_ERR_PARAM,
         "Relative point array is NULL", kFn},
        {"drawn cubic of no segment", 16, 16, [](KZVF_State* st) { return KZVF_DrawCubicBezier(st, 0, 0, kCubic, 0); },
         KZV_ERR_PARAM, "Relative point array has zero length", kFn},
        {"filled cubic without points", 16, 16,
         [](KZVF_State* st) { return KZVF_FillCubicBezier(st, 0, 0, nullptr, 1); }, KZV_ERR_PARAM,
         "Relative point array is NULL", kFn},
        {"filled cubic of no segment", 16, 16, [](KZVF_State* st) { return KZVF_FillCubicBezier(st, 0, 0, kCubic, 0); },
         KZV_ERR_PARAM, "Relative point array has zero length", kFn},
        // Counts above a Size: refused before a single point is read.
        {"polyline count above the limit", 16, 16,
         [](KZVF_State* st) { return KZVF_Polyline(st, 0, 0, kTwo16, 0x400000); }, KZV_ERR_LIMITS,
         "Size KZV type limit exceeded", kTy},
        {"cubic segment count above the limit", 16, 16,
         [](KZVF_State* st) { return KZVF_FillCubicBezier(st, 0, 0, kCubic, 0x400000); }, KZV_ERR_LIMITS,
         "Size KZV type limit exceeded", kTy},
        // A start point the point size does not hold, or a state with no
        // relative point size: silent, as the point encoders are.
        {"polyline start beyond the point size", 16, 16,
         [](KZVF_State* st) { return KZVF_Polyline(st, 128, 0, kTwo16, 2); }, KZV_ERR_NONE, nullptr, nullptr},
        {"polyline start between integers", 16, 16,
         [](KZVF_State* st) { return KZVF_Polyline(st, 0.5, 0, kTwo16, 2); }, KZV_ERR_NONE, nullptr, nullptr},
        {"cubic start beyond the point size", 16, 16,
         [](KZVF_State* st) { return KZVF_DrawCubicBezier(st, 0, -129, kCubic, 2); }, KZV_ERR_NONE, nullptr,
         nullptr},
        {"polyline on a state with no relative point size", 16, 0,
         [](KZVF_State* st) { return KZVF_Polyline(st, 0, 0, kTwo16, 2); }, KZV_ERR_NONE, nullptr, nullptr},
        {"cubic on a state with no relative point size", 16, 0,
         [](KZVF_State* st) { return KZVF_DrawCubicBezier(st, 0, 0, kCubic, 1); }, KZV_ERR_NONE, nullptr, nullptr},
    });
}

TEST(ArcAndTextRecords, Refusals) {
    std::vector<Refusal> cases;
    // A radius of 0, below 0 or NaN on either axis, for all four writers.
    struct Radii { double x, y; };
    static const Radii bad[] = {{0, 5}, {5, 0}, {-1, 5}, {5, -3}, {kNaN, 5}, {5, kNaN}, {0, 0}};
    for (const Radii& r : bad) {
        cases.push_back({"drawn arc", 16, 16, [r](KZVF_State* st) { return KZVF_DrawArc(st, 0, 0, r.x, r.y, 0, 90); },
                         KZV_ERR_PARAM, "Invalid bounding box dimensions", kFn});
        cases.push_back({"filled arc", 16, 16, [r](KZVF_State* st) { return KZVF_FillArc(st, 0, 0, r.x, r.y, 0, 90); },
                         KZV_ERR_PARAM, "Invalid bounding box dimensions", kFn});
        cases.push_back({"drawn ellipse", 16, 16, [r](KZVF_State* st) { return KZVF_DrawEllipse(st, 0, 0, r.x, r.y); },
                         KZV_ERR_PARAM, "Invalid bounding box dimensions", kFn});
        cases.push_back({"filled ellipse", 16, 16,
                         [r](KZVF_State* st) { return KZVF_FillEllipse(st, 0, 0, r.x, r.y); }, KZV_ERR_PARAM,
                         "Invalid bounding box dimensions", kFn});
    }
    cases.push_back({"arc radii beyond the relative point size", 16, 8,
                     [](KZVF_State* st) { return KZVF_DrawArc(st, 0, 0, 8, 1, 0, 90); }, KZV_ERR_NONE, nullptr,
                     nullptr});
    cases.push_back({"arc centre beyond the point size", 16, 16,
                     [](KZVF_State* st) { return KZVF_FillArc(st, 200, 0, 1, 1, 0, 90); }, KZV_ERR_NONE, nullptr,
                     nullptr});
    cases.push_back({"arc on a state with no point size", 0, 16,
                     [](KZVF_State* st) { return KZVF_DrawArc(st, 0, 0, 1, 1, 0, 90); }, KZV_ERR_NONE, nullptr,
                     nullptr});
    cases.push_back({"text point beyond the point size", 16, 16,
                     [](KZVF_State* st) { return KZVF_Text(st, 0, 128, "x"); }, KZV_ERR_NONE, nullptr, nullptr});
    cases.push_back({"text NULL", 16, 16, [](KZVF_State* st) { return KZVF_Text(st, 0, 0, nullptr); },
                     KZV_ERR_PARAM, "Unexpected NULL pointer", kTy});
    runRefusals(cases);
}

TEST(FixedFormRecords, Refusals) {
    runRefusals({
        // The radius above the Size limit: refused before the code byte, so
        // that the record is not left without its radius.
        {"drawn circle radius above the limit", 16, 16,
         [](KZVF_State* st) { return KZVF_DrawCircle(st, 1, 2, 0x400000); }, KZV_ERR_LIMITS,
         "Size KZV type limit exceeded", kTy},
        {"filled circle radius far above the limit", 16, 16,
         [](KZVF_State* st) { return KZVF_FillCircle(st, 1, 2, 0xFFFFFFFF); }, KZV_ERR_LIMITS,
         "Size KZV type limit exceeded", kTy},
        {"circle centre beyond the point size", 16, 16,
         [](KZVF_State* st) { return KZVF_DrawCircle(st, 1, 128, 5); }, KZV_ERR_NONE, nullptr, nullptr},
        {"mark beyond the point size", 24, 16, [](KZVF_State* st) { return KZVF_Mark(st, 2048, 0); }, KZV_ERR_NONE,
         nullptr, nullptr},
        {"mark on a state with no point size", 0, 16, [](KZVF_State* st) { return KZVF_Mark(st, 0, 0); },
         KZV_ERR_NONE, nullptr, nullptr},
        {"mark on a state with a point size that does not exist", 20, 16,
         [](KZVF_State* st) { return KZVF_Mark(st, 0, 0); }, KZV_ERR_NONE, nullptr, nullptr},
        {"line end beyond the relative point size", 16, 3, [](KZVF_State* st) { return KZVF_Line(st, 0, 0, 2, 0); },
         KZV_ERR_NONE, nullptr, nullptr},
        {"zero compass step", 16, 3, [](KZVF_State* st) { return KZVF_Line(st, 0, 0, 0, 0); }, KZV_ERR_NONE,
         nullptr, nullptr},
        {"box corner beyond the relative point size", 16, 16,
         [](KZVF_State* st) { return KZVF_DrawBox(st, 0, 0, 128, 1); }, KZV_ERR_NONE, nullptr, nullptr},
        {"filled box corner NaN", 16, 16, [](KZVF_State* st) { return KZVF_FillBox(st, 0, 0, kNaN, 1); },
         KZV_ERR_NONE, nullptr, nullptr},
        {"ellipse radii beyond the relative point size", 16, 6,
         [](KZVF_State* st) { return KZVF_FillEllipse(st, 0, 0, 4, 1); }, KZV_ERR_NONE, nullptr, nullptr},
        {"line on a state with no relative point size", 16, 0,
         [](KZVF_State* st) { return KZVF_Line(st, 0, 0, 1, 1); }, KZV_ERR_NONE, nullptr, nullptr},
    });
}

// Only a stream that refuses a byte can leave a record in part.
TEST(DrawingRecords, StreamFailureAfterTheCode) {
    FailingSink sink(1);
    EXPECT_EQ(KZVF_DrawCircle(sink.state(), 1, 2, 3), -1);
    expectIoError(sink.error());
    FailingSink refusesCode(0);
    EXPECT_EQ(KZVF_Polyline(refusesCode.state(), 1, 2, kTwo16, 2), -1);
    expectIoError(refusesCode.error());
    FailingSink inPoints(6);  // code, point, count, first pair; then the second pair
    EXPECT_EQ(KZVF_Polyline(inPoints.state(), 1, 2, kTwo16, 2), -1);
    expectIoError(inPoints.error());
}

}  // namespace
}  // namespace kzvtest
