// Images through the public interface into real files: definitions in the
// main stream with the palette handover, whole and partial drawing with
// their size records, identifiers and every failure.
#include "definitions_test_util.h"

using namespace kzvtest;

namespace {

const KZV_Color kWhite[] = {0xFFFFFF};

uint32_t defineWhite(KZV_File* fl) {
  uint32_t id = 99;
  EXPECT_EQ(KZV_setImage(fl, 1, 1, kWhite, &id), 0);
  return id;
}

}  // namespace

TEST(WriterImages, RgbDefinitionIsOnlyTheImageRecord) {
  ScratchFile f;
  const KZV_Color pixels[] = {0xFF0000, 0x00FF00};
  uint32_t id = 99;
  ASSERT_EQ(KZV_setImage(f.fl(), 2, 1, pixels, &id), 0);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(defineWhite(f.fl()), 1u);
  EXPECT_EQ(f.closeAndBody(), body("6D 00 02 00 01 FF 00 00 00 FF 00 6D 00 01 00 01 FF FF FF"));
}

TEST(WriterImages, IdentifierLimit) {
  ScratchFile f;
  f.fl()->image_next_id = 0x3FFFFF;
  EXPECT_EQ(defineWhite(f.fl()), 0x3FFFFFu);
  uint32_t id = 5;
  EXPECT_EQ(KZV_setImage(f.fl(), 1, 1, kWhite, &id), -1);
  expectError(f.fl(), KZV_ERR_LIMITS, "Too many defined images");
  EXPECT_EQ(id, 5u);
  // The largest identifier can be drawn.
  EXPECT_EQ(KZV_image(f.fl(), 0x3FFFFF, 0, 0, 1, 1), 0);
}

TEST(WriterImages, ReferenceBeforeDefinitionFails) {
  ScratchFile f;
  EXPECT_EQ(KZV_image(f.fl(), 0, 0, 0, 1, 1), -1);
  expectError(f.fl(), KZV_ERR_PARAM, "Invalid image identifier");
  EXPECT_EQ(f.closeAndBody(), kClose32);
  ScratchFile g(FileSetup{}, "sub");
  EXPECT_EQ(KZV_subImage(g.fl(), 0, 0, 0, 1, 1, 0, 0, 1, 1), -1);
  expectError(g.fl(), KZV_ERR_PARAM, "Invalid image identifier");
}

TEST(WriterImages, IndexedImageHandsThePaletteOverOnce) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 0), 0);
  const KZV_Color palette[] = {0xFF0000, 0x00FF00, 0x0000FF};
  ASSERT_EQ(KZV_setPalette(fl, 3, palette), 0);
  ASSERT_EQ(KZV_setColorSize(fl, KZV_COLOR_INDEX8), 0);
  const KZV_Color first[] = {2, 0};
  const KZV_Color second[] = {1};
  uint32_t id = 99;
  ASSERT_EQ(KZV_setImage(fl, 2, 1, first, &id), 0);
  EXPECT_EQ(id, 0u);
  ASSERT_EQ(KZV_setImage(fl, 1, 1, second, &id), 0);
  EXPECT_EQ(id, 1u);
  // The palette (the main stream is already at its colour size RGB), the
  // colour size INDEX8, the first image; the second needs only its record.
  // At close the main stream takes the default palette back for the layer
  // stream.
  EXPECT_EQ(f.closeAndBody(),
            body("6C 02 FF 00 00 00 FF 00 00 00 FF 5D 01 6D 00 02 00 01 02 00 "
                 "6D 00 01 00 01 01",
                 std::string(kRestorePalette) +
                     " 01 80 01 4C 6C 02 FF 00 00 00 FF 00 00 00 FF 5D 01"));
}

