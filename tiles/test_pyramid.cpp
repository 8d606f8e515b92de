// The tile pyramid on small coverages made here: a grid of cells whose
// inner sides are jittered polylines used by both neighbours, a cell with a
// lake and an island in it, a cell with an enclave, a line across many tiles,
// and points on tile boundaries. Every tile is read back with the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kzvarchive.hpp"
#include "kzvdecode/kzvdecode.hpp"
#include "kzvdecode/kzvresolve.hpp"
#include "kzvtilegeom.hpp"
#include "kzvtiles.hpp"
#include "kzvtilewrite.hpp"

namespace kzv::tiles {
// Points as (x, y) in test messages.
inline void PrintTo(const IPoint& p, std::ostream* os) { *os << "(" << p.x << "," << p.y << ")"; }
}  // namespace kzv::tiles

namespace {

namespace kt = kzv::tiles;
namespace kd = kzv::decode;
namespace ka = kzv::attributes;

constexpr double R = kt::kMercatorHalf;

// --------------------------------------------------------------------------
// The coverage

// A deterministic jitter in [-1, 1].
double jitter(uint64_t a, uint64_t b) {
  uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<double>(h % 20001) / 10000.0 - 1.0;
}

struct Coverage {
  int n = 5;               // cells per side
  double x0 = 100000, y0 = -200000, cell = 500000;  // metres
  int k = 12;              // inner vertices per side
  double amp = 30000;      // jitter of inner sides

  // The vertices of the side from corner (i, j) to corner (i2, j2) (one step
  // along one axis), the same for both cells that use it.
  std::vector<std::pair<double, double>> side(int i, int j, int i2, int j2) const {
    const bool flip = std::make_pair(i2, j2) < std::make_pair(i, j);
    const int ai = flip ? i2 : i, aj = flip ? j2 : j, bi = flip ? i : i2, bj = flip ? j : j2;
    const bool outer = (ai == bi && (ai == 0 || ai == n)) || (aj == bj && (aj == 0 || aj == n));
    std::vector<std::pair<double, double>> pts;
    for (int s = 0; s <= k + 1; ++s) {
      const double t = static_cast<double>(s) / (k + 1);
      double x = x0 + cell * (ai + (bi - ai) * t), y = y0 + cell * (aj + (bj - aj) * t);
      if (!outer && s > 0 && s <= k) {
        const double d = amp * jitter(static_cast<uint64_t>(ai * 100 + aj), static_cast<uint64_t>(s * 7 + (bi - ai) * 3));
        if (ai == bi) x += d;
        else y += d;
      }
      pts.push_back({x, y});
    }
    if (flip) std::reverse(pts.begin(), pts.end());
    return pts;
  }

  // The outer ring of cell (i, j), counter-clockwise.
  std::vector<double> cellRing(int i, int j) const {
    std::vector<double> xy;
    const int c[5][2] = {{i, j}, {i + 1, j}, {i + 1, j + 1}, {i, j + 1}, {i, j}};
    for (int s = 0; s < 4; ++s) {
      const auto pts = side(c[s][0], c[s][1], c[s + 1][0], c[s + 1][1]);
      for (size_t p = 0; p + 1 < pts.size(); ++p) {
        xy.push_back(pts[p].first);
        xy.push_back(pts[p].second);
      }
    }
    return xy;
  }

  // The enclave of cell (1, 1): a jittered ring, its hole and a polygon.
  std::vector<double> enclave() const {
    std::vector<double> xy;
    const double cx = x0 + cell * 1.5, cy = y0 + cell * 1.5;
    for (int s = 0; s < 24; ++s) {
      const double a = s * 2 * 3.14159265358979 / 24, r = cell * (0.3 + 0.05 * jitter(7, static_cast<uint64_t>(s)));
      xy.push_back(cx + r * std::cos(a));
      xy.push_back(cy + r * std::sin(a));
    }
    return xy;
  }
  // The lake of cell (3, 2) and its island: axis-aligned squares, which
  // simplification keeps exactly.
  static std::vector<double> square(double cx, double cy, double h) {
    return {cx - h, cy - h, cx + h, cy - h, cx + h, cy + h, cx - h, cy + h};
  }
  std::vector<double> lake() const { return square(x0 + cell * 3.5, y0 + cell * 2.5, cell * 0.3); }
  std::vector<double> island() const { return square(x0 + cell * 3.5, y0 + cell * 2.5, cell * 0.05); }
  // A tiny enclave of cell (0, 0), dissolved into it at the low zooms.
  std::vector<double> tiny() const { return square(x0 + cell * 0.5, y0 + cell * 0.5, cell * 0.01); }
  // A pond of cell (2, 0): a small hole with nothing in it, filled at the
  // low zooms.
  std::vector<double> pond() const { return square(x0 + cell * 2.5, y0 + cell * 0.5, cell * 0.02); }

