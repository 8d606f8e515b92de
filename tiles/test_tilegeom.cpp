// The tiler's integer geometry: clipping against a brute-force reference and
// between neighbouring boxes, simplification against a brute-force crossing
// test on jittered coverages with shared sides and islands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kzvtilegeom.hpp"

namespace {

using kzv::tiles::Box;
using kzv::tiles::Int128;
using kzv::tiles::IPoint;
using kzv::tiles::Lines;
using kzv::tiles::SimplifyOptions;
using kzv::tiles::Simplifier;
using Ring = std::vector<IPoint>;

Lines table(const std::vector<Ring>& rings) {
  Lines l;
  for (const Ring& r : rings) l.add(r);
  return l;
}

Ring rect(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

// --- Independent references ----------------------------------------------------

// Twice the area of a polygon in doubles (the shoelace formula).
double area2(const std::vector<std::pair<double, double>>& r) {
  double s = 0;
  for (size_t k = 0; k < r.size(); ++k) {
    const auto& a = r[k];
    const auto& b = r[(k + 1) % r.size()];
    s += a.first * b.second - b.first * a.second;
  }
  return s;
}

// Sutherland-Hodgman against the four half-planes of the box: the exact area
// of ring ∩ box (the ring taken counter-clockwise), in doubles.
double clippedArea2(const Ring& ring, const Box& b) {
  std::vector<std::pair<double, double>> poly;
  for (const IPoint& p : ring) poly.emplace_back(static_cast<double>(p.x), static_cast<double>(p.y));
  if (area2(poly) < 0) std::reverse(poly.begin(), poly.end());
  struct Half {
    int axis;
    double v;
    bool keep_above;
  };
  const Half halves[4] = {{0, double(b.xmin), true}, {0, double(b.xmax), false},
                          {1, double(b.ymin), true}, {1, double(b.ymax), false}};
  for (const Half& h : halves) {
    std::vector<std::pair<double, double>> next;
    auto coord = [&](const std::pair<double, double>& p) { return h.axis == 0 ? p.first : p.second; };
    auto in = [&](const std::pair<double, double>& p) {
      return h.keep_above ? coord(p) >= h.v : coord(p) <= h.v;
    };
    for (size_t k = 0; k < poly.size(); ++k) {
      const auto& p = poly[k];
      const auto& q = poly[(k + 1) % poly.size()];
      if (in(p)) next.push_back(p);
      if (in(p) != in(q)) {
        const double t = (h.v - coord(p)) / (coord(q) - coord(p));
        next.emplace_back(p.first + t * (q.first - p.first), p.second + t * (q.second - p.second));
      }
    }
    poly = std::move(next);
    if (poly.empty()) return 0;
  }
  return area2(poly);
}

double referenceArea2(const std::vector<Ring>& rings, const Box& b) {
  double s = 0;
  for (size_t r = 0; r < rings.size(); ++r) s += (r == 0 ? 1 : -1) * clippedArea2(rings[r], b);
  return s;
}

__extension__ typedef __int128 I128;
int orient(IPoint o, IPoint a, IPoint b) {
  const I128 v = I128{a.x - o.x} * (b.y - o.y) - I128{a.y - o.y} * (b.x - o.x);
  return (v > 0) - (v < 0);
}

// Whether two segments share a point that is not an end point of both: the
// brute-force test of the crossing rules.
bool meetBadly(IPoint a, IPoint b, IPoint c, IPoint d) {
  auto within = [](IPoint p, IPoint s, IPoint t) {
    return std::min(s.x, t.x) <= p.x && p.x <= std::max(s.x, t.x) && std::min(s.y, t.y) <= p.y &&
           p.y <= std::max(s.y, t.y);
  };
  auto shared = [&](IPoint p) { return (p == a || p == b) && (p == c || p == d); };
  const int o1 = orient(a, b, c), o2 = orient(a, b, d), o3 = orient(c, d, a), o4 = orient(c, d, b);
  if (o1 != 0 && o1 == o2) return false;
  if (o3 != 0 && o3 == o4) return false;
  if (o1 == 0 && o2 == 0) {  // one line: compare the overlap with the shared ends
    std::vector<IPoint> on;
    for (IPoint p : {a, b}) if (within(p, c, d)) on.push_back(p);
    for (IPoint p : {c, d}) if (within(p, a, b)) on.push_back(p);
    std::sort(on.begin(), on.end());
    on.erase(std::unique(on.begin(), on.end()), on.end());
    if (on.empty()) return false;
    if (on.size() > 1) return true;
    return !shared(on[0]);
  }
  // A single meeting point: an end point on the other segment, or a crossing.
  for (IPoint p : {a, b}) if (orient(c, d, p) == 0 && within(p, c, d)) return !shared(p);
  for (IPoint p : {c, d}) if (orient(a, b, p) == 0 && within(p, a, b)) return !shared(p);
  return true;
}

struct Seg {
  IPoint a, b;
  size_t line, index;
};

std::vector<Seg> segments(const Lines& l) {
  std::vector<Seg> s;
  for (size_t i = 0; i < l.size(); ++i) {
    const auto line = l[i];
    for (size_t k = 0; k + 1 < line.size(); ++k) s.push_back({line[k], line[k + 1], i, k});
  }
  return s;
}

// Pairs of segments (all against all) that meet other than at shared ends.
size_t badPairs(const Lines& l) {
  const std::vector<Seg> s = segments(l);
  size_t bad = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    for (size_t j = i + 1; j < s.size(); ++j) bad += meetBadly(s[i].a, s[i].b, s[j].a, s[j].b);
  }
  return bad;
}

// --- Checks of a clipped region ------------------------------------------------

Int128 signedArea(std::span<const IPoint> r) { return kzv::tiles::twiceArea(r); }

// Every ring closed and in the box, outer rings counter-clockwise and holes
// clockwise after them, no two segments meeting badly, and no piece of the
// box's boundary in two segments. Returns twice the region's area.
double checkRegion(const Lines& out, const std::vector<uint32_t>& polygons, const Box& box,
                   const std::string& what) {
  double total = 0;
  std::set<uint32_t> outer(polygons.begin(), polygons.end());
  EXPECT_TRUE(out.empty() || (!polygons.empty() && polygons[0] == 0)) << what;
  std::map<std::pair<int, int64_t>, std::vector<std::pair<int64_t, int64_t>>> along;
  for (size_t i = 0; i < out.size(); ++i) {
    const auto r = out[i];
    EXPECT_GE(r.size(), 4u) << what;
    EXPECT_EQ(r.front(), r.back()) << what << " ring " << i << " is not closed";
    const Int128 a = signedArea(r);
    if (outer.count(static_cast<uint32_t>(i))) {
      EXPECT_GT(a, 0) << what << " outer ring " << i;
    } else {
      EXPECT_LT(a, 0) << what << " hole " << i;
    }
    total += static_cast<double>(a);
    for (size_t k = 0; k + 1 < r.size(); ++k) {
      EXPECT_TRUE(box.contains(r[k])) << what;
      const IPoint p = r[k], q = r[k + 1];
      if (!kzv::tiles::onBoxSide(p, q, box)) continue;
      if (p.x == q.x) along[{0, p.x}].emplace_back(std::min(p.y, q.y), std::max(p.y, q.y));
      else along[{1, p.y}].emplace_back(std::min(p.x, q.x), std::max(p.x, q.x));
    }
  }
  for (auto& [line, spans] : along) {
    std::sort(spans.begin(), spans.end());
    for (size_t k = 1; k < spans.size(); ++k) {
      EXPECT_LE(spans[k - 1].second, spans[k].first)
          << what << ": a piece of the box's boundary is used twice";
    }
  }
  EXPECT_EQ(badPairs(out), 0u) << what;
  return total;
}

// --- Clipping: a table of polygons against the box [0, 100]^2 -------------------

struct ClipCase {
  const char* name;
  std::vector<Ring> rings;
  size_t outers;  // outer rings in the result
  size_t holes;
};
void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

const Box kBox{0, 0, 100, 100};

std::vector<ClipCase> clipCases() {
  return {
      {"inside", {rect(10, 10, 40, 40)}, 1, 0},
      {"inside_clockwise", {{{10, 10}, {10, 40}, {40, 40}, {40, 10}}}, 1, 0},
      {"over_a_corner", {rect(-50, -50, 50, 50)}, 1, 0},
      {"diamond_over_a_corner", {{{60, 0}, {0, 60}, {-60, 0}, {0, -60}}}, 1, 0},
      {"concave_u_through_the_top",
       {{{10, 50}, {90, 50}, {90, 150}, {70, 150}, {70, 70}, {30, 70}, {30, 150}, {10, 150}}}, 1, 0},
      {"u_joined_outside_makes_two",
       {{{10, 150}, {10, 50}, {30, 50}, {30, 120}, {70, 120}, {70, 50}, {90, 50}, {90, 150}}}, 2, 0},
      {"comb_out_of_the_right_side",
       {{{50, 10}, {150, 10}, {150, 20}, {90, 20}, {90, 30}, {150, 30}, {150, 40}, {90, 40},
         {90, 50}, {150, 50}, {150, 60}, {50, 60}}},
       1, 0},
      {"hole_inside", {rect(-10, -10, 60, 60), {{20, 20}, {20, 30}, {30, 30}, {30, 20}}}, 1, 1},
      {"hole_wrongly_oriented", {rect(-10, -10, 60, 60), rect(20, 20, 30, 30)}, 1, 1},
      {"hole_across_the_boundary", {rect(-50, -50, 150, 150), rect(80, 40, 120, 60)}, 1, 0},
      {"hole_touching_the_boundary_inside", {rect(-50, -50, 150, 150), {{100, 50}, {80, 40}, {80, 60}}},
       1, 0},
      {"two_holes_in_two_parts",
       {{{10, 150}, {10, 20}, {40, 20}, {40, 120}, {60, 120}, {60, 20}, {90, 20}, {90, 150}},
        rect(20, 30, 30, 40), rect(70, 30, 80, 40)},
       2, 2},
      {"ring_around_the_box", {rect(-10, -10, 110, 110)}, 1, 0},
      {"ring_around_the_box_with_hole_inside", {rect(-10, -10, 110, 110), rect(40, 40, 60, 60)}, 1, 1},
      {"hole_around_the_box", {rect(-20, -20, 120, 120), rect(-10, -10, 110, 110)}, 0, 0},
      {"ring_is_the_box", {rect(0, 0, 100, 100)}, 1, 0},
      {"ring_on_the_left_half", {rect(0, 0, 50, 100)}, 1, 0},
      {"ring_beyond_the_right_side", {rect(100, 0, 200, 100)}, 0, 0},
      {"ring_far_away", {rect(300, 300, 400, 400)}, 0, 0},
      {"diamond_touching_all_sides", {{{50, 0}, {100, 50}, {50, 100}, {0, 50}}}, 1, 0},
      {"touching_a_side_from_outside", {{{100, 50}, {140, 40}, {140, 60}}}, 0, 0},
      {"touching_a_side_from_inside", {{{100, 50}, {60, 60}, {60, 40}}}, 1, 0},
      {"along_the_side_then_out",
       {{{50, 20}, {100, 20}, {100, 40}, {150, 40}, {150, 60}, {100, 60}, {100, 80}, {50, 80}}}, 1, 0},
      {"out_and_back_through_one_point", {{{50, 20}, {100, 50}, {150, 20}, {150, 80}, {100, 50}, {50, 80}}},
       1, 0},
      {"through_two_corners", {{{-50, 50}, {50, -50}, {150, 50}, {50, 150}}}, 1, 0},
      {"sliver_along_the_bottom", {{{20, -10}, {80, -10}, {80, 0}, {20, 0}}}, 0, 0},
  };
}

class ClipPolygon : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipPolygon, AreaOfTheReferenceAndAValidRegion) {
  const ClipCase& c = GetParam();
  Lines out;
  std::vector<uint32_t> polygons;
  kzv::tiles::clipPolygon(table(c.rings), kBox, out, &polygons);
  const double area = checkRegion(out, polygons, kBox, c.name);
  EXPECT_DOUBLE_EQ(area, referenceArea2(c.rings, kBox));
  EXPECT_EQ(polygons.size(), c.outers);
  EXPECT_EQ(out.size() - polygons.size(), c.holes);
}

