// Drawing attributes through the public interface into real files: every
// setter's record, what every getter reports, the colours in every colour
// size, the unit conversions of line weights and font sizes, and the fills
// with coordinates.
#include "definitions_test_util.h"

#include <string>

using namespace kzvtest;

namespace {

// With the resolution 4000 the world windows -20..20, -200..200 and
// -4000..4000 give the exact scales 100, 10 and 0.5.
FileSetup scaled(double half_width) {
  FileSetup s;
  s.xmin = s.ymin = -half_width;
  s.xmax = s.ymax = half_width;
  s.res = 4000;
  return s;
}

// kzv2world of the file coordinate 20 with the default options.
constexpr double kWorld20 = 0.9765625;

}  // namespace

TEST(WriterAttrs, FillSwitch) {
  ScratchFile f;
  EXPECT_EQ(KZV_getFill(f.fl()), 0);
  EXPECT_EQ(KZV_setFill(f.fl(), 5), 0);
  EXPECT_EQ(KZV_getFill(f.fl()), 1);
  EXPECT_EQ(KZV_setFill(f.fl(), 0), 1);
  EXPECT_EQ(KZV_getFill(f.fl()), 0);
  EXPECT_EQ(f.closeAndBody(), body(""));  // writes nothing
}

TEST(WriterAttrs, EveryCallWritesItsRecord) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  ASSERT_EQ(KZV_setLineColor(fl, 0x123456), 0);  // before any layer: layer stream
  ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 0), 0);
  KZV_Color color = 1;
  uint8_t size = 0;
  KZV_getLineColor(fl, &color, &size);
  EXPECT_EQ(color, 0u);  // the layer reset the attributes
  EXPECT_EQ(size, KZV_COLOR_RGB);
  ASSERT_EQ(KZV_setLineColor(fl, 0x123456), 0);
  ASSERT_EQ(KZV_setLineColor(fl, 0x123456), 0);  // no comparison with the value in force
  EXPECT_EQ(f.closeAndBody(), body("", "5F 12 34 56 01 80 01 4C 5F 12 34 56 5F 12 34 56"));
}

TEST(WriterAttrs, PlainPairs) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  ASSERT_EQ(KZV_setBlendMode(fl, KZV_BLEND_DEST_HELD_SOURCE), 0);
  EXPECT_EQ(KZV_getBlendMode(fl), KZV_BLEND_DEST_HELD_SOURCE);
  ASSERT_EQ(KZV_setLineDashes(fl, 0xF0F0), 0);
  EXPECT_EQ(KZV_getLineDashes(fl), 0xF0F0);
  ASSERT_EQ(KZV_setMarkStyle(fl, KZV_MARK_HOLLOW_DIAMOND, 300), 0);
  int32_t type = -1;
  uint32_t msize = 0;
  KZV_getMarkStyle(fl, &type, &msize);
  EXPECT_EQ(type, KZV_MARK_HOLLOW_DIAMOND);
  EXPECT_EQ(msize, 300u);
  ASSERT_EQ(KZV_setImageStretchMode(fl, KZV_STRETCH_BILINEAR), 0);
  EXPECT_EQ(KZV_getImageStretchMode(fl), KZV_STRETCH_BILINEAR);
  ASSERT_EQ(KZV_setTextAlignment(fl, KZV_TEXT_BASERIGHT, 90), 0);
  uint8_t alignment = 0;
  double direction = 0;
  KZV_getTextAlignment(fl, &alignment, &direction);
  EXPECT_EQ(alignment, KZV_TEXT_BASERIGHT);
  EXPECT_EQ(direction, 90.0);
  ASSERT_EQ(KZV_setColorSize(fl, KZV_COLOR_GRAY16), 0);
  EXPECT_EQ(KZV_getColorSize(fl), KZV_COLOR_GRAY16);
  // Null out-parameters are skipped.
  KZV_getMarkStyle(fl, nullptr, nullptr);
  KZV_getTextAlignment(fl, nullptr, nullptr);
  KZV_getLineColor(fl, nullptr, nullptr);
  expectNoError(fl);
  // The direction 90 degrees at point size 32 is the vector (0, 32767).
  EXPECT_EQ(f.closeAndBody(),
            body("", "5E 07 60 F0 F0 63 08 81 2C 68 01 6B 0B 00 00 7F FF 5D 04"));
}