TEST(WriterImages, PaletteOfAnotherColourSizeComesWithItsSize) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  ASSERT_EQ(KZV_setColorSize(fl, KZV_COLOR_GRAY8), 0);
  const KZV_Color grays[] = {0x10, 0x20};
  ASSERT_EQ(KZV_setPalette(fl, 2, grays), 0);
  ASSERT_EQ(KZV_setColorSize(fl, KZV_COLOR_INDEX8), 0);
  const KZV_Color pixels[] = {1};
  uint32_t id = 99;
  ASSERT_EQ(KZV_setImage(fl, 1, 1, pixels, &id), 0);
  // Back in RGB the main stream only switches its colour size.
  EXPECT_EQ(KZV_setColorSize(fl, KZV_COLOR_RGB), 0);
  EXPECT_EQ(defineWhite(fl), 1u);
  EXPECT_EQ(f.closeAndBody(),
            body("5D 02 6C 01 10 20 5D 01 6D 00 01 00 01 01 5D 06 6D 00 01 00 01 FF FF FF",
                 std::string(kRestorePalette) + " 5D 02 6C 01 10 20 5D 01 5D 06"));
}

TEST(WriterImages, DefinitionRefusedInsideShapeButDrawingAllowed) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  ASSERT_EQ(defineWhite(fl), 0u);
  uint32_t id = 0;
  ASSERT_EQ(KZV_beginSetShape(fl, 1, 1, &id), 0);
  uint32_t image = 7;
  EXPECT_EQ(KZV_setImage(fl, 1, 1, kWhite, &image), -1);
  expectError(fl, KZV_ERR_CONTEXT, kInShape);
  EXPECT_EQ(image, 7u);
  EXPECT_EQ(KZV_image(fl, 0, 0, 0, 1, 1), 0);
  ASSERT_EQ(KZV_endSetShape(fl), 0);
  EXPECT_EQ(f.closeAndBody(),
            body("6D 00 01 00 01 FF FF FF 50 6F 14 14 58 3A 00 00 00 14 14 70"));
}

TEST(WriterImages, WholeImageSizesAndDegenerateCases) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  defineWhite(fl);
  EXPECT_EQ(KZV_image(fl, 0, 0, 0, 1, 1), 0);  // (0, 0) by (20, 20)
  EXPECT_EQ(KZV_image(fl, 0, 0, 0, 2, 1), 0);  // (41, 20): w across, h up
  EXPECT_EQ(KZV_image(fl, 0, 50, 0, 10, 1), 0);  // (1024, 0) by (205, 20)
  EXPECT_EQ(KZV_image(fl, 0, 0, 0, 0.01, 1), -2);  // width rounds to 0
  expectNoError(fl);
  EXPECT_EQ(KZV_image(fl, 0, 0, 0, 0, 1), -1);
  expectError(fl, KZV_ERR_PARAM, "Invalid destination rectangle dimensions");
  EXPECT_EQ(KZV_image(fl, 0, 0, 0, 1, -1), -1);
  expectError(fl, KZV_ERR_PARAM, "Invalid destination rectangle dimensions");
  EXPECT_EQ(f.closeAndBody(),
            body("6D 00 01 00 01 FF FF FF",
                 "50 58 3A 00 00 00 14 14 3A 00 00 00 29 14 "
                 "51 59 3A 00 40 00 00 0C D0 14"));
}

TEST(WriterImages, SubImageCornersAndSizes) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  defineWhite(fl);
  // Source corners (10, 20) and (40, 60); destination (0, 0) by (41, 20).
  EXPECT_EQ(KZV_subImage(fl, 0, 10, 20, 30, 40, 0, 0, 2, 1), 0);
  // The source corner (300, 110) needs relative size 24, more than the
  // destination extent does.
  EXPECT_EQ(KZV_subImage(fl, 0, 100, 100, 200, 10, 0, 0, 2, 1), 0);
  // The sum of the source corner is formed beyond 16 bits: (131070, 1).
  EXPECT_EQ(KZV_subImage(fl, 0, 65535, 0, 65535, 1, 0, 0, 2, 1), 0);
  expectNoError(fl);
  EXPECT_EQ(f.closeAndBody(),
            body("6D 00 01 00 01 FF FF FF",
                 "50 58 19 00 0A 14 28 3C 00 00 29 14 "
                 "59 19 00 64 64 12 C0 6E 00 00 02 90 14 "
                 "53 5B 19 00 47 7F FF 00 00 00 00 00 47 FF FF 00 3F 80 00 00 "
                 "00 00 00 00 00 00 00 00 42 24 00 00 41 A0 00 00"));
}

