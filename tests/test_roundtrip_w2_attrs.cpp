// Drawing attributes written through the public interface and read back by
// the independent decoder: what the getters report must be what a reader of
// the file takes from it, colours in every colour size, fills with their
// coordinates, line weights and font sizes in file units.
#include "definitions_test_util.h"

#include "kzvdecode/kzvdecode.hpp"

#include <string>
#include <vector>

using namespace kzvtest;
namespace dec = kzv::decode;

namespace {

dec::Drawing decodeStrict(const std::string& path) {
  dec::Options opt;
  opt.strict = true;
  return dec::decodeFile(path, opt);
}

std::vector<const dec::Record*> recordsOf(const dec::Drawing& d, dec::Kind kind) {
  std::vector<const dec::Record*> out;
  for (const dec::Record& r : d.records)
    if (r.kind == kind) out.push_back(&r);
  return out;
}

// A world point of FL's window in file units, as a reader sees it, back in
// world units through the file's mapping.
dec::Point toWorld(KZV_File* fl, dec::Point p) {
  kzvw::kzv2world(fl, &p.x, &p.y);
  return p;
}

// What a getter reports against what a reader reads, in world units. In a
// raw file fractions are written as single floats while the state keeps the
// doubles, so there the two agree to single precision.
void expectSame(double read, double reported, bool raw) {
  if (raw)
    EXPECT_FLOAT_EQ(static_cast<float>(read), static_cast<float>(reported));
  else
    EXPECT_EQ(read, reported);
}

struct ColourCase {
  uint8_t mode;
  bool own_palette;  // else the default palette: white, black
  KZV_Color color;
};

const ColourCase kColours[] = {
    {KZV_COLOR_INDEX1, true, 1},         {KZV_COLOR_INDEX1, false, 0},
    {KZV_COLOR_INDEX8, true, 2},         {KZV_COLOR_INDEX8, false, 0},
    {KZV_COLOR_INDEX8, false, 1},        {KZV_COLOR_GRAY8, true, 0xAB},
    {KZV_COLOR_GRAY12, true, 0xABC},     {KZV_COLOR_GRAY16, true, 0xFEDC},
    {KZV_COLOR_GA, true, 0x12345678},    {KZV_COLOR_RGB, true, 0x00ABCDEF},
    {KZV_COLOR_RGBA, true, 0x89ABCDEF},
};

}  // namespace

// The four colour getters report what the reader resolves: the colour as
// written, or at the index sizes the palette entry with the palette's size.
TEST(RoundtripAttrs, ColourGettersReportWhatAReaderUses) {
  int n = 0;
  for (const ColourCase& c : kColours) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.color));
    ScratchFile f(FileSetup{}, std::to_string(n++).c_str());
    KZV_File* fl = f.fl();
    ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 1), 0);
    if (c.own_palette) {
      ASSERT_EQ(KZV_setColorSize(fl, KZV_COLOR_GRAY16), 0);
      const KZV_Color grays[] = {0x1111, 0x2222, 0x3333};
      ASSERT_EQ(KZV_setPalette(fl, 3, grays), 0);
    }
    ASSERT_EQ(KZV_setColorSize(fl, c.mode), 0);
    ASSERT_EQ(KZV_setLineColor(fl, c.color), 0);
    ASSERT_EQ(KZV_setMarkColor(fl, c.color), 0);
    ASSERT_EQ(KZV_setFillColor(fl, c.color), 0);
    ASSERT_EQ(KZV_setTextColor(fl, c.color), 0);
    using Getter = void (*)(const KZV_File*, KZV_Color*, uint8_t*);
    const Getter getters[] = {KZV_getLineColor, KZV_getMarkColor, KZV_getFillColor,
                              KZV_getTextColor};
    std::vector<dec::Color> reported;
    for (Getter get : getters) {
      dec::Color got;
      get(fl, &got.value, &got.size);
      reported.push_back(got);
    }
    int32_t length = 0;
    KZV_Color entries[256] = {};
    uint8_t palette_size = 0;
    KZV_getPalette(fl, &length, entries, &palette_size);
    f.close();

    const dec::Drawing d = decodeStrict(f.path());
    std::vector<dec::Color> resolved;
    for (const dec::Record& r : d.records)
      if (std::holds_alternative<dec::SolidColor>(r.body))
        resolved.push_back(r.as<dec::SolidColor>().resolved);
    EXPECT_EQ(reported, resolved);
    ASSERT_EQ(resolved.size(), 4u);
    EXPECT_EQ(resolved[0].size, c.mode < KZV_COLOR_GRAY8 ? palette_size : c.mode);

    // The palette as the reader holds it.
    std::vector<dec::Color> expected_palette;
    for (int32_t i = 0; i < length; ++i) expected_palette.push_back({entries[i], palette_size});
    const auto palettes = recordsOf(d, dec::Kind::SetPalette);
    if (c.own_palette) {
      ASSERT_EQ(palettes.size(), 1u);
      EXPECT_EQ(palettes[0]->as<dec::SetPalette>().palette, expected_palette);
    } else {
      EXPECT_EQ(length, 2);
      EXPECT_EQ(entries[0], 0x00FFFFFFu);
      EXPECT_EQ(entries[1], 0u);
      EXPECT_EQ(palette_size, KZV_COLOR_RGB);
    }
  }
}

