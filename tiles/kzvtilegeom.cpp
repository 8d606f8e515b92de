// kzvtilegeom.cpp - simplification without crossings and exact box clipping
// on the global integer grid.
#include "kzvtilegeom.hpp"
#include "kzvtileparallel.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace kzv::tiles {

void Lines::add(std::span<const IPoint> line) {
  if (line.size() > std::numeric_limits<uint32_t>::max() - points.size()) {
    throw std::length_error("kzvtilegeom: more than 2^32 - 1 points in one table");
  }
  points.insert(points.end(), line.begin(), line.end());
  start.push_back(static_cast<uint32_t>(points.size()));
}

void Lines::end() {
  if (points.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("kzvtilegeom: more than 2^32 - 1 points in one table");
  }
  start.push_back(static_cast<uint32_t>(points.size()));
}

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

void checkPoint(IPoint p) {
  if (p.x < -kMaxCoordinate || p.x > kMaxCoordinate || p.y < -kMaxCoordinate ||
      p.y > kMaxCoordinate) {
    throw std::invalid_argument("kzvtilegeom: coordinate beyond +-2^40");
  }
}

int sign(Int128 v) noexcept { return (v > 0) - (v < 0); }

// Twice the signed area of the triangle o, a, b (positive when counter-clockwise).
Int128 cross(IPoint o, IPoint a, IPoint b) noexcept {
  return Int128{a.x - o.x} * (b.y - o.y) - Int128{a.y - o.y} * (b.x - o.x);
}

Int128 floorDiv(Int128 n, Int128 d) noexcept {  // d > 0
  Int128 q = n / d;
  if (n % d != 0 && n < 0) --q;
  return q;
}

bool onSegment(IPoint p, IPoint a, IPoint b) noexcept {
  return cross(a, b, p) == 0 && p.x >= std::min(a.x, b.x) && p.x <= std::max(a.x, b.x) &&
         p.y >= std::min(a.y, b.y) && p.y <= std::max(a.y, b.y);
}

// Whether the segments a-b and c-d meet anywhere but at a point that is an end
// point of both (a collinear overlap always counts).
bool badMeet(IPoint a, IPoint b, IPoint c, IPoint d) noexcept {
  if (std::max(a.x, b.x) < std::min(c.x, d.x) || std::max(c.x, d.x) < std::min(a.x, b.x) ||
      std::max(a.y, b.y) < std::min(c.y, d.y) || std::max(c.y, d.y) < std::min(a.y, b.y)) {
    return false;
  }
  const int o1 = sign(cross(a, b, c)), o2 = sign(cross(a, b, d));
  const int o3 = sign(cross(c, d, a)), o4 = sign(cross(c, d, b));
  if (o1 * o2 > 0 || o3 * o4 > 0) return false;
  IPoint m;
  if (o1 == 0 && o2 == 0 && o3 == 0 && o4 == 0) {
    // On one line: points on a line are ordered by (x, y).
    const IPoint lo = std::max(std::min(a, b), std::min(c, d));
    const IPoint hi = std::min(std::max(a, b), std::max(c, d));
    if (hi < lo) return false;
    if (lo < hi) return true;
    m = lo;
  } else if (o1 == 0) {
    m = c;
  } else if (o2 == 0) {
    m = d;
  } else if (o3 == 0) {
    m = a;
  } else if (o4 == 0) {
    m = b;
  } else {
    return true;  // a proper crossing
  }
  return !((m == a || m == b) && (m == c || m == d));
}

// Squared distance from p to the segment a-b (to a when a == b).
double segDist2(IPoint p, IPoint a, IPoint b) noexcept {
  const double dx = static_cast<double>(b.x - a.x), dy = static_cast<double>(b.y - a.y);
  const double px = static_cast<double>(p.x - a.x), py = static_cast<double>(p.y - a.y);
  const double len2 = dx * dx + dy * dy;
  const double t = len2 > 0 ? (px * dx + py * dy) / len2 : 0.0;
  if (t <= 0) return px * px + py * py;
  if (t >= 1) {
    const double qx = static_cast<double>(p.x - b.x), qy = static_cast<double>(p.y - b.y);
    return qx * qx + qy * qy;
  }
  const double c = px * dy - py * dx;
  return c * c / len2;
}

// The index in (i, j) of the point farthest from the segment p[i]-p[j] (the
// first of equals), and its squared distance.
std::pair<size_t, double> farthest(const IPoint* p, size_t i, size_t j) noexcept {
  size_t best = i + 1;
  double bd = -1.0;
  for (size_t k = i + 1; k < j; ++k) {
    const double d = segDist2(p[k], p[i], p[j]);
    if (d > bd) {
      bd = d;
      best = k;
    }
  }
  return {best, bd};
}

// Whether the closed polygon (last point joined to the first) winds around p
// (a non-zero winding number) or passes through it.
bool windsAround(IPoint p, std::span<const IPoint> ring) noexcept {
  int w = 0;
  const size_t n = ring.size();
  for (size_t k = 0; k < n; ++k) {
    const IPoint a = ring[k], b = ring[k + 1 == n ? 0 : k + 1];
    if (onSegment(p, a, b)) return true;
    if (a.y <= p.y && b.y > p.y && cross(a, b, p) > 0) ++w;
    if (b.y <= p.y && a.y > p.y && cross(a, b, p) < 0) --w;
  }
  return w != 0;
}

// Whether the closed polygon winds around or passes through any of the
// points: one pass over the polygon, each segment against the points in its
// band of y.
bool windsAroundAny(std::vector<IPoint>& pts, std::span<const IPoint> ring, std::vector<int>& w) {
  std::sort(pts.begin(), pts.end(),
            [](IPoint a, IPoint b) { return a.y < b.y || (a.y == b.y && a.x < b.x); });
  w.assign(pts.size(), 0);
  const size_t n = ring.size();
  for (size_t k = 0; k < n; ++k) {
    const IPoint a = ring[k], b = ring[k + 1 == n ? 0 : k + 1];
    const int64_t ylo = std::min(a.y, b.y), yhi = std::max(a.y, b.y);
    auto it = std::lower_bound(pts.begin(), pts.end(), ylo, [](IPoint p, int64_t y) { return p.y < y; });
    for (; it != pts.end() && it->y <= yhi; ++it) {
      const IPoint p = *it;
      if (onSegment(p, a, b)) return true;
      int& wp = w[static_cast<size_t>(it - pts.begin())];
      if (a.y <= p.y && b.y > p.y && cross(a, b, p) > 0) ++wp;
      if (b.y <= p.y && a.y > p.y && cross(a, b, p) < 0) --wp;
    }
  }
  return std::any_of(w.begin(), w.end(), [](int v) { return v != 0; });
}

