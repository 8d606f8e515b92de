// kzvtiles.cpp - the tile pyramid (see kzvtiles.hpp).
//
// The work, in order:
//  * add(): every vertex goes onto the global grid of the highest zoom (halves
//    up); the rings of each polygon layer go into one topology builder.
//  * prepare(): the topology of each polygon layer is built once; for every
//    zoom (the highest from the topology, every other from the points the
//    highest kept), every edge and every line is coarsened to the zoom's
//    grid; polygon parts below the minimum area are left out or dissolved
//    into a neighbour; the edges still used and the lines are simplified
//    once, all layers in one call so that nothing simplified crosses
//    anything else; and every item (polygon, line part, point) is indexed by
//    the tiles it touches. Past the memory bound, zooms go to a temporary
//    file.
//  * renderTile(): every polygon touching the tile is clipped from its
//    simplified edges, exactly, on integers; the clipped rings of a layer go
//    through the topology builder again, so that a border is one edge in the
//    tile, and the pieces of the tile's boundary are cut off as edges of
//    their own that are never stroked.
#include "kzvtiles.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <unistd.h>

#include "kzvdecode/kzvresolve.hpp"
#include "kzvtilegeom.hpp"
#include "kzvtileparallel.hpp"
#include "kzvtilewrite.hpp"
#include "kzvtopology.hpp"

namespace kzv::tiles {

namespace topo = kzv::topology;

// ---------------------------------------------------------------------------
// The global grid

GridPoint toGrid(double mx, double my, int zoom) noexcept {
  const double world = static_cast<double>(kTileUnits) * std::ldexp(1.0, zoom);
  // NaN counts as the origin (add() skips such features before).
  const double x = std::isnan(mx) ? 0.0 : std::clamp(mx, -kMercatorHalf, kMercatorHalf);
  const double y = std::isnan(my) ? 0.0 : std::clamp(my, -kMercatorHalf, kMercatorHalf);
  const double gx = topo::roundHalfUp((x + kMercatorHalf) / (2 * kMercatorHalf) * world);
  const double gy = topo::roundHalfUp((kMercatorHalf - y) / (2 * kMercatorHalf) * world);
  return {static_cast<int64_t>(std::clamp(gx, 0.0, world)), static_cast<int64_t>(std::clamp(gy, 0.0, world))};
}

namespace {

// Floor of a / 2^s for any a (no shift of a negative number).
int64_t floorShift(int64_t a, int s) noexcept {
  const int64_t d = int64_t{1} << s;
  const int64_t q = a / d;
  return (a % d != 0 && a < 0) ? q - 1 : q;
}

}  // namespace

int64_t coarsen(int64_t g, int from, int to) noexcept {
  const int s = from - to;
  if (s <= 0) return g;
  return floorShift(g + (int64_t{1} << (s - 1)), s);
}

namespace {

// Mercator metres of a global grid coordinate at zoom z.
double mercatorX(int64_t gx, int z) {
  return static_cast<double>(gx) / (static_cast<double>(kTileUnits) * std::ldexp(1.0, z)) * 2 * kMercatorHalf -
         kMercatorHalf;
}
double mercatorY(int64_t gy, int z) {
  return kMercatorHalf -
         static_cast<double>(gy) / (static_cast<double>(kTileUnits) * std::ldexp(1.0, z)) * 2 * kMercatorHalf;
}
double lonOf(double mx) { return mx / kMercatorHalf * 180.0; }
double latOf(double my) {
  return std::atan(std::sinh(my / kMercatorHalf * 3.14159265358979323846)) * 180.0 / 3.14159265358979323846;
}

// Items of a layer in the tile index: the kind in the top two bits.
// A polygon covering a tile in which it has no edge is an item of its own:
// the tile is the whole of it there, with nothing to clip.
constexpr uint32_t kItemPolygon = 0u << 30, kItemLine = 1u << 30, kItemPoint = 2u << 30, kItemCover = 3u << 30;
constexpr uint32_t kItemMask = (1u << 30) - 1;

// A polygon part of the input: its rings, outer first, in the builder.
struct Part {
  uint32_t feature = 0;
  uint32_t ring_begin = 0, ring_end = 0;
};

struct LayerInput {
  std::vector<FeatureRec> features;
  std::unique_ptr<topo::Builder> builder;
  std::vector<Part> parts;
  Lines lines;
  std::vector<uint32_t> line_feature;
  std::vector<IPoint> points;
  std::vector<uint32_t> point_feature;
};

// A layer at one zoom.
struct ZoomLayer {
  Lines edges;                        // one per topology edge, on the zoom's grid, simplified
  Lines lines;                        // one per line part
  std::vector<IPoint> points;         // one per point
  std::vector<uint32_t> poly_feature;  // polygon i: its feature
  std::vector<uint32_t> poly_rings{0};  // polygon i: rings [poly_rings[i], poly_rings[i+1])
  std::vector<uint32_t> ring_start{0};  // ring j: ring_edges[ring_start[j] .. ring_start[j+1])
  std::vector<int32_t> ring_edges;     // signed 1-based edge numbers
  size_t polygons() const noexcept { return poly_feature.size(); }
};

struct IndexEntry {
  uint64_t tile = 0;
  uint32_t layer = 0;
  uint32_t item = 0;
  friend auto operator<=>(const IndexEntry&, const IndexEntry&) = default;  // tile, layer, item
};

struct Zoom {
  int z = 0;
  double min_area = 0;  // square pixels in force
  uint64_t dropped = 0, dissolved = 0, filled = 0;
  std::vector<ZoomLayer> layers;
  std::vector<IndexEntry> index;  // sorted
  std::vector<uint64_t> tiles;    // the tile ids in the index, ascending
  // Past the memory bound, layers and index live in the spill file, at
  // [at, at + size), and are read back when a tile needs them.
  bool spilled = false;
  uint64_t at = 0, size = 0;
};

// The bytes a zoom's layers and index hold.
uint64_t zoomBytes(const Zoom& zm) {
  uint64_t b = zm.index.size() * sizeof(IndexEntry);
  for (const ZoomLayer& zl : zm.layers)
    b += (zl.edges.points.size() + zl.lines.points.size() + zl.points.size()) * sizeof(IPoint) +
         (zl.edges.start.size() + zl.lines.start.size() + zl.poly_feature.size() + zl.poly_rings.size() +
          zl.ring_start.size() + zl.ring_edges.size()) * 4;
  return b;
}

// An unnamed temporary file (made with mkostemp, owner-only, removed at
// once): the zooms that do not fit the memory bound.
struct SpillFile {
  int fd = -1;
  uint64_t end = 0;
  SpillFile() = default;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The lines of each layer, from wherever they are.
using LinesOfLayers = std::vector<const Lines*>;

// A polygon layer's topology on the grid of the highest zoom.
struct LayerTopology {
  Lines edges;
  std::vector<Part> parts;
  std::vector<uint32_t> ring_start{0};
  std::vector<int32_t> ring_edges;  // outer rings positive, holes negative (twiceArea)
  std::vector<uint32_t> edge_nodes;  // per edge: first and last vertex as node numbers
};

}  // namespace

struct Pyramid::Impl {
  Options opt;
  int64_t buffer_units = 0;
  std::vector<Layer> layers;
  std::vector<std::string> schema_text;
  std::vector<LayerInput> input;
  bool prepared = false;
  std::vector<Zoom> zooms;  // minzoom .. maxzoom
  bool any = false;
  int64_t bxmin = 0, bymin = 0, bxmax = 0, bymax = 0;  // data bounds on the grid of maxzoom
  Report report;

  // The memory bound of the prepared zooms and the file beyond it; the
  // spilled zooms read back, most recently used last.
  uint64_t budget = 0;
  std::unique_ptr<SpillFile> spill;
  mutable std::mutex cache_mu;
  mutable std::vector<std::pair<size_t, std::shared_ptr<const Zoom>>> cache;
  void spillZoom(Zoom& zm);
  std::shared_ptr<const Zoom> loadZoom(size_t index) const;
  // The zoom with its layers and index, read back when it was spilled;
  // HELD keeps a read-back zoom alive while it is used.
  const Zoom& resident(int z, std::shared_ptr<const Zoom>& held) const {
    const size_t i = static_cast<size_t>(z - opt.minzoom);
    if (!zooms[i].spilled) return zooms[i];
    held = loadZoom(i);
    return *held;
  }

  // Render statistics, filled as tiles are made.
  mutable std::mutex mu;
  mutable std::vector<ZoomReport> rendered;
  mutable std::vector<uint64_t> oversized;

  const Zoom& zoom(int z) const { return zooms[static_cast<size_t>(z - opt.minzoom)]; }
  void warn(std::string text) {
    if (report.warnings.size() < 100) report.warnings.push_back(std::move(text));
  }
  void simplifyZoom(Zoom& zm, const std::vector<LayerTopology>& topos, const LinesOfLayers& from_edges,
                    const LinesOfLayers& from_lines, std::vector<Lines>* kept_edges, std::vector<Lines>* kept_lines,
                    unsigned threads) const;
  void simplifyOnce(Zoom& zm, const std::vector<LayerTopology>& topos, const LinesOfLayers& from_edges,
                    const LinesOfLayers& from_lines, std::vector<Lines>* kept_edges, std::vector<Lines>* kept_lines,
                    unsigned threads) const;
  uint64_t largestTileEstimate(const Zoom& zm) const;
  void prepareZoom(Zoom& zm, unsigned threads);
  void polygonsOfZoom(Zoom& zm, const std::vector<LayerTopology>& topos, unsigned threads) const;
  void indexZoom(Zoom& zm, unsigned threads) const;
  std::vector<uint8_t> tile(int z, uint32_t x, uint32_t y) const;
  void count(int z, uint64_t id, size_t bytes) const;
};

namespace {

// Options::memory, or a quarter of the machine's memory.
uint64_t memoryBudget(const Options& o) {
  if (o.memory != 0) return o.memory;
  const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || size <= 0) return uint64_t{1} << 30;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) / 4;
}

// A field of /proc/self/status in MiB (0 where there is none), for the trace.
double residentMiB(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  double kib = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, field, n) == 0) kib = std::strtod(line + n, nullptr);
  std::fclose(f);
  return kib / 1024;
}

