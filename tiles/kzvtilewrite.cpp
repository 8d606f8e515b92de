// kzvtilewrite.cpp - one tile's KZV file (see kzvtilewrite.hpp).
#include "kzvtilewrite.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>

#include "kzvattributes.hpp"
#include "kzvborders.hpp"
#include "kzvdecode/kzvresolve.hpp"
#include "kzvtiles.hpp"
#include "kzvtopology.hpp"
#include "kzvwriter.h"

namespace kzv::tiles {

namespace topo = kzv::topology;

// ---------------------------------------------------------------------------
// Rings reduced to what clips

namespace {

// The region of a point outside the box, counter-clockwise with y up from
// the east: 0 east, 1 north-east, 2 north, ... 7 south-east; -1 inside.
int regionOf(IPoint p, const Box& b) noexcept {
  const int cx = p.x < b.xmin ? -1 : (p.x > b.xmax ? 1 : 0);
  const int cy = p.y < b.ymin ? -1 : (p.y > b.ymax ? 1 : 0);
  static constexpr int kIndex[3][3] = {{5, 4, 3}, {6, -1, 2}, {7, 0, 1}};  // [cx+1][cy+1]
  return kIndex[cx + 1][cy + 1];
}

IPoint cornerOf(int region, const Box& g) noexcept {
  switch (region) {
    case 1: return {g.xmax, g.ymax};
    case 3: return {g.xmin, g.ymax};
    case 5: return {g.xmin, g.ymin};
    default: return {g.xmax, g.ymin};
  }
}

// The signed number of region steps of the segment a-b, which misses B:
// positive counter-clockwise (with y up). A straight segment outside a box
// passes the regions in one direction, so the steps are the sum of its
// crossings of the four lines of the box's sides, each one step, whose sign
// follows from the direction of the crossing and the side of the box it
// passes on (where it crosses, it is beyond the box on the other axis).
int stepsOf(IPoint a, IPoint b, const Box& B) noexcept {
  int steps = 0;
  // Whether the segment's y at x = X is below ymin (it is above ymax
  // otherwise); a.x != b.x.
  auto belowAt = [&](int64_t X) {
    // y(X) < ymin  <=>  a.y*(b.x-a.x) + (X-a.x)*(b.y-a.y) < ymin*(b.x-a.x), sign-corrected.
    const Int128 dx = b.x - a.x;
    const Int128 lhs = Int128{a.y} * dx + Int128{X - a.x} * (b.y - a.y);
    const Int128 rhs = Int128{B.ymin} * dx;
    return dx > 0 ? lhs < rhs : lhs > rhs;
  };
  auto rightAt = [&](int64_t Y) {
    const Int128 dy = b.y - a.y;
    const Int128 lhs = Int128{a.x} * dy + Int128{Y - a.y} * (b.x - a.x);
    const Int128 rhs = Int128{B.xmax} * dy;
    return dy > 0 ? lhs > rhs : lhs < rhs;
  };
  // x = xmax: between x <= xmax and x > xmax; x = xmin: between x < xmin and x >= xmin.
  if ((a.x > B.xmax) != (b.x > B.xmax)) steps += (b.x > a.x ? 1 : -1) * (belowAt(B.xmax) ? 1 : -1);
  if ((a.x < B.xmin) != (b.x < B.xmin)) steps += (b.x > a.x ? 1 : -1) * (belowAt(B.xmin) ? 1 : -1);
  if ((a.y > B.ymax) != (b.y > B.ymax)) steps += (b.y > a.y ? 1 : -1) * (rightAt(B.ymax) ? 1 : -1);
  if ((a.y < B.ymin) != (b.y < B.ymin)) steps += (b.y > a.y ? 1 : -1) * (rightAt(B.ymin) ? 1 : -1);
  return steps;
}

}  // namespace

void reduceRing(std::span<const IPoint> ring, const Box& B, std::vector<IPoint>& out) {
  out.clear();
  if (ring.size() < 2) return;
  const size_t m = ring.size() - 1;  // segments; ring[m] == ring[0]
  // The grown box: any margin keeps the winding; a wide one keeps the
  // points it adds well apart from everything that clips.
  const int64_t M = kTileUnits / 8;
  const Box G{B.xmin - M, B.ymin - M, B.xmax + M, B.ymax + M};
  std::vector<uint8_t> hit(m);
  bool any = false;
  for (size_t i = 0; i < m; ++i) {
    hit[i] = segmentMeetsBox(ring[i], ring[i + 1], B) ? 1 : 0;
    any = any || hit[i];
  }
  auto proj = [&](IPoint p) { return IPoint{std::clamp(p.x, G.xmin, G.xmax), std::clamp(p.y, G.ymin, G.ymax)}; };
  if (!any) {
    int winding = 0;
    for (size_t i = 0; i < m; ++i)
      winding += stepsOf(ring[i], ring[i + 1], B);
    if (winding == 0) return;
    winding /= 8;
    const int order[4] = {1, 3, 5, 7};
    for (int k = 0; k < 4; ++k) out.push_back(cornerOf(order[winding > 0 ? k : 3 - k], G));
    out.push_back(out.front());
    return;
  }
  // projected[k]: out[k] lies on the grown box's boundary, put there here.
  std::vector<uint8_t> projected;
  auto onSameSide = [&](IPoint a, IPoint b, IPoint c) {
    return (a.x == b.x && b.x == c.x && (a.x == G.xmin || a.x == G.xmax)) ||
           (a.y == b.y && b.y == c.y && (a.y == G.ymin || a.y == G.ymax));
  };
  auto push = [&](IPoint p, bool proj_point) {
    if (!out.empty() && out.back() == p) return;
    if (proj_point && out.size() >= 2 && projected.back() && projected[projected.size() - 2] &&
        onSameSide(out[out.size() - 2], out.back(), p)) {
      out.back() = p;
      return;
    }
    out.push_back(p);
    projected.push_back(proj_point ? 1 : 0);
  };
  size_t s0 = 0;
  while (!hit[s0]) ++s0;  // start at a segment that meets the box
  push(ring[s0], false);
  for (size_t k = 0; k < m; ++k) {
    const size_t i = (s0 + k) % m;
    const IPoint a = ring[i], b = ring[i + 1];
    if (hit[i]) {
      push(b, false);
      continue;
    }
    const int ra = regionOf(a, B);
    push(proj(a), true);
    const int steps = stepsOf(a, b, B);
    for (int st = 1; st < (steps > 0 ? steps : -steps); ++st) {
      const int r = ((ra + (steps > 0 ? st : -st)) % 8 + 8) % 8;
      if (r % 2 == 1) push(cornerOf(r, G), true);
    }
    push(proj(b), true);
    const size_t next = (i + 1) % m;
    if (hit[next]) push(b, false);
  }
  if (!(out.front() == out.back())) out.push_back(out.front());
  // clipPolygon tells a ring's orientation (outer or hole) by the sign of
  // its area, which the projection may have turned over: a loop beyond the
  // grown box, around nothing, gives it back.
  const Int128 want = twiceArea(ring), got = twiceArea(out);
  if ((want > 0) == (got > 0) && (want < 0) == (got < 0)) return;
  // At a point outside the box, the loop goes away from the box along an
  // axis on which the point is beyond it, so it stays outside.
  size_t k = 0;
  while (k < out.size() && regionOf(out[k], B) < 0) ++k;
  if (k == out.size()) return;
  const IPoint p = out[k];
  const int64_t dx = p.x > B.xmax ? 1 : (p.x < B.xmin ? -1 : 0);
  const int64_t dy = dx != 0 ? 0 : (p.y > B.ymax ? 1 : -1);
  const int64_t sgn = want > 0 ? 1 : -1;
  const int64_t nx = -dy * sgn, ny = dx * sgn;
  const Int128 mag = got < 0 ? -got : got;
  int64_t w = static_cast<int64_t>(std::sqrt(static_cast<double>(mag))) + 2;
  while (Int128{2} * w * w <= mag) w *= 2;
  const IPoint loop[4] = {{p.x + dx * w, p.y + dy * w}, {p.x + dx * w + nx * w, p.y + dy * w + ny * w},
                          {p.x + nx * w, p.y + ny * w}, p};
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(k) + 1, std::begin(loop), std::end(loop));
}

