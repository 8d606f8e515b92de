// kzvresolve.hpp - from the definitions and references of a KZV file to
// geometry: edges by signed identifier, edge ranges, faces as rings and as
// polygons with holes, the world mapping, and the names of the extension
// records that georeference a file. Every reader that turns a file into
// pictures or features (the SVG renderer, the GDAL reader, the Python package)
// resolves through this one piece of code, so they agree on what a file means.
//
// Meanings fixed here, where the file format leaves the reader a choice:
// - Edges are numbered from 1 in the order of their SetEdge records; -e names
//   edge e used in reverse. 0, and an identifier with no SetEdge before it,
//   name nothing.
// - DrawEdgeRange(first, last) covers every non-zero identifier i with
//   min(first, last) <= i <= max(first, last), in increasing order, each
//   meaning what DrawEdge(i) means: a negative one is its edge reversed. The
//   order of the two operands does not matter (3 to 1 is 1 to 3), and a range
//   whose operands have both signs covers the reversed edges, then the
//   forward ones (-2 to 1 is -2, -1, 1). Only defined edges are visited,
//   however wide the range.
// - A face's boundary edges are joined into rings: an edge whose first vertex
//   is the last vertex of the ring so far continues that ring (the shared
//   vertex is kept once); any other edge begins a new ring. A ring's last
//   vertex equals its first when its edges close it; one that does not close
//   is closed by a straight segment back to its start. Empty edges and
//   undefined identifiers are skipped.
// - A face's holes are faces too: their rings are taken out of the face, and
//   their own holes filled again, to any depth: the even-odd rule over all
//   the rings, whatever the directions of their edges. A face that is
//   already being resolved further up (a cycle of holes) contributes
//   nothing; nesting deeper than kMaxHoleDepth is cut there.
// - Everything resolved is charged to a Budget fixed from the size of the
//   file, so that references cannot make a small file expand without bound.
#ifndef KZVRESOLVE_HPP
#define KZVRESOLVE_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kzvdecode/kzvdecode.hpp"

namespace kzv::decode {

// ---------------------------------------------------------------------------
// Extension records of georeferencing and layer roles

// Parameter of the record holding the coordinate reference system of the
// world coordinates, in the main stream before the first layer: an
// authority code ("EPSG:4326"), WKT or PROJJSON. Never a file name or URL.
inline constexpr std::string_view kCrsParameter = "crs";
// Parameter of the record holding the world window the file's box maps onto,
// in the main stream before the first layer: "xmin xmax ymin ymax" (see
// parseWorld).
inline constexpr std::string_view kWorldParameter = "world";
// Parameter of the first record of a layer that strokes the shared borders of
// a polygon layer; its value is the name of that polygon layer.
inline constexpr std::string_view kBordersParameter = "borders";
// Parameter of the record, before the first layer, whose value "none" says
// that the drawing has no background: a reader leaves the header's
// background colour unpainted (a figure saved with a transparent background).
inline constexpr std::string_view kBackgroundParameter = "background";
inline constexpr std::string_view kNoBackground = "none";

// ---------------------------------------------------------------------------
// The world mapping

struct WorldWindow {
  double xmin = 0.0, xmax = 0.0, ymin = 0.0, ymax = 0.0;
  friend bool operator==(const WorldWindow&, const WorldWindow&) = default;
};

// The window of a world record's value: exactly four decimal numbers in the
// order xmin xmax ymin ymax, separated by single spaces, nothing before or
// after (as printf's "%.17g %.17g %.17g %.17g" writes them); each finite,
// xmin < xmax and ymin < ymax, and both widths finite. nullopt otherwise.
std::optional<WorldWindow> parseWorld(std::string_view value) noexcept;

// The affine mapping of the header's box onto a world window: the box's
// lower-left corner goes to (xmin, ymin), its upper-right corner to
// (xmax, ymax). A default-constructed mapping is the identity (a file without
// a world record is in file coordinates).
class WorldMapping {
 public:
  WorldMapping() = default;
  // nullopt when the box is empty or reversed, or the scale is not finite.
  static std::optional<WorldMapping> of(const Header& h, const WorldWindow& w) noexcept;

  // True for a mapping onto a world window, false for the identity.
  bool georeferenced() const noexcept { return georeferenced_; }
  // The window (all zero for the identity).
  const WorldWindow& window() const noexcept { return window_; }