INSTANTIATE_TEST_SUITE_P(Table, ClipPolygon, ::testing::ValuesIn(clipCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A random star-shaped ring around c with integer vertices.
Ring star(std::mt19937_64& rng, IPoint c, double rmin, double rmax, int n) {
  std::uniform_real_distribution<double> ur(rmin, rmax);
  Ring r;
  for (int k = 0; k < n; ++k) {
    const double t = 2 * M_PI * k / n, d = ur(rng);
    const IPoint p{c.x + std::llround(d * std::cos(t)), c.y + std::llround(d * std::sin(t))};
    if (r.empty() || r.back() != p) r.push_back(p);
  }
  return r;
}

TEST(RingLocator, AnswersAsPointInRing) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int64_t> up(-60, 160);
  // Stars of many vertices, a comb of full-height teeth (long edges in every
  // band), a single point and a flat ring.
  std::vector<Ring> rings;
  for (int k = 0; k < 6; ++k) rings.push_back(star(rng, {50, 50}, 10, 90, 40 + 200 * k));
  Ring comb{{0, 0}, {100, 0}};
  for (int64_t x = 100; x > 0; x -= 4) comb.insert(comb.end(), {IPoint{x, 100}, IPoint{x - 2, 100}, IPoint{x - 2, 1}, IPoint{x - 4, 1}});
  rings.push_back(comb);
  rings.push_back(Ring{{7, 7}});
  rings.push_back(Ring{{0, 5}, {50, 5}, {90, 5}});
  for (const Ring& r : rings) {
    const kzv::tiles::RingLocator locator(r);
    std::vector<IPoint> probes(r.begin(), r.end());
    for (size_t k = 0; k + 1 < r.size(); ++k) probes.push_back({(r[k].x + r[k + 1].x) / 2, (r[k].y + r[k + 1].y) / 2});
    for (int k = 0; k < 3000; ++k) probes.push_back({up(rng), up(rng)});
    for (const IPoint& p : probes)
      ASSERT_EQ(locator.locate(p), kzv::tiles::pointInRing(p, r)) << p.x << "," << p.y << " in a ring of " << r.size();
  }
}

TEST(ClipPolygonRandom, AreaWithinTheRoundingOfTheCrossingsAndAValidRegion) {
  std::mt19937_64 rng(22);
  std::uniform_int_distribution<int64_t> uc(-40, 140);
  for (int trial = 0; trial < 300; ++trial) {
    const IPoint c{uc(rng), uc(rng)};
    std::vector<Ring> rings{star(rng, c, 30, 90, 60)};
    if (trial % 2) rings.push_back(star(rng, c, 5, 20, 12));  // a hole round the centre
    Lines out;
    std::vector<uint32_t> polygons;
    const std::string what = "trial " + std::to_string(trial);
    kzv::tiles::clipPolygon(table(rings), kBox, out, &polygons);
    const double got = checkRegion(out, polygons, kBox, what);
    // Each crossing point moves at most 1/2 along the side: the region
    // changes by at most a triangle of base 1/2 under each segment crossing.
    double bound = 0;
    for (const Ring& r : rings) {
      for (size_t k = 0; k < r.size(); ++k) {
        const IPoint p = r[k], q = r[(k + 1) % r.size()];
        if (kBox.contains(p) != kBox.contains(q)) bound += std::hypot(double(p.x - q.x), double(p.y - q.y));
      }
    }
    EXPECT_NEAR(got, referenceArea2(rings, kBox), bound) << what;
  }
}

// Skylines (axis-parallel rings, so every crossing point is exact) turned to
// face each side of the box, some with a hole: the area is exactly the
// reference's.
TEST(ClipPolygonRandom, AxisParallelRingsGiveTheExactArea) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int64_t> uh(-40, 160), ux(-60, 60);
  for (int trial = 0; trial < 400; ++trial) {
    Ring sky{{-50, -60}, {150, -60}};
    int64_t low = 200;
    for (int64_t x = 150; x > -50; x -= 20) {
      const int64_t h = uh(rng);
      low = std::min(low, h);
      sky.push_back({x, h});
      sky.push_back({x - 20, h});
    }
    std::vector<Ring> rings{sky};
    if (trial % 2 && low > -40) rings.push_back(rect(ux(rng) + 40, -50, ux(rng) + 70, low - 5));
    for (Ring& r : rings) {
      for (IPoint& p : r) {  // turn by a quarter about (50, 50), trial % 4 times
        for (int t = 0; t < trial % 4; ++t) p = {100 - p.y, p.x};
      }
    }
    Lines out;
    std::vector<uint32_t> polygons;
    const std::string what = "trial " + std::to_string(trial);
    kzv::tiles::clipPolygon(table(rings), kBox, out, &polygons);
    EXPECT_NEAR(checkRegion(out, polygons, kBox, what), referenceArea2(rings, kBox), 1e-6) << what;
  }
}

