// The geometry resolver: edges by signed identifier, edge ranges, faces as
// rings and as polygons, holes of holes and cycles of holes, the world record
// and its mapping, and the budget every resolution is charged to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "kzvdecode/kzvresolve.hpp"

namespace {

namespace kd = kzv::decode;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Pts = std::vector<kd::Point>;

// The box is 200 by 200 around the origin, which gives the mapping tests simple scales.
kd::Header header() {
  kd::Header h;
  h.point_size = 32;
  h.box_ll = {-100, -100};
  h.box_ur = {100, 100};
  return h;
}

// The edge identifier stays at its default, so the geometry can number edges only by the order in
// which they are added. The list must not be empty, since its first point becomes the start.
kd::Record edgeRecord(const Pts& pts) {
  kd::Record r;
  r.kind = kd::Kind::SetEdge;
  kd::SetEdge e;
  e.start = pts.front();
  e.points = pts;
  r.body = e;
  return r;
}

// The lists are taken as they are. They may name edges or faces that are undefined or come later,
// which several cases below rely on.
kd::Record faceRecord(std::vector<int32_t> edges, std::vector<uint32_t> holes) {
  kd::Record r;
  r.kind = kd::Kind::SetFace;
  kd::SetFace f;
  f.edges = std::move(edges);
  f.holes = std::move(holes);
  r.body = f;
  return r;
}

kd::Record extension(const std::string& parameter, const std::string& value) {
  kd::Record r;
  r.kind = kd::Kind::Extension;
  r.body = kd::Extension{parameter, value};
  return r;
}

// The tests need this record only to end the main stream, after which world records no longer
// count for the file.
kd::Record layer() {
  kd::Record r;
  r.kind = kd::Kind::Layer;
  r.body = kd::Layer{true, false, "L"};
  return r;
}

// A square from (x, y) with side s, as four one-segment edges counterclockwise.
Pts square(double x, double y, double s) { return {{x, y}, {x + s, y}, {x + s, y + s}, {x, y + s}, {x, y}}; }

// A drawing's definitions: edges 1.. and faces 0.. in the order given.
struct Defs {
  // Must stay in front of geo: members are built in the order of declaration, and geo takes the
  // budget in its constructor.
  kd::Budget budget{1u << 20};
  kd::Geometry geo{header(), budget};
  // Returns the object so that definitions can be chained; the order in the chain decides the
  // identifiers.
  Defs& edge(const Pts& p) {
    geo.add(edgeRecord(p));
    return *this;
  }
  Defs& face(std::vector<int32_t> edges, std::vector<uint32_t> holes = {}) {
    geo.add(faceRecord(std::move(edges), std::move(holes)));
    return *this;
  }
};

// ---------------------------------------------------------------------------
// Edges and ranges

struct EdgeCase {
  const char* name;
  int32_t id;
  Pts expected;
};
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class EdgeLookup : public ::testing::TestWithParam<EdgeCase> {};

// A negative identifier walks the same edge backwards. One that names no edge gives an empty list,
// not an error.
TEST_P(EdgeLookup, GivesTheVerticesOfASignedIdentifier) {
  Defs d;
  d.edge({{0, 0}, {1, 0}, {1, 1}}).edge({{5, 5}, {6, 6}});
  EXPECT_THAT(d.geo.edgePoints(GetParam().id), ElementsAreArray(GetParam().expected));
}

// Zero names no edge in either direction. The smallest int32_t has no positive counterpart, so a
// plain negation would overflow; it has to come out as undefined.
INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeLookup,
    ::testing::Values(EdgeCase{"forward", 1, {{0, 0}, {1, 0}, {1, 1}}},
                      EdgeCase{"reversed", -1, {{1, 1}, {1, 0}, {0, 0}}},
                      EdgeCase{"last", 2, {{5, 5}, {6, 6}}},
                      EdgeCase{"zero", 0, {}},
                      EdgeCase{"undefined", 3, {}},
                      EdgeCase{"undefined_reversed", -3, {}},
                      EdgeCase{"most_negative", std::numeric_limits<int32_t>::min(), {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RangeCase {
  const char* name;
  int32_t first, last;
  std::vector<int32_t> expected;
};
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class EdgeRange : public ::testing::TestWithParam<RangeCase> {};

// With three edges defined, the identifiers that count are -3 to -1 and 1 to 3. The result is in
// ascending order, whichever operand is larger.
TEST_P(EdgeRange, CoversTheDefinedIdentifiersBetweenItsOperands) {
  Defs d;
  d.edge({{0, 0}, {1, 0}}).edge({{1, 0}, {2, 0}}).edge({{2, 0}, {3, 0}});
  EXPECT_EQ(d.geo.rangeEdges(GetParam().first, GetParam().last), GetParam().expected);
}

// Zero is left out where a range crosses it, so -2 to 1 gives -2, -1, 1. Ranges are cut to the
// defined edges, so 2 to 1000000 gives 2, 3. The int32_t extremes need bounds that are worked out
// without overflow.
INSTANTIATE_TEST_SUITE_P(
    Cases, EdgeRange,
    ::testing::Values(RangeCase{"ascending", 1, 3, {1, 2, 3}},
                      RangeCase{"descending_is_the_same", 3, 1, {1, 2, 3}},
                      RangeCase{"one", 2, 2, {2}},
                      RangeCase{"reversed", -1, -3, {-3, -2, -1}},
                      RangeCase{"both_signs", -2, 1, {-2, -1, 1}},
                      RangeCase{"both_signs_descending", 2, -1, {-1, 1, 2}},
                      RangeCase{"zero_alone", 0, 0, {}},
                      RangeCase{"zero_to_one", 0, 1, {1}},
                      RangeCase{"past_the_defined", 2, 1000000, {2, 3}},
                      RangeCase{"none_defined", 4, 9, {}},
                      RangeCase{"widest", -0x200000, 0x1FFFFF, {-3, -2, -1, 1, 2, 3}},
                      RangeCase{"int32_extremes", std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::max(), {-3, -2, -1, 1, 2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Faces

struct Ring {
  // 0 for a ring of the face itself and one more for each step down into a hole.
  unsigned depth;
  Pts points;
};

struct FaceCase {
  const char* name;
  std::function<void(Defs&)> define;
  uint32_t face;
  std::vector<Ring> rings;
};
void PrintTo(const FaceCase& c, std::ostream* os) { *os << c.name; }

class FaceRings : public ::testing::TestWithParam<FaceCase> {};

TEST_P(FaceRings, JoinEdgesAndNestHoles) {
  Defs d;
  GetParam().define(d);
  // The order of the rings is part of the result: a face's own rings come before those of its
  // holes.
  const std::vector<kd::FaceRing> rings = d.geo.faceRings(GetParam().face);
  // A wrong count ends the test here, because the loop indexes both lists with the same i.
  ASSERT_EQ(rings.size(), GetParam().rings.size());
  for (size_t i = 0; i < rings.size(); ++i) {
    EXPECT_EQ(rings[i].depth, GetParam().rings[i].depth) << "ring " << i;
    EXPECT_THAT(rings[i].points, ElementsAreArray(GetParam().rings[i].points)) << "ring " << i;
  }
}

const Pts kSquare = square(0, 0, 10);

// In joined_edges, edge 1 ends at (10, 10), where the reversed edge 2 starts. The shared vertex is
// kept once, so two edges of three vertices give a ring of five. The guard against cycles covers
// only the faces on the way down: a face that is its own hole is dropped, but a hole listed twice
// by its parent appears twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaceRings,
    ::testing::Values(
        // Two edges, the second used reversed, close one ring.
        FaceCase{"joined_edges",
                 [](Defs& d) { d.edge({{0, 0}, {10, 0}, {10, 10}}).edge({{0, 0}, {0, 10}, {10, 10}}).face({1, -2}); },
                 0,
                 {{0, {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}}}},
        // An edge that does not start where the ring ends begins a new ring.
        FaceCase{"two_rings",
                 [](Defs& d) { d.edge(square(0, 0, 1)).edge(square(5, 5, 1)).face({1, 2}); },
                 0,
                 {{0, square(0, 0, 1)}, {0, square(5, 5, 1)}}},
        FaceCase{"undefined_and_zero_edges_are_skipped",
                 [](Defs& d) { d.edge(square(0, 0, 1)).face({7, 0, 1, -9}); },
                 0,
                 {{0, square(0, 0, 1)}}},
        FaceCase{"undefined_face", [](Defs& d) { d.edge(square(0, 0, 1)).face({1}); }, 3, {}},
        // Face 2 has hole 1, which has hole 0: the hole's hole is filled again.
        FaceCase{"hole_of_a_hole",
                 [](Defs& d) {
                   // Edge n becomes the ring of face n - 1, from the innermost square outwards.
                   d.edge(square(4, 4, 2)).edge(square(2, 2, 6)).edge(square(0, 0, 10));
                   d.face({1}).face({2}, {0}).face({3}, {1});
                 },
                 2,
                 {{0, square(0, 0, 10)}, {1, square(2, 2, 6)}, {2, square(4, 4, 2)}}},
        // Faces that are each other's holes: each is resolved once on the way down.
        FaceCase{"cycle_of_holes",
                 [](Defs& d) { d.edge(square(0, 0, 10)).edge(square(2, 2, 2)).face({1}, {1}).face({2}, {0}); },
                 0,
                 {{0, square(0, 0, 10)}, {1, square(2, 2, 2)}}},
        FaceCase{"its_own_hole", [](Defs& d) { d.edge(square(0, 0, 10)).face({1}, {0, 0}); }, 0,
                 {{0, square(0, 0, 10)}}},
        // The same hole twice is two rings: the even-odd rule cancels them.
        FaceCase{"a_hole_twice",
                 [](Defs& d) { d.edge(square(2, 2, 2)).edge(square(0, 0, 10)).face({1}).face({2}, {0, 0}); },
                 1,
                 {{0, square(0, 0, 10)}, {1, square(2, 2, 2)}, {1, square(2, 2, 2)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Chains 100 faces, each the hole of the next. Going too deep is not an error: the rings down to
// the limit are kept and the rest is left out. Depths start at 0, hence one ring more than the
// limit. The chain can give 100 rings, so the test needs a limit of at most 99.
TEST(FaceDepth, HolesNestAtMostTheDeepestDepth) {
  Defs d;
  d.edge(square(0, 0, 1)).face({1});
  for (uint32_t f = 1; f < 100; ++f) d.face({1}, {f - 1});
  const std::vector<kd::FaceRing> rings = d.geo.faceRings(99);
  ASSERT_EQ(rings.size(), kd::kMaxHoleDepth + 1);
  EXPECT_EQ(rings.back().depth, kd::kMaxHoleDepth);
}

// Each ring of a hole is assigned to the ring of its parent face that holds it.
TEST(FacePolygons, HolesGoIntoTheOuterRingThatHoldsThem) {
  Defs d;
  d.edge(square(0, 0, 10)).edge(square(20, 0, 10)).edge(square(22, 2, 2)).edge(square(24, 24, 2));
  d.edge(square(40, 40, 10)).edge(square(42, 42, 6)).edge(square(44, 44, 2));
  d.edge({{60, 60}, {61, 61}, {60, 60}});  // degenerate
  // Edge 8 goes out and back without enclosing an area and gives no polygon. Hole 0 spans 22 to 24
  // in x and lies in the second square, while hole 1 starts at y = 24, above both squares, which
  // end at y = 10.
  d.face({3}).face({4}).face({1, 2, 8}, {0, 1});  // face 2: two squares; holes inside and outside them
  d.face({7}).face({6}, {3}).face({5}, {4});      // face 5: hole 4 with its own hole 3
  const std::vector<kd::Polygon> two = d.geo.facePolygons(2);
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0].outer, square(0, 0, 10));
  EXPECT_TRUE(two[0].holes.empty());
  EXPECT_EQ(two[1].outer, square(20, 0, 10));
  EXPECT_THAT(two[1].holes, ElementsAre(square(22, 2, 2)));
  EXPECT_EQ(two[2].outer, square(24, 24, 2));  // a hole outside its face is filled
  const std::vector<kd::Polygon> nested = d.geo.facePolygons(5);
  // The square at (44, 44) is a hole in the hole at (42, 42), so it is filled again and becomes
  // the outer ring of a second polygon.
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[0].outer, square(40, 40, 10));
  EXPECT_THAT(nested[0].holes, ElementsAre(square(42, 42, 6)));
  EXPECT_EQ(nested[1].outer, square(44, 44, 2));
  EXPECT_TRUE(nested[1].holes.empty());
}

// A hole that touches its face's ring at a vertex still lies inside it, and
// rings come back closed without repeated vertices.
TEST(FacePolygons, TouchingHolesAndRepeatedVerticesAreHandled) {
  Defs d;
  // The vertex (10, 0) is given twice and must come back once. The hole starts on the corner (0,
  // 0) of the square, so this vertex alone cannot tell whether the hole lies inside.
  d.edge({{0, 0}, {10, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}).edge({{0, 0}, {4, 2}, {2, 4}, {0, 0}});
  d.face({2}).face({1}, {0});
  const std::vector<kd::Polygon> p = d.geo.facePolygons(1);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].outer, square(0, 0, 10));
  EXPECT_THAT(p[0].holes, ElementsAre(Pts{{0, 0}, {4, 2}, {2, 4}, {0, 0}}));
}

TEST(FaceBudget, ResolvingIsChargedAndRefusedPastTheBudget) {
  // Each face from 1 on names the one before it twice, so the rings double with every step while
  // the definitions stay few. The charge therefore has to fall due during the walk; counting the
  // finished rings would come too late.
  kd::Budget budget(200);
  kd::Geometry geo(header(), budget);
  geo.add(edgeRecord(square(0, 0, 1)));
  geo.add(faceRecord({1, 1, 1, 1}, {}));
  for (uint32_t f = 1; f <= 40; ++f) geo.add(faceRecord({}, {f - 1, f - 1}));  // 2^40 rings
  EXPECT_THROW(geo.faceRings(40), kd::DecodeError);
  EXPECT_THROW(geo.edgePoints(1), kd::DecodeError);  // the budget stays spent
}

// ---------------------------------------------------------------------------
// The world record

struct WorldCase {
  const char* name;
  const char* value;
  std::optional<kd::WorldWindow> expected;
};
void PrintTo(const WorldCase& c, std::ostream* os) { *os << c.name; }

class WorldRecord : public ::testing::TestWithParam<WorldCase> {};

// A text that cannot be used gives an empty optional rather than an exception, so one comparison
// serves both outcomes.
TEST_P(WorldRecord, IsParsedStrictly) { EXPECT_EQ(kd::parseWorld(GetParam().value), GetParam().expected); }

// A usable text has exactly four finite decimal numbers with single spaces between them and
// nothing around them. Each minimum must be below its maximum: 2.5 and 2.5000000000000004 are
// neighbouring doubles and still pass, while 5 and 5 do not. The difference must be finite too,
// and 1e308 - (-1e308) overflows a double.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorldRecord,
    ::testing::Values(
        WorldCase{"integers", "0 10 -5 20", kd::WorldWindow{0, 10, -5, 20}},
        WorldCase{"as_printf_writes_them", "-0.10000000000000001 1e+30 2.5 2.5000000000000004",
                  kd::WorldWindow{-0.1, 1e30, 2.5, 2.5000000000000004}},
        WorldCase{"three_numbers", "0 10 0", std::nullopt}, WorldCase{"five_numbers", "0 1 0 1 0", std::nullopt},
        WorldCase{"trailing_space", "0 10 0 20 ", std::nullopt},
        WorldCase{"leading_space", " 0 10 0 20", std::nullopt},
        WorldCase{"double_space", "0  10 0 20", std::nullopt}, WorldCase{"tab", "0\t10 0 20", std::nullopt},
        WorldCase{"plus_sign", "+0 10 0 20", std::nullopt}, WorldCase{"hexadecimal", "0x0 10 0 20", std::nullopt},
        WorldCase{"decimal_comma", "0,5 10 0 20", std::nullopt},
        WorldCase{"trailing_text", "0 10 0 20m", std::nullopt}, WorldCase{"nan", "nan 10 0 20", std::nullopt},
        WorldCase{"infinity", "0 inf 0 20", std::nullopt}, WorldCase{"out_of_range", "0 1e999 0 20", std::nullopt},
        WorldCase{"empty_width", "5 5 0 20", std::nullopt}, WorldCase{"reversed", "10 0 0 20", std::nullopt},
        WorldCase{"width_overflows", "-1e308 1e308 0 1", std::nullopt}, WorldCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WorldMapping, MapsTheBoxOntoTheWindow) {
  // The window lists the x range, then the y range. The scales are 2000 / 200 = 10 in x and 100 /
  // 200 = 0.5 in y.
  const auto m = kd::WorldMapping::of(header(), {1000, 3000, -50, 50});
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->georeferenced());
  EXPECT_EQ(m->toWorld({-100, -100}), (kd::Point{1000, -50}));
  EXPECT_EQ(m->toWorld({100, 100}), (kd::Point{3000, 50}));
  // 1000 + 100 * 10 = 2000 and -50 + 100 * 0.5 = 0.
  EXPECT_EQ(m->toWorld({0, 0}), (kd::Point{2000, 0}));
  // An extent takes the scales but not the origin of the window.
  EXPECT_EQ(m->extentToWorld({2, 2}), (kd::Point{20, 1}));
  // A length has no direction, so one scale has to serve; it is that of x, since y would give 1.5.
  EXPECT_EQ(m->lengthToWorld(3), 30);
  // A default mapping returns coordinates unchanged, so drawings without a world record can go
  // through the same calls.
  const kd::WorldMapping identity;
  EXPECT_FALSE(identity.georeferenced());
  EXPECT_EQ(identity.toWorld({7, -8}), (kd::Point{7, -8}));
  EXPECT_EQ(identity.lengthToWorld(3), 3);
  kd::Header flat = header();
  // With no height the scale in y would need a division by zero, so no mapping is made.
  flat.box_ur.y = flat.box_ll.y;
  EXPECT_FALSE(kd::WorldMapping::of(flat, {0, 1, 0, 1}));
  // 5e-324 is the smallest positive double. Divided by the box width of 200 it rounds to 0, which
  // would put every x on one value.
  EXPECT_FALSE(kd::WorldMapping::of(header(), {0, 5e-324, 0, 1}));  // a scale of 0
}

// The first usable world record of the main stream maps the file; one that
// cannot be used is kept for a message; records in layers are not the file's.
TEST(WorldMapping, ComesFromTheFirstUsableRecordBeforeTheLayers) {
  kd::Budget budget(1000);
  kd::Geometry geo(header(), budget);
  geo.add(extension(std::string(kd::kCrsParameter), "EPSG:4326"));
  // Three numbers are not a window. The record is refused, but a later one can still map the file.
  geo.add(extension(std::string(kd::kWorldParameter), "0 1 2"));
  EXPECT_FALSE(geo.world().georeferenced());
  geo.add(extension(std::string(kd::kWorldParameter), "0 200 0 20"));
  // This one is usable as well, but it comes second and must not replace the first.
  geo.add(extension(std::string(kd::kWorldParameter), "0 2 0 2"));
  geo.add(layer());
  geo.add(extension(std::string(kd::kWorldParameter), "0 4 0 4"));
  EXPECT_TRUE(geo.world().georeferenced());
  EXPECT_EQ(geo.world().window(), (kd::WorldWindow{0, 200, 0, 20}));
  // The refused text is still there after a usable record has been found.
  EXPECT_EQ(geo.rejectedWorld(), "0 1 2");
}

}  // namespace
