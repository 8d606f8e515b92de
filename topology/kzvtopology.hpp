// kzvtopology.hpp - shared borders of polygon rings on the KZV file grid.
//
// Two parts, both free of any GIS library:
//
//  * Grid maps world coordinates onto the file coordinate box exactly as
//    libkzvwriter does when a file is created with the same world window,
//    resolution and quantization: the window is widened about its centre to
//    the box's aspect ratio, positions are normalised to the window, scaled
//    and offset into the box, and rounded half up unless the file is raw.
//    Points that meet in the source therefore meet exactly in the file.
//
//  * Builder takes closed rings already on that grid and cuts them into
//    edges: a ring is cut at every junction (a vertex whose neighbours are
//    not exactly two, i.e. where the set of rings sharing the boundary
//    changes), and every boundary piece is stored once, however many rings
//    use it and in which direction. Where a ring meets no junction at all it
//    is cut at its smallest vertex, so neither the start vertex nor the
//    direction of a ring ever splits a border.
#ifndef KZVTOPOLOGY_HPP
#define KZVTOPOLOGY_HPP

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kzv::topology {

struct Point {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Window {
  double xmin = 0.0, xmax = 0.0, ymin = 0.0, ymax = 0.0;
};

// The world-to-file mapping of a file created with this world window,
// resolution and quantization.
class Grid {
 public:
  // Throws std::invalid_argument for a window of zero or non-finite size or a
  // resolution below 1.
  Grid(const Window& world, int32_t width_res, int32_t height_res, bool raw);

  const Window& world() const noexcept { return world_; }  // after the aspect correction
  const Window& box() const noexcept { return box_; }      // the file coordinate box
  double scale() const noexcept { return scale_; }         // file units per world unit
  bool raw() const noexcept { return raw_; }

  // World to file coordinates, rounded half up unless raw.
  Point toFile(double x, double y) const noexcept;
  // File to world coordinates (no rounding).
  Point toWorld(double x, double y) const noexcept;

 private:
  Window world_;
  Window box_;
  double scale_ = 1.0;
  bool raw_ = false;
};

// Rounding of the library: the floor when the fraction is below 0.5, else the
// ceiling (2.5 -> 3, -2.5 -> -2).
double roundHalfUp(double v) noexcept;

// The edges and the rings that use them.
struct Topology {
  std::vector<Point> points;            // distinct vertices
  std::vector<uint32_t> edge_start;     // edge i: edge_vertices[edge_start[i] .. edge_start[i+1])
  std::vector<uint32_t> edge_vertices;  // indices into points
  std::vector<uint32_t> ring_start;     // ring i: ring_edges[ring_start[i] .. ring_start[i+1])
  std::vector<int32_t> ring_edges;      // +(e+1) edge e forwards, -(e+1) reversed

  size_t edgeCount() const noexcept { return edge_start.empty() ? 0 : edge_start.size() - 1; }
  size_t ringCount() const noexcept { return ring_start.empty() ? 0 : ring_start.size() - 1; }
  std::span<const uint32_t> edge(size_t i) const noexcept {
    return {edge_vertices.data() + edge_start[i], edge_start[i + 1] - edge_start[i]};
  }
  // Empty for a ring with fewer than three distinct vertices.
  std::span<const int32_t> ring(size_t i) const noexcept {
    return {ring_edges.data() + ring_start[i], ring_start[i + 1] - ring_start[i]};
  }
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Makes room for about this many vertices in all (optional; saves the
  // regrowth of the tables).
  void reserve(size_t vertices);

  // Adds one closed ring (the closing vertex may be repeated or not). Repeated
  // consecutive vertices are dropped. Returns the ring's index, counted from 0.
  // Throws std::length_error beyond 2^32 - 2 distinct vertices or vertices.
  size_t addRing(std::span<const Point> ring);
  size_t ringCount() const noexcept { return ring_start_.size() - 1; }

  // Cuts the rings into edges; the builder is empty afterwards.
  Topology build();

 private:
  uint32_t intern(const Point& p);
  void grow();
  void rehash(size_t size);  // a power of two

  std::vector<Point> points_;
  std::vector<uint32_t> table_;  // open addressing: point index + 1, 0 = empty
  std::vector<uint32_t> ring_vertices_;
  std::vector<uint32_t> ring_start_;
};

}  // namespace kzv::topology

#endif  // KZVTOPOLOGY_HPP