// Rings that cross themselves and repeat points: still closed rings in the box.
TEST(ClipPolygonRandom, SelfCrossingRingsGiveClosedRingsInTheBox) {
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<int64_t> uc(-30, 130), small(0, 4);
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<Ring> rings(1 + trial % 3);
    for (Ring& r : rings) {
      const int n = 3 + static_cast<int>(small(rng)) * 3;
      for (int k = 0; k < n; ++k) {
        r.push_back(trial % 2 ? IPoint{uc(rng), uc(rng)} : IPoint{25 * small(rng), 25 * small(rng)});
      }
    }
    Lines out;
    kzv::tiles::clipPolygon(table(rings), kBox, out);
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_GE(out[i].size(), 4u) << trial;
      EXPECT_EQ(out[i].front(), out[i].back()) << trial;
      for (const IPoint& p : out[i]) EXPECT_TRUE(kBox.contains(p)) << trial;
    }
  }
}

TEST(ClipPolygonDegenerate, NoOuterRingNoRegion) {
  const std::vector<std::vector<Ring>> cases = {
      {},
      {{{0, 0}, {50, 50}, {100, 100}}, rect(20, 20, 30, 30)},  // a flat outer ring
      {{{10, 10}, {60, 60}}, rect(-10, -10, 110, 110)},         // two points
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    Lines out;
    kzv::tiles::clipPolygon(table(cases[k]), kBox, out);
    EXPECT_TRUE(out.empty()) << "case " << k;
  }
}

