// The viewer's scene of hand-made KZV streams, one case per record kind: the
// items, ops, coordinates and styles the page draws, each checked against
// what kzv2svg writes for the same stream (the two draw from one builder).
#include <gmock/gmock.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "kzvattributes.hpp"
#include "scene/kzvflat.hpp"
#include "test_decode_svg_util.h"

namespace {

namespace kf = kzv::scene::flat;
using svgtest::Kzv;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr double kPi = std::numbers::pi;

// One item of a display list.
struct Item {
  int32_t kind, style, layer, object, a, b, c, flags;
};

std::vector<Item> items(const kf::List& l) {
  std::vector<Item> out;
  for (size_t i = 0; i + kf::kItemStride <= l.items.size(); i += kf::kItemStride) {
    const int32_t* r = &l.items[i];
    out.push_back({r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]});
  }
  return out;
}

// The ops of a PATH item and its coordinates.
std::vector<uint8_t> opsOf(const kf::List& l, const Item& it) {
  return {l.ops.begin() + it.a, l.ops.begin() + it.a + it.b};
}
std::vector<double> coordsOf(const kf::List& l, const Item& it, size_t n) {
  return {l.coords.begin() + it.c, l.coords.begin() + it.c + static_cast<ptrdiff_t>(n)};
}

struct Case {
  const char* name;
  std::function<void(Kzv&)> records;                     // after a layer "L"
  std::function<void(const kf::Scene&)> check;           // the scene
  std::vector<std::string> svg;                          // what kzv2svg writes for it
};

class SceneOfRecord : public ::testing::TestWithParam<Case> {};

TEST_P(SceneOfRecord, HoldsWhatTheSvgShows) {
  const Case& c = GetParam();
  Kzv k;
  k.layer("L");
  c.records(k);
  const kf::Scene s = kf::decodeScene(k.bytes());
  c.check(s);
  const std::string svg = k.svg();
  for (const std::string& part : c.svg) EXPECT_THAT(svg, HasSubstr(part));
}

const kf::Style& styleOf(const kf::Scene& s, const Item& it) { return s.styles.at(static_cast<size_t>(it.style)); }