// The three fills with coordinates: the getters report in world units what
// the records hold in file units, for a quantized and a raw file.
TEST(RoundtripAttrs, FillGettersReportTheFileCoordinates) {
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "quantized");
    FileSetup setup;
    setup.raw = raw;
    ScratchFile f(setup, raw ? "raw" : "quantized");
    KZV_File* fl = f.fl();
    const KZV_Color white[] = {0xFFFFFF};
    uint32_t image = 9;
    ASSERT_EQ(KZV_setImage(fl, 1, 1, white, &image), 0);
    ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 1), 0);

    ASSERT_EQ(KZV_setGradientFill(fl, 1.3, -2.7, 0x112233, 77.7, 0.01, 0x445566), 0);
    double g[4] = {};
    KZV_Color c1 = 0, c2 = 0;
    uint8_t gsize = 0;
    KZV_getGradientFill(fl, &g[0], &g[1], &c1, &g[2], &g[3], &c2, &gsize);

    ASSERT_EQ(KZV_setTextureFill(fl, -33.3, 44.4, image), 0);
    double t[2] = {};
    uint32_t tid = 9;
    KZV_getTextureFill(fl, &t[0], &t[1], &tid);

    // The second rectangle is too narrow to survive rounding.
    double s[2][4] = {};
    uint32_t sid = 9;
    ASSERT_EQ(KZV_setStretchedTextureFill(fl, -10.2, 5.5, 20.6, 0.7, image), 0);
    KZV_getStretchedTextureFill(fl, &s[0][0], &s[0][1], &s[0][2], &s[0][3], &sid);
    ASSERT_EQ(KZV_setStretchedTextureFill(fl, 2.5, 2.5, 0.01, 2, image), 0);
    KZV_getStretchedTextureFill(fl, &s[1][0], &s[1][1], &s[1][2], &s[1][3], &sid);
    expectNoError(fl);

    // The world window and scale outlive the handle only in these copies.
    KZV_File view;
    view.world = fl->world;
    view.kzv = fl->kzv;
    f.close();
    const dec::Drawing d = decodeStrict(f.path());

    const auto grads = recordsOf(d, dec::Kind::SetGradientFill);
    ASSERT_EQ(grads.size(), 1u);
    const auto& gr = grads[0]->as<dec::SetGradientFill>();
    const dec::Point p0 = toWorld(&view, gr.p0);
    const dec::Point p1 = toWorld(&view, gr.p1);
    expectSame(p0.x, g[0], raw);
    expectSame(p0.y, g[1], raw);
    expectSame(p1.x, g[2], raw);
    expectSame(p1.y, g[3], raw);
    EXPECT_EQ(gr.c0, (dec::Color{c1, gsize}));
    EXPECT_EQ(gr.c1, (dec::Color{c2, gsize}));
    if (!raw) {
      EXPECT_EQ(gr.p1, (dec::Point{1591, 0}));  // 77.7 x 20.48 = 1591.3; 0.2 rounds away
    }

    const auto tex = recordsOf(d, dec::Kind::SetTextureFill);
    ASSERT_EQ(tex.size(), 1u);
    const dec::Point tl = toWorld(&view, tex[0]->as<dec::SetTextureFill>().ll);
    expectSame(tl.x, t[0], raw);
    expectSame(tl.y, t[1], raw);
    EXPECT_EQ(tex[0]->as<dec::SetTextureFill>().image_id, tid);

    const auto str = recordsOf(d, dec::Kind::SetStretchedTextureFill);
    ASSERT_EQ(str.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const auto& r = str[i]->as<dec::SetStretchedTextureFill>();
      const dec::Point ll = toWorld(&view, r.ll);
      const dec::Point ur = toWorld(&view, dec::Point{r.ll.x + r.extent.x, r.ll.y + r.extent.y});
      expectSame(ll.x, s[i][0], raw);
      expectSame(ll.y, s[i][1], raw);
      // An unrounded extent may be written as a single float.
      EXPECT_NEAR(ur.x - ll.x, s[i][2], 1e-6);
      EXPECT_NEAR(ur.y - ll.y, s[i][3], 1e-6);
      EXPECT_GT(r.extent.x, 0.0);
      EXPECT_GT(r.extent.y, 0.0);
    }
    if (!raw) {
      // Quantized: whole file units, except the extent kept unrounded.
      EXPECT_EQ(str[0]->as<dec::SetStretchedTextureFill>().extent, (dec::Point{422, 14}));
      // 2.5 is 51.2 file units, rounded to 51; 2.51 is 51.4048, which
      // rounds to 51 as well.
      EXPECT_EQ(str[1]->as<dec::SetStretchedTextureFill>().ll, (dec::Point{51, 51}));
      EXPECT_NEAR(str[1]->as<dec::SetStretchedTextureFill>().extent.x, 0.4048, 1e-5);
      EXPECT_NEAR(str[1]->as<dec::SetStretchedTextureFill>().extent.y, 41.16, 1e-5);
    }
  }
}

