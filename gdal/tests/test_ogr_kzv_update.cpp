// Opening KZV files for update: a file never changes unless its features
// do, the layers serve their features, and a file the driver cannot write
// back as it is opens read-only only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kzvwriter.h"
#include "ogr_kzv_write_util.h"

namespace {

using namespace kzv_test;

// A map written by the driver: polygons over shared borders, a polygon layer
// without topology (one with a hole), styled lines, marks and labels.
void writeMap(const std::string& path, std::vector<std::string> options = {"RESOLUTION=4000"}) {
  auto ds = create(path, options);
  ASSERT_NE(ds, nullptr);
  OGRSpatialReference srs;
  srs.importFromEPSG(4326);
  srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  OGRFieldDefn name("name", OFTString), label("label", OFTString);

  OGRLayer* regions = ds->CreateLayer("regions", &srs, wkbPolygon, nullptr);
  OGRFieldDefn pop("pop", OFTInteger64);
  ASSERT_EQ(regions->CreateField(&name), OGRERR_NONE);
  ASSERT_EQ(regions->CreateField(&pop), OGRERR_NONE);
  {
    // A has a population, B's stays null.
    OGRFeature a(regions->GetLayerDefn());
    a.SetField("name", "A");
    a.SetField("pop", static_cast<GIntBig>(6000000000LL));
    auto g = wkt("POLYGON ((0 0,2 0,2 2,0 2,0 0))");
    a.SetGeometry(g.get());
    ASSERT_EQ(regions->CreateFeature(&a), OGRERR_NONE);
  }
  ASSERT_EQ(addFeature(regions, "B", "POLYGON ((2 0,4 0,4 2,2 2,2 0))", "BRUSH(fc:#80C080)"), OGRERR_NONE);

  const char* plain[] = {"TOPOLOGY=NO", nullptr};
  OGRLayer* parks = ds->CreateLayer("parks", &srs, wkbPolygon, const_cast<char**>(plain));
  ASSERT_EQ(parks->CreateField(&name), OGRERR_NONE);
  ASSERT_EQ(addFeature(parks, "P", "POLYGON ((5 0,9 0,9 4,5 4,5 0),(6 1,6 2,7 2,6 1))"), OGRERR_NONE);
  ASSERT_EQ(addFeature(parks, "Q", "POLYGON ((5 5,6 5,6 6,5 5))", "BRUSH(fc:#00FF00)"), OGRERR_NONE);

  OGRLayer* roads = ds->CreateLayer("roads", &srs, wkbLineString, nullptr);
  ASSERT_EQ(roads->CreateField(&name), OGRERR_NONE);
  ASSERT_EQ(addFeature(roads, "r1", "LINESTRING (0 3,4 3,8 6)", "PEN(c:#FF0000,w:1mm,p:\"4px 2px\")"), OGRERR_NONE);
  ASSERT_EQ(addFeature(roads, "r2", "MULTILINESTRING ((0 4,1 5),(2 5,3 4))"), OGRERR_NONE);

  const char* labelled[] = {"LABEL_FIELD=label", nullptr};
  OGRLayer* towns = ds->CreateLayer("towns", &srs, wkbPoint, const_cast<char**>(labelled));
  ASSERT_EQ(towns->CreateField(&name), OGRERR_NONE);
  ASSERT_EQ(towns->CreateField(&label), OGRERR_NONE);
  ASSERT_EQ(addFeature(towns, "t1", "POINT (1 1)", "SYMBOL(id:\"ogr-sym-3\",c:#0000FF,s:2mm)"), OGRERR_NONE);
  OGRFeature f(towns->GetLayerDefn());
  f.SetField("name", "t2");
  f.SetField("label", "Town");
  auto p = wkt("POINT (3 1)");
  f.SetGeometry(p.get());
  f.SetStyleString("LABEL(s:3mm,c:#008000,p:5,f:\"Serif\",bo:1,a:30)");
  ASSERT_EQ(towns->CreateFeature(&f), OGRERR_NONE);
}

// A file written with the library itself, in the driver's form (the world
// record first, every drawing inside an object) unless `draw` departs from it.
void writeLibraryFile(const std::string& path, const std::function<void(KZV_File*)>& draw, bool world = true,
                      int32_t resolution = 4096) {
  KZV_FileOptions* opt = KZV_newFileOptions();
  KZV_setResolutionFileOption(opt, resolution, resolution);
  KZV_File* fl = KZV_create(path.c_str(), opt);
  KZV_deleteFileOptions(opt);
  ASSERT_NE(fl, nullptr);
  if (world) {
    ASSERT_EQ(KZV_extension(fl, "world", "-100 100 -100 100"), 0);
  }
  ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 0), 0);
  draw(fl);
  ASSERT_EQ(KZV_close(fl), 0);
}