TEST(WriterAttrs, RecordWriterChecksAreReported) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  struct Case {
    int (*call)(KZV_File*);
    const char* message;
  };
  // The enumerations that the interface takes as 32-bit integers must not
  // wrap onto a valid byte: 256 is no mark style, joint or decoration, and
  // neither is -1.
  const Case cases[] = {
      {[](KZV_File* x) { return int{KZV_setBlendMode(x, 8)}; }, "Invalid blend mode"},
      {[](KZV_File* x) { return int{KZV_setImageStretchMode(x, 2)}; }, "Invalid image stretch mode"},
      {[](KZV_File* x) { return int{KZV_setTextAlignment(x, 12, 0)}; },
       "Invalid text alignment reference point"},
      {[](KZV_File* x) { return int{KZV_setMarkStyle(x, 9, 1)}; }, "Invalid mark style"},
      {[](KZV_File* x) { return int{KZV_setMarkStyle(x, 256, 1)}; }, "Invalid mark style"},
      {[](KZV_File* x) { return int{KZV_setMarkStyle(x, -1, 1)}; }, "Invalid mark style"},
      {[](KZV_File* x) { return int{KZV_setLineStyle(x, 4, 0, 0, 1)}; }, "Invalid line joint style"},
      {[](KZV_File* x) { return int{KZV_setLineStyle(x, 256, 0, 0, 1)}; },
       "Invalid line joint style"},
      {[](KZV_File* x) { return int{KZV_setLineStyle(x, 0, 257, 0, 1)}; },
       "Invalid line begin decoration style"},
      {[](KZV_File* x) { return int{KZV_setLineStyle(x, 0, 0, -256, 1)}; },
       "Invalid line end decoration style"},
      {[](KZV_File* x) { return int{KZV_setFont(x, 0, 4, 1)}; }, "Invalid font style"},
      {[](KZV_File* x) { return int{KZV_setColorSize(x, 8)}; }, "Invalid color size"},
      {[](KZV_File* x) { return int{KZV_setFont(x, 4, 0, 1)}; }, "Invalid font typeface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    KZVE_clearContext(fl->error.get());
    EXPECT_EQ(c.call(fl), -1);
    expectError(fl, KZV_ERR_PARAM, c.message);
  }
  EXPECT_EQ(KZV_setLineColor(fl, 0x01000000), -1);
  expectError(fl, KZV_ERR_LIMITS, "Color KZV type invalid for current color size");
  EXPECT_EQ(f.closeAndBody(), body(""));
}

// One valid colour per colour size, its bytes (bit-packed ones completed with
// zero bits by the next record), and what the getters report: the palette
// entry and the palette's colour size for the index sizes.
struct ColorCase {
  uint8_t mode;
  KZV_Color color;
  const char* bytes;
  KZV_Color reported;
  uint8_t reported_size;
};

const ColorCase kColorCases[] = {
    {KZV_COLOR_INDEX1, 1, "80", 0x445566, KZV_COLOR_RGB},
    {KZV_COLOR_INDEX8, 0, "00", 0x112233, KZV_COLOR_RGB},
    {KZV_COLOR_GRAY8, 0xAB, "AB", 0xAB, KZV_COLOR_GRAY8},
    {KZV_COLOR_GRAY12, 0xABC, "AB C0", 0xABC, KZV_COLOR_GRAY12},
    {KZV_COLOR_GRAY16, 0x1234, "12 34", 0x1234, KZV_COLOR_GRAY16},
    {KZV_COLOR_GA, 0xAAAABBBB, "AA AA BB BB", 0xAAAABBBB, KZV_COLOR_GA},
    {KZV_COLOR_RGB, 0x123456, "12 34 56", 0x123456, KZV_COLOR_RGB},
    {KZV_COLOR_RGBA, 0x12345678, "12 34 56 78", 0x12345678, KZV_COLOR_RGBA},
};