void checkOptions(const Options& o) {
  if (o.minzoom < 0 || o.minzoom > kMaxZoom) throw Error("minzoom must be between 0 and " + std::to_string(kMaxZoom));
  if (o.maxzoom < 0 || o.maxzoom > kMaxZoom) throw Error("maxzoom must be between 0 and " + std::to_string(kMaxZoom));
  if (o.minzoom > o.maxzoom) throw Error("minzoom must not be above maxzoom");
  if (!std::isfinite(o.buffer) || o.buffer < 0 || o.buffer > 256) throw Error("buffer must be between 0 and 256 pixels");
  if (!std::isfinite(o.simplify) || o.simplify < 0) throw Error("simplify must be a finite number of pixels, 0 or more");
  if (!std::isfinite(o.min_area) || o.min_area < 0) throw Error("min_area must be a finite number of square pixels, 0 or more");
}

}  // namespace

Pyramid::Pyramid(Options options) : impl_(std::make_unique<Impl>()) {
  checkOptions(options);
  impl_->opt = std::move(options);
  impl_->buffer_units = static_cast<int64_t>(topo::roundHalfUp(impl_->opt.buffer * kUnitsPerPixel));
}
Pyramid::Pyramid(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pyramid::~Pyramid() = default;
Pyramid::Pyramid(Pyramid&&) noexcept = default;
Pyramid& Pyramid::operator=(Pyramid&&) noexcept = default;

const Options& Pyramid::options() const noexcept { return impl_->opt; }
void Pyramid::setThreads(unsigned threads) noexcept { impl_->opt.threads = threads; }

uint32_t Pyramid::addLayer(Layer layer) {
  if (impl_->prepared) throw Error("addLayer after prepare");
  if (layer.name.empty()) throw Error("a layer needs a name");
  for (const Layer& l : impl_->layers)
    if (l.name == layer.name) throw Error("two layers named '" + layer.name + "'");
  std::string schema;
  try {
    schema = layer.fields.empty() ? std::string() : kzv::attributes::encodeSchema(layer.fields);
  } catch (const kzv::attributes::Error& e) {
    throw Error("layer '" + layer.name + "': " + e.what());
  }
  impl_->layers.push_back(std::move(layer));
  impl_->schema_text.push_back(std::move(schema));
  impl_->input.emplace_back();
  impl_->input.back().builder = std::make_unique<topo::Builder>();
  return static_cast<uint32_t>(impl_->layers.size() - 1);
}

void Pyramid::add(uint32_t layer, Feature&& f) {
  Impl& m = *impl_;
  if (m.prepared) throw Error("add after prepare");
  if (layer >= m.layers.size()) throw Error("no layer " + std::to_string(layer));
  LayerInput& in = m.input[layer];
  const Layer& L = m.layers[layer];
  ++m.report.features;
  auto skip = [&](const std::string& why) {
    ++m.report.skipped;
    m.warn("layer '" + L.name + "', feature " + std::to_string(m.report.features) +
           (f.name.empty() ? std::string() : " '" + f.name + "'") + ": " + why + "; skipped");
  };
  if (f.xy.size() % 2 != 0) throw Error("layer '" + L.name + "': odd number of coordinates");
  const uint32_t npts = static_cast<uint32_t>(f.xy.size() / 2);
  if (npts == 0) return skip("empty geometry");
  for (double v : f.xy)
    if (!std::isfinite(v)) return skip("NaN or infinite coordinate");
  std::vector<uint32_t> parts = f.parts.empty() ? std::vector<uint32_t>{0} : f.parts;
  for (size_t i = 0; i < parts.size(); ++i)
    if (parts[i] >= npts || (i > 0 && parts[i] <= parts[i - 1]))
      throw Error("layer '" + L.name + "': part starts must ascend within the points");
  parts.push_back(npts);
  if (!f.values.empty() && f.values.size() != L.fields.size())
    throw Error("layer '" + L.name + "': " + std::to_string(f.values.size()) + " values for " +
                std::to_string(L.fields.size()) + " fields");
  std::string values;
  try {
    if (!f.values.empty()) values = kzv::attributes::encodeValues(L.fields, f.values);
  } catch (const kzv::attributes::Error& e) {
    throw Error("layer '" + L.name + "': " + e.what());
  }

  const int Z = m.opt.maxzoom;
  std::vector<IPoint> pts(npts);
  for (uint32_t i = 0; i < npts; ++i) {
    const double x = f.xy[2 * i], y = f.xy[2 * i + 1];
    if (std::fabs(x) > kMercatorHalf || std::fabs(y) > kMercatorHalf) {
      if (!m.report.clamped) m.warn("coordinates beyond Web Mercator's range are clamped to it");
      m.report.clamped = true;
    }
    const GridPoint g = toGrid(x, y, Z);
    pts[i] = {g.x, g.y};
    if (!m.any) {
      m.bxmin = m.bxmax = g.x;
      m.bymin = m.bymax = g.y;
      m.any = true;
    }
    m.bxmin = std::min(m.bxmin, g.x);
    m.bxmax = std::max(m.bxmax, g.x);
    m.bymin = std::min(m.bymin, g.y);
    m.bymax = std::max(m.bymax, g.y);
  }
  m.report.vertices += npts;
  const uint32_t fid = static_cast<uint32_t>(in.features.size());
  if (fid > kItemMask) throw Error("layer '" + L.name + "': too many features");
  in.features.push_back({std::move(f.name), std::move(values)});
  const size_t nparts = parts.size() - 1;

  switch (f.kind) {
    case Kind::Point:
      for (size_t p = 0; p < nparts; ++p) {
        in.points.push_back(pts[parts[p]]);
        in.point_feature.push_back(fid);
      }
      break;
    case Kind::Line:
      for (size_t p = 0; p < nparts; ++p) {
        const size_t before = in.lines.points.size();
        for (uint32_t i = parts[p]; i < parts[p + 1]; ++i)
          if (in.lines.points.size() == before || !(in.lines.points.back() == pts[i])) in.lines.push(pts[i]);
        if (in.lines.points.size() - before < 2) {
          in.lines.points.resize(before);
          continue;
        }
        in.lines.end();
        in.line_feature.push_back(fid);
      }
      break;
    case Kind::Polygon: {
      std::vector<uint32_t> polys = f.polygons.empty() ? std::vector<uint32_t>{0} : f.polygons;
      for (size_t i = 0; i < polys.size(); ++i)
        if (polys[i] >= nparts || (i > 0 && polys[i] <= polys[i - 1]))
          throw Error("layer '" + L.name + "': polygon starts must ascend within the parts");
      polys.push_back(static_cast<uint32_t>(nparts));
      std::vector<topo::Point> ring;
      for (size_t q = 0; q + 1 < polys.size(); ++q) {
        Part part{fid, static_cast<uint32_t>(in.builder->ringCount()), 0};
        for (uint32_t r = polys[q]; r < polys[q + 1]; ++r) {
          ring.clear();
          for (uint32_t i = parts[r]; i < parts[r + 1]; ++i)
            ring.push_back({static_cast<double>(pts[i].x), static_cast<double>(pts[i].y)});
          in.builder->addRing(ring);
        }
        part.ring_end = static_cast<uint32_t>(in.builder->ringCount());
        in.parts.push_back(part);
      }
      break;
    }
  }
}

namespace {

// The points of a ring from its signed edges, closed.
void ringPoints(const Lines& edges, std::span<const int32_t> ring, std::vector<IPoint>& out) {
  out.clear();
  for (int32_t s : ring) {
    const auto e = edges[static_cast<size_t>(s > 0 ? s : -s) - 1];
    const size_t n = e.size();
    for (size_t k = 0; k < n; ++k) {
      const IPoint& p = s > 0 ? e[k] : e[n - 1 - k];
      if (out.empty() || !(out.back() == p)) out.push_back(p);
    }
  }
  if (!out.empty() && !(out.front() == out.back())) out.push_back(out.front());
}

double lengthOf(std::span<const IPoint> line) {
  double len = 0;
  for (size_t i = 1; i < line.size(); ++i)
    len += std::hypot(static_cast<double>(line[i].x - line[i - 1].x), static_cast<double>(line[i].y - line[i - 1].y));
  return len;
}


// The tile range at zoom z whose buffered boxes can meet [lo, hi] on one axis.
std::pair<int64_t, int64_t> tileRange(int64_t lo, int64_t hi, int64_t buffer, int z) {
  const int64_t n = int64_t{1} << z;
  // Tile t spans [t*T - buffer, (t+1)*T + buffer].
  int64_t first = -floorShift(-(lo - buffer - kTileUnits), 12);  // ceil((lo - buffer - T) / T)
  int64_t last = floorShift(hi + buffer, 12);
  return {std::max<int64_t>(first, 0), std::min<int64_t>(last, n - 1)};
}

Box tileBox(int z, uint32_t x, uint32_t y, int64_t buffer) {
  (void)z;
  const int64_t x0 = static_cast<int64_t>(x) * kTileUnits, y0 = static_cast<int64_t>(y) * kTileUnits;
  return {x0 - buffer, y0 - buffer, x0 + kTileUnits + buffer, y0 + kTileUnits + buffer};
}

// Adds to OUT the tiles whose buffered box the polyline meets.
void tilesOfLine(std::span<const IPoint> line, int z, int64_t buffer, std::vector<uint64_t>& out) {
  for (size_t i = 0; i + 1 < line.size() || (line.size() == 1 && i == 0); ++i) {
    const IPoint a = line[i], b = line.size() == 1 ? line[i] : line[i + 1];
    const auto [x0, x1] = tileRange(std::min(a.x, b.x), std::max(a.x, b.x), buffer, z);
    const auto [y0, y1] = tileRange(std::min(a.y, b.y), std::max(a.y, b.y), buffer, z);
    for (int64_t ty = y0; ty <= y1; ++ty)
      for (int64_t tx = x0; tx <= x1; ++tx)
        if (segmentMeetsBox(a, b, tileBox(z, static_cast<uint32_t>(tx), static_cast<uint32_t>(ty), buffer)))
          out.push_back(tileId(z, static_cast<uint32_t>(tx), static_cast<uint32_t>(ty)));
  }
}

// Adds to OUT the tiles whose centre lies inside the rings (even-odd): the
// tiles a polygon covers without an edge in them.
void tilesInside(const std::vector<std::vector<IPoint>>& rings, int z, std::vector<uint64_t>& out) {
  int64_t ymin = std::numeric_limits<int64_t>::max(), ymax = std::numeric_limits<int64_t>::min();
  for (const auto& r : rings)
    for (const IPoint& p : r) {
      ymin = std::min(ymin, p.y);
      ymax = std::max(ymax, p.y);
    }
  if (ymin > ymax) return;
  const int64_t n = int64_t{1} << z;
  const int64_t half = kTileUnits / 2;
  const int64_t r0 = std::max<int64_t>(0, -floorShift(-(ymin - half), 12));
  const int64_t r1 = std::min<int64_t>(n - 1, floorShift(ymax - half, 12));
  std::vector<double> xs;
  for (int64_t row = r0; row <= r1; ++row) {
    const int64_t yc = row * kTileUnits + half;
    xs.clear();
    for (const auto& r : rings)
      for (size_t i = 0; i + 1 < r.size(); ++i) {
        const IPoint a = r[i], b = r[i + 1];
        if ((a.y > yc) == (b.y > yc)) continue;
        xs.push_back(static_cast<double>(a.x) + static_cast<double>(yc - a.y) * static_cast<double>(b.x - a.x) /
                                                    static_cast<double>(b.y - a.y));
      }
    std::sort(xs.begin(), xs.end());
    for (size_t k = 0; k + 1 < xs.size(); k += 2) {
      const double lo = std::ceil((xs[k] - half) / kTileUnits), hi = std::floor((xs[k + 1] - half) / kTileUnits);
      if (!(lo <= hi)) continue;
      const int64_t c0 = std::max<int64_t>(0, static_cast<int64_t>(std::max(lo, -1.0)));
      const int64_t c1 = std::min<int64_t>(n - 1, static_cast<int64_t>(std::min(hi, static_cast<double>(n))));
      for (int64_t c = c0; c <= c1; ++c) out.push_back(tileId(z, static_cast<uint32_t>(c), static_cast<uint32_t>(row)));
    }
  }
}

// Cancels the uses of each edge in both directions and chains what is left
// into closed rings of signed edges.
std::vector<std::vector<int32_t>> mergeRings(const std::vector<int32_t>& uses, const std::vector<uint32_t>& edge_nodes) {
  std::map<int32_t, int64_t> net;  // edge -> forward uses minus backward uses
  for (int32_t s : uses) net[s > 0 ? s : -s] += s > 0 ? 1 : -1;
  struct Use {
    int32_t s;
    uint32_t from, to;
  };
  std::vector<Use> left;
  for (const auto& [e, c] : net) {
    const uint32_t a = edge_nodes[2 * static_cast<size_t>(e - 1)], b = edge_nodes[2 * static_cast<size_t>(e - 1) + 1];
    for (int64_t k = 0; k < (c > 0 ? c : -c); ++k) left.push_back(c > 0 ? Use{e, a, b} : Use{-e, b, a});
  }
  std::multimap<uint32_t, size_t> from;
  for (size_t i = 0; i < left.size(); ++i) from.emplace(left[i].from, i);
  std::vector<bool> used(left.size(), false);
  std::vector<std::vector<int32_t>> rings;
  for (size_t i = 0; i < left.size(); ++i) {
    if (used[i]) continue;
    std::vector<int32_t> ring;
    size_t cur = i;
    const uint32_t start = left[i].from;
    for (;;) {
      used[cur] = true;
      ring.push_back(left[cur].s);
      const uint32_t at = left[cur].to;
      if (at == start) break;
      size_t next = left.size();
      for (auto [it, end] = from.equal_range(at); it != end; ++it)
        if (!used[it->second]) {
          next = it->second;
          break;
        }
      if (next == left.size()) break;  // not closed: input beyond a coverage; kept as it is
      cur = next;
    }
    rings.push_back(std::move(ring));
  }
  return rings;
}

}  // namespace

// ---------------------------------------------------------------------------
// Preparing

void Pyramid::prepare() {
  Impl& m = *impl_;
  if (m.prepared) throw Error("prepare called twice");
  const int Z = m.opt.maxzoom;
  const size_t nl = m.layers.size();

  // KZV_TILES_TRACE in the environment: the time of each step on stderr.
  const bool trace = std::getenv("KZV_TILES_TRACE") != nullptr;
  auto t0 = std::chrono::steady_clock::now();
  auto lap = [&](const char* what) {
    if (!trace) return;
    const auto t1 = std::chrono::steady_clock::now();
    std::fprintf(stderr, "kzvtiles: %s %.3f s, %.0f MiB resident (%.0f MiB at most)\n", what,
                 std::chrono::duration<double>(t1 - t0).count(), residentMiB("VmRSS:"), residentMiB("VmHWM:"));
    t0 = t1;
  };
  // The topology of every polygon layer, once, on the grid of zoom Z.
  std::vector<LayerTopology> topos(nl);
  parallelFor(nl, threadCount(m.opt.threads), [&](size_t l) {
    LayerInput& in = m.input[l];
    LayerTopology& t = topos[l];
    topo::Topology tp = in.builder->build();
    in.builder.reset();
    for (size_t e = 0; e < tp.edgeCount(); ++e) {
      const auto ev = tp.edge(e);
      for (uint32_t v : ev)
        t.edges.push({static_cast<int64_t>(tp.points[v].x), static_cast<int64_t>(tp.points[v].y)});
      t.edges.end();
      t.edge_nodes.push_back(ev.front());
      t.edge_nodes.push_back(ev.back());
    }
    std::vector<IPoint> pts;
    for (const Part& p : in.parts) {
      Part tpart{p.feature, static_cast<uint32_t>(t.ring_start.size() - 1), 0};
      for (uint32_t r = p.ring_begin; r < p.ring_end; ++r) {
        const auto ring = tp.ring(r);
        if (ring.empty()) {
          if (r == p.ring_begin) break;  // the outer ring collapsed: the part has no area
          continue;
        }
        ringPoints(t.edges, ring, pts);
        const Int128 a = twiceArea(pts);
        const bool outer = r == p.ring_begin;
        const bool reverse = outer ? a < 0 : a > 0;
        const size_t at = t.ring_edges.size();
        t.ring_edges.insert(t.ring_edges.end(), ring.begin(), ring.end());
        if (reverse) {
          std::reverse(t.ring_edges.begin() + static_cast<std::ptrdiff_t>(at), t.ring_edges.end());
          for (size_t k = at; k < t.ring_edges.size(); ++k) t.ring_edges[k] = -t.ring_edges[k];
        }
        t.ring_start.push_back(static_cast<uint32_t>(t.ring_edges.size()));
      }
      tpart.ring_end = static_cast<uint32_t>(t.ring_start.size() - 1);
      if (tpart.ring_end > tpart.ring_begin) t.parts.push_back(tpart);
    }
  });
  lap("topology");

  m.zooms.resize(static_cast<size_t>(Z - m.opt.minzoom + 1));
  for (int z = m.opt.minzoom; z <= Z; ++z) {
    Zoom& zm = m.zooms[static_cast<size_t>(z - m.opt.minzoom)];
    zm.z = z;
    zm.min_area = m.opt.min_area;
  }
  const unsigned threads = threadCount(m.opt.threads);
  // The highest zoom is simplified from the topology and the lines, on
  // every thread; every zoom below from the points of zoom Z it kept, each
  // coarsened once, side by side. Past the memory bound (judged from the
  // highest zoom: the few below it are about as large), each zoom gets its
  // small parts and tile index at once and goes to the spill file.
  LinesOfLayers top_edges(nl), top_lines(nl);
  for (size_t l = 0; l < nl; ++l) {
    top_edges[l] = &topos[l].edges;
    top_lines[l] = &m.input[l].lines;
  }
  m.budget = memoryBudget(m.opt);
  const size_t nz = m.zooms.size();
  std::vector<Lines> kept_edges, kept_lines;
  m.simplifyZoom(m.zooms[nz - 1], topos, top_edges, top_lines, &kept_edges, &kept_lines, threads);
  for (LayerInput& in : m.input) in.lines = Lines{};
  LinesOfLayers below_edges(nl), below_lines(nl);
  for (size_t l = 0; l < nl; ++l) {
    below_edges[l] = &kept_edges[l];
    below_lines[l] = &kept_lines[l];
  }
  lap("highest zoom simplified");
  const bool spilling = zoomBytes(m.zooms[nz - 1]) * std::min<uint64_t>(nz, 3) * 2 > m.budget;
  if (spilling) {
    m.prepareZoom(m.zooms[nz - 1], threads);
    m.spillZoom(m.zooms[nz - 1]);
    for (size_t i = nz - 1; i-- > 0;) {
      m.simplifyZoom(m.zooms[i], topos, below_edges, below_lines, nullptr, nullptr, threads);
      m.prepareZoom(m.zooms[i], threads);
      m.spillZoom(m.zooms[i]);
    }
  } else {
    // Each zoom is a function of the points kept at zoom Z alone, however
    // many threads share the work. At most four zooms at a time (each holds
    // its working copies), their threads shared among them.
    const unsigned side = std::min<unsigned>(threads, static_cast<unsigned>(std::min<size_t>(4, std::max<size_t>(1, nz - 1))));
    const unsigned each = std::max<unsigned>(1, threads / side);
    // The largest (the highest) first, so that none starts last.
    parallelFor(nz - 1, side, [&](size_t k) {
      const size_t i = nz - 2 - k;
      m.simplifyZoom(m.zooms[i], topos, below_edges, below_lines, nullptr, nullptr, each);
    });
  }
  lap("simplification");
  // Small parts and the tile index: the highest zoom on every thread, the
  // others side by side.
  if (!spilling) {
    m.prepareZoom(m.zooms.back(), threads);
    parallelFor(nz - 1, threads, [&](size_t k) { m.prepareZoom(m.zooms[nz - 2 - k], 1); });
  }
  lap("small parts and tile index");
  for (LayerInput& in : m.input) {
    in.lines.clear();
    in.points.clear();
    in.parts.clear();
  }
  m.prepared = true;
}

// The zoom's edges and lines from FROM_EDGES and FROM_LINES (on the grid of
// zoom Z); KEPT_EDGES and KEPT_LINES, when given, receive the points of zoom
// Z that the simplification kept.
//
// The limit of tile bytes is met by the means of the small parts, applied
// to the whole zoom level (never to one tile, which would make its
// neighbours disagree): while the largest tile's estimate, made from the
// simplified zoom, is beyond the limit, the minimum area grows fourfold, at
// most eight times (4^8 pixels), and never so far that a layer that has
// polygons is left with none (the tiles still beyond are named).
void Pyramid::Impl::simplifyZoom(Zoom& zm, const std::vector<LayerTopology>& topos,
                                  const LinesOfLayers& cur_edges, const LinesOfLayers& cur_lines,
                                  std::vector<Lines>* kept_edges, std::vector<Lines>* kept_lines, unsigned threads) const {
  simplifyOnce(zm, topos, cur_edges, cur_lines, kept_edges, kept_lines, threads);
  if (opt.max_tile_bytes == 0) return;
  auto counts = [&] {
    std::vector<size_t> n;
    for (const ZoomLayer& zl : zm.layers) n.push_back(zl.polygons());
    return n;
  };
  for (int round = 0; round < 8 && largestTileEstimate(zm) > opt.max_tile_bytes; ++round) {
    const double before = zm.min_area;
    const std::vector<size_t> had = counts();
    zm.min_area = std::max(zm.min_area, 0.25) * 4;
    simplifyOnce(zm, topos, cur_edges, cur_lines, kept_edges, kept_lines, threads);
    const std::vector<size_t> has = counts();
    bool emptied = false;
    for (size_t l = 0; l < has.size(); ++l) emptied = emptied || (had[l] > 0 && has[l] == 0);
    if (emptied) {
      zm.min_area = before;
      simplifyOnce(zm, topos, cur_edges, cur_lines, kept_edges, kept_lines, threads);
      break;
    }
  }
}

// One pass of simplifyZoom at the zoom's minimum area.
void Pyramid::Impl::simplifyOnce(Zoom& zm, const std::vector<LayerTopology>& topos,
                                  const LinesOfLayers& cur_edges, const LinesOfLayers& cur_lines,
                                  std::vector<Lines>* kept_edges, std::vector<Lines>* kept_lines, unsigned threads) const {
  const int z = zm.z, Z = opt.maxzoom;
  const size_t nl = layers.size();
  zm.layers.assign(nl, ZoomLayer{});
  // Every edge and line on the zoom's grid (consecutive repeats dropped),
  // each vertex with the point of zoom Z it comes from (its first; the last
  // vertex keeps the line's end).
  std::vector<Lines> zedges(nl), zlines(nl);
  std::vector<IPoint> anchors;
  // The points of zoom Z are needed only where the kept ones are asked for,
  // and at zoom Z they are the zoom's own.
  const bool track = kept_edges != nullptr || kept_lines != nullptr;
  const bool copy = track && z != Z;
  auto coarse = [&](std::span<const IPoint> line, Lines& out, Lines& zout) {
    const size_t before = out.points.size();
    for (const IPoint& p : line) {
      const IPoint q{coarsen(p.x, Z, z), coarsen(p.y, Z, z)};
      if (out.points.size() == before || !(out.points.back() == q)) {
        out.push(q);
        if (copy) zout.push(p);
      }
    }
    out.end();
    if (copy) {
      zout.points.back() = line.back();
      zout.end();
    }
  };
  for (size_t l = 0; l < nl; ++l) {
    ZoomLayer& zl = zm.layers[l];
    for (size_t e = 0; e < cur_edges[l]->size(); ++e) coarse((*cur_edges[l])[e], zl.edges, zedges[l]);
    for (size_t i = 0; i < cur_lines[l]->size(); ++i) coarse((*cur_lines[l])[i], zl.lines, zlines[l]);
    for (const IPoint& p : input[l].points) {
      anchors.push_back({coarsen(p.x, Z, z), coarsen(p.y, Z, z)});
      zl.points.push_back(anchors.back());
    }
  }
  // Small parts first, on the coarsened edges, so that the borders they
  // dissolve are not simplified for nothing (at the low zooms most are).
  const auto tp0 = std::chrono::steady_clock::now();
  polygonsOfZoom(zm, topos, threads);
  if (std::getenv("KZV_TILES_TRACE"))
    std::fprintf(stderr, "kzvtiles: zoom %d: small parts in %.3f s\n", z,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - tp0).count());
  // What is simplified, in one table: the edges some polygon still uses and
  // the lines, layer by layer; on the zoom's grid (all) and as the points of
  // zoom Z they come from (from).
  Lines all, from;
  struct Origin {
    uint32_t layer;
    bool line;
    uint32_t index;
  };
  std::vector<Origin> origin;
  auto simplifiable = [](std::span<const IPoint> l) {
    return l.size() >= 4 || (l.size() >= 2 && !(l.front() == l.back()));
  };
  std::vector<std::vector<uint8_t>> used_of(nl);
  for (size_t l = 0; l < nl; ++l) {
    ZoomLayer& zl = zm.layers[l];
    std::vector<uint8_t>& used = used_of[l];
    used.assign(zl.edges.size(), 0);
    for (int32_t e : zl.ring_edges) used[static_cast<size_t>(e > 0 ? e : -e) - 1] = 1;
    for (size_t e = 0; e < zl.edges.size(); ++e)
      if (used[e] && simplifiable(zl.edges[e])) {
        all.add(zl.edges[e]);
        if (copy) from.add(zedges[l][e]);
        origin.push_back({static_cast<uint32_t>(l), false, static_cast<uint32_t>(e)});
      }
    for (size_t i = 0; i < zl.lines.size(); ++i)
      if (simplifiable(zl.lines[i])) {
        all.add(zl.lines[i]);
        if (copy) from.add(zlines[l][i]);
        origin.push_back({static_cast<uint32_t>(l), true, static_cast<uint32_t>(i)});
      }
  }
  std::sort(anchors.begin(), anchors.end());
  anchors.erase(std::unique(anchors.begin(), anchors.end()), anchors.end());
  SimplifyOptions so;
  so.tolerance = opt.simplify * kUnitsPerPixel;
  so.threads = threads;
  so.anchors = anchors;
  std::vector<uint8_t> overlapping(origin.size());
  for (size_t k = 0; k < origin.size(); ++k) overlapping[k] = origin[k].line ? 1 : 0;
  so.overlapping = overlapping;
  const auto ts = std::chrono::steady_clock::now();
  const std::vector<uint8_t> keep = so.tolerance > 0 ? simplifyMask(all, so) : std::vector<uint8_t>(all.points.size(), 1);
  if (std::getenv("KZV_TILES_TRACE")) {
    size_t kept = 0;
    for (uint8_t k8 : keep) kept += k8;
    std::fprintf(stderr, "kzvtiles: zoom %d: %zu lines, %zu points simplified to %zu in %.3f s\n", z, all.size(),
                 all.points.size(), kept, std::chrono::duration<double>(std::chrono::steady_clock::now() - ts).count());
  }
  // Back into the layers: the simplified lines replace the coarsened ones,
  // and the points of zoom Z that are kept are what the next zoom down
  // starts from (an edge no polygon uses here goes on as coarsened there,
  // and is left empty in this zoom, which never draws it).
  std::vector<std::vector<std::pair<uint32_t, size_t>>> simple_edges(nl), simple_lines(nl);  // index, row of all
  for (size_t k = 0; k < origin.size(); ++k)
    (origin[k].line ? simple_lines : simple_edges)[origin[k].layer].push_back({origin[k].index, k});
  auto rebuild = [&](Lines& coarse_lines, const Lines& zcoarse, const std::vector<std::pair<uint32_t, size_t>>& rows,
                     Lines* kept, const std::vector<uint8_t>* used) {
    Lines out, next;
    size_t r = 0;
    for (size_t i = 0; i < coarse_lines.size(); ++i) {
      if (used && !(*used)[i]) {
        out.end();
        if (kept) next.add(zcoarse[i]);
      } else if (r < rows.size() && rows[r].first == i) {
        const size_t k = rows[r++].second;
        for (uint32_t j = all.start[k]; j < all.start[k + 1]; ++j)
          if (keep[j]) {
            out.push(all.points[j]);
            if (kept) next.push((copy ? from : all).points[j]);
          }
        out.end();
        if (kept) next.end();
      } else {
        out.add(coarse_lines[i]);
        if (kept) next.add(zcoarse[i]);
      }
    }
    coarse_lines = std::move(out);
    if (kept) *kept = std::move(next);
  };
  if (kept_edges) kept_edges->resize(nl);
  if (kept_lines) kept_lines->resize(nl);
  for (size_t l = 0; l < nl; ++l) {
    ZoomLayer& zl = zm.layers[l];
    // (At zoom Z, rebuild reads the zoom's own lines before it replaces them.)
    rebuild(zl.edges, copy ? zedges[l] : zl.edges, simple_edges[l], kept_edges ? &(*kept_edges)[l] : nullptr,
            &used_of[l]);
    rebuild(zl.lines, copy ? zlines[l] : zl.lines, simple_lines[l], kept_lines ? &(*kept_lines)[l] : nullptr, nullptr);
  }
}