  Point toWorld(Point file) const noexcept;
  // A displacement or extent: scaled, not shifted.
  Point extentToWorld(Point d) const noexcept;
  // A length (a line width, a radius, a font size): scaled along x.
  double lengthToWorld(double file_units) const noexcept;

 private:
  bool georeferenced_ = false;
  WorldWindow window_;
  Point origin_;          // box lower-left corner, file units
  Point scale_{1.0, 1.0};  // world units per file unit
};

// ---------------------------------------------------------------------------
// Geometry

using Ring = std::vector<Point>;

// A ring of a face with its nesting: depth 0 for the face's own boundary, 1
// for a hole's, 2 for a hole's hole, ... Even depths are filled, odd depths
// taken out. `instance` numbers the resolved occurrence of a face (a face
// used as a hole twice is resolved twice); `parent` is the instance of the
// face it is a hole of (none for depth 0).
struct FaceRing {
  Ring points;
  unsigned depth = 0;
  size_t instance = 0;
  size_t parent = kNoParent;
  static constexpr size_t kNoParent = static_cast<size_t>(-1);
};

// A polygon in the simple-features sense: one outer ring and its holes.
// Rings are closed (last vertex = first) and have at least 4 vertices.
struct Polygon {
  Ring outer;
  std::vector<Ring> holes;
};

// Holes nest at most this deep below a face.
inline constexpr unsigned kMaxHoleDepth = 64;

// The definitions of one file, fed as its records stream by, and the
// geometry of references to them. Give it every record in order (add), or
// only the ones it keeps (SetEdge, SetFace, Layer and Extension).
class Geometry {
 public:
  // `budget` is charged for what is kept and for what is resolved; it must
  // outlive the Geometry (usually Decoder::budget()).
  Geometry(const Header& header, Budget& budget) noexcept;

  // Keeps SetEdge and SetFace definitions; takes the world mapping from the
  // first well-formed world record before the first Layer record. Other
  // records are ignored. Throws DecodeError when the budget runs out.
  void add(const Record& rec);

  // The vertices of edge `id` (1-based) as defined, nullptr when undefined.
  const std::vector<Point>* edge(uint32_t id) const noexcept;
  // The vertices of a signed identifier: reversed when negative; empty when
  // it names nothing. Charged to the budget.
  std::vector<Point> edgePoints(int32_t id);
  // The defined identifiers a DrawEdgeRange covers (see above); each charged.
  std::vector<int32_t> rangeEdges(int32_t first, int32_t last);
  uint32_t edgeCount() const noexcept { return static_cast<uint32_t>(edges_.size()); }

  const SetFace* face(uint32_t id) const noexcept;
  uint32_t faceCount() const noexcept { return static_cast<uint32_t>(faces_.size()); }
  // The rings of a face and of its holes, in order: the face's own rings,
  // then each hole's rings (depth first). Empty for an undefined face.
  std::vector<FaceRing> faceRings(uint32_t id);
  // The same area as polygons with holes: each ring of even depth is an
  // outer ring; each ring of odd depth is a hole of the first ring of its
  // parent face that contains it, or an outer ring of its own when none does
  // (the even-odd rule fills it). Rings with fewer than 3 distinct vertices
  // are dropped. Rings that cross each other are beyond polygons: the
  // even-odd picture of faceRings is then the meaning.
  std::vector<Polygon> facePolygons(uint32_t id);

  // The world mapping of the file (the identity until a world record).
  const WorldMapping& world() const noexcept { return world_; }
  // The value of the first world record that could not be used, if any.
  const std::optional<std::string>& rejectedWorld() const noexcept { return rejected_world_; }

 private:
  void collect(uint32_t id, unsigned depth, size_t parent, std::vector<uint32_t>& chain,
               size_t& next_instance, std::vector<FaceRing>& out);
  void charge(uint64_t n);

  Header header_;
  Budget* budget_;
  uint64_t offset_ = 0;  // of the record being resolved, for messages
  bool in_layers_ = false;
  WorldMapping world_;
  bool world_set_ = false;
  std::optional<std::string> rejected_world_;
  std::vector<std::vector<Point>> edges_;
  std::vector<SetFace> faces_;
};

}  // namespace kzv::decode

#endif  // KZVRESOLVE_HPP
