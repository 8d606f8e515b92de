// The KZV driver in-process: GDAL's own translation (what ogr2ogr runs) from
// small GeoJSON, GeoPackage and Shapefile inputs made here, the files checked
// with the independent decoder and read back through the driver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gdal_utils.h"
#include "kzvdecode/kzvdecode.hpp"
#include "kzvwriter.h"
#include "ogr_kzv_test_util.h"
#include "ogrkzv.h"
#include "tsan_gdal.h"

namespace {

using namespace kzv_test;

// Puts the KZV output format ahead of the extra arguments and hands over to translate(), so the
// result is also false when closing the output raised a failure, not just when the translation
// itself returned nothing.
bool toKzv(const std::string& dst, const std::string& src, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-f", "KZV"};
  args.insert(args.end(), extra.begin(), extra.end());
  return translate(dst, src, args);
}

using Seg = std::pair<std::pair<double, double>, std::pair<double, double>>;

// Every boundary segment of the file's edges, checked to be in one edge only.
size_t checkEdgesDisjoint(const kd::Drawing& d) {
  // One set spans the whole file, so a segment that comes up twice fails whether it repeats in two
  // edges or within a single one.
  std::set<Seg> seen;
  for (const auto& e : recordsOf<kd::SetEdge>(d, kd::Kind::SetEdge)) {
    for (size_t k = 0; k + 1 < e.points.size(); ++k) {
      auto a = std::make_pair(e.points[k].x, e.points[k].y), b = std::make_pair(e.points[k + 1].x, e.points[k + 1].y);
      // The smaller end goes first, so direction does not matter: (2,0)-(2,2) and (2,2)-(2,0) give
      // the same key and the second insert returns false. Coordinates are compared exactly,
      // without a tolerance.
      EXPECT_TRUE(seen.insert(a < b ? Seg{a, b} : Seg{b, a}).second) << "segment in two edges, edge " << e.edge_id;
    }
  }
  return seen.size();
}

// Half a cell of the file's grid, in world units (with a hair of slack).
double halfCell(const kd::Drawing& d) {
  // Despite its name this is the width of the drawing's box in file units, that is, the number of
  // grid steps across it.
  const double cell = d.header.box_ur.x - d.header.box_ll.x;
  std::string world;
  for (const auto& e : recordsOf<kd::Extension>(d, kd::Kind::Extension))
    if (e.parameter == "world") world = e.value;
  // The zeros stay in place when the extension cannot be parsed. The failed check below does not
  // end the test, and the result is then 0, which lets the vertex comparisons accept exact matches
  // only.
  double wx0 = 0, wx1 = 0, wy0 = 0, wy1 = 0;
  // The extension stores both x limits and then both y limits, unlike the WORLD creation option,
  // which is given as x, y, x, y.
  EXPECT_EQ(std::sscanf(world.c_str(), "%lf %lf %lf %lf", &wx0, &wx1, &wy0, &wy1), 4) << "world: " << world;
  // A world 10 wide on a box 1000 units wide has cells of 0.01, so this gives 0.005. Rounding to
  // the grid moves a coordinate by at most that much, and the factor absorbs floating-point error
  // at the limit. The x scale is applied to y as well, so both axes must share one scale.
  return (wx1 - wx0) / cell * 0.5 * (1 + 1e-9);
}

// The vertices of every ring of a polygon or multipolygon, closing ones left out.
std::vector<std::pair<double, double>> ringVertices(const OGRGeometry& g) {
  std::vector<std::pair<double, double>> out;
  auto ring = [&](const OGRLinearRing* r) {
    // The ring pointer is null for a polygon without an exterior ring, which then adds nothing.
    // Stopping one point early drops the closing vertex, so a ring that starts at another corner
    // still yields the same set of vertices.
    for (int k = 0; r && k + 1 < r->getNumPoints(); ++k) out.emplace_back(r->getX(k), r->getY(k));
  };
  auto polygon = [&](const OGRPolygon* p) {
    ring(p->getExteriorRing());
    for (int i = 0; i < p->getNumInteriorRings(); ++i) ring(p->getInteriorRing(i));
  };
  // Flattening removes the Z and M variants of the type, so a 3D multipolygon takes this branch
  // too. Anything else is cast to a polygon, so callers must pass one of these two kinds.
  if (wkbFlatten(g.getGeometryType()) == wkbMultiPolygon) {
    for (const OGRPolygon* p : *g.toMultiPolygon()) polygon(p);
  } else {
    polygon(g.toPolygon());
  }
  return out;
}

// Every vertex of `a` has one of `b` within `half` in x and y.
void expectVerticesNear(const std::vector<std::pair<double, double>>& a,
                        const std::vector<std::pair<double, double>>& b, double half, const std::string& what) {
  for (size_t k = 0; k < a.size(); ++k) {
    // The search ignores order, start point and direction, which may differ after a trip through
    // the file. It shows only that a is covered by b, so callers that need equality run it both
    // ways and compare the counts too.
    const bool found = std::any_of(b.begin(), b.end(), [&](const auto& q) {
      return std::fabs(a[k].first - q.first) <= half && std::fabs(a[k].second - q.second) <= half;
    });
    EXPECT_TRUE(found) << what << " vertex " << k << " (" << a[k].first << ", " << a[k].second << ")";
  }
}

// The features are pasted in as they are, so the caller separates them with commas; an empty
// string gives an empty collection. The crs argument is the tail of an OGC URN, hence the double
// colon in the default.
std::string featureCollection(const std::string& features, const char* crs = "EPSG::4326") {
  return std::string(R"({"type":"FeatureCollection","crs":{"type":"name","properties":{"name":"urn:ogc:def:crs:)") +
         crs + R"("}},"features":[)" + features + "]}";
}
// Neither name nor coords is escaped: a quote or backslash in the name would break the JSON, and
// coords must already have the nesting depth that the type calls for.
std::string polygonFeature(const std::string& name, const std::string& coords, const char* type = "Polygon") {
  return R"({"type":"Feature","properties":{"name":")" + name + R"("},"geometry":{"type":")" + type +
         R"(","coordinates":)" + coords + "}}";
}

// ---------------------------------------------------------------------------
// Topology through the driver.

struct TopoCase {
  // Also becomes part of the GoogleTest name, so it must be unique among the cases and hold only
  // letters, digits and underscores.
  const char* name;
  std::vector<std::pair<std::string, std::string>> polygons;  // name, coordinates (Polygon or MultiPolygon)
  // The expected counts of records in the file. An edge runs between points where the neighbours
  // change: two squares side by side have the shared side, the rest of A and the rest of B, so 3
  // edges and 2 faces.
  size_t edges, faces;
};
// The case's name in the test output, not its bytes.
void PrintTo(const TopoCase& c, std::ostream* os) { *os << c.name; }