const Case kCases[] = {
    {"Polyline",
     [](Kzv& k) { k.lineColor(0x336699).lineStyle(KZV_JOINT_ROUND, 0, 0, 3).polyline({{0, 0}, {10, 0}, {10, 10}}); },
     [](const kf::Scene& s) {
       const auto it = items(s.list);
       ASSERT_EQ(it.size(), 1u);
       EXPECT_EQ(it[0].kind, kf::kPath);
       EXPECT_EQ(it[0].flags, kf::kStroke);
       EXPECT_EQ(it[0].layer, 0);
       EXPECT_THAT(opsOf(s.list, it[0]), ElementsAre(kf::kMove, kf::kLine, kf::kLine));
       EXPECT_THAT(coordsOf(s.list, it[0], 6), ElementsAre(0, 0, 10, 0, 10, 10));
       const kf::Style& st = styleOf(s, it[0]);
       EXPECT_EQ(st.stroke, "rgba(51,102,153,1)");
       EXPECT_EQ(st.width, 3);
       EXPECT_EQ(st.join, "round");
       EXPECT_TRUE(st.dash.empty());
       EXPECT_EQ(st.fill, std::nullopt);
     },
     {"<path d=\"M 0 0 L 10 0 L 10 10\" fill=\"none\" stroke=\"#336699\" stroke-width=\"3\" stroke-linejoin=\"round\""}},
    {"FillPolygon",
     [](Kzv& k) { k.fillColor(0xFF8000).code(0x14).point(0, 0).size(2).point(10, 0).point(0, 10); },
     [](const kf::Scene& s) {
       const auto it = items(s.list);
       ASSERT_EQ(it.size(), 1u);
       EXPECT_EQ(it[0].flags, kf::kFill);
       EXPECT_THAT(opsOf(s.list, it[0]), ElementsAre(kf::kMove, kf::kLine, kf::kLine, kf::kClose));
       EXPECT_THAT(coordsOf(s.list, it[0], 6), ElementsAre(0, 0, 10, 0, 10, 10));
       EXPECT_EQ(styleOf(s, it[0]).fill, "rgba(255,128,0,1)");
       EXPECT_EQ(styleOf(s, it[0]).stroke, std::nullopt);
     },
     {"<path d=\"M 0 0 L 10 0 L 10 10 Z\" fill=\"#ff8000\" stroke=\"none\"/>"}},
    {"DrawCubicBezier",
     [](Kzv& k) { k.code(0x12).size(1).point(0, 0).point(1, 2).point(2, 0).point(1, -2); },
     [](const kf::Scene& s) {
       const auto it = items(s.list);
       ASSERT_EQ(it.size(), 1u);
       EXPECT_THAT(opsOf(s.list, it[0]), ElementsAre(kf::kMove, kf::kCubic));
       EXPECT_THAT(coordsOf(s.list, it[0], 8), ElementsAre(0, 0, 1, 2, 3, 2, 4, 0));
     },
     {"<path d=\"M 0 0 C 1 2 3 2 4 0\""}},
    {"DrawArc: counterclockwise from 0 to 90 degrees",
     [](Kzv& k) { k.code(0x13).point(0, 0).point(10, 5).point(32767, 0).point(0, 32767); },
     [](const kf::Scene& s) {
       const auto it = items(s.list);
       ASSERT_EQ(it.size(), 1u);
       EXPECT_EQ(it[0].flags, kf::kStroke);
       EXPECT_THAT(opsOf(s.list, it[0]), ElementsAre(kf::kEllipse));
       const auto c = coordsOf(s.list, it[0], 6);
       EXPECT_THAT(std::vector<double>(c.begin(), c.begin() + 5), ElementsAre(0, 0, 10, 5, 0));
       EXPECT_NEAR(c[5], kPi / 2, 1e-12);
     },
     {"<path d=\"M 10 0 A 10 5 0 0 1 6.123233996e-16 5\""}},
    {"FillArc: a pie slice with the centre",
     [](Kzv& k) { k.code(0x16).point(0, 0).point(10, 10).point(0, 32767).point(-32767, 0); },
     [](const kf::Scene& s) {
       const auto it = items(s.list);
       ASSERT_EQ(it.size(), 1u);
       EXPECT_EQ(it[0].flags, kf::kFill);
       EXPECT_THAT(opsOf(s.list, it[0]), ElementsAre(kf::kMove, kf::kLine, kf::kEllipse, kf::kClose));
       const auto c = coordsOf(s.list, it[0], 10);
       EXPECT_NEAR(c[8], kPi / 2, 1e-12);
       EXPECT_NEAR(c[9], kPi, 1e-12);
     },
     {"<path d=\"M 0 0 L 6.123233996e-16 10 A 10 10 0 0 1 -10 1.224646799e-15 Z\""}},
    {"Text: font, size, alignment, angle, colour",
     [](Kzv& k) {
       k.code(0x69).rgb(0x112233).code(0x6A).byte(KZV_FONT_SERIF).byte(KZV_FONT_BOLD_ITALIC).size(12);
       k.code(0x6B).byte(KZV_TEXT_TOPRIGHT).point(0, 32767).code(0x17).point(5, 6).text("Hé");
     },
     [](const kf::Scene& s) {
       const auto it = items(s.list);
       ASSERT_EQ(it.size(), 1u);
       EXPECT_EQ(it[0].kind, kf::kText);
       const kf::Text& t = s.list.texts.at(static_cast<size_t>(it[0].a));
       EXPECT_EQ(t.text, "Hé");
       EXPECT_EQ(t.family, "serif");
       EXPECT_TRUE(t.bold);
       EXPECT_TRUE(t.italic);
       EXPECT_EQ(t.align, "end");
       EXPECT_EQ(t.size, 12);
       EXPECT_DOUBLE_EQ(t.dy, 0.8 * 12);
       EXPECT_DOUBLE_EQ(t.angle, 90);
       EXPECT_EQ(t.x, 5);
       EXPECT_EQ(t.y, 6);
       EXPECT_EQ(t.color, "rgba(17,34,51,1)");
     },
     {"translate(5 6) scale(1 -1) rotate(-90)\" x=\"0\" y=\"9.6\" font-family=\"serif\" font-size=\"12\" "
      "font-weight=\"bold\" font-style=\"italic\" text-anchor=\"end\" fill=\"#112233\">H\xC3\xA9</text>"}},
    {"Mark: a hollow circle stroked 1/8 of its size",
     [](Kzv& k) { k.code(0x62).rgb(0x00FF00).code(0x63).byte(KZV_MARK_HOLLOW_CIRCLE).size(8).code(0x30).point(3, 4); },
     [](const kf::Scene& s) {
       const auto it = items(s.list);
       ASSERT_EQ(it.size(), 1u);
       EXPECT_EQ(it[0].flags, kf::kStroke);
       EXPECT_THAT(opsOf(s.list, it[0]), ElementsAre(kf::kEllipse, kf::kClose));
       EXPECT_THAT(coordsOf(s.list, it[0], 4), ElementsAre(3, 4, 3.5, 3.5));
       EXPECT_EQ(styleOf(s, it[0]).width, 1);
       EXPECT_EQ(styleOf(s, it[0]).stroke, "rgba(0,255,0,1)");
     },
     {"<circle cx=\"3\" cy=\"4\" r=\"3.5\" fill=\"none\" stroke=\"#00ff00\" stroke-width=\"1\"/>"}},
    {"Mark: a plus as two strokes",
     [](Kzv& k) { k.code(0x63).byte(KZV_MARK_PLUS).size(4).code(0x30).point(0, 0); },
     [](const kf::Scene& s) {
       const auto it = items(s.list);
       ASSERT_EQ(it.size(), 1u);
       EXPECT_THAT(opsOf(s.list, it[0]), ElementsAre(kf::kMove, kf::kLine, kf::kMove, kf::kLine));
       EXPECT_THAT(coordsOf(s.list, it[0], 8), ElementsAre(-2, 0, 2, 0, 0, -2, 0, 2));
       EXPECT_EQ(styleOf(s, it[0]).width, 0.5);
     },
     {"<path d=\"M -2 0 H 2 M 0 -2 V 2\" fill=\"none\" stroke=\"#000000\" stroke-width=\"0.5\"/>"}},
    {"Boxes, circles and ellipses",
     [](Kzv& k) {
       k.code(0x32).point(10, 10).point(-4, 3).code(0x36).point(1, 2).size(3).code(0x34).point(0, 0).point(-3, 2);
     },
     [](const kf::Scene& s) {
       const auto it = items(s.list);
       ASSERT_EQ(it.size(), 3u);
       EXPECT_THAT(opsOf(s.list, it[0]), ElementsAre(kf::kRect));
       EXPECT_THAT(coordsOf(s.list, it[0], 4), ElementsAre(6, 10, 4, 3));
       EXPECT_EQ(it[0].flags, kf::kStroke);
       EXPECT_THAT(opsOf(s.list, it[1]), ElementsAre(kf::kEllipse, kf::kClose));
       EXPECT_THAT(coordsOf(s.list, it[1], 6), ElementsAre(1, 2, 3, 3, 0, 2 * kPi));
       EXPECT_EQ(it[1].flags, kf::kFill);
       EXPECT_THAT(coordsOf(s.list, it[2], 4), ElementsAre(0, 0, 3, 2));
     },
     {"<rect x=\"6\" y=\"10\" width=\"4\" height=\"3\" fill=\"none\"", "<circle cx=\"1\" cy=\"2\" r=\"3\" fill=",
      "<ellipse cx=\"0\" cy=\"0\" rx=\"3\" ry=\"2\""}},
    {"Dashes as lengths; an empty pattern draws nothing",
     [](Kzv& k) {
       k.lineStyle(0, 0, 0, 2).code(0x60).u16(0xF0F0).polyline({{0, 0}, {9, 0}});
       k.code(0x60).u16(0).polyline({{0, 0}, {9, 0}});
     },
     [](const kf::Scene& s) {
       const auto it = items(s.list);
       ASSERT_EQ(it.size(), 2u);
       // Each bit is one line width, at least 1/256 of the box's side (100).
       EXPECT_THAT(styleOf(s, it[0]).dash, ElementsAre(8, 8, 8, 8));
       EXPECT_EQ(styleOf(s, it[1]).stroke, std::nullopt);
     },
     {"stroke-dasharray=\"8,8,8,8\"", "fill=\"none\" stroke=\"none\"/>"}},
    {"Arrows on open paths",
     [](Kzv& k) { k.lineStyle(0, KZV_FILLED_ARROW, KZV_OVAL_ARROW, 2).polyline({{0, 0}, {20, 0}}); },
     [](const kf::Scene& s) {
       const auto it = items(s.list);
       ASSERT_EQ(it.size(), 1u);
       const kf::Style& st = styleOf(s, it[0]);
       EXPECT_EQ(st.arrow_start, KZV_FILLED_ARROW);
       EXPECT_EQ(st.arrow_end, KZV_OVAL_ARROW);
       EXPECT_EQ(st.arrow_length, 10);  // 5 line widths, at least 1/100 of the side
     },
     {"markerWidth=\"20\"", "marker-start=\"url(#arrow", "marker-end=\"url(#arrow"}},
    {"Palette colours, gradient and texture fills",
     [](Kzv& k) {
       k.code(0x6C).byte(1).rgb(0xFF0000).rgb(0x00FF00).code(0x5D).byte(KZV_COLOR_INDEX8);
       k.code(0x64).byte(1).fillBox(0, 0, 1, 1);
       k.code(0x5D).byte(KZV_COLOR_RGB).code(0x65).point(-10, 0).rgb(0xFF0000).point(10, 0).rgb(0x0000FF);
       k.fillBox(0, 0, 2, 2);
       k.code(0x6D).u16(1).u16(2).rgb(0x808080).rgb(0x102030).code(0x66).point(5, 5).size(0).fillBox(0, 0, 3, 3);
     },
     [](const kf::Scene& s) {
       const auto it = items(s.list);
       ASSERT_EQ(it.size(), 3u);
       EXPECT_EQ(styleOf(s, it[0]).fill, "rgba(0,255,0,1)");
       ASSERT_EQ(s.paints.size(), 2u);
       EXPECT_EQ(styleOf(s, it[1]).paint, 0);
       EXPECT_EQ(s.paints[0].type, "linear");
       EXPECT_EQ(s.paints[0].x0, -10);
       EXPECT_EQ(s.paints[0].color1, "rgba(0,0,255,1)");
       EXPECT_EQ(styleOf(s, it[2]).paint, 1);
       EXPECT_EQ(s.paints[1].type, "texture");
       EXPECT_EQ(s.paints[1].image, 0);
       EXPECT_EQ(s.paints[1].w, 1);  // one pixel per file unit
       EXPECT_EQ(s.paints[1].h, 2);
     },
     {"<rect x=\"0\" y=\"0\" width=\"1\" height=\"1\" fill=\"#00ff00\"", "fill=\"url(#gradient",
      "fill=\"url(#texture"}},
    {"Images: whole, part, and a placeholder for a bad source rectangle",
     [](Kzv& k) {
       k.code(0x6D).u16(2).u16(1).rgb(0xFF0000).rgb(0x0000FF);
       k.code(0x3A).size(0).point(0, 0).point(4, 2);
       k.code(0x68).byte(KZV_STRETCH_BILINEAR).code(0x19).size(0).point(1, 0).point(2, 1).point(10, 10).point(2, 2);
       k.code(0x19).size(0).point(1, 0).point(1, 1).point(20, 20).point(2, 2);
     },
     [](const kf::Scene& s) {
       ASSERT_EQ(s.images.size(), 1u);
       EXPECT_THAT(s.images[0].rgba, ElementsAre(255, 0, 0, 255, 0, 0, 255, 255));
       const auto it = items(s.list);
       ASSERT_EQ(it.size(), 3u);
       const auto& p = s.list.images;
       EXPECT_EQ(p[0].image, 0);
       EXPECT_EQ(p[0].sw, 2);
       EXPECT_FALSE(p[0].smooth);
       EXPECT_EQ(p[1].sx, 1);
       EXPECT_EQ(p[1].sy, 0);  // from the top row
       EXPECT_EQ(p[1].sw, 1);
       EXPECT_TRUE(p[1].smooth);
       EXPECT_EQ(p[2].image, -1);
       EXPECT_EQ(p[2].x, 20);
     },
     {"<use xlink:href=\"#image0n\" transform=\"matrix(2 0 0 -2 0 2)\"/>", "viewBox=\"1 0 1 1\"",
      "<rect class=\"image-placeholder\" x=\"20\" y=\"20\""}},
    {"Shapes placed, stamped and repeated",
     [](Kzv& k) {
       k.code(0x6F).point(2, 1).fillBox(-2, -1, 4, 2).code(0x70);
       k.code(0x18).size(0).point(10, 10).point(0, 32767).point(4, 1);  // twice as wide, turned 90 degrees
       k.code(0x38).size(0).point(20, 0).code(0x39).point(30, 0);
     },
     [](const kf::Scene& s) {
       ASSERT_EQ(s.shapes.size(), 1u);
       ASSERT_TRUE(s.shapes[0]);
       EXPECT_EQ(items(s.shapes[0]->list).size(), 1u);
       EXPECT_EQ(items(s.shapes[0]->list)[0].layer, -1);
       const auto it = items(s.list);
       ASSERT_EQ(it.size(), 3u);
       ASSERT_EQ(s.list.uses.size(), 3u);
       const double* m = s.list.uses[0].matrix;
       EXPECT_NEAR(m[0], 0, 1e-12);
       EXPECT_NEAR(m[1], 2, 1e-12);
       EXPECT_NEAR(m[2], -1, 1e-12);
       EXPECT_NEAR(m[3], 0, 1e-12);
       EXPECT_EQ(m[4], 10);
       EXPECT_THAT(s.list.uses[1].matrix, ElementsAre(1, 0, 0, 1, 20, 0));
       EXPECT_THAT(s.list.uses[2].matrix, ElementsAre(1, 0, 0, 1, 30, 0));
     },
     {"<symbol id=\"shape0\"", "transform=\"translate(10 10) rotate(90) scale(2 1)\"",
      "transform=\"translate(20 0)\"", "transform=\"translate(30 0)\""}},
    {"Edges forwards and reversed, a face with a hole",
     [](Kzv& k) {
       k.setEdge({{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}).setEdge({{2, 2}, {4, 2}, {4, 4}, {2, 2}});
       k.setFace({2}, {}).setFace({1}, {0});
       k.code(0x3D).sid(-2).code(0x3F).size(1);
     },
     [](const kf::Scene& s) {
       const auto it = items(s.list);
       ASSERT_EQ(it.size(), 2u);
       EXPECT_THAT(coordsOf(s.list, it[0], 8), ElementsAre(2, 2, 4, 4, 4, 2, 2, 2));
       EXPECT_EQ(it[1].flags, kf::kFill | kf::kEvenOdd);
       const auto ops = opsOf(s.list, it[1]);
       EXPECT_EQ(std::count(ops.begin(), ops.end(), kf::kMove), 2);  // the face's ring and its hole
       EXPECT_EQ(std::count(ops.begin(), ops.end(), kf::kClose), 2);
     },
     {"<path d=\"M 2 2 L 4 4 L 4 2 L 2 2\"", "fill-rule=\"evenodd\""}},
    {"Blend modes that leave the canvas unchanged are hidden",
     [](Kzv& k) { k.code(0x5E).byte(KZV_BLEND_DEST_OVER_SOURCE).fillBox(0, 0, 1, 1); },
     [](const kf::Scene& s) { EXPECT_EQ(styleOf(s, items(s.list).at(0)).blend, "hidden"); },
     {"opacity=\"0\""}},
};

INSTANTIATE_TEST_SUITE_P(Records, SceneOfRecord, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p && *p != ':'; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
                           return n + std::to_string(info.index);
                         });