// ---------------------------------------------------------------------------
// A layer's contents

void TileLayer::addPolygon(uint32_t feature, const Lines& rings, const Box& box) {
  scratch_.clear();
  outers_.clear();
  clipPolygon(rings, box, scratch_, &outers_);
  for (size_t g = 0; g < outers_.size(); ++g) {
    const uint32_t first = static_cast<uint32_t>(clipped_.size());
    const size_t end = g + 1 < outers_.size() ? outers_[g + 1] : scratch_.size();
    for (size_t r = outers_[g]; r < end; ++r) clipped_.add(scratch_[r]);
    groups_.push_back({feature, first, static_cast<uint32_t>(clipped_.size())});
  }
}

void TileLayer::addLine(uint32_t feature, std::span<const IPoint> line, const Box& box) {
  const size_t before = pieces_.size();
  clipLine(line, box, pieces_);
  for (size_t i = before; i < pieces_.size(); ++i) line_feature_.push_back(feature);
}

void TileLayer::addPoint(uint32_t feature, IPoint p) {
  points_.push_back(p);
  point_feature_.push_back(feature);
}

// ---------------------------------------------------------------------------
// The file

namespace {

struct OptionsDeleter {
  void operator()(KZV_FileOptions* o) const noexcept { KZV_deleteFileOptions(o); }
};

// The light grey of polygons, as the driver fills them by default.
constexpr KZV_Color kFill = 0xC0C0C0;

std::string worldText(double xmin, double xmax, double ymin, double ymax) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.17g %.17g %.17g %.17g", xmin, xmax, ymin, ymax);
  return buf;
}

}  // namespace