// The expected counts follow from the shapes. Where three squares meet at (0,0) there are three
// shared sides and three outer runs, so 6 edges. A hole takes a face of its own, so the lake alone
// needs 2 faces and the island adds a third without adding an edge. The ring that touches itself
// at (2,2) splits there into two loops but remains one face.
std::vector<TopoCase> topoCases() {
  const std::string a = "[[[0,0],[2,0],[2,2],[0,2],[0,0]]]";
  const std::string b = "[[[2,0],[4,0],[4,2],[2,2],[2,0]]]";
  // The same square as b, but starting at (4,2) and running clockwise, so its shared side is
  // matched only if neither the start point nor the direction matters.
  const std::string b_rotated_cw = "[[[4,2],[4,0],[2,0],[2,2],[4,2]]]";
  const std::string lake = "[[[0,0],[10,0],[10,10],[0,10],[0,0]],[[3,3],[3,6],[6,6],[6,3],[3,3]]]";
  // Traces the lake's hole from another corner and in the opposite direction, so the two rings
  // must be recognised as the same edge.
  const std::string island = "[[[6,6],[3,6],[3,3],[6,3],[6,6]]]";
  return {
      {"two_squares", {{"A", a}, {"B", b}}, 3, 2},
      {"neighbour_other_start_and_direction", {{"A", a}, {"B", b_rotated_cw}}, 3, 2},
      {"three_meet_at_a_point",
       {{"A", a}, {"B", "[[[-2,0],[0,0],[0,2],[-2,2],[-2,0]]]"}, {"C", "[[[-2,-2],[2,-2],[2,0],[0,0],[-2,0],[-2,-2]]]"}},
       6, 3},
      {"hole", {{"L", lake}}, 2, 2},
      {"island_in_a_lake", {{"L", lake}, {"I", island}}, 2, 3},
      {"multipolygon", {{"M", "[" + a + ",[[[5,5],[7,5],[7,7],[5,5]]]]"}}, 2, 2},
      {"ring_touching_itself", {{"T", "[[[0,0],[2,2],[4,0],[4,4],[2,2],[0,4],[0,0]]]"}}, 2, 1},
  };
}

// Carries no state of its own; it exists to tie the parameter type to the tests and their
// instantiation below.
class DriverTopology : public ::testing::TestWithParam<TopoCase> {};