// Runs fn(begin, end, worker) over [0, n) in blocks taken in turn by the
// workers; fn must not depend on which worker runs which block.
template <class Fn>
void parallelFor(size_t n, unsigned threads, size_t block, Fn&& fn) {
  if (n == 0) return;
  const size_t blocks = (n + block - 1) / block;
  const unsigned workers = static_cast<unsigned>(std::min<size_t>(threads, blocks));
  if (workers <= 1) {
    fn(size_t{0}, n, 0u);
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr error;
  std::mutex error_mutex;
  auto run = [&](unsigned w) {
    try {
      for (;;) {
        const size_t b = next.fetch_add(1, std::memory_order_relaxed);
        if (b >= blocks) break;
        fn(b * block, std::min(n, (b + 1) * block), w);
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(error_mutex);
      if (!error) error = std::current_exception();
      next.store(blocks, std::memory_order_relaxed);
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(workers - 1);
    for (unsigned w = 1; w < workers; ++w) pool.emplace_back(run, w);
    run(0);
  }
  if (error) std::rethrow_exception(error);
}

// --- Simplification of one edge, without regard to the others --------------

void douglasPeucker(const IPoint* p, size_t n, double tol2, uint8_t* keep,
                    std::vector<std::pair<size_t, size_t>>& stack) {
  stack.clear();
  stack.emplace_back(0, n - 1);
  while (!stack.empty()) {
    const auto [i, j] = stack.back();
    stack.pop_back();
    if (j <= i + 1) continue;
    const auto [k, d] = farthest(p, i, j);
    if (d > tol2) {
      keep[k] = 1;
      stack.emplace_back(k, j);
      stack.emplace_back(i, k);
    }
  }
}

struct VwScratch {
  std::vector<uint32_t> prev, next;
  std::vector<double> area;
  std::vector<uint32_t> heap;  // vertices, a min-heap on (area, index)
  std::vector<uint32_t> pos;   // each vertex's place in the heap
};

double triArea(IPoint a, IPoint b, IPoint c) noexcept {
  const Int128 t = cross(a, b, c);
  return std::fabs(static_cast<double>(t)) * 0.5;
}

void visvalingam(const IPoint* p, size_t n, double tol2, bool closed, uint8_t* keep,
                 VwScratch& s) {
  // Every vertex is kept on entry; drop the ones of smallest effective area.
  s.prev.resize(n);
  s.next.resize(n);
  s.area.assign(n, 0.0);
  s.pos.assign(n, 0);
  s.heap.clear();
  for (size_t k = 0; k < n; ++k) {
    s.prev[k] = static_cast<uint32_t>(k == 0 ? 0 : k - 1);
    s.next[k] = static_cast<uint32_t>(k + 1 == n ? k : k + 1);
  }
  const double* area = s.area.data();
  auto less = [area](uint32_t a, uint32_t b) {
    return area[a] < area[b] || (area[a] == area[b] && a < b);
  };
  std::vector<uint32_t>& h = s.heap;
  auto place = [&](size_t at, uint32_t v) {
    h[at] = v;
    s.pos[v] = static_cast<uint32_t>(at);
  };
  auto up = [&](size_t at) {
    const uint32_t v = h[at];
    while (at > 0 && less(v, h[(at - 1) / 2])) {
      place(at, h[(at - 1) / 2]);
      at = (at - 1) / 2;
    }
    place(at, v);
  };
  auto down = [&](size_t at) {
    const uint32_t v = h[at];
    for (;;) {
      size_t c = 2 * at + 1;
      if (c >= h.size()) break;
      if (c + 1 < h.size() && less(h[c + 1], h[c])) ++c;
      if (!less(h[c], v)) break;
      place(at, h[c]);
      at = c;
    }
    place(at, v);
  };
  for (size_t k = 1; k + 1 < n; ++k) {
    s.area[k] = triArea(p[k - 1], p[k], p[k + 1]);
    h.push_back(static_cast<uint32_t>(k));
    s.pos[k] = static_cast<uint32_t>(h.size() - 1);
  }
  for (size_t at = h.size() / 2; at-- > 0;) down(at);
  size_t remaining = n;
  // A ring keeps three distinct vertices (and its closing repeat) if it has them.
  bool ring = false;
  if (closed) {
    size_t k = 1;
    while (k < n && p[k] == p[0]) ++k;
    for (size_t m = k + 1; m < n && !ring; ++m) ring = p[m] != p[0] && p[m] != p[k];
  }
  const size_t floor_count = ring ? 4 : 2;
  while (!h.empty() && remaining > floor_count) {
    const uint32_t k = h[0];
    const double a = s.area[k];
    if (a >= tol2) break;
    const uint32_t last = h.back();
    h.pop_back();
    if (!h.empty()) {
      place(0, last);
      down(0);
    }
    keep[k] = 0;
    --remaining;
    const uint32_t l = s.prev[k], r = s.next[k];
    s.next[l] = r;
    s.prev[r] = l;
    for (const uint32_t m : {l, r}) {
      if (m == 0 || m + 1 == n) continue;
      const double before = s.area[m];
      s.area[m] = std::max(a, triArea(p[s.prev[m]], p[m], p[s.next[m]]));
      if (s.area[m] < before) {
        up(s.pos[m]);
      } else {
        down(s.pos[m]);
      }
    }
  }
}

// A closed edge keeps three distinct vertices where it has them.
void keepRing(const IPoint* p, size_t n, uint8_t* keep) {
  auto distinct = [&] {
    IPoint seen[3];
    size_t count = 0;
    for (size_t k = 0; k + 1 < n && count < 3; ++k) {
      if (!keep[k]) continue;
      if (std::find(seen, seen + count, p[k]) == seen + count) seen[count++] = p[k];
    }
    return count;
  };
  if (distinct() >= 3) return;
  // The vertex farthest from the start, then the one farthest from the chord
  // between the two.
  size_t k1 = 0;
  double d1 = 0.0;
  for (size_t k = 1; k + 1 < n; ++k) {
    const double d = segDist2(p[k], p[0], p[0]);
    if (d > d1) {
      d1 = d;
      k1 = k;
    }
  }
  if (k1 == 0) return;  // every vertex is the start: nothing to keep
  keep[k1] = 1;
  if (distinct() >= 3) return;
  size_t k2 = 0;
  double d2 = 0.0;
  for (size_t k = 1; k + 1 < n; ++k) {
    if (p[k] == p[0] || p[k] == p[k1]) continue;
    const double d = segDist2(p[k], p[0], p[k1]);
    if (k2 == 0 || d > d2) {
      d2 = d;
      k2 = k;
    }
  }
  if (k2 != 0) keep[k2] = 1;
}

// --- A uniform grid of cells over the points ---------------------------------

struct CellGeometry {
  int64_t x0 = 0, y0 = 0, size = 1;
  uint64_t cols = 1, rows = 1;

  uint64_t col(int64_t x) const noexcept { return static_cast<uint64_t>((x - x0) / size); }
  uint64_t row(int64_t y) const noexcept { return static_cast<uint64_t>((y - y0) / size); }
  uint64_t cell(uint64_t c, uint64_t r) const noexcept { return r * cols + c; }

  // Calls fn(cell) for every cell that the segment a-b meets (a few more at
  // most, never fewer).
  template <class Fn>
  void forSegment(IPoint a, IPoint b, Fn&& fn) const {
    if (b < a) std::swap(a, b);  // a.x <= b.x
    const uint64_t c0 = col(a.x), c1 = col(b.x);
    const int64_t ylo_all = std::min(a.y, b.y), yhi_all = std::max(a.y, b.y);
    if (c0 == c1) {
      for (uint64_t r = row(ylo_all), r1 = row(yhi_all); r <= r1; ++r) fn(cell(c0, r));
      return;
    }
    const Int128 dx = b.x - a.x, dy = b.y - a.y;
    for (uint64_t c = c0; c <= c1; ++c) {
      const int64_t sx = x0 + static_cast<int64_t>(c) * size;
      const int64_t xl = std::max(a.x, sx), xr = std::min(b.x, sx + size);
      const Int128 nl = dy * (xl - a.x), nr = dy * (xr - a.x);
      const Int128 fl = floorDiv(nl, dx), fr = floorDiv(nr, dx);
      const Int128 lo = std::min(fl, fr), hi = std::max(fl, fr) + 1;  // +1: a ceiling
      const int64_t ylo = std::max<int64_t>(ylo_all, static_cast<int64_t>(a.y + lo));
      const int64_t yhi = std::min<int64_t>(yhi_all, static_cast<int64_t>(a.y + hi));
      for (uint64_t r = row(ylo), r1 = row(yhi); r <= r1; ++r) fn(cell(c, r));
    }
  }
};

// Ids by cell, in compressed rows.
class CellTable {
 public:
  // emit(i, add) calls add(cell) for every cell of item i in [0, n); the
  // order of ids within a cell is whatever the threads make it.
  template <class Emit>
  void build(const CellGeometry& g, size_t n, unsigned threads, Emit&& emit) {
    offsets_.assign(g.cols * g.rows + 1, 0);
    parallelFor(n, threads, 1 << 14, [&](size_t b, size_t e, unsigned) {
      for (size_t i = b; i < e; ++i) {
        emit(i, [&](uint64_t c) {
          std::atomic_ref<uint32_t>(offsets_[c + 1]).fetch_add(1, std::memory_order_relaxed);
        });
      }
    });
    for (size_t k = 1; k < offsets_.size(); ++k) offsets_[k] += offsets_[k - 1];
    ids_.resize(offsets_.back());
    std::vector<uint32_t> fill(offsets_.begin(), offsets_.end() - 1);
    parallelFor(n, threads, 1 << 14, [&](size_t b, size_t e, unsigned) {
      for (size_t i = b; i < e; ++i) {
        emit(i, [&](uint64_t c) {
          const uint32_t at = std::atomic_ref<uint32_t>(fill[c]).fetch_add(1, std::memory_order_relaxed);
          ids_[at] = static_cast<uint32_t>(i);
        });
      }
    });
  }
  size_t size() const noexcept { return ids_.size(); }
  std::span<const uint32_t> at(uint64_t cell) const noexcept {
    return {ids_.data() + offsets_[cell], ids_.data() + offsets_[cell + 1]};
  }

 private:
  std::vector<uint32_t> offsets_;
  std::vector<uint32_t> ids_;
};

// Ids by cell as sorted pairs: few of them over many cells.
class CellPairs {
 public:
  void add(std::span<const std::pair<uint64_t, uint32_t>> pairs) {
    const size_t old = pairs_.size();
    pairs_.insert(pairs_.end(), pairs.begin(), pairs.end());
    std::sort(pairs_.begin() + static_cast<std::ptrdiff_t>(old), pairs_.end());
    std::inplace_merge(pairs_.begin(), pairs_.begin() + static_cast<std::ptrdiff_t>(old),
                       pairs_.end());
  }
  void clear() { pairs_.clear(); }
  size_t size() const noexcept { return pairs_.size(); }
  template <class Fn>
  void forCell(uint64_t cell, Fn&& fn) const {
    forCells(cell, cell, fn);
  }
  // The ids of the cells first .. last (one run of a row).
  template <class Fn>
  void forCells(uint64_t first, uint64_t last, Fn&& fn) const {
    auto it = std::lower_bound(pairs_.begin(), pairs_.end(), std::pair<uint64_t, uint32_t>{first, 0});
    for (; it != pairs_.end() && it->first <= last; ++it) fn(it->second);
  }

 private:
  std::vector<std::pair<uint64_t, uint32_t>> pairs_;
};

CellGeometry makeGeometry(IPoint lo, IPoint hi, size_t segments, double mean_length) {
  CellGeometry g;
  g.x0 = lo.x;
  g.y0 = lo.y;
  const double w = static_cast<double>(hi.x - lo.x) + 1.0, h = static_cast<double>(hi.y - lo.y) + 1.0;
  const double limit = 2.0 * static_cast<double>(segments) + 1024.0;
  double size = std::max(1.0, 2.0 * mean_length);
  size = std::max(size, std::sqrt(w * h / limit));
  size = std::min(size, std::max(w, h));
  g.size = static_cast<int64_t>(std::ceil(size));
  for (;;) {
    g.cols = static_cast<uint64_t>((hi.x - lo.x) / g.size) + 1;
    g.rows = static_cast<uint64_t>((hi.y - lo.y) / g.size) + 1;
    if (static_cast<double>(g.cols) * static_cast<double>(g.rows) <= 2.0 * limit) break;
    g.size += g.size / 2 + 1;
  }
  return g;
}

}  // namespace

// --- Simplification ------------------------------------------------------------

std::vector<uint8_t> simplifyMask(const Lines& edges, const SimplifyOptions& options) {
  const double tol = options.tolerance;
  if (!std::isfinite(tol) || tol < 0) {
    throw std::invalid_argument("kzvtilegeom: the tolerance must be a finite number >= 0");
  }
  const std::vector<IPoint>& pts = edges.points;
  const size_t npts = pts.size();
  if (edges.start.empty() || edges.start.front() != 0 || edges.start.back() != npts ||
      !std::is_sorted(edges.start.begin(), edges.start.end())) {
    throw std::invalid_argument("kzvtilegeom: the edge table does not cover its points");
  }
  if (npts >= kNone) throw std::length_error("kzvtilegeom: more than 2^32 - 2 points");
  if (!options.overlapping.empty() && options.overlapping.size() != edges.size()) {
    throw std::invalid_argument("kzvtilegeom: overlapping must have one flag per edge");
  }
  const unsigned threads = threadCount(options.threads);
  const size_t nedges = edges.size();
  const IPoint* P = pts.data();

  // The bounding box of every point and anchor, which also checks the range.
  constexpr size_t kBlock = 1 << 16;
  const size_t nblocks = (npts + kBlock - 1) / kBlock;
  std::vector<std::pair<IPoint, IPoint>> boxes(nblocks);
  parallelFor(npts, threads, kBlock, [&](size_t b, size_t e, unsigned) {
    IPoint lo = P[b], hi = P[b];
    for (size_t i = b; i < e; ++i) {
      lo = {std::min(lo.x, P[i].x), std::min(lo.y, P[i].y)};
      hi = {std::max(hi.x, P[i].x), std::max(hi.y, P[i].y)};
    }
    boxes[b / kBlock] = {lo, hi};
  });
  for (const IPoint& p : options.anchors) boxes.push_back({p, p});
  IPoint lo = boxes.empty() ? IPoint{} : boxes[0].first, hi = lo;
  for (const auto& [l, h] : boxes) {
    lo = {std::min(lo.x, l.x), std::min(lo.y, l.y)};
    hi = {std::max(hi.x, h.x), std::max(hi.y, h.y)};
  }
  checkPoint(lo);
  checkPoint(hi);

  std::vector<uint8_t> keep(npts, 1);
  if (tol == 0 || npts == 0) return keep;

  // 1. Each edge on its own.
  const double tol2 = tol * tol;
  parallelFor(nedges, threads, 64, [&](size_t b, size_t e, unsigned) {
    std::vector<std::pair<size_t, size_t>> stack;
    VwScratch vw;
    for (size_t i = b; i < e; ++i) {
      const size_t s = edges.start[i], n = edges.start[i + 1] - s;
      if (n <= 2) continue;
      const bool closed = P[s] == P[s + n - 1];
      uint8_t* k = keep.data() + s;
      if (options.method == Simplifier::Visvalingam) {
        visvalingam(P + s, n, tol2, closed, k, vw);
      } else {
        std::fill(k + 1, k + n - 1, uint8_t{0});
        douglasPeucker(P + s, n, tol2, k, stack);
      }
      if (closed) keepRing(P + s, n, k);
    }
  });

  // 2. The output segments: each kept vertex but the last of its edge starts one.
  std::vector<uint32_t> nxt(npts, kNone);
  parallelFor(nedges, threads, 256, [&](size_t b, size_t e, unsigned) {
    for (size_t i = b; i < e; ++i) {
      const size_t s = edges.start[i], t = edges.start[i + 1];
      size_t last = kNone;
      for (size_t k = s; k < t; ++k) {
        if (!keep[k]) continue;
        if (last != kNone) nxt[last] = static_cast<uint32_t>(k);
        last = k;
      }
    }
  });
  auto isShortcut = [&](uint32_t i) { return nxt[i] != kNone && nxt[i] > i + 1; };
  // Whether the segment from point i may lie on the segment from point t.
  auto mayOverlap = [&](uint32_t i, uint32_t t) {
    if (options.overlapping.empty()) return false;
    const IPoint a = P[i], b = P[nxt[i]], c = P[t], d = P[nxt[t]];
    if (!((a == c && b == d) || (a == d && b == c))) return false;
    auto lineOf = [&](uint32_t k) {
      return static_cast<size_t>(std::upper_bound(edges.start.begin(), edges.start.end(), k) - edges.start.begin()) - 1;
    };
    return options.overlapping[lineOf(i)] != 0 && options.overlapping[lineOf(t)] != 0;
  };

  // 3. The grid: over every point and anchor, cells about twice the mean
  //    length of an output segment.
  struct Tally {
    size_t segments = 0;
    double length = 0.0;
    std::vector<uint32_t> shortcuts;
  };
  std::vector<Tally> tally(nblocks);
  parallelFor(npts, threads, kBlock, [&](size_t b, size_t e, unsigned) {
    Tally& t = tally[b / kBlock];
    for (size_t i = b; i < e; ++i) {
      if (nxt[i] == kNone) continue;
      ++t.segments;
      const IPoint a = P[i], q = P[nxt[i]];
      t.length += static_cast<double>(std::max(std::abs(a.x - q.x), std::abs(a.y - q.y)));
      if (isShortcut(static_cast<uint32_t>(i))) t.shortcuts.push_back(static_cast<uint32_t>(i));
    }
  });
  std::vector<uint32_t> shortcuts;
  size_t nseg = 0;
  double total = 0.0;
  for (const Tally& t : tally) {  // in block order: the same for any thread count
    nseg += t.segments;
    total += t.length;
    shortcuts.insert(shortcuts.end(), t.shortcuts.begin(), t.shortcuts.end());
  }
  tally.clear();
  if (shortcuts.empty()) return keep;
  const CellGeometry g = makeGeometry(lo, hi, nseg, nseg ? total / static_cast<double>(nseg) : 1.0);

  CellTable base;
  CellPairs delta;
  auto rebuildBase = [&] {
    base.build(g, npts, threads, [&](size_t i, auto&& add) {
      if (nxt[i] != kNone) g.forSegment(P[i], P[nxt[i]], add);
    });
    delta.clear();
  };
  rebuildBase();
  const size_t base_pairs = base.size();

  // The points no shortcut may pass over: every end vertex and the anchors.
  std::vector<IPoint> fixed;
  fixed.reserve(2 * nedges + options.anchors.size());
  for (size_t i = 0; i < nedges; ++i) {
    const size_t s = edges.start[i], t = edges.start[i + 1];
    if (s == t) continue;
    fixed.push_back(P[s]);
    if (P[t - 1] != P[s]) fixed.push_back(P[t - 1]);
  }
  fixed.insert(fixed.end(), options.anchors.begin(), options.anchors.end());
  CellPairs fixed_cells;
  {
    std::vector<std::pair<uint64_t, uint32_t>> pairs;
    pairs.reserve(fixed.size());
    for (size_t k = 0; k < fixed.size(); ++k) {
      pairs.emplace_back(g.cell(g.col(fixed[k].x), g.row(fixed[k].y)), static_cast<uint32_t>(k));
    }
    fixed_cells.add(pairs);
  }

  // Whether the region between the shortcut i -> j and the input it replaces
  // holds a fixed point (its boundary counts).
  struct Near {
    std::vector<IPoint> pts;
    std::vector<int> winding;
  };
  auto passesOver = [&](uint32_t i, uint32_t j, Near& scratch) {
    const IPoint a = P[i], b = P[j];
    if (a == b) {  // a whole loop would vanish, unless it is one point repeated
      for (uint32_t k = i + 1; k < j; ++k) {
        if (P[k] != a) return true;
      }
      return false;
    }
    IPoint blo = a, bhi = a;
    for (uint32_t k = i + 1; k <= j; ++k) {
      blo = {std::min(blo.x, P[k].x), std::min(blo.y, P[k].y)};
      bhi = {std::max(bhi.x, P[k].x), std::max(bhi.y, P[k].y)};
    }
    const std::span<const IPoint> chain(P + i, P + j + 1);
    std::vector<IPoint>& near = scratch.pts;
    near.clear();
    const uint64_t c0 = g.col(blo.x), c1 = g.col(bhi.x);
    for (uint64_t r = g.row(blo.y), r1 = g.row(bhi.y); r <= r1; ++r) {
      fixed_cells.forCells(g.cell(c0, r), g.cell(c1, r), [&](uint32_t f) {
        const IPoint q = fixed[f];
        if (q == a || q == b || q.x < blo.x || q.x > bhi.x || q.y < blo.y || q.y > bhi.y) return;
        near.push_back(q);
      });
    }
    if (near.size() <= 4) {
      for (const IPoint& q : near) {
        if (windsAround(q, chain)) return true;
      }
      return false;
    }
    return windsAroundAny(near, chain, scratch.winding);
  };

  // 4. Rounds: the new segments against all; every shortcut in a conflict
  //    gets back its farthest vertex; until no conflict is left.
  std::vector<uint32_t> fresh = std::move(shortcuts);
  std::vector<std::vector<uint32_t>> marks_by_worker(threads);
  std::vector<uint32_t> marks;
  std::vector<std::pair<uint64_t, uint32_t>> added;
  while (!fresh.empty()) {
    for (auto& m : marks_by_worker) m.clear();
    parallelFor(fresh.size(), threads, 512, [&](size_t b, size_t e, unsigned w) {
      std::vector<uint32_t>& out = marks_by_worker[w];
      Near scratch;
      for (size_t k = b; k < e; ++k) {
        const uint32_t i = fresh[k];
        const bool sc = isShortcut(i);
        const IPoint a = P[i], bq = P[nxt[i]];
        if (sc && passesOver(i, nxt[i], scratch)) out.push_back(i);
        auto test = [&](uint32_t t) {
          if (t == i) return;
          const bool tsc = isShortcut(t);
          if (!sc && !tsc) return;  // two input segments: not ours to judge
          if (!badMeet(a, bq, P[t], P[nxt[t]]) || mayOverlap(i, t)) return;
          if (sc) out.push_back(i);
          if (tsc) out.push_back(t);
        };
        g.forSegment(a, bq, [&](uint64_t c) {
          for (const uint32_t t : base.at(c)) test(t);
          delta.forCell(c, test);
        });
      }
    });
    marks.clear();
    for (const auto& m : marks_by_worker) marks.insert(marks.end(), m.begin(), m.end());
    std::sort(marks.begin(), marks.end());
    marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
    if (marks.empty()) break;
    // Split every marked shortcut at its farthest vertex.
    fresh.assign(2 * marks.size(), 0);
    parallelFor(marks.size(), threads, 256, [&](size_t b, size_t e, unsigned) {
      for (size_t k = b; k < e; ++k) {
        const uint32_t i = marks[k], j = nxt[i];
        const uint32_t m = static_cast<uint32_t>(farthest(P, i, j).first);
        keep[m] = 1;
        nxt[i] = m;
        nxt[m] = j;
        fresh[2 * k] = i;
        fresh[2 * k + 1] = m;
      }
    });
    if (delta.size() > base_pairs / 4 + 4096) {
      rebuildBase();
    } else {
      added.clear();
      for (const uint32_t i : fresh) {
        g.forSegment(P[i], P[nxt[i]], [&](uint64_t c) { added.emplace_back(c, i); });
      }
      delta.add(added);
    }
  }
  return keep;
}

Lines simplifyEdges(const Lines& edges, const SimplifyOptions& options) {
  const std::vector<uint8_t> keep = simplifyMask(edges, options);
  Lines out;
  out.start.reserve(edges.start.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    for (uint32_t k = edges.start[i]; k < edges.start[i + 1]; ++k) {
      if (keep[k]) out.points.push_back(edges.points[k]);
    }
    out.end();
  }
  return out;
}

// --- Clipping ------------------------------------------------------------------

namespace {

struct Frac {
  Int128 n, d;  // d > 0
};
bool fracLess(const Frac& a, const Frac& b) noexcept { return a.n * b.d < b.n * a.d; }

// The part of the segment p -> q (parameter t in [0, 1]) within the box,
// closed or open, and the lines of the box where it begins and ends: -1 an end
// point of the segment, 0 x = xmin, 1 x = xmax, 2 y = ymin, 3 y = ymax.
struct Span {
  Frac t0{0, 1}, t1{1, 1};
  int line0 = -1, line1 = -1;
};

bool clipSpan(IPoint p, IPoint q, const Box& box, bool open, Span& s) noexcept {
  s = Span{};
  auto axis = [&](int64_t pv, int64_t qv, int64_t lo, int64_t hi, int line_lo) {
    const int64_t d = qv - pv;
    if (d == 0) return open ? (pv > lo && pv < hi) : (pv >= lo && pv <= hi);
    Frac enter, leave;
    int le, ll;
    if (d > 0) {
      enter = {lo - pv, d};
      leave = {hi - pv, d};
      le = line_lo;
      ll = line_lo + 1;
    } else {
      enter = {pv - hi, -d};
      leave = {pv - lo, -d};
      le = line_lo + 1;
      ll = line_lo;
    }
    if (fracLess(s.t0, enter)) {
      s.t0 = enter;
      s.line0 = le;
    }
    if (fracLess(leave, s.t1)) {
      s.t1 = leave;
      s.line1 = ll;
    }
    return true;
  };
  if (!axis(p.x, q.x, box.xmin, box.xmax, 0)) return false;
  if (!axis(p.y, q.y, box.ymin, box.ymax, 2)) return false;
  return open ? fracLess(s.t0, s.t1) : !fracLess(s.t1, s.t0);
}

// The grid point where p -> q meets the line (rounded), or the end point.
IPoint linePoint(IPoint p, IPoint q, int line, const Box& box, IPoint end) {
  switch (line) {
    case 0: return {box.xmin, crossY(p, q, box.xmin)};
    case 1: return {box.xmax, crossY(p, q, box.xmax)};
    case 2: return {crossX(p, q, box.ymin), box.ymin};
    case 3: return {crossX(p, q, box.ymax), box.ymax};
    default: return end;
  }
}

// An exact point (x / d, y / d), d > 0.
struct Exact {
  Int128 x, y, d;
};

Exact exactOn(IPoint p, IPoint q, int line, const Box& box) noexcept {
  if (line < 2) {
    if (q < p) std::swap(p, q);
    const int64_t X = line == 0 ? box.xmin : box.xmax;
    const Int128 d = q.x - p.x;
    return {Int128{X} * d, Int128{p.y} * d + Int128{q.y - p.y} * (X - p.x), d};
  }
  if (q.y < p.y || (q.y == p.y && q.x < p.x)) std::swap(p, q);
  const int64_t Y = line == 2 ? box.ymin : box.ymax;
  const Int128 d = q.y - p.y;
  return {Int128{p.x} * d + Int128{q.x - p.x} * (Y - p.y), Int128{Y} * d, d};
}

// A point of the box's boundary as the side it lies on, counted
// counter-clockwise from the bottom (0: y = ymin, 1: x = xmax, 2: y = ymax,
// 3: x = xmin; a corner belongs to the side it begins), and its place along
// that side in the same direction.
struct Place {
  int side;
  Frac key;
};

Place placeOf(const Exact& e, const Box& b) noexcept {
  const Int128 xmin = Int128{b.xmin} * e.d, xmax = Int128{b.xmax} * e.d;
  const Int128 ymin = Int128{b.ymin} * e.d, ymax = Int128{b.ymax} * e.d;
  if (e.y == ymin && e.x < xmax) return {0, {e.x, e.d}};
  if (e.x == xmax && e.y < ymax) return {1, {e.y, e.d}};
  if (e.y == ymax && e.x > xmin) return {2, {-e.x, e.d}};
  return {3, {-e.y, e.d}};
}

struct Event {
  Place place;
  IPoint dir;  // from the point into the box along the piece
  bool entry;
  uint32_t piece;
};

// Counter-clockwise order along the boundary. Pieces that meet the boundary at
// one point are ordered as they would meet a boundary moved inward by a hair:
// the one leaving at the larger angle from the side first.
bool before(const Event& a, const Event& b) noexcept {
  if (a.place.side != b.place.side) return a.place.side < b.place.side;
  if (fracLess(a.place.key, b.place.key)) return true;
  if (fracLess(b.place.key, a.place.key)) return false;
  const Int128 c = Int128{a.dir.x} * b.dir.y - Int128{a.dir.y} * b.dir.x;
  if (c != 0) return c < 0;
  if (a.entry != b.entry) return !a.entry;  // out and back in along one line: no detour
  return a.piece < b.piece;
}

bool spike(IPoint a, IPoint b, IPoint c) noexcept {
  if (a == c) return true;
  if (cross(a, b, c) != 0) return false;
  return Int128{b.x - a.x} * (c.x - b.x) + Int128{b.y - a.y} * (c.y - b.y) < 0;
}

// Drops repeated points and zero-width spikes of a ring (not closed).
void cleanRing(std::vector<IPoint>& r) {
  size_t n = 0;
  for (const IPoint& p : r) {
    if (n > 0 && r[n - 1] == p) continue;
    r[n++] = p;
    while (n >= 3 && spike(r[n - 3], r[n - 2], r[n - 1])) {
      r[n - 2] = r[n - 1];
      --n;
      if (n >= 2 && r[n - 1] == r[n - 2]) --n;
    }
  }
  r.resize(n);
  size_t f = 0;  // the ring now begins at r[f]
  for (;;) {
    const size_t m = r.size() - f;
    if (m < 3) break;
    if (r.back() == r[f]) {
      r.pop_back();
    } else if (spike(r[r.size() - 2], r.back(), r[f])) {
      r.pop_back();
    } else if (spike(r.back(), r[f], r[f + 1])) {
      ++f;
    } else {
      break;
    }
  }
  r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(f));
  if (r.size() < 3) r.clear();
}

// The ring's distinct consecutive points, without the closing repeat.
void loadRing(std::span<const IPoint> in, std::vector<IPoint>& r) {
  r.clear();
  for (const IPoint& p : in) {
    checkPoint(p);
    if (r.empty() || r.back() != p) r.push_back(p);
  }
  while (r.size() > 1 && r.back() == r.front()) r.pop_back();
}

struct OutRing {
  std::vector<IPoint> pts;
  Int128 area;
};

}  // namespace

void clipLine(std::span<const IPoint> line, const Box& box, Lines& out) {
  for (const IPoint& p : line) checkPoint(p);
  checkPoint({box.xmin, box.ymin});
  checkPoint({box.xmax, box.ymax});
  const size_t first = out.size();
  bool open = false;
  size_t begin = 0;
  auto close = [&] {
    if (out.points.size() - begin >= 2) {
      out.end();
    } else {
      out.points.resize(begin);
    }
    open = false;
  };
  for (size_t k = 0; k + 1 < line.size(); ++k) {
    const IPoint p = line[k], q = line[k + 1];
    Span sp;
    if (!clipSpan(p, q, box, false, sp)) continue;
    if (!open) {
      begin = out.points.size();
      out.push(linePoint(p, q, sp.line0, box, p));
      open = true;
    }
    const IPoint x = linePoint(p, q, sp.line1, box, q);
    if (x != out.points.back()) out.push(x);
    if (sp.line1 >= 0) close();
  }
  if (open) close();
  // A closed line that leaves the box and comes back: its last piece goes on
  // into its first, one piece through the start point.
  const size_t last = out.size();
  if (last - first >= 2 && line.front() == line.back() &&
      out.points[out.start[first]] == line.front() && out.points.back() == line.back()) {
    std::vector<IPoint> joined(out.points.begin() + out.start[last - 1], out.points.end());
    joined.insert(joined.end(), out.points.begin() + out.start[first] + 1,
                  out.points.begin() + out.start[first + 1]);
    std::vector<IPoint> middle(out.points.begin() + out.start[first + 1],
                               out.points.begin() + out.start[last - 1]);
    std::vector<uint32_t> sizes;
    for (size_t i = first + 1; i + 1 < last; ++i) sizes.push_back(out.start[i + 1] - out.start[i]);
    out.points.resize(out.start[first]);
    out.start.resize(first + 1);
    out.add(joined);
    size_t at = 0;
    for (const uint32_t n : sizes) {
      out.add(std::span<const IPoint>(middle).subspan(at, n));
      at += n;
    }
  }
}

Lines clipLine(std::span<const IPoint> line, const Box& box) {
  Lines out;
  clipLine(line, box, out);
  return out;
}

void clipPolygon(const Lines& rings, const Box& box, Lines& out, std::vector<uint32_t>* polygons) {
  checkPoint({box.xmin, box.ymin});
  checkPoint({box.xmax, box.ymax});
  if (box.xmin >= box.xmax || box.ymin >= box.ymax || rings.empty()) return;
  auto interior = [&](IPoint p) {
    return p.x > box.xmin && p.x < box.xmax && p.y > box.ymin && p.y < box.ymax;
  };

  std::vector<IPoint> ring;
  std::vector<IPoint> piece_pts;
  std::vector<uint32_t> piece_start;
  std::vector<Event> events;
  std::vector<OutRing> untouched;         // within the box's interior
  std::vector<std::vector<IPoint>> away;  // not meeting the box's interior
  for (size_t r = 0; r < rings.size(); ++r) {
    loadRing(rings[r], ring);
    if (ring.size() < 3) {
      if (r == 0) return;
      continue;
    }
    Int128 area = twiceArea(ring);
    if (area == 0) {
      if (r == 0) return;  // no outer ring, no region
      continue;
    }
    if ((r == 0) != (area > 0)) {
      std::reverse(ring.begin(), ring.end());
      area = -area;
    }
    const size_t n = ring.size();
    size_t s = 0;
    while (s < n && interior(ring[s])) ++s;
    if (s == n) {
      untouched.push_back({ring, area});
      continue;
    }
    const size_t pieces_before = piece_start.size();
    bool open = false;
    for (size_t m = 0; m < n; ++m) {
      const IPoint p = ring[(s + m) % n], q = ring[(s + m + 1) % n];
      Span sp;
      if (!clipSpan(p, q, box, true, sp)) continue;
      const uint32_t id = static_cast<uint32_t>(piece_start.size());
      if (!open) {
        const Exact e = sp.line0 < 0 ? Exact{p.x, p.y, 1} : exactOn(p, q, sp.line0, box);
        events.push_back({placeOf(e, box), {q.x - p.x, q.y - p.y}, true, id});
        piece_pts.push_back(linePoint(p, q, sp.line0, box, p));
        open = true;
      }
      if (sp.line1 >= 0 || !interior(q)) {
        const Exact e = sp.line1 < 0 ? Exact{q.x, q.y, 1} : exactOn(p, q, sp.line1, box);
        events.push_back({placeOf(e, box), {p.x - q.x, p.y - q.y}, false, id});
        piece_pts.push_back(linePoint(p, q, sp.line1, box, q));
        piece_start.push_back(static_cast<uint32_t>(piece_pts.size()));
        open = false;
      } else {
        piece_pts.push_back(q);
      }
    }
    if (piece_start.size() == pieces_before) away.push_back(ring);
  }

  std::vector<OutRing> outers, holes;
  for (OutRing& u : untouched) (u.area > 0 ? outers : holes).push_back(std::move(u));
  const IPoint corner[4] = {
      {box.xmin, box.ymin}, {box.xmax, box.ymin}, {box.xmax, box.ymax}, {box.xmin, box.ymax}};

  if (events.empty()) {
    // The box's interior meets no ring: it is inside the polygon or outside.
    const IPoint q{2 * box.xmin + 1, 2 * box.ymin + 1};
    bool inside = false;
    std::vector<IPoint> doubled;
    for (const auto& a : away) {
      doubled.clear();
      for (const IPoint& p : a) doubled.push_back({2 * p.x, 2 * p.y});
      if (pointInRing(q, doubled) > 0) inside = !inside;
    }
    if (inside) {
      std::vector<IPoint> b(corner, corner + 4);
      const Int128 area = twiceArea(b);
      outers.insert(outers.begin(), OutRing{std::move(b), area});
    }
  } else {
    const size_t m = events.size(), npieces = piece_start.size();
    std::vector<uint32_t> order(m);
    for (size_t k = 0; k < m; ++k) order[k] = static_cast<uint32_t>(k);
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return before(events[a], events[b]); });
    std::vector<uint32_t> exit_rank(npieces, 0);
    for (size_t k = 0; k < m; ++k) {
      const Event& e = events[order[k]];
      if (!e.entry) exit_rank[e.piece] = static_cast<uint32_t>(k);
    }
    std::vector<uint8_t> used(npieces, 0);
    for (size_t p0 = 0; p0 < npieces; ++p0) {
      if (used[p0]) continue;
      ring.clear();
      size_t p = p0;
      for (;;) {
        used[p] = 1;
        const size_t b = p == 0 ? 0 : piece_start[p - 1];
        ring.insert(ring.end(), piece_pts.begin() + static_cast<std::ptrdiff_t>(b),
                    piece_pts.begin() + piece_start[p]);
        // Along the boundary, counter-clockwise, to the next entry.
        const size_t ei = exit_rank[p];
        size_t j = ei;
        do {
          j = (j + 1) % m;
        } while (!events[order[j]].entry && j != ei);
        if (j == ei) break;
        const int sa = events[order[ei]].place.side, sb = events[order[j]].place.side;
        int turns = j > ei ? sb - sa : (sb - sa + 4) % 4;
        if (j < ei && turns == 0) turns = 4;
        for (int t = 1; t <= turns; ++t) ring.push_back(corner[(sa + t) % 4]);
        p = events[order[j]].piece;
        if (p == p0 || used[p]) break;
      }
      cleanRing(ring);
      if (ring.empty()) continue;
      const Int128 area = twiceArea(ring);
      if (area == 0) continue;
      (area > 0 ? outers : holes).push_back({ring, area});
    }
  }

  // Each hole goes with the outer ring that holds it.
  std::vector<std::vector<uint32_t>> held(outers.size());
  for (size_t h = 0; h < holes.size(); ++h) {
    size_t owner = outers.size();
    if (outers.size() == 1) {
      owner = 0;
    } else {
      for (size_t o = 0; o < outers.size() && owner == outers.size(); ++o) {
        for (const IPoint& v : holes[h].pts) {
          const int where = pointInRing(v, outers[o].pts);
          if (where == 0) continue;
          if (where > 0) owner = o;
          break;
        }
      }
    }
    if (owner < outers.size()) held[owner].push_back(static_cast<uint32_t>(h));
  }
  auto emit = [&](std::vector<IPoint>& pts) {
    pts.push_back(pts.front());
    out.add(pts);
  };
  for (size_t o = 0; o < outers.size(); ++o) {
    if (polygons) polygons->push_back(static_cast<uint32_t>(out.size()));
    emit(outers[o].pts);
    for (const uint32_t h : held[o]) emit(holes[h].pts);
  }
}

