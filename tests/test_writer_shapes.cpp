// Shapes through the public interface into real files: identifiers, the
// definition brackets in the main stream, placing by stamp, repeat and
// scaled shape, point sizes, and the context rules.
#include "definitions_test_util.h"

using namespace kzvtest;

namespace {

// World (1, 1) maps to the file point (20, 20) with the default options,
// (0.05, 0.05) to (1, 1) and (50, 50) to (1024, 1024).
void defineShape(KZV_File* fl, uint32_t expected_id) {
  uint32_t id = 99;
  ASSERT_EQ(KZV_beginSetShape(fl, 1, 1, &id), 0);
  EXPECT_EQ(id, expected_id);
  ASSERT_EQ(KZV_endSetShape(fl), 0);
}

// A polyline of two unit steps: its 3-bit codes leave six bits pending.
void unitStepPolyline(KZV_File* fl) {
  ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0), 0);
  ASSERT_EQ(KZV_vertex(fl, 0.05, 0), 0);
  ASSERT_EQ(KZV_vertex(fl, 0.05, 0.05), 0);
  ASSERT_EQ(KZV_end(fl), 0);
}

}  // namespace

TEST(WriterShapes, IdentifiersCountFromZero) {
  ScratchFile f;
  for (uint32_t n = 0; n < 301; ++n) defineShape(f.fl(), n);
  EXPECT_EQ(f.fl()->shape.next_id, 301u);
}

TEST(WriterShapes, LargestIdentifierThenLimit) {
  ScratchFile f;
  f.fl()->shape.next_id = 0x3FFFFF;
  defineShape(f.fl(), 0x3FFFFF);
  uint32_t id = 7;
  EXPECT_EQ(KZV_beginSetShape(f.fl(), 1, 1, &id), -1);
  expectError(f.fl(), KZV_ERR_LIMITS, "Too many defined shapes");
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(KZV_endSetShape(f.fl()), -1);  // nothing was opened
  expectError(f.fl(), KZV_ERR_CONTEXT, "Function is invalid outside shape definition");
}

TEST(WriterShapes, ContentFollowsPendingBitsIntoTheMainStream) {
  ScratchFile f;
  uint32_t id = 9;
  ASSERT_EQ(KZV_beginSetShape(f.fl(), 1, 1, &id), 0);
  EXPECT_EQ(id, 0u);
  unitStepPolyline(f.fl());
  ASSERT_EQ(KZV_endSetShape(f.fl()), 0);
  // Point size 16 for the corner, BeginSetShape (20, 20), relative size 3,
  // the polyline whose codes 000 010 the end code completes as 08, then 70.
  EXPECT_EQ(f.closeAndBody(), body("50 6F 14 14 55 10 00 00 02 08 70"));
}

TEST(WriterShapes, CloseEndsAnOpenDefinitionFirst) {
  // Closing used to write the closing size records to the main stream while
  // the shape's working state still held its pending bits; the file must be
  // the same as if the shape had been ended.
  ScratchFile f;
  uint32_t id = 9;
  ASSERT_EQ(KZV_beginSetShape(f.fl(), 1, 1, &id), 0);
  unitStepPolyline(f.fl());
  EXPECT_EQ(f.closeAndBody(), body("50 6F 14 14 55 10 00 00 02 08 70"));
}

TEST(WriterShapes, ContextAndIdentifierErrors) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  uint32_t id = 0;

  EXPECT_EQ(KZV_endSetShape(fl), -1);
  expectError(fl, KZV_ERR_CONTEXT, "Function is invalid outside shape definition");
  EXPECT_EQ(KZV_stampShape(fl, 0, 0, 0), -1);
  expectError(fl, KZV_ERR_PARAM, "Invalid shape identifier");

  ASSERT_EQ(KZV_beginSetShape(fl, 1, 1, &id), 0);
  EXPECT_EQ(KZV_beginSetShape(fl, 1, 1, &id), -1);
  expectError(fl, KZV_ERR_CONTEXT, "Shapes cannot be nested");
  EXPECT_EQ(KZV_stampShape(fl, 0, 0, 0), -1);
  expectError(fl, KZV_ERR_CONTEXT, kInShape);
  EXPECT_EQ(KZV_shape(fl, 0, 0, 0, 0, 2, 2), -1);
  expectError(fl, KZV_ERR_CONTEXT, kInShape);
  EXPECT_EQ(KZV_beginLayer(fl, "L", 1, 1), -1);
  expectError(fl, KZV_ERR_CONTEXT, kInShape);
  ASSERT_EQ(KZV_endSetShape(fl), 0);

  EXPECT_EQ(KZV_shape(fl, 1, 0, 0, 0, 2, 2), -1);
  expectError(fl, KZV_ERR_PARAM, "Invalid shape identifier");
  EXPECT_EQ(f.closeAndBody(), body("50 6F 14 14 70"));
}

TEST(WriterShapes, BadCornerOpensNothing) {
  ScratchFile f;
  uint32_t id = 5;
  EXPECT_EQ(KZV_beginSetShape(f.fl(), 0, 1, &id), -1);
  expectError(f.fl(), KZV_ERR_PARAM, "Invalid bounding box dimensions");
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(KZV_beginSetShape(f.fl(), 1, -1, &id), -1);
  EXPECT_EQ(KZV_endSetShape(f.fl()), -1);
  EXPECT_EQ(f.fl()->shape.next_id, 0u);
  defineShape(f.fl(), 0);
  // Not even a point size record went ahead of the refused corners.
  EXPECT_EQ(f.closeAndBody(), body("50 6F 14 14 70"));
}

