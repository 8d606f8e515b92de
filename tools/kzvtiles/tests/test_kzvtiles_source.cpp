// The GDAL source reader of kzvtiles: geometries to points, lines and
// polygons in Web Mercator, names and fields, and the bad input it skips,
// clamps or refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "cpl_vsi.h"
#include "kzvtilessource.hpp"
#include "tsan_gdal.h"

namespace {

namespace kt = kzv::tiles;
namespace tt = kzv::tilestool;

struct Recording final : tt::FeatureSink {
  std::vector<kt::Layer> layers;
  std::vector<std::pair<uint32_t, kt::Feature>> features;
  uint32_t addLayer(kt::Layer layer) override {
    layers.push_back(std::move(layer));
    return static_cast<uint32_t>(layers.size() - 1);
  }
  void add(uint32_t layer, kt::Feature&& f) override { features.emplace_back(layer, std::move(f)); }
};

// A file in GDAL's memory file system, removed at the end.
class MemFile {
 public:
  MemFile(std::string name, const std::string& text) : path_("/vsimem/kzvtiles_test/" + std::move(name)) {
    VSILFILE* f = VSIFOpenL(path_.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      VSIFWriteL(text.data(), 1, text.size(), f);
      VSIFCloseL(f);
    }
  }
  ~MemFile() { VSIUnlink(path_.c_str()); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string featureCollection(const std::vector<std::string>& features, const std::string& crs = "") {
  std::string s = "{\"type\": \"FeatureCollection\", ";
  if (!crs.empty()) s += "\"crs\": {\"type\": \"name\", \"properties\": {\"name\": \"" + crs + "\"}}, ";
  s += "\"features\": [";
  for (size_t i = 0; i < features.size(); ++i) s += (i ? ", " : "") + features[i];
  return s + "]}";
}

std::string feature(int id, const std::string& geometry, const std::string& properties = "{}") {
  return "{\"type\": \"Feature\", \"id\": " + std::to_string(id) + ", \"properties\": " + properties +
         ", \"geometry\": " + geometry + "}";
}

constexpr double kR = 6378137.0;
double mercX(double lon) { return kR * lon * std::numbers::pi / 180.0; }
double mercY(double lat) { return kR * std::log(std::tan(std::numbers::pi / 4 + lat * std::numbers::pi / 360.0)); }

struct Read {
  Recording sink;
  tt::SourceStats stats;
  std::vector<std::string> warnings;
};

Read read(const std::string& path, const tt::Selection& selection = {}, unsigned threads = 1) {
  Read r;
  tt::Reading reading;
  reading.threads = threads;
  r.stats = tt::readSource(path, selection, r.sink, [&r](const std::string& w) { r.warnings.push_back(w); },
                           reading);
  return r;
}

// One geometry, its kind, parts, polygons and vertices (longitude, latitude).
struct GeometryCase {
  const char* name;
  std::string geometry;
  kt::Kind kind;
  std::vector<uint32_t> parts, polygons;
  std::vector<double> lonlat;
};

void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class GeometryTest : public testing::TestWithParam<GeometryCase> {};

TEST_P(GeometryTest, BecomesOneFeatureInWebMercator) {
  const GeometryCase& c = GetParam();
  const MemFile file("g.geojson", featureCollection({feature(3, c.geometry, R"({"name": "it"})")}));
  const Read r = read(file.path());
  ASSERT_EQ(r.sink.features.size(), 1u);
  const kt::Feature& f = r.sink.features[0].second;
  EXPECT_EQ(f.kind, c.kind);
  EXPECT_EQ(f.name, "it");
  EXPECT_EQ(f.parts, c.parts);
  EXPECT_EQ(f.polygons, c.polygons);
  ASSERT_EQ(f.xy.size(), c.lonlat.size());
  for (size_t i = 0; i < f.xy.size(); i += 2) {
    EXPECT_NEAR(f.xy[i], mercX(c.lonlat[i]), 1e-6) << i;
    EXPECT_NEAR(f.xy[i + 1], mercY(c.lonlat[i + 1]), 1e-6) << i;
  }
  EXPECT_EQ(r.stats.vertices, c.lonlat.size() / 2);
  EXPECT_TRUE(r.warnings.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, GeometryTest,
    testing::Values(
        GeometryCase{"point", R"({"type": "Point", "coordinates": [10, 20]})", kt::Kind::Point, {0}, {}, {10, 20}},
        GeometryCase{"multipoint", R"({"type": "MultiPoint", "coordinates": [[1, 2], [3, 4]]})", kt::Kind::Point,
                     {0, 1}, {}, {1, 2, 3, 4}},
        GeometryCase{"line", R"({"type": "LineString", "coordinates": [[0, 0], [5, 5], [10, 0]]})", kt::Kind::Line,
                     {0}, {}, {0, 0, 5, 5, 10, 0}},
        GeometryCase{"multiline", R"({"type": "MultiLineString", "coordinates": [[[0, 0], [1, 1]], [[2, 2], [3, 3], [4, 2]]]})",
                     kt::Kind::Line, {0, 2}, {}, {0, 0, 1, 1, 2, 2, 3, 3, 4, 2}},
        // The closing vertex of each ring is dropped.
        GeometryCase{"polygon with a hole",
                     R"({"type": "Polygon", "coordinates": [[[0, 0], [10, 0], [10, 10], [0, 10], [0, 0]],
                                                             [[2, 2], [2, 4], [4, 4], [2, 2]]]})",
                     kt::Kind::Polygon, {0, 4}, {0}, {0, 0, 10, 0, 10, 10, 0, 10, 2, 2, 2, 4, 4, 4}},
        GeometryCase{"multipolygon",
                     R"({"type": "MultiPolygon", "coordinates": [[[[0, 0], [1, 0], [1, 1], [0, 0]]],
                                                                  [[[5, 5], [6, 5], [6, 6], [5, 5]]]]})",
                     kt::Kind::Polygon, {0, 3}, {0, 1}, {0, 0, 1, 0, 1, 1, 5, 5, 6, 5, 6, 6}},
        // Degenerate pieces: a one-point line and a two-point ring are no parts.
        GeometryCase{"degenerate pieces",
                     R"({"type": "MultiPolygon", "coordinates": [[[[0, 0], [1, 0], [0, 0]]],
                                                                  [[[5, 5], [6, 5], [6, 6], [5, 5]]]]})",
                     kt::Kind::Polygon, {0}, {0}, {5, 5, 6, 5, 6, 6}}),
    [](const testing::TestParamInfo<GeometryCase>& i) {
      std::string n = i.param.name;
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(Source, CollectionIsOneFeaturePerKindWithTheSameNameAndValues) {
  const MemFile file("c.geojson", featureCollection({feature(
      5, R"({"type": "GeometryCollection", "geometries": [{"type": "Point", "coordinates": [1, 1]},
              {"type": "LineString", "coordinates": [[0, 0], [2, 2]]}, {"type": "Point", "coordinates": [3, 3]}]})",
      R"({"n": 4})")}));
  const Read r = read(file.path());
  ASSERT_EQ(r.sink.features.size(), 2u);
  EXPECT_EQ(r.sink.features[0].second.kind, kt::Kind::Point);
  EXPECT_EQ(r.sink.features[0].second.parts, (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(r.sink.features[1].second.kind, kt::Kind::Line);
  for (const auto& [layer, f] : r.sink.features) {
    EXPECT_EQ(f.name, "5");  // no field "name": the feature id
    ASSERT_EQ(f.values.size(), 1u);
    EXPECT_EQ(std::get<int64_t>(f.values[0]), 4);
  }
}

TEST(Source, CurvesAreMadeStraight) {
  // CSV with a WKT column, which carries curves (and no coordinate system).
  const MemFile file("curves.csv",
                     "id,WKT\n1,\"CIRCULARSTRING (0 0,1 1,2 0)\"\n"
                     "2,\"CURVEPOLYGON (CIRCULARSTRING (0 0,2 0,2 2,0 2,0 0))\"\n");
  const Read r = read(file.path());
  ASSERT_EQ(r.sink.features.size(), 2u);
  const kt::Feature& arc = r.sink.features[0].second;
  EXPECT_EQ(arc.kind, kt::Kind::Line);
  EXPECT_GT(arc.xy.size(), 2u * 8);
  EXPECT_NEAR(arc.xy[0], 0.0, 1e-9);
  EXPECT_NEAR(arc.xy[arc.xy.size() - 2], mercX(2), 1e-6);
  const kt::Feature& disc = r.sink.features[1].second;
  EXPECT_EQ(disc.kind, kt::Kind::Polygon);
  EXPECT_EQ(disc.polygons, (std::vector<uint32_t>{0}));
  EXPECT_GT(disc.xy.size(), 2u * 8);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0], "layer 'curves' has no coordinate system: read as WGS 84 longitude and latitude");
}