// Line weights and font sizes are written in file units; the getters report
// what the file holds, with a weight too wide for a byte held at 255.
TEST(RoundtripAttrs, WeightsAndFontSizesInFileUnits) {
  struct Case {
    double half_width;  // world window -h..h over 4000 file units
    uint8_t weight;
    uint32_t font;
    uint8_t weight_read;
    uint32_t font_read;
  };
  const Case cases[] = {
      {20, 3, 30, 255, 3000},   // scale 100
      {20, 2, 1, 200, 100},     // scale 100
      {200, 3, 30, 30, 300},    // scale 10
      {4000, 3, 7, 1, 3},       // scale 0.5
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    FileSetup setup;
    setup.xmin = setup.ymin = -c.half_width;
    setup.xmax = setup.ymax = c.half_width;
    setup.res = 4000;
    ScratchFile f(setup, std::to_string(n++).c_str());
    KZV_File* fl = f.fl();
    ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 1), 0);
    ASSERT_EQ(KZV_setLineStyle(fl, KZV_JOINT_ROUND, KZV_FILLED_ARROW, KZV_NO_ARROW, c.weight), 0);
    ASSERT_EQ(KZV_setFont(fl, KZV_FONT_SERIF, KZV_FONT_ITALIC, c.font), 0);
    uint8_t weight = 0, face = 0, style = 0, size = 0;
    KZV_getLineStyle(fl, nullptr, nullptr, nullptr, &weight);
    KZV_getFont(fl, &face, &style, &size);
    f.close();

    const dec::Drawing d = decodeStrict(f.path());
    const auto styles = recordsOf(d, dec::Kind::SetLineStyle);
    const auto fonts = recordsOf(d, dec::Kind::SetFont);
    ASSERT_EQ(styles.size(), 1u);
    ASSERT_EQ(fonts.size(), 1u);
    EXPECT_EQ(styles[0]->as<dec::SetLineStyle>().weight, c.weight_read);
    EXPECT_EQ(styles[0]->as<dec::SetLineStyle>().joint, KZV_JOINT_ROUND);
    EXPECT_EQ(styles[0]->as<dec::SetLineStyle>().begin, KZV_FILLED_ARROW);
    EXPECT_EQ(weight, c.weight_read);
    EXPECT_EQ(fonts[0]->as<dec::SetFont>().size, c.font_read);
    EXPECT_EQ(size, c.font_read & 0xFF);  // the getter's slot holds 8 bits
    EXPECT_EQ(face, fonts[0]->as<dec::SetFont>().typeface);
    EXPECT_EQ(style, fonts[0]->as<dec::SetFont>().style);
  }
}

