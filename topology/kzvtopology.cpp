// kzvtopology.cpp - the file grid and the edge builder (see kzvtopology.hpp).
#include "kzvtopology.hpp"

#include "kzvgrid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace kzv::topology {

double roundHalfUp(double v) noexcept { return kzv::grid::roundHalfUp(v); }

Grid::Grid(const Window& world, int32_t width_res, int32_t height_res, bool raw) : world_(world), raw_(raw) {
  const double ww = world.xmax - world.xmin;
  const double wh = world.ymax - world.ymin;
  if (!std::isfinite(ww) || !std::isfinite(wh) || !(ww > 0.0) || !(wh > 0.0))
    throw std::invalid_argument("the world window must have a finite, positive width and height");
  if (width_res < 1 || height_res < 1) throw std::invalid_argument("the resolution must be at least 1 by 1");
  if (raw) {
    box_ = {-ww * 0.5, ww * 0.5, -wh * 0.5, wh * 0.5};
  } else {
    box_ = {-width_res * 0.5, width_res * 0.5, -height_res * 0.5, height_res * 0.5};
  }
  // The library's own aspect correction.
  scale_ = kzv::grid::correctAspect(world_, box_);
}

Point Grid::toFile(double x, double y) const noexcept {
  double fx = (x - world_.xmin) / (world_.xmax - world_.xmin) * (box_.xmax - box_.xmin) + box_.xmin;
  double fy = (y - world_.ymin) / (world_.ymax - world_.ymin) * (box_.ymax - box_.ymin) + box_.ymin;
  if (!raw_) {
    fx = roundHalfUp(fx);
    fy = roundHalfUp(fy);
  }
  return {fx, fy};
}

Point Grid::toWorld(double x, double y) const noexcept {
  return {(x - box_.xmin) / (box_.xmax - box_.xmin) * (world_.xmax - world_.xmin) + world_.xmin,
          (y - box_.ymin) / (box_.ymax - box_.ymin) * (world_.ymax - world_.ymin) + world_.ymin};
}