TEST(Scene, HeaderLayersObjectsWorldCrsAndAttributes) {
  namespace ka = kzv::attributes;
  const std::vector<ka::Field> fields = {{"pop", ka::FieldType::Integer64}, {"name", ka::FieldType::String},
                                         {"when", ka::FieldType::Date}};
  const std::vector<ka::Value> values = {int64_t{42}, std::string("Örebro"),
                                         ka::DateTime{2024, 5, 1, 0, 0, 0.0, 0}};
  Kzv k(0x102030);
  k.code(0x00).text("crs").text("EPSG:3857").code(0x00).text("world").text("0 1000 0 1000");
  k.layer("towns").code(0x00).text("fields").text(ka::encodeSchema(fields));
  k.code(0x02).text("first").code(0x00).text("values").text(ka::encodeValues(fields, values));
  k.fillBox(1, 2, 3, 4).code(0x02).text("");
  k.fillBox(40, 40, 1, 1);
  k.layer("hidden", false).code(0x02).text("second").polyline({{-5, -5}, {5, 0}});
  const kf::Scene s = kf::decodeScene(k.bytes());
  EXPECT_THAT(s.box, ElementsAre(-50, -50, 50, 50));
  ASSERT_TRUE(s.size_mm);
  EXPECT_EQ(s.size_mm->first, 100);
  ASSERT_TRUE(s.background);
  EXPECT_EQ(s.background->g, 0x20);
  ASSERT_TRUE(s.world);
  EXPECT_EQ(s.world->xmax, 1000);
  EXPECT_EQ(s.crs, "EPSG:3857");
  ASSERT_EQ(s.layers.size(), 2u);
  EXPECT_TRUE(s.layers[0].visible);
  EXPECT_FALSE(s.layers[1].visible);
  EXPECT_EQ(s.layers[1].name, "hidden");
  ASSERT_EQ(s.objects.size(), 2u);
  EXPECT_EQ(s.objects[0].name, "first");
  EXPECT_EQ(s.objects[0].layer, 0);
  EXPECT_THAT(s.objects[0].bbox, ElementsAre(1, 2, 4, 6));
  ASSERT_TRUE(s.objects[0].has_attributes);
  ASSERT_EQ(s.objects[0].attributes.size(), 3u);
  EXPECT_EQ(s.objects[0].attributes[0].first, "pop");
  EXPECT_EQ(s.objects[0].attributes[0].second.number, 42);
  EXPECT_EQ(s.objects[0].attributes[1].second.text, "Örebro");
  EXPECT_EQ(s.objects[0].attributes[2].second.text, "2024-05-01");
  EXPECT_EQ(s.objects[1].layer, 1);
  EXPECT_FALSE(s.objects[1].has_attributes);
  const auto it = items(s.list);
  ASSERT_EQ(it.size(), 3u);
  EXPECT_EQ(it[0].object, 0);
  EXPECT_EQ(it[1].object, -1);  // after the object ended
  EXPECT_EQ(it[2].object, 1);
  EXPECT_EQ(it[2].layer, 1);
  // The SVG shows the same layers and objects.
  const std::string svg = k.svg();
  EXPECT_THAT(svg, HasSubstr("<g class=\"layer\" id=\"layer1\" display=\"none\">\n<title>hidden</title>"));
  EXPECT_THAT(svg, HasSubstr("<g class=\"object\">\n<title>first</title>"));
}

