// kzvresolve.cpp - edges, edge ranges, faces and the world mapping.
#include "kzvdecode/kzvresolve.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <unordered_map>

namespace kzv::decode {

// ---------------------------------------------------------------------------
// The world mapping

namespace {

// One decimal number filling `text` exactly, as printf's %g writes it: an
// optional minus sign, digits, an optional fraction and exponent. No sign +,
// no blanks, no hexadecimal, no infinities or NaN.
std::optional<double> number(std::string_view text) noexcept {
  // Checked first because digits.front() and text.front() below need at least one character.
  // parseWorld gets here with an empty text when its value holds two blanks in a row.
  if (text.empty()) return std::nullopt;
  const std::string_view digits = text.front() == '-' ? text.substr(1) : text;
  // from_chars would itself accept words such as "inf" and "nan", so the first character after the
  // minus sign has to be a digit or a point.
  if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits.front())) || digits.front() == '.'))
    return std::nullopt;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // The end check refuses a number with something left over, such as "1.5x", and an exponent too
  // large for a double comes back as an error code.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<WorldWindow> parseWorld(std::string_view value) noexcept {
  double v[4];
  for (int i = 0; i < 4; ++i) {
    const std::size_t space = value.find(' ');
    // The first three numbers must be followed by a blank and the fourth must not, so "0 10 0" and
    // "0 10 0 5 7" both fail here, as does a trailing blank.
    if ((i < 3) != (space != std::string_view::npos)) return std::nullopt;
    const std::optional<double> n = number(value.substr(0, space));
    if (!n) return std::nullopt;
    v[i] = *n;
    value = i < 3 ? value.substr(space + 1) : std::string_view{};
  }
  const WorldWindow w{v[0], v[1], v[2], v[3]};
  // Two finite bounds can still be too far apart: -1e308 and 1e308 give an infinite width, which
  // would make the scale in WorldMapping::of infinite.
  if (!(w.xmin < w.xmax) || !(w.ymin < w.ymax) || !std::isfinite(w.xmax - w.xmin) ||
      !std::isfinite(w.ymax - w.ymin))
    return std::nullopt;
  return w;
}

std::optional<WorldMapping> WorldMapping::of(const Header& h, const WorldWindow& w) noexcept {
  const double bw = h.box_ur.x - h.box_ll.x, bh = h.box_ur.y - h.box_ll.y;
  if (!std::isfinite(bw) || !std::isfinite(bh) || !(bw > 0) || !(bh > 0)) return std::nullopt;
  const double sx = (w.xmax - w.xmin) / bw, sy = (w.ymax - w.ymin) / bh;
  // Dividing two finite positive widths can still overflow to infinity or underflow to zero. A
  // zero scale would collapse the drawing onto a line, so it is refused too.
  if (!std::isfinite(sx) || !std::isfinite(sy) || !(sx > 0) || !(sy > 0)) return std::nullopt;
  WorldMapping m;
  m.georeferenced_ = true;
  m.window_ = w;
  m.origin_ = h.box_ll;
  m.scale_ = {sx, sy};
  return m;
}

Point WorldMapping::toWorld(Point file) const noexcept {
  if (!georeferenced_) return file;
  // With a box starting at x = 5, a scale of 2 and xmin = 100, file x = 7 gives (7 - 5) * 2 + 100
  // = 104.
  return {(file.x - origin_.x) * scale_.x + window_.xmin, (file.y - origin_.y) * scale_.y + window_.ymin};
}

// No test of georeferenced_ is needed here or in lengthToWorld: the identity keeps its scale of 1
// on both axes.
Point WorldMapping::extentToWorld(Point d) const noexcept { return {d.x * scale_.x, d.y * scale_.y}; }

double WorldMapping::lengthToWorld(double file_units) const noexcept { return file_units * scale_.x; }

// ---------------------------------------------------------------------------
// Definitions

Geometry::Geometry(const Header& header, Budget& budget) noexcept : header_(header), budget_(&budget) {}

// offset_ is set by add alone, so an error raised while resolving names the last record given to
// add.
void Geometry::charge(uint64_t n) { budget_->spend(n, offset_); }

