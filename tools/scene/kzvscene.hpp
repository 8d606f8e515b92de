// kzvscene.hpp - a KZV drawing as a display list: geometry and style.
//
// The builder reads the records of a file as kzvdecode delivers them and keeps
// the modal attributes a reader keeps (line, mark, fill and text attributes,
// blend and stretch modes; the decoder tracks the sizes and the palette). It
// turns every drawing record into an item of geometry and resolved style:
// colours through the palette, line widths, dash lengths
// (kzv::style::dashBitLength), arrow decorations, mark geometry, arcs,
// texts, image placements, shape placements, and edges and faces resolved by
// kzv::decode::Geometry. Those decisions are made here once; the SVG writer
// (tools/svg) and the browser viewer (viewer/) only draw what the items say.
//
// The items form one stream in file order, with the structure of the file
// marked by bracketing items: layers, named objects and shape definitions
// (whose items are the shape's own display list). A consumer may take the
// items record by record (drain) or all at the end.
//
// Conventions, where the format leaves the reader a choice (the SVG writer's
// header comment gives the picture they make):
// - Geometry is in file coordinates, y upwards. The header's box is
//   normalised; an empty or invalid box becomes 0..1.
// - Line widths are the line weight, at least one unit. A dash pattern repeats
//   its 16 bits, most significant first, each bit dashBitLength long; a
//   pattern of no set bit draws nothing.
// - A mark size of 0 draws marks at 1/100 of the box's larger side; mark
//   strokes are 1/8 of the size wide.
// - Arcs run counterclockwise from the start to the end angle; equal angles
//   give the whole ellipse; a filled arc is the pie slice with the centre.
// - Faces are filled with the even-odd rule over all their rings.
// - A shape's box is centred on the origin; a Shape record scales it to its
//   half extent and turns it about its point, StampShape and RepeatShape
//   keep the defined size. A shape cannot place itself.
// - Blend modes that leave an opaque canvas unchanged are Hidden.
#ifndef KZV_SCENE_KZVSCENE_HPP
#define KZV_SCENE_KZVSCENE_HPP

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kzvattributes.hpp"
#include "kzvdecode/kzvdecode.hpp"
#include "kzvdecode/kzvresolve.hpp"