TEST(WriterShapes, StampThenRepeatWithinALayerOnly) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  for (uint32_t n = 0; n < 3; ++n) defineShape(fl, n);
  ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 0), 0);
  EXPECT_EQ(KZV_stampShape(fl, 2, 0, 0), 0);
  EXPECT_EQ(KZV_stampShape(fl, 2, 0, 0), 0);
  EXPECT_EQ(KZV_stampShape(fl, 1, 0, 0), 0);
  ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 0), 0);
  EXPECT_EQ(KZV_stampShape(fl, 1, 0, 0), 0);
  expectNoError(fl);
  EXPECT_EQ(f.closeAndBody(),
            body("50 6F 14 14 70 6F 14 14 70 6F 14 14 70",
                 "01 80 01 4C 50 38 02 00 00 39 00 00 38 01 00 00 "
                 "01 80 01 4C 50 38 01 00 00"));
}

TEST(WriterShapes, ScaledShapeThenStampRepeats) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  for (uint32_t n = 0; n < 3; ++n) defineShape(fl, n);
  // Centre (0, 0), rotation 0 as the 16-bit direction (127, 0), half extent (20, 20).
  EXPECT_EQ(KZV_shape(fl, 2, 0, 0, 0, 2, 2), 0);
  EXPECT_EQ(KZV_stampShape(fl, 2, 0, 0), 0);
  EXPECT_EQ(f.closeAndBody(), body("50 6F 14 14 70 6F 14 14 70 6F 14 14 70",
                                   "50 18 02 00 00 7F 00 14 14 39 00 00"));
}

TEST(WriterShapes, ScaledShapeDegenerateAndNegative) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  defineShape(fl, 0);
  // Half width 0.005 maps to 0.1 file units, rounded to 0.
  EXPECT_EQ(KZV_shape(fl, 0, 0, 0, 0, 0.01, 2), -2);
  expectNoError(fl);
  EXPECT_EQ(KZV_shape(fl, 0, 0, 0, 0, -2, 2), -1);
  expectError(fl, KZV_ERR_PARAM, "Invalid bounding box dimensions");
  EXPECT_EQ(f.closeAndBody(), body("50 6F 14 14 70"));  // nothing in the layer stream
}

// The shape calls used to write their points at whatever point size was in
// force, so a position that needed more bits failed with -1 and no message.
// They now set the point size first, up or down, like every drawing call.
TEST(WriterShapes, StampSetsThePointSizeItNeeds) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  defineShape(fl, 0);
  ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 0), 0);
  ASSERT_EQ(KZV_mark(fl, 0, 0), 0);            // point size 16
  EXPECT_EQ(KZV_stampShape(fl, 0, 50, 0), 0);  // (1024, 0) needs 24
  EXPECT_EQ(KZV_stampShape(fl, 0, 0, 0), 0);   // back down to 16
  expectNoError(fl);
  EXPECT_EQ(f.closeAndBody(), body("50 6F 14 14 70",
                                   "01 80 01 4C 50 30 00 00 51 38 00 40 00 00 50 39 00 00"));
}

TEST(WriterShapes, DefinitionCornerSetsThePointSize) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  defineShape(fl, 0);  // leaves the main stream at point size 16
  uint32_t id = 0;
  ASSERT_EQ(KZV_beginSetShape(fl, 50, 50, &id), 0);
  ASSERT_EQ(KZV_endSetShape(fl), 0);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(f.closeAndBody(), body("50 6F 14 14 70 51 6F 40 04 00 70"));
}

TEST(WriterShapes, ScaledShapeSizeHoldsCentreAndHalfExtent) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  defineShape(fl, 0);
  ASSERT_EQ(KZV_mark(fl, 0, 0), 0);  // layer stream at 16
  // The centre fits 16 bits, the half extent (1024, 1024) needs 24; the
  // rotation is then the 24-bit direction (2047, 0).
  EXPECT_EQ(KZV_shape(fl, 0, 0, 0, 0, 100, 100), 0);
  expectNoError(fl);
  EXPECT_EQ(f.closeAndBody(),
            body("50 6F 14 14 70", "50 30 00 00 51 18 00 00 00 00 7F F0 00 40 04 00"));
}

TEST(WriterShapes, AttributesInsideLandInTheMainStream) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 0), 0);
  ASSERT_EQ(KZV_setBlendMode(fl, KZV_BLEND_CLEAR), 0);
  uint32_t id = 0;
  ASSERT_EQ(KZV_beginSetShape(fl, 1, 1, &id), 0);
  // Inside, the getters read the shape state, a copy of the main stream's.
  EXPECT_EQ(KZV_getBlendMode(fl), KZV_BLEND_SOURCE_OVER_DEST);
  ASSERT_EQ(KZV_setLineColor(fl, 0x123456), 0);
  ASSERT_EQ(KZV_endSetShape(fl), 0);

  KZV_Color color = 1;
  uint8_t size = 0;
  EXPECT_EQ(KZV_getBlendMode(fl), KZV_BLEND_CLEAR);
  KZV_getLineColor(fl, &color, &size);
  EXPECT_EQ(color, 0u);
  EXPECT_EQ(size, KZV_COLOR_RGB);

  // The colour stays in force on the main stream for the next definition.
  ASSERT_EQ(KZV_beginSetShape(fl, 1, 1, &id), 0);
  KZV_getLineColor(fl, &color, &size);
  EXPECT_EQ(color, 0x123456u);
  ASSERT_EQ(KZV_endSetShape(fl), 0);

  EXPECT_EQ(f.closeAndBody(),
            body("50 6F 14 14 5F 12 34 56 70 6F 14 14 70", "01 80 01 4C 5E 00"));
}