TileWriter::TileWriter(int z, uint32_t x, uint32_t y, int64_t buffer, bool compress) {
  const int64_t x0 = static_cast<int64_t>(x) * kTileUnits, y0 = static_cast<int64_t>(y) * kTileUnits;
  box_ = {x0 - buffer, y0 - buffer, x0 + kTileUnits + buffer, y0 + kTileUnits + buffer};
  cx_ = static_cast<double>(x0 + kTileUnits / 2);
  cy_ = static_cast<double>(y0 + kTileUnits / 2);
  const int64_t side = kTileUnits + 2 * buffer;
  std::unique_ptr<KZV_FileOptions, OptionsDeleter> opt(KZV_newFileOptions());
  if (!opt) throw std::bad_alloc();
  const double h = static_cast<double>(side) / 2;
  KZV_setWorldFileOption(opt.get(), -h, h, -h, h);
  KZV_setResolutionFileOption(opt.get(), static_cast<int32_t>(side), static_cast<int32_t>(side));
  // A 256-pixel tile at 96 pixels to the inch.
  const double mm = static_cast<double>(side) / kUnitsPerPixel * 25.4 / 96.0;
  KZV_setDimensionsFileOption(opt.get(), mm, mm);
  KZV_setCompressionFileOption(opt.get(), compress ? 1 : 0);
  fl_ = KZV_createMemory(opt.get());
  if (!fl_) throw std::bad_alloc();
  namespace kd = kzv::decode;
  // Georeferencing: Web Mercator, and the metres of the file's box.
  const double world = static_cast<double>(kTileUnits) * std::ldexp(1.0, z);
  auto mx = [&](int64_t g) { return static_cast<double>(g) / world * 2 * kMercatorHalf - kMercatorHalf; };
  auto my = [&](int64_t g) { return kMercatorHalf - static_cast<double>(g) / world * 2 * kMercatorHalf; };
  check(KZV_extension(fl_, kd::kCrsParameter.data(), "EPSG:3857"));
  check(KZV_extension(fl_, kd::kWorldParameter.data(),
                      worldText(mx(box_.xmin), mx(box_.xmax), my(box_.ymax), my(box_.ymin)).c_str()));
  // Tiles lie over each other and over a base map: no background.
  check(KZV_extension(fl_, kd::kBackgroundParameter.data(), kd::kNoBackground.data()));
}