  // The area of the coverage, in square metres.
  double area() const { return (n * cell) * (n * cell) - lakeArea() + islandArea() - pondArea(); }
  double lakeArea() const { return 4 * std::pow(cell * 0.3, 2); }
  double islandArea() const { return 4 * std::pow(cell * 0.05, 2); }
  double pondArea() const { return 4 * std::pow(cell * 0.02, 2); }
  double tinyArea() const { return 4 * std::pow(cell * 0.01, 2); }
};

// Whether an area is below a minimum area: 1 when clearly (below half of
// it), 0 when clearly not (above twice it), -1 between, where rounding to the
// grid and simplification (a square may lose up to half its area, a triangle
// being left of it) leave it open.
int clearlyBelow(double area, double min_area) { return area < 0.5 * min_area ? 1 : (area > 2 * min_area ? 0 : -1); }

kt::Feature polygon(std::string name, std::vector<std::vector<double>> rings, int64_t id) {
  kt::Feature f;
  f.kind = kt::Kind::Polygon;
  f.name = std::move(name);
  f.values = {ka::Value{f.name}, ka::Value{id}};
  for (const auto& r : rings) {
    f.parts.push_back(static_cast<uint32_t>(f.xy.size() / 2));
    f.xy.insert(f.xy.end(), r.begin(), r.end());
  }
  return f;
}

// The Mercator metres of a global grid coordinate of zoom z.
double mx(int64_t g, int z) { return static_cast<double>(g) / (4096.0 * std::ldexp(1.0, z)) * 2 * R - R; }
double my(int64_t g, int z) { return R - static_cast<double>(g) / (4096.0 * std::ldexp(1.0, z)) * 2 * R; }

constexpr int kMaxZoom = 7;

kt::Pyramid makePyramid(const Coverage& c, kt::Options opt) {
  kt::Pyramid p(std::move(opt));
  const uint32_t cells = p.addLayer({"cells", {ka::Field{"name", ka::FieldType::String}, ka::Field{"id", ka::FieldType::Integer64}}});
  const uint32_t roads = p.addLayer({"roads", {}});
  const uint32_t places = p.addLayer({"places", {}});
  for (int j = 0; j < c.n; ++j)
    for (int i = 0; i < c.n; ++i) {
      std::vector<std::vector<double>> rings{c.cellRing(i, j)};
      if (i == 1 && j == 1) rings.push_back(c.enclave());
      if (i == 3 && j == 2) rings.push_back(c.lake());
      if (i == 0 && j == 0) rings.push_back(c.tiny());
      if (i == 2 && j == 0) rings.push_back(c.pond());
      p.add(cells, polygon("cell " + std::to_string(i) + "," + std::to_string(j), rings, j * c.n + i));
    }
  p.add(cells, polygon("enclave", {c.enclave()}, 100));
  p.add(cells, polygon("island", {c.island()}, 101));
  p.add(cells, polygon("tiny", {c.tiny()}, 102));
  // A road across the coverage and beyond it, through many tiles.
  kt::Feature road;
  road.kind = kt::Kind::Line;
  road.name = "road";
  for (int s = 0; s <= 300; ++s) {
    road.xy.push_back(c.x0 - 200000 + s * (c.n * c.cell + 400000) / 300);
    road.xy.push_back(c.y0 + c.cell * 2.2 + 40000 * jitter(3, static_cast<uint64_t>(s)) + s * 1500);
  }
  p.add(roads, std::move(road));
  // Points on tile boundaries of the highest zoom: on a side and on a corner.
  const int64_t X = (static_cast<int64_t>(std::floor((c.x0 + R) / (2 * R) * std::ldexp(1.0, kMaxZoom))) + 2) * 4096;
  const int64_t Y = (static_cast<int64_t>(std::floor((R - c.y0) / (2 * R) * std::ldexp(1.0, kMaxZoom))) - 2) * 4096;
  kt::Feature pts;
  pts.kind = kt::Kind::Point;
  pts.name = "marks";
  pts.xy = {mx(X, kMaxZoom), my(Y + 1000, kMaxZoom), mx(X, kMaxZoom), my(Y, kMaxZoom)};
  pts.parts = {0, 1};
  p.add(places, std::move(pts));
  p.prepare();
  return p;
}

kt::Options baseOptions() {
  kt::Options o;
  o.minzoom = 0;
  o.maxzoom = kMaxZoom;
  o.threads = 1;
  return o;
}

// --------------------------------------------------------------------------
// Reading a tile

using GPoint = std::pair<int64_t, int64_t>;  // global grid point of the tile's zoom
using Segment = std::pair<GPoint, GPoint>;    // the smaller point first

Segment seg(GPoint a, GPoint b) { return a < b ? Segment{a, b} : Segment{b, a}; }

struct TileView {
  int z = 0;
  uint32_t x = 0, y = 0;
  int64_t buffer = 0;
  std::vector<std::vector<GPoint>> edges;            // edge id - 1
  std::map<std::string, std::vector<int32_t>> stroked;  // border layer of layer -> edge ids
  std::map<std::string, std::vector<uint32_t>> faces;   // layer -> faces filled
  std::map<std::string, std::vector<std::vector<GPoint>>> lines;
  std::map<std::string, std::vector<GPoint>> marks;
  std::map<std::string, std::vector<std::string>> values;  // layer -> values records
  std::map<std::string, std::vector<size_t>> face_values;  // layer -> per face filled: its object's values record
  std::vector<std::vector<kd::Polygon>> face_polygons;  // by face id
  std::vector<std::vector<int32_t>> face_edges;         // by face id: the edges of its own rings
  std::string crs, world;
  double cx = 0, cy = 0;

