// Definitions and their references written through the public interface
// and read back by the independent decoder: the numbers a reader gives
// edges, faces, images and shapes by counting their definitions must be the
// identifiers the writer handed out, every reference must follow its
// definition, and the sizes in force must hold every point written.
#include "definitions_test_util.h"

#include "kzvdecode/kzvdecode.hpp"

#include <cmath>
#include <map>
#include <vector>

using namespace kzvtest;
namespace dec = kzv::decode;

namespace {

dec::Drawing decodeStrict(const std::string& path) {
  dec::Options opt;
  opt.strict = true;  // references after definitions, matching brackets, zero padding
  return dec::decodeFile(path, opt);
}

std::vector<const dec::Record*> recordsOf(const dec::Drawing& d, dec::Kind kind) {
  std::vector<const dec::Record*> out;
  for (const dec::Record& r : d.records)
    if (r.kind == kind) out.push_back(&r);
  return out;
}

// A world point of the default window in file units: 20.48 each, rounded
// half up.
dec::Point file(double x, double y) {
  return {std::floor(x * 20.48 + 0.5), std::floor(y * 20.48 + 0.5)};
}

// A world coordinate of the raw window -128..128 in file units, by the
// mapping's own steps (normalise, scale, offset).
double raw128(double v) { return (v + 128.0) / 256.0 * 256.0 - 128.0; }

}  // namespace

