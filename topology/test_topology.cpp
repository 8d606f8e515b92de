// The file grid against what the library writes, and the edge builder on the
// shapes that real polygon layers are made of.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kzvdecode/kzvdecode.hpp"
#include "kzvtopology.hpp"
#include "kzvwriter.h"

namespace {

using kzv::topology::Builder;
using kzv::topology::Grid;
using kzv::topology::Point;
using kzv::topology::Topology;
using kzv::topology::Window;
using Ring = std::vector<Point>;

std::string tmpPath(const std::string& name) {
  const char* dir = std::getenv("KZV_TEST_TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/" + name;
}

// ---------------------------------------------------------------------------
// Grid: the same positions as the library's own mapping and rounding.

struct GridCase {
  const char* name;
  Window world;
  int32_t wres, hres;
  bool raw;
};
// The case's name in the test output, not its bytes.
void PrintTo(const GridCase& c, std::ostream* os) { *os << c.name; }

class GridMatchesLibrary : public ::testing::TestWithParam<GridCase> {};

TEST_P(GridMatchesLibrary, PolylineVerticesLandOnTheSameFilePositions) {
  const GridCase& c = GetParam();
  const Grid grid(c.world, c.wres, c.hres, c.raw);
  KZV_FileOptions* opt = KZV_newFileOptions();
  KZV_setWorldFileOption(opt, c.world.xmin, c.world.xmax, c.world.ymin, c.world.ymax);
  KZV_setResolutionFileOption(opt, c.wres, c.hres);
  KZV_setQuantizationFileOption(opt, c.raw ? 0 : 1);
  KZV_setCompressionFileOption(opt, 0);
  const std::string path = tmpPath(std::string("grid_") + c.name + ".kzv");
  KZV_File* fl = KZV_create(path.c_str(), opt);
  KZV_deleteFileOptions(opt);
  ASSERT_NE(fl, nullptr);
  ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 0), 0);