  GPoint global(kd::Point p) const {
    return {static_cast<int64_t>(p.x + cx), static_cast<int64_t>(cy - p.y)};
  }
  int64_t x0() const { return static_cast<int64_t>(x) * 4096 - buffer; }
  int64_t x1() const { return static_cast<int64_t>(x + 1) * 4096 + buffer; }
  int64_t y0() const { return static_cast<int64_t>(y) * 4096 - buffer; }
  int64_t y1() const { return static_cast<int64_t>(y + 1) * 4096 + buffer; }
  bool onSide(GPoint a, GPoint b) const {
    return (a.first == b.first && (a.first == x0() || a.first == x1())) ||
           (a.second == b.second && (a.second == y0() || a.second == y1()));
  }
};

TileView readTile(int z, uint32_t x, uint32_t y, int64_t buffer, const std::vector<uint8_t>& bytes) {
  TileView t;
  t.z = z;
  t.x = x;
  t.y = y;
  t.buffer = buffer;
  t.cx = static_cast<double>(x) * 4096 + 2048;
  t.cy = static_cast<double>(y) * 4096 + 2048;
  kd::Options opt;
  opt.strict = true;
  kd::Decoder dec(std::span<const uint8_t>(bytes), opt);
  kd::Geometry geo(dec.header(), dec.budget());
  kd::Record rec;
  std::string layer, border_of;
  std::vector<kd::SetFace> faces;
  size_t object_faces = 0;
  while (dec.next(rec)) {
    geo.add(rec);
    switch (rec.kind) {
      case kd::Kind::Layer:
        layer = rec.as<kd::Layer>().name;
        border_of.clear();
        break;
      case kd::Kind::Object:
        object_faces = 0;
        break;
      case kd::Kind::Extension: {
        const auto& e = rec.as<kd::Extension>();
        if (e.parameter == kd::kBordersParameter) border_of = e.value;
        if (e.parameter == kd::kCrsParameter) t.crs = e.value;
        if (e.parameter == kd::kWorldParameter) t.world = e.value;
        if (e.parameter == ka::kValuesParameter) {
          t.values[layer].push_back(e.value);
          // The object's faces filled before its values.
          auto& fv = t.face_values[layer];
          for (size_t k = fv.size() - object_faces; k < fv.size(); ++k) fv[k] = t.values[layer].size() - 1;
        }
        break;
      }
      case kd::Kind::SetEdge: {
        std::vector<GPoint> pts;
        for (const kd::Point& p : rec.as<kd::SetEdge>().points) pts.push_back(t.global(p));
        t.edges.push_back(std::move(pts));
        break;
      }
      case kd::Kind::SetFace:
        faces.push_back(rec.as<kd::SetFace>());
        break;
      case kd::Kind::DrawEdgeRange:
        for (int32_t e : geo.rangeEdges(rec.as<kd::DrawEdgeRange>().first, rec.as<kd::DrawEdgeRange>().last))
          t.stroked[border_of].push_back(e);
        break;
      case kd::Kind::DrawEdge:
        t.stroked[border_of].push_back(rec.as<kd::DrawEdge>().edge_id);
        break;
      case kd::Kind::FillFace:
        t.faces[layer].push_back(rec.as<kd::FillFace>().face_id);
        t.face_values[layer].push_back(t.values[layer].size() - 1);
        ++object_faces;
        break;
      case kd::Kind::Polyline: {
        std::vector<GPoint> pts;
        for (const kd::Point& p : rec.as<kd::Path>().points) pts.push_back(t.global(p));
        t.lines[layer].push_back(std::move(pts));
        break;
      }
      case kd::Kind::Mark:
        t.marks[layer].push_back(t.global(rec.as<kd::Mark>().at));
        break;
      default:
        break;
    }
  }
  for (const kd::SetFace& f : faces) {
    t.face_polygons.push_back(geo.facePolygons(f.face_id));
    t.face_edges.push_back(f.edges);
  }
  return t;
}

// The signed area of a ring clipped to a box (Sutherland-Hodgman), global
// coordinates.
double clippedArea(std::vector<std::pair<double, double>> ring, double x0, double y0, double x1, double y1) {
  auto clip = [&](auto inside, auto cross) {
    std::vector<std::pair<double, double>> out;
    for (size_t i = 0; i < ring.size(); ++i) {
      const auto a = ring[i], b = ring[(i + 1) % ring.size()];
      const bool ia = inside(a), ib = inside(b);
      if (ia) out.push_back(a);
      if (ia != ib) out.push_back(cross(a, b));
    }
    ring = std::move(out);
  };
  auto atX = [](double X) {
    return [X](std::pair<double, double> a, std::pair<double, double> b) {
      return std::pair<double, double>{X, a.second + (X - a.first) * (b.second - a.second) / (b.first - a.first)};
    };
  };
  auto atY = [](double Y) {
    return [Y](std::pair<double, double> a, std::pair<double, double> b) {
      return std::pair<double, double>{a.first + (Y - a.second) * (b.first - a.first) / (b.second - a.second), Y};
    };
  };
  clip([&](auto p) { return p.first >= x0; }, atX(x0));
  clip([&](auto p) { return p.first <= x1; }, atX(x1));
  clip([&](auto p) { return p.second >= y0; }, atY(y0));
  clip([&](auto p) { return p.second <= y1; }, atY(y1));
  double a = 0;
  for (size_t i = 0; i < ring.size(); ++i) {
    const auto p = ring[i], q = ring[(i + 1) % ring.size()];
    a += p.first * q.second - q.first * p.second;
  }
  return a / 2;
}

// --------------------------------------------------------------------------
// The tests

struct Rendered {
  std::map<uint64_t, std::vector<uint8_t>> tiles;
};

Rendered renderAll(const kt::Pyramid& p) {
  Rendered r;
  for (const kt::Task& t : p.tasks(p.options().minzoom)) {
    kt::RunWriter run;
    p.renderTask(t, run);
    kt::RunReader rd(run.takeBytes());
    uint64_t id;
    std::vector<uint8_t> tile;
    while (rd.next(id, tile)) r.tiles[id] = tile;
  }
  return r;
}

// One pyramid of the coverage, rendered and read once for the tests below.
struct Fixture {
  kt::Pyramid pyramid = makePyramid(Coverage{}, baseOptions());
  Rendered rendered = renderAll(pyramid);
  std::map<uint64_t, TileView> views;
  Fixture() {
    for (const auto& [id, bytes] : rendered.tiles) {
      const kt::TileKey k = kt::tileKey(id);
      views.emplace(id, readTile(k.z, k.x, k.y, 8 * 16, bytes));
    }
  }
};

class PyramidTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture_ = std::make_unique<Fixture>(); }
  static void TearDownTestSuite() { fixture_.reset(); }
  static inline std::unique_ptr<Fixture> fixture_;
  const kt::Pyramid* pyramid_ = &fixture_->pyramid;
  const Rendered* rendered_ = &fixture_->rendered;
  const std::map<uint64_t, TileView>* views_ = &fixture_->views;
};

