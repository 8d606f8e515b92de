// mplpath.cpp - the per-path work of the matplotlib backend for a whole
// path or a whole collection in one call (see mplpath.hpp).
//
// The results are bit for bit those of the numpy and matplotlib calls that
// the backend made path by path before: the same floating-point operations
// in the same order (an affine transform as matplotlib's affine_transform
// computes it, the snapping of matplotlib's path cleaner, the clipping
// formulas of the backend), so that the files written do not change.
#include "mplpath.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"

namespace kzvpy {

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Codes = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>;

// matplotlib's path codes.
constexpr uint8_t kStop = 0, kMoveTo = 1, kLineTo = 2, kCurve3 = 3, kCurve4 = 4, kClosePoly = 79;

// An N x 2 array of doubles from `obj`, or an ArgumentError naming `name`.
Doubles xy_arg(const char* name, py::handle obj) {
  Doubles a = Doubles::ensure(obj);
  if (!a || a.ndim() != 2 || a.shape(1) != 2) {
    PyErr_Clear();
    argument_error(std::string(name) + " must be an N x 2 array of numbers");
  }
  return a;
}

template <class T>
py::array_t<T> vector_array(const std::vector<T>& v) {
  py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

py::array_t<double> xy_array(const std::vector<double>& v) {
  py::array_t<double> a({static_cast<py::ssize_t>(v.size() / 2), py::ssize_t{2}});
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// A raw path of the collection: its vertices and its codes (none: a
// polyline, MOVETO and then LINETOs).
struct RawPath {
  Doubles verts;
  std::optional<Codes> codes;
};

// Whether matplotlib's cleaner snaps the path of `n` vertices `xy`
// (device pixels, y down) and `codes` (null: a polyline) in the mode `snap`
// (0 never, 1 always, 2 automatic: at most 1024 vertices, no curves, every
// line horizontal or vertical).
bool should_snap(int snap, const double* xy, const uint8_t* codes, size_t n) {
  if (snap != 2) return snap == 1;
  if (n > 1024 || n == 0) return false;
  double x0 = xy[0], y0 = xy[1];
  for (size_t i = 1; i < n; ++i) {
    const uint8_t c = codes ? codes[i] : kLineTo;
    const double x1 = xy[2 * i], y1 = xy[2 * i + 1];
    if (c == kCurve3 || c == kCurve4) return false;
    if (c == kLineTo && std::fabs(x0 - x1) >= 1e-4 && std::fabs(y0 - y1) >= 1e-4) return false;
    x0 = x1;
    y0 = y1;
  }
  return true;
}

// The half pixel that snapped vertices are moved by: for a stroke of an odd
// whole number of pixels (matplotlib's rounding of the width), the line's
// centre on a pixel's centre.
double snap_value(double stroke_width) {
  if (!(std::fabs(stroke_width) < 1e15)) return 0.0;
  const double r = std::trunc(stroke_width + (stroke_width >= 0.0 ? 0.5 : -0.5));
  return std::fmod(r, 2.0) != 0.0 ? 0.5 : 0.0;
}

// The start point and three points for each segment of the subpath of `n`
// points `p` (pixels) and `codes`, lines and quadratic segments raised to
// cubic, as the backend's _cubic_points makes them; with `close`, a
// straight segment back to the start added when they end elsewhere. False
// when a curve ends after the subpath does.
bool cubic_points(const double* p, const uint8_t* codes, size_t n, std::vector<double>& out) {
  out.clear();
  double lx = p[0], ly = p[1];
  out.insert(out.end(), {lx, ly});
  auto segment = [&](double ex, double ey) {
    out.insert(out.end(), {lx + (ex - lx) / 3.0, ly + (ey - ly) / 3.0, lx + (ex - lx) * (2.0 / 3.0),
                           ly + (ey - ly) * (2.0 / 3.0), ex, ey});
  };
  for (size_t i = 1; i < n;) {
    if (codes[i] == kCurve4) {
      if (i + 2 >= n) return false;
      out.insert(out.end(), p + 2 * i, p + 2 * i + 6);
      i += 3;
    } else if (codes[i] == kCurve3) {
      if (i + 1 >= n) return false;
      const double qx = p[2 * i], qy = p[2 * i + 1], ex = p[2 * i + 2], ey = p[2 * i + 3];
      out.insert(out.end(), {lx + (qx - lx) * (2.0 / 3.0), ly + (qy - ly) * (2.0 / 3.0), ex + (qx - ex) * (2.0 / 3.0),
                             ey + (qy - ey) * (2.0 / 3.0), ex, ey});
      i += 2;
    } else {
      segment(p[2 * i], p[2 * i + 1]);
      i += 1;
    }
    lx = out[out.size() - 2];
    ly = out[out.size() - 1];
  }
  return true;
}

// The paths of a collection in pixels, as the backend draws them one by
// one: item i is raw path (i mod ids) mod len(paths) through matrix
// (i mod ids) mod len(matrices), ids = max(len(paths), len(matrices)),
// moved by offset i mod len(offsets); then flipped into Agg's pixels,
// cleaned and snapped as matplotlib's Path.cleaned(remove_nans=True,
// curves=True, snap=..., stroke_width=widths[i]) does, and flipped back.
py::tuple collection_paths(py::sequence paths, py::handle matrices_obj, py::handle offsets_obj, py::ssize_t count,
                           double height, int snap, py::handle widths_obj, double kx, double ky) {
  std::vector<RawPath> raw;
  raw.reserve(py::len(paths));
  for (py::handle p : paths) {
    py::tuple t = py::reinterpret_borrow<py::object>(p).cast<py::tuple>();
    if (t.size() != 2) argument_error("paths must hold (vertices, codes) pairs");
    RawPath r{xy_arg("vertices", t[0]), std::nullopt};
    if (!t[1].is_none()) {
      Codes c = Codes::ensure(t[1]);
      if (!c || c.ndim() != 1 || c.shape(0) != r.verts.shape(0)) {
        PyErr_Clear();
        argument_error("codes must be one code for each vertex");
      }
      r.codes = std::move(c);
    }
    raw.push_back(std::move(r));
  }
  Doubles matrices = Doubles::ensure(matrices_obj);
  if (!matrices || matrices.ndim() != 3 || matrices.shape(1) != 3 || matrices.shape(2) != 3 || matrices.shape(0) == 0) {
    PyErr_Clear();
    argument_error("matrices must be a K x 3 x 3 array of numbers, K at least 1");
  }
  const Doubles offsets = xy_arg("offsets", offsets_obj);
  Doubles widths = Doubles::ensure(widths_obj);
  if (!widths || widths.ndim() != 1 || widths.shape(0) != count) {
    PyErr_Clear();
    argument_error("widths must be one number for each path drawn");
  }
  if (raw.empty() || count < 0) argument_error("a collection needs paths, and a count of at least 0");

  const size_t np_ = raw.size(), nt = static_cast<size_t>(matrices.shape(0));
  const size_t nids = std::max(np_, nt), no = static_cast<size_t>(offsets.shape(0));
  const size_t n = static_cast<size_t>(count);
  const double* mats = matrices.data();
  const double* offs = offsets.data();
  const double* wid = widths.data();

  std::vector<int8_t> status(n, 0);
  std::vector<int64_t> vstart(n + 1, 0), sfirst(n + 1, 0), subs;
  std::vector<double> xy, world, boxes(4 * n, 0.0);
  std::vector<uint8_t> codes, sflags;
  std::vector<double> dev;    // one path in Agg's pixels
  std::vector<double> cubic;  // the cubic points of curved subpaths, file units
  std::vector<int64_t> csubs;
  std::vector<double> pts;
  {
    py::gil_scoped_release nogil;
    for (size_t i = 0; i < n; ++i) {
      vstart[i] = static_cast<int64_t>(codes.size());
      sfirst[i] = static_cast<int64_t>(sflags.size());
      const size_t j = i % nids;
      const RawPath& path = raw[j % np_];
      const double* m = mats + 9 * (j % nt);
      double a = m[0], c = m[1], e = m[2], b = m[3], d = m[4], f = m[5];
      double xo = 0.0, yo = 0.0;
      if (no) {
        xo = offs[2 * (i % no)];
        yo = offs[2 * (i % no) + 1];
      }
      if (!(std::isfinite(xo) && std::isfinite(yo))) {
        status[i] = 2;  // matplotlib skips a path at an offset that is not finite
        continue;
      }
      if (xo != 0 || yo != 0) {
        e += xo;
        f += yo;
      }
      const size_t nv = static_cast<size_t>(path.verts.shape(0));
      const double* pv = path.verts.data();
      const uint8_t* pc = path.codes ? path.codes->data() : nullptr;
      // What the cleaner would change beyond snapping (points that are not
      // finite, STOP codes, unknown codes) is left to matplotlib itself.
      bool plain = nv > 0 && (!pc || pc[0] == kMoveTo);
      dev.resize(2 * nv);
      for (size_t k = 0; k < nv && plain; ++k) {
        const double px = pv[2 * k], py = pv[2 * k + 1];
        const double x = a * px + c * py + e;
        const double y = b * px + d * py + f;
        // Into Agg's pixels (y down) through the matrix (1 0 0; 0 -1 H).
        dev[2 * k] = 1.0 * x + 0.0 * y + 0.0;
        dev[2 * k + 1] = 0.0 * x + -1.0 * y + height;
        if (!(std::isfinite(dev[2 * k]) && std::isfinite(dev[2 * k + 1]))) plain = false;
        if (pc && pc[k] != kMoveTo && pc[k] != kLineTo && pc[k] != kCurve3 && pc[k] != kCurve4 &&
            pc[k] != kClosePoly)
          plain = false;
      }
      if (!plain) {
        status[i] = nv == 0 ? 0 : 1;
        continue;
      }
      const bool snapped = should_snap(snap, dev.data(), pc, nv);
      const double sv = snapped ? snap_value(wid[i]) : 0.0;
      const size_t base = codes.size();
      double lo_x = std::numeric_limits<double>::infinity(), lo_y = lo_x, hi_x = -lo_x, hi_y = -lo_x;
      for (size_t k = 0; k < nv; ++k) {
        const uint8_t code = pc ? pc[k] : (k == 0 ? kMoveTo : kLineTo);
        double X = dev[2 * k], Y = dev[2 * k + 1];
        if (snapped && code != kClosePoly) {
          X = std::floor(X + 0.5) + sv;
          Y = std::floor(Y + 0.5) + sv;
        }
        const double x = 1.0 * X + 0.0 * Y + 0.0;
        const double y = 0.0 * X + -1.0 * Y + height;
        xy.push_back(x);
        xy.push_back(y);
        world.push_back(kx * x + 0.0 * y + 0.0);
        world.push_back(0.0 * x + ky * y + 0.0);
        codes.push_back(code);
        lo_x = std::min(lo_x, x);
        lo_y = std::min(lo_y, y);
        hi_x = std::max(hi_x, x);
        hi_y = std::max(hi_y, y);
      }
      boxes[4 * i] = lo_x;
      boxes[4 * i + 1] = lo_y;
      boxes[4 * i + 2] = hi_x;
      boxes[4 * i + 3] = hi_y;
      // The subpaths as the backend splits them: at each MOVETO; closed
      // when the last code is CLOSEPOLY (whose point is dropped); kept with
      // at least two points.
      for (size_t s = 0; s < nv;) {
        bool odd = false;  // curves that end before their points do
        size_t t = s + 1;
        while (t < nv && codes[base + t] != kMoveTo) ++t;
        const bool closed = codes[base + t - 1] == kClosePoly;
        const size_t end = closed ? t - 1 : t;
        if (end >= s + 2) {
          bool curved = false;
          for (size_t k = s; k < end; ++k)
            curved = curved || codes[base + k] == kCurve3 || codes[base + k] == kCurve4;
          subs.push_back(static_cast<int64_t>(base + s));
          subs.push_back(static_cast<int64_t>(base + end));
          const int64_t c0 = static_cast<int64_t>(cubic.size() / 2);
          int64_t c_open = c0, c_closed = c0;
          if (curved && cubic_points(&xy[2 * (base + s)], &codes[base + s], end - s, pts)) {
            // The open line's points, then the segment that closes the ring
            // when they end away from their start.
            const size_t m = pts.size();
            c_open = c0 + static_cast<int64_t>(m / 2);
            c_closed = c_open;
            if (pts[m - 2] != pts[0] || pts[m - 1] != pts[1]) {
              const double lx = pts[m - 2], ly = pts[m - 1], ex = pts[0], ey = pts[1];
              pts.insert(pts.end(), {lx + (ex - lx) / 3.0, ly + (ey - ly) / 3.0, lx + (ex - lx) * (2.0 / 3.0),
                                     ly + (ey - ly) * (2.0 / 3.0), ex, ey});
              c_closed += 3;
            }
            for (size_t k = 0; k < pts.size(); k += 2) {
              cubic.push_back(kx * pts[k] + 0.0 * pts[k + 1] + 0.0);
              cubic.push_back(0.0 * pts[k] + ky * pts[k + 1] + 0.0);
            }
          } else if (curved) {
            curved = false;
            odd = true;
          }
          csubs.insert(csubs.end(), {c0, c_open, c_closed});
          sflags.push_back(static_cast<uint8_t>((closed ? 1 : 0) | (curved ? 2 : 0) | (odd ? 4 : 0)));
        }
        s = t;
      }
    }
    vstart[n] = static_cast<int64_t>(codes.size());
    sfirst[n] = static_cast<int64_t>(sflags.size());
  }
  py::array_t<int64_t> sub_arr({static_cast<py::ssize_t>(subs.size() / 2), py::ssize_t{2}});
  std::copy(subs.begin(), subs.end(), sub_arr.mutable_data());
  py::array_t<double> box_arr({static_cast<py::ssize_t>(n), py::ssize_t{4}});
  std::copy(boxes.begin(), boxes.end(), box_arr.mutable_data());
  py::array_t<int64_t> csub_arr({static_cast<py::ssize_t>(csubs.size() / 3), py::ssize_t{3}});
  std::copy(csubs.begin(), csubs.end(), csub_arr.mutable_data());
  return py::make_tuple(vector_array(status), vector_array(vstart), xy_array(xy), xy_array(world), vector_array(codes),
                        box_arr, vector_array(sfirst), sub_arr, vector_array(sflags), xy_array(cubic), csub_arr);
}

// The clip polygon's sides: start point and direction of each.
struct Side {
  double ax, ay, dx, dy;
};

std::vector<Side> sides_of(const Doubles& clip) {
  const size_t m = static_cast<size_t>(clip.shape(0));
  const double* p = clip.data();
  std::vector<Side> sides(m);
  for (size_t i = 0; i < m; ++i) {
    const size_t k = (i + 1) % m;
    sides[i] = {p[2 * i], p[2 * i + 1], p[2 * k] - p[2 * i], p[2 * k + 1] - p[2 * i + 1]};
  }
  return sides;
}

// How the box lo-hi lies to a side: 1 clearly inside (every point of the
// box on the inner side, with a margin far above the rounding of the side
// function), -1 clearly outside, 0 either.
int box_side(const Side& s, double lox, double loy, double hix, double hiy) {
  if (!(std::isfinite(lox) && std::isfinite(loy) && std::isfinite(hix) && std::isfinite(hiy))) return 0;
  const std::array<double, 8> corners{lox, loy, hix, loy, hix, hiy, lox, hiy};
  double lo = std::numeric_limits<double>::infinity(), hi = -lo, reach = 1.0;
  for (size_t k = 0; k < 8; k += 2) {
    const double v = s.dx * (corners[k + 1] - s.ay) - s.dy * (corners[k] - s.ax);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    reach = std::max({reach, std::fabs(corners[k] - s.ax), std::fabs(corners[k + 1] - s.ay)});
  }
  const double margin = 1e-9 * (std::fabs(s.dx) + std::fabs(s.dy)) * reach;
  if (lo > margin) return 1;
  if (hi < -margin) return -1;
  return 0;
}

void bounds(const double* p, size_t n, double& lox, double& loy, double& hix, double& hiy) {
  lox = loy = std::numeric_limits<double>::infinity();
  hix = hiy = -lox;
  for (size_t i = 0; i < n; ++i) {
    lox = std::min(lox, p[2 * i]);
    hix = std::max(hix, p[2 * i]);
    loy = std::min(loy, p[2 * i + 1]);
    hiy = std::max(hiy, p[2 * i + 1]);
    if (std::isnan(p[2 * i]) || std::isnan(p[2 * i + 1])) lox = std::numeric_limits<double>::quiet_NaN();
  }
}

// The part of the closed ring inside the convex, counterclockwise polygon
// `clip` (Sutherland-Hodgman, one pass per side), the sides that hold the
// ring's box skipped.
py::array_t<double> clip_ring_convex(py::handle ring_obj, py::handle clip_obj) {
  const Doubles ring = xy_arg("ring", ring_obj);
  const Doubles clip = xy_arg("clip", clip_obj);
  const std::vector<Side> sides = sides_of(clip);
  std::vector<double> out(ring.data(), ring.data() + 2 * ring.shape(0)), next, side;
  std::vector<char> inside;
  {
    py::gil_scoped_release nogil;
    double lox, loy, hix, hiy;
    bounds(out.data(), out.size() / 2, lox, loy, hix, hiy);
    for (const Side& s : sides) {
      if (out.empty()) break;
      const int where = box_side(s, lox, loy, hix, hiy);
      if (where == 1) continue;
      if (where == -1) {
        out.clear();
        break;
      }
      const size_t n = out.size() / 2;
      side.resize(n);
      inside.resize(n);
      size_t in = 0;
      for (size_t k = 0; k < n; ++k) {
        side[k] = s.dx * (out[2 * k + 1] - s.ay) - s.dy * (out[2 * k] - s.ax);
        inside[k] = side[k] >= 0;
        in += inside[k] ? 1 : 0;
      }
      if (in == n) continue;
      if (in == 0) {
        out.clear();
        break;
      }
      next.clear();
      for (size_t k = 0; k < n; ++k) {
        const size_t q = (k + 1) % n;
        if (inside[k]) {
          next.push_back(out[2 * k]);
          next.push_back(out[2 * k + 1]);
        }
        if (inside[k] != inside[q]) {
          const double t = side[k] / (side[k] - side[q]);
          next.push_back(out[2 * k] + (out[2 * q] - out[2 * k]) * t);
          next.push_back(out[2 * k + 1] + (out[2 * q + 1] - out[2 * k + 1]) * t);
        }
      }
      out.swap(next);
    }
  }
  return xy_array(out);
}

// numpy's maximum and minimum: NaN when either is.
double nan_max(double a, double b) { return (std::isnan(a) || std::isnan(b)) ? a + b : std::max(a, b); }
double nan_min(double a, double b) { return (std::isnan(a) || std::isnan(b)) ? a + b : std::min(a, b); }

// The pieces of the polyline `verts` inside the convex, counterclockwise
// polygon `clip` (Cyrus-Beck on every segment), the sides that hold the
// line's box skipped.
py::list clip_line_convex(py::handle verts_obj, py::handle clip_obj) {
  const Doubles verts = xy_arg("verts", verts_obj);
  const Doubles clip = xy_arg("clip", clip_obj);
  const std::vector<Side> sides = sides_of(clip);
  const size_t nv = static_cast<size_t>(verts.shape(0));
  const size_t ns = nv > 0 ? nv - 1 : 0;
  const double* p = verts.data();
  std::vector<double> t0(ns, 0.0), t1(ns, 1.0);
  std::vector<std::vector<double>> pieces;
  {
    py::gil_scoped_release nogil;
    double lox, loy, hix, hiy;
    bounds(p, nv, lox, loy, hix, hiy);
    for (const Side& s : sides) {
      if (ns == 0 || box_side(s, lox, loy, hix, hiy) == 1) continue;
      for (size_t i = 0; i < ns; ++i) {
        const double f0 = s.dx * (p[2 * i + 1] - s.ay) - s.dy * (p[2 * i] - s.ax);
        const double f1 = s.dx * (p[2 * i + 3] - s.ay) - s.dy * (p[2 * i + 2] - s.ax);
        const double t = f0 / (f0 - f1);
        const double n0 = f0 < 0 ? (f1 < 0 ? 2.0 : nan_max(t0[i], t)) : t0[i];
        const double n1 = f1 < 0 ? (f0 < 0 ? -1.0 : nan_min(t1[i], t)) : t1[i];
        t0[i] = n0;
        t1[i] = n1;
      }
    }
    std::vector<double> run;
    auto keep = [&](size_t i) { return t0[i] < t1[i]; };
    for (size_t i = 0; i < ns; ++i) {
      if (!keep(i)) continue;
      const double x0 = p[2 * i], y0 = p[2 * i + 1], dx = p[2 * i + 2] - x0, dy = p[2 * i + 3] - y0;
      if (!run.empty() && (t0[i] > 0 || !keep(i - 1) || t1[i - 1] < 1)) {
        pieces.push_back(std::move(run));
        run.clear();
      }
      if (run.empty()) {
        run.push_back(x0 + dx * t0[i]);
        run.push_back(y0 + dy * t0[i]);
      }
      run.push_back(x0 + dx * t1[i]);
      run.push_back(y0 + dy * t1[i]);
    }
    if (!run.empty()) pieces.push_back(std::move(run));
  }
  py::list result;
  for (const auto& piece : pieces)
    if (piece.size() >= 4) result.append(xy_array(piece));
  return result;
}

// The subpaths of N codes as the backend's _subpaths splits them: STOP
// codes dropped, split at each MOVETO, closed when the last code is
// CLOSEPOLY (whose point is dropped), kept with at least two points. FN(keep,
// s, end, closed) is called for each, KEEP holding the indices of the codes
// that are not STOP and [s, end) being the subpath's range in it; the walk
// stops, returning false, when FN returns false.
template <class Fn>
bool forEachSubpath(const uint8_t* c, size_t n, Fn&& fn) {
  std::vector<size_t> keep;
  keep.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (c[i] != kStop) keep.push_back(i);
  for (size_t s = 0; s < keep.size();) {
    size_t t = s + 1;
    while (t < keep.size() && c[keep[t]] != kMoveTo) ++t;
    const bool closed = c[keep[t - 1]] == kClosePoly;
    const size_t end = closed ? t - 1 : t;
    if (end >= s + 2 && !fn(keep, s, end, closed)) return false;
    s = t;
  }
  return true;
}

// The subpaths of a cleaned path (forEachSubpath): a list of (vertices,
// codes, closed).
py::list subpaths(py::handle verts_obj, py::handle codes_obj) {
  const Doubles verts = xy_arg("vertices", verts_obj);
  Codes codes = Codes::ensure(codes_obj);
  if (!codes || codes.ndim() != 1 || codes.shape(0) != verts.shape(0)) {
    PyErr_Clear();
    argument_error("codes must be one code for each vertex");
  }
  const size_t n = static_cast<size_t>(verts.shape(0));
  const double* v = verts.data();
  const uint8_t* c = codes.data();
  py::list result;
  forEachSubpath(c, n, [&](const std::vector<size_t>& keep, size_t s, size_t end, bool closed) {
    py::array_t<double> sv({static_cast<py::ssize_t>(end - s), py::ssize_t{2}});
    py::array_t<uint8_t> sc(static_cast<py::ssize_t>(end - s));
    double* pv = sv.mutable_data();
    uint8_t* pc = sc.mutable_data();
    for (size_t k = s; k < end; ++k) {
      pv[2 * (k - s)] = v[2 * keep[k]];
      pv[2 * (k - s) + 1] = v[2 * keep[k] + 1];
      pc[k - s] = c[keep[k]];
    }
    result.append(py::make_tuple(sv, sc, closed));
    return true;
  });
  return result;
}

// cubic_points for Python: the cubic points of one subpath, or None when a
// curve ends after the subpath does.
py::object cubic_points_py(py::handle verts_obj, py::handle codes_obj) {
  const Doubles verts = xy_arg("verts", verts_obj);
  Codes codes = Codes::ensure(codes_obj);
  if (!codes || codes.ndim() != 1 || codes.shape(0) != verts.shape(0) || verts.shape(0) == 0) {
    PyErr_Clear();
    argument_error("codes must be one code for each of at least one vertex");
  }
  std::vector<double> pts;
  if (!cubic_points(verts.data(), codes.data(), static_cast<size_t>(verts.shape(0)), pts)) return py::none();
  return xy_array(pts);
}

// The box (x0, y0, x1, y1) of the vertices whose codes are not STOP (all
// without codes), NaN where numpy's min and max give NaN; None when there
// are none.
py::object box(py::handle verts_obj, py::handle codes_obj) {
  const Doubles verts = xy_arg("vertices", verts_obj);
  std::optional<Codes> codes;
  if (!codes_obj.is_none()) {
    codes = Codes::ensure(codes_obj);
    if (!*codes || codes->ndim() != 1 || codes->shape(0) != verts.shape(0)) {
      PyErr_Clear();
      argument_error("codes must be one code for each vertex");
    }
  }
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  std::array<double, 4> b{inf, inf, -inf, -inf};
  bool any = false;
  const double* v = verts.data();
  for (py::ssize_t i = 0; i < verts.shape(0); ++i) {
    if (codes && codes->data()[i] == kStop) continue;
    any = true;
    for (int k = 0; k < 2; ++k) {
      const double x = v[2 * i + k];
      if (std::isnan(x)) {
        b[k] = b[k + 2] = nan;
      } else if (!std::isnan(b[k])) {
        b[k] = std::min(b[k], x);
        b[k + 2] = std::max(b[k + 2], x);
      }
    }
  }
  if (!any) return py::none();
  return py::make_tuple(b[0], b[1], b[2], b[3]);
}

// The lines that the backend's _stroke_path writes for the subpaths of a
// cleaned path (split as subpaths() splits them), each through the affine
// `matrix` into file units: curved subpaths raised to cubic (closed when
// they are), closed ones of three points or more as polygons, the others as
// polylines, lengthened at both ends by `project` (projecting caps; 0:
// none) as the backend's _projected lengthens them, with Python's
// math.hypot. (kinds: 0 polyline, 1 polygon, 2 cubic; points; offsets;
// first and last point of each subpath in pixels; closed), or None for a
// path that does not begin with MOVETO or has a curve that ends after its
// subpath.
py::object stroke_pieces(py::handle verts_obj, py::handle codes_obj, double project, py::handle matrix_obj) {
  if (codes_obj.is_none()) return py::none();
  const Doubles verts = xy_arg("vertices", verts_obj);
  Codes codes = Codes::ensure(codes_obj);
  const Doubles matrix = Doubles::ensure(matrix_obj);
  if (!codes || codes.ndim() != 1 || codes.shape(0) != verts.shape(0) || !matrix || matrix.size() != 9) {
    PyErr_Clear();
    argument_error("codes must be one code for each vertex, and matrix a 3 x 3 matrix");
  }
  const size_t n = static_cast<size_t>(verts.shape(0));
  const double* v = verts.data();
  const uint8_t* c = codes.data();
  if (n == 0 || c[0] != kMoveTo) return py::none();
  const double* m = matrix.data();
  const py::object hypot = py::module_::import("math").attr("hypot");
  std::vector<uint8_t> kinds, closed_flags;
  std::vector<int64_t> offsets{0};
  std::vector<double> out, ends, sub, pts;
  std::vector<uint8_t> sub_codes;
  auto put = [&](double x, double y) {
    out.push_back(m[0] * x + m[1] * y + m[2]);
    out.push_back(m[3] * x + m[4] * y + m[5]);
  };
  const bool whole = forEachSubpath(c, n, [&](const std::vector<size_t>& keep, size_t s, size_t end, bool closed) {
    sub.clear();
    sub_codes.clear();
    bool curved = false;
    for (size_t k = s; k < end; ++k) {
      sub.push_back(v[2 * keep[k]]);
      sub.push_back(v[2 * keep[k] + 1]);
      sub_codes.push_back(c[keep[k]]);
      curved = curved || c[keep[k]] == kCurve3 || c[keep[k]] == kCurve4;
    }
    const size_t len = end - s;
    ends.insert(ends.end(), {sub[0], sub[1], sub[2 * len - 2], sub[2 * len - 1]});
    closed_flags.push_back(closed ? 1 : 0);
    if (curved) {
      if (!cubic_points(sub.data(), sub_codes.data(), len, pts)) return false;
      const size_t q = pts.size();
      if (closed && (pts[q - 2] != pts[0] || pts[q - 1] != pts[1])) {
        const double lx = pts[q - 2], ly = pts[q - 1], ex = pts[0], ey = pts[1];
        pts.insert(pts.end(), {lx + (ex - lx) / 3.0, ly + (ey - ly) / 3.0, lx + (ex - lx) * (2.0 / 3.0),
                               ly + (ey - ly) * (2.0 / 3.0), ex, ey});
      }
      for (size_t k = 0; k < pts.size(); k += 2) put(pts[k], pts[k + 1]);
      kinds.push_back(2);
    } else if (closed && len >= 3) {
      for (size_t k = 0; k < len; ++k) put(sub[2 * k], sub[2 * k + 1]);
      kinds.push_back(1);
    } else {
      if (project != 0 && !closed) {
        // Both ends moved out along their segment, the first one first.
        const std::array<std::array<size_t, 2>, 2> pairs{{{0, 1}, {len - 1, len - 2}}};
        for (const auto& [e, nx] : pairs) {
          const double dx = sub[2 * e] - sub[2 * nx], dy = sub[2 * e + 1] - sub[2 * nx + 1];
          const double norm = hypot(dx, dy).cast<double>();
          if (norm > 0) {
            sub[2 * e] = sub[2 * e] + dx / norm * project;
            sub[2 * e + 1] = sub[2 * e + 1] + dy / norm * project;
          }
        }
      }
      for (size_t k = 0; k < len; ++k) put(sub[2 * k], sub[2 * k + 1]);
      kinds.push_back(0);
    }
    offsets.push_back(static_cast<int64_t>(out.size() / 2));
    return true;
  });
  if (!whole) return py::none();
  py::array_t<double> ends_arr({static_cast<py::ssize_t>(ends.size() / 4), py::ssize_t{4}});
  std::copy(ends.begin(), ends.end(), ends_arr.mutable_data());
  return py::make_tuple(vector_array(kinds), xy_array(out), vector_array(offsets), ends_arr,
                        vector_array(closed_flags));
}

}  // namespace

void bind_mplpath(py::module_& m) {
  using py::arg;
  m.def("_mpl_collection_paths", &collection_paths, arg("paths"), arg("matrices"), arg("offsets"), arg("count"),
        arg("height"), arg("snap"), arg("widths"), arg("kx"), arg("ky"),
        "_mpl_collection_paths(paths, matrices, offsets, count, height, snap, widths, kx, ky) -> tuple\n\n"
        "The paths of a collection placed, cleaned and snapped in pixels, for kzvwriter.mpl: (status, vertex "
        "starts, pixels, file units, codes, boxes, subpath starts, subpaths, subpath flags).");
  m.def("_mpl_subpaths", &subpaths, arg("vertices"), arg("codes"),
        "_mpl_subpaths(vertices, codes) -> list\n\nThe (vertices, codes, closed) of each subpath of a cleaned path.");
  m.def("_mpl_cubic_points", &cubic_points_py, arg("verts"), arg("codes"),
        "_mpl_cubic_points(verts, codes) -> numpy.ndarray | None\n\n"
        "The start point and three points for each segment of one subpath.");
  m.def("_mpl_box", &box, arg("vertices"), arg("codes"),
        "_mpl_box(vertices, codes) -> tuple | None\n\nThe box of the vertices whose codes are not STOP.");
  m.def("_mpl_stroke_pieces", &stroke_pieces, arg("vertices"), arg("codes"), arg("project"), arg("matrix"),
        "_mpl_stroke_pieces(vertices, codes, project, matrix) -> tuple | None\n\n"
        "The lines that stroke the subpaths of a cleaned path: (kinds, points, offsets, ends, closed).");
  m.def("_mpl_clip_ring_convex", &clip_ring_convex, arg("ring"), arg("clip"),
        "_mpl_clip_ring_convex(ring, clip) -> numpy.ndarray\n\n"
        "The part of the closed ring inside the convex, counterclockwise polygon clip.");
  m.def("_mpl_clip_line_convex", &clip_line_convex, arg("verts"), arg("clip"),
        "_mpl_clip_line_convex(verts, clip) -> list\n\n"
        "The pieces of the polyline inside the convex, counterclockwise polygon clip.");
}

}  // namespace kzvpy