// The largest tile's bytes as a zoom's polygons, lines and points would
// make them: a byte a segment of an edge (a shared edge is written once in
// a tile: half for each of its two users), two a segment of a line, and ten
// and the texts of its feature an item; each counted in the tile of its
// middle (a quick estimate, without the buffer).
uint64_t Pyramid::Impl::largestTileEstimate(const Zoom& zm) const {
  std::unordered_map<uint64_t, uint64_t> bytes;
  const int64_t n = int64_t{1} << zm.z;
  auto tileOf = [&](IPoint a, IPoint b) {
    const int64_t tx = std::clamp<int64_t>(floorShift(a.x / 2 + b.x / 2, 12), 0, n - 1);
    const int64_t ty = std::clamp<int64_t>(floorShift(a.y / 2 + b.y / 2, 12), 0, n - 1);
    return static_cast<uint64_t>(ty) * static_cast<uint64_t>(n) + static_cast<uint64_t>(tx);
  };
  for (size_t l = 0; l < zm.layers.size(); ++l) {
    const ZoomLayer& zl = zm.layers[l];
    const LayerInput& in = input[l];
    auto item = [&](IPoint at, uint32_t feature) {
      bytes[tileOf(at, at)] += 10 + in.features[feature].values.size() + in.features[feature].name.size();
    };
    for (size_t i = 0; i < zl.polygons(); ++i) {
      bool first = true;
      for (uint32_t r = zl.poly_rings[i]; r < zl.poly_rings[i + 1]; ++r)
        for (uint32_t k = zl.ring_start[r]; k < zl.ring_start[r + 1]; ++k) {
          const auto e = zl.edges[static_cast<size_t>(std::abs(zl.ring_edges[k])) - 1];
          if (first) item(e[0], zl.poly_feature[i]);
          first = false;
          for (size_t j = 0; j + 1 < e.size(); ++j) bytes[tileOf(e[j], e[j + 1])] += 1;
        }
    }
    for (size_t i = 0; i < zl.lines.size(); ++i) {
      const auto line = zl.lines[i];
      item(line[0], in.line_feature[i]);
      for (size_t j = 0; j + 1 < line.size(); ++j) bytes[tileOf(line[j], line[j + 1])] += 2;
    }
    for (size_t i = 0; i < zl.points.size(); ++i) item(zl.points[i], in.point_feature[i]);
  }
  uint64_t largest = 0;
  for (const auto& [t, b] : bytes) largest = std::max(largest, b);
  return largest;
}