TEST_F(PyramidTest, EveryZoomHasTilesThatDecodeWithTheirPlace) {
  std::set<int> zooms;
  for (const auto& [id, t] : *views_) {
    zooms.insert(t.z);
    EXPECT_EQ(t.crs, "EPSG:3857");
    const auto w = kd::parseWorld(t.world);
    ASSERT_TRUE(w.has_value()) << t.world;
    EXPECT_NEAR(w->xmin, mx(t.x0(), t.z), 1e-6);
    EXPECT_NEAR(w->xmax, mx(t.x1(), t.z), 1e-6);
    EXPECT_NEAR(w->ymax, my(t.y0(), t.z), 1e-6);
    EXPECT_NEAR(w->ymin, my(t.y1(), t.z), 1e-6);
  }
  EXPECT_EQ(zooms.size(), static_cast<size_t>(kMaxZoom + 1));
  EXPECT_GT(views_->size(), 60u);
}

TEST_F(PyramidTest, NoSegmentInTwoEdgesAndBordersNeverAlongTheTileBoundary) {
  size_t shared_edges = 0;
  for (const auto& [id, t] : *views_) {
    std::set<Segment> seen;
    for (const auto& e : t.edges)
      for (size_t i = 0; i + 1 < e.size(); ++i)
        EXPECT_TRUE(seen.insert(seg(e[i], e[i + 1])).second) << "tile " << t.z << "/" << t.x << "/" << t.y;
    // The stroked edges are the borders; the others run along the box.
    std::set<int32_t> stroked(t.stroked.count("cells") ? t.stroked.at("cells").begin() : std::vector<int32_t>::const_iterator{},
                              t.stroked.count("cells") ? t.stroked.at("cells").end() : std::vector<int32_t>::const_iterator{});
    EXPECT_EQ(stroked.size(), t.stroked.count("cells") ? t.stroked.at("cells").size() : 0u) << "an edge stroked twice";
    std::map<int32_t, int> uses;
    for (const auto& f : t.face_edges)
      for (int32_t e : f) ++uses[std::abs(e)];
    for (size_t e = 0; e < t.edges.size(); ++e) {
      const auto& pts = t.edges[e];
      bool along = true;
      for (size_t i = 0; i + 1 < pts.size(); ++i) along = along && t.onSide(pts[i], pts[i + 1]);
      const bool is_stroked = stroked.count(static_cast<int32_t>(e + 1)) > 0;
      EXPECT_NE(is_stroked, along) << "edge " << e + 1 << " of tile " << t.z << "/" << t.x << "/" << t.y;
      EXPECT_GE(uses[static_cast<int32_t>(e + 1)], 1);
      EXPECT_LE(uses[static_cast<int32_t>(e + 1)], 2);
      if (is_stroked && uses[static_cast<int32_t>(e + 1)] == 2) ++shared_edges;
    }
  }
  EXPECT_GT(shared_edges, 100u);  // borders used by both neighbours' faces
}

TEST_F(PyramidTest, NeighboursAgreeInTheirOverlap) {
  size_t compared = 0;
  for (const auto& [id, a] : *views_) {
    for (const auto& [dx, dy] : {std::pair{1, 0}, std::pair{0, 1}}) {
      if (a.x + dx >= (1u << a.z) || a.y + dy >= (1u << a.z)) continue;
      const auto it = views_->find(kt::tileId(a.z, a.x + dx, a.y + dy));
      if (it == views_->end()) continue;
      const TileView& b = it->second;
      // The overlap of the two buffered boxes, open.
      const int64_t ox0 = std::max(a.x0(), b.x0()), ox1 = std::min(a.x1(), b.x1());
      const int64_t oy0 = std::max(a.y0(), b.y0()), oy1 = std::min(a.y1(), b.y1());
      auto inside = [&](GPoint p) { return p.first > ox0 && p.first < ox1 && p.second > oy0 && p.second < oy1; };
      auto collect = [&](const TileView& t) {
        std::set<Segment> s;
        auto add = [&](const std::vector<GPoint>& pts) {
          for (size_t i = 0; i + 1 < pts.size(); ++i)
            if (inside(pts[i]) && inside(pts[i + 1])) s.insert(seg(pts[i], pts[i + 1]));
        };
        for (const auto& [layer, ids] : t.stroked)
          for (int32_t e : ids) add(t.edges[static_cast<size_t>(e) - 1]);
        for (const auto& [layer, ls] : t.lines)
          for (const auto& l : ls) add(l);
        return s;
      };
      const auto sa = collect(a), sb = collect(b);
      EXPECT_EQ(sa, sb) << a.z << "/" << a.x << "/" << a.y << " and " << b.x << "/" << b.y;
      compared += sa.size();
    }
  }
  EXPECT_GT(compared, 100u);
}

// The area of the faces of the layer cells in each tile's own box (not its
// buffer), summed per zoom, against the coverage's, with the holes below
// the zoom's minimum area (in REPORT) filled.
void expectAreasAddUp(const std::map<uint64_t, TileView>& views, const kt::Report& report) {
  const Coverage c;
  std::map<int, double> area;
  for (const auto& entry : views) {
    const TileView& t = entry.second;
    const double x0 = static_cast<double>(t.x) * 4096, x1 = x0 + 4096;
    const double y0 = static_cast<double>(t.y) * 4096, y1 = y0 + 4096;
    if (!t.faces.count("cells")) continue;
    for (uint32_t f : t.faces.at("cells"))
      for (const kd::Polygon& poly : t.face_polygons[f]) {
        auto g = [&](const kd::Ring& r) {
          std::vector<std::pair<double, double>> out;
          for (size_t i = 0; i + 1 < r.size(); ++i) out.push_back({r[i].x + t.cx, t.cy - r[i].y});
          return out;
        };
        area[t.z] += std::fabs(clippedArea(g(poly.outer), x0, y0, x1, y1));
        for (const auto& h : poly.holes) area[t.z] -= std::fabs(clippedArea(g(h), x0, y0, x1, y1));
      }
  }
  for (int z = 0; z <= kMaxZoom; ++z) {
    const double unit = 4096.0 * std::ldexp(1.0, z) / (2 * R);  // grid units per metre
    double expected = c.area() * unit * unit;
    // Straight outer sides and square holes: only rounding to the grid
    // moves them (half a unit), and the island may be left out.
    const double perimeter = (4 * c.n * c.cell + 8 * c.cell * 0.35) * unit;
    double tol = perimeter + c.islandArea() * unit * unit;
    const double min_area = report.zooms[static_cast<size_t>(z)].min_area * 256;  // square units
    for (const double hole : {c.lakeArea() - c.islandArea(), c.pondArea()}) {
      const int below = clearlyBelow(hole * unit * unit, min_area);
      if (below == 1) expected += hole * unit * unit;
      if (below == -1) tol += hole * unit * unit;
    }
    EXPECT_NEAR(area[z], expected, tol) << "zoom " << z;
  }
}