TEST(WriterAttrs, ColourPairsInEveryColourSize) {
  for (const ColorCase& c : kColorCases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    ScratchFile f(FileSetup{}, std::to_string(c.mode).c_str());
    KZV_File* fl = f.fl();
    const KZV_Color palette[] = {0x112233, 0x445566};
    ASSERT_EQ(KZV_setPalette(fl, 2, palette), 0);
    ASSERT_EQ(KZV_setColorSize(fl, c.mode), 0);
    EXPECT_EQ(KZV_getColorSize(fl), c.mode);
    ASSERT_EQ(KZV_setLineColor(fl, c.color), 0);
    ASSERT_EQ(KZV_setMarkColor(fl, c.color), 0);
    ASSERT_EQ(KZV_setFillColor(fl, c.color), 0);
    ASSERT_EQ(KZV_setTextColor(fl, c.color), 0);

    using Getter = void (*)(const KZV_File*, KZV_Color*, uint8_t*);
    const Getter getters[] = {KZV_getLineColor, KZV_getMarkColor, KZV_getFillColor,
                              KZV_getTextColor};
    for (Getter get : getters) {
      KZV_Color color = 0xDEADBEEF;
      uint8_t size = 99;
      get(fl, &color, &size);
      EXPECT_EQ(color, c.reported);
      EXPECT_EQ(size, c.reported_size);
    }
    const std::string v = c.bytes;
    char mode[3];
    std::snprintf(mode, sizeof mode, "%02X", c.mode);
    EXPECT_EQ(f.closeAndBody(),
              body("", "6C 01 11 22 33 44 55 66 5D " + std::string(mode) + " 5F " + v + " 62 " +
                           v + " 64 " + v + " 69 " + v));
  }
}

TEST(WriterAttrs, PaletteInRgbAndInIndexSize) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  const KZV_Color rgb[] = {0xFF0000, 0x0000FF};
  ASSERT_EQ(KZV_setPalette(fl, 2, rgb), 0);
  int32_t n = 0;
  KZV_Color colors[256] = {};
  uint8_t size = 0;
  KZV_getPalette(fl, &n, colors, &size);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(colors[0], 0xFF0000u);
  EXPECT_EQ(colors[1], 0x0000FFu);
  EXPECT_EQ(size, KZV_COLOR_RGB);

  // In an index size the entries select from the palette in force.
  ASSERT_EQ(KZV_setColorSize(fl, KZV_COLOR_INDEX8), 0);
  const KZV_Color picks[] = {1, 1, 0};
  ASSERT_EQ(KZV_setPalette(fl, 3, picks), 0);
  n = 0;
  size = 0;
  KZV_getPalette(fl, &n, nullptr, &size);  // without the colours
  EXPECT_EQ(n, 3);
  EXPECT_EQ(size, KZV_COLOR_RGB);
  KZV_getPalette(fl, nullptr, colors, nullptr);
  EXPECT_EQ(colors[0], 0x0000FFu);
  EXPECT_EQ(colors[1], 0x0000FFu);
  EXPECT_EQ(colors[2], 0xFF0000u);
  EXPECT_EQ(f.closeAndBody(),
            body("", "6C 01 FF 00 00 00 00 FF 5D 01 6C 02 01 01 00"));
}

struct WeightCase {
  double half_width;  // of the world window; see scaled()
  uint8_t weight;
  const char* byte;
  uint8_t reported;
};

// The weight is weight x scale truncated; products of 256 and more used to
// wrap modulo 256 (300 became 44) and now saturate at 255.
const WeightCase kWeights[] = {
    {20, 3, "FF", 255},    // scale 100: 300
    {20, 2, "C8", 200},    // scale 100: 200
    {20, 255, "FF", 255},  // scale 100: 25500
    {200, 3, "1E", 30},    // scale 10
    {4000, 3, "01", 1},    // scale 0.5: 1.5 truncated
    {4000, 1, "00", 0},    // scale 0.5: 0.5 truncated
};