void polylineObject(KZV_File* fl) {
  ASSERT_EQ(KZV_beginObject(fl, "line"), 0);
  ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0), 0);
  ASSERT_EQ(KZV_vertex(fl, 10, 10), 0);
  ASSERT_EQ(KZV_end(fl), 0);
  ASSERT_EQ(KZV_endObject(fl), 0);
}

// A file the driver writes of one feature with its style, `geometry` in WKT.
std::function<std::string(const std::string&)> driverFeature(const char* geometry, const char* style,
                                                              std::vector<std::string> options = {}) {
  return [=](const std::string& dir) {
    const std::string path = dir + "/one.kzv";
    auto ds = create(path, options);
    OGRLayer* l = ds ? ds->CreateLayer("one", nullptr, wkbUnknown, nullptr) : nullptr;
    OGRFieldDefn name("name", OFTString);
    if (!l || l->CreateField(&name) != OGRERR_NONE || addFeature(l, "f", geometry, style) != OGRERR_NONE) {
      ADD_FAILURE() << "cannot write " << geometry << " styled " << (style ? style : "(none)");
      return std::string();
    }
    return path;
  };
}

std::string demoFile(const std::string& dir) {
#ifdef KZV_DEMO
  const std::string path = dir + "/demo.kzv";
  const std::string cmd = std::string(KZV_DEMO) + " " + path + " > /dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  return path;
#else
  (void)dir;
  return {};
#endif
}

// ---------------------------------------------------------------------------
// Open for update and close: the bytes stay; a file the driver can write
// back serves the same features as read-only, any other opens read-only only.