// Every kind of definition in one compressed file, with an edge ended empty
// among the edges and a shape left open at close.
TEST(RoundtripDefinitions, NumbersAndReferencesAgreeWithAReader) {
  ScratchFile f(FileSetup{.compressed = true});
  KZV_File* fl = f.fl();

  // Edges: an outer ring in two halves around an empty edge, an inner ring.
  int32_t lower = 0, empty = 0, upper = 0, inner = 0;
  ASSERT_EQ(KZV_beginSetEdge(fl, &lower, -50, -50), 0);
  ASSERT_EQ(KZV_vertexSetEdge(fl, 50, -50), 0);
  ASSERT_EQ(KZV_vertexSetEdge(fl, 50, 50), 0);
  ASSERT_EQ(KZV_endSetEdge(fl), 0);
  ASSERT_EQ(KZV_beginSetEdge(fl, &empty, 25, 25), 0);
  ASSERT_EQ(KZV_endSetEdge(fl), -2);
  ASSERT_EQ(KZV_beginSetEdge(fl, &upper, 50, 50), 0);
  ASSERT_EQ(KZV_vertexSetEdge(fl, -50, 50), 0);
  ASSERT_EQ(KZV_vertexSetEdge(fl, -50, -50), 0);
  ASSERT_EQ(KZV_endSetEdge(fl), 0);
  ASSERT_EQ(KZV_beginSetEdge(fl, &inner, -12.5, -12.5), 0);
  for (const auto& v : {std::pair{12.5, -12.5}, {12.5, 12.5}, {-12.5, 12.5}, {-12.5, -12.5}})
    ASSERT_EQ(KZV_vertexSetEdge(fl, v.first, v.second), 0);
  ASSERT_EQ(KZV_endSetEdge(fl), 0);
  EXPECT_EQ(std::vector<int32_t>({lower, empty, upper, inner}), std::vector<int32_t>({1, 2, 3, 4}));

  // Faces: the inner square, the ring with the square as a hole, the
  // square again in reverse.
  uint32_t square = 9, ring = 9, back = 9;
  ASSERT_EQ(KZV_beginSetFace(fl, &square), 0);
  ASSERT_EQ(KZV_edgeSetFace(fl, inner, 0), 0);
  ASSERT_EQ(KZV_endSetFace(fl), 0);
  ASSERT_EQ(KZV_beginSetFace(fl, &ring), 0);
  ASSERT_EQ(KZV_edgeSetFace(fl, lower, 0), 0);
  ASSERT_EQ(KZV_edgeSetFace(fl, upper, 0), 0);
  ASSERT_EQ(KZV_holeSetFace(fl, square), 0);
  ASSERT_EQ(KZV_endSetFace(fl), 0);
  ASSERT_EQ(KZV_beginSetFace(fl, &back), 0);
  ASSERT_EQ(KZV_edgeSetFace(fl, inner, 1), 0);
  ASSERT_EQ(KZV_endSetFace(fl), 0);

  // Images: RGB, then INDEX8 over a palette set on the layer stream.
  const KZV_Color rgb[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  uint32_t photo = 9, indexed = 9;
  ASSERT_EQ(KZV_setImage(fl, 2, 2, rgb, &photo), 0);
  const KZV_Color palette[] = {0x102030, 0x405060, 0x708090};
  ASSERT_EQ(KZV_setPalette(fl, 3, palette), 0);
  ASSERT_EQ(KZV_setColorSize(fl, KZV_COLOR_INDEX8), 0);
  const KZV_Color picks[] = {2, 1, 0};
  ASSERT_EQ(KZV_setImage(fl, 3, 1, picks, &indexed), 0);
  ASSERT_EQ(KZV_setColorSize(fl, KZV_COLOR_RGB), 0);

  // A shape drawing every kind of reference, with attributes of its own.
  uint32_t symbol = 9;
  ASSERT_EQ(KZV_beginSetShape(fl, 10, 10, &symbol), 0);
  // The main stream was left at the indexed image's colour size.
  EXPECT_EQ(KZV_getColorSize(fl), KZV_COLOR_INDEX8);
  ASSERT_EQ(KZV_setColorSize(fl, KZV_COLOR_RGB), 0);
  ASSERT_EQ(KZV_setLineColor(fl, 0xABCDEF), 0);
  ASSERT_EQ(KZV_image(fl, photo, -5, -5, 10, 10), 0);
  ASSERT_EQ(KZV_edge(fl, upper), 0);
  ASSERT_EQ(KZV_face(fl, ring), 0);
  ASSERT_EQ(KZV_endSetShape(fl), 0);

  ASSERT_EQ(KZV_beginLayer(fl, "A", 1, 1), 0);
  ASSERT_EQ(KZV_face(fl, ring), 0);
  ASSERT_EQ(KZV_face(fl, back), 0);
  ASSERT_EQ(KZV_edgeRange(fl, static_cast<int16_t>(upper), static_cast<int16_t>(lower)), 0);
  ASSERT_EQ(KZV_stampShape(fl, symbol, 60, 60), 0);
  ASSERT_EQ(KZV_stampShape(fl, symbol, -60, 60), 0);
  ASSERT_EQ(KZV_shape(fl, symbol, 0, 0, 45, 30, 20), 0);
  ASSERT_EQ(KZV_subImage(fl, indexed, 1, 0, 2, 1, 10, 10, 30, 10), 0);
  ASSERT_EQ(KZV_setTextureFill(fl, 0, 0, indexed), 0);
  ASSERT_EQ(KZV_beginLayer(fl, "B", 1, 1), 0);
  ASSERT_EQ(KZV_stampShape(fl, symbol, 60, 60), 0);

  // A second shape, left open with bits pending: close ends it.
  uint32_t open = 9;
  ASSERT_EQ(KZV_beginSetShape(fl, 1, 1, &open), 0);
  ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0), 0);
  ASSERT_EQ(KZV_vertex(fl, 0.05, 0), 0);
  ASSERT_EQ(KZV_end(fl), 0);
  f.close();

  const dec::Drawing d = decodeStrict(f.path());
  EXPECT_TRUE(d.compressed);

  // Edges as a reader numbers them; the empty one is a zero step.
  const auto edges = recordsOf(d, dec::Kind::SetEdge);
  ASSERT_EQ(edges.size(), 4u);
  std::map<uint32_t, dec::SetEdge> byId;
  for (const dec::Record* r : edges) byId[r->as<dec::SetEdge>().edge_id] = r->as<dec::SetEdge>();
  EXPECT_EQ(byId[1].points, (std::vector<dec::Point>{file(-50, -50), file(50, -50), file(50, 50)}));
  EXPECT_EQ(byId[2].start, file(25, 25));
  EXPECT_EQ(byId[2].segments, (std::vector<dec::EdgeSegment>{{6, 1}}));
  EXPECT_EQ(byId[2].rel, (std::vector<dec::Point>{{0, 0}}));
  EXPECT_EQ(byId[3].points, (std::vector<dec::Point>{file(50, 50), file(-50, 50), file(-50, -50)}));
  ASSERT_EQ(byId[4].points.size(), 5u);
  EXPECT_EQ(byId[4].points.front(), (dec::Point{-256, -256}));
  EXPECT_EQ(byId[4].points[2], (dec::Point{256, 256}));

  const auto faces = recordsOf(d, dec::Kind::SetFace);
  ASSERT_EQ(faces.size(), 3u);
  EXPECT_EQ(faces[0]->as<dec::SetFace>().edges, std::vector<int32_t>{4});
  EXPECT_EQ(faces[1]->as<dec::SetFace>().face_id, ring);
  EXPECT_EQ(faces[1]->as<dec::SetFace>().edges, (std::vector<int32_t>{1, 3}));
  EXPECT_EQ(faces[1]->as<dec::SetFace>().holes, std::vector<uint32_t>{0});
  EXPECT_EQ(faces[2]->as<dec::SetFace>().edges, std::vector<int32_t>{-4});

  // The indexed image follows the palette it indexes, in the main stream.
  const auto images = recordsOf(d, dec::Kind::SetImage);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0]->as<dec::SetImage>().pixels, std::vector<uint32_t>(rgb, rgb + 4));
  EXPECT_EQ(images[0]->as<dec::SetImage>().color_size, KZV_COLOR_RGB);
  const dec::SetImage& idx = images[1]->as<dec::SetImage>();
  EXPECT_EQ(idx.image_id, indexed);
  EXPECT_EQ(idx.color_size, KZV_COLOR_INDEX8);
  EXPECT_EQ(idx.pixels, (std::vector<uint32_t>{2, 1, 0}));
  const dec::Record* mainPalette = nullptr;
  for (const dec::Record& r : d.records) {
    if (&r == images[1]) break;
    if (r.kind == dec::Kind::SetPalette) mainPalette = &r;
  }
  ASSERT_NE(mainPalette, nullptr);
  EXPECT_EQ(mainPalette->as<dec::SetPalette>().palette,
            (std::vector<dec::Color>{{0x102030, 6}, {0x405060, 6}, {0x708090, 6}}));

  // The first shape's content, in order, and the second closed by close.
  std::vector<dec::Kind> inside;
  bool in = false;
  for (const dec::Record& r : d.records) {
    if (r.kind == dec::Kind::EndSetShape) break;
    if (in) inside.push_back(r.kind);
    if (r.kind == dec::Kind::BeginSetShape) in = true;
  }
  // The image's corner needs fewer bits than the shape's corner did.
  EXPECT_EQ(inside, (std::vector<dec::Kind>{dec::Kind::SetColorSize, dec::Kind::SetLineColor,
                                            dec::Kind::SetPointSize,
                                            dec::Kind::SetRelPointSize, dec::Kind::FullImage,
                                            dec::Kind::DrawEdge, dec::Kind::FillFace}));
  const auto ends = recordsOf(d, dec::Kind::EndSetShape);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[1]->as<dec::EndSetShape>().shape_id, open);

  // Placements: a stamp, its repeat, the scaled shape; a new layer stamps again.
  const auto stamps = recordsOf(d, dec::Kind::StampShape);
  const auto repeats = recordsOf(d, dec::Kind::RepeatShape);
  ASSERT_EQ(stamps.size(), 2u);
  ASSERT_EQ(repeats.size(), 1u);
  EXPECT_EQ(repeats[0]->as<dec::RepeatShape>().shape_id, symbol);
  EXPECT_EQ(repeats[0]->as<dec::RepeatShape>().at, (dec::Point{-1229, 1229}));
  const auto shapes = recordsOf(d, dec::Kind::Shape);
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0]->as<dec::Shape>().half_extent, (dec::Point{307, 205}));

  const auto subs = recordsOf(d, dec::Kind::Image);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0]->as<dec::Image>().src_ll, (dec::Point{1, 0}));
  EXPECT_EQ(subs[0]->as<dec::Image>().src_ur, (dec::Point{3, 1}));
  EXPECT_EQ(subs[0]->as<dec::Image>().dst_extent, (dec::Point{614, 205}));
}