TEST(Source, ProjectedSourceIsReprojected) {
  // UTM zone 31 north: easting 500 000 is its central meridian, 3 degrees east.
  const MemFile file("utm.geojson",
                     featureCollection({feature(1, R"({"type": "Point", "coordinates": [500000, 0]})")},
                                       "urn:ogc:def:crs:EPSG::32631"));
  const Read r = read(file.path());
  ASSERT_EQ(r.sink.features.size(), 1u);
  EXPECT_NEAR(r.sink.features[0].second.xy[0], mercX(3), 1e-3);
  EXPECT_NEAR(r.sink.features[0].second.xy[1], 0.0, 1e-3);
}

TEST(Source, UnprojectableFeatureIsSkippedAndTheLayerGoesOn) {
  const MemFile file("far.geojson",
                     featureCollection({feature(1, R"({"type": "Point", "coordinates": [1e12, 1e12]})"),
                                        feature(2, R"({"type": "Point", "coordinates": [500000, 0]})")},
                                       "urn:ogc:def:crs:EPSG::32631"));
  const Read r = read(file.path());
  ASSERT_EQ(r.sink.features.size(), 1u);
  EXPECT_EQ(r.sink.features[0].second.name, "2");
  EXPECT_EQ(r.stats.skipped, 1u);
  EXPECT_EQ(r.warnings, std::vector<std::string>{
                            "layer 'far', feature 1: coordinates that cannot be reprojected to Web Mercator; skipped"});
}

