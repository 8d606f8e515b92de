// The SVG document kzv2svg's renderer makes of hand-made KZV streams: its
// frame, its structure, and the attributes each record is drawn with.
#include <gmock/gmock.h>

#include <tuple>

#include "test_decode_svg_util.h"

namespace {

using svgtest::Kzv;
using ::testing::HasSubstr;
using ::testing::Not;

// The element of `svg` that starts with `start`, up to its closing '>'.
std::string element(const std::string& svg, const std::string& start) {
  // Takes the first match, so `start` must hold enough of the tag to tell it from earlier
  // elements. An absent element gives an empty string, on which the HasSubstr checks fail.
  const size_t at = svg.find(start);
  if (at == std::string::npos) return "";
  return svg.substr(at, svg.find('>', at) - at + 1);
}

TEST(SvgDocument, HeaderGivesViewBoxSizeAndBackground) {
  const std::string svg = Kzv(0x123456).svg();
  EXPECT_THAT(svg, HasSubstr("<?xml version=\"1.0\" encoding=\"UTF-8\""));
  const std::string root = element(svg, "<svg ");
  EXPECT_THAT(root, HasSubstr("version=\"1.1\""));
  EXPECT_THAT(root, HasSubstr("width=\"100mm\" height=\"100mm\""));
  // The box from (-50, -50) to (50, 50), with y turned upwards.
  EXPECT_THAT(root, HasSubstr("viewBox=\"-50 -50 100 100\" preserveAspectRatio=\"none\""));
  EXPECT_THAT(element(svg, "<rect class=\"background\""), HasSubstr("fill=\"#123456\""));
  // The group negates y, so everything inside keeps the file's own coordinates: file y 10 lands at
  // SVG y -10, nearer the top.
  EXPECT_THAT(svg, HasSubstr("<g transform=\"scale(1 -1)\">"));
}

// Only the first row removes the rectangle. Each other row differs from it in one thing: the
// value, the capital letter in the name, or the place after a layer's start.
TEST(SvgDocument, BackgroundNoneBeforeTheFirstLayerLeavesTheCanvasTransparent) {
  // (the extension records before the first layer, the svg has a background)
  const std::tuple<std::string, std::string, bool, bool> cases[] = {
      {"background", "none", false, false},
      {"background", "#ffffff", false, true},
      {"Background", "none", false, true},
      {"background", "none", true, true},  // after a layer began: ignored
  };
  for (const auto& [parameter, value, in_layer, painted] : cases) {
    Kzv k(0x123456);
    if (in_layer) k.layer("L");
    // An extension record is code 0x00 followed by two texts, the parameter's name and its value.
    k.code(0x00).text(parameter).text(value);
    k.layer("M").fillBox(0, 0, 5, 5);
    const std::string svg = k.svg();
    EXPECT_EQ(svg.find("<rect class=\"background\"") != std::string::npos, painted)
        << parameter << '=' << value << (in_layer ? " in a layer" : "");
  }
}

TEST(SvgDocument, LayersAndObjectsAreNamedGroups) {
  Kzv k;
  // Code 0x02 opens a named object group, and the same code with an empty name closes it. The
  // layer's name holds characters that XML reserves, to show that titles are escaped.
  k.layer("Roads & <rivers>").code(0x02).text("bridge").fillBox(0, 0, 5, 5).code(0x02).text("");
  k.fillBox(10, 10, 5, 5);
  // A hidden layer is still written with its content; only the display attribute keeps it from
  // showing.
  k.layer("Hidden", false).fillBox(0, 0, 5, 5);
  const std::string svg = k.svg();
  EXPECT_THAT(svg, HasSubstr("<g class=\"layer\" id=\"layer0\">\n<title>Roads &amp; &lt;rivers&gt;</title>"));
  EXPECT_THAT(svg, HasSubstr("<g class=\"object\">\n<title>bridge</title>\n<rect x=\"0\" y=\"0\""));
  // The empty object name closed the object before the second box.
  EXPECT_THAT(svg, HasSubstr("</g>\n<rect x=\"10\" y=\"10\""));
  EXPECT_THAT(svg, HasSubstr("display=\"none\">\n<title>Hidden</title>"));
}

TEST(SvgDocument, LineAttributesBecomeStrokeProperties) {
  Kzv k;
  // Colour size 7 makes the next colour four bytes long, which is why it is written as two u16
  // values and not with lineColor(), which writes three.
  k.layer("L").code(0x5D).byte(7).code(0x5F).u16(0x1234).u16(0x5680);  // RGBA, alpha 0x80
  // Joint 2 is the round one, begin style 3 the filled arrow, end style 1 the open arrow, and the
  // weight is 4. The pattern's runs of four bits are scaled by that weight, giving dashes and gaps
  // of 16.
  k.code(0x60).u16(0xF0F0).lineStyle(2, 3, 1, 4);
  k.polyline({{0, 0}, {10, 0}, {10, 10}});
  // Later vertices are relative to the one before: (10, 0) and then (0, 10) lead to (10, 10), the
  // same corners as the polyline.
  k.code(0x11).point(0, 0).size(2).point(10, 0).point(0, 10);  // DrawPolygon
  const std::string svg = k.svg();
  // The closing quote after the last vertex matters: the polygon's path goes on with " Z" there,
  // so this finds the open line only.
  const std::string line = element(svg, "<path d=\"M 0 0 L 10 0 L 10 10\"");
  EXPECT_THAT(line, HasSubstr("fill=\"none\" stroke=\"#123456\" stroke-opacity=\"0.5019607843\""));
  EXPECT_THAT(line, HasSubstr("stroke-width=\"4\""));
  EXPECT_THAT(line, HasSubstr("stroke-dasharray=\"16,16,16,16\""));
  EXPECT_THAT(line, HasSubstr("stroke-linejoin=\"round\""));
  EXPECT_THAT(line, HasSubstr("marker-start=\"url(#arrow"));
  EXPECT_THAT(line, HasSubstr("marker-end=\"url(#arrow"));
  // Closed outlines carry no decorations.
  const std::string polygon = element(svg, "<path d=\"M 0 0 L 10 0 L 10 10 Z\"");
  EXPECT_THAT(polygon, HasSubstr("stroke=\"#123456\""));
  EXPECT_THAT(polygon, Not(HasSubstr("marker")));
  // The filled arrow at the start points backwards; the open one at the end.
  // Both take the line's colour and alpha.
  EXPECT_THAT(svg, HasSubstr("<g transform=\"scale(-1 1)\" opacity=\"0.5019607843\"><path d=\"M 4.8 0 "
                             "L -15.2 9 L -15.2 -9 Z\" fill=\"#123456\"/>"));
  EXPECT_THAT(svg, HasSubstr("<g opacity=\"0.5019607843\"><path d=\"M -15.2 9 L 4.8 0 L -15.2 -9\" "
                             "fill=\"none\" stroke=\"#123456\""));
}

TEST(SvgDocument, DashPatternsBecomeDashArrays) {
  // The pattern is read from its highest bit, and each run of equal bits becomes one length. SVG
  // lists begin with a dash, so a leading gap needs a dash of 0 before it. 0x0FFF has a gap of 4
  // and a dash of 12, giving 0,4,12, and the final 0 keeps the count even; SVG repeats an odd
  // list, which would swap dashes and gaps on the second pass.
  const std::vector<std::tuple<uint16_t, std::string>> cases = {
      {0xFFFF, "none"},           // solid
      {0x0000, ""},               // nothing drawn
      {0xF0F0, "4,4,4,4"},
      {0xFF00, "8,8"},
      {0x0FFF, "0,4,12,0"},       // begins with a gap, ends with a dash
      {0x8000, "1,15"},
      {0xCCCC, "2,2,2,2,2,2,2,2"},
  };
  for (const auto& [pattern, expected] : cases)
    EXPECT_EQ(kzv::svg::dashArray(pattern, 1.0), expected) << std::hex << pattern;
  // The second argument scales the lengths: runs of 8 times 2.5 give 20.
  EXPECT_EQ(kzv::svg::dashArray(0xFF00, 2.5), "20,20");
}

TEST(SvgDocument, ColoursOfEveryDirectSize) {
  // Values are packed with the first component highest. In the gray-alpha row 0xFFFF is the gray
  // and 0x4000 the alpha, about 0.25. The last row shows that a fully transparent colour still
  // keeps its RGB part.
  const std::vector<std::tuple<kzv::decode::Color, std::string, double>> cases = {
      {{0x80, KZV_COLOR_GRAY8}, "#808080", 1.0},
      {{0xFFF, KZV_COLOR_GRAY12}, "#ffffff", 1.0},
      {{0x8000, KZV_COLOR_GRAY16}, "#808080", 1.0},
      {{0xFFFF4000, KZV_COLOR_GA}, "#ffffff", 0x4000 / 65535.0},
      {{0x00A0B0C0, KZV_COLOR_RGB}, "#a0b0c0", 1.0},
      {{0xA0B0C000, KZV_COLOR_RGBA}, "#a0b0c0", 0.0},
  };
  for (const auto& [color, rgb, alpha] : cases) {
    const kzv::svg::Paint p = kzv::svg::paintOf(color);
    EXPECT_EQ(p.rgb, rgb) << int(color.size);
    EXPECT_DOUBLE_EQ(p.opacity, alpha) << int(color.size);
  }
}

TEST(SvgDocument, IndexSizesLookUpThePaletteInForce) {
  Kzv k;
  // The byte before the entries is the last index, not the count: 1 announces two colours.
  k.layer("L").code(0x6C).byte(1).rgb(0xFF0000).rgb(0x00FF00);  // palette red, green
  // Colour size 1 makes each colour a one-byte index, so fillColor() and lineColor(), which write
  // three bytes, would put the stream out of step here.
  k.code(0x5D).byte(1).code(0x5F).byte(1).code(0x64).byte(0);    // line green, fill red
  k.polyline({{0, 0}, {5, 5}}).fillBox(1, 1, 2, 2);
  // Gradient colours are written as indices too, and mean the same entries.
  k.code(0x65).point(0, 0).byte(1).point(9, 0).byte(0);
  // A new layer brings back the default palette (white, black) and colours.
  k.layer("M").code(0x5D).byte(1).code(0x64).byte(0).fillBox(3, 3, 2, 2);
  const std::string svg = k.svg();
  EXPECT_THAT(element(svg, "<path d=\"M 0 0 L 5 5\""), HasSubstr("stroke=\"#00ff00\""));
  EXPECT_THAT(element(svg, "<rect x=\"1\""), HasSubstr("fill=\"#ff0000\""));
  // Index 0 was red in the first layer, so white here proves that the earlier palette is no longer
  // used.
  EXPECT_THAT(element(svg, "<rect x=\"3\""), HasSubstr("fill=\"#ffffff\""));
  // The gradient names index 1 and then 0, hence green before red. No box is filled with it, yet
  // its stops are expected in the document.
  EXPECT_THAT(svg, HasSubstr("<stop offset=\"0\" stop-color=\"#00ff00\" stop-opacity=\"1\"/>"
                             "<stop offset=\"1\" stop-color=\"#ff0000\" stop-opacity=\"1\"/>"));
}

TEST(SvgDocument, GradientAndTextureFills) {
  Kzv k;
  // Width and height come first, then the pixels. The image is set before the layer and is
  // referred to below as image 0.
  k.code(0x6D).u16(2).u16(1).rgb(0xFF0000).rgb(0x0000FF);  // image 0, 2 x 1
  k.layer("L").code(0x65).point(-10, 0).rgb(0xFF0000).point(10, 0).rgb(0x0000FF);
  k.fillBox(-10, -10, 20, 20);
  k.code(0x66).point(5, 5).size(0).fillBox(0, 0, 8, 8);                   // texture
  k.code(0x67).point(-40, -40).point(20, 10).size(0).fillBox(-40, -40, 20, 10);  // stretched
  // A plain fill colour takes the place of the texture set before it.
  k.fillColor(0x00FF00).fillBox(30, 30, 5, 5);
  const std::string svg = k.svg();
  const std::string grad = element(svg, "<linearGradient");
  EXPECT_THAT(grad, HasSubstr("gradientUnits=\"userSpaceOnUse\" x1=\"-10\" y1=\"0\" x2=\"10\" y2=\"0\""));
  EXPECT_THAT(svg, HasSubstr("<stop offset=\"0\" stop-color=\"#ff0000\" stop-opacity=\"1\"/>"
                             "<stop offset=\"1\" stop-color=\"#0000ff\" stop-opacity=\"1\"/>"));
  EXPECT_THAT(element(svg, "<rect x=\"-10\""), HasSubstr("fill=\"url(#gradient"));
  // One image pixel per file unit, the lower-left corner at the point.
  EXPECT_THAT(element(svg, "<pattern"),
              HasSubstr("patternUnits=\"userSpaceOnUse\" x=\"5\" y=\"5\" width=\"2\" height=\"1\""));
  EXPECT_THAT(element(svg, "<rect x=\"0\""), HasSubstr("fill=\"url(#texture"));
  // The 2 x 1 image is stretched to 20 x 10 units, so a pixel becomes 20 / 2 = 10 wide and 10 / 1
  // = 10 high. The negative y scale undoes the upward y axis, and the shift by 10 puts the image's
  // top row at the upper edge.
  EXPECT_THAT(svg, HasSubstr("x=\"-40\" y=\"-40\" width=\"20\" height=\"10\"><use xlink:href=\"#image0n\" "
                             "transform=\"matrix(10 0 0 -10 0 10)\"/></pattern>"));
  EXPECT_THAT(element(svg, "<rect x=\"30\""), HasSubstr("fill=\"#00ff00\""));
  // The image is embedded as a data URI, so the SVG depends on no second file.
  EXPECT_THAT(svg, HasSubstr("xlink:href=\"data:image/png;base64,iVBORw0KGgo"));
}

TEST(SvgDocument, TextsStandAtTheirReferencePoint) {
  Kzv k;
  k.layer("L").code(0x69).rgb(0x0000FF).code(0x6A).byte(KZV_FONT_SERIF).byte(KZV_FONT_BOLD_ITALIC).size(10);
  // Direction is given as a vector and not as an angle: (0, 32767) points straight up and (32767,
  // 0) along the x axis.
  k.code(0x6B).byte(KZV_TEXT_TOPRIGHT).point(0, 32767);  // 90 degrees
  k.code(0x17).point(5, -5).text("a<b & \xFF c");
  k.code(0x6B).byte(KZV_TEXT_CENTERLEFT).point(32767, 0);
  k.code(0x17).point(0, 0).text("mid");
  const std::string svg = k.svg();
  const std::string t = element(svg, "<text xml:space=\"preserve\" transform=\"translate(5 -5)");
  // The second flip cancels the one of the enclosing group, or the letters would stand upside
  // down. In that flipped frame a counterclockwise turn of 90 degrees is written as -90.
  EXPECT_THAT(t, HasSubstr("scale(1 -1) rotate(-90)\""));
  EXPECT_THAT(t, HasSubstr("y=\"8\""));  // the top of the text at the point
  EXPECT_THAT(t, HasSubstr("font-family=\"serif\" font-size=\"10\" font-weight=\"bold\" font-style=\"italic\""));
  EXPECT_THAT(t, HasSubstr("text-anchor=\"end\" fill=\"#0000ff\""));
  // Markup is escaped and the byte that is no UTF-8 becomes U+FFFD.
  EXPECT_THAT(svg, HasSubstr(">a&lt;b &amp; \xEF\xBF\xBD c</text>"));
  const std::string mid = element(svg, "<text xml:space=\"preserve\" transform=\"translate(0 0)");
  // At size 10 a centred row puts the baseline 3 units below the point, against 8 for the top row.
  EXPECT_THAT(mid, HasSubstr("y=\"3\""));
  EXPECT_THAT(mid, HasSubstr("text-anchor=\"start\""));
}

TEST(SvgDocument, EveryTextAlignmentHasItsAnchorAndBaseline) {
  // Rows top, centre, bottom, baseline; columns left, centre, right. The
  // baseline lies below the reference point by the row's share of the size.
  const char* anchors[] = {"start", "middle", "end"};
  // These are for font size 10: the shares are 0.8, 0.3, -0.2 and 0. The bottom row is negative
  // because its baseline lies above the reference point.
  const char* baselines[] = {"8", "3", "-2", "0"};
  // Alignments are numbered row by row, three to a row. Number 7 gives row 7 / 3 = 2 and column 7
  // % 3 = 1: bottom centre, so y is -2 and the anchor is middle.
  for (uint8_t al = 0; al < 12; ++al) {
    Kzv k;
    k.layer("L").code(0x6A).byte(0).byte(0).size(10).code(0x6B).byte(al).point(32767, 0);
    k.code(0x17).point(0, 0).text("T");
    const std::string t = element(k.svg(), "<text ");
    EXPECT_THAT(t, HasSubstr(std::string("y=\"") + baselines[al / 3] + '"')) << int(al);
    EXPECT_THAT(t, HasSubstr(std::string("text-anchor=\"") + anchors[al % 3] + '"')) << int(al);
    // The direction (32767, 0) is an angle of zero, for which no rotation is written.
    EXPECT_THAT(t, Not(HasSubstr("rotate"))) << int(al);
  }
}

TEST(SvgDocument, BlendModesSvgCannotExpressAreMarked) {
  Kzv k;
  // The three boxes start at x 1, 2 and 3, so that element() can pick each by its x. With the
  // destination on top of an opaque background the new box would not show, hence an opacity of 0.
  k.layer("L").code(0x5E).byte(KZV_BLEND_DEST_OVER_SOURCE).fillBox(1, 1, 1, 1);
  k.code(0x5E).byte(KZV_BLEND_CLEAR).fillBox(2, 2, 1, 1);
  // Over an opaque destination this mode looks like ordinary painting, so the box carries neither
  // mark.
  k.code(0x5E).byte(KZV_BLEND_SOURCE_ATOP_DEST).fillBox(3, 3, 1, 1);
  const std::string svg = k.svg();
  EXPECT_THAT(element(svg, "<rect x=\"1\""), HasSubstr("opacity=\"0\""));
  EXPECT_THAT(element(svg, "<rect x=\"2\""), HasSubstr("class=\"blend-clear\""));
  EXPECT_THAT(element(svg, "<rect x=\"3\""), Not(HasSubstr("class")));
  EXPECT_THAT(element(svg, "<rect x=\"3\""), Not(HasSubstr("opacity")));
}

TEST(SvgDocument, EdgesAreDrawnForwardsOrReversed) {
  Kzv k;
  // Edges are numbered from 1 in the order they are set, which leaves the sign free to mean
  // direction.
  k.setEdge({{0, 0}, {10, 0}}).setEdge({{10, 0}, {10, 10}}).setEdge({{20, 20}, {30, 20}});
  k.layer("L").code(0x3D).sid(-2);                // DrawEdge, reversed
  // The range runs downwards, yet its edges are expected in their own direction: only a negative
  // number reverses an edge.
  k.code(0x3E).sid(3).sid(1);                     // DrawEdgeRange 3 to 1
  k.code(0x3D).sid(9);                            // undefined: nothing drawn
  const std::string svg = k.svg();
  // This is edge 2 walked from its end to its start, so it can only come from the -2 above.
  EXPECT_THAT(svg, HasSubstr("<path d=\"M 10 10 L 10 0\""));
  EXPECT_THAT(svg, HasSubstr("<path d=\"M 0 0 L 10 0\""));
  EXPECT_THAT(svg, HasSubstr("<path d=\"M 10 0 L 10 10\""));
  EXPECT_THAT(svg, HasSubstr("<path d=\"M 20 20 L 30 20\""));
}

// Every record kind in one drawing, with hostile names and texts: the
// document must stay well-formed XML.
TEST(SvgDocument, EveryRecordKindGivesWellFormedXml) {
  // Without the tool the test is skipped and not failed, so a machine lacking it still passes the
  // suite.
  if (!svgtest::haveTool("xmllint")) GTEST_SKIP() << "xmllint is not installed (Debian package libxml2-utils)";
  Kzv k;
  // Copied unescaped, these texts could end an XML comment or a CDATA section early.
  k.code(0x00).text("--><!--").text("]]>&");                        // Extension
  k.code(0x6D).u16(1).u16(1).rgb(0x808080);                          // SetImage
  // The second edge leads from the end of the first back to its start, so the face's outline is
  // closed.
  k.setEdge({{0, 0}, {5, 0}, {5, 5}}).setEdge({{5, 5}, {0, 0}}).setFace({1, 2}, {});
  k.code(0x6F).point(5, 5).code(0x30).point(0, 0).code(0x70);        // shape with a mark
  // The byte 0x01 is not allowed in XML 1.0 even as a character reference, so escaping alone
  // cannot make this name acceptable.
  k.layer("\x01<&>\"'").code(0x02).text("o\x7F");
  for (uint8_t m = 0; m <= 8; ++m) k.code(0x63).byte(m).size(4).code(0x30).point(m, m);
  k.polyline({{0, 0}, {1, 2}}).code(0x11).point(0, 0).size(2).point(1, 0).point(0, 1);
  k.code(0x14).point(0, 0).size(2).point(1, 0).point(0, 1);
  k.code(0x12).size(1).point(0, 0).point(1, 1).point(1, 1).point(1, 1);
  k.code(0x15).size(1).point(0, 0).point(1, 1).point(1, 1);
  k.code(0x13).point(0, 0).point(5, 3).point(0, 32767).point(32767, 0);
  // Both direction vectors are zero and so give no angle; the record must still yield valid
  // markup.
  k.code(0x16).point(0, 0).point(5, 3).point(0, 0).point(0, 0);
  // 0xC0 0xAF is an overlong form, which UTF-8 forbids.
  k.code(0x17).point(0, 0).text("\xC0\xAF]]>");
  // Equal components make a direction of 45 degrees; 23170 is about 32767 divided by the square
  // root of 2.
  k.code(0x18).size(0).point(0, 0).point(23170, 23170).point(2, 2);
  k.code(0x19).size(0).point(0, 0).point(1, 1).point(0, 0).point(2, 2);
  k.code(0x31).point(0, 0).point(3, 3).code(0x32).point(0, 0).point(-3, 3);
  k.code(0x33).point(0, 0).size(3).code(0x34).point(0, 0).point(3, 2);
  k.code(0x36).point(0, 0).size(3).code(0x37).point(0, 0).point(3, 2);
  // The order matters: RepeatShape names no shape itself and relies on the StampShape before it.
  k.code(0x38).size(0).point(1, 1).code(0x39).point(2, 2).code(0x3A).size(0).point(0, 0).point(3, 3);
  k.code(0x3D).sid(1).code(0x3E).sid(1).sid(2).code(0x3F).size(0);
  // As b goes from 0 to 5, the begin style counts up and the end style down, so both ends meet all
  // six values, while b % 4 covers joints 0 to 3.
  for (uint8_t b = 0; b <= 5; ++b) k.lineStyle(b % 4, b, 5 - b, 2).code(0x31).point(0, 0).point(b + 1, 1);
  k.code(0x68).byte(1).code(0x3A).size(0).point(0, 0).point(3, 3);
  const std::string path = svgtest::tmpPath("every.svg");
  svgtest::writeText(path, k.svg());
  // xmllint exits with 0 only if the file parses. This checks syntax, not how the drawing looks.
  EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0) << path;
}

}  // namespace