// Shape placements at positions of every point size, up and down: each is
// read back at the position given, under the smallest size that holds it.
TEST(RoundtripDefinitions, PlacementsSetThePointSizeTheyNeed) {
  FileSetup raw;
  raw.xmin = raw.ymin = -128;
  raw.xmax = raw.ymax = 128;
  raw.raw = true;
  ScratchFile f(raw);
  KZV_File* fl = f.fl();
  uint32_t id = 9;
  ASSERT_EQ(KZV_beginSetShape(fl, 1, 1, &id), 0);
  ASSERT_EQ(KZV_endSetShape(fl), 0);
  struct Case {
    double x, y;
    uint8_t size;
  };
  const Case cases[] = {
      {3, 4, 16}, {900, -600, 24}, {0.5, 0.25, 64}, {3, 4, 16}, {1e38, 0, 128}, {0.1, 0, 64},
      {-1, 1, 16},
  };
  ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 1), 0);
  for (const Case& c : cases) ASSERT_EQ(KZV_stampShape(fl, id, c.x, c.y), 0);
  // A scaled placement whose centre is small but whose half extent is not.
  ASSERT_EQ(KZV_shape(fl, id, 1, 1, 30, 0.5, 0.5), 0);
  expectNoError(fl);
  f.close();

  const dec::Drawing d = decodeStrict(f.path());
  std::vector<const dec::Record*> placed;
  for (const dec::Record& r : d.records)
    if (r.kind == dec::Kind::StampShape || r.kind == dec::Kind::RepeatShape) placed.push_back(&r);
  ASSERT_EQ(placed.size(), std::size(cases));
  for (size_t i = 0; i < placed.size(); ++i) {
    SCOPED_TRACE(i);
    const dec::Point at = placed[i]->kind == dec::Kind::StampShape
                              ? placed[i]->as<dec::StampShape>().at
                              : placed[i]->as<dec::RepeatShape>().at;
    dec::Point expected{raw128(cases[i].x), raw128(cases[i].y)};
    if (cases[i].size == 64) {
      // Fractions within the single range are written as single floats.
      // The narrowing goes through memory: GCC 12 at -O2 and above has been
      // seen to keep all the double bits of such a cast.
      volatile float sx = static_cast<float>(expected.x);
      volatile float sy = static_cast<float>(expected.y);
      expected.x = sx;
      expected.y = sy;
    }
    EXPECT_EQ(at, expected);
    EXPECT_EQ(placed[i]->sizes.point_size, cases[i].size);
  }
  const auto shapes = recordsOf(d, dec::Kind::Shape);
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0]->as<dec::Shape>().center, (dec::Point{1, 1}));
  EXPECT_EQ(shapes[0]->as<dec::Shape>().half_extent, (dec::Point{0.25, 0.25}));
  EXPECT_EQ(shapes[0]->sizes.point_size, 64);  // the centre alone would take 16
}
