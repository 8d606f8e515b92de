// Drawings written through the writer interface, read back by kzvdecode and
// rendered by kzv2svg's renderer and rsvg-convert: world positions must land
// on the pixels they name.
#include "kzvwriter.h"
#include "test_decode_svg_util.h"

namespace {

constexpr uint32_t kWhite = 0xFFFFFF, kRed = 0xFF0000, kBlue = 0x0000FF, kGreen = 0x00A000;

// The default options: world -100 to 100 on both axes, so a 100-pixel
// rendering shows two world units per pixel.
uint32_t worldColor(const kzv::svg::Raster& r, double x, double y) {
  return r.at(uint32_t(50 + x / 2), uint32_t(50 - y / 2)) >> 8;
}

TEST(SvgRoundTrip, WorldPositionsLandWhereTheyBelong) {
  SKIP_WITHOUT_RSVG();
  const std::string kzv = svgtest::tmpPath("roundtrip-svg.kzv");
  KZV_File* fl = KZV_create(kzv.c_str(), nullptr);
  ASSERT_NE(fl, nullptr);
  uint32_t shape = 0;
  // Shape: a green disc around the shape's origin.
  ASSERT_EQ(KZV_beginSetShape(fl, 10, 10, &shape), 0);
  KZV_setFill(fl, 1);
  ASSERT_EQ(KZV_setFillColor(fl, KZV_encodeRGBColor(0, 0xA0, 0)), 0);
  ASSERT_EQ(KZV_circle(fl, 0, 0, 6.25), 0);
  ASSERT_EQ(KZV_endSetShape(fl), 0);

  ASSERT_EQ(KZV_beginLayer(fl, "drawing", KZV_TRUE, KZV_FALSE), 0);
  KZV_setFill(fl, 1);
  ASSERT_EQ(KZV_setFillColor(fl, KZV_encodeRGBColor(0xFF, 0, 0)), 0);
  ASSERT_EQ(KZV_box(fl, 20, 20, 60, 60), 0);  // the upper-right quadrant
  ASSERT_EQ(KZV_setLineColor(fl, KZV_encodeRGBColor(0, 0, 0xFF)), 0);
  ASSERT_EQ(KZV_setLineStyle(fl, KZV_JOINT_DEFAULT, KZV_NO_ARROW, KZV_NO_ARROW, 8), 0);  // 4 pixels wide
  ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, -80, -60), 0);
  ASSERT_EQ(KZV_vertex(fl, 80, -60), 0);
  ASSERT_EQ(KZV_end(fl), 0);
  ASSERT_EQ(KZV_stampShape(fl, shape, -50, 50), 0);
  ASSERT_EQ(KZV_stampShape(fl, shape, -50, -20), 0);
  ASSERT_EQ(KZV_close(fl), 0);

  const std::string svg = kzv::svg::renderSvgFile(kzv);
  const auto r = svgtest::rasterize(svg, "roundtrip-svg");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(worldColor(*r, 50, 50), kRed);
  EXPECT_EQ(worldColor(*r, 50, -50), kWhite);
  EXPECT_EQ(worldColor(*r, 10, 50), kWhite);
  EXPECT_EQ(worldColor(*r, -40, -60), kBlue);
  EXPECT_EQ(worldColor(*r, 40, -60), kBlue);
  EXPECT_EQ(worldColor(*r, 0, -70), kWhite);
  EXPECT_EQ(worldColor(*r, -50, 50), kGreen);
  EXPECT_EQ(worldColor(*r, -50, -20), kGreen);
  EXPECT_EQ(worldColor(*r, -50, 15), kWhite);
}

}  // namespace
