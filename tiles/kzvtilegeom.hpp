// kzvtilegeom.hpp - integer geometry of the tiler: simplification of shared
// edges that never makes them cross, and exact clipping of lines and polygons
// to a tile's box.
//
// Every coordinate is a point of the global integer grid of the highest zoom
// (x to the right, y up or down: nothing here depends on the direction of y,
// only the orientation words below assume y up; with y down read "clockwise"
// for "counter-clockwise"). Coordinates must lie within +-kMaxCoordinate, so
// that every predicate is exact in 128-bit integers; the functions throw
// std::invalid_argument for a point outside that range.
//
// Where a segment crosses a side of a box, the crossing point is the exact
// rational point on the side rounded to the grid by one rule (half up, i.e.
// floor(v + 1/2)), computed from the segment's two end points taken in a fixed
// order (the smaller point first). It depends on nothing but the segment and
// the side's line, so two boxes that share a side, or two rings that share the
// segment, get the same point bit for bit.
#ifndef KZVTILEGEOM_HPP
#define KZVTILEGEOM_HPP

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kzv::tiles {

__extension__ typedef __int128 Int128;

// Largest magnitude of a coordinate: 2^40 (the grid of zoom 22 with 4096
// units per tile side spans 2^34).
inline constexpr int64_t kMaxCoordinate = int64_t{1} << 40;

struct IPoint {
  int64_t x = 0;
  int64_t y = 0;
  friend bool operator==(const IPoint&, const IPoint&) = default;
  // x first, then y.
  friend auto operator<=>(const IPoint&, const IPoint&) = default;
};

// A closed box: the points with xmin <= x <= xmax and ymin <= y <= ymax.
struct Box {
  int64_t xmin = 0, ymin = 0, xmax = 0, ymax = 0;
  friend bool operator==(const Box&, const Box&) = default;
  bool contains(IPoint p) const noexcept {
    return p.x >= xmin && p.x <= xmax && p.y >= ymin && p.y <= ymax;
  }
};

// Polylines (edges, line parts or rings) in one flat table: line i is
// points[start[i] .. start[i+1]). An empty table has start == {0}.
struct Lines {
  std::vector<IPoint> points;
  std::vector<uint32_t> start{0};

  size_t size() const noexcept { return start.size() - 1; }
  bool empty() const noexcept { return size() == 0; }
  std::span<const IPoint> operator[](size_t i) const noexcept {
    return {points.data() + start[i], points.data() + start[i + 1]};
  }
  // Appends one line. Throws std::length_error past 2^32 - 1 points.
  void add(std::span<const IPoint> line);
  // Begins a line that the following push() calls fill; end() closes it.
  void push(IPoint p) { points.push_back(p); }
  void end();
  void clear() {
    points.clear();
    start.assign(1, 0);
  }
};

// ---------------------------------------------------------------------------
// Simplification

enum class Simplifier : uint8_t {
  DouglasPeucker,  // keeps a vertex farther than the tolerance from its chord
  Visvalingam,     // drops vertices while their effective triangle area < tolerance^2
};

struct SimplifyOptions {
  double tolerance = 1.0;  // grid units; 0 keeps every vertex
  Simplifier method = Simplifier::DouglasPeucker;
  unsigned threads = 1;    // 0: every core; the result is the same for any count
  // Points that no edge may pass over (their side of every edge is kept), in
  // addition to the end vertices of all edges, e.g. the point features.
  std::span<const IPoint> anchors = {};
  // Per edge (empty: none), 1 for a line that may lie on another such line:
  // lines drawn over each other (two countries' outlines along their common
  // border) simplify alike, an output segment equal to one of another such
  // line (the same two end points) not counting as touching it. Edges of a
  // topology are 0: two of them that come to one segment would close a face.
  std::span<const uint8_t> overlapping = {};
};

// Simplifies every edge and returns, for each point of edges.points, whether
// it is kept (1) or not (0).
//
//  * The end vertices of every edge are kept.
//  * An edge whose first and last points are equal (a closed edge, a ring)
//    keeps at least three distinct vertices: it stays a ring.
//  * No output segment crosses or touches another output segment, of the same
//    edge or another, except at a vertex that both share as an end point,
//    unless the two segments are both segments of the input (crossings that
//    the input has are kept, none is added). Overlapping collinear segments
//    count as touching.
//  * No simplified part of an edge passes over an end vertex of any edge or an
//    anchor: the region between the part and the input it replaces contains
//    none (by winding number, its boundary included). Together with the
//    previous rule this keeps every face, hole and island on its side of
//    every edge.
// A shortcut that breaks a rule gets back the vertex of the input between its
// ends that is farthest from it, repeatedly (in rounds over all edges against
// one spatial grid of all segments, so the result does not depend on the
// number of threads or on any order of work).
//
// Throws std::invalid_argument for a negative or non-finite tolerance, edges
// whose start table is not ascending or does not end at points.size(), or a
// coordinate out of range.
std::vector<uint8_t> simplifyMask(const Lines& edges, const SimplifyOptions& options);

// The same, returning the simplified edges (same count and order as edges).
Lines simplifyEdges(const Lines& edges, const SimplifyOptions& options);

// ---------------------------------------------------------------------------
// Clipping

// Appends to out the pieces of the polyline that lie in the closed box, in the
// line's order and direction. A part along a side of the box is kept; a piece
// that shrinks to one point (a line touching the box) is left out. Repeated
// consecutive points are dropped. Of a closed line (first point == last) that
// starts inside the box, the last piece goes on into the first: they are one
// piece through the start point, given first.
void clipLine(std::span<const IPoint> line, const Box& box, Lines& out);
Lines clipLine(std::span<const IPoint> line, const Box& box);

// Clips one polygon: rings[0] is its outer ring, every further ring a hole
// inside it; rings of any orientation, closed (last point repeated) or not.
// Appends to out the rings of the region (polygon ∩ box), each ring closed
// (last point == first), every outer ring counter-clockwise (positive
// twiceArea) and followed by its holes (clockwise, negative twiceArea). When
// polygons is given, the index in out of each appended outer ring is pushed
// to it.
//
// Where the polygon's boundary leaves the box and comes back, the ring follows
// the box's boundary from the exit point to the next entry point
// counter-clockwise, so every piece of the box's boundary is used at most once
// and no ring runs out and back along it (no zero-width spike). Parts of the
// polygon's boundary that lie along the box's boundary are taken as the box's
// boundary. A region that degenerates to no area after the crossing points are
// rounded is left out. Requires xmin < xmax and ymin < ymax (else appends
// nothing).
void clipPolygon(const Lines& rings, const Box& box, Lines& out,
                 std::vector<uint32_t>* polygons = nullptr);

// ---------------------------------------------------------------------------
// Rings and crossings

// The y where the segment a-b crosses the vertical line x = X, rounded half
// up; requires a.x != b.x and X between them. The same for crossX on y = Y.
int64_t crossY(IPoint a, IPoint b, int64_t X);
int64_t crossX(IPoint a, IPoint b, int64_t Y);

// Twice the signed area of a ring (closed or not): positive when
// counter-clockwise with y up.
Int128 twiceArea(std::span<const IPoint> ring) noexcept;

// 1 when p is inside the ring (closed or not), 0 on its boundary, -1 outside.
int pointInRing(IPoint p, std::span<const IPoint> ring) noexcept;

// pointInRing of many points against one ring: the ring's edges sorted into
// bands of y, so that a point meets only the edges whose y range holds it;
// the same answer as pointInRing for every point. The ring must outlive it.
class RingLocator {
 public:
  explicit RingLocator(std::span<const IPoint> ring);
  int locate(IPoint p) const noexcept;

 private:
  std::span<const IPoint> ring_;
  int64_t ymin_ = 0, band_ = 1;
  std::vector<uint32_t> start_, edges_;  // band b's edges: edges_[start_[b] .. start_[b + 1])
};

// Whether the segment a-b lies along a side of the box (both ends on the same
// side line, within the box): a piece that clipping adds, not a border.
bool onBoxSide(IPoint a, IPoint b, const Box& box) noexcept;

// Whether the closed segment a-b meets the closed box (exact).
bool segmentMeetsBox(IPoint a, IPoint b, const Box& box) noexcept;

}  // namespace kzv::tiles

#endif  // KZVTILEGEOM_HPP