TEST(ClipLine, PiecesInTheClosedBoxInOrder) {
  struct Case {
    const char* name;
    Ring line;
    std::vector<Ring> pieces;
  };
  const std::vector<Case> cases = {
      {"inside", {{10, 10}, {20, 20}, {30, 10}}, {{{10, 10}, {20, 20}, {30, 10}}}},
      {"through", {{-50, 50}, {150, 50}}, {{{0, 50}, {100, 50}}}},
      {"out_and_in", {{50, 50}, {150, 50}, {150, 60}, {50, 60}}, {{{50, 50}, {100, 50}}, {{100, 60}, {50, 60}}}},
      {"along_a_side", {{-10, 0}, {110, 0}}, {{{0, 0}, {100, 0}}}},
      {"touching_a_corner", {{-10, 10}, {0, 0}, {-10, -10}}, {}},
      {"rounded_half_up", {{-1, 0}, {1, 3}}, {{{0, 2}, {1, 3}}}},  // y = 1.5 at x = 0
      {"rounded_half_up_reversed", {{1, 3}, {-1, 0}}, {{{1, 3}, {0, 2}}}},
      {"repeats_dropped", {{10, 10}, {10, 10}, {20, 10}}, {{{10, 10}, {20, 10}}}},
      {"outside", {{200, 200}, {300, 300}}, {}},
      {"closed_out_twice_and_back",
       {{50, 50}, {150, 50}, {150, 60}, {50, 60}, {50, 70}, {150, 70}, {150, 80}, {-50, 80}, {-50, 40},
        {50, 40}, {50, 50}},
       {{{0, 40}, {50, 40}, {50, 50}, {100, 50}}, {{100, 60}, {50, 60}, {50, 70}, {100, 70}},
        {{100, 80}, {0, 80}}}},
  };
  for (const Case& c : cases) {
    const Lines got = kzv::tiles::clipLine(c.line, kBox);
    ASSERT_EQ(got.size(), c.pieces.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(Ring(got[i].begin(), got[i].end()), c.pieces[i]) << c.name << " piece " << i;
    }
  }
}