namespace {

constexpr uint32_t kMaxIndex = std::numeric_limits<uint32_t>::max() - 1;

uint64_t bitsOf(double v) noexcept { return std::bit_cast<uint64_t>(v == 0.0 ? 0.0 : v); }

uint64_t hashPoint(const Point& p) noexcept {
  uint64_t h = bitsOf(p.x) * 0x9E3779B97F4A7C15ull;
  h ^= bitsOf(p.y) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

bool samePoint(const Point& a, const Point& b) noexcept { return a.x == b.x && a.y == b.y; }

uint64_t directed(uint32_t a, uint32_t b) noexcept { return (uint64_t{a} << 32) | b; }

}  // namespace

// The slots of the point table of an empty builder.
constexpr size_t kFirstTable = 1024;

Builder::Builder() : table_(kFirstTable, 0), ring_start_{0} {}

void Builder::reserve(size_t vertices) {
  size_t want = table_.size();
  while (want < vertices * 2 && want < (size_t{1} << 33)) want *= 2;
  if (want > table_.size()) rehash(want);
  points_.reserve(vertices);
  ring_vertices_.reserve(vertices);
}
Builder::~Builder() = default;

void Builder::grow() { rehash(table_.size() * 2); }

void Builder::rehash(size_t size) {
  std::vector<uint32_t> bigger(size, 0);
  const size_t mask = size - 1;
  for (uint32_t slot : table_) {
    if (slot == 0) continue;
    size_t i = hashPoint(points_[slot - 1]) & mask;
    while (bigger[i] != 0) i = (i + 1) & mask;
    bigger[i] = slot;
  }
  table_.swap(bigger);
}

uint32_t Builder::intern(const Point& p) {
  const size_t mask = table_.size() - 1;
  size_t i = hashPoint(p) & mask;
  while (table_[i] != 0) {
    if (samePoint(points_[table_[i] - 1], p)) return table_[i] - 1;
    i = (i + 1) & mask;
  }
  if (points_.size() >= kMaxIndex) throw std::length_error("too many distinct vertices for the topology");
  points_.push_back(Point{p.x == 0.0 ? 0.0 : p.x, p.y == 0.0 ? 0.0 : p.y});
  const uint32_t id = static_cast<uint32_t>(points_.size() - 1);
  table_[i] = id + 1;
  if (points_.size() * 2 > table_.size()) grow();
  return id;
}

size_t Builder::addRing(std::span<const Point> ring) {
  const size_t first = ring_vertices_.size();
  for (const Point& p : ring) {
    const uint32_t id = intern(p);
    if (ring_vertices_.size() > first && ring_vertices_.back() == id) continue;
    if (ring_vertices_.size() >= kMaxIndex) throw std::length_error("too many vertices for the topology");
    ring_vertices_.push_back(id);
  }
  // The closing vertex (and any repeat of the start) is implied.
  while (ring_vertices_.size() > first + 1 && ring_vertices_.back() == ring_vertices_[first])
    ring_vertices_.pop_back();
  if (ring_vertices_.size() - first < 3) ring_vertices_.resize(first);  // no area
  ring_start_.push_back(static_cast<uint32_t>(ring_vertices_.size()));
  return ring_start_.size() - 2;
}

Topology Builder::build() {
  Topology out;
  const size_t nrings = ringCount();
  const size_t npoints = points_.size();

  // Degree of every vertex in the graph of distinct segments.
  std::vector<uint8_t> degree(npoints, 0);
  {
    std::vector<uint64_t> segments;
    segments.reserve(ring_vertices_.size());
    for (size_t r = 0; r < nrings; ++r) {
      const uint32_t b = ring_start_[r], e = ring_start_[r + 1];
      for (uint32_t k = b; k < e; ++k) {
        const uint32_t u = ring_vertices_[k];
        const uint32_t v = ring_vertices_[k + 1 < e ? k + 1 : b];
        segments.push_back(u < v ? directed(u, v) : directed(v, u));
      }
    }
    std::sort(segments.begin(), segments.end());
    segments.erase(std::unique(segments.begin(), segments.end()), segments.end());
    for (uint64_t s : segments) {
      for (uint32_t v : {static_cast<uint32_t>(s >> 32), static_cast<uint32_t>(s)})
        if (degree[v] < 255) ++degree[v];
    }
  }
  // A junction is any vertex whose neighbours are not exactly two.
  std::vector<bool> node(npoints);
  for (size_t v = 0; v < npoints; ++v) node[v] = degree[v] != 2;
  std::vector<uint8_t>().swap(degree);

  // Edges are found by their first directed segment: from a junction, the
  // vertices that follow up to the next junction are determined by it. A
  // piece starting with (a, b) is edge e forwards; one starting with the
  // reverse of e's last segment is e reversed.
  std::unordered_map<uint64_t, int32_t> by_start;
  out.edge_start.push_back(0);
  out.ring_start.push_back(0);
  std::vector<uint32_t> piece;
  for (size_t r = 0; r < nrings; ++r) {
    const uint32_t b = ring_start_[r], e = ring_start_[r + 1];
    const uint32_t n = e - b;
    if (n > 0) {
      const uint32_t* vs = ring_vertices_.data() + b;
      uint32_t s = n;
      for (uint32_t k = 0; k < n; ++k)
        if (node[vs[k]]) { s = k; break; }
      if (s == n) {
        // No junction on the ring: cut it at its smallest vertex, which any
        // ring running along the same loop chooses as well.
        s = 0;
        for (uint32_t k = 1; k < n; ++k) {
          const Point& p = points_[vs[k]];
          const Point& q = points_[vs[s]];
          if (p.x < q.x || (p.x == q.x && p.y < q.y)) s = k;
        }
        node[vs[s]] = true;
      }
      uint32_t k = 0;
      while (k < n) {
        piece.clear();
        piece.push_back(vs[(s + k) % n]);
        do {
          ++k;
          piece.push_back(vs[(s + k) % n]);
        } while (k < n && !node[piece.back()]);
        const auto found = by_start.find(directed(piece[0], piece[1]));
        int32_t id;
        if (found != by_start.end()) {
          id = found->second;
        } else {
          if (out.edgeCount() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()) - 1 ||
              out.edge_vertices.size() + piece.size() > kMaxIndex)
            throw std::length_error("too many edges for the topology");
          id = static_cast<int32_t>(out.edgeCount() + 1);
          out.edge_vertices.insert(out.edge_vertices.end(), piece.begin(), piece.end());
          out.edge_start.push_back(static_cast<uint32_t>(out.edge_vertices.size()));
          by_start.emplace(directed(piece[0], piece[1]), id);
          by_start.emplace(directed(piece[piece.size() - 1], piece[piece.size() - 2]), -id);
        }
        out.ring_edges.push_back(id);
      }
    }
    if (out.ring_edges.size() > kMaxIndex) throw std::length_error("too many edges for the topology");
    out.ring_start.push_back(static_cast<uint32_t>(out.ring_edges.size()));
  }
  out.points = std::move(points_);
  // Empty again, as a new builder, its memory given back.
  std::vector<Point>().swap(points_);
  std::vector<uint32_t>(kFirstTable, 0).swap(table_);
  std::vector<uint32_t>().swap(ring_vertices_);
  ring_start_.assign(1, 0);
  return out;
}

}  // namespace kzv::topology