TEST(WriterAttrs, LineStyleWeightInFileUnits) {
  int n = 0;
  for (const WeightCase& c : kWeights) {
    SCOPED_TRACE(std::to_string(c.half_width) + " " + std::to_string(c.weight));
    ScratchFile f(scaled(c.half_width), std::to_string(n++).c_str());
    KZV_File* fl = f.fl();
    ASSERT_EQ(KZV_setLineStyle(fl, KZV_JOINT_BEVEL, KZV_LINE_ARROW, KZV_OVAL_ARROW, c.weight), 0);
    int32_t joint = -1, begin = -1, end = -1;
    uint8_t weight = 0;
    KZV_getLineStyle(fl, &joint, &begin, &end, &weight);
    EXPECT_EQ(joint, KZV_JOINT_BEVEL);
    EXPECT_EQ(begin, KZV_LINE_ARROW);
    EXPECT_EQ(end, KZV_OVAL_ARROW);
    EXPECT_EQ(weight, c.reported);
    EXPECT_EQ(f.closeAndBody(), body("", std::string("61 03 01 05 ") + c.byte));
  }
}

TEST(WriterAttrs, FontSizeInFileUnits) {
  {
    ScratchFile f(scaled(200), "ten");  // scale 10
    KZV_File* fl = f.fl();
    ASSERT_EQ(KZV_setFont(fl, KZV_FONT_SANS_SERIF, KZV_FONT_BOLD_ITALIC, 30), 0);
    uint8_t typeface = 0, style = 0, size = 0;
    KZV_getFont(fl, &typeface, &style, &size);
    EXPECT_EQ(typeface, KZV_FONT_SANS_SERIF);
    EXPECT_EQ(style, KZV_FONT_BOLD_ITALIC);
    EXPECT_EQ(size, 44);  // the low 8 bits of 300
    EXPECT_EQ(KZV_setFont(fl, 0, 0, 419431), -1);  // 4194310
    expectError(fl, KZV_ERR_PARAM, "Font size too big");
    EXPECT_EQ(f.closeAndBody(), body("", "6A 03 03 81 2C"));
  }
  {
    ScratchFile f(scaled(4000), "half");  // scale 0.5
    KZV_File* fl = f.fl();
    EXPECT_EQ(KZV_setFont(fl, 0, 0, 8388608), -1);  // exactly 0x400000
    expectError(fl, KZV_ERR_PARAM, "Font size too big");
    EXPECT_EQ(KZV_setFont(fl, 0, 0, 8388607), 0);  // 4194303.5 truncated
    EXPECT_EQ(KZV_setFont(fl, 0, 0, 3), 0);        // 1.5 truncated
    EXPECT_EQ(f.closeAndBody(), body("", "6A 00 00 FF FF FF 6A 00 00 01"));
  }
  {
    ScratchFile f(scaled(20), "hundred");  // scale 100: the product leaves 32 bits
    EXPECT_EQ(KZV_setFont(f.fl(), 0, 0, 0xFFFFFFFFu), -1);
    expectError(f.fl(), KZV_ERR_PARAM, "Font size too big");
    EXPECT_EQ(f.closeAndBody(), body(""));
  }
}

