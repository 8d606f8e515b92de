// kzvflat.hpp - a scene in the flat form the browser viewer draws: display
// lists of integer items, path ops and coordinates, shared style and paint
// tables, texts, image placements and shape placements (docs/scene.md).
//
// Everything the page needs is decided here, from the scene builder's items:
// marks, arcs, boxes, circles and ellipses become paths; styles are
// deduplicated into one table; objects get their bounding boxes; strings
// are valid UTF-8 (invalid bytes replaced by U+FFFD). The WebAssembly module
// hands this structure to JavaScript field by field; the native tool writes
// it as JSON, so that tests can compare the two.
#ifndef KZV_SCENE_KZVFLAT_HPP
#define KZV_SCENE_KZVFLAT_HPP

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scene/kzvscene.hpp"

namespace kzv::scene::flat {

inline constexpr int kVersion = 1;
inline constexpr int kItemStride = 8;

enum ItemKind : int32_t { kPath = 0, kText = 1, kImage = 2, kUse = 3 };
enum PathFlag : int32_t { kStroke = 1, kFill = 2, kEvenOdd = 4 };
enum PathOp : uint8_t { kMove = 0, kLine = 1, kCubic = 2, kClose = 3, kEllipse = 4, kRect = 5 };

struct Style {
  std::optional<std::string> stroke;  // CSS colour; none: nothing stroked
  double width = 1.0;
  std::vector<double> dash;
  std::string join = "miter";
  double miter_limit = 4.0;
  std::string cap = "butt";
  int32_t arrow_start = 0, arrow_end = 0;
  double arrow_length = 0.0;
  std::optional<std::string> fill;    // CSS colour
  int32_t paint = -1;
  std::string blend = "normal";
  friend bool operator==(const Style&, const Style&) = default;
};

struct Paint {
  std::string type;  // "linear" or "texture"
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // linear: the gradient's line
  std::string color0, color1;
  int32_t image = -1;                      // texture: the image and its tile
  double x = 0, y = 0, w = 0, h = 0;
  bool smooth = false;
};

struct Text {
  std::string text, family, align, color;
  double x = 0, y = 0, size = 1, dy = 0, angle = 0;
  bool bold = false, italic = false;
};

struct Placement {
  int32_t image = -1;  // -1: a placeholder box
  double x = 0, y = 0, w = 0, h = 0;
  double sx = 0, sy = 0, sw = 0, sh = 0;
  bool smooth = false;
  std::string blend = "normal";
};

struct Use {
  int32_t shape = 0;
  double matrix[6] = {1, 0, 0, 1, 0, 0};
  std::string blend = "normal";
};

struct List {
  std::vector<int32_t> items;  // kItemStride per item
  std::vector<uint8_t> ops;
  std::vector<double> coords;
  std::vector<Text> texts;
  std::vector<Placement> images;
  std::vector<Use> uses;
};

// An attribute value as JavaScript receives it.
struct Value {
  enum Kind { Number, String, Array } kind = String;
  double number = 0;
  std::string text;
  std::vector<Value> list;
};

struct Object {
  std::string name;
  int32_t layer = -1;
  bool has_attributes = false;
  std::vector<std::pair<std::string, Value>> attributes;  // null fields left out
  bool has_bbox = false;
  double bbox[4] = {0, 0, 0, 0};
};

struct Layer {
  std::string name;
  bool visible = true;
};

struct Image {
  uint32_t width = 0, height = 0;
  bool shown = false;
  std::vector<uint8_t> rgba;
};

struct Shape {
  int32_t id = 0;
  double half[2] = {0, 0};
  List list;
};

struct Scene {
  double box[4] = {0, 0, 1, 1};
  std::optional<std::pair<double, double>> size_mm;
  std::optional<Rgba> background;
  std::optional<kzv::decode::WorldWindow> world;
  std::optional<std::string> crs;
  std::vector<Layer> layers;
  std::vector<Object> objects;
  std::vector<Style> styles;
  std::vector<Paint> paints;
  std::vector<Image> images;
  std::vector<std::optional<Shape>> shapes;
  List list;
  uint64_t records = 0, items = 0, points = 0;
};

// The flat form of a built scene (its items all kept). The scene's images
// are moved out.
Scene flatten(kzv::scene::Scene&& scene);

// Decodes, builds and flattens a file as the viewer does (items and
// placements charged to the file's budget, attributes read). `given_bytes`
// is the size of the file as given when `bytes` were inflated from it by
// someone else (the budget follows the file as given); 0 for bytes as
// given. Throws kzv::decode::DecodeError.
Scene decodeScene(std::span<const uint8_t> bytes, uint64_t given_bytes = 0);

// "rgba(r,g,b,a)".
std::string cssColor(const Rgba& c);

// A typed array of a scene, left out of its JSON text.
struct ArrayRef {
  const char* type;  // "Int32Array", "Uint8Array", "Uint8ClampedArray", "Float64Array"
  const void* data;
  size_t count;      // elements
  std::vector<double> owned;  // the data, when made for the JSON text
};

// The flat scene as JSON (docs/scene.md's field names; typed arrays as
// {"type": "Float64Array", "base64": ...} of their little-endian bytes). With
// `arrays`, typed arrays are written as {"$a": k} instead, k their index in
// `arrays` (which point into `s`): the WebAssembly module hands them over
// as they are; a display list's placements are then {"$uses": k}, eight
// numbers each in arrays[k] (shape, matrix, blend as 0 normal, 1 hidden,
// 2 clear, 3 source-out), made into objects by the module's JavaScript.
std::string toJson(const Scene& s, std::vector<ArrayRef>* arrays = nullptr);

// {"error": {"offset": N, "message": ...}}: how a file that does not decode
// is reported (offset -1 for an error that is not the file's).
std::string errorJson(double offset, std::string_view message);

}  // namespace kzv::scene::flat

#endif  // KZV_SCENE_KZVFLAT_HPP