// Writes the case's polygons as GeoJSON, translates them with topology, counts the raw records
// with the decoder, and then reads the file back through the driver to compare names, areas and
// vertices with the source.
TEST_P(DriverTopology, SharedBordersAreWrittenOnceAndReadBack) {
  const TopoCase& c = GetParam();
  const std::string dir = tmpDir();
  std::string features;
  for (const auto& [name, coords] : c.polygons) {
    if (!features.empty()) features += ",";
    // Four opening brackets mean one more level of nesting than a Polygon has. Searching backwards
    // from position 0 tests the prefix alone, so the "[[[[" test cannot match further along.
    features += polygonFeature(name, coords, coords.rfind("[[[[", 0) == 0 ? "MultiPolygon" : "Polygon");
  }
  writeText(dir + "/in.geojson", featureCollection(features));
  // Must exist before the translation starts, as it collects only what is reported while it is
  // alive; the failure texts below print it.
  Messages msg;
  ASSERT_TRUE(toKzv(dir + "/out.kzv", dir + "/in.geojson", {"-lco", "TOPOLOGY=YES"})) << msg.all();

  const kd::Drawing d = decodeStrict(dir + "/out.kzv");
  EXPECT_EQ(recordsOf<kd::SetEdge>(d, kd::Kind::SetEdge).size(), c.edges);
  EXPECT_EQ(recordsOf<kd::SetFace>(d, kd::Kind::SetFace).size(), c.faces);
  checkEdgesDisjoint(d);
  // Each border is stroked once: one range over all edges in the border layer.
  const auto ranges = recordsOf<kd::DrawEdgeRange>(d, kd::Kind::DrawEdgeRange);
  const auto singles = recordsOf<kd::DrawEdge>(d, kd::Kind::DrawEdge);
  size_t stroked = singles.size();
  // Both ends of a range are included, so 1 to 3 counts as three edges; the absolute value allows
  // for a range that runs downwards.
  for (const auto& r : ranges) stroked += static_cast<size_t>(std::abs(r.last - r.first) + 1);
  // The sum would be too high if a shared border were stroked once for each neighbour, and too low
  // if an edge were left without a stroke.
  EXPECT_EQ(stroked, c.edges);

  const double half = halfCell(d);

  Opened back(dir + "/out.kzv");
  ASSERT_NE(back.ds, nullptr);
  ASSERT_EQ(back.ds->GetLayerCount(), 1) << "the border layer is not a layer of features";
  OGRLayer* l = back.layer();
  EXPECT_EQ(l->GetFeatureCount(), static_cast<GIntBig>(c.polygons.size()));
  // Same names, same areas (the grid is fine enough for these coordinates).
  Opened src(dir + "/in.geojson");
  // Both layers are rewound and then read in step, so the loop also requires the driver to return
  // features in the order of the source.
  l->ResetReading();
  src.layer()->ResetReading();
  for (const auto& [name, coords] : c.polygons) {
    std::unique_ptr<OGRFeature> got(l->GetNextFeature());
    std::unique_ptr<OGRFeature> want(src.layer()->GetNextFeature());
    ASSERT_TRUE(got && want);
    EXPECT_STREQ(got->GetFieldAsString("name"), name.c_str());
    const OGRGeometry* g = got->GetGeometryRef();
    ASSERT_NE(g, nullptr);
    // The C function is used because it takes both polygons and multipolygons. ToHandle wants a
    // non-const pointer, hence the cast; the geometry stays owned by its feature.
    const double area_got = OGR_G_Area(OGRGeometry::ToHandle(const_cast<OGRGeometry*>(g)));
    const double area_want = OGR_G_Area(OGRGeometry::ToHandle(want->GetGeometryRef()));
    // The tolerance is relative, one part in a thousand: a 2 by 2 square of area 4 may be off by
    // 0.004.
    EXPECT_NEAR(area_got, area_want, area_want * 1e-3) << name;
    // Same vertices within half a grid cell, both ways.
    const auto vg = ringVertices(*g), vw = ringVertices(*want->GetGeometryRef());
    // Nearness in both directions would still accept a vertex written twice, so the counts have to
    // agree as well.
    EXPECT_EQ(vg.size(), vw.size()) << name;
    expectVerticesNear(vw, vg, half, name + " (source)");
    expectVerticesNear(vg, vw, half, name + " (read back)");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverTopology, ::testing::ValuesIn(topoCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Round trips through the common formats.

// A polygon layer on a regular grid of cells sharing borders, with a name
// field, in the given format and CRS.
void makeCells(const std::string& path, const char* driver, int n, int epsg) {
  // The assertions in this helper return from it alone and not from the calling test, and they
  // require it to return void.
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName(driver);
  ASSERT_NE(drv, nullptr);
  // Zero sizes and an unknown data type are how GDAL is asked for a vector dataset. The pointer
  // closes it when the function returns, so the file is complete before the caller translates it.
  std::unique_ptr<GDALDataset> ds(drv->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  ASSERT_NE(ds, nullptr);
  OGRSpatialReference srs;
  srs.importFromEPSG(epsg);
  // Fixes the order as x then y whatever the axis order of the EPSG definition, to match the way
  // the points are added below.
  srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  OGRLayer* l = ds->CreateLayer("cells", &srs, wkbPolygon, nullptr);
  ASSERT_NE(l, nullptr);
  OGRFieldDefn name("name", OFTString);
  ASSERT_EQ(l->CreateField(&name), OGRERR_NONE);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      OGRFeature f(l->GetLayerDefn());
      f.SetField("name", CPLSPrintf("cell %d-%d", i, j));
      // Cells are 1000 units wide and start at (500000, 4000000), so neighbours compute identical
      // corner coordinates and share them exactly.
      const double x = 500000 + i * 1000.0, y = 4000000 + j * 1000.0;
      OGRPolygon p;
      // Irregular middle vertices on the shared sides, the same in both
      // neighbours: the bottom side's is the top side's of the cell below.
      OGRLinearRing fixed;
      fixed.addPoint(x, y);
      fixed.addPoint(x + 500, y + (i + j) % 3 * 37.5);
      fixed.addPoint(x + 1000, y);
      fixed.addPoint(x + 1000, y + 1000);
      // The extra 1 makes this equal to the bottom of the cell above. For cell 0-0 it gives
      // 4000000 + 1000 + 37.5 = 4001037.5, and cell 0-1 starts at 4001000 and adds 1 * 37.5.
      // Change one formula without the other and the neighbours no longer share a border.
      fixed.addPoint(x + 500, y + 1000 + (i + j + 1) % 3 * 37.5);
      fixed.addPoint(x, y + 1000);
      // Appends the start point again, so each ring has 7 points for its 6 distinct vertices.
      fixed.closeRings();
      p.addRing(&fixed);
      f.SetGeometry(&p);
      ASSERT_EQ(l->CreateFeature(&f), OGRERR_NONE);
    }
}

// One format of the round trip: the suffix for the test name, GDAL's short name of the driver, and
// the file extension by which the paths are built.
struct FormatCase {
  const char* name;
  const char* driver;
  const char* ext;
};
// Has to stay in the same namespace as the type, because GoogleTest finds it by argument-dependent
// lookup.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public ::testing::TestWithParam<FormatCase> {};

// Goes from the source format to KZV and back to the same format, then compares the two ends, so a
// loss in either the writer or the reader shows up here. The tolerance is the rounding of the KZV
// grid.
TEST_P(RoundTrip, FeaturesNamesVerticesAndCrsSurviveBothWays) {
  const FormatCase& c = GetParam();
  const std::string dir = tmpDir();
  const std::string src = dir + "/cells." + c.ext;
  makeCells(src, c.driver, 6, 32633);
  Messages msg;
  ASSERT_TRUE(toKzv(dir + "/cells.kzv", src)) << msg.all();
  const kd::Drawing d = decodeStrict(dir + "/cells.kzv");
  checkEdgesDisjoint(d);
  ASSERT_FALSE(recordsOf<kd::SetFace>(d, kd::Kind::SetFace).empty()) << "a polygon layer gets topology by default";

  // The half cell of the grid, in world units.
  const double cell = (d.header.box_ur.x - d.header.box_ll.x);
  // Returns the first extension with this name, or an empty string that the assertion below turns
  // into a fatal failure, as the tolerance would mean nothing without it.
  const auto world = [&] {
    for (const auto& e : recordsOf<kd::Extension>(d, kd::Kind::Extension))
      if (e.parameter == "world") return e.value;
    return std::string();
  }();
  ASSERT_FALSE(world.empty());
  double wx0 = 0, wx1 = 0, wy0 = 0, wy1 = 0;
  ASSERT_EQ(std::sscanf(world.c_str(), "%lf %lf %lf %lf", &wx0, &wx1, &wy0, &wy1), 4);
  // The same formula as in halfCell(): the world's width over the box's width is one cell, and
  // half of it is the largest shift that rounding can cause.
  const double half = (wx1 - wx0) / cell * 0.5 * (1 + 1e-9);

  // And back to the source format.
  const std::string back = dir + "/back." + c.ext;
  ASSERT_TRUE(translate(back, dir + "/cells.kzv", {"-f", c.driver})) << msg.all();
  Opened a(src), b(back);
  ASSERT_TRUE(a.ds && b.ds);
  OGRLayer *la = a.layer(), *lb = b.layer();
  ASSERT_EQ(la->GetFeatureCount(), lb->GetFeatureCount());
  const OGRSpatialReference* sa = la->GetSpatialRef();
  const OGRSpatialReference* sb = lb->GetSpatialRef();
  ASSERT_TRUE(sa && sb);
  EXPECT_TRUE(sa->IsSame(sb)) << "the CRS is kept";
  std::map<std::string, std::unique_ptr<OGRFeature>> want;
  // The name is read before release() empties the iterator's pointer, since the object of a member
  // call is evaluated before its arguments from C++17 on. The map then owns the feature. Names act
  // as keys, so they must be unique, which the cell indices ensure.
  for (auto& f : *la) want[f->GetFieldAsString("name")].reset(f.release());
  size_t seen = 0;
  for (auto& f : *lb) {
    const auto it = want.find(f->GetFieldAsString("name"));
    ASSERT_NE(it, want.end()) << f->GetFieldAsString("name");
    const OGRPolygon* pw = it->second->GetGeometryRef()->toPolygon();
    const OGRGeometry* gg = f->GetGeometryRef();
    ASSERT_NE(gg, nullptr);
    // A reader may report the layer as multipolygons even though each cell has one part, so the
    // first part is compared in that case.
    const OGRPolygon* pg = wkbFlatten(gg->getGeometryType()) == wkbMultiPolygon
                               ? gg->toMultiPolygon()->getGeometryRef(0)
                               : gg->toPolygon();
    const OGRLinearRing* rw = pw->getExteriorRing();
    const OGRLinearRing* rg = pg->getExteriorRing();
    // Together with the one-way search below this guards against added vertices, which that search
    // alone would not notice.
    ASSERT_EQ(rw->getNumPoints(), rg->getNumPoints());
    // Same vertices within half a grid cell, in some rotation and direction.
    for (int k = 0; k + 1 < rw->getNumPoints(); ++k) {
      bool found = false;
      for (int m = 0; m + 1 < rg->getNumPoints() && !found; ++m)
        found = std::fabs(rw->getX(k) - rg->getX(m)) <= half && std::fabs(rw->getY(k) - rg->getY(m)) <= half;
      EXPECT_TRUE(found) << it->first << " vertex " << k;
    }
    ++seen;
  }
  // Counts what came back against the distinct names in the source; for the 6 by 6 grid both are
  // 36.
  EXPECT_EQ(seen, want.size());
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip,
                         ::testing::Values(FormatCase{"GeoJSON", "GeoJSON", "geojson"},
                                           FormatCase{"GeoPackage", "GPKG", "gpkg"},
                                           FormatCase{"Shapefile", "ESRI Shapefile", "shp"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Geometry kinds, styles and options.

TEST(DriverWrite, PointsLinesCurvesAndLabels) {
  // Four features cover the choices made for a label field: a point with a label, a point whose
  // label is null, a line without the field, and a feature without geometry.
  const std::string dir = tmpDir();
  writeText(dir + "/in.geojson", featureCollection(
      R"({"type":"Feature","properties":{"name":"p","lbl":"Hello"},"geometry":{"type":"Point","coordinates":[1,1,5]}},)"
      R"({"type":"Feature","properties":{"name":"q","lbl":null},"geometry":{"type":"Point","coordinates":[2,3]}},)"
      R"({"type":"Feature","properties":{"name":"l"},"geometry":{"type":"LineString","coordinates":[[0,0],[4,4],[8,0]]}},)"
      R"({"type":"Feature","properties":{"name":"e"},"geometry":null})"));
  Messages msg;
  ASSERT_TRUE(toKzv(dir + "/out.kzv", dir + "/in.geojson", {"-lco", "LABEL_FIELD=lbl"})) << msg.all();
  EXPECT_TRUE(msg.has(msg.warnings, "1 features without geometry")) << msg.all();
  const kd::Drawing d = decodeStrict(dir + "/out.kzv");
  const auto texts = recordsOf<kd::Text>(d, kd::Kind::Text);
  // The labelled point is written as text instead of a mark, and the point with the null label as
  // a mark, so there is exactly one of each.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].text, "Hello");
  EXPECT_EQ(recordsOf<kd::Mark>(d, kd::Kind::Mark).size(), 1u);
  const auto lines = recordsOf<kd::Path>(d, kd::Kind::Polyline);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].points.size(), 3u);
  std::vector<std::string> objects;
  // Objects without a name are left out of the list. The feature "e" must not appear in it, as it
  // has no geometry to draw and is reported by the warning above.
  for (const auto& o : recordsOf<kd::Object>(d, kd::Kind::Object))
    if (!o.name.empty()) objects.push_back(o.name);
  EXPECT_EQ(objects, (std::vector<std::string>{"p", "q", "l"}));

  Opened back(dir + "/out.kzv");
  ASSERT_NE(back.ds, nullptr);
  std::unique_ptr<OGRFeature> f(back.layer()->GetNextFeature());
  ASSERT_TRUE(f);
  EXPECT_STREQ(f->GetFieldAsString("text"), "Hello");
  EXPECT_NE(std::string(f->GetStyleString()).find("LABEL(t:\"Hello\""), std::string::npos) << f->GetStyleString();
}

TEST(DriverWrite, CurvesAreLinearizedByGdal) {
  const std::string dir = tmpDir();
  // Holds the GeoPackage driver despite its name, so the input is a real file and has to be closed
  // by the end of the block before it is translated.
  GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("GPKG");
  {
    std::unique_ptr<GDALDataset> ds(mem->Create((dir + "/c.gpkg").c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    OGRLayer* l = ds->CreateLayer("curves", nullptr, wkbCurvePolygon, nullptr);
    OGRFeature f(l->GetLayerDefn());
    OGRGeometry* g = nullptr;
    // An arc whose start and end coincide is a full circle, with the middle point opposite the
    // start: centre (5,0) and radius 5.
    OGRGeometryFactory::createFromWkt("CURVEPOLYGON(CIRCULARSTRING(0 0,10 0,0 0))", nullptr, &g);
    // Hands ownership of the geometry to the feature, so g must not be freed here.
    f.SetGeometryDirectly(g);
    ASSERT_EQ(l->CreateFeature(&f), OGRERR_NONE);
  }
  Messages msg;
  ASSERT_TRUE(toKzv(dir + "/out.kzv", dir + "/c.gpkg")) << msg.all();
  const kd::Drawing d = decodeStrict(dir + "/out.kzv");
  const auto edges = recordsOf<kd::SetEdge>(d, kd::Kind::SetEdge);
  // A single ring without neighbours has no point where the edge would have to be split.
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_GT(edges[0].points.size(), 16u) << "the circle is a polyline of many vertices";
}

TEST(DriverWrite, SpoolingToDiskGivesTheSameBytes) {
  const std::string dir = tmpDir();
  makeCells(dir + "/cells.gpkg", "GPKG", 5, 3857);
  Messages msg;
  ASSERT_TRUE(toKzv(dir + "/memory.kzv", dir + "/cells.gpkg")) << msg.all();
  CPLSetConfigOption("KZV_SPOOL_MEMORY", "100");  // beyond 100 bytes: the temporary file
  // The result is kept rather than asserted on the spot, because a failed assertion would return
  // before the option is cleared and later tests would run with the tiny limit.
  const bool ok = toKzv(dir + "/disk.kzv", dir + "/cells.gpkg");
  CPLSetConfigOption("KZV_SPOOL_MEMORY", nullptr);
  ASSERT_TRUE(ok) << msg.all();
  // Compares whole files, so the output must not depend on the file's name or the time of writing
  // either.
  EXPECT_EQ(kd::readFile(dir + "/memory.kzv"), kd::readFile(dir + "/disk.kzv"));
}

TEST(DriverWrite, SurfacesArePolygonsPartByPart) {
  const std::string dir = tmpDir();
  {
    std::unique_ptr<GDALDataset> ds(GetGDALDriverManager()->GetDriverByName("KZV")->Create(
        (dir + "/t.kzv").c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    OGRLayer* l = ds->CreateLayer("tin", nullptr, wkbTIN, nullptr);
    OGRFeature f(l->GetLayerDefn());
    OGRGeometry* g = nullptr;
    // Two triangles that share the side from (10,0) to (0,10). That side and the two outer runs of
    // two sides each make the 3 edges expected below, and each triangle becomes a face.
    ASSERT_EQ(OGRGeometryFactory::createFromWkt("TIN Z (((0 0 1,10 0 2,0 10 3,0 0 1)),((10 0 2,10 10 4,0 10 3,10 0 2)))",
                                                nullptr, &g),
              OGRERR_NONE);
    f.SetGeometryDirectly(g);
    ASSERT_EQ(l->CreateFeature(&f), OGRERR_NONE);
  }
  const kd::Drawing d = decodeStrict(dir + "/t.kzv");
  EXPECT_EQ(recordsOf<kd::SetFace>(d, kd::Kind::SetFace).size(), 2u);
  EXPECT_EQ(recordsOf<kd::SetEdge>(d, kd::Kind::SetEdge).size(), 3u) << "the shared diagonal once";
  checkEdgesDisjoint(d);
}

TEST(DriverWrite, StyleStringsBecomeDrawingAttributes) {
  const std::string dir = tmpDir();
  {
    std::unique_ptr<GDALDataset> ds(GetGDALDriverManager()->GetDriverByName("KZV")->Create(
        (dir + "/s.kzv").c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    ASSERT_NE(ds, nullptr);
    // Without topology the polygon is written as a plain fill. The unknown geometry type lets one
    // layer take lines, polygons and points.
    const char* lco[] = {"TOPOLOGY=NO", nullptr};
    OGRLayer* l = ds->CreateLayer("styled", nullptr, wkbUnknown, const_cast<char**>(lco));
    ASSERT_NE(l, nullptr);
    auto add = [&](const char* wkt, const char* style) {
      OGRFeature f(l->GetLayerDefn());
      OGRGeometry* g = nullptr;
      OGRGeometryFactory::createFromWkt(wkt, nullptr, &g);
      f.SetGeometryDirectly(g);
      f.SetStyleString(style);
      ASSERT_EQ(l->CreateFeature(&f), OGRERR_NONE);
    };
    add("LINESTRING(0 0,100 100)", "PEN(c:#FF0000,w:0.5mm,p:\"4px 4px\")");
    add("POLYGON((0 0,50 0,50 50,0 0))", "BRUSH(fc:#00FF00)");
    add("POINT(10 20)", "SYMBOL(id:\"ogr-sym-3\",c:#0000FF,s:3mm)");
    add("POINT(30 20)", "LABEL(t:\"Label\",c:#123456,s:5mm,a:45,p:5,f:\"Courier\",bo:1)");
  }
  const kd::Drawing d = decodeStrict(dir + "/s.kzv");
  std::vector<uint32_t> line_colors, fill_colors, mark_colors, text_colors;
  // The four colour kinds hold the same record type, so they are told apart by kind alone. The
  // first of each is checked below, and it has to be the one from the style string.
  for (const auto& r : d.records) {
    if (r.kind == kd::Kind::SetLineColor) line_colors.push_back(r.as<kd::SolidColor>().written.value);
    if (r.kind == kd::Kind::SetFillColor) fill_colors.push_back(r.as<kd::SolidColor>().written.value);
    if (r.kind == kd::Kind::SetMarkColor) mark_colors.push_back(r.as<kd::SolidColor>().written.value);
    if (r.kind == kd::Kind::SetTextColor) text_colors.push_back(r.as<kd::SolidColor>().written.value);
  }
  EXPECT_EQ(line_colors.front(), 0xFF0000u);
  EXPECT_EQ(fill_colors.front(), 0x00FF00u);
  EXPECT_EQ(mark_colors.front(), 0x0000FFu);
  EXPECT_EQ(text_colors.front(), 0x123456u);
  // The pattern is 16 bits long: 0xCCCC is 1100 four times over, so two bits on and two bits off,
  // repeated.
  const auto dashes = recordsOf<kd::SetLineDashes>(d, kd::Kind::SetLineDashes);
  ASSERT_FALSE(dashes.empty());
  // 4px of OGR's (about 1 mm) are two bits of the 0.5 mm line width.
  EXPECT_EQ(dashes[0].dashes, 0xCCCC);
  const auto marks = recordsOf<kd::SetMarkStyle>(d, kd::Kind::SetMarkStyle);
  ASSERT_FALSE(marks.empty());
  EXPECT_EQ(marks[0].type, KZV_MARK_CIRCLE);
  const auto fonts = recordsOf<kd::SetFont>(d, kd::Kind::SetFont);
  ASSERT_FALSE(fonts.empty());
  // The family name "Courier" is mapped to the format's monospace typeface, and bo:1 to its bold
  // style.
  EXPECT_EQ(fonts[0].typeface, KZV_FONT_MONOSPACE);
  EXPECT_EQ(fonts[0].style, KZV_FONT_BOLD);
  const auto align = recordsOf<kd::SetTextAlignment>(d, kd::Kind::SetTextAlignment);
  ASSERT_FALSE(align.empty());
  // Anchor 5 in OGR's label styles is the centre both ways. The angle is compared with half a
  // degree of tolerance.
  EXPECT_EQ(align[0].alignment, KZV_TEXT_CENTER);
  EXPECT_NEAR(align[0].direction.degrees, 45.0, 0.5);
  // 0.5 mm at the default 32766 units over 200 mm.
  const auto ls = recordsOf<kd::SetLineStyle>(d, kd::Kind::SetLineStyle);
  ASSERT_FALSE(ls.empty());
  // 0.5 * 32766 / 200 is 81.9, which rounds to 82 units.
  EXPECT_EQ(ls[0].weight, static_cast<uint8_t>(std::lround(0.5 * 32766 / 200)));

  Opened back(dir + "/s.kzv");
  ASSERT_NE(back.ds, nullptr);
  std::vector<std::string> styles;
  // The style string can be null, and a std::string must not be built from a null pointer.
  for (auto& f : *back.layer()) styles.push_back(f->GetStyleString() ? f->GetStyleString() : "");
  ASSERT_EQ(styles.size(), 4u);
  // Only the start of the width is compared: 82 whole units read back as about 0.5005 mm, not as
  // 0.5 exactly.
  EXPECT_NE(styles[0].find("PEN(c:#FF0000,w:0.5"), std::string::npos) << styles[0];
  // Two bits each, a bit one line width long but no shorter than 1/256 of
  // the box's larger side, as kzv2svg draws it (the 0.5 mm line is thinner).
  const double side = std::max(d.header.box_ur.x - d.header.box_ll.x, d.header.box_ur.y - d.header.box_ll.y);
  // Makes sure the lower limit on the bit length is the one in force; otherwise the expected value
  // below would have to use the line width. With a larger side of 32766 units the limit is about
  // 128, against a weight of 82.
  ASSERT_GT(side / 256, ls[0].weight);
  // Converts the bit length from file units to millimetres. With 32766 units over 200 mm and a
  // larger side of 32766 units, a bit is 200 / 256 = 0.78125 mm, so each dash and gap reads back
  // as 1.5625 mm and not as the 4px that were written.
  const double bit_mm = side / 256 * d.header.size_mm.x / d.header.resolution.x;
  EXPECT_NE(styles[0].find(CPLSPrintf("p:\"%.6gmm %.6gmm\"", 2 * bit_mm, 2 * bit_mm)), std::string::npos) << styles[0];
  EXPECT_NE(styles[1].find("BRUSH(fc:#00FF00)"), std::string::npos) << styles[1];
  EXPECT_NE(styles[2].find("SYMBOL(id:\"ogr-sym-3\",c:#0000FF"), std::string::npos) << styles[2];
  EXPECT_NE(styles[3].find("c:#123456"), std::string::npos) << styles[3];
  EXPECT_NE(styles[3].find("p:5"), std::string::npos) << styles[3];
}

TEST(DriverWrite, CreationOptionsReachTheHeader) {
  const std::string dir = tmpDir();
  writeText(dir + "/in.geojson",
            featureCollection(R"({"type":"Feature","properties":{},"geometry":{"type":"LineString","coordinates":[[1,1],[3,2]]}})"));
  Messages msg;
  // The window is given as x and y of one corner and then of the other. Its 2:1 shape matches both
  // the resolution and the size, so the two axes have the same scale.
  ASSERT_TRUE(toKzv(dir + "/out.kzv", dir + "/in.geojson",
                    {"-dsco", "RESOLUTION=1000,500", "-dsco", "WORLD=0,0,10,5", "-dsco", "SIZE_MM=100,50",
                     "-dsco", "COMPRESS=NO", "-dsco", "BACKGROUND=#102030"}))
      << msg.all();
  const auto bytes = kd::readFile(dir + "/out.kzv");
  EXPECT_FALSE(kd::isGzip(bytes));
  const kd::Drawing d = decodeStrict(dir + "/out.kzv");
  EXPECT_EQ(d.header.resolution, (kd::Point{1000, 500}));
  EXPECT_EQ(d.header.size_mm, (kd::Point{100, 50}));
  EXPECT_EQ(d.header.background, 0x102030u);
  const auto lines = recordsOf<kd::Path>(d, kd::Kind::Polyline);
  ASSERT_EQ(lines.size(), 1u);
  // World (1,1) in the window 0..10 x 0..5 on the box -500..500 x -250..250.
  EXPECT_EQ(lines[0].points[0], (kd::Point{-400, -150}));
  // World (3,2) maps to -500 + 3/10 * 1000 = -200 and -250 + 2/5 * 500 = -50.
  EXPECT_EQ(lines[0].points[1], (kd::Point{-200, -50}));

  ASSERT_TRUE(toKzv(dir + "/raw.kzv", dir + "/in.geojson", {"-dsco", "QUANTIZE=NO"})) << msg.all();
  const kd::Drawing raw = decodeStrict(dir + "/raw.kzv");
  // Without quantizing, the points are expected in the relative part of the path record, so that
  // is what is counted here.
  EXPECT_GE(recordsOf<kd::Path>(raw, kd::Kind::Polyline).at(0).rel.size(), 1u);
  // No COMPRESS option was passed this time, so this also checks that compression is the default.
  EXPECT_TRUE(kd::isGzip(kd::readFile(dir + "/raw.kzv")));
}

TEST(DriverWrite, BadOptionsAreRefused) {
  const std::string dir = tmpDir();
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("KZV");
  // In turn: a resolution of zero, three numbers where four are needed, a window whose left limit
  // 5 lies beyond its right limit 1, a negative size, and a colour that does not parse.
  for (const char* bad : {"RESOLUTION=0", "WORLD=1,2,3", "WORLD=5,0,1,1", "SIZE_MM=-3", "BACKGROUND=green?"}) {
    // A new collector for each option, so an error from an earlier round cannot satisfy the check
    // for a later one.
    Messages msg;
    const char* opts[] = {bad, nullptr};
    std::unique_ptr<GDALDataset> ds(
        drv->Create((dir + "/x.kzv").c_str(), 0, 0, 0, GDT_Unknown, const_cast<char**>(opts)));
    EXPECT_EQ(ds, nullptr) << bad;
    EXPECT_FALSE(msg.errors.empty()) << bad;
  }
  // Refusal must come before the target is created, or an empty file would stay behind.
  EXPECT_FALSE(fs::exists(dir + "/x.kzv"));
}

TEST(DriverWrite, NonFiniteCoordinatesAreSkippedWithAWarningNamingTheFeature) {
  const std::string dir = tmpDir();
  {
    std::unique_ptr<GDALDataset> ds(GetGDALDriverManager()->GetDriverByName("KZV")->Create(
        (dir + "/n.kzv").c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    OGRLayer* l = ds->CreateLayer("pts", nullptr, wkbLineString, nullptr);
    Messages msg;
    // The first value is valid, so the bad features are numbers 1 and 2, counted from 0 as in the
    // expected warnings.
    for (double bad : {0.0, std::nan(""), HUGE_VAL}) {
      OGRFeature f(l->GetLayerDefn());
      OGRLineString ls;
      ls.addPoint(0, 0);
      ls.addPoint(1, bad);
      ls.addPoint(2, 2);
      f.SetGeometry(&ls);
      // A feature with bad coordinates is still accepted without an error code; the warning is the
      // only sign that it was dropped. This keeps one bad feature from ending a long translation.
      ASSERT_EQ(l->CreateFeature(&f), OGRERR_NONE);
    }
    // Checked while the dataset is still open, so the warnings have to come from CreateFeature()
    // and not from closing the file.
    EXPECT_TRUE(msg.has(msg.warnings, "layer 'pts', feature 1: NaN or infinite")) << msg.all();
    EXPECT_TRUE(msg.has(msg.warnings, "layer 'pts', feature 2: NaN or infinite")) << msg.all();
  }
  const kd::Drawing d = decodeStrict(dir + "/n.kzv");
  EXPECT_EQ(recordsOf<kd::Path>(d, kd::Kind::Polyline).size(), 1u);
}

TEST(DriverWrite, AnExistingTargetIsRefused) {
  const std::string dir = tmpDir();
  writeText(dir + "/in.geojson",
            featureCollection(R"({"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[1,1]}})"));
  writeText(dir + "/out.kzv", "keep me");
  Messages msg;
  EXPECT_FALSE(toKzv(dir + "/out.kzv", dir + "/in.geojson"));
  // Reads the target back to show that its old content survived the refusal untouched.
  std::ifstream in(dir + "/out.kzv");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
  EXPECT_TRUE(msg.has(msg.errors, "already exists")) << msg.all();
}

TEST(DriverWrite, TooManyEdgesFailsAndLeavesNoFile) {
  const std::string dir = tmpDir();
  std::string features;
  for (int i = 0; i < 5; ++i) {
    if (i) features += ",";
    // Triangles start 10 apart and are 5 wide, so none of them touch. Each contributes one edge of
    // its own, which gives 5 edges against the limit of 3 set below.
    const int x = i * 10;
    std::string name = "p";  // not "p" + ...: GCC 12 warns falsely (-Wrestrict) on that
    name += std::to_string(i);
    features += polygonFeature(name, CPLSPrintf("[[[%d,0],[%d,0],[%d,5],[%d,0]]]", x, x + 5, x, x));
  }
  writeText(dir + "/in.geojson", featureCollection(features));
  // The format's limit is 2097150 edges; lowered here to keep the test small.
  CPLSetConfigOption("KZV_MAX_EDGES", "3");
  Messages msg;
  // The check does not end the test, so the option below is cleared whatever the outcome.
  // translate() looks at the last error after closing the output, so a failure raised as late as
  // that counts too.
  EXPECT_FALSE(toKzv(dir + "/out.kzv", dir + "/in.geojson"));
  CPLSetConfigOption("KZV_MAX_EDGES", nullptr);
  EXPECT_TRUE(msg.has(msg.errors, "layer 'in': 5 edges, more than a KZV file can number")) << msg.all();
  // The input is the one file allowed to remain, so the loop catches a leftover temporary file as
  // well as a partial output.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().extension(), ".geojson") << "left behind: " << e.path();
}

TEST(DriverWrite, LayersWithoutTopologyWritePolygonsAndFacesForHoles) {
  const std::string dir = tmpDir();
  writeText(dir + "/in.geojson",
            featureCollection(polygonFeature("plain", "[[[0,0],[4,0],[4,4],[0,0]]]") + "," +
                              polygonFeature("holed", "[[[10,0],[20,0],[20,10],[10,10],[10,0]],[[12,2],[14,2],[14,4],[12,2]]]")));
  Messages msg;
  ASSERT_TRUE(toKzv(dir + "/out.kzv", dir + "/in.geojson", {"-lco", "TOPOLOGY=NO"})) << msg.all();
  const kd::Drawing d = decodeStrict(dir + "/out.kzv");
  // The polygon without a hole is written directly, as one filled and one outlined record; the one
  // with a hole cannot be expressed that way and goes through faces.
  EXPECT_EQ(recordsOf<kd::Path>(d, kd::Kind::FillPolygon).size(), 1u);
  EXPECT_EQ(recordsOf<kd::Path>(d, kd::Kind::DrawPolygon).size(), 1u);
  const auto faces = recordsOf<kd::SetFace>(d, kd::Kind::SetFace);
  ASSERT_EQ(faces.size(), 2u);
  // The hole's face is written first and gets number 0, and the outer face then refers to it by
  // that number.
  EXPECT_EQ(faces[1].holes, (std::vector<uint32_t>{0}));
  Opened back(dir + "/out.kzv");
  ASSERT_NE(back.ds, nullptr);
  std::vector<int> rings;
  for (auto& f : *back.layer()) rings.push_back(f->GetGeometryRef()->toPolygon()->getNumInteriorRings());
  EXPECT_EQ(rings, (std::vector<int>{0, 1}));
}

// ---------------------------------------------------------------------------
// Reading what the library wrote.

TEST(DriverRead, EveryDrawingRecordBecomesAGeometryInFileCoordinates) {
  const std::string dir = tmpDir();
  const std::string path = dir + "/lib.kzv";
  // Drawn with the library directly instead of the driver, so the reader is tested on records that
  // the driver's own writer need not produce.
  KZV_File* fl = KZV_create(path.c_str(), nullptr);
  ASSERT_NE(fl, nullptr);
  ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 0), 0);
  ASSERT_EQ(KZV_beginObject(fl, "circle"), 0);
  ASSERT_EQ(KZV_circle(fl, 0, 0, 10), 0);
  ASSERT_EQ(KZV_endObject(fl), 0);
  ASSERT_EQ(KZV_beginObject(fl, "arc"), 0);
  ASSERT_EQ(KZV_arc(fl, 0, 0, 20, 20, 0, 90), 0);
  ASSERT_EQ(KZV_endObject(fl), 0);
  ASSERT_EQ(KZV_box(fl, 1, 1, 2, 2), 0);  // outside any object
  int32_t e = 0;
  // The edge starts at (0,0) and its last vertex returns there, which closes it. The number handed
  // back in e is what the face below refers to, so the edge has to be defined before the face, and
  // the face before it is drawn.
  ASSERT_EQ(KZV_beginSetEdge(fl, &e, 0, 0), 0);
  ASSERT_EQ(KZV_vertexSetEdge(fl, 5, 0), 0);
  ASSERT_EQ(KZV_vertexSetEdge(fl, 5, 5), 0);
  ASSERT_EQ(KZV_vertexSetEdge(fl, 0, 0), 0);
  ASSERT_EQ(KZV_endSetEdge(fl), 0);
  uint32_t face = 0;
  ASSERT_EQ(KZV_beginSetFace(fl, &face), 0);
  ASSERT_EQ(KZV_edgeSetFace(fl, e, 0), 0);
  ASSERT_EQ(KZV_endSetFace(fl), 0);
  ASSERT_EQ(KZV_beginObject(fl, "face"), 0);
  ASSERT_EQ(KZV_face(fl, face), 0);
  ASSERT_EQ(KZV_endObject(fl), 0);
  ASSERT_EQ(KZV_mark(fl, 3, 4), 0);
  ASSERT_EQ(KZV_close(fl), 0);

  Opened ds(path);
  ASSERT_NE(ds.ds, nullptr);
  OGRLayer* l = ds.layer();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->GetSpatialRef(), nullptr) << "no CRS in the file";
  // Five entries are expected: defining the edge and the face adds no feature, only drawing the
  // face does. Shapes outside an object come back with an empty name.
  std::vector<std::pair<std::string, OGRwkbGeometryType>> got;
  for (auto& f : *l)
    got.emplace_back(f->IsFieldSetAndNotNull(0) ? f->GetFieldAsString(0) : "",
                     wkbFlatten(f->GetGeometryRef()->getGeometryType()));
  const std::vector<std::pair<std::string, OGRwkbGeometryType>> want{
      // The library writes this circle as an ellipse record: linearized.
      {"circle", wkbPolygon}, {"arc", wkbLineString}, {"", wkbPolygon}, {"face", wkbPolygon}, {"", wkbPoint}};
  EXPECT_EQ(got, want);
  // File coordinates: the default world -100..100 on 4096 units.
  std::unique_ptr<OGRFeature> mark(l->GetFeature(4));
  ASSERT_TRUE(mark);
  // 4096 units over a world 200 wide are 20.48 units each, so x = 3 lies at 61.44, which rounds to
  // 61.
  EXPECT_DOUBLE_EQ(mark->GetGeometryRef()->toPoint()->getX(), std::floor(3 * 20.48 + 0.5));
}

TEST(DriverRead, GreyColoursReadAsTheSvgRendererShowsThem) {
  // Wider grey levels are scaled to 8 bits and rounded, as kzv2svg does:
  // 12-bit 4080 is 254.07 of 255, 16-bit 255 is 0.99 of 255.
  const std::string dir = tmpDir();
  const std::string path = dir + "/grey.kzv";
  KZV_File* fl = KZV_create(path.c_str(), nullptr);
  ASSERT_NE(fl, nullptr);
  ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 0), 0);
  ASSERT_GE(KZV_setColorSize(fl, KZV_COLOR_GRAY12), 0);
  // 4080 * 255 / 4095 is 254.07, hence FE. Merely keeping the top 8 of the 12 bits would give FF,
  // so the value tells the two methods apart.
  ASSERT_EQ(KZV_setLineColor(fl, 4080), 0);
  ASSERT_EQ(KZV_line(fl, 0, 0, 10, 10), 0);
  ASSERT_GE(KZV_setColorSize(fl, KZV_COLOR_GRAY16), 0);
  // 255 * 255 / 65535 is 0.99, which rounds up to 01, whereas keeping the top 8 of the 16 bits
  // would give 00.
  ASSERT_EQ(KZV_setLineColor(fl, 255), 0);
  ASSERT_EQ(KZV_line(fl, 0, 0, 10, 20), 0);
  ASSERT_EQ(KZV_close(fl), 0);

  Opened ds(path);
  ASSERT_NE(ds.ds, nullptr);
  OGRLayer* l = ds.layer();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->GetFeatureCount(), 2);
  std::unique_ptr<OGRFeature> f12(l->GetFeature(0)), f16(l->GetFeature(1));
  ASSERT_TRUE(f12 && f16);
  EXPECT_NE(std::string(f12->GetStyleString()).find("PEN(c:#FEFEFE"), std::string::npos) << f12->GetStyleString();
  EXPECT_NE(std::string(f16->GetStyleString()).find("PEN(c:#010101"), std::string::npos) << f16->GetStyleString();
}

TEST(DriverRead, ADamagedFileFailsWithTheDecodersMessage) {
  const std::string dir = tmpDir();
  const std::string path = dir + "/bad.kzv";
  KZV_FileOptions* opt = KZV_newFileOptions();
  // Compression is off so that the cut below lands in a record; in a compressed file it would
  // damage the gzip stream instead and lead to a different error.
  KZV_setCompressionFileOption(opt, 0);
  KZV_File* fl = KZV_create(path.c_str(), opt);
  KZV_deleteFileOptions(opt);
  ASSERT_NE(fl, nullptr);
  ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 0), 0);
  ASSERT_EQ(KZV_line(fl, 0, 0, 50, 50), 0);
  ASSERT_EQ(KZV_close(fl), 0);
  auto bytes = kd::readFile(path);
  bytes.resize(bytes.size() - 3);  // cut into the last record
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  Messages msg;
  Opened ds(path);
  EXPECT_EQ(ds.ds, nullptr);
  EXPECT_TRUE(msg.has(msg.errors, "byte ")) << msg.all();
  EXPECT_TRUE(msg.has(msg.errors, "expected")) << msg.all();

  writeText(dir + "/junk.kzv", "this is not a drawing");
  // Handlers form a stack, so from here on messages go to msg2 and no longer to msg, and the two
  // failures are checked apart.
  Messages msg2;
  Opened junk(dir + "/junk.kzv");
  EXPECT_EQ(junk.ds, nullptr);
  EXPECT_TRUE(msg2.has(msg2.errors, "KZV signature")) << msg2.all();
}

TEST(DriverUpdate, AppendAndOverwriteRewriteTheWholeFile) {
  const std::string dir = tmpDir();
  writeText(dir + "/a.geojson", featureCollection(polygonFeature("A", "[[[0,0],[2,0],[2,2],[0,2],[0,0]]]")));
  writeText(dir + "/b.geojson", featureCollection(polygonFeature("B", "[[[2,0],[4,0],[4,2],[2,2],[2,0]]]")));
  Messages msg;
  // Sets a resolution other than the default, so the header check after the append shows that
  // rewriting the file keeps its settings.
  ASSERT_TRUE(toKzv(dir + "/out.kzv", dir + "/a.geojson", {"-dsco", "RESOLUTION=1000", "-nln", "regions"})) << msg.all();
  // -append adds B to the layer: its border with A is then shared.
  ASSERT_TRUE(translate(dir + "/out.kzv", dir + "/b.geojson", {"-append", "-nln", "regions"})) << msg.all();
  kd::Drawing d = decodeStrict(dir + "/out.kzv");
  EXPECT_EQ(d.header.resolution.x, 1000);
  // The shared side, the rest of A and the rest of B, the same as if both squares had been written
  // in one go. Simply adding B's ring after A's would repeat the shared side.
  EXPECT_EQ(recordsOf<kd::SetEdge>(d, kd::Kind::SetEdge).size(), 3u);
  checkEdgesDisjoint(d);
  {
    // The inner block closes this dataset before the next translation replaces the file.
    Opened back(dir + "/out.kzv");
    ASSERT_NE(back.ds, nullptr) << msg.all();
    ASSERT_EQ(back.ds->GetLayerCount(), 1);
    EXPECT_EQ(back.layer()->GetFeatureCount(), 2);
  }
  // -overwrite replaces the layer.
  ASSERT_TRUE(translate(dir + "/out.kzv", dir + "/b.geojson", {"-overwrite", "-nln", "regions"})) << msg.all();
  // Only B's own ring is left, so a second edge would mean that something of A had survived.
  d = decodeStrict(dir + "/out.kzv");
  EXPECT_EQ(recordsOf<kd::SetEdge>(d, kd::Kind::SetEdge).size(), 1u);
  Opened back(dir + "/out.kzv");
  ASSERT_NE(back.ds, nullptr) << msg.all();
  ASSERT_EQ(back.layer()->GetFeatureCount(), 1);
  std::unique_ptr<OGRFeature> f(back.layer()->GetNextFeature());
  EXPECT_STREQ(f->GetFieldAsString("name"), "B");
}

}  // namespace

namespace {

// A real-world polygon file, when Debian's geopandas ships it: the countries
// of Natural Earth at 1:110m, whose neighbours share their borders.
TEST(DriverRealWorld, CountriesShareTheirBordersAndReadBackWithNamesAndCrs) {
  const std::string src = "/usr/lib/python3/dist-packages/geopandas/datasets/naturalearth_lowres/naturalearth_lowres.shp";
  // The data belongs to an optional package, so the test is skipped rather than failed where it is
  // not installed.
  if (!fs::exists(src)) GTEST_SKIP() << "python3-geopandas is not installed";
  const std::string dir = tmpDir();
  Messages msg;
  ASSERT_TRUE(toKzv(dir + "/countries.kzv", src)) << msg.all();
  const kd::Drawing d = decodeStrict(dir + "/countries.kzv");
  checkEdgesDisjoint(d);
  const size_t faces = recordsOf<kd::SetFace>(d, kd::Kind::SetFace).size();
  EXPECT_GT(faces, 177u);
  // Some edge is used by two faces, once forwards and once reversed.
  std::map<int32_t, int> uses;
  for (const auto& f : recordsOf<kd::SetFace>(d, kd::Kind::SetFace))
    for (int32_t e : f.edges) uses[e] += 1;
  size_t shared = 0;
  // A negative number stands for the edge used in reverse. Starting from positive numbers counts
  // each pair once: a face with 7 and another with -7 add one shared edge.
  for (auto [e, n] : uses)
    if (e > 0 && uses.count(-e)) ++shared;
  EXPECT_GT(shared, 100u);

  Opened a(src), b(dir + "/countries.kzv");
  ASSERT_TRUE(a.ds && b.ds);
  ASSERT_EQ(a.layer()->GetFeatureCount(), b.layer()->GetFeatureCount());
  EXPECT_TRUE(a.layer()->GetSpatialRef()->IsSame(b.layer()->GetSpatialRef()));
  // Multisets ignore the order of the features but still count repeated names, so a country that
  // is lost or doubled makes them differ.
  std::multiset<std::string> na, nb;
  for (auto& f : *a.layer()) na.insert(f->GetFieldAsString("name"));
  for (auto& f : *b.layer()) nb.insert(f->GetFieldAsString("name"));
  EXPECT_EQ(na, nb);
}

}  // namespace