struct KeepCase {
  const char* name;
  std::function<std::string(const std::string& dir)> make;  // the file's path; empty: skip
  bool updatable;
  const char* reason;  // part of the refusal
  friend void PrintTo(const KeepCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<KeepCase> keepCases() {
  auto library = [](std::function<void(KZV_File*)> draw, bool world = true, int32_t res = 4096) {
    return [=](const std::string& dir) {
      const std::string path = dir + "/lib.kzv";
      writeLibraryFile(path, draw, world, res);
      return path;
    };
  };
  return {
      {"driver_map", [](const std::string& dir) { writeMap(dir + "/map.kzv"); return dir + "/map.kzv"; }, true, ""},
      {"driver_map_odd_resolution",
       [](const std::string& dir) {
         writeMap(dir + "/map.kzv", {"RESOLUTION=1001,999", "COMPRESS=NO"});
         return dir + "/map.kzv";
       },
       true, ""},
      {"driver_map_not_quantized",
       [](const std::string& dir) {
         writeMap(dir + "/map.kzv", {"QUANTIZE=NO"});
         return dir + "/map.kzv";
       },
       true, ""},
      {"library_file_in_the_drivers_form", library(polylineObject), true, ""},
      // Every file the driver writes opens for update, whatever its styles.
      {"driver_hairline_pen", driverFeature("LINESTRING (0 0,10 5)", "PEN(c:#FF0000,w:0.001mm,p:\"4mm 2mm\")"),
       true, ""},
      {"driver_huge_label", driverFeature("POINT (1 1)", "LABEL(t:\"x\",s:1e9mm)"), true, ""},
      {"driver_huge_mark", driverFeature("POINT (1 1)", "SYMBOL(id:\"ogr-sym-3\",s:1e9mm)"), true, ""},
      {"driver_label_on_a_fine_grid",
       driverFeature("POINT (1 1)", "LABEL(t:\"x\",s:3.5mm)", {"RESOLUTION=16777216", "SIZE_MM=1"}), true, ""},
      // Unquantized, the box is half the world's sides, in single floats.
      {"driver_unquantized_box_of_floats", driverFeature("LINESTRING (0.1 0.2,0.3 0.7)", nullptr, {"QUANTIZE=NO"}),
       true, ""},
      {"driver_label_direction_unquantized",
       driverFeature("POINT (0.5 0.25)", "LABEL(t:\"x\",a:33.3333333)", {"QUANTIZE=NO"}), true, ""},
      // A layer named like the border layer of another.
      {"driver_layer_named_like_borders",
       [](const std::string& dir) {
         const std::string path = dir + "/a.kzv";
         auto ds = create(path);
         OGRLayer* a = ds ? ds->CreateLayer("a", nullptr, wkbPolygon, nullptr) : nullptr;
         OGRLayer* b = ds ? ds->CreateLayer("a borders", nullptr, wkbLineString, nullptr) : nullptr;
         if (!a || !b || addFeature(a, "p", "POLYGON ((0 0,1 0,1 1,0 0))") != OGRERR_NONE ||
             addFeature(b, "l", "LINESTRING (0 0,1 1)") != OGRERR_NONE) {
           ADD_FAILURE() << "cannot write " << path;
           return std::string();
         }
         return path;
       },
       true, ""},
      {"example_drawing", demoFile, false, "a SetImage record, which the driver does not write"},
      {"no_world_record", library(polylineObject, false), false, "it has no world record"},
      {"circle", library([](KZV_File* fl) {
         KZV_beginObject(fl, "c");
         KZV_circle(fl, 0, 0, 10);
         KZV_endObject(fl);
       }), false, "record, which the driver does not write"},
      {"shape", library([](KZV_File* fl) {
         uint32_t id = 0;
         KZV_beginSetShape(fl, 10, 10, &id);
         KZV_line(fl, 0, 0, 5, 5);
         KZV_endSetShape(fl);
         KZV_beginObject(fl, "s");
         KZV_shape(fl, id, 0, 0, 0, 10, 10);
         KZV_endObject(fl);
       }), false, "which the driver does not write"},
      {"drawing_outside_objects", library([](KZV_File* fl) {
         KZV_begin(fl, KZV_BEGIN_POLYLINE, 0, 0);
         KZV_vertex(fl, 10, 10);
         KZV_end(fl);
       }), false, "Polyline outside an object"},
      {"other_extension", library([](KZV_File* fl) {
         KZV_extension(fl, "generator", "someone");
         polylineObject(fl);
       }), false, "the extension record 'generator' there is not one the driver writes"},
      {"header_resolution_out_of_range", library([](KZV_File*) {}, true, 1), false,
       "its header's resolution 1 x 1 is outside what the driver writes (integers from 2 to 16777216)"},
  };
}

class KeepBytes : public ::testing::TestWithParam<KeepCase> {};

TEST_P(KeepBytes, OpeningForUpdateAndClosingKeepsEveryByte) {
  const KeepCase& c = GetParam();
  const std::string dir = tmpDir();
  const std::string path = c.make(dir);
  if (path.empty()) GTEST_SKIP() << "the example program is not built";
  const auto before = bytesOf(path);
  ASSERT_FALSE(before.empty());
  std::vector<std::string> read_only;
  {
    auto ro = open(path, false);
    ASSERT_NE(ro, nullptr);
    read_only = featuresOf(*ro);
  }
  Messages msg;
  {
    auto up = open(path, true);
    if (c.updatable) {
      ASSERT_NE(up, nullptr) << msg.all();
      EXPECT_FALSE(read_only.empty());
      EXPECT_EQ(featuresOf(*up), read_only) << "the layers serve the file's features in update mode";
    } else {
      EXPECT_EQ(up, nullptr);
      ASSERT_EQ(msg.errors.size(), 1u) << msg.all();
      EXPECT_NE(msg.errors[0].find("not opened for update"), std::string::npos) << msg.errors[0];
      EXPECT_NE(msg.errors[0].find(c.reason), std::string::npos) << msg.errors[0];
      EXPECT_NE(open(path, false), nullptr) << "it still opens read-only";
    }
  }
  EXPECT_TRUE(msg.errors.size() == (c.updatable ? 0u : 1u)) << msg.all();
  EXPECT_EQ(bytesOf(path), before);
  // GDALOpenEx with GDAL_OF_UPDATE is what QGIS does first, falling back to
  // read-only: the file still has its bytes.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_TRUE(e.path().extension() == ".kzv") << "left behind: " << e.path();
}

INSTANTIATE_TEST_SUITE_P(Files, KeepBytes, ::testing::ValuesIn(keepCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Changes are written; what was not changed stays exactly as it was.

struct ChangeCase {
  const char* name;
  const char* layer;
  std::function<void(OGRLayer*)> change;
  std::function<std::vector<std::string>(std::vector<std::string>)> expect;  // from the features before
  friend void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<ChangeCase> changeCases() {
  return {
      {"add_a_line", "roads",
       [](OGRLayer* l) { ASSERT_EQ(addFeature(l, "r3", "LINESTRING (1 1,3 3)", "PEN(c:#0000FF)"), OGRERR_NONE); },
       [](std::vector<std::string> v) {
         v.insert(v.begin() + 6, "roads#2|r3||PEN(c:#0000FF,w:*))");
         return v;
       }},
      {"add_a_region_sharing_a_border", "regions",
       [](OGRLayer* l) { ASSERT_EQ(addFeature(l, "C", "POLYGON ((0 2,2 2,2 4,0 4,0 2))"), OGRERR_NONE); },
       [](std::vector<std::string> v) {
         v.insert(v.begin() + 2, "regions#2|C|||BRUSH(fc:#C0C0C0)|POLYGON ((*");
         return v;
       }},
      {"delete_a_town", "towns", [](OGRLayer* l) { ASSERT_EQ(l->DeleteFeature(0), OGRERR_NONE); },
       [](std::vector<std::string> v) {
         v.erase(v.begin() + 6);  // towns#0; the other town is read back as #0
         std::string& t = v[6];
         t.replace(t.find("#1|"), 3, "#0|");
         return v;
       }},
  };
}

class Change : public ::testing::TestWithParam<ChangeCase> {};

// Each change on maps of the default grid, of an odd resolution (half-unit
// box corners) and without quantization.
void checkChange(const ChangeCase& c, const std::vector<std::string>& options) {
  SCOPED_TRACE(options.empty() ? "defaults" : options[0]);
  const std::string dir = tmpDir();
  const std::string path = dir + "/map.kzv";
  writeMap(path, options);
  std::vector<std::string> before;
  {
    auto ro = open(path, false);
    ASSERT_NE(ro, nullptr);
    before = featuresOf(*ro);
  }
  ASSERT_EQ(before.size(), 8u);
  Messages msg;
  {
    auto up = open(path, true);
    ASSERT_NE(up, nullptr) << msg.all();
    OGRLayer* l = up->GetLayerByName(c.layer);
    ASSERT_NE(l, nullptr);
    c.change(l);
  }
  EXPECT_TRUE(msg.errors.empty()) << msg.all();
  const kd::Drawing d = decodeVsi(path);
  auto ro = open(path, false);
  ASSERT_NE(ro, nullptr);
  // A text direction is stored as a vector at the point size in force where
  // it is written, which the features around it choose: it is kept to the
  // precision of the coarsest size, 0.45 degrees (compared in whole degrees).
  auto directions = [](std::vector<std::string> v) {
    for (auto& s : v) {
      const size_t at = s.find(",a:");
      if (at == std::string::npos) continue;
      const size_t end = s.find_first_not_of("-.0123456789", at + 3);
      const double deg = std::stod(s.substr(at + 3, end - at - 3));
      s.replace(at + 3, end - at - 3, std::to_string(std::lround(deg)));
    }
    return v;
  };
  const auto after = directions(featuresOf(*ro));
  const auto want = directions(c.expect(before));
  ASSERT_EQ(after.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // An added feature ('*': anything there, such as its positions on the
    // grid); every other feature exactly as before.
    const size_t star = want[i].find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(after[i], want[i]) << "feature " << i;
      continue;
    }
    const std::string head = want[i].substr(0, star), tail = want[i].substr(star + 1);
    EXPECT_TRUE(after[i].size() >= head.size() + tail.size() && after[i].compare(0, head.size(), head) == 0 &&
                after[i].compare(after[i].size() - tail.size(), tail.size(), tail) == 0)
        << after[i] << " is not " << want[i];
  }
  // The file is still one the driver can write back.
  EXPECT_NE(open(path, true), nullptr) << msg.all();
}

TEST_P(Change, IsWrittenAndTheOtherFeaturesStayAsTheyWere) {
  for (const auto& options : std::vector<std::vector<std::string>>{{"RESOLUTION=4000"}, {"RESOLUTION=1001,999"}, {"QUANTIZE=NO"}})
    checkChange(GetParam(), options);
}

INSTANTIATE_TEST_SUITE_P(Changes, Change, ::testing::ValuesIn(changeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The topology of a layer is kept: an added neighbour shares its border.
TEST(Update, AnAddedNeighbourSharesItsBorderWithTheOthers) {
  const std::string dir = tmpDir();
  const std::string path = dir + "/map.kzv";
  writeMap(path);
  const size_t edges_before = countOf(decodeVsi(path), kd::Kind::SetEdge);
  {
    auto up = open(path, true);
    ASSERT_NE(up, nullptr);
    ASSERT_EQ(addFeature(up->GetLayerByName("regions"), "C", "POLYGON ((0 2,2 2,2 4,0 4,0 2))"), OGRERR_NONE);
  }
  const kd::Drawing d = decodeVsi(path);
  // A, B and C: the parks' three rings are edges of their own; the regions'
  // edges go from 3 to 6 (A-B, A-C and the three outer pieces, plus B's top).
  EXPECT_GT(countOf(d, kd::Kind::SetEdge), edges_before);
  std::map<int32_t, int> uses;
  for (const auto& f : recordsOf<kd::SetFace>(d, kd::Kind::SetFace))
    for (int32_t e : f.edges) uses[e < 0 ? -e : e] += 1;
  int shared = 0;
  for (auto [e, n] : uses) shared += n == 2;
  EXPECT_EQ(shared, 2) << "A-B and A-C";
  const auto layers = recordsOf<kd::Layer>(d, kd::Kind::Layer);
  ASSERT_EQ(layers.size(), 5u);
  EXPECT_EQ(layers[1].name, "regions borders");
}

// Fields and layers made in update mode reach the file.
TEST(Update, NewLayersAndFieldsAreWritten) {
  const std::string dir = tmpDir();
  const std::string path = dir + "/map.kzv";
  writeMap(path);
  {
    auto up = open(path, true);
    ASSERT_NE(up, nullptr);
    EXPECT_TRUE(up->TestCapability(ODsCCreateLayer));
    OGRLayer* l = up->CreateLayer("wells", nullptr, wkbPoint, nullptr);
    ASSERT_NE(l, nullptr);
    OGRFieldDefn name("name", OFTString);
    ASSERT_EQ(l->CreateField(&name), OGRERR_NONE);
    ASSERT_EQ(addFeature(l, "w1", "POINT (8 1)"), OGRERR_NONE);
  }
  {
    // A field added to a layer read from the file is stored too.
    auto up = open(path, true);
    ASSERT_NE(up, nullptr);
    OGRLayer* towns = up->GetLayerByName("towns");
    OGRFieldDefn rank("rank", OFTInteger);
    ASSERT_EQ(towns->CreateField(&rank), OGRERR_NONE);
    std::unique_ptr<OGRFeature> t(towns->GetFeature(1));
    ASSERT_NE(t, nullptr);
    t->SetField("rank", 7);
    ASSERT_EQ(towns->SetFeature(t.get()), OGRERR_NONE);
  }
  auto ro = open(path, false);
  ASSERT_NE(ro, nullptr);
  std::unique_ptr<OGRFeature> t(ro->GetLayerByName("towns")->GetFeature(1));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetFieldAsInteger("rank"), 7);
  EXPECT_STREQ(t->GetFieldAsString("label"), "Town");
  EXPECT_STREQ(t->GetFieldAsString("name"), "t2");
  OGRLayer* l = ro->GetLayerByName("wells");
  ASSERT_NE(l, nullptr);
  std::unique_ptr<OGRFeature> f(l->GetNextFeature());
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->GetFieldAsString("name"), "w1");
  EXPECT_EQ(ro->GetLayerCount(), 5);
}

// A feature added with an identifier of its own keeps it while the file is
// open, however large (none is stored in the file: read again, the features
// are numbered in order), and the one added after it takes the next.
TEST(Update, FeaturesAddedWithLargeIdentifiersKeepThem) {
  const std::string dir = tmpDir();
  const std::string path = dir + "/map.kzv";
  writeMap(path);
  Messages msg;
  {
    auto up = open(path, true);
    ASSERT_NE(up, nullptr);
    OGRLayer* roads = up->GetLayerByName("roads");
    const GIntBig big = GIntBig{1} << 40;
    for (const GIntBig fid : {big, GIntBig{OGRNullFID}, std::numeric_limits<GIntBig>::max()}) {
      OGRFeature f(roads->GetLayerDefn());
      f.SetField("name", CPLSPrintf("id " CPL_FRMT_GIB, fid));
      auto g = wkt("LINESTRING (1 1,3 3)");
      f.SetGeometry(g.get());
      f.SetFID(fid);
      ASSERT_EQ(roads->CreateFeature(&f), OGRERR_NONE) << msg.all();
    }
    // Every identifier is taken: one more cannot be numbered.
    OGRFeature more(roads->GetLayerDefn());
    EXPECT_NE(roads->CreateFeature(&more), OGRERR_NONE);
    EXPECT_EQ(roads->GetFeatureCount(TRUE), 5);
    std::unique_ptr<OGRFeature> next(roads->GetFeature(big + 1));
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next->GetFieldAsString("name"), "id -1");
    std::vector<GIntBig> fids;
    roads->ResetReading();
    for (auto& f : *roads) fids.push_back(f->GetFID());
    EXPECT_EQ(fids, (std::vector<GIntBig>{0, 1, big, big + 1, std::numeric_limits<GIntBig>::max()}));
  }
  auto ro = open(path, false);
  ASSERT_NE(ro, nullptr);
  std::vector<std::string> names;
  for (auto& f : *ro->GetLayerByName("roads")) names.push_back(f->GetFieldAsString("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"r1", "r2", "id 1099511627776", "id -1", "id 9223372036854775807"}));
}

// A new file has the permissions of any new file; an updated one keeps its
// own.
TEST(Update, TheFileKeepsItsPermissions) {
  const std::string dir = tmpDir();
  const std::string path = dir + "/map.kzv";
  writeMap(path);
  auto mode = [&] { return std::string(CPLSPrintf("%o", static_cast<unsigned>(fs::status(path).permissions()))); };
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(mode(), CPLSPrintf("%o", 0666 & ~mask));
  for (const unsigned own : {0640u, 0604u}) {
    fs::permissions(path, fs::perms(own));
    {
      auto up = open(path, true);
      ASSERT_NE(up, nullptr);
      ASSERT_EQ(addFeature(up->GetLayerByName("roads"), "r", "LINESTRING (1 1,3 3)"), OGRERR_NONE);
    }
    EXPECT_EQ(mode(), CPLSPrintf("%o", own));
  }
}

}  // namespace