void Pyramid::Impl::prepareZoom(Zoom& zm, unsigned threads) { indexZoom(zm, threads); }

void Pyramid::Impl::polygonsOfZoom(Zoom& zm, const std::vector<LayerTopology>& topos, unsigned threads) const {
  const size_t nl = layers.size();
  zm.dropped = zm.dissolved = zm.filled = 0;
  // Small parts, layer by layer: left out when they share no border,
  // dissolved into the neighbour of the longest shared border otherwise.
  // Small holes that share no border (nothing fills them) are filled, as
  // the parts that share none are left out: neither makes a gap.
  const double threshold = zm.min_area * static_cast<double>(kUnitsPerPixel * kUnitsPerPixel);
  for (size_t l = 0; l < nl; ++l) {
    const LayerTopology& t = topos[l];
    ZoomLayer& zl = zm.layers[l];
    zl.poly_feature.clear();
    zl.poly_rings.assign(1, 0);
    zl.ring_start.assign(1, 0);
    zl.ring_edges.clear();
    const size_t np = t.parts.size();
    // How many ring sides use each edge: a hole whose edges no other ring
    // uses shares no border.
    std::vector<uint8_t> uses(t.edges.size(), 0);
    for (int32_t e : t.ring_edges) {
      uint8_t& u = uses[static_cast<size_t>(std::abs(e)) - 1];
      u = static_cast<uint8_t>(std::min(u + 1, 2));
    }
    std::vector<uint8_t> filled(t.ring_start.size() - 1, 0);
    std::vector<double> area(np, 0.0);
    // Each part on its own (its rings, its area): in blocks on the threads.
    constexpr size_t kBlock = 1024;
    parallelFor((np + kBlock - 1) / kBlock, threads, [&](size_t b) {
      std::vector<IPoint> ring_pts;
      for (size_t p = b * kBlock; p < std::min(np, (b + 1) * kBlock); ++p) {
        Int128 a2 = 0;
        for (uint32_t r = t.parts[p].ring_begin; r < t.parts[p].ring_end; ++r) {
          const std::span<const int32_t> ring{t.ring_edges.data() + t.ring_start[r], t.ring_start[r + 1] - t.ring_start[r]};
          ringPoints(zl.edges, ring, ring_pts);
          const Int128 ra2 = twiceArea(ring_pts);
          if (r > t.parts[p].ring_begin && -static_cast<double>(ra2) / 2 < threshold &&
              std::all_of(ring.begin(), ring.end(), [&](int32_t e) { return uses[static_cast<size_t>(std::abs(e)) - 1] == 1; })) {
            filled[r] = 1;
            continue;
          }
          a2 += ra2;
        }
        area[p] = static_cast<double>(a2) / 2;
      }
    });
    // Users of each edge.
    std::vector<std::vector<uint32_t>> users(t.edges.size());
    for (size_t p = 0; p < np; ++p)
      for (uint32_t r = t.parts[p].ring_begin; r < t.parts[p].ring_end; ++r)
        for (uint32_t k = t.ring_start[r]; k < t.ring_start[r + 1]; ++k) {
          auto& u = users[static_cast<size_t>(std::abs(t.ring_edges[k])) - 1];
          if (u.empty() || u.back() != p) u.push_back(static_cast<uint32_t>(p));
        }
    std::vector<uint32_t> parent(np);
    std::iota(parent.begin(), parent.end(), 0u);
    auto find = [&](uint32_t p) {
      while (parent[p] != p) p = parent[p] = parent[parent[p]];
      return p;
    };
    std::vector<std::vector<uint32_t>> members(np);
    for (uint32_t p = 0; p < np; ++p) members[p] = {p};
    std::vector<bool> dropped(np, false);
    std::vector<uint32_t> small;
    for (uint32_t p = 0; p < np; ++p)
      if (area[p] < threshold) small.push_back(p);
    std::stable_sort(small.begin(), small.end(), [&](uint32_t a, uint32_t b) { return area[a] < area[b]; });
    std::vector<double> edge_len(t.edges.size(), -1.0);
    for (uint32_t p : small) {
      if (find(p) != p || area[p] >= threshold) continue;
      std::map<uint32_t, double> shared;
      for (uint32_t mpart : members[p])
        for (uint32_t r = t.parts[mpart].ring_begin; r < t.parts[mpart].ring_end; ++r)
          for (uint32_t k = t.ring_start[r]; k < t.ring_start[r + 1]; ++k) {
            const size_t e = static_cast<size_t>(std::abs(t.ring_edges[k])) - 1;
            for (uint32_t q : users[e]) {
              const uint32_t rq = find(q);
              if (rq == p || dropped[rq]) continue;
              if (edge_len[e] < 0) edge_len[e] = lengthOf(zl.edges[e]);
              shared[rq] += edge_len[e];
            }
          }
      if (shared.empty()) {
        dropped[p] = true;
        ++zm.dropped;
        continue;
      }
      uint32_t best = shared.begin()->first;
      for (const auto& [q, len] : shared)
        if (len > shared[best]) best = q;
      parent[p] = best;
      area[best] += area[p];
      members[best].insert(members[best].end(), members[p].begin(), members[p].end());
      members[p].clear();
      ++zm.dissolved;
    }
    // The polygons of the zoom: every part that is its own root, with the
    // parts dissolved into it.
    std::vector<IPoint> ring_pts;
    for (uint32_t p = 0; p < np; ++p) {
      if (find(p) != p || dropped[p]) continue;
      const Part& part = t.parts[p];
      if (members[p].size() == 1) {
        zl.poly_feature.push_back(part.feature);
        for (uint32_t r = part.ring_begin; r < part.ring_end; ++r) {
          if (filled[r]) {
            ++zm.filled;
            continue;
          }
          zl.ring_edges.insert(zl.ring_edges.end(), t.ring_edges.begin() + t.ring_start[r],
                               t.ring_edges.begin() + t.ring_start[r + 1]);
          zl.ring_start.push_back(static_cast<uint32_t>(zl.ring_edges.size()));
        }
        zl.poly_rings.push_back(static_cast<uint32_t>(zl.ring_start.size() - 1));
        continue;
      }
      std::vector<uint32_t> sorted = members[p];
      std::sort(sorted.begin(), sorted.end());
      std::vector<int32_t> group_uses;
      for (uint32_t mp : sorted)
        for (uint32_t r = t.parts[mp].ring_begin; r < t.parts[mp].ring_end; ++r)
          if (filled[r]) ++zm.filled;
          else
            group_uses.insert(group_uses.end(), t.ring_edges.begin() + t.ring_start[r],
                              t.ring_edges.begin() + t.ring_start[r + 1]);
      auto rings = mergeRings(group_uses, t.edge_nodes);
      // Outer rings (positive at zoom Z) and holes, each hole with the
      // smallest outer ring around it.
      struct R {
        std::vector<int32_t> edges;
        std::vector<IPoint> pts;  // at zoom Z
        Int128 a2;
      };
      std::vector<R> outers, holes;
      for (auto& r : rings) {
        R rr{std::move(r), {}, 0};
        ringPoints(t.edges, rr.edges, rr.pts);
        rr.a2 = twiceArea(rr.pts);
        if (rr.a2 > 0) outers.push_back(std::move(rr));
        else if (rr.a2 < 0) holes.push_back(std::move(rr));
      }
      std::vector<std::vector<size_t>> holes_of(outers.size());
      // Dissolving slivers of a coverage can leave many holes: each outer
      // ring indexed once for them all.
      std::vector<RingLocator> locators;
      if (holes.size() > 8)
        for (const R& o : outers) locators.emplace_back(o.pts);
      for (size_t h = 0; h < holes.size(); ++h) {
        size_t best = outers.size();
        for (size_t o = 0; o < outers.size(); ++o) {
          int inside = 0;
          for (const IPoint& q : holes[h].pts) {
            inside = locators.empty() ? pointInRing(q, outers[o].pts) : locators[o].locate(q);
            if (inside != 0) break;
          }
          if (inside >= 0 && (best == outers.size() || outers[o].a2 < outers[best].a2)) best = o;
        }
        if (best < outers.size()) holes_of[best].push_back(h);
      }
      for (size_t o = 0; o < outers.size(); ++o) {
        zl.poly_feature.push_back(part.feature);
        zl.ring_edges.insert(zl.ring_edges.end(), outers[o].edges.begin(), outers[o].edges.end());
        zl.ring_start.push_back(static_cast<uint32_t>(zl.ring_edges.size()));
        for (size_t h : holes_of[o]) {
          zl.ring_edges.insert(zl.ring_edges.end(), holes[h].edges.begin(), holes[h].edges.end());
          zl.ring_start.push_back(static_cast<uint32_t>(zl.ring_edges.size()));
        }
        zl.poly_rings.push_back(static_cast<uint32_t>(zl.ring_start.size() - 1));
      }
    }
  }
}