TEST_F(PyramidTest, FacesAddUpToTheCoverageAtEveryZoom) { expectAreasAddUp(*views_, pyramid_->report()); }

TEST_F(PyramidTest, PointsOnABoundaryAreInEveryTileThatHasIt) {
  std::map<GPoint, int> seen;
  for (const auto& [id, t] : *views_)
    if (t.z == kMaxZoom && t.marks.count("places"))
      for (const GPoint& p : t.marks.at("places")) ++seen[p];
  ASSERT_EQ(seen.size(), 2u);
  std::vector<int> counts;
  for (const auto& [p, n] : seen) counts.push_back(n);
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<int>{2, 4}));  // on a side, on a corner
}

TEST_F(PyramidTest, AttributesInTheDriversEncoding) {
  std::set<std::string> names;
  for (const auto& [id, t] : *views_)
    if (t.values.count("cells"))
      for (const std::string& v : t.values.at("cells")) {
        const std::vector<ka::Field> fields{ka::Field{"name", ka::FieldType::String}, ka::Field{"id", ka::FieldType::Integer64}};
        const auto vals = ka::decodeValues(fields, v);
        names.insert(std::get<std::string>(vals[0]));
      }
  EXPECT_TRUE(names.count("enclave"));
  EXPECT_TRUE(names.count("cell 4,4"));
  EXPECT_EQ(pyramid_->metadata().vector_layers.size(), 3u);
}

#if defined(KZV_OGRINFO) && defined(KZV_OGR_PLUGIN_DIR)
// GDAL's ogrinfo, through the project's driver, reads a tile as a map: the
// cells as polygons with their fields, in Web Mercator, where the tile lies.
TEST_F(PyramidTest, OgrinfoReadsATile) {
  uint64_t best = 0;
  size_t most = 0;
  for (const auto& [id, t] : *views_)
    if (t.z == kMaxZoom && t.faces.count("cells") && t.faces.at("cells").size() > most) {
      most = t.faces.at("cells").size();
      best = id;
    }
  ASSERT_GT(most, 0u);
  const kt::TileKey k = kt::tileKey(best);
  const char* base = std::getenv("KZV_TEST_TMPDIR");
  const std::string path = std::string(base && *base ? base : "/tmp") + "/ogrinfo-tile.kzv";
  {
    std::ofstream out(path, std::ios::binary);
    const auto& b = rendered_->tiles.at(best);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  const std::string cmd = std::string("GDAL_DRIVER_PATH='") + KZV_OGR_PLUGIN_DIR + "' '" + KZV_OGRINFO + "' -ro -al -so '" + path + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
  }
  std::remove(path.c_str());
  EXPECT_NE(out.find("Layer name: cells"), std::string::npos) << out;
  EXPECT_NE(out.find("Feature Count: " + std::to_string(fixture_->views.at(best).values.at("cells").size())), std::string::npos) << out;
  EXPECT_NE(out.find("name: String"), std::string::npos) << out;
  EXPECT_NE(out.find("ID[\"EPSG\",3857]"), std::string::npos) << out;
  EXPECT_EQ(out.find("Layer name: cells borders"), std::string::npos) << out;
  // The extent lies in the tile's buffered box, in metres.
  const auto at = out.find("Extent: (");
  ASSERT_NE(at, std::string::npos) << out;
  double x0, y0, x1, y1;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "Extent: (%lf, %lf) - (%lf, %lf)", &x0, &y0, &x1, &y1), 4) << out;
  const TileView& t = fixture_->views.at(best);
  (void)k;
  EXPECT_GE(x0, mx(t.x0(), t.z) - 1);
  EXPECT_LE(x1, mx(t.x1(), t.z) + 1);
  EXPECT_GE(y0, my(t.y1(), t.z) - 1);
  EXPECT_LE(y1, my(t.y0(), t.z) + 1);
}
#endif