TileWriter::~TileWriter() { KZV_discard(fl_); }

void TileWriter::check(int rc) const {
  if (rc == -1) {
    const char* m = KZV_getErrorDescription(fl_);
    throw Error(std::string("writing a tile: ") + (m ? m : "failed"));
  }
}

void TileWriter::addLayer(const TileLayer& L, const std::vector<FeatureRec>& features) {
  if (L.empty()) return;
  // The clipped rings of every polygon of the layer cut into the tile's
  // edges: a border shared in the source is one edge here too.
  topo::Builder builder;
  std::vector<topo::Point> pts;
  for (size_t r = 0; r < L.clipped_.size(); ++r) {
    pts.clear();
    for (const IPoint& p : L.clipped_[r]) pts.push_back({static_cast<double>(p.x), static_cast<double>(p.y)});
    builder.addRing(pts);
  }
  const topo::Topology t = builder.build();
  // Edges cut where they leave the box's boundary or come back to it: the
  // pieces along the boundary are never stroked.
  struct Piece {
    uint32_t first, end;  // vertices of t.edge_vertices
    bool side;
  };
  std::vector<Piece> pieces;
  std::vector<uint32_t> piece_start{0};  // topology edge e: pieces [piece_start[e], piece_start[e+1])
  auto ipt = [&](uint32_t v) { return IPoint{static_cast<int64_t>(t.points[v].x), static_cast<int64_t>(t.points[v].y)}; };
  for (size_t e = 0; e < t.edgeCount(); ++e) {
    const uint32_t b = t.edge_start[e], n = t.edge_start[e + 1] - b;
    uint32_t start = 0;
    bool kind = onBoxSide(ipt(t.edge_vertices[b]), ipt(t.edge_vertices[b + 1]), box_);
    for (uint32_t k = 1; k + 1 < n; ++k) {
      const bool s = onBoxSide(ipt(t.edge_vertices[b + k]), ipt(t.edge_vertices[b + k + 1]), box_);
      if (s != kind) {
        pieces.push_back({b + start, b + k + 1, kind});
        start = k;
        kind = s;
      }
    }
    pieces.push_back({b + start, b + n, kind});
    piece_start.push_back(static_cast<uint32_t>(pieces.size()));
  }
  // File numbers: the stroked pieces first, so that one range strokes them.
  std::vector<int32_t> number(pieces.size());
  int32_t next = 0;
  std::vector<uint32_t> order;
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < pieces.size(); ++i)
      if (pieces[i].side == (pass == 1)) order.push_back(static_cast<uint32_t>(i));
  int32_t first_id = 0, last_stroked = -1;
  for (uint32_t i : order) {
    const Piece& p = pieces[i];
    int32_t id = 0;
    const IPoint a = ipt(t.edge_vertices[p.first]);
    check(KZV_beginSetEdge(fl_, &id, fx(static_cast<double>(a.x)), fy(static_cast<double>(a.y))));
    for (uint32_t k = p.first + 1; k < p.end; ++k) {
      const IPoint q = ipt(t.edge_vertices[k]);
      check(KZV_vertexSetEdge(fl_, fx(static_cast<double>(q.x)), fy(static_cast<double>(q.y))));
    }
    check(KZV_endSetEdge(fl_));
    if (next == 0) first_id = id;
    number[i] = id;
    if (!p.side) last_stroked = id;
    ++next;
  }
  // A ring of the tile's topology as file edges.
  auto fileRing = [&](size_t ring) {
    std::vector<int32_t> out;
    for (int32_t s : t.ring(ring)) {
      const size_t e = static_cast<size_t>(s > 0 ? s : -s) - 1;
      if (s > 0)
        for (uint32_t k = piece_start[e]; k < piece_start[e + 1]; ++k) out.push_back(number[k]);
      else
        for (uint32_t k = piece_start[e + 1]; k-- > piece_start[e];) out.push_back(-number[k]);
    }
    return out;
  };
  auto defineFace = [&](const std::vector<int32_t>& edges, const std::vector<uint32_t>& holes) {
    uint32_t id = 0;
    check(KZV_beginSetFace(fl_, &id));
    for (int32_t e : edges) check(KZV_edgeSetFace(fl_, e > 0 ? e : -e, e < 0 ? 1 : 0));
    for (uint32_t h : holes) check(KZV_holeSetFace(fl_, h));
    check(KZV_endSetFace(fl_));
    return id;
  };
  // Faces, and what each feature draws, in feature order.
  struct Drawn {
    std::vector<uint32_t> faces;
    std::vector<uint32_t> lines;
    std::vector<uint32_t> points;
  };
  std::map<uint32_t, Drawn> by_feature;
  for (const auto& g : L.groups_) {
    const auto outer = fileRing(g.first);
    if (outer.empty()) continue;
    std::vector<uint32_t> holes;
    for (uint32_t r = g.first + 1; r < g.end; ++r) {
      const auto h = fileRing(r);
      if (!h.empty()) holes.push_back(defineFace(h, {}));
    }
    by_feature[g.feature].faces.push_back(defineFace(outer, holes));
  }
  for (size_t i = 0; i < L.line_feature_.size(); ++i)
    if (L.pieces_[i].size() >= 2) by_feature[L.line_feature_[i]].lines.push_back(static_cast<uint32_t>(i));
  for (size_t i = 0; i < L.point_feature_.size(); ++i) by_feature[L.point_feature_[i]].points.push_back(static_cast<uint32_t>(i));
  if (by_feature.empty()) return;

  check(KZV_beginLayer(fl_, L.name.c_str(), 1, 0));
  if (!L.schema.empty()) check(KZV_extension(fl_, kzv::attributes::kSchemaParameter.data(), L.schema.c_str()));
  check(KZV_setFillColor(fl_, kFill));
  for (const auto& [f, d] : by_feature) {
    const FeatureRec& rec = features[f];
    check(KZV_beginObject(fl_, rec.name.c_str()));
    if (!rec.values.empty()) check(KZV_extension(fl_, kzv::attributes::kValuesParameter.data(), rec.values.c_str()));
    for (uint32_t face : d.faces) check(KZV_face(fl_, face));
    for (uint32_t i : d.lines) {
      const auto line = L.pieces_[i];
      check(KZV_begin(fl_, KZV_BEGIN_POLYLINE, fx(static_cast<double>(line[0].x)), fy(static_cast<double>(line[0].y))));
      for (size_t k = 1; k < line.size(); ++k)
        check(KZV_vertex(fl_, fx(static_cast<double>(line[k].x)), fy(static_cast<double>(line[k].y))));
      check(KZV_end(fl_));
    }
    for (uint32_t i : d.points)
      check(KZV_mark(fl_, fx(static_cast<double>(L.points_[i].x)), fy(static_cast<double>(L.points_[i].y))));
    check(KZV_endObject(fl_));
  }
  if (last_stroked >= first_id && next > 0) {
    // The borders, each stroked once, in a layer of their own.
    const std::string borders = L.name + " borders";
    check(KZV_beginLayer(fl_, borders.c_str(), 1, 0));
    check(KZV_extension(fl_, kzv::decode::kBordersParameter.data(), L.name.c_str()));
    check(kzv::topology::strokeEdges(fl_, first_id, last_stroked));
  }
  drawn_ = true;
}

std::vector<uint8_t> TileWriter::finish() {
  if (!drawn_) return {};
  void* data = nullptr;
  size_t size = 0;
  check(KZV_closeMemory(fl_, &data, &size));
  fl_ = nullptr;
  std::unique_ptr<void, void (*)(void*)> owned(data, &KZV_freeMemory);
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + size);
}

}  // namespace kzv::tiles