// Two boxes that share a side agree on every point where a segment crosses it,
// for lines and for the rings of polygons.
TEST(Neighbours, AgreeOnCrossingPointsBitForBit) {
  std::mt19937_64 rng(7);
  const int64_t X = 4096, big = int64_t{1} << 36;
  const Box left{X - 4096, 0, X, 4096}, right{X, 0, X + 4096, 4096};
  const Box below{X - 4096, -4096, X, 0};
  std::uniform_int_distribution<int64_t> ul(X - 4096, X - 1), ur(X + 1, X + 4096), uy(0, 4096);
  std::uniform_int_distribution<int64_t> far(-big, big);
  for (int k = 0; k < 20000; ++k) {
    IPoint p{ul(rng), uy(rng)}, q{ur(rng), uy(rng)};
    if (k % 4 == 3) {  // long segments from far away, through the shared side
      p = {X - 1 - (far(rng) & (big - 1)), far(rng)};
      q = {X + 1 + (far(rng) & (big - 1)), far(rng)};
    }
    const Lines a = kzv::tiles::clipLine(std::vector<IPoint>{p, q}, left);
    const Lines b = kzv::tiles::clipLine(std::vector<IPoint>{q, p}, right);
    if (a.empty() || b.empty()) {
      EXPECT_EQ(a.empty(), b.empty()) << k;
      continue;
    }
    EXPECT_EQ(a[0].back(), b[0].back()) << "segment " << k;
    EXPECT_EQ(a[0].back().x, X);
  }
  // Rings: the points on x = X (corners aside) are the same from both sides,
  // and likewise on y = 0 between left and below. (Two crossings that round
  // to one point may be one vertex on one side and two on the other.)
  auto on = [](const Lines& l, bool vertical, int64_t v, const Box& b) {
    std::set<std::pair<int64_t, int64_t>> s;
    for (size_t i = 0; i < l.size(); ++i) {
      const auto r = l[i];
      for (size_t k = 0; k + 1 < r.size(); ++k) {
        const IPoint p = r[k];
        if (vertical ? (p.x == v && p.y != b.ymin && p.y != b.ymax)
                     : (p.y == v && p.x != b.xmin && p.x != b.xmax)) {
          s.emplace(p.x, p.y);
        }
      }
    }
    return s;
  };
  std::uniform_int_distribution<int64_t> uc(X - 1500, X + 1500);
  for (int k = 0; k < 200; ++k) {
    Ring r = star(rng, {uc(rng), uc(rng) - 2048}, 300, 2500, 80);
    for (IPoint& p : r) {
      if (p.x == X) ++p.x;  // no vertex on the shared lines
      if (p.y == 0) ++p.y;
    }
    const Lines ring = table({r});
    Lines a, b, c;
    kzv::tiles::clipPolygon(ring, left, a);
    kzv::tiles::clipPolygon(ring, right, b);
    kzv::tiles::clipPolygon(ring, below, c);
    EXPECT_EQ(on(a, true, X, left), on(b, true, X, right)) << "ring " << k;
    EXPECT_EQ(on(a, false, 0, left), on(c, false, 0, below)) << "ring " << k;
  }
}

TEST(RingsAndCrossings, AreaPointInRingAndRounding) {
  const Ring sq = rect(0, 0, 10, 10);
  EXPECT_EQ(kzv::tiles::twiceArea(sq), 200);
  EXPECT_EQ(kzv::tiles::twiceArea(Ring(sq.rbegin(), sq.rend())), -200);
  struct P {
    IPoint p;
    int where;
  };
  for (const P& c : {P{{5, 5}, 1}, P{{0, 5}, 0}, P{{10, 10}, 0}, P{{11, 5}, -1}, P{{5, -1}, -1}}) {
    EXPECT_EQ(kzv::tiles::pointInRing(c.p, sq), c.where) << c.p.x << "," << c.p.y;
  }
  // y = 2.5 rounds up, y = -2.5 rounds up to -2, in either direction.
  EXPECT_EQ(kzv::tiles::crossY({0, 0}, {2, 5}, 1), 3);
  EXPECT_EQ(kzv::tiles::crossY({2, 5}, {0, 0}, 1), 3);
  EXPECT_EQ(kzv::tiles::crossY({0, 0}, {2, -5}, 1), -2);
  EXPECT_EQ(kzv::tiles::crossX({0, 0}, {5, 2}, 1), 3);
  EXPECT_THROW(kzv::tiles::clipLine(Ring{{0, 0}, {int64_t{1} << 41, 0}}, kBox), std::invalid_argument);
}

// --- Simplification -------------------------------------------------------------

std::vector<uint8_t> mask(const std::vector<Ring>& edges, double tol, Simplifier m,
                          unsigned threads = 1) {
  SimplifyOptions o;
  o.tolerance = tol;
  o.method = m;
  o.threads = threads;
  return kzv::tiles::simplifyMask(table(edges), o);
}

struct SimplifyCase {
  const char* name;
  std::vector<Ring> edges;
  double tolerance;
  std::vector<uint8_t> dp, vw;  // the masks of Douglas-Peucker and of Visvalingam
};
void PrintTo(const SimplifyCase& c, std::ostream* os) { *os << c.name; }