// The island (no shared border) is left out and the tiny enclave dissolved
// into its cell at the zooms where they are below a pixel, and drawn where
// they are not; the pond (a hole that shares no border) is filled there.
// The areas add up at every zoom all the same (see above).
TEST_F(PyramidTest, SmallPartsLeftOutOrDissolvedAtLowZooms) {
  const kt::Report r = pyramid_->report();
  ASSERT_EQ(r.zooms.size(), static_cast<size_t>(kMaxZoom + 1));
  std::map<int, std::set<std::string>> drawn;
  std::map<int, size_t> pond_holes;  // holes of the faces of cell 2,0
  const std::vector<ka::Field> fields{ka::Field{"name", ka::FieldType::String}, ka::Field{"id", ka::FieldType::Integer64}};
  for (const auto& [id, t] : *views_) {
    if (!t.values.count("cells")) continue;
    const auto& values = t.values.at("cells");
    for (const std::string& v : values) drawn[t.z].insert(std::get<std::string>(ka::decodeValues(fields, v)[0]));
    const auto& faces = t.faces.at("cells");
    for (size_t k = 0; k < faces.size(); ++k)
      if (std::get<std::string>(ka::decodeValues(fields, values.at(t.face_values.at("cells")[k]))[0]) == "cell 2,0")
        for (const kd::Polygon& poly : t.face_polygons[faces[k]]) pond_holes[t.z] += poly.holes.size();
  }
  const Coverage c;
  size_t checked = 0;
  for (int z = 0; z <= kMaxZoom; ++z) {
    const double px = 2 * R / (256.0 * std::ldexp(1.0, z));  // metres a pixel
    const int island = clearlyBelow(c.islandArea(), px * px), tiny = clearlyBelow(c.tinyArea(), px * px);
    const int pond = clearlyBelow(c.pondArea(), px * px), lake = clearlyBelow(c.lakeArea(), px * px);
    const kt::ZoomReport& zr = r.zooms[static_cast<size_t>(z)];
    if (pond >= 0 && lake >= 0) {
      EXPECT_EQ(pond_holes[z] == 0, pond == 1) << "zoom " << z;  // tiles whose buffer holds it have it too
      EXPECT_EQ(zr.filled, static_cast<uint64_t>(pond + lake)) << "zoom " << z;
      ++checked;
    }
    if (island >= 0) {
      EXPECT_EQ(drawn[z].count("island") == 0, island == 1) << "zoom " << z;
      EXPECT_EQ(zr.dropped, island == 1 ? 1u : 0u) << "zoom " << z;
      ++checked;
    }
    if (tiny >= 0) {
      EXPECT_EQ(drawn[z].count("tiny") == 0, tiny == 1) << "zoom " << z;
      EXPECT_EQ(zr.dissolved, tiny == 1 ? 1u : 0u) << "zoom " << z;
      ++checked;
    }
    EXPECT_TRUE(drawn[z].count("cell 0,0")) << "zoom " << z;
  }
  EXPECT_GE(checked, 12u);
  EXPECT_TRUE(drawn[0].count("cell 0,0") && !drawn[0].count("tiny"));
}

// The same archive bytes however the work is done.
struct Way {
  const char* name;
  unsigned threads;
  uint64_t memory;
  int partition;  // -1: render() on the local threads; else tasks rendered apart
  bool reload;    // through savePrepared and loadPrepared
};

std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PyramidBytes, SameArchiveForAnyThreadsMemoryAndTasks) {
  const Way ways[] = {
      {"one thread", 1, 0, -1, false},
      {"four threads", 4, 0, -1, false},
      {"tiny memory", 3, 1, -1, false},
      {"tasks at zoom 3", 2, 0, 3, false},
      {"tasks at zoom 0, reloaded", 1, 0, 0, true},
      {"tasks at zoom 7, reloaded, tiny memory", 4, 1, 7, true},
  };
  const char* base = std::getenv("KZV_TEST_TMPDIR");
  const std::string dir = std::string(base && *base ? base : "/tmp");
  std::vector<uint8_t> first;
  for (const Way& w : ways) {
    kt::Options o = baseOptions();
    o.threads = w.threads;
    o.memory = w.memory;
    kt::Pyramid built = makePyramid(Coverage{}, o);
    kt::Pyramid p = w.reload ? kt::Pyramid::loadPrepared(built.savePrepared()) : std::move(built);
    const std::string out = dir + "/same-bytes.pmtiles";
    auto archive = kt::ArchiveWriter::create(out, true, w.memory == 0 ? 0 : 1, dir);
    if (w.partition < 0) {
      kt::Progress last;
      size_t calls = 0;
      p.render(*archive, [&](const kt::Progress& pr) {
        last = pr;
        ++calls;
      });
      // The last report has every planned tile of every zoom done.
      EXPECT_GE(calls, 1u);
      EXPECT_EQ(last.done, last.planned) << w.name;
      EXPECT_EQ(last.planned.size(), static_cast<size_t>(kMaxZoom + 1));
    } else {
      for (const kt::Task& t : p.tasks(w.partition)) {
        kt::RunWriter run;
        p.renderTask(t, run);
        archive->addRun(std::move(run));
      }
    }
    archive->commit(p.metadata());
    // A memory bound of one byte puts every prepared zoom in the spill file.
    EXPECT_EQ(p.report().spilled > 0, w.memory != 0) << w.name;
    const auto bytes = readAll(out);
    std::remove(out.c_str());
    ASSERT_GT(bytes.size(), 1000u) << w.name;
    if (first.empty()) first = bytes;
    else EXPECT_TRUE(bytes == first) << w.name;
  }
}

// The limit is met by raising the minimum area of whole zoom levels, never
// so far that a zoom loses its last polygon: with a limit no tile can meet,
// every zoom still draws the coverage, and every tile above it is named.
TEST(PyramidTileBytes, LimitMetByTheWholeLevelAndTheRestNamed) {
  for (const uint64_t limit : {uint64_t{1500}, uint64_t{1}}) {
    kt::Options o = baseOptions();
    o.max_tile_bytes = limit;
    const kt::Pyramid p = makePyramid(Coverage{}, o);
    const Rendered r = renderAll(p);
    std::map<uint64_t, TileView> views;
    std::set<int> drawn;
    for (const auto& [id, bytes] : r.tiles) {
      const kt::TileKey k = kt::tileKey(id);
      const TileView& t = views.emplace(id, readTile(k.z, k.x, k.y, 8 * 16, bytes)).first->second;
      if (t.faces.count("cells")) drawn.insert(t.z);
    }
    EXPECT_EQ(drawn.size(), static_cast<size_t>(kMaxZoom + 1)) << limit;
    // Parts dissolved into their neighbours, never a gap.
    const kt::Report rep = p.report();
    expectAreasAddUp(views, rep);
    bool raised = false;
    for (const kt::ZoomReport& z : rep.zooms) raised = raised || (z.min_area > 1 && z.dissolved > 0);
    EXPECT_TRUE(raised) << limit;
    const std::set<uint64_t> over(rep.oversized.begin(), rep.oversized.end());
    for (const auto& [id, bytes] : r.tiles) EXPECT_EQ(bytes.size() > o.max_tile_bytes, over.count(id) > 0) << id;
  }
}