void Geometry::add(const Record& rec) {
  offset_ = rec.offset;
  try {
    switch (rec.kind) {
      case Kind::Layer: in_layers_ = true; break;
      case Kind::Extension: {
        const auto& e = rec.as<Extension>();
        // Once a window is accepted, or the first layer has begun, later world records are
        // ignored. A rejected one leaves world_set_ false, so a later well-formed record can still
        // take effect.
        if (in_layers_ || world_set_ || e.parameter != kWorldParameter) break;
        const std::optional<WorldWindow> w = parseWorld(e.value);
        const std::optional<WorldMapping> m = w ? WorldMapping::of(header_, *w) : std::nullopt;
        if (m) {
          world_ = *m;
          world_set_ = true;
        } else if (!rejected_world_) {
          rejected_world_ = e.value;
        }
        break;
      }
      case Kind::SetEdge: {
        const auto& e = rec.as<SetEdge>();
        // Charged before the copy, so a budget that runs out stops the edge from being stored. The
        // extra 1 makes an empty edge cost something as well.
        charge(e.points.size() + 1);
        // The position in edges_ is the identity of the edge: the first one pushed is edge 1.
        // Leaving out an empty edge would shift every later number.
        edges_.push_back(e.points);
        break;
      }
      case Kind::SetFace: {
        const auto& f = rec.as<SetFace>();
        charge(f.edges.size() + f.holes.size() + 1);
        faces_.push_back(f);
        break;
      }
      default: break;
    }
  } catch (const std::bad_alloc&) {
    throw DecodeError(offset_, "memory for the definitions so far, found none left (allocation failed)");
  }
}

// The pointer aims into edges_, so it holds only until add stores another SetEdge, which may move
// the vector's contents.
const std::vector<Point>* Geometry::edge(uint32_t id) const noexcept {
  if (id == 0 || id > edges_.size()) return nullptr;
  return &edges_[id - 1];
}

std::vector<Point> Geometry::edgePoints(int32_t id) {
  // The negation is done in 64 bits because -2147483648 has no positive counterpart in int32_t.
  const uint32_t mag = id < 0 ? static_cast<uint32_t>(-int64_t{id}) : static_cast<uint32_t>(id);
  const std::vector<Point>* pts = edge(mag);
  if (pts == nullptr) return {};
  charge(pts->size() + 1);
  try {
    std::vector<Point> p = *pts;
    if (id < 0) std::reverse(p.begin(), p.end());
    return p;
  } catch (const std::bad_alloc&) {
    throw DecodeError(offset_, "memory for edge " + std::to_string(id) + ", found none left (allocation failed)");
  }
}

std::vector<int32_t> Geometry::rangeEdges(int32_t first, int32_t last) {
  const int64_t n = static_cast<int64_t>(edges_.size());
  // Clamping to -n..n keeps the loop as short as the number of defined edges. With 3 edges,
  // -2000000000 to 2 becomes -3 to 2, while 10 to 12 becomes lo = 10, hi = 3 and yields nothing.
  const int64_t lo = std::max<int64_t>(std::min(first, last), -n);
  const int64_t hi = std::min<int64_t>(std::max(first, last), n);
  std::vector<int32_t> ids;
  if (lo > hi) return ids;
  // Zero is counted here though the loop skips it: -2 to 1 charges 4 and returns 3 identifiers.
  const uint64_t count = static_cast<uint64_t>(hi - lo + 1);
  charge(count);
  ids.reserve(static_cast<std::size_t>(count));
  for (int64_t i = lo; i <= hi; ++i)
    if (i != 0) ids.push_back(static_cast<int32_t>(i));
  return ids;
}

// Unlike edges, faces are numbered from 0, so the identifier is the index itself.
const SetFace* Geometry::face(uint32_t id) const noexcept { return id < faces_.size() ? &faces_[id] : nullptr; }

// ---------------------------------------------------------------------------
// Faces

void Geometry::collect(uint32_t id, unsigned depth, size_t parent, std::vector<uint32_t>& chain,
                       size_t& next_instance, std::vector<FaceRing>& out) {
  const SetFace* f = face(id);
  // chain holds only the faces between the starting face and this one, so a cycle is stopped while
  // the same face may still appear as a hole in two separate places.
  if (f == nullptr || depth > kMaxHoleDepth || std::find(chain.begin(), chain.end(), id) != chain.end())
    return;
  charge(1 + f->edges.size());
  chain.push_back(id);
  const size_t me = next_instance++;
  bool open = false;
  for (const int32_t e : f->edges) {
    const uint32_t mag = e < 0 ? static_cast<uint32_t>(-int64_t{e}) : static_cast<uint32_t>(e);
    const std::vector<Point>* pts = edge(mag);
    if (pts == nullptr || pts->empty()) continue;
    charge(pts->size());
    const bool rev = e < 0;
    const Point first = rev ? pts->back() : pts->front();
    // While open is true, out.back() is a ring of this very face, because holes are collected only
    // after the loop over the edges. Edges (0,0)-(1,0), (1,0)-(1,1) and (1,1)-(0,0) thus give one
    // ring of four points.
    if (!(open && out.back().points.back() == first)) {
      out.push_back({{first}, depth, me, parent});
      open = true;
    }
    // The edge's first vertex is already the ring's last, whether just pushed or shared with the
    // previous edge, so copying starts at the second. An edge of one vertex adds nothing more.
    Ring& ring = out.back().points;
    if (rev) ring.insert(ring.end(), pts->rbegin() + 1, pts->rend());
    else ring.insert(ring.end(), pts->begin() + 1, pts->end());
  }
  for (const uint32_t hole : f->holes) collect(hole, depth + 1, me, chain, next_instance, out);
  chain.pop_back();
}