TEST(WriterAttrs, GradientFillPointSizesAndGetter) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 0), 0);
  ASSERT_EQ(KZV_setGradientFill(fl, 1, 1, 0xFF0000, -1, -1, 0x0000FF), 0);
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  KZV_Color c1 = 0, c2 = 0;
  uint8_t size = 0;
  KZV_getGradientFill(fl, &x1, &y1, &c1, &x2, &y2, &c2, &size);
  EXPECT_DOUBLE_EQ(x1, kWorld20);
  EXPECT_DOUBLE_EQ(y1, kWorld20);
  EXPECT_DOUBLE_EQ(x2, -kWorld20);
  EXPECT_DOUBLE_EQ(y2, -kWorld20);
  EXPECT_EQ(c1, 0xFF0000u);
  EXPECT_EQ(c2, 0x0000FFu);
  EXPECT_EQ(size, KZV_COLOR_RGB);
  // (2048, 0) needs 32-bit points; then two small points lower it to 16 again.
  ASSERT_EQ(KZV_setGradientFill(fl, 100, 0, 0, 0, 0, 0), 0);
  // In an index size the indices are kept as written.
  ASSERT_EQ(KZV_setColorSize(fl, KZV_COLOR_INDEX8), 0);
  ASSERT_EQ(KZV_setGradientFill(fl, 0, 0, 1, 0, 0, 0), 0);
  KZV_getGradientFill(fl, nullptr, nullptr, &c1, nullptr, nullptr, &c2, &size);
  EXPECT_EQ(c1, 1u);
  EXPECT_EQ(c2, 0u);
  EXPECT_EQ(size, KZV_COLOR_INDEX8);
  EXPECT_EQ(f.closeAndBody(),
            body("", "01 80 01 4C 50 65 14 14 FF 00 00 EC EC 00 00 FF "
                     "52 65 08 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                     "5D 01 50 65 00 00 01 00 00 00"));
}

TEST(WriterAttrs, TextureFillNeedsADefinedImage) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  EXPECT_EQ(KZV_setTextureFill(fl, 1, 1, 0), -1);
  expectError(fl, KZV_ERR_PARAM, "Invalid image identifier");
  const KZV_Color white[] = {0xFFFFFF};
  uint32_t id = 9;
  ASSERT_EQ(KZV_setImage(fl, 1, 1, white, &id), 0);
  EXPECT_EQ(KZV_setTextureFill(fl, 1, 1, 1), -1);  // still beyond the last image
  ASSERT_EQ(KZV_setTextureFill(fl, 1, 1, 0), 0);
  double x = 0, y = 0;
  uint32_t image = 9;
  KZV_getTextureFill(fl, &x, &y, &image);
  EXPECT_DOUBLE_EQ(x, kWorld20);
  EXPECT_DOUBLE_EQ(y, kWorld20);
  EXPECT_EQ(image, 0u);
  EXPECT_EQ(f.closeAndBody(), body("6D 00 01 00 01 FF FF FF", "50 66 14 14 00"));
}

TEST(WriterAttrs, StretchedTextureFill) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  EXPECT_EQ(KZV_setStretchedTextureFill(fl, 0, 0, 0, 0, 0), -1);  // identifier first
  expectError(fl, KZV_ERR_PARAM, "Invalid image identifier");
  const KZV_Color white[] = {0xFFFFFF};
  uint32_t id = 9;
  ASSERT_EQ(KZV_setImage(fl, 1, 1, white, &id), 0);
  EXPECT_EQ(KZV_setStretchedTextureFill(fl, 0, 0, 2, 0, 0), -1);
  expectError(fl, KZV_ERR_PARAM, "Invalid destination rectangle dimensions");
  EXPECT_EQ(KZV_setStretchedTextureFill(fl, 0, 0, -1, 1, 0), -1);
  expectError(fl, KZV_ERR_PARAM, "Invalid destination rectangle dimensions");

  // Lower-left (0, 0), extent (41, 20).
  ASSERT_EQ(KZV_setStretchedTextureFill(fl, 0, 0, 2, 1, 0), 0);
  double x = 1, y = 1, w = 0, h = 0;
  uint32_t image = 9;
  KZV_getStretchedTextureFill(fl, &x, &y, &w, &h, &image);
  EXPECT_DOUBLE_EQ(x, 0);
  EXPECT_DOUBLE_EQ(y, 0);
  EXPECT_DOUBLE_EQ(w, 2.001953125);  // 41 file units
  EXPECT_DOUBLE_EQ(h, kWorld20);
  EXPECT_EQ(image, 0u);

  // A width of 0.2 file units rounds away: the extent is then the unrounded
  // corner (0.2048, 20.48) less the rounded lower-left corner, as floats.
  ASSERT_EQ(KZV_setStretchedTextureFill(fl, 0, 0, 0.01, 1, 0), 0);
  KZV_getStretchedTextureFill(fl, nullptr, nullptr, &w, &h, nullptr);
  EXPECT_NEAR(w, 0.01, 1e-12);
  EXPECT_NEAR(h, 1.0, 1e-12);
  EXPECT_EQ(f.closeAndBody(),
            body("6D 00 01 00 01 FF FF FF",
                 "50 58 67 00 00 29 14 00 5B 67 00 00 3E 51 B7 17 41 A3 D7 0A 00"));
}