TEST(WriterImages, SubImageFailuresInOrder) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  defineWhite(fl);
  struct Case {
    int sub_w, sub_h;
    double w, h;
    const char* message;
  };
  const Case cases[] = {
      {0, 1, 1, 1, "Invalid sub-image rectangle dimensions"},
      {65536, 1, 1, 1, "Invalid sub-image rectangle dimensions"},
      {1, 0, 1, 1, "Invalid sub-image rectangle dimensions"},
      {0, 0, 0, 1, "Invalid destination rectangle dimensions"},
      {1, 1, 1, -1, "Invalid destination rectangle dimensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(KZV_subImage(fl, 0, 0, 0, c.sub_w, c.sub_h, 0, 0, c.w, c.h), -1);
    expectError(fl, KZV_ERR_PARAM, c.message);
  }
  EXPECT_EQ(KZV_subImage(fl, 1, 0, 0, 0, 0, 0, 0, 0, 0), -1);
  expectError(fl, KZV_ERR_PARAM, "Invalid image identifier");
  EXPECT_EQ(KZV_subImage(fl, 0, 0, 0, 1, 1, 0, 0, 0.01, 1), -2);
  EXPECT_EQ(f.closeAndBody(), body("6D 00 01 00 01 FF FF FF"));
}

TEST(WriterImages, RefusedPixelUsesNoIdentifier) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  const KZV_Color pixels[] = {0xFFFFFF, 0x01000000};  // the second is no RGB colour
  uint32_t id = 7;
  EXPECT_EQ(KZV_setImage(fl, 2, 1, pixels, &id), -1);
  expectError(fl, KZV_ERR_LIMITS, "Color KZV type invalid for current color size");
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(KZV_image(fl, 0, 0, 0, 1, 1), -1);  // no image 0 yet
  EXPECT_EQ(defineWhite(fl), 0u);
  // The refused record left nothing behind.
  EXPECT_EQ(f.closeAndBody(), body("6D 00 01 00 01 FF FF FF"));
}

TEST(WriterImages, NewPaletteLeavesTheIndexSizeFirst) {
  // After an indexed image the main stream is at INDEX8; a palette handed
  // over later is written at the palette's own colour size, then the index
  // size comes back for the pixels.
  ScratchFile f;
  KZV_File* fl = f.fl();
  const KZV_Color first[] = {0x111111, 0x222222};
  const KZV_Color second[] = {0x333333, 0x444444};
  const KZV_Color pixel[] = {1};
  uint32_t id = 9;
  ASSERT_EQ(KZV_setPalette(fl, 2, first), 0);
  ASSERT_EQ(KZV_setColorSize(fl, KZV_COLOR_INDEX8), 0);
  ASSERT_EQ(KZV_setImage(fl, 1, 1, pixel, &id), 0);
  ASSERT_EQ(KZV_setColorSize(fl, KZV_COLOR_RGB), 0);
  ASSERT_EQ(KZV_setPalette(fl, 2, second), 0);
  ASSERT_EQ(KZV_setColorSize(fl, KZV_COLOR_INDEX8), 0);
  ASSERT_EQ(KZV_setImage(fl, 1, 1, pixel, &id), 0);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(f.closeAndBody(),
            body("6C 01 11 11 11 22 22 22 5D 01 6D 00 01 00 01 01 "
                 "5D 06 6C 01 33 33 33 44 44 44 5D 01 6D 00 01 00 01 01",
                 std::string(kRestorePalette) +
                     " 6C 01 11 11 11 22 22 22 5D 01 5D 06 6C 01 33 33 33 44 44 44 5D 01"));
}