std::vector<SimplifyCase> simplifyCases() {
  const Ring island{{9, 1}, {11, 1}, {10, 3}, {9, 1}};
  return {
      {"zigzag_within_the_tolerance", {{{0, 0}, {5, 1}, {10, 0}, {15, 1}, {20, 0}}}, 4,
       {1, 0, 0, 0, 1}, {1, 0, 0, 0, 1}},
      {"peak_beyond_the_tolerance", {{{0, 0}, {10, 5}, {20, 0}}}, 4, {1, 1, 1}, {1, 1, 1}},
      // Flattening the peak would pass over the island.
      {"peak_over_an_island", {{{0, 0}, {10, 5}, {20, 0}}, island}, 10, {1, 1, 1, 1, 1, 1, 1},
       {1, 1, 1, 1, 1, 1, 1}},
      // Several islands under one peak (found together in one pass).
      {"peak_over_six_islands",
       {{{0, 0}, {60, 30}, {120, 0}},
        {{20, 2}, {22, 2}, {21, 4}, {20, 2}},
        {{40, 2}, {42, 2}, {41, 4}, {40, 2}},
        {{50, 2}, {52, 2}, {51, 4}, {50, 2}},
        {{60, 2}, {62, 2}, {61, 4}, {60, 2}},
        {{70, 2}, {72, 2}, {71, 4}, {70, 2}},
        {{90, 2}, {92, 2}, {91, 4}, {90, 2}}},
       100, std::vector<uint8_t>(27, 1), std::vector<uint8_t>(27, 1)},
      // Two edges between the same ends would lie on one another.
      {"two_edges_between_two_junctions", {{{0, 0}, {10, 3}, {20, 0}}, {{0, 0}, {10, -3}, {20, 0}}}, 6,
       {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
      // The other edge keeps its vertex inside the triangle: flattening the
      // peak would cross it (Douglas-Peucker; Visvalingam keeps the peak and
      // drops the other's vertex).
      {"peak_over_a_kept_vertex", {{{0, 0}, {10, 4}, {20, 0}}, {{10, -5}, {10, 2}, {12, -5}}}, 5,
       {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 0, 1}},
      // Both flatten and still do not meet.
      {"both_flatten_apart", {{{0, 0}, {10, 10}, {20, 0}}, {{5, -2}, {10, 5}, {15, -2}}}, 20,
       {1, 0, 1, 1, 0, 1}, {1, 0, 1, 1, 0, 1}},
      {"one_point_repeated", {{{5, 5}, {5, 5}, {5, 5}, {5, 5}}}, 1, {1, 0, 0, 1}, {1, 0, 0, 1}},
      {"closed_edge_stays_a_ring", {{{0, 0}, {10, 0}, {10, 10}, {5, 11}, {0, 10}, {0, 0}}}, 1000,
       {1, 1, 1, 0, 0, 1}, {1, 0, 1, 0, 1, 1}},
  };
}

class Simplify : public ::testing::TestWithParam<SimplifyCase> {};

TEST_P(Simplify, KeepsTheVerticesThatPreventAConflict) {
  const SimplifyCase& c = GetParam();
  EXPECT_EQ(mask(c.edges, c.tolerance, Simplifier::DouglasPeucker), c.dp);
  EXPECT_EQ(mask(c.edges, c.tolerance, Simplifier::Visvalingam), c.vw);
}

INSTANTIATE_TEST_SUITE_P(Table, Simplify, ::testing::ValuesIn(simplifyCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimplifyAnchors, AnAnchorUnderThePeakKeepsIt) {
  const std::vector<IPoint> anchor{{10, 2}};
  for (const Simplifier m : {Simplifier::DouglasPeucker, Simplifier::Visvalingam}) {
    SimplifyOptions o;
    o.tolerance = 10;
    o.method = m;
    o.anchors = anchor;
    EXPECT_EQ(kzv::tiles::simplifyMask(table({{{0, 0}, {10, 5}, {20, 0}}}), o),
              (std::vector<uint8_t>{1, 1, 1}));
  }
}

// Lines drawn over each other (two outlines along a common border, one the
// other way round) simplify alike when they may overlap; edges of a
// topology never come to one segment.
TEST(SimplifyOverlapping, LinesOnEachOtherSimplifyAlike) {
  const Ring zigzag{{0, 0}, {5, 1}, {10, 0}, {15, 1}, {20, 0}};
  const Ring back(zigzag.rbegin(), zigzag.rend());
  const Ring lens_up{{0, 0}, {10, 3}, {20, 0}}, lens_down{{0, 0}, {10, -3}, {20, 0}};
  struct Case {
    const char* name;
    std::vector<Ring> lines;
    std::vector<uint8_t> overlapping, expected;
  };
  const std::vector<Case> cases{
      {"drawn_over_each_other", {zigzag, back}, {1, 1}, {1, 0, 0, 0, 1, 1, 0, 0, 0, 1}},
      // Each gets back a vertex, so that the two meet only at one.
      {"edges_never", {zigzag, back}, {0, 0}, {1, 1, 1, 0, 1, 1, 1, 1, 0, 1}},
      {"one_of_them_an_edge", {zigzag, back}, {1, 0}, {1, 1, 1, 0, 1, 1, 1, 1, 0, 1}},
      {"lines_between_two_ends", {lens_up, lens_down}, {1, 1}, {1, 0, 1, 1, 0, 1}},
      {"edges_between_two_junctions", {lens_up, lens_down}, {0, 0}, {1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases)
    for (const Simplifier m : {Simplifier::DouglasPeucker, Simplifier::Visvalingam}) {
      SimplifyOptions o;
      o.tolerance = 6;
      o.method = m;
      o.overlapping = c.overlapping;
      EXPECT_EQ(kzv::tiles::simplifyMask(table(c.lines), o), c.expected) << c.name;
    }
  SimplifyOptions o;
  o.tolerance = 6;
  const std::vector<uint8_t> one_flag{1};
  o.overlapping = one_flag;
  EXPECT_THROW(kzv::tiles::simplifyMask(table({zigzag, back}), o), std::invalid_argument);
}

// Winding number of the closed polygon around p (p not on it).
int winding(const Ring& r, IPoint p) {
  double turn = 0;
  for (size_t k = 0; k < r.size(); ++k) {
    const IPoint a = r[k], b = r[(k + 1) % r.size()];
    turn += std::atan2(double(orient(p, a, b)) * std::fabs(double(I128{a.x - p.x} * (b.y - p.y) -
                                                                   I128{a.y - p.y} * (b.x - p.x))),
                       double((a.x - p.x) * (b.x - p.x) + (a.y - p.y) * (b.y - p.y)));
  }
  return static_cast<int>(std::lround(turn / (2 * M_PI)));
}

// An edge that winds twice around an island: straightened, it would leave the
// island on its other side although the region between them has it twice
// (an even count).
TEST(SimplifySpiral, KeepsItsTurnsAroundAnIsland) {
  Ring spiral;
  for (int k = 0; k <= 80; ++k) {
    const double t = (4 * M_PI + 0.3) * k / 80, r = 100 - 80.0 * k / 80;
    spiral.push_back({std::llround(r * std::cos(t)), std::llround(r * std::sin(t))});
  }
  const Ring island{{-3, -3}, {3, -3}, {0, 3}, {-3, -3}};
  ASSERT_EQ(winding(spiral, island[0]), 2);
  for (const Simplifier m : {Simplifier::DouglasPeucker, Simplifier::Visvalingam}) {
    SimplifyOptions o;
    o.tolerance = 1000;
    o.method = m;
    const Lines out = kzv::tiles::simplifyEdges(table({spiral, island}), o);
    EXPECT_EQ(badPairs(out), 0u);
    EXPECT_EQ(winding(Ring(out[0].begin(), out[0].end()), island[0]), 2);
  }
}

TEST(SimplifyArguments, Refused) {
  const Lines one = table({{{0, 0}, {1, 1}}});
  SimplifyOptions o;
  o.tolerance = -1;
  EXPECT_THROW(kzv::tiles::simplifyMask(one, o), std::invalid_argument);
  o.tolerance = NAN;
  EXPECT_THROW(kzv::tiles::simplifyMask(one, o), std::invalid_argument);
  o.tolerance = 1;
  Lines bad = one;
  bad.start.back() = 1;
  EXPECT_THROW(kzv::tiles::simplifyMask(bad, o), std::invalid_argument);
  EXPECT_THROW(kzv::tiles::simplifyMask(table({{{0, 0}, {int64_t{1} << 41, 0}}}), o),
               std::invalid_argument);
}

// Edges that cross and overlap each other and repeat points (as edges do
// once moved to a coarser grid): every bad meeting in the output is one of two
// input segments, none is made.
TEST(SimplifyRandom, CrossingInputGetsNoNewCrossing) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int64_t> uc(0, 40);
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<Ring> edges(8);
    for (Ring& e : edges) {
      IPoint p{uc(rng), uc(rng)};
      for (int k = 0; k < 12; ++k) {
        e.push_back(p);
        if (k % 4 != 3) {
          p = {std::clamp<int64_t>(p.x + uc(rng) / 4 - 5, 0, 40),
               std::clamp<int64_t>(p.y + uc(rng) / 4 - 5, 0, 40)};
        }
      }
      if (trial % 3 == 0) e.push_back(e.front());
    }
    const Lines in = table(edges);
    for (const Simplifier m : {Simplifier::DouglasPeucker, Simplifier::Visvalingam}) {
      SimplifyOptions o;
      o.tolerance = 1.0 + trial % 7;
      o.method = m;
      const std::vector<uint8_t> keep = kzv::tiles::simplifyMask(in, o);
      struct S {
        IPoint a, b;
        bool input;
      };
      std::vector<S> segs;
      for (size_t e = 0; e < in.size(); ++e) {
        size_t last = in.start[e];
        EXPECT_TRUE(keep[in.start[e]] && keep[in.start[e + 1] - 1]);
        for (size_t k = in.start[e] + 1; k < in.start[e + 1]; ++k) {
          if (!keep[k]) continue;
          segs.push_back({in.points[last], in.points[k], k == last + 1});
          last = k;
        }
      }
      for (size_t i = 0; i < segs.size(); ++i) {
        for (size_t j = i + 1; j < segs.size(); ++j) {
          if (segs[i].input && segs[j].input) continue;
          EXPECT_FALSE(meetBadly(segs[i].a, segs[i].b, segs[j].a, segs[j].b))
              << "trial " << trial << " segments " << i << ", " << j;
        }
      }
    }
  }
}

// A k x k coverage of cells whose sides are jittered polylines, each side one
// edge used by both neighbours, with small islands (closed edges) inside the
// cells, some of them in the pockets of the sides.
struct Coverage {
  Lines edges;
  std::vector<std::vector<std::pair<size_t, bool>>> cells;  // per cell: its sides, reversed or not
  std::vector<std::pair<size_t, size_t>> islands;           // (edge, cell)
};

Coverage jitteredCoverage(uint64_t seed, int k, int64_t cell, int per_side, double jitter, int islands) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> uj(-jitter, jitter);
  Coverage c;
  std::vector<Ring> sides;
  auto side = [&](IPoint a, IPoint b) {
    Ring r{a};
    const double nx = -double(b.y - a.y) / double(cell), ny = double(b.x - a.x) / double(cell);
    for (int s = 1; s < per_side; ++s) {
      const double t = double(s) / per_side, env = std::sin(M_PI * t);
      const double j = uj(rng) * env;
      r.push_back({a.x + std::llround(t * double(b.x - a.x) + j * nx),
                   a.y + std::llround(t * double(b.y - a.y) + j * ny)});
    }
    r.push_back(b);
    sides.push_back(std::move(r));
    return sides.size() - 1;
  };
  std::map<std::pair<int, int>, size_t> horizontal, vertical;
  for (int y = 0; y <= k; ++y) {
    for (int x = 0; x < k; ++x) horizontal[{x, y}] = side({x * cell, y * cell}, {(x + 1) * cell, y * cell});
  }
  for (int x = 0; x <= k; ++x) {
    for (int y = 0; y < k; ++y) vertical[{x, y}] = side({x * cell, y * cell}, {x * cell, (y + 1) * cell});
  }
  for (int y = 0; y < k; ++y) {
    for (int x = 0; x < k; ++x) {
      c.cells.push_back({{horizontal[{x, y}], false},
                         {vertical[{x + 1, y}], false},
                         {horizontal[{x, y + 1}], true},
                         {vertical[{x, y}], true}});
    }
  }
  // Islands: small triangles placed at random where they meet nothing.
  Lines sofar = table(sides);
  std::uniform_int_distribution<int64_t> up(1, k * cell - 1);
  int placed = 0;
  for (int tries = 0; placed < islands && tries < islands * 50; ++tries) {
    const IPoint o{up(rng), up(rng)};
    const Ring tri{o, {o.x + 3, o.y}, {o.x + 1, o.y + 3}, o};
    bool clear = true;
    for (const Seg& s : segments(sofar)) {
      for (size_t m = 0; m + 1 < tri.size() && clear; ++m) {
        const IPoint a = tri[m], b = tri[m + 1];
        clear = !meetBadly(s.a, s.b, a, b) && s.a != a && s.a != b && s.b != a && s.b != b;
      }
      if (!clear) break;
    }
    if (!clear) continue;
    // The cell that holds it (the input cells are what the output must keep).
    size_t holder = c.cells.size();
    for (size_t ci = 0; ci < c.cells.size() && holder == c.cells.size(); ++ci) {
      Ring ring;
      for (const auto& [e, rev] : c.cells[ci]) {
        Ring s = sides[e];
        if (rev) std::reverse(s.begin(), s.end());
        ring.insert(ring.end(), s.begin(), s.end() - 1);
      }
      bool all = true;
      for (const IPoint& p : tri) all = all && kzv::tiles::pointInRing(p, ring) > 0;
      if (all) holder = ci;
    }
    if (holder == c.cells.size()) continue;
    sides.push_back(tri);
    sofar.add(tri);
    c.islands.emplace_back(sides.size() - 1, holder);
    ++placed;
  }
  c.edges = table(sides);
  return c;
}

Ring cellRing(const Lines& edges, const std::vector<std::pair<size_t, bool>>& sides) {
  Ring ring;
  for (const auto& [e, rev] : sides) {
    Ring s(edges[e].begin(), edges[e].end());
    if (rev) std::reverse(s.begin(), s.end());
    ring.insert(ring.end(), s.begin(), s.end() - 1);
  }
  return ring;
}

struct CoverageCase {
  const char* name;
  double jitter;
  double tolerance;
  Simplifier method;
};
void PrintTo(const CoverageCase& c, std::ostream* os) { *os << c.name; }

class SimplifyCoverage : public ::testing::TestWithParam<CoverageCase> {};

TEST_P(SimplifyCoverage, NoCrossingNoIslandLostSameForAnyThreads) {
  const CoverageCase& cc = GetParam();
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    const Coverage c = jitteredCoverage(seed, 4, 100, 40, cc.jitter, 40);
    ASSERT_EQ(badPairs(c.edges), 0u) << "the input is planar";
    SimplifyOptions o;
    o.tolerance = cc.tolerance;
    o.method = cc.method;
    const std::vector<uint8_t> keep = kzv::tiles::simplifyMask(c.edges, o);
    for (const unsigned t : {2u, 5u, 0u}) {
      o.threads = t;
      EXPECT_EQ(kzv::tiles::simplifyMask(c.edges, o), keep) << t << " threads";
    }
    o.threads = 1;
    const Lines out = kzv::tiles::simplifyEdges(c.edges, o);
    ASSERT_EQ(out.size(), c.edges.size());
    size_t kept = 0;
    for (size_t e = 0; e < out.size(); ++e) {
      EXPECT_EQ(out[e].front(), c.edges[e].front());
      EXPECT_EQ(out[e].back(), c.edges[e].back());
      kept += out[e].size();
      if (out[e].front() == out[e].back()) {
        std::set<IPoint> distinct(out[e].begin(), out[e].end());
        EXPECT_GE(distinct.size(), 3u) << "edge " << e;
      }
    }
    EXPECT_LT(kept, c.edges.points.size()) << "something was simplified";
    EXPECT_EQ(badPairs(out), 0u) << "seed " << seed;
    for (size_t ci = 0; ci < c.cells.size(); ++ci) {
      EXPECT_GT(kzv::tiles::twiceArea(cellRing(out, c.cells[ci])), 0) << "cell " << ci;
    }
    for (const auto& [e, holder] : c.islands) {
      EXPECT_EQ(kzv::tiles::pointInRing(out[e][0], cellRing(out, c.cells[holder])), 1)
          << "island " << e << " left cell " << holder << " (seed " << seed << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SimplifyCoverage,
    ::testing::Values(CoverageCase{"dp_fine", 12, 2, Simplifier::DouglasPeucker},
                      CoverageCase{"dp_coarse", 25, 12, Simplifier::DouglasPeucker},
                      CoverageCase{"dp_straight", 25, 500, Simplifier::DouglasPeucker},
                      CoverageCase{"vw_fine", 12, 2, Simplifier::Visvalingam},
                      CoverageCase{"vw_coarse", 25, 12, Simplifier::Visvalingam},
                      CoverageCase{"vw_straight", 25, 500, Simplifier::Visvalingam}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