// --- Rings and crossings -------------------------------------------------------

int64_t crossY(IPoint a, IPoint b, int64_t X) {
  if (b < a) std::swap(a, b);
  const Int128 d = b.x - a.x;
  const Int128 n = Int128{b.y - a.y} * (X - a.x);
  return a.y + static_cast<int64_t>(floorDiv(2 * n + d, 2 * d));
}

int64_t crossX(IPoint a, IPoint b, int64_t Y) {
  return crossY({a.y, a.x}, {b.y, b.x}, Y);
}

Int128 twiceArea(std::span<const IPoint> ring) noexcept {
  Int128 s = 0;
  const size_t n = ring.size();
  if (n < 3) return 0;
  for (size_t k = 0; k < n; ++k) {
    const IPoint a = ring[k], b = ring[k + 1 == n ? 0 : k + 1];
    s += Int128{a.x} * b.y - Int128{b.x} * a.y;
  }
  return s;
}

namespace {

// One side a-b of a ring in the even-odd test of p: true when p lies on it;
// otherwise INSIDE flips when the ray from p towards +x crosses it.
bool onRingSide(IPoint p, IPoint a, IPoint b, bool& inside) noexcept {
  if (onSegment(p, a, b)) return true;
  if ((a.y > p.y) != (b.y > p.y)) {
    const Int128 c = cross(a, b, p);
    if (b.y > a.y ? c > 0 : c < 0) inside = !inside;
  }
  return false;
}

}  // namespace