std::vector<FaceRing> Geometry::faceRings(uint32_t id) {
  std::vector<FaceRing> rings;
  std::vector<uint32_t> chain;
  size_t next_instance = 0;
  try {
    collect(id, 0, FaceRing::kNoParent, chain, next_instance, rings);
  } catch (const std::bad_alloc&) {
    throw DecodeError(offset_, "memory for the rings of face " + std::to_string(id) +
                                   ", found none left (allocation failed)");
  }
  return rings;
}

namespace {

// The ring without repeated consecutive vertices, closed; empty when fewer
// than 3 distinct vertices remain.
Ring closed(const Ring& r) {
  Ring out;
  out.reserve(r.size() + 1);
  for (const Point& p : r)
    if (out.empty() || !(out.back() == p)) out.push_back(p);
  while (out.size() > 1 && out.back() == out.front()) out.pop_back();
  // Tested after the repeated closing vertex is removed, so A B A counts as two vertices and is
  // dropped, while A B C A is kept and closed again below.
  if (out.size() < 3) return {};
  out.push_back(out.front());
  return out;
}

// Where p lies against a closed ring: 1 inside, 0 outside, -1 on its boundary.
int locate(const Ring& ring, Point p) {
  bool inside = false;
  for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const Point a = ring[j], b = ring[i];
    // Zero when p lies on the infinite line through a and b; the bounding box test then limits
    // that to the segment. Boundary points must be caught before the crossing count, which cannot
    // tell them apart.
    const double cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
    if (cross == 0.0 && std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= p.y &&
        p.y <= std::max(a.y, b.y))
      return -1;
    // A ray towards larger x flips the state at each segment it crosses. Using > for both ends
    // counts a vertex at the ray's height once, skips horizontal segments and so keeps b.y - a.y
    // from being zero.
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside ? 1 : 0;
}

// Whether ring `inner` lies inside ring `outer`: decided by the first vertex of
// `inner` that is not on the boundary of `outer` (rings that share only
// vertices or edges still nest), else by the midpoint of its first segment.
bool contains(const Ring& outer, const Ring& inner) {
  for (const Point& p : inner) {
    const int where = locate(outer, p);
    if (where >= 0) return where == 1;
  }
  // Reached when every vertex of inner is on the outline of outer. A midpoint on the outline as
  // well counts as inside, so a hole that equals its outer ring is still a hole of it.
  const Point mid{(inner[0].x + inner[1].x) / 2, (inner[0].y + inner[1].y) / 2};
  return locate(outer, mid) != 0;
}

}  // namespace

std::vector<Polygon> Geometry::facePolygons(uint32_t id) {
  const std::vector<FaceRing> rings = faceRings(id);
  try {
    std::vector<Polygon> polygons;
    // The polygons whose outer rings each face instance gave, in order.
    std::unordered_map<size_t, std::vector<size_t>> outers;
    // faceRings lists a face's own rings before those of its holes, so outers is complete for a
    // parent by the time its holes look it up.
    for (const FaceRing& r : rings) {
      charge(r.points.size() + 1);
      Ring shape = closed(r.points);
      if (shape.empty()) continue;
      if (r.depth % 2 == 1) {
        // A hole of the first outer ring of its parent face that holds it.
        const auto it = outers.find(r.parent);
        bool placed = false;
        if (it != outers.end()) {
          // Indices are kept rather than pointers because polygons may move its elements as it
          // grows.
          for (const size_t k : it->second) {
            charge(polygons[k].outer.size() + shape.size());
            if (contains(polygons[k].outer, shape)) {
              polygons[k].holes.push_back(std::move(shape));
              placed = true;
              break;
            }
          }
        }
        if (placed) continue;
      }
      // Rings of even depth arrive here directly, so an island inside a hole starts a polygon of
      // its own.
      outers[r.instance].push_back(polygons.size());
      polygons.push_back({std::move(shape), {}});
    }
    return polygons;
  } catch (const std::bad_alloc&) {
    throw DecodeError(offset_, "memory for the polygons of face " + std::to_string(id) +
                                   ", found none left (allocation failed)");
  }
}

}  // namespace kzv::decode
