// Definition and reference records: images, edges, faces and shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "encode_sink.h"
#include "kzvfunction.h"
#include "kzvtype.h"
#include "test_encode_records.h"

namespace kzvtest {
namespace {

// Runs the writers that define edges, faces, images and shapes and those that place them, and
// compares bytes, state and error reports. Byte and refusal tables go to the shared runners. The
// tests written by hand follow two pieces of state across calls: shape_last_id, which repeating a
// shape relies on and a placement must set first, and rel_point_size, which an edge changes for
// each segment and has to put back, also on failure. A refused record must leave both the state
// and the stream as they were.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Byte sequences at point size 16: one byte for x and one for y.
TEST(ReferenceRecords, Bytes) {
    // Identifiers take one to three bytes. Unsigned, 0x3FFFFF fills all 22 bits and gives FF FF
    // FF. The signed edge identifiers are in two's complement: 100 does not fit 7 bits and becomes
    // 0x8000 + 100 = 80 64, while -100 is 0x3F9C in 14 bits and becomes BF 9C. The lowest,
    // -0x200000, gives E0 00 00.
    runCases(
        {
            {"shape", 16, 16, [](KZVF_State* st) { return KZVF_Shape(st, 7, 10, 20, 90, 3, 4); },
             B({0x18, 0x07, 0x0A, 0x14, 0x00, 0x7F, 0x03, 0x04})},
            // The half extents are an absolute point: they need no relative size.
            {"shape with half extents beyond the relative point size", 16, 3,
             [](KZVF_State* st) { return KZVF_Shape(st, 0x3FFFFF, 0, 0, 0, 100, 127); },
             B({0x18, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x7F, 0x00, 0x64, 0x7F})},
            // The source corner goes out as pixel coordinates.
            {"image", 16, 16, [](KZVF_State* st) { return KZVF_Image(st, 2, 1, 1, 4, 5, 10, 20, 30, 40); },
             B({0x19, 0x02, 0x01, 0x01, 0x04, 0x05, 0x0A, 0x14, 0x1E, 0x28})},
            {"stamp", 16, 16, [](KZVF_State* st) { return KZVF_StampShape(st, 7, 10, 20); },
             B({0x38, 0x07, 0x0A, 0x14})},
            {"stamp then repeat", 16, 16,
             [](KZVF_State* st) { return KZVF_StampShape(st, 7, 10, 20) | KZVF_RepeatShape(st, 10, 20); },
             B({0x38, 0x07, 0x0A, 0x14, 0x39, 0x0A, 0x14})},
            {"full image", 16, 16, [](KZVF_State* st) { return KZVF_FullImage(st, 1, 1, 2, 3, 4); },
             B({0x3A, 0x01, 0x01, 0x02, 0x03, 0x04})},
            {"draw edge", 16, 16, [](KZVF_State* st) { return KZVF_DrawEdge(st, 5); }, B({0x3D, 0x05})},
            {"draw edge of a two-byte identifier", 16, 16, [](KZVF_State* st) { return KZVF_DrawEdge(st, 100); },
             B({0x3D, 0x80, 0x64})},
            {"draw edge in reverse", 16, 16, [](KZVF_State* st) { return KZVF_DrawEdge(st, -100); },
             B({0x3D, 0xBF, 0x9C})},
            {"draw edge of the lowest identifier", 16, 16, [](KZVF_State* st) { return KZVF_DrawEdge(st, -0x200000); },
             B({0x3D, 0xE0, 0x00, 0x00})},
            {"edge range", 16, 16, [](KZVF_State* st) { return KZVF_DrawEdgeRange(st, 1, 3); },
             B({0x3E, 0x01, 0x03})},
            {"fill face", 16, 16, [](KZVF_State* st) { return KZVF_FillFace(st, 0); }, B({0x3F, 0x00})},
        },
        false);
}

TEST(DefinitionRecords, Bytes) {
    // Two steps of the compass size: (1, 0) is written as 000 and (0, 1) as 010. Together with two
    // zeros to fill the byte they make 0x08.
    static const double edge1[] = {1, 0, 0, 1};
    // One pair for each of two segments. The first is a compass step; the second, (100, 0), needs
    // the 16-bit size and goes out as 64 00.
    static const double edge2[] = {1, 0, 100, 0};
    static const uint8_t modes3[] = {3};
    static const uint8_t modes3_16[] = {3, 16};
    static const uint32_t two[] = {2};
    // Counts are pairs and not single coordinates, so one_one matches the four doubles of edge2.
    static const uint32_t one_one[] = {1, 1};
    // The sign gives the direction in which the edge is followed. In 7 bits -2 is 0x7E. The face
    // with a hole passes a count of 1 and uses the first entry alone.
    static const int32_t edges[] = {1, -2};
    static const uint32_t holes[] = {3};
    static const KZV_Color rgb[] = {0xFF0000, 0x0000FF};
    // An image's width and height take two bytes each. With 0 x 5 pixels no pixel follows, yet
    // both dimensions are still written as given.
    runCases({
        // 000 010 left pending, completed by the next byte-aligned write.
        {"edge of one compass segment", 16, 32,
         [](KZVF_State* st) { return KZVF_SetEdge(st, 10, 20, edge1, 1, modes3, two); },
         B({0x3B, 0x0A, 0x14, 0x01, 0x03, 0x02, 0x08})},
        // The second segment's size byte completes the first one's bits; the
        // second segment takes the pair after the first segment's pairs.
        {"edge of two segments", 16, 32,
         [](KZVF_State* st) { return KZVF_SetEdge(st, 0, 0, edge2, 2, modes3_16, one_one); },
         B({0x3B, 0x00, 0x00, 0x02, 0x03, 0x01, 0x00, 0x10, 0x01, 0x64, 0x00})},
        {"face of two edges", 16, 16, [](KZVF_State* st) { return KZVF_SetFace(st, 2, edges, 0, holes); },
         B({0x3C, 0x02, 0x01, 0x7E, 0x00})},
        {"face with a hole", 16, 16, [](KZVF_State* st) { return KZVF_SetFace(st, 1, edges, 1, holes); },
         B({0x3C, 0x01, 0x01, 0x01, 0x03})},
        {"image of 2 x 1 RGB pixels", 16, 16, [](KZVF_State* st) { return KZVF_SetImage(st, 2, 1, rgb); },
         B({0x6D, 0x00, 0x02, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF})},
        {"image of 0 x 5 pixels", 16, 16, [](KZVF_State* st) { return KZVF_SetImage(st, 0, 5, rgb); },
         B({0x6D, 0x00, 0x00, 0x00, 0x05})},
        {"begin shape", 16, 16, [](KZVF_State* st) { return KZVF_BeginSetShape(st, 3, 4); },
         B({0x6F, 0x03, 0x04})},
        {"end shape", 16, 16, [](KZVF_State* st) { return KZVF_EndSetShape(st); }, B({0x70})},
    });
}

// Packed pixel sizes run on from one pixel to the next.
TEST(DefinitionRecords, ImagePixelsAtThePackedColourSizes) {
    {
        ByteSink sink(16, 16);
        sink.state()->color_size = KZV_COLOR_INDEX1;
        // 10011 filled up with three zeros is 1001 1000, or 0x98.
        const KZV_Color px[] = {1, 0, 0, 1, 1};
        ASSERT_EQ(KZVF_SetImage(sink.state(), 5, 1, px), 0);
        EXPECT_EQ(hex(flushedBytes(sink)), hex(B({0x6D, 0x00, 0x05, 0x00, 0x01, 0x98})));
    }
    {
        ByteSink sink(16, 16);
        sink.state()->color_size = KZV_COLOR_GRAY12;
        // Three pixels of 12 bits make 36 bits: AB C1 23 FF F, and four zeros complete the last
        // byte. The second pixel starts in the middle of a byte, so pixels must not be aligned one
        // by one.
        const KZV_Color px[] = {0xABC, 0x123, 0xFFF};
        ASSERT_EQ(KZVF_SetImage(sink.state(), 1, 3, px), 0);
        EXPECT_EQ(hex(flushedBytes(sink)),
                  hex(B({0x6D, 0x00, 0x01, 0x00, 0x03, 0xAB, 0xC1, 0x23, 0xFF, 0xF0})));
    }
}

// The repeat record carries a point and no identifier, so its meaning rests on shape_last_id.
// Stamping and placing a shape both set it; repeating reads it and leaves it as it is.
TEST(ReferenceRecords, ShapeLastIdFollowsEveryPlacement) {
    ByteSink sink(16, 16);
    KZVF_State* st = sink.state();
    // A new state has no shape to repeat, which is reported as an error of context and not of a
    // parameter.
    EXPECT_EQ(KZVF_RepeatShape(st, 0, 0), -1);
    expectReportFrom(sink.error(), KZV_ERR_CONTEXT, "No previous shape to repeat", kFn);

    ASSERT_EQ(KZVF_StampShape(st, 7, 1, 1), 0);
    EXPECT_EQ(st->shape_last_id, 7u);
    // A different identifier from the stamp's, to show that the latest placement wins whichever
    // record made it.
    ASSERT_EQ(KZVF_Shape(st, 3, 0, 0, 0, 1, 1), 0);
    EXPECT_EQ(st->shape_last_id, 3u);
    ASSERT_EQ(KZVF_RepeatShape(st, 2, 2), 0);
    EXPECT_EQ(st->shape_last_id, 3u);

    // Refused placements leave it alone, also when their point does not fit.
    EXPECT_EQ(KZVF_Shape(st, 5, 0, 0, 0, 0, 1), -1);
    // This and the calls around it use identifiers other than 3, so an identifier stored before
    // the checks are finished would show. The bad argument is in turn the extent, the identifier,
    // the point and the half extent.
    EXPECT_EQ(KZVF_StampShape(st, 0x400000, 0, 0), -1);
    EXPECT_EQ(KZVF_StampShape(st, 6, 500, 0), -1);
    EXPECT_EQ(KZVF_Shape(st, 6, 0, 0, 0, 1, 500), -1);
    EXPECT_EQ(st->shape_last_id, 3u);

    // A reset forgets it.
    KZVF_ResetStateDefaults(st);
    // The repeat is refused again although shape 3 was in force just before the reset.
    EXPECT_EQ(KZVF_RepeatShape(st, 0, 0), -1);
}

// Three segments with sizes 3, 16 and 6 are written while 24 is in force. The edge switches to
// each segment's size for its pairs, and none of these equals 24, so a size left behind would be
// noticed.
TEST(DefinitionRecords, EdgeKeepsTheRelativePointSizeInForce) {
    static const double pts[] = {1, 0, 1, 1, 100, -100, -3, 2};
    static const uint8_t modes[] = {3, 16, 6};
    // Two pairs, then one and one: four pairs in all, matching the eight doubles of pts.
    static const uint32_t counts[] = {2, 1, 1};
    ByteSink sink(16, 24);
    KZVF_State* st = sink.state();
    ASSERT_EQ(KZVF_SetEdge(st, 0, 0, pts, 3, modes, counts), 0);
    // Without this the next relative point would be written with three bits for each coordinate,
    // the size of the last segment.
    EXPECT_EQ(st->rel_point_size, 24);
    // 000 001 completed by the next size byte; 64 9C; 101 010 pending.
    EXPECT_EQ(hex(flushedBytes(sink)),
              hex(B({0x3B, 0x00, 0x00, 0x03, 0x03, 0x02, 0x04, 0x10, 0x01, 0x64, 0x9C, 0x06, 0x01, 0xA8})));
}

TEST(DefinitionRecords, EdgeRestoresTheRelativePointSizeWhenASegmentFails) {
    static const double pts[] = {1, 0, 100, -100, 7, 7};
    // All three differ from the 32 in force, so it shows whichever segment's size is left behind.
    static const uint8_t modes[] = {3, 16, 8};
    static const uint32_t counts[] = {1, 1, 1};
    // The stream refuses a byte inside the second segment.
    {
        // Accepted: code, point, count, size, count, the completed bits 000,
        // size, count; then the first byte of the pair (100, -100).
        FailingSink sink(9, 16, 32);
        // The write breaks off at 0x64, the x of the second pair, while the segment's size 16 is
        // in use. The failing path has to pass through the same restoring step as the successful
        // one.
        EXPECT_EQ(KZVF_SetEdge(sink.state(), 0, 0, pts, 3, modes, counts), -1);
        expectIoError(sink.error());
        EXPECT_EQ(sink.state()->rel_point_size, 32);
    }
    // A step that its segment's size cannot hold: the caller's obligation,
    // but the size in force still comes back.
    {
        // (2, 0) is no step to a neighbouring point, so the compass size has no code for it.
        static const double bad[] = {1, 0, 2, 0};
        static const uint32_t both[] = {2};
        ByteSink sink(16, 64);
        // The step is found while the pairs are being written and not by a check before the
        // record, so the test looks at the result and the restored size and makes no claim about
        // the bytes.
        EXPECT_EQ(KZVF_SetEdge(sink.state(), 0, 0, bad, 1, modes, both), -1);
        EXPECT_EQ(sink.state()->rel_point_size, 64);
    }
}

TEST(ReferenceRecords, Refusals) {
    // A box is checked before its points: the source box first, then the destination, as the row
    // with both bad shows. An extent of 0.5 is above 0 and passes the box check, but is still
    // refused, without a report. Relative size 8 cannot hold the source coordinate 8, and size 6,
    // with three bits for each coordinate, stops at 3 and so cannot hold 4.
    std::vector<Refusal> cases = {
        {"repeat with nothing placed", 16, 16, [](KZVF_State* st) { return KZVF_RepeatShape(st, 0, 0); },
         KZV_ERR_CONTEXT, "No previous shape to repeat", kFn},
        {"image source corner on the lower-left x", 16, 16,
         [](KZVF_State* st) { return KZVF_Image(st, 0, 4, 0, 4, 5, 0, 0, 1, 1); }, KZV_ERR_PARAM,
         "Invalid source bounding box dimensions", kFn},
        {"image source corner below the lower-left y, destination bad too", 16, 16,
         [](KZVF_State* st) { return KZVF_Image(st, 0, 0, 6, 4, 5, 0, 0, 0, 0); }, KZV_ERR_PARAM,
         "Invalid source bounding box dimensions", kFn},
        {"image source NaN", 16, 16, [](KZVF_State* st) { return KZVF_Image(st, 0, 0, 0, kNaN, 5, 0, 0, 1, 1); },
         KZV_ERR_PARAM, "Invalid source bounding box dimensions", kFn},
        {"image destination of zero width", 16, 16,
         [](KZVF_State* st) { return KZVF_Image(st, 0, 0, 0, 4, 5, 0, 0, 0, 1); }, KZV_ERR_PARAM,
         "Invalid destination bounding box dimensions", kFn},
        {"image destination of negative height", 16, 16,
         [](KZVF_State* st) { return KZVF_Image(st, 0, 0, 0, 4, 5, 0, 0, 1, -1); }, KZV_ERR_PARAM,
         "Invalid destination bounding box dimensions", kFn},
        // Identifiers beyond their limits, refused before the code byte.
        {"shape identifier", 16, 16, [](KZVF_State* st) { return KZVF_Shape(st, 0x400000, 0, 0, 0, 1, 1); },
         KZV_ERR_LIMITS, "Identifier KZV type limit exceeded", kTy},
        {"image identifier", 16, 16,
         [](KZVF_State* st) { return KZVF_Image(st, 0x400000, 0, 0, 4, 5, 0, 0, 1, 1); }, KZV_ERR_LIMITS,
         "Identifier KZV type limit exceeded", kTy},
        {"stamp identifier", 16, 16, [](KZVF_State* st) { return KZVF_StampShape(st, 0xFFFFFFFF, 0, 0); },
         KZV_ERR_LIMITS, "Identifier KZV type limit exceeded", kTy},
        {"full image identifier", 16, 16,
         [](KZVF_State* st) { return KZVF_FullImage(st, 0x400000, 0, 0, 1, 1); }, KZV_ERR_LIMITS,
         "Identifier KZV type limit exceeded", kTy},
        {"face identifier", 16, 16, [](KZVF_State* st) { return KZVF_FillFace(st, 0x400000); }, KZV_ERR_LIMITS,
         "Identifier KZV type limit exceeded", kTy},
        {"edge identifier above", 16, 16, [](KZVF_State* st) { return KZVF_DrawEdge(st, 0x200000); },
         KZV_ERR_LIMITS, "SIdentifier KZV type limit exceeded", kTy},
        {"edge identifier below", 16, 16, [](KZVF_State* st) { return KZVF_DrawEdge(st, -0x200001); },
         KZV_ERR_LIMITS, "SIdentifier KZV type limit exceeded", kTy},
        {"edge range end", 16, 16, [](KZVF_State* st) { return KZVF_DrawEdgeRange(st, 1, 0x200000); },
         KZV_ERR_LIMITS, "SIdentifier KZV type limit exceeded", kTy},
        {"edge range start", 16, 16, [](KZVF_State* st) { return KZVF_DrawEdgeRange(st, INT32_MIN, 1); },
         KZV_ERR_LIMITS, "SIdentifier KZV type limit exceeded", kTy},
        // Points that the point size or the relative point size cannot hold.
        {"shape centre", 16, 16, [](KZVF_State* st) { return KZVF_Shape(st, 1, 128, 0, 0, 1, 1); }, KZV_ERR_NONE,
         nullptr, nullptr},
        {"shape half extents", 16, 16, [](KZVF_State* st) { return KZVF_Shape(st, 1, 0, 0, 0, 1, 128); },
         KZV_ERR_NONE, nullptr, nullptr},
        {"image source corner", 16, 8, [](KZVF_State* st) { return KZVF_Image(st, 0, 0, 0, 8, 5, 0, 0, 1, 1); },
         KZV_ERR_NONE, nullptr, nullptr},
        {"image destination corner", 16, 16,
         [](KZVF_State* st) { return KZVF_Image(st, 0, 0, 0, 4, 5, -129, 0, 1, 1); }, KZV_ERR_NONE, nullptr,
         nullptr},
        {"image destination extent", 16, 16,
         [](KZVF_State* st) { return KZVF_Image(st, 0, 0, 0, 4, 5, 0, 0, 1, 0.5); }, KZV_ERR_NONE, nullptr,
         nullptr},
        {"stamp point", 16, 16, [](KZVF_State* st) { return KZVF_StampShape(st, 1, 0, 300); }, KZV_ERR_NONE,
         nullptr, nullptr},
        {"full image extent", 16, 6, [](KZVF_State* st) { return KZVF_FullImage(st, 1, 0, 0, 4, 1); },
         KZV_ERR_NONE, nullptr, nullptr},
        {"shape on a state with no point size", 0, 16,
         [](KZVF_State* st) { return KZVF_Shape(st, 1, 0, 0, 0, 1, 1); }, KZV_ERR_NONE, nullptr, nullptr},
    };
    // Destination extents of 0 or below are refused whatever the corner.
    for (double ll : {-100.0, 0.0, 50.0}) {
        // The corner is varied over negative, zero and positive, because the extent itself must be
        // tested. A test on the sign of the upper corner would accept a width of 0 at corner 50.
        // The lambda copies ll, as it runs after the loop.
        cases.push_back({"full image of zero width", 16, 16,
                         [ll](KZVF_State* st) { return KZVF_FullImage(st, 0, ll, ll, 0, 1); }, KZV_ERR_PARAM,
                         "Invalid bounding box dimensions", kFn});
        cases.push_back({"full image of negative height", 16, 16,
                         [ll](KZVF_State* st) { return KZVF_FullImage(st, 0, ll, ll, 1, -2); }, KZV_ERR_PARAM,
                         "Invalid bounding box dimensions", kFn});
    }
    // NaN stands beside 0 and -1 because every ordered comparison with it is false: a check
    // written as "refuse if 0 or below" would let it through.
    for (double bad : {0.0, -1.0, kNaN}) {
        cases.push_back({"shape box x", 16, 16, [bad](KZVF_State* st) { return KZVF_Shape(st, 1, 0, 0, 0, bad, 1); },
                         KZV_ERR_PARAM, "Invalid bounding box dimensions", kFn});
        // One half extent is bad at a time and the other stays 1, so both axes must be checked.
        cases.push_back({"shape box y", 16, 16, [bad](KZVF_State* st) { return KZVF_Shape(st, 1, 0, 0, 0, 1, bad); },
                         KZV_ERR_PARAM, "Invalid bounding box dimensions", kFn});
    }
    runRefusals(cases);
    // Repeating a shape at a point that does not fit is silent as well.
    ByteSink sink(16, 16);
    // A shape has to be placed first; otherwise the repeat would fail with the report about no
    // previous shape and never get as far as its point.
    ASSERT_EQ(KZVF_StampShape(sink.state(), 2, 0, 0), 0);
    const StateSnapshot before(sink.state());
    // 128 is one above the largest coordinate of point size 16.
    EXPECT_EQ(KZVF_RepeatShape(sink.state(), 0, 128), -1);
    EXPECT_TRUE(before.same(sink.state()));
    EXPECT_TRUE(sink.clear());
    // Just the stamp: code, identifier and two coordinates. The code 0x39 of the refused repeat
    // must not have gone out.
    EXPECT_EQ(sink.bytes().size(), 4u);
}

TEST(DefinitionRecords, Refusals) {
    static const double pts[] = {1, 0, 1, 1};
    static const uint8_t good[] = {3, 16};
    // 5 is not a relative point size. It stands first here and second in the next array, so the
    // sizes of all segments must be checked before anything is written.
    static const uint8_t bad_first[] = {5, 3};
    static const uint8_t bad_second[] = {3, 5};
    static const uint32_t one_one[] = {1, 1};
    static const uint32_t with_empty[] = {1, 0};
    // pts holds just two pairs, so a count of 0x400000 has to be refused before its points are
    // read, or the read would run past the array.
    static const uint32_t too_many[] = {1, 0x400000};
    // The bad identifier comes second. Rows that pass a count of 1 use the valid one alone, so the
    // same array serves the rows whose fault lies elsewhere.
    static const int32_t edges[] = {1, 0x200000};
    static const uint32_t holes[] = {0, 0x400000};
    // Valid first pixel, bad last one: the whole image has to be scanned before the code byte is
    // written.
    static const KZV_Color rgb_bad_last[] = {0xFF0000, 0x01000000};
    // Index 1 is the last entry of the default palette, and 2 is the first one beyond it.
    static const KZV_Color index_bad[] = {1, 2};
    // As long as the segment count it is passed with, and filled with the valid size 8, so a scan
    // of the sizes stays inside the array and finds nothing to refuse. What remains is the count
    // itself, one above the limit 0x3FFFFF.
    static const std::vector<uint8_t> many_modes(0x400000, 8);
    // Some rows fix an order of checks. An edge without points is reported before its lack of
    // segments. A face's edge count is held against the limit before the array pointer is looked
    // at, as the row with both bad shows. The pointers must not be null even where the count is 0.
    runRefusals({
        {"edge without points, no segments", 16, 16,
         [](KZVF_State* st) { return KZVF_SetEdge(st, 0, 0, nullptr, 0, good, one_one); }, KZV_ERR_PARAM,
         "Relative point array is NULL", kFn},
        {"edge of no segments", 16, 16, [](KZVF_State* st) { return KZVF_SetEdge(st, 0, 0, pts, 0, good, one_one); },
         KZV_ERR_PARAM, "Segment count is zero", kFn},
        {"edge with a bad first segment size", 16, 16,
         [](KZVF_State* st) { return KZVF_SetEdge(st, 0, 0, pts, 2, bad_first, one_one); }, KZV_ERR_PARAM,
         "Invalid relative point size in edge segment", kFn},
        {"edge with a bad second segment size", 16, 16,
         [](KZVF_State* st) { return KZVF_SetEdge(st, 0, 0, pts, 2, bad_second, one_one); }, KZV_ERR_PARAM,
         "Invalid relative point size in edge segment", kFn},
        // Not a point that fails to fit: an array of no points is reported.
        {"edge with an empty segment", 16, 16,
         [](KZVF_State* st) { return KZVF_SetEdge(st, 0, 0, pts, 2, good, with_empty); }, KZV_ERR_PARAM,
         "Relative point array has zero length", kFn},
        {"edge segment count above the limit", 16, 16,
         [](KZVF_State* st) { return KZVF_SetEdge(st, 0, 0, pts, 2, good, too_many); }, KZV_ERR_LIMITS,
         "Size KZV type limit exceeded", kTy},
        {"edge of too many segments", 16, 16,
         [](KZVF_State* st) { return KZVF_SetEdge(st, 0, 0, pts, 0x400000, many_modes.data(), one_one); },
         KZV_ERR_LIMITS, "Size KZV type limit exceeded", kTy},
        {"edge start beyond the point size", 16, 16,
         [](KZVF_State* st) { return KZVF_SetEdge(st, 0, 128, pts, 2, good, one_one); }, KZV_ERR_NONE, nullptr,
         nullptr},
        {"face edge identifier", 16, 16, [](KZVF_State* st) { return KZVF_SetFace(st, 2, edges, 0, holes); },
         KZV_ERR_LIMITS, "SIdentifier KZV type limit exceeded", kTy},
        {"face hole identifier", 16, 16, [](KZVF_State* st) { return KZVF_SetFace(st, 1, edges, 2, holes); },
         KZV_ERR_LIMITS, "Identifier KZV type limit exceeded", kTy},
        {"face edge count", 16, 16, [](KZVF_State* st) { return KZVF_SetFace(st, 0x400000, nullptr, 0, holes); },
         KZV_ERR_LIMITS, "Size KZV type limit exceeded", kTy},
        {"face hole count", 16, 16, [](KZVF_State* st) { return KZVF_SetFace(st, 1, edges, 0x400000, holes); },
         KZV_ERR_LIMITS, "Size KZV type limit exceeded", kTy},
        {"face without edge array", 16, 16, [](KZVF_State* st) { return KZVF_SetFace(st, 0, nullptr, 0, holes); },
         KZV_ERR_PARAM, "Unexpected NULL pointer", kTy},
        {"face without hole array", 16, 16, [](KZVF_State* st) { return KZVF_SetFace(st, 1, edges, 0, nullptr); },
         KZV_ERR_PARAM, "Unexpected NULL pointer", kTy},
        // A pixel the colour size cannot hold, wherever it is in the image.
        {"image with a last pixel above RGB", 16, 16,
         [](KZVF_State* st) { return KZVF_SetImage(st, 1, 2, rgb_bad_last); }, KZV_ERR_LIMITS,
         "Color KZV type invalid for current color size", kTy},
        {"image with an index beyond the palette", 16, 16,
         [](KZVF_State* st) { return KZVF_SetImage(st, 2, 1, index_bad); }, KZV_ERR_LIMITS,
         "Color KZV type invalid for current color size", kTy, KZV_COLOR_INDEX8},
        {"begin shape of zero width", 16, 16, [](KZVF_State* st) { return KZVF_BeginSetShape(st, 0, 1); },
         KZV_ERR_PARAM, "Invalid bounding box dimensions", kFn},
        {"begin shape of negative height", 16, 16, [](KZVF_State* st) { return KZVF_BeginSetShape(st, 1, -1); },
         KZV_ERR_PARAM, "Invalid bounding box dimensions", kFn},
        {"begin shape beyond the point size", 16, 16, [](KZVF_State* st) { return KZVF_BeginSetShape(st, 1, 128); },
         KZV_ERR_NONE, nullptr, nullptr},
    });
}

}  // namespace
}  // namespace kzvtest