void Pyramid::Impl::indexZoom(Zoom& zm, unsigned threads) const {
  const int z = zm.z;
  const int64_t buf = buffer_units;
  // The items in blocks (a layer's polygons, lines or points, a few hundred
  // at a time), so that one large layer spreads over the threads; the index
  // is sorted at the end, whatever the order the blocks are done in.
  struct Block {
    uint32_t layer;
    uint32_t kind;
    size_t begin, end;
  };
  constexpr size_t kBlock = 256;
  std::vector<Block> blocks;
  for (size_t l = 0; l < layers.size(); ++l) {
    const ZoomLayer& zl = zm.layers[l];
    const std::pair<uint32_t, size_t> kinds[3] = {
        {kItemPolygon, zl.polygons()}, {kItemLine, zl.lines.size()}, {kItemPoint, zl.points.size()}};
    for (const auto& [kind, n] : kinds)
      for (size_t b = 0; b < n; b += kBlock) blocks.push_back({static_cast<uint32_t>(l), kind, b, std::min(n, b + kBlock)});
  }
  std::vector<std::vector<IndexEntry>> per(blocks.size());
  parallelFor(blocks.size(), threads, [&](size_t k) {
    const Block& bk = blocks[k];
    const uint32_t l = bk.layer;
    const ZoomLayer& zl = zm.layers[l];
    std::vector<IndexEntry>& out = per[k];
    std::vector<uint64_t> tiles, inside, covered;
    std::vector<std::vector<IPoint>> rings;
    auto emit = [&](uint32_t item) {
      std::sort(tiles.begin(), tiles.end());
      tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());
      for (uint64_t t : tiles) out.push_back({t, l, item});
      tiles.clear();
    };
    for (size_t i = bk.begin; i < bk.end; ++i) {
      if (bk.kind == kItemPolygon) {
        rings.clear();
        for (uint32_t r = zl.poly_rings[i]; r < zl.poly_rings[i + 1]; ++r) {
          rings.emplace_back();
          ringPoints(zl.edges, {zl.ring_edges.data() + zl.ring_start[r], zl.ring_start[r + 1] - zl.ring_start[r]},
                     rings.back());
          tilesOfLine(rings.back(), z, buf, tiles);
        }
        std::sort(tiles.begin(), tiles.end());
        tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());
        inside.clear();
        tilesInside(rings, z, inside);
        std::sort(inside.begin(), inside.end());
        inside.erase(std::unique(inside.begin(), inside.end()), inside.end());
        covered.clear();
        std::set_difference(inside.begin(), inside.end(), tiles.begin(), tiles.end(), std::back_inserter(covered));
        emit(kItemPolygon | static_cast<uint32_t>(i));
        for (uint64_t t : covered) out.push_back({t, l, kItemCover | static_cast<uint32_t>(i)});
      } else if (bk.kind == kItemLine) {
        tilesOfLine(zl.lines[i], z, buf, tiles);
        emit(kItemLine | static_cast<uint32_t>(i));
      } else {
        tilesOfLine(std::span<const IPoint>(&zl.points[i], 1), z, buf, tiles);
        emit(kItemPoint | static_cast<uint32_t>(i));
      }
    }
  });
  zm.index.clear();
  for (auto& p : per) zm.index.insert(zm.index.end(), p.begin(), p.end());
  std::sort(zm.index.begin(), zm.index.end());
  zm.tiles.clear();
  for (const IndexEntry& e : zm.index)
    if (zm.tiles.empty() || zm.tiles.back() != e.tile) zm.tiles.push_back(e.tile);
}