// Inside a shape definition the attributes are the main stream's: set there,
// they are read in the definition, and the layer around it keeps its own.
TEST(RoundtripAttrs, AttributesInsideAShapeBelongToTheMainStream) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 1), 0);
  ASSERT_EQ(KZV_setLineDashes(fl, 0x0F0F), 0);
  uint32_t id = 9;
  ASSERT_EQ(KZV_beginSetShape(fl, 5, 5, &id), 0);
  EXPECT_EQ(KZV_getLineDashes(fl), 0xFFFF);  // the main stream's default
  ASSERT_EQ(KZV_setLineDashes(fl, 0xAAAA), 0);
  ASSERT_EQ(KZV_line(fl, 0, 0, 1, 1), 0);
  ASSERT_EQ(KZV_endSetShape(fl), 0);
  EXPECT_EQ(KZV_getLineDashes(fl), 0x0F0F);
  ASSERT_EQ(KZV_stampShape(fl, id, 0, 0), 0);
  f.close();

  const dec::Drawing d = decodeStrict(f.path());
  // Dash records of the main stream (before the first layer record) and of
  // the layer stream.
  bool inShape = false;
  bool inLayer = false;
  std::vector<uint16_t> main, layer;
  for (const dec::Record& r : d.records) {
    if (r.kind == dec::Kind::BeginSetShape) inShape = true;
    if (r.kind == dec::Kind::EndSetShape) inShape = false;
    if (r.kind == dec::Kind::Layer) inLayer = true;
    if (r.kind == dec::Kind::SetLineDashes)
      (inLayer ? layer : main).push_back(r.as<dec::SetLineDashes>().dashes);
    if (r.kind == dec::Kind::Line) {
      EXPECT_TRUE(inShape);
    }
  }
  EXPECT_EQ(main, std::vector<uint16_t>{0xAAAA});
  EXPECT_EQ(layer, std::vector<uint16_t>{0x0F0F});
}

// A reader enters the layer stream with whatever palette the main stream
// left in force, while the writer checks and reports the colours drawn before
// the first layer against the default palette (white, black). A palette set
// inside a shape, or handed over by an indexed image, must not reach them:
// the main stream gives the default palette back at its end.
TEST(RoundtripAttrs, DrawingBeforeTheFirstLayerIgnoresAShapesPalette) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  uint32_t id = 9;
  ASSERT_EQ(KZV_beginSetShape(fl, 10, 10, &id), 0);
  const KZV_Color red[] = {0xFF0000};
  ASSERT_EQ(KZV_setPalette(fl, 1, red), 0);
  ASSERT_EQ(KZV_endSetShape(fl), 0);
  ASSERT_EQ(KZV_setColorSize(fl, KZV_COLOR_INDEX8), 0);
  ASSERT_EQ(KZV_setLineColor(fl, 1), 0);  // entry 1 of the default palette
  dec::Color reported;
  KZV_getLineColor(fl, &reported.value, &reported.size);
  EXPECT_EQ(reported, (dec::Color{0x000000, KZV_COLOR_RGB}));
  f.close();

  dec::Drawing d;
  ASSERT_NO_THROW(d = decodeStrict(f.path()));
  const auto colours = recordsOf(d, dec::Kind::SetLineColor);
  ASSERT_EQ(colours.size(), 1u);
  EXPECT_EQ(colours[0]->as<dec::SolidColor>().resolved, reported);
}

// An index palette selects from the palette in force: here it swaps the
// default entries, and the image hands the swapped palette over to the main
// stream, which a reader would carry into the layer stream and swap back with
// the same record.
TEST(RoundtripAttrs, DrawingBeforeTheFirstLayerIgnoresAnImagesPalette) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  ASSERT_EQ(KZV_setColorSize(fl, KZV_COLOR_INDEX8), 0);
  const KZV_Color swap[] = {1, 0};
  ASSERT_EQ(KZV_setPalette(fl, 2, swap), 0);
  const KZV_Color pixel[] = {0};
  uint32_t image = 9;
  ASSERT_EQ(KZV_setImage(fl, 1, 1, pixel, &image), 0);
  ASSERT_EQ(KZV_setLineColor(fl, 0), 0);
  dec::Color reported;
  KZV_getLineColor(fl, &reported.value, &reported.size);
  EXPECT_EQ(reported, (dec::Color{0x000000, KZV_COLOR_RGB}));
  f.close();

  dec::Drawing d;
  ASSERT_NO_THROW(d = decodeStrict(f.path()));
  const auto colours = recordsOf(d, dec::Kind::SetLineColor);
  ASSERT_EQ(colours.size(), 1u);
  EXPECT_EQ(colours[0]->as<dec::SolidColor>().resolved, reported);
}
