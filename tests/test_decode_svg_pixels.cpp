// Drawings rendered through kzv2svg's renderer and rsvg-convert, checked by
// their pixels: what each record kind means must show where it belongs.
#include "test_decode_svg_util.h"

namespace {

using svgtest::colorAt;
using svgtest::Kzv;

constexpr uint32_t kWhite = 0xFFFFFF, kRed = 0xFF0000, kBlue = 0x0000FF, kGreen = 0x00FF00;

kzv::svg::Raster render(const Kzv& k, const std::string& name) {
  auto r = svgtest::rasterize(k.svg(), name);
  if (!r) ADD_FAILURE() << "rsvg-convert failed on " << svgtest::tmpPath(name + ".svg");
  return r ? *r : kzv::svg::Raster{};
}

TEST(SvgPixels, FilledBoxIsRedInsideAndBackgroundOutside) {
  SKIP_WITHOUT_RSVG();
  Kzv k(0x00FF00);
  k.layer("L").fillColor(kRed).fillBox(-20, -10, 40, 20);
  const auto r = render(k, "box");
  ASSERT_EQ(r.width, 100u);
  EXPECT_EQ(colorAt(r, 0, 0), kRed);
  EXPECT_EQ(colorAt(r, -18, 8), kRed);
  EXPECT_EQ(colorAt(r, 17, -8), kRed);
  EXPECT_EQ(colorAt(r, -25, 0), kGreen);
  EXPECT_EQ(colorAt(r, 0, 15), kGreen);
  EXPECT_EQ(colorAt(r, 45, 45), kGreen);
}

TEST(SvgPixels, YGrowsUpwards) {
  SKIP_WITHOUT_RSVG();
  Kzv k;
  // A box in the upper-left quadrant of the file shows at the top left.
  k.layer("L").fillColor(kBlue).fillBox(-45, 10, 30, 30);
  const auto r = render(k, "yup");
  EXPECT_EQ(r.at(10, 10) >> 8, kBlue);  // pixel row 10 is near the top
  EXPECT_EQ(r.at(10, 90) >> 8, kWhite);
  EXPECT_EQ(colorAt(r, -30, 25), kBlue);
  EXPECT_EQ(colorAt(r, -30, -25), kWhite);
}

TEST(SvgPixels, PolylinePassesThroughItsVertices) {
  SKIP_WITHOUT_RSVG();
  Kzv k;
  k.layer("L").lineColor(kRed).lineStyle(0, 0, 0, 4).polyline({{-40, -30}, {30, -30}, {30, 40}});
  const auto r = render(k, "polyline");
  EXPECT_EQ(colorAt(r, -35, -30), kRed);
  EXPECT_EQ(colorAt(r, 0, -30), kRed);
  EXPECT_EQ(colorAt(r, 30, 0), kRed);
  EXPECT_EQ(colorAt(r, 30, 35), kRed);
  EXPECT_EQ(colorAt(r, 0, 0), kWhite);      // inside the corner: not filled
  EXPECT_EQ(colorAt(r, 0, -38), kWhite);    // beside the line
  EXPECT_EQ(colorAt(r, -40, 30), kWhite);   // the polyline is not closed
}

TEST(SvgPixels, FaceWithAHoleIsEmptyInTheHole) {
  SKIP_WITHOUT_RSVG();
  Kzv k;
  // Edges 1 and 2 bound the outer square, edge 3 the inner one; the hole's
  // ring runs the same way as the outer one, so only even-odd removes it.
  k.setEdge({{-40, -40}, {40, -40}, {40, 40}});
  k.setEdge({{40, 40}, {-40, 40}, {-40, -40}});
  k.setEdge({{-15, -15}, {15, -15}, {15, 15}, {-15, 15}, {-15, -15}});
  k.setFace({3}, {});         // face 0: the hole
  k.setFace({1, 2}, {0});     // face 1: the square with the hole
  k.setFace({-2, -1}, {});    // face 2: the square, edges reversed
  k.layer("L").fillColor(kBlue).code(0x3F).size(1);
  auto r = render(k, "face");
  EXPECT_EQ(colorAt(r, 0, 0), kWhite);
  EXPECT_EQ(colorAt(r, 10, -10), kWhite);
  EXPECT_EQ(colorAt(r, -30, 0), kBlue);
  EXPECT_EQ(colorAt(r, 0, 30), kBlue);
  EXPECT_EQ(colorAt(r, 45, 0), kWhite);

  Kzv whole = k;
  whole.fillColor(kRed).code(0x3F).size(2);  // the reversed face has no hole
  r = render(whole, "face-reversed");
  EXPECT_EQ(colorAt(r, 0, 0), kRed);
  EXPECT_EQ(colorAt(r, -30, 0), kRed);
}

TEST(SvgPixels, ShapeStampedTwiceAppearsTwice) {
  SKIP_WITHOUT_RSVG();
  Kzv k;
  // Shape 0: a red square filling its box, centred on the origin with the
  // upper-right corner (5, 5).
  k.code(0x6F).point(5, 5).fillColor(kRed).fillBox(-5, -5, 10, 10).code(0x70);
  k.layer("L").code(0x38).size(0).point(-25, 20);  // StampShape: the origin at the point
  k.code(0x39).point(25, -20);                      // RepeatShape
  // Shape record: centred on (0, -35) with half extent (20, 5).
  k.code(0x18).size(0).point(0, -35).point(32767, 0).point(20, 5);
  const auto r = render(k, "shapes");
  EXPECT_EQ(colorAt(r, -25, 20), kRed);
  EXPECT_EQ(colorAt(r, -29, 24), kRed);
  EXPECT_EQ(colorAt(r, -35, 20), kWhite);
  EXPECT_EQ(colorAt(r, 25, -20), kRed);
  EXPECT_EQ(colorAt(r, 15, -20), kWhite);
  EXPECT_EQ(colorAt(r, 0, 0), kWhite);
  EXPECT_EQ(colorAt(r, -18, -35), kRed);  // scaled: 40 wide
  EXPECT_EQ(colorAt(r, 18, -32), kRed);
  EXPECT_EQ(colorAt(r, 23, -35), kWhite);
  EXPECT_EQ(colorAt(r, 0, -42), kWhite);  // scaled: 10 high
}

TEST(SvgPixels, RotatedShapeTurnsCounterclockwise) {
  SKIP_WITHOUT_RSVG();
  Kzv k;
  // A bar from the origin to the right side of the box, rotated by 90
  // degrees about the placement's point, points up.
  k.code(0x6F).point(5, 5).fillColor(kRed).fillBox(0, -1, 5, 2).code(0x70);
  k.layer("L").code(0x18).size(0).point(0, 0).point(0, 32767).point(30, 30);
  const auto r = render(k, "rotated");
  EXPECT_EQ(colorAt(r, 0, 20), kRed);
  EXPECT_EQ(colorAt(r, 20, 0), kWhite);
  EXPECT_EQ(colorAt(r, 0, -20), kWhite);
}

TEST(SvgPixels, IndexedImageShowsItsPaletteColours) {
  SKIP_WITHOUT_RSVG();
  Kzv k;
  // Palette red, blue, green; a 3 x 2 image at the 8-bit index size, rows
  // from the top: red blue green / green blue red.
  k.code(0x6C).byte(2).rgb(kRed).rgb(kBlue).rgb(kGreen);
  k.code(0x5D).byte(1);
  k.code(0x6D).u16(3).u16(2).byte(0).byte(1).byte(2).byte(2).byte(1).byte(0);
  k.code(0x5D).byte(6);
  k.layer("L").code(0x3A).size(0).point(-30, -20).point(60, 40);  // FullImage
  const auto r = render(k, "image");
  EXPECT_EQ(colorAt(r, -20, 10), kRed);
  EXPECT_EQ(colorAt(r, 0, 10), kBlue);
  EXPECT_EQ(colorAt(r, 20, 10), kGreen);
  EXPECT_EQ(colorAt(r, -20, -10), kGreen);
  EXPECT_EQ(colorAt(r, 20, -10), kRed);
  EXPECT_EQ(colorAt(r, -35, 0), kWhite);
}

TEST(SvgPixels, PartOfAnImageFillsTheDestination) {
  SKIP_WITHOUT_RSVG();
  Kzv k;
  k.code(0x6C).byte(2).rgb(kRed).rgb(kBlue).rgb(kGreen);
  k.code(0x5D).byte(1);
  k.code(0x6D).u16(3).u16(2).byte(0).byte(1).byte(2).byte(2).byte(1).byte(0);
  k.code(0x5D).byte(6);
  // Source pixels from (2, 0) to (3, 1), counted from the lower left: the
  // bottom row's last pixel, red.
  k.layer("L").code(0x19).size(0).point(2, 0).point(3, 1).point(-20, -20).point(40, 40);
  const auto r = render(k, "subimage");
  EXPECT_EQ(colorAt(r, 0, 0), kRed);
  EXPECT_EQ(colorAt(r, -15, 15), kRed);
  EXPECT_EQ(colorAt(r, -25, 0), kWhite);
}

TEST(SvgPixels, TexturesRepeatOrStretchTheImageTopRowUp) {
  SKIP_WITHOUT_RSVG();
  Kzv k;
  // Image 0, 2 x 2, rows from the top: red blue / green black.
  k.code(0x6D).u16(2).u16(2).rgb(kRed).rgb(kBlue).rgb(kGreen).rgb(0);
  // Tiled from (0, 0), one pixel per file unit, over the right half.
  k.layer("L").code(0x66).point(0, 0).size(0).fillBox(0, -40, 40, 80);
  // Stretched once over the left half.
  k.code(0x67).point(-40, -40).point(40, 80).size(0).fillBox(-40, -40, 40, 80);
  const auto r = render(k, "texture");
  // colorAt(x, y) shows the unit square from (x, y - 1) to (x + 1, y).
  EXPECT_EQ(colorAt(r, 0, 1), kGreen);
  EXPECT_EQ(colorAt(r, 1, 1), 0u);
  EXPECT_EQ(colorAt(r, 0, 2), kRed);
  EXPECT_EQ(colorAt(r, 1, 2), kBlue);
  EXPECT_EQ(colorAt(r, 10, 21), kGreen);  // the tile repeats every 2 units
  EXPECT_EQ(colorAt(r, 11, -8), kBlue);
  EXPECT_EQ(colorAt(r, -30, 20), kRed);   // stretched: one quadrant each
  EXPECT_EQ(colorAt(r, -10, 20), kBlue);
  EXPECT_EQ(colorAt(r, -30, -20), kGreen);
  EXPECT_EQ(colorAt(r, -10, -20), 0u);
  EXPECT_EQ(colorAt(r, -45, 0), kWhite);
}

TEST(SvgPixels, HiddenLayerIsNotDrawn) {
  SKIP_WITHOUT_RSVG();
  Kzv k;
  k.layer("shown").fillColor(kRed).fillBox(-40, -10, 30, 20);
  k.layer("hidden", false).fillColor(kBlue).fillBox(10, -10, 30, 20);
  const auto r = render(k, "hidden");
  EXPECT_EQ(colorAt(r, -25, 0), kRed);
  EXPECT_EQ(colorAt(r, 25, 0), kWhite);
}

TEST(SvgPixels, ArcRunsCounterclockwiseFromStartToEnd) {
  SKIP_WITHOUT_RSVG();
  Kzv k;
  // A filled quarter from 0 to 90 degrees: the upper-right quadrant only.
  k.layer("L").fillColor(kRed).code(0x16).point(0, 0).point(40, 40).point(32767, 0).point(0, 32767);
  const auto r = render(k, "arc");
  EXPECT_EQ(colorAt(r, 15, 15), kRed);
  EXPECT_EQ(colorAt(r, -15, 15), kWhite);
  EXPECT_EQ(colorAt(r, 15, -15), kWhite);
  EXPECT_EQ(colorAt(r, 35, 35), kWhite);  // outside the radius

  // Equal start and end angles give the whole ellipse.
  Kzv whole;
  whole.layer("L").fillColor(kBlue).code(0x16).point(0, 0).point(40, 20).point(0, 32767).point(0, 32767);
  const auto w = render(whole, "arc-whole");
  EXPECT_EQ(colorAt(w, 30, 5), kBlue);
  EXPECT_EQ(colorAt(w, -30, -5), kBlue);
  EXPECT_EQ(colorAt(w, 0, 25), kWhite);
}

}  // namespace