int pointInRing(IPoint p, std::span<const IPoint> ring) noexcept {
  const size_t n = ring.size();
  if (n == 0) return -1;
  bool inside = false;
  for (size_t k = 0; k < n; ++k)
    if (onRingSide(p, ring[k], ring[k + 1 == n ? 0 : k + 1], inside)) return 0;
  return inside ? 1 : -1;
}

RingLocator::RingLocator(std::span<const IPoint> ring) : ring_(ring) {
  const size_t n = ring.size();
  if (n == 0 || n >= kNone) return;  // pointInRing itself answers
  int64_t lo = ring[0].y, hi = ring[0].y;
  for (const IPoint& q : ring) lo = std::min(lo, q.y), hi = std::max(hi, q.y);
  const uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
  // About four edges a band; fewer bands while long edges would be listed in
  // more than sixteen bands an edge on average.
  uint64_t bands = std::clamp<uint64_t>(n / 4, 1, std::min<uint64_t>(span, uint64_t{1} << 20));
  for (;;) {
    band_ = static_cast<int64_t>((span + bands - 1) / bands);
    uint64_t listed = 0;
    for (size_t k = 0; k < n; ++k) {
      const IPoint a = ring[k], b = ring[k + 1 == n ? 0 : k + 1];
      listed += static_cast<uint64_t>((std::max(a.y, b.y) - lo) / band_ - (std::min(a.y, b.y) - lo) / band_) + 1;
    }
    if (listed <= 16 * static_cast<uint64_t>(n) || bands == 1) break;
    bands = std::max<uint64_t>(1, bands / 4);
  }
  ymin_ = lo;
  const size_t nb = static_cast<size_t>((span + static_cast<uint64_t>(band_) - 1) / static_cast<uint64_t>(band_));
  start_.assign(nb + 1, 0);
  for (size_t k = 0; k < n; ++k) {
    const IPoint a = ring[k], b = ring[k + 1 == n ? 0 : k + 1];
    for (int64_t q = (std::min(a.y, b.y) - lo) / band_; q <= (std::max(a.y, b.y) - lo) / band_; ++q)
      ++start_[static_cast<size_t>(q) + 1];
  }
  for (size_t q = 0; q < nb; ++q) start_[q + 1] += start_[q];
  edges_.resize(start_[nb]);
  std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
  for (size_t k = 0; k < n; ++k) {
    const IPoint a = ring[k], b = ring[k + 1 == n ? 0 : k + 1];
    for (int64_t q = (std::min(a.y, b.y) - lo) / band_; q <= (std::max(a.y, b.y) - lo) / band_; ++q)
      edges_[fill[static_cast<size_t>(q)]++] = static_cast<uint32_t>(k);
  }
}