TEST(Scene, NoBackgroundRecordLeavesItTransparent) {
  Kzv k;
  k.code(0x00).text("background").text("none").layer("L");
  EXPECT_FALSE(kf::decodeScene(k.bytes()).background);
  EXPECT_THAT(k.svg(), ::testing::Not(HasSubstr("class=\"background\"")));
}

// Placements are charged by what they make a viewer draw: shapes that place
// shapes that place shapes cannot make a small file a huge scene.
TEST(Scene, NestedPlacementsAreChargedToTheFilesBudget) {
  Kzv k;
  k.code(0x6F).point(1, 1).fillBox(0, 0, 1, 1).code(0x70);
  for (int s = 1; s < 12; ++s) {
    k.code(0x6F).point(1, 1);
    for (int i = 0; i < 16; ++i) k.code(0x38).size(uint32_t(s - 1)).point(i, 0);
    k.code(0x70);
  }
  k.layer("L").code(0x38).size(11).point(0, 0);
  EXPECT_THROW(kf::decodeScene(k.bytes()), kzv::decode::DecodeError);
}

TEST(Scene, JsonNamesTheFieldsOfTheContract) {
  Kzv k;
  k.layer("L").code(0x02).text("o").polyline({{0, 0}, {1, 1}});
  const std::string json = kf::toJson(kf::decodeScene(k.bytes()));
  for (const char* key : {"\"version\":1", "\"box\":[-50,-50,50,50]", "\"layers\":[{\"name\":\"L\",\"visible\":true}]",
                          "\"objects\":[{\"name\":\"o\",\"layer\":0,\"attributes\":null,\"bbox\":[0,0,1,1]}]",
                          "\"items\":{\"type\":\"Int32Array\",\"base64\":", "\"stats\":{\"records\":"})
    EXPECT_THAT(json, HasSubstr(key));
}

}  // namespace