// ---------------------------------------------------------------------------
// Tasks and rendering

std::vector<Task> Pyramid::tasks(int partition_zoom) const {
  const Impl& m = *impl_;
  if (!m.prepared) throw Error("tasks before prepare");
  const int P = std::clamp(partition_zoom, m.opt.minzoom, m.opt.maxzoom);
  std::vector<Task> out;
  uint64_t low = 0;
  for (int z = m.opt.minzoom; z < P; ++z) low += m.zoom(z).tiles.size();
  if (low > 0) out.push_back({P, 0, 0, true, low});
  std::map<uint64_t, uint64_t> roots;  // tile id at P -> tiles below it
  for (int z = P; z <= m.opt.maxzoom; ++z)
    for (uint64_t id : m.zoom(z).tiles) {
      const TileKey k = tileKey(id);
      const int s = z - P;
      ++roots[tileId(P, k.x >> s, k.y >> s)];
    }
  for (const auto& [id, n] : roots) {
    const TileKey k = tileKey(id);
    out.push_back({P, k.x, k.y, false, n});
  }
  return out;
}

void Pyramid::renderTask(const Task& task, RunWriter& out) const {
  const Impl& m = *impl_;
  if (!m.prepared) throw Error("renderTask before prepare");
  std::vector<uint64_t> ids;
  if (task.low) {
    for (int z = m.opt.minzoom; z < task.z && z <= m.opt.maxzoom; ++z)
      ids.insert(ids.end(), m.zoom(z).tiles.begin(), m.zoom(z).tiles.end());
  } else {
    if (task.z < m.opt.minzoom || task.z > m.opt.maxzoom) throw Error("a task of a zoom beyond the pyramid");
    const uint64_t root = tileId(task.z, task.x, task.y) - firstTileId(task.z);
    for (int z = task.z; z <= m.opt.maxzoom; ++z) {
      // The tiles below a tile are one run of the Hilbert curve at every
      // deeper zoom: 4^s ids from the root's position times 4^s.
      const int s = z - task.z;
      const uint64_t lo = firstTileId(z) + (root << (2 * s));
      const uint64_t hi = lo + (uint64_t{1} << (2 * s));
      const auto& tiles = m.zoom(z).tiles;
      ids.insert(ids.end(), std::lower_bound(tiles.begin(), tiles.end(), lo), std::lower_bound(tiles.begin(), tiles.end(), hi));
    }
  }
  const unsigned threads = threadCount(m.opt.threads);
  std::vector<std::vector<uint8_t>> done;
  const size_t chunk = std::max<size_t>(64, threads * 8);
  for (size_t at = 0; at < ids.size(); at += chunk) {
    const size_t n = std::min(chunk, ids.size() - at);
    done.assign(n, {});
    parallelFor(n, threads, [&](size_t i) {
      const TileKey k = tileKey(ids[at + i]);
      done[i] = m.tile(k.z, k.x, k.y);
    });
    for (size_t i = 0; i < n; ++i)
      if (!done[i].empty()) out.add(ids[at + i], done[i]);
  }
}

void Pyramid::render(ArchiveWriter& out, const std::function<void(const Progress&)>& progress) const {
  const Impl& m = *impl_;
  if (!m.prepared) throw Error("render before prepare");
  const size_t nz = m.zooms.size();
  std::vector<std::pair<int, uint64_t>> all;
  Progress pr;
  pr.done.assign(nz, 0);
  pr.planned.assign(nz, 0);
  for (size_t i = 0; i < nz; ++i) {
    pr.planned[i] = m.zooms[i].tiles.size();
    for (uint64_t id : m.zooms[i].tiles) all.push_back({m.zooms[i].z, id});
  }
  std::vector<std::atomic<uint64_t>> done(nz);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex err_mu;
  std::condition_variable cv;
  std::atomic<unsigned> running{0};
  const unsigned threads = std::min<unsigned>(threadCount(m.opt.threads), static_cast<unsigned>(std::max<size_t>(1, all.size())));
  auto work = [&] {
    try {
      for (;;) {
        if (failed) break;
        const size_t i = next++;
        if (i >= all.size()) break;
        const TileKey k = tileKey(all[i].second);
        std::vector<uint8_t> bytes = m.tile(k.z, k.x, k.y);
        if (!bytes.empty()) out.add(all[i].second, std::move(bytes));
        ++done[static_cast<size_t>(all[i].first - m.opt.minzoom)];
      }
    } catch (...) {
      std::lock_guard<std::mutex> lk(err_mu);
      if (!error) error = std::current_exception();
      failed = true;
    }
    {
      std::lock_guard<std::mutex> lk(err_mu);
      --running;
    }
    cv.notify_all();
  };
  std::vector<std::thread> pool;
  running = threads;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  {
    std::unique_lock<std::mutex> lk(err_mu);
    while (running > 0) {
      cv.wait_for(lk, std::chrono::milliseconds(200));
      if (progress && !failed) {
        for (size_t i = 0; i < nz; ++i) pr.done[i] = done[i];
        lk.unlock();
        // An exception from the progress (a request to stop) stops the
        // threads after their current tile, as a failure of theirs does.
        std::exception_ptr stop;
        try {
          progress(pr);
        } catch (...) {
          stop = std::current_exception();
        }
        lk.lock();
        if (stop) {
          if (!error) error = stop;
          failed = true;
        }
      }
    }
  }
  for (auto& th : pool) th.join();
  if (error) std::rethrow_exception(error);
  if (progress) {
    for (size_t i = 0; i < nz; ++i) pr.done[i] = done[i];
    progress(pr);
  }
}

std::vector<uint8_t> Pyramid::renderTile(int z, uint32_t x, uint32_t y) const {
  const Impl& m = *impl_;
  if (!m.prepared) throw Error("renderTile before prepare");
  if (z < m.opt.minzoom || z > m.opt.maxzoom) return {};
  if (x >= (1u << z) || y >= (1u << z)) return {};
  return m.tile(z, x, y);
}

void Pyramid::Impl::count(int z, uint64_t id, size_t bytes) const {
  std::lock_guard<std::mutex> lk(mu);
  if (rendered.empty()) {
    rendered.resize(zooms.size());
    for (size_t i = 0; i < zooms.size(); ++i) rendered[i].zoom = zooms[i].z;
  }
  ZoomReport& r = rendered[static_cast<size_t>(z - opt.minzoom)];
  ++r.tiles;
  r.bytes += bytes;
  r.largest = std::max<uint64_t>(r.largest, bytes);
  if (opt.max_tile_bytes != 0 && bytes > opt.max_tile_bytes) oversized.push_back(id);
}