  std::mt19937_64 rng(14);
  std::uniform_real_distribution<double> ux(c.world.xmin, c.world.xmax), uy(c.world.ymin, c.world.ymax);
  std::vector<Point> given;
  for (int i = 0; i < 200; ++i) given.push_back({ux(rng), uy(rng)});
  // Halfway cases and the corners of the window.
  given.push_back({c.world.xmin, c.world.ymin});
  given.push_back({c.world.xmax, c.world.ymax});
  const Point half = grid.toWorld(grid.box().xmin + 2.5, grid.box().ymin + 0.5);
  given.push_back(half);
  std::vector<Point> expected;
  ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, given[0].x, given[0].y), 0);
  expected.push_back(grid.toFile(given[0].x, given[0].y));
  for (size_t i = 1; i < given.size(); ++i) {
    const Point f = grid.toFile(given[i].x, given[i].y);
    if (KZV_vertex(fl, given[i].x, given[i].y) == 0) {
      expected.push_back(f);
    } else {
      EXPECT_EQ(f, expected.back()) << "only a repeat may be dropped";
    }
  }
  ASSERT_EQ(KZV_end(fl), 0);
  ASSERT_EQ(KZV_close(fl), 0);

  const auto drawing = kzv::decode::decodeFile(path, {.strict = true});
  EXPECT_EQ(drawing.header.box_ll, (kzv::decode::Point{grid.box().xmin, grid.box().ymin}));
  EXPECT_EQ(drawing.header.box_ur, (kzv::decode::Point{grid.box().xmax, grid.box().ymax}));
  const kzv::decode::Path* path_rec = nullptr;
  for (const auto& r : drawing.records)
    if (r.kind == kzv::decode::Kind::Polyline) path_rec = &r.as<kzv::decode::Path>();
  ASSERT_NE(path_rec, nullptr);
  ASSERT_EQ(path_rec->points.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    if (c.raw) {
      // Raw positions are single floats here, summed by the reader.
      EXPECT_NEAR(path_rec->points[i].x, expected[i].x, 1e-5) << i;
      EXPECT_NEAR(path_rec->points[i].y, expected[i].y, 1e-5) << i;
    } else {
      EXPECT_EQ(path_rec->points[i].x, expected[i].x) << i;
      EXPECT_EQ(path_rec->points[i].y, expected[i].y) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, GridMatchesLibrary,
    ::testing::Values(GridCase{"square", {-100, 100, -100, 100}, 4096, 4096, false},
                      GridCase{"wide", {0, 200, 0, 100}, 4096, 4096, false},
                      GridCase{"tall_odd", {5.5, 6.25, 40, 47}, 1001, 777, false},
                      GridCase{"nearly_square", {-100, 100, -100, 100.0001}, 4096, 4096, false},
                      GridCase{"degrees", {-180, 180, -90, 90}, 65536, 65536, false},
                      // Scales below 1 that agree to 0.001 but not relative to
                      // themselves: the window is still corrected.
                      GridCase{"metres", {0, 40960, 0, 40755}, 4096, 4096, false},
                      GridCase{"raw", {10, 30, 0, 5}, 4096, 4096, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Grid, AspectCorrectionWidensTheNarrowAxis) {
  const Grid g({0, 200, 0, 100}, 4096, 4096, false);
  EXPECT_DOUBLE_EQ(g.scale(), 20.48);
  EXPECT_DOUBLE_EQ(g.world().ymin, -50);
  EXPECT_DOUBLE_EQ(g.world().ymax, 150);
  EXPECT_EQ(g.toFile(0, -50), (Point{-2048, -2048}));
}

TEST(Grid, RoundsHalfUp) {
  EXPECT_EQ(kzv::topology::roundHalfUp(2.5), 3);
  EXPECT_EQ(kzv::topology::roundHalfUp(-2.5), -2);
  EXPECT_EQ(kzv::topology::roundHalfUp(-2.6), -3);
  EXPECT_EQ(kzv::topology::roundHalfUp(7.0), 7);
}

TEST(Grid, RejectsEmptyOrNonFiniteWindows) {
  EXPECT_THROW(Grid({1, 1, 0, 5}, 10, 10, false), std::invalid_argument);
  EXPECT_THROW(Grid({0, 1, 0, std::numeric_limits<double>::infinity()}, 10, 10, false), std::invalid_argument);
  EXPECT_THROW(Grid({0, 1, 0, 1}, 0, 10, false), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Builder

Ring rotate(Ring r, size_t k) {
  std::rotate(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(k % r.size()), r.end());
  return r;
}
Ring reverse(Ring r) {
  std::reverse(r.begin(), r.end());
  return r;
}

// The vertices of ring i as its edges give them, without the closing vertex.
std::vector<Point> walk(const Topology& t, size_t i) {
  std::vector<Point> out;
  for (int32_t s : t.ring(i)) {
    const auto e = t.edge(static_cast<size_t>(std::abs(s) - 1));
    std::vector<uint32_t> vs(e.begin(), e.end());
    if (s < 0) std::reverse(vs.begin(), vs.end());
    if (!out.empty()) {
      EXPECT_EQ(out.back(), t.points[vs.front()]) << "edges of a ring must join";
    }
    for (size_t k = out.empty() ? 0 : 1; k < vs.size(); ++k) out.push_back(t.points[vs[k]]);
  }
  if (!out.empty()) {
    EXPECT_EQ(out.front(), out.back()) << "a ring must close";
    out.pop_back();
  }
  return out;
}

// True when a and b are the same cycle in the same direction.
bool sameCycle(const Ring& a, const Ring& b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  for (size_t k = 0; k < b.size(); ++k)
    if (rotate(b, k) == a) return true;
  return false;
}

using Segment = std::pair<std::pair<double, double>, std::pair<double, double>>;
Segment segmentOf(const Point& a, const Point& b) {
  auto pa = std::make_pair(a.x, a.y), pb = std::make_pair(b.x, b.y);
  return pa < pb ? Segment{pa, pb} : Segment{pb, pa};
}

void checkInvariants(const Topology& t, const std::vector<Ring>& rings) {
  ASSERT_EQ(t.ringCount(), rings.size());
  // Every ring is given back as it came (closing vertex and repeats aside).
  for (size_t i = 0; i < rings.size(); ++i) {
    Ring clean;
    for (const Point& p : rings[i])
      if (clean.empty() || !(clean.back() == p)) clean.push_back(p);
    while (clean.size() > 1 && clean.back() == clean.front()) clean.pop_back();
    if (clean.size() < 3) clean.clear();  // no area, no edges
    EXPECT_TRUE(sameCycle(walk(t, i), clean)) << "ring " << i;
  }
  // No boundary segment is in two edges, or twice in one.
  std::set<Segment> seen;
  for (size_t e = 0; e < t.edgeCount(); ++e) {
    const auto vs = t.edge(e);
    ASSERT_GE(vs.size(), 2u);
    for (size_t k = 0; k + 1 < vs.size(); ++k)
      EXPECT_TRUE(seen.insert(segmentOf(t.points[vs[k]], t.points[vs[k + 1]])).second)
          << "segment written twice, edge " << e + 1;
  }
  // Every edge is used.
  std::set<int32_t> used;
  for (int32_t s : t.ring_edges) used.insert(std::abs(s));
  EXPECT_EQ(used.size(), t.edgeCount());
}

struct TopoCase {
  const char* name;
  std::vector<Ring> rings;
  size_t edges;
  // Rings that share one edge, used forwards by one and reversed by the other
  // when the rings run in opposite directions.
  std::vector<std::pair<size_t, size_t>> sharing;
};
void PrintTo(const TopoCase& c, std::ostream* os) { *os << c.name; }

const Ring kSquareA{{0, 0}, {2, 0}, {2, 2}, {0, 2}};
const Ring kSquareB{{2, 0}, {4, 0}, {4, 2}, {2, 2}};
const Ring kLake{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
const Ring kHole{{3, 3}, {3, 6}, {6, 6}, {6, 3}};

std::vector<TopoCase> topoCases() {
  return {
      {"two_squares_sharing_a_side", {kSquareA, kSquareB}, 3, {{0, 1}}},
      {"closing_vertex_repeated", {{{0, 0}, {2, 0}, {2, 2}, {0, 2}, {0, 0}}, kSquareB}, 3, {{0, 1}}},
      {"neighbour_starts_elsewhere", {kSquareA, rotate(kSquareB, 2)}, 3, {{0, 1}}},
      {"neighbour_runs_the_other_way", {kSquareA, reverse(rotate(kSquareB, 1))}, 3, {{0, 1}}},
      {"three_meet_at_a_point",
       {kSquareA, {{-2, 0}, {0, 0}, {0, 2}, {-2, 2}}, {{-2, -2}, {2, -2}, {2, 0}, {0, 0}, {-2, 0}}},
       6,
       {{0, 1}, {0, 2}, {1, 2}}},
      {"polygon_with_a_hole", {kLake, kHole}, 2, {}},
      {"island_in_a_lake", {kLake, kHole, rotate(reverse(kHole), 3)}, 2, {{1, 2}}},
      {"multipolygon_parts", {kSquareA, {{10, 10}, {12, 10}, {12, 12}}}, 2, {}},
      {"ring_touching_itself", {{{0, 0}, {2, 2}, {4, 0}, {4, 4}, {2, 2}, {0, 4}}}, 2, {}},
      {"shared_side_with_a_vertex_between",
       {{{0, 0}, {4, 0}, {4, 2}, {2, 2}, {0, 2}}, {{0, 2}, {2, 2}, {2, 4}, {0, 4}}, {{2, 2}, {4, 2}, {4, 4}, {2, 4}}},
       6,
       {{0, 1}, {0, 2}, {1, 2}}},
      {"same_polygon_twice", {kSquareA, rotate(kSquareA, 1)}, 1, {{0, 1}}},
      {"degenerate_ring_has_no_edges", {{{0, 0}, {1, 1}, {0, 0}}, kSquareA}, 1, {}},
  };
}

class BuilderCases : public ::testing::TestWithParam<TopoCase> {};

TEST_P(BuilderCases, EdgesAreSharedAndRingsRebuild) {
  const TopoCase& c = GetParam();
  Builder b;
  for (const Ring& r : c.rings) b.addRing(r);
  const Topology t = b.build();
  checkInvariants(t, c.rings);
  EXPECT_EQ(t.edgeCount(), c.edges);
  for (auto [i, j] : c.sharing) {
    std::set<int32_t> ei, ej;
    for (int32_t s : t.ring(i)) ei.insert(std::abs(s));
    for (int32_t s : t.ring(j)) ej.insert(std::abs(s));
    std::vector<int32_t> common;
    std::set_intersection(ei.begin(), ei.end(), ej.begin(), ej.end(), std::back_inserter(common));
    EXPECT_FALSE(common.empty()) << "rings " << i << " and " << j << " share no edge";
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BuilderCases, ::testing::ValuesIn(topoCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Builder, OppositeNeighboursUseTheSharedSideForwardsAndReversed) {
  Builder b;
  b.addRing(kSquareA);  // both counter-clockwise
  b.addRing(kSquareB);
  const Topology t = b.build();
  std::map<int32_t, int> sign;
  for (size_t r = 0; r < 2; ++r)
    for (int32_t s : t.ring(r)) sign[std::abs(s)] += s > 0 ? 1 : -1;
  int shared = 0;
  for (auto [e, v] : sign) {
    if (t.edge(static_cast<size_t>(e - 1)).size() == 2) {
      EXPECT_EQ(v, 0) << "the shared side is used once each way";
      ++shared;
    }
  }
  EXPECT_EQ(shared, 1);
}

TEST(Builder, StartVertexAndDirectionNeverSplitABorder) {
  // A grid of 4 x 4 squares, each ring rotated and reversed differently.
  std::vector<Ring> rings;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const double x = i * 3.0, y = j * 3.0;
      Ring r{{x, y}, {x + 3, y}, {x + 3, y + 3}, {x, y + 3}};
      r = rotate(r, static_cast<size_t>(i + j));
      if ((i * 7 + j) % 3 == 0) r = reverse(r);
      rings.push_back(r);
    }
  Builder b;
  for (const Ring& r : rings) b.addRing(r);
  const Topology t = b.build();
  checkInvariants(t, rings);
  // 5 rows and 5 columns of 4 sides each: every side once.
  size_t boundary_segments = 0;
  for (size_t e = 0; e < t.edgeCount(); ++e) boundary_segments += t.edge(e).size() - 1;
  EXPECT_EQ(boundary_segments, 40u);
  // Interior sides are one edge each; the outer border is cut only at the
  // 12 junctions on it.
  EXPECT_EQ(t.edgeCount(), 24u + 12u);
}

TEST(Builder, EmptyBuilderGivesNothing) {
  Builder b;
  const Topology t = b.build();
  EXPECT_EQ(t.edgeCount(), 0u);
  EXPECT_EQ(t.ringCount(), 0u);
}

TEST(Builder, CanBeReusedAfterBuild) {
  Builder b;
  b.addRing(kSquareA);
  (void)b.build();
  b.addRing(kSquareB);
  const Topology t = b.build();
  checkInvariants(t, {kSquareB});
  EXPECT_EQ(t.edgeCount(), 1u);
}

}  // namespace