TEST(Source, NonFiniteCoordinatesAreSkippedByNameAndLatitudesClampedOnce) {
  const MemFile file("odd.geojson",
                     featureCollection({feature(7, R"({"type": "LineString", "coordinates": [[0, 0], [NaN, 1]]})"),
                                        feature(8, R"({"type": "Point", "coordinates": [Infinity, 1]})"),
                                        feature(9, R"({"type": "Point", "coordinates": [10, 89.5]})"),
                                        feature(10, R"({"type": "Point", "coordinates": [200, -90]})"),
                                        feature(11, R"({"type": "Point", "coordinates": [10, 10]})"),
                                        feature(12, "null")}));
  const Read r = read(file.path());
  ASSERT_EQ(r.sink.features.size(), 3u);
  EXPECT_EQ(r.stats.skipped, 2u);
  EXPECT_EQ(r.stats.empty, 1u);
  EXPECT_EQ(r.stats.clamped, 2u);
  const std::vector<std::string> expected = {
      "layer 'odd', feature 7: NaN or infinite coordinates; skipped",
      "layer 'odd', feature 8: NaN or infinite coordinates; skipped",
      "coordinates beyond Web Mercator's range (latitudes beyond ±85.0511°, longitudes beyond ±180°) are "
      "clamped to it; the first: layer 'odd', feature 9"};
  EXPECT_EQ(r.warnings, expected);
  const std::vector<double>& north = r.sink.features[0].second.xy;
  const std::vector<double>& south = r.sink.features[1].second.xy;
  EXPECT_NEAR(north[1], kt::kMercatorHalf, 1e-3);
  EXPECT_DOUBLE_EQ(south[0], kt::kMercatorHalf);
  EXPECT_NEAR(south[1], -kt::kMercatorHalf, 1e-3);
  EXPECT_LE(north[1], kt::kMercatorHalf);
  EXPECT_GE(south[1], -kt::kMercatorHalf);
}

TEST(Source, NamesAndSelectedFields) {
  const MemFile file("named.geojson",
                     featureCollection({feature(1, R"({"type": "Point", "coordinates": [0, 0]})",
                                                R"({"NAME": "first", "pop": 10, "note": "a"})"),
                                        feature(2, R"({"type": "Point", "coordinates": [0, 0]})",
                                                R"({"NAME": "", "pop": null, "note": "b"})")}));
  const Read all = read(file.path());
  ASSERT_EQ(all.sink.layers.size(), 1u);
  EXPECT_EQ(all.sink.layers[0].name, "named");
  ASSERT_EQ(all.sink.layers[0].fields.size(), 3u);
  EXPECT_EQ(all.sink.features[0].second.name, "first");
  EXPECT_EQ(all.sink.features[1].second.name, "2");  // an empty name: the id
  EXPECT_TRUE(std::holds_alternative<kzv::attributes::Null>(all.sink.features[1].second.values[1]));

  const Read some = read(file.path(), {{}, {"note", "POP"}});
  ASSERT_EQ(some.sink.layers[0].fields.size(), 2u);
  EXPECT_EQ(some.sink.layers[0].fields[0].name, "note");
  EXPECT_EQ(some.sink.layers[0].fields[1].name, "pop");
  EXPECT_EQ(std::get<std::string>(some.sink.features[0].second.values[0]), "a");
  EXPECT_EQ(std::get<int64_t>(some.sink.features[0].second.values[1]), 10);
}