std::vector<uint8_t> Pyramid::Impl::tile(int z, uint32_t x, uint32_t y) const {
  std::shared_ptr<const Zoom> held;
  const Zoom& zm = resident(z, held);
  const uint64_t id = tileId(z, x, y);
  auto b = std::lower_bound(zm.index.begin(), zm.index.end(), IndexEntry{id, 0, 0});
  auto e = b;
  while (e != zm.index.end() && e->tile == id) ++e;
  if (b == e) return {};
  TileWriter w(z, x, y, buffer_units, opt.compress);
  const Box box = tileBox(z, x, y, buffer_units);
  auto it = b;
  while (it != e) {
    const uint32_t l = it->layer;
    auto le = it;
    while (le != e && le->layer == l) ++le;
    const ZoomLayer& zl = zm.layers[l];
    const LayerInput& in = input[l];
    TileLayer tl;
    tl.name = layers[l].name;
    tl.schema = schema_text[l];
    std::vector<IPoint> pts, reduced;
    Lines rings;
    for (auto k = it; k != le; ++k) {
      const uint32_t item = k->item & kItemMask;
      switch (k->item & ~kItemMask) {
        case kItemPolygon: {
          rings.clear();
          for (uint32_t r = zl.poly_rings[item]; r < zl.poly_rings[item + 1]; ++r) {
            ringPoints(zl.edges, {zl.ring_edges.data() + zl.ring_start[r], zl.ring_start[r + 1] - zl.ring_start[r]}, pts);
            reduceRing(pts, box, reduced);
            if (reduced.size() >= 4) rings.add(reduced);
            else if (r == zl.poly_rings[item]) break;
          }
          if (!rings.empty()) tl.addPolygon(zl.poly_feature[item], rings, box);
          break;
        }
        case kItemCover: {
          rings.clear();
          const IPoint square[5] = {{box.xmin, box.ymin}, {box.xmax, box.ymin}, {box.xmax, box.ymax}, {box.xmin, box.ymax}, {box.xmin, box.ymin}};
          rings.add(square);
          tl.addPolygon(zl.poly_feature[item], rings, box);
          break;
        }
        case kItemLine:
          tl.addLine(in.line_feature[item], zl.lines[item], box);
          break;
        case kItemPoint:
          if (box.contains(zl.points[item])) tl.addPoint(in.point_feature[item], zl.points[item]);
          break;
      }
    }
    w.addLayer(tl, in.features);
    it = le;
  }
  std::vector<uint8_t> bytes = w.finish();
  if (!bytes.empty()) count(z, id, bytes.size());
  return bytes;
}

Metadata Pyramid::metadata() const {
  const Impl& m = *impl_;
  Metadata md;
  md.name = m.opt.name;
  md.description = m.opt.description;
  md.minzoom = m.opt.minzoom;
  md.maxzoom = m.opt.maxzoom;
  const int Z = m.opt.maxzoom;
  if (m.any) {
    const double w = std::clamp(lonOf(mercatorX(m.bxmin, Z)), -180.0, 180.0);
    const double e = std::clamp(lonOf(mercatorX(m.bxmax, Z)), -180.0, 180.0);
    const double n = std::clamp(latOf(mercatorY(m.bymin, Z)), -90.0, 90.0);
    const double s = std::clamp(latOf(mercatorY(m.bymax, Z)), -90.0, 90.0);
    md.bounds = {w, s, e, n};
    md.center = {(w + e) / 2, (s + n) / 2, static_cast<double>(m.opt.minzoom)};
  }
  for (size_t l = 0; l < m.layers.size(); ++l) {
    VectorLayer vl;
    vl.id = m.layers[l].name;
    vl.minzoom = m.opt.minzoom;
    vl.maxzoom = m.opt.maxzoom;
    for (const auto& f : m.layers[l].fields) {
      using kzv::attributes::FieldType;
      using kzv::attributes::SubType;
      std::string type = "String";
      if (f.subtype == SubType::Boolean) type = "Boolean";
      else if (f.type == FieldType::Integer || f.type == FieldType::Integer64 || f.type == FieldType::Real) type = "Number";
      vl.fields.emplace_back(f.name, type);
    }
    md.vector_layers.push_back(std::move(vl));
  }
  return md;
}

Report Pyramid::report() const {
  const Impl& m = *impl_;
  Report r = m.report;
  std::lock_guard<std::mutex> lk(m.mu);
  for (size_t i = 0; i < m.zooms.size(); ++i) {
    ZoomReport zr;
    if (i < m.rendered.size()) zr = m.rendered[i];
    zr.zoom = m.zooms[i].z;
    zr.dropped = m.zooms[i].dropped;
    zr.dissolved = m.zooms[i].dissolved;
    zr.filled = m.zooms[i].filled;
    zr.min_area = m.zooms[i].min_area;
    r.zooms.push_back(zr);
  }
  r.oversized = m.oversized;
  r.spilled = m.spill ? m.spill->end : 0;
  std::sort(r.oversized.begin(), r.oversized.end());
  r.oversized.erase(std::unique(r.oversized.begin(), r.oversized.end()), r.oversized.end());
  return r;
}

}  // namespace kzv::tiles

// ---------------------------------------------------------------------------
// The prepared state as bytes

namespace kzv::tiles {

namespace {

constexpr char kMagic[8] = {'K', 'Z', 'V', 'P', 'Y', 'R', '1', '\n'};

class Out {
 public:
  std::vector<uint8_t> bytes;
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void f64(double v) { u64(std::bit_cast<uint64_t>(v)); }
  void str(const std::string& s) {
    u64(s.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
  }
  template <class T>
  void vec(const std::vector<T>& v) {
    u64(v.size());
    for (const T& x : v) one(x);
  }
  void one(uint32_t v) { u64(v); }
  void one(int32_t v) { i64(v); }
  void one(uint64_t v) { u64(v); }
  void one(const IPoint& p) {
    i64(p.x);
    i64(p.y);
  }
  void one(const IndexEntry& e) {
    u64(e.tile);
    u64(e.layer);
    u64(e.item);
  }
  void one(const std::string& s) { str(s); }
  void lines(const Lines& l) {
    vec(l.points);
    vec(l.start);
  }
};

class In {
 public:
  explicit In(std::span<const uint8_t> b) : b_(b) {}
  uint64_t u64() {
    need(8);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{b_[at_ + static_cast<size_t>(i)]} << (8 * i);
    at_ += 8;
    return v;
  }
  int64_t i64() { return static_cast<int64_t>(u64()); }
  double f64() { return std::bit_cast<double>(u64()); }
  uint32_t u32() {
    const uint64_t v = u64();
    if (v > UINT32_MAX) bad();
    return static_cast<uint32_t>(v);
  }
  int32_t i32() {
    const int64_t v = i64();
    if (v < INT32_MIN || v > INT32_MAX) bad();
    return static_cast<int32_t>(v);
  }
  std::string str() {
    const uint64_t n = u64();
    need(n);
    std::string s(reinterpret_cast<const char*>(b_.data() + at_), static_cast<size_t>(n));
    at_ += static_cast<size_t>(n);
    return s;
  }
  // A count of items of at least MIN bytes each, bounded by what is left.
  size_t count(size_t min) {
    const uint64_t n = u64();
    if (n > (b_.size() - at_) / min) bad();
    return static_cast<size_t>(n);
  }
  void read(uint32_t& v) { v = u32(); }
  void read(int32_t& v) { v = i32(); }
  void read(uint64_t& v) { v = u64(); }
  void read(IPoint& p) {
    p.x = i64();
    p.y = i64();
    if (p.x < -kMaxCoordinate || p.x > kMaxCoordinate || p.y < -kMaxCoordinate || p.y > kMaxCoordinate) bad();
  }
  void read(IndexEntry& e) {
    e.tile = u64();
    e.layer = u32();
    e.item = u32();
  }
  void read(std::string& s) { s = str(); }
  template <class T>
  void vec(std::vector<T>& v, size_t min = 8) {
    v.resize(count(min));
    for (T& x : v) read(x);
  }
  void lines(Lines& l) {
    vec(l.points, 16);
    vec(l.start);
    if (l.start.empty() || l.start.front() != 0 || l.start.back() != l.points.size()) bad();
    for (size_t i = 1; i < l.start.size(); ++i)
      if (l.start[i] < l.start[i - 1]) bad();
  }
  bool atEnd() const noexcept { return at_ == b_.size(); }
  [[noreturn]] static void bad() { throw Error("not a prepared pyramid, or a damaged one"); }