int RingLocator::locate(IPoint p) const noexcept {
  if (start_.empty()) return pointInRing(p, ring_);
  // No edge reaches a y outside the bands: outside, as pointInRing finds.
  if (p.y < ymin_) return -1;
  const uint64_t q = static_cast<uint64_t>(p.y - ymin_) / static_cast<uint64_t>(band_);
  if (q + 1 >= start_.size()) return -1;
  const size_t n = ring_.size();
  bool inside = false;
  for (uint32_t i = start_[q]; i < start_[q + 1]; ++i) {
    const size_t k = edges_[i];
    if (onRingSide(p, ring_[k], ring_[k + 1 == n ? 0 : k + 1], inside)) return 0;
  }
  return inside ? 1 : -1;
}

bool onBoxSide(IPoint a, IPoint b, const Box& box) noexcept {
  if (!box.contains(a) || !box.contains(b)) return false;
  return (a.x == b.x && (a.x == box.xmin || a.x == box.xmax)) ||
         (a.y == b.y && (a.y == box.ymin || a.y == box.ymax));
}

bool segmentMeetsBox(IPoint a, IPoint b, const Box& box) noexcept {
  if (std::max(a.x, b.x) < box.xmin || std::min(a.x, b.x) > box.xmax || std::max(a.y, b.y) < box.ymin ||
      std::min(a.y, b.y) > box.ymax)
    return false;
  if (box.contains(a) || box.contains(b)) return true;
  // Otherwise it meets the box exactly when the box's corners are not all on
  // one side of its line.
  const Int128 dx = b.x - a.x, dy = b.y - a.y;
  int pos = 0, neg = 0;
  for (IPoint c : {IPoint{box.xmin, box.ymin}, IPoint{box.xmax, box.ymin}, IPoint{box.xmax, box.ymax},
                   IPoint{box.xmin, box.ymax}}) {
    const Int128 s = dx * (c.y - a.y) - dy * (c.x - a.x);
    if (s > 0) ++pos;
    else if (s < 0) ++neg;
    else return true;
  }
  return pos > 0 && neg > 0;
}

}  // namespace kzv::tiles