// Rings as a sorted list, each from its smallest point (clipping may begin
// and order them differently).
std::vector<std::vector<kt::IPoint>> canonical(const kt::Lines& rings) {
  std::vector<std::vector<kt::IPoint>> out;
  for (size_t i = 0; i < rings.size(); ++i) {
    std::vector<kt::IPoint> r(rings[i].begin(), rings[i].end() - 1);  // closed: drop the repeat
    std::rotate(r.begin(), std::min_element(r.begin(), r.end()), r.end());
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A ring reduced to what can reach a box clips to exactly the rings the
// whole ring clips to: star-shaped and comb-shaped rings of every size and
// place around the box, either orientation, as outer ring and as hole.
TEST(PyramidReduceRing, ClipsAsTheWholeRing) {
  const kt::Box box{0, 0, 4096, 4096};
  size_t reduced_smaller = 0, cases = 0;
  for (uint64_t seed = 0; seed < 3000; ++seed) {
    std::vector<kt::IPoint> ring;
    const double cx = 8000 * jitter(seed, 1) + 2048, cy = 8000 * jitter(seed, 2) + 2048;
    const int n = 5 + static_cast<int>(seed % 60);
    for (int i = 0; i < n; ++i) {
      const double a = 2 * 3.14159265358979 * i / n;
      // Combs: every other vertex pulled in, so the ring is far from convex.
      const double r = (seed % 3 == 0 && i % 2 == 1 ? 0.3 : 1.0) * (1500 + 9000 * (0.5 + 0.5 * jitter(seed, static_cast<uint64_t>(i) + 3)));
      ring.push_back({static_cast<int64_t>(cx + r * std::cos(a)), static_cast<int64_t>(cy + r * std::sin(a))});
    }
    if (seed % 2 == 1) std::reverse(ring.begin(), ring.end());
    ring.push_back(ring.front());
    std::vector<kt::IPoint> reduced;
    kt::reduceRing(ring, box, reduced);
    // As an outer ring, and as the hole of a ring far around everything.
    for (int as_hole = 0; as_hole < 2; ++as_hole) {
      kt::Lines whole, part, a, b;
      if (as_hole) {
        const std::vector<kt::IPoint> big{{-100000, -100000}, {100000, -100000}, {100000, 100000}, {-100000, 100000}, {-100000, -100000}};
        std::vector<kt::IPoint> big_reduced;
        kt::reduceRing(big, box, big_reduced);
        whole.add(big);
        part.add(big_reduced);
      }
      whole.add(ring);
      if (reduced.size() >= 4) part.add(reduced);
      kt::clipPolygon(whole, box, a);
      if (!part.empty()) kt::clipPolygon(part, box, b);
      ASSERT_EQ(canonical(a), canonical(b)) << "seed " << seed << (as_hole ? " as a hole" : "");
      ++cases;
    }
    if (reduced.size() < ring.size()) ++reduced_smaller;
  }
  EXPECT_EQ(cases, 6000u);
  EXPECT_GT(reduced_smaller, 1000u);
}

// Input that is no coverage: polygons overlapping each other, the same
// polygon twice, a ring of no area, a hole touching its outer ring at a
// vertex, a multipolygon whose parts touch. Every tile still decodes
// strictly, with no segment in two edges and every face on defined edges.
TEST(PyramidInput, MessyPolygonsStillMakeValidTiles) {
  kt::Options o = baseOptions();
  o.maxzoom = 6;
  kt::Pyramid p(o);
  const uint32_t l = p.addLayer({"messy", {ka::Field{"name", ka::FieldType::String}, ka::Field{"id", ka::FieldType::Integer64}}});
  auto star = [](double cx, double cy, double r, uint64_t seed, int n) {
    std::vector<double> xy;
    for (int i = 0; i < n; ++i) {
      const double a = 2 * 3.14159265358979 * i / n, rr = r * (0.6 + 0.4 * jitter(seed, static_cast<uint64_t>(i)));
      xy.push_back(cx + rr * std::cos(a));
      xy.push_back(cy + rr * std::sin(a));
    }
    return xy;
  };
  for (uint64_t k = 0; k < 40; ++k)
    p.add(l, polygon("star " + std::to_string(k), {star(1e6 * jitter(k, 1), 1e6 * jitter(k, 2), 4e5, k, 7 + static_cast<int>(k % 30))}, 0));
  p.add(l, polygon("again", {star(0, 0, 4e5, 3, 10)}, 0));
  p.add(l, polygon("again", {star(0, 0, 4e5, 3, 10)}, 0));
  p.add(l, polygon("flat", {{0, 0, 5e5, 0, 1e6, 0}}, 0));
  p.add(l, polygon("touching hole", {{-1e6, -1e6, 0, -1e6, 0, 0, -1e6, 0}, {-1e6, -1e6, -5e5, -7e5, -3e5, -4e5}}, 0));
  kt::Feature multi = polygon("touching parts", {{2e5, 2e5, 6e5, 2e5, 6e5, 6e5}, {6e5, 6e5, 9e5, 6e5, 9e5, 9e5}}, 0);
  multi.polygons = {0, 1};
  p.add(l, std::move(multi));
  p.prepare();
  const Rendered r = renderAll(p);
  ASSERT_GT(r.tiles.size(), 20u);
  for (const auto& [id, bytes] : r.tiles) {
    const kt::TileKey k = kt::tileKey(id);
    TileView t;
    ASSERT_NO_THROW(t = readTile(k.z, k.x, k.y, 8 * 16, bytes)) << id;
    std::set<Segment> seen;
    for (const auto& e : t.edges)
      for (size_t i = 0; i + 1 < e.size(); ++i) EXPECT_TRUE(seen.insert(seg(e[i], e[i + 1])).second) << id;
    for (const auto& f : t.face_edges)
      for (int32_t e : f) EXPECT_TRUE(e != 0 && static_cast<size_t>(std::abs(e)) <= t.edges.size()) << id;
  }
}

// The grid of the scheme: halves up at every zoom, the world's edges and
// beyond them clamped, one rounding from zoom Z to any zoom below.
TEST(PyramidGrid, PointsOnTheGlobalGrid) {
  struct Case {
    double mx, my;
    int zoom;
    kt::GridPoint expected;
  };
  const double unit0 = 2 * R / 4096;  // metres a unit at zoom 0
  const Case cases[] = {
      {-R, R, 0, {0, 0}},
      {R, -R, 0, {4096, 4096}},
      {0, 0, 3, {16384, 16384}},
      {-R + 2.4 * unit0, R - 2.6 * unit0, 0, {2, 3}},
      {-3 * R, 5 * R, 2, {0, 0}},  // clamped
      {std::nan(""), std::numeric_limits<double>::infinity(), 1, {4096, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(kt::toGrid(c.mx, c.my, c.zoom), c.expected) << c.mx << " " << c.my;
  EXPECT_EQ(kt::coarsen(5, 2, 0), 1);   // 5/4 = 1.25
  EXPECT_EQ(kt::coarsen(6, 2, 0), 2);   // 1.5, up
  EXPECT_EQ(kt::coarsen(6, 1, 0), 3);
  EXPECT_EQ(kt::coarsen(-6, 2, 0), -1); // -1.5, up
  EXPECT_EQ(kt::coarsen(7, 3, 3), 7);
}

TEST(PyramidOptions, RefusedWithTheOptionNamed) {
  struct Case {
    kt::Options o;
    const char* word;
  };
  kt::Options a, b, c, d, e;
  a.minzoom = 5;
  a.maxzoom = 3;
  b.maxzoom = 23;
  c.buffer = -1;
  d.simplify = -0.5;
  e.min_area = std::nan("");
  for (const Case& k : {Case{a, "minzoom"}, Case{b, "maxzoom"}, Case{c, "buffer"}, Case{d, "simplify"}, Case{e, "min_area"}}) {
    try {
      kt::Pyramid p(k.o);
      ADD_FAILURE() << k.word << " accepted";
    } catch (const kt::Error& err) {
      EXPECT_NE(std::string(err.what()).find(k.word), std::string::npos) << err.what();
    }
  }
}

TEST(PyramidInput, BadCoordinatesSkippedOrClampedAndDamagedStateRefused) {
  kt::Options o = baseOptions();
  o.maxzoom = 3;
  kt::Pyramid p(o);
  const uint32_t l = p.addLayer({"l", {}});
  kt::Feature bad;
  bad.kind = kt::Kind::Point;
  bad.name = "bad";
  bad.xy = {0, std::nan("")};
  p.add(l, std::move(bad));
  kt::Feature far;
  far.kind = kt::Kind::Point;
  far.xy = {0, 3 * R};
  p.add(l, std::move(far));
  p.prepare();
  const kt::Report r = p.report();
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_TRUE(r.clamped);
  ASSERT_FALSE(r.warnings.empty());
  EXPECT_NE(r.warnings[0].find("'bad'"), std::string::npos);
  std::vector<uint8_t> state = p.savePrepared();
  EXPECT_EQ(kt::Pyramid::loadPrepared(state).savePrepared(), state);
  for (size_t cut : {size_t{0}, size_t{9}, state.size() / 2, state.size() - 1}) {
    std::vector<uint8_t> part(state.begin(), state.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_THROW(kt::Pyramid::loadPrepared(part), kt::Error) << cut;
  }
  state[state.size() - 20] ^= 0x40;  // an index entry's item
  EXPECT_THROW(kt::Pyramid::loadPrepared(state), kt::Error);
}

TEST(PyramidInput, NothingToTileMakesNoTile) {
  kt::Options o = baseOptions();
  o.maxzoom = 4;
  kt::Pyramid p(o);
  p.addLayer({"empty", {}});
  p.prepare();
  EXPECT_TRUE(p.tasks(2).empty());
  EXPECT_TRUE(p.renderTile(0, 0, 0).empty());
  const kt::Metadata md = p.metadata();
  EXPECT_EQ(md.vector_layers.size(), 1u);
  EXPECT_EQ(md.maxzoom, 4);
}

// A damaged prepared state (any byte changed) is refused, or renders what
// it holds: never more (the sanitizers watch).
TEST(PyramidInput, DamagedPreparedStateNeverBreaksRendering) {
  kt::Options o = baseOptions();
  o.maxzoom = 3;
  const std::vector<uint8_t> state = makePyramid(Coverage{}, o).savePrepared();
  size_t refused = 0, rendered = 0;
  for (uint64_t k = 0; k < 300; ++k) {
    std::vector<uint8_t> bad = state;
    const size_t at = static_cast<size_t>((jitter(k, 9) + 1) / 2 * static_cast<double>(bad.size() - 1));
    bad[at] = static_cast<uint8_t>(bad[at] ^ (1u << (k % 8)));
    try {
      const kt::Pyramid p = kt::Pyramid::loadPrepared(bad);
      for (const kt::Task& t : p.tasks(1)) {
        kt::RunWriter run;
        p.renderTask(t, run);
      }
      ++rendered;
    } catch (const std::exception&) {
      ++refused;
    }
  }
  EXPECT_EQ(refused + rendered, 300u);
  EXPECT_GT(refused, 10u);
}

}  // namespace