TEST(Source, RefusalsNameWhatIsMissing) {
  const MemFile file("one.geojson", featureCollection({feature(1, R"({"type": "Point", "coordinates": [0, 0]})",
                                                               R"({"a": 1})")}));
  const MemFile text("notes.txt", "not a dataset\n");
  const struct {
    std::string path;
    tt::Selection selection;
    std::string message;
  } cases[] = {
      {file.path(), {{"other"}, {}}, file.path() + ": no layer named 'other' (its layers: 'one')"},
      {file.path(), {{}, {"b"}}, file.path() + ": no layer read has a field named 'b'"},
      {text.path(), {}, text.path() + ": `" + text.path() + "' not recognized as a supported file format."},
      {"/vsimem/kzvtiles_test/absent.gpkg", {}, "/vsimem/kzvtiles_test/absent.gpkg: "},
  };
  for (const auto& c : cases) {
    Recording sink;
    try {
      tt::readSource(c.path, c.selection, sink, {});
      ADD_FAILURE() << c.path << " was read";
    } catch (const tt::Failure& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
      EXPECT_GT(std::string(e.what()).size(), c.path.size() + 2);
    }
    EXPECT_TRUE(sink.features.empty());
  }
}

// Many features of every kind and size, some skipped, clamped or without a
// geometry: the sink gets the same features, stats and warnings, in the same
// order, from one thread as from several.
struct ThreadsCase {
  const char* name;
  std::string crs;   // empty: WGS 84
  double scale = 1;  // source units per degree, roughly
};

void PrintTo(const ThreadsCase& c, std::ostream* os) { *os << c.name; }

class ThreadsTest : public testing::TestWithParam<ThreadsCase> {};

TEST_P(ThreadsTest, SameFeaturesInTheSameOrder) {
  const ThreadsCase& c = GetParam();
  std::vector<std::string> features;
  for (int k = 0; k < 400; ++k) {
    const double x = c.scale * (k % 40 - 20) * 0.5, y = c.scale * (k % 30 - 15) * 0.5;
    const auto at = [&](double dx, double dy) {
      return "[" + std::to_string(x + c.scale * dx) + ", " + std::to_string(y + c.scale * dy) + "]";
    };
    std::string g;
    if (k % 53 == 0) {
      g = R"({"type": "LineString", "coordinates": [[0, 0], [NaN, 1]]})";
    } else if (k % 41 == 0) {
      g = "null";
    } else if (k % 47 == 0) {
      g = R"({"type": "Point", "coordinates": [1e12, 1e12]})";  // clamped, or not reprojectable
    } else if (k % 3 == 0) {
      g = R"({"type": "Point", "coordinates": )" + at(0, 0) + "}";
    } else {
      // Rings and lines of 3 to 600 vertices, so that the threads finish out of order.
      const int n = 3 + (k * 37) % 600;
      std::string ring;
      for (int i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * i / n;
        ring += (i ? ", " : "") + at(0.2 * std::cos(a), 0.2 * std::sin(a));
      }
      g = k % 3 == 1 ? R"({"type": "LineString", "coordinates": [)" + ring + "]}"
                     : R"({"type": "Polygon", "coordinates": [[)" + ring + ", " + at(0.2, 0) + "]]}";
    }
    features.push_back(feature(k + 1, g, R"({"name": "f)" + std::to_string(k) + R"(", "rank": )" +
                                             std::to_string(k) + "}"));
  }
  const MemFile file("many.geojson", featureCollection(features, c.crs));
  const Read one = read(file.path());
  ASSERT_GT(one.sink.features.size(), 300u);
  ASSERT_GT(one.stats.skipped, 0u);
  ASSERT_FALSE(one.warnings.empty());
  for (const unsigned threads : {2u, 8u}) {
    const Read r = read(file.path(), {}, threads);
    EXPECT_EQ(r.warnings, one.warnings) << threads;
    EXPECT_EQ(r.stats.features, one.stats.features);
    EXPECT_EQ(r.stats.vertices, one.stats.vertices);
    EXPECT_EQ(r.stats.skipped, one.stats.skipped);
    EXPECT_EQ(r.stats.empty, one.stats.empty);
    EXPECT_EQ(r.stats.clamped, one.stats.clamped);
    EXPECT_EQ(r.sink.layers.size(), one.sink.layers.size());
    ASSERT_EQ(r.sink.features.size(), one.sink.features.size()) << threads;
    for (size_t i = 0; i < r.sink.features.size(); ++i) {
      const kt::Feature &a = r.sink.features[i].second, &b = one.sink.features[i].second;
      ASSERT_TRUE(a.kind == b.kind && a.name == b.name && a.values == b.values && a.xy == b.xy &&
                  a.parts == b.parts && a.polygons == b.polygons)
          << "feature " << i << " on " << threads << " threads";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, ThreadsTest,
                         testing::Values(ThreadsCase{"wgs84", "", 1},
                                         ThreadsCase{"utm", "urn:ogc:def:crs:EPSG::32631", 100000}),
                         [](const testing::TestParamInfo<ThreadsCase>& i) { return std::string(i.param.name); });

}  // namespace