 private:
  void need(uint64_t n) const {
    if (n > b_.size() - at_) bad();
  }
  std::span<const uint8_t> b_;
  size_t at_ = 0;
};

void ascending(const std::vector<uint32_t>& v, size_t end) {
  if (v.empty() || v.front() != 0 || v.back() != end) In::bad();
  for (size_t i = 1; i < v.size(); ++i)
    if (v[i] < v[i - 1]) In::bad();
}

// A zoom's layers and index (what the spill file holds of it too).
void writeZoomBody(Out& o, const Zoom& zm) {
  for (const ZoomLayer& zl : zm.layers) {
    o.lines(zl.edges);
    o.lines(zl.lines);
    o.vec(zl.points);
    o.vec(zl.poly_feature);
    o.vec(zl.poly_rings);
    o.vec(zl.ring_start);
    o.vec(zl.ring_edges);
  }
  o.vec(zm.index);
}

// Reads them back into ZM (whose z is set), checked against the layers'
// features, and lists the zoom's tiles.
void readZoomBody(In& in, Zoom& zm, const std::vector<LayerInput>& input) {
  const size_t nl = input.size();
  zm.layers.assign(nl, ZoomLayer{});
  for (size_t l = 0; l < nl; ++l) {
    ZoomLayer& zl = zm.layers[l];
    const LayerInput& li = input[l];
    in.lines(zl.edges);
    in.lines(zl.lines);
    in.vec(zl.points, 16);
    in.vec(zl.poly_feature);
    in.vec(zl.poly_rings);
    in.vec(zl.ring_start);
    in.vec(zl.ring_edges);
    if (zl.lines.size() != li.line_feature.size() || zl.points.size() != li.point_feature.size()) In::bad();
    for (uint32_t f : li.line_feature)
      if (f >= li.features.size()) In::bad();
    for (uint32_t f : li.point_feature)
      if (f >= li.features.size()) In::bad();
    for (uint32_t f : zl.poly_feature)
      if (f >= li.features.size()) In::bad();
    if (zl.poly_rings.size() != zl.poly_feature.size() + 1) In::bad();
    ascending(zl.ring_start, zl.ring_edges.size());
    ascending(zl.poly_rings, zl.ring_start.size() - 1);
    // An edge no ring uses is empty at this zoom; every edge used has points.
    for (int32_t s : zl.ring_edges) {
      const uint64_t e = static_cast<uint64_t>(s > 0 ? s : -static_cast<int64_t>(s));
      if (s == 0 || e > zl.edges.size() || zl.edges[static_cast<size_t>(e - 1)].empty()) In::bad();
    }
    if (zl.polygons() > kItemMask || zl.lines.size() > kItemMask || zl.points.size() > kItemMask) In::bad();
  }
  in.vec(zm.index, 24);
  const uint64_t first = firstTileId(zm.z), end = firstTileId(zm.z + 1);
  zm.tiles.clear();
  for (size_t k = 0; k < zm.index.size(); ++k) {
    const IndexEntry& e = zm.index[k];
    if (e.tile < first || e.tile >= end || e.layer >= nl || (k > 0 && !(zm.index[k - 1] < e))) In::bad();
    const ZoomLayer& zl = zm.layers[e.layer];
    const uint32_t item = e.item & kItemMask;
    const uint32_t kind = e.item & ~kItemMask;
    if (kind == kItemPolygon || kind == kItemCover ? item >= zl.polygons()
                             : kind == kItemLine ? item >= zl.lines.size()
                                                 : kind == kItemPoint ? item >= zl.points.size() : true)
      In::bad();
    if (zm.tiles.empty() || zm.tiles.back() != e.tile) zm.tiles.push_back(e.tile);
  }
}

}  // namespace

void Pyramid::Impl::spillZoom(Zoom& zm) {
  if (!spill) {
    std::string dir = opt.temp_dir;
    if (dir.empty()) {
      const char* t = std::getenv("TMPDIR");
      dir = t && *t ? t : "/tmp";
    }
    std::string name = dir + "/kzvtiles-XXXXXX";
    auto file = std::make_unique<SpillFile>();
    file->fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (file->fd < 0) throw Error("cannot make a temporary file in '" + dir + "': " + std::strerror(errno));
    ::unlink(name.c_str());
    spill = std::move(file);
  }
  Out o;
  writeZoomBody(o, zm);
  const uint8_t* p = o.bytes.data();
  size_t left = o.bytes.size();
  uint64_t at = spill->end;
  while (left > 0) {
    const ssize_t w = ::pwrite(spill->fd, p, left, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw Error(std::string("cannot write the temporary file: ") + std::strerror(errno));
    p += w;
    left -= static_cast<size_t>(w);
    at += static_cast<uint64_t>(w);
  }
  zm.at = spill->end;
  zm.size = o.bytes.size();
  spill->end = at;
  zm.spilled = true;
  std::vector<ZoomLayer>().swap(zm.layers);
  std::vector<IndexEntry>().swap(zm.index);
}

std::shared_ptr<const Zoom> Pyramid::Impl::loadZoom(size_t index) const {
  std::lock_guard<std::mutex> lk(cache_mu);
  for (size_t i = 0; i < cache.size(); ++i)
    if (cache[i].first == index) {
      auto hit = cache[i];
      cache.erase(cache.begin() + static_cast<std::ptrdiff_t>(i));
      cache.push_back(hit);
      return hit.second;
    }
  const Zoom& src = zooms[index];
  std::vector<uint8_t> bytes(static_cast<size_t>(src.size));
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::pread(spill->fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(src.at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw Error(std::string("cannot read the temporary file: ") + std::strerror(errno));
    got += static_cast<size_t>(r);
  }
  auto zm = std::make_shared<Zoom>();
  zm->z = src.z;
  zm->min_area = src.min_area;
  zm->dropped = src.dropped;
  zm->dissolved = src.dissolved;
  zm->filled = src.filled;
  In in(bytes);
  readZoomBody(in, *zm, input);
  // Within the bound, keeping at least the zoom just read.
  uint64_t held = zoomBytes(*zm);
  for (const auto& c : cache) held += zoomBytes(*c.second);
  while (!cache.empty() && held > budget / 2) {
    held -= zoomBytes(*cache.front().second);
    cache.erase(cache.begin());
  }
  cache.push_back({index, zm});
  return zm;
}

std::vector<uint8_t> Pyramid::savePrepared() const {
  const Impl& m = *impl_;
  if (!m.prepared) throw Error("savePrepared before prepare");
  Out o;
  for (char c : kMagic) o.bytes.push_back(static_cast<uint8_t>(c));
  const Options& op = m.opt;
  o.i64(op.minzoom);
  o.i64(op.maxzoom);
  o.f64(op.buffer);
  o.f64(op.simplify);
  o.f64(op.min_area);
  o.u64(op.threads);
  o.u64(op.max_tile_bytes);
  o.u64(op.memory);
  o.str(op.temp_dir);
  o.u64(op.compress ? 1 : 0);
  o.str(op.name);
  o.str(op.description);
  o.u64(m.any ? 1 : 0);
  o.i64(m.bxmin);
  o.i64(m.bymin);
  o.i64(m.bxmax);
  o.i64(m.bymax);
  o.u64(m.report.features);
  o.u64(m.report.vertices);
  o.u64(m.report.skipped);
  o.u64(m.report.clamped ? 1 : 0);
  o.vec(m.report.warnings);
  o.u64(m.layers.size());
  for (size_t l = 0; l < m.layers.size(); ++l) {
    o.str(m.layers[l].name);
    o.str(m.schema_text[l]);
    const LayerInput& in = m.input[l];
    o.u64(in.features.size());
    for (const FeatureRec& f : in.features) {
      o.str(f.name);
      o.str(f.values);
    }
    o.vec(in.line_feature);
    o.vec(in.point_feature);
  }
  for (const Zoom& z : m.zooms) {
    std::shared_ptr<const Zoom> held;
    const Zoom& zm = m.resident(z.z, held);
    o.f64(zm.min_area);
    o.u64(zm.dropped);
    o.u64(zm.dissolved);
    o.u64(zm.filled);
    writeZoomBody(o, zm);
  }
  return std::move(o.bytes);
}

Pyramid Pyramid::loadPrepared(std::span<const uint8_t> bytes) {
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) In::bad();
  In in(bytes.subspan(sizeof kMagic));
  Options op;
  op.minzoom = static_cast<int>(std::clamp<int64_t>(in.i64(), -1, kMaxZoom + 1));
  op.maxzoom = static_cast<int>(std::clamp<int64_t>(in.i64(), -1, kMaxZoom + 1));
  op.buffer = in.f64();
  op.simplify = in.f64();
  op.min_area = in.f64();
  op.threads = static_cast<unsigned>(std::min<uint64_t>(in.u64(), 4096));
  op.max_tile_bytes = in.u64();
  op.memory = in.u64();
  op.temp_dir = in.str();
  op.compress = in.u64() != 0;
  op.name = in.str();
  op.description = in.str();
  try {
    checkOptions(op);
  } catch (const Error&) {
    In::bad();
  }
  auto impl = std::make_unique<Impl>();
  Impl& m = *impl;
  m.opt = op;
  m.buffer_units = static_cast<int64_t>(topo::roundHalfUp(op.buffer * kUnitsPerPixel));
  m.any = in.u64() != 0;
  m.bxmin = in.i64();
  m.bymin = in.i64();
  m.bxmax = in.i64();
  m.bymax = in.i64();
  m.report.features = in.u64();
  m.report.vertices = in.u64();
  m.report.skipped = in.u64();
  m.report.clamped = in.u64() != 0;
  in.vec(m.report.warnings);
  const size_t nl = in.count(32);
  for (size_t l = 0; l < nl; ++l) {
    Layer L;
    L.name = in.str();
    std::string schema = in.str();
    try {
      if (!schema.empty()) L.fields = kzv::attributes::decodeSchema(schema);
    } catch (const kzv::attributes::Error&) {
      In::bad();
    }
    if (L.name.empty()) In::bad();
    m.layers.push_back(std::move(L));
    m.schema_text.push_back(std::move(schema));
    LayerInput li;
    li.features.resize(in.count(16));
    for (FeatureRec& f : li.features) {
      f.name = in.str();
      f.values = in.str();
    }
    in.vec(li.line_feature);
    in.vec(li.point_feature);
    m.input.push_back(std::move(li));
  }
  m.zooms.resize(static_cast<size_t>(op.maxzoom - op.minzoom + 1));
  for (size_t i = 0; i < m.zooms.size(); ++i) {
    Zoom& zm = m.zooms[i];
    zm.z = op.minzoom + static_cast<int>(i);
    zm.min_area = in.f64();
    zm.dropped = in.u64();
    zm.dissolved = in.u64();
    zm.filled = in.u64();
    readZoomBody(in, zm, m.input);
  }
  if (!in.atEnd()) In::bad();
  // Past the memory bound, the largest zooms go to the spill file.
  m.budget = memoryBudget(m.opt);
  uint64_t total = 0;
  for (const Zoom& zm : m.zooms) total += zoomBytes(zm);
  std::vector<size_t> order(m.zooms.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return zoomBytes(m.zooms[a]) > zoomBytes(m.zooms[b]); });
  for (size_t i : order) {
    if (total <= m.budget / 2) break;
    total -= zoomBytes(m.zooms[i]);
    m.spillZoom(m.zooms[i]);
  }
  m.prepared = true;
  return Pyramid(std::move(impl));
}

}  // namespace kzv::tiles