namespace kzv::scene {

// The UTF-8 sequence that starts at s[i]: its code point and length, `ok`
// false when no well-formed sequence starts there (a stray or cut byte, an
// overlong form, a surrogate). Code points above U+10FFFF are left to the
// caller. Texts of a file are any bytes; every consumer reads them alike.
struct Utf8Char {
  uint32_t c = 0;
  size_t n = 0;
  bool ok = false;
};
inline Utf8Char utf8At(std::string_view s, size_t i) noexcept {
  const auto b = static_cast<uint8_t>(s[i]);
  Utf8Char u;
  if (b < 0x80) { u.c = b; u.n = 1; }
  else if ((b & 0xE0) == 0xC0) { u.c = b & 0x1F; u.n = 2; }
  else if ((b & 0xF0) == 0xE0) { u.c = b & 0x0F; u.n = 3; }
  else if ((b & 0xF8) == 0xF0) { u.c = b & 0x07; u.n = 4; }
  u.ok = u.n != 0 && i + u.n <= s.size();
  for (size_t k = 1; u.ok && k < u.n; ++k) {
    const auto cb = static_cast<uint8_t>(s[i + k]);
    if ((cb & 0xC0) != 0x80) u.ok = false;
    u.c = (u.c << 6) | (cb & 0x3F);
  }
  if (u.ok && ((u.n == 2 && u.c < 0x80) || (u.n == 3 && u.c < 0x800) || (u.n == 4 && u.c < 0x10000) ||
               (u.c >= 0xD800 && u.c <= 0xDFFF)))
    u.ok = false;
  return u;
}

using kzv::decode::Point;
using kzv::decode::Rgba;

// ---------------------------------------------------------------------------
// Style

enum class Blend : uint8_t {
  Normal,     // drawn normally
  Hidden,     // leaves the canvas unchanged: drawn with opacity 0
  Clear,      // knocks out what lies beneath; drawn normally, marked
  SourceOut,  // likewise
};

struct Stroke {
  bool none = false;          // the dash pattern draws nothing
  Rgba color;
  double width = 1.0;         // file units, at least 1
  std::vector<double> dash;   // dash, gap, ... (even count); empty: solid
  uint8_t joint = 0;          // KZV_JOINT_STYLE
  uint8_t arrow_begin = 0;    // KZV_ARROW_STYLE, drawn (0 on closed outlines)
  uint8_t arrow_end = 0;
  double arrow_length = 0.0;  // file units
};

struct Fill {
  Rgba color;
  int32_t paint = -1;  // index into Scene::paints that fills instead, -1 none
  bool evenodd = false;
};

struct Style {
  bool stroked = false;  // true: `stroke` applies; false: `fill`
  Stroke stroke;
  Fill fill;
  Blend blend = Blend::Normal;
};

// ---------------------------------------------------------------------------
// Geometry

enum class Op : uint8_t { Move, Line, Cubic, Close };

// A path: ops read their points in order (Move and Line one, Cubic three,
// Close none).
struct Path {
  std::vector<Op> ops;
  std::vector<Point> points;
  void moveTo(Point p) { ops.push_back(Op::Move); points.push_back(p); }
  void lineTo(Point p) { ops.push_back(Op::Line); points.push_back(p); }
  void cubicTo(Point a, Point b, Point e) {
    ops.push_back(Op::Cubic);
    points.push_back(a);
    points.push_back(b);
    points.push_back(e);
  }
  void close() { ops.push_back(Op::Close); }
};

// ---------------------------------------------------------------------------
// Items

struct LayerBegin { uint32_t layer = 0; };  // index into Scene::layers
struct LayerEnd {};
struct ObjectBegin { uint32_t object = 0; };  // index into Scene::objects
struct ObjectEnd {};
struct ShapeBegin { uint32_t shape = 0; Point half_size; };
struct ShapeEnd { uint32_t shape = 0; };
struct Note { std::string parameter, value; };  // an extension record
struct PaintDef { uint32_t paint = 0; };         // Scene::paints[paint] is defined here

struct PathItem { Path path; Style style; bool open = false; };
struct RectItem { Point ll, size; Style style; };  // size >= 0
struct CircleItem { Point center; double radius = 0; Style style; };
struct EllipseItem { Point center, radii; Style style; };  // radii >= 0
// An arc of the ellipse x = rx cos t, y = ry sin t about `center`,
// counterclockwise from `start_deg` by `sweep_deg` (360 for the whole
// ellipse); p0 and p1 its ends, mid the point opposite p0 (whole ellipses).
struct ArcItem {
  Point center, radii;
  double start_deg = 0, sweep_deg = 0;
  bool full = false, pie = false;
  Point p0, p1, mid;
  Style style;
};
// A mark of KZV_MARK_TYPE `type` centred on `at`: `half` is half its size,
// `stroke_width` the width of its outline forms.
struct MarkItem {
  uint8_t type = 0;
  Point at;
  double size = 0, half = 0, stroke_width = 0;
  Rgba color;
  Blend blend = Blend::Normal;
};
struct TextItem {
  Point at;
  std::string text;
  uint8_t family = 0;    // 0 sans-serif, 1 serif, 2 monospace
  double size = 1.0;     // file units
  bool bold = false, italic = false;
  uint8_t anchor = 1;    // 0 start, 1 middle, 2 end
  double dy = 0.0;       // baseline below the point, in the upright text frame
  double angle_deg = 0;  // counterclockwise
  Rgba color;
  Blend blend = Blend::Normal;
};
// A placement of a shape: translate(at) rotate(rotation_deg) scale(sx, sy);
// `scaled` for a Shape record (rotation and scale apply).
struct UseItem {
  uint32_t shape = 0;
  Point at;
  double rotation_deg = 0, sx = 1, sy = 1;
  bool scaled = false;
  Blend blend = Blend::Normal;
};
// A whole image (`part` false) or the source rectangle src_ll..src_ur (pixels
// from the lower-left corner, y up) over the destination rectangle.
struct ImageItem {
  uint32_t image = 0;
  bool part = false;
  Point src_ll, src_ur;
  Point dst_ll, dst_size;
  bool smooth = false;  // bilinear, else nearest pixels
  Blend blend = Blend::Normal;
};
// A grey box where an image cannot be shown.
struct PlaceholderItem { Point ll, size; };

using Item = std::variant<LayerBegin, LayerEnd, ObjectBegin, ObjectEnd, ShapeBegin, ShapeEnd, Note,
                          PaintDef, PathItem, RectItem, CircleItem, EllipseItem, ArcItem, MarkItem,
                          TextItem, UseItem, ImageItem, PlaceholderItem>;

// ---------------------------------------------------------------------------
// Definitions and the scene

struct LayerInfo {
  std::string name;
  bool visible = true;
  std::vector<kzv::attributes::Field> fields;  // from the layer's schema record
};

struct ObjectInfo {
  std::string name;
  int32_t layer = -1;  // -1 inside a shape definition
  std::vector<kzv::attributes::Value> values;  // in the layer's field order; empty without
};

struct ImageDef {
  uint32_t width = 0, height = 0;
  bool shown = false;         // false: empty or too large, drawn as placeholders
  std::vector<uint8_t> rgba;  // width x height x 4, top row first, straight alpha
};

struct Gradient { Point p0, p1; Rgba c0, c1; };
// One tile of `tile` file units from `ll` holds the whole image.
struct Texture { uint32_t image = 0; Point ll, tile; bool smooth = false; };
using PaintDefinition = std::variant<Gradient, Texture>;

struct Scene {
  double x0 = 0, y0 = 0, x1 = 1, y1 = 1;  // the box, normalised
  double side = 1;                         // its larger side
  kzv::decode::Header header;
  bool background = true;                  // the header's colour is painted
  Rgba background_color;
  kzv::decode::WorldMapping world;
  std::optional<std::string> crs;
  std::vector<LayerInfo> layers;
  std::vector<ObjectInfo> objects;
  std::vector<ImageDef> images;            // index = image id
  std::vector<PaintDefinition> paints;
  std::map<uint32_t, Point> shapes;        // shape id -> half size
  std::vector<Item> items;
  uint64_t records = 0;
};

struct Options {
  // Images with more pixels than this are drawn as placeholders.
  uint64_t max_image_pixels = uint64_t{1} << 24;
  // Charge every drawing item and every shape placement (by what it makes a
  // viewer draw) to the file's budget. A writer that charges its own output
  // (the SVG writer) leaves it off.
  bool charge_items = false;
  // Decode the layers' field schemas and the objects' values (charged to
  // the budget).
  bool attributes = true;
};

class Builder {
 public:
  // `budget` (usually Decoder::budget()) must outlive the builder.
  Builder(const kzv::decode::Header& h, kzv::decode::Budget& budget, const Options& opt = {});
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // One record, with the decoder's state after it. Throws DecodeError when
  // the budget runs out.
  void record(const kzv::decode::Record& rec, const kzv::decode::State& st);
  // Closes what is open (shape, object, layer).
  void finish();

  Scene& scene() noexcept;
  // The items so far, handed over (the scene keeps none of them).
  std::vector<Item> drain();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes a whole file into a scene (items kept). Throws DecodeError.
Scene buildScene(std::span<const uint8_t> bytes, const Options& opt = {},
                 const kzv::decode::Options& dopt = {});

// The dash lengths of a 16-bit pattern, each bit `unit` long: empty for a
// solid pattern (0xFFFF) and for an empty one (0, nothing drawn), else
// alternating dash and gap lengths beginning with a dash (a pattern that
// begins with a gap gets a dash of 0), an even count.
std::vector<double> dashLengths(uint16_t pattern, double unit);

}  // namespace kzv::scene

#endif  // KZV_SCENE_KZVSCENE_HPP
