// The KZV driver's reading: styles written and read back, layer names,
// attributes, what a file may make the reader open or allocate, and the
// geometry of edges and faces as the SVG renderer draws them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "kzvattributes.hpp"
#include "kzvdefs.h"
#include "kzvwriter.h"
#include "ogr_kzv_test_util.h"

namespace {

using namespace kzv_test;

// Units per millimetre at the driver's default resolution and physical size.
constexpr double kUnitsPerMm = 32766.0 / 200.0;
uint32_t unitsOf(double mm) { return static_cast<uint32_t>(std::lround(mm * kUnitsPerMm)); }

struct FeatureSpec {
  const char* wkt;
  const char* style = nullptr;
  const char* label = nullptr;  // the lbl field, written as text at points
};
struct LayerSpec {
  std::string name;
  OGRwkbGeometryType type = wkbUnknown;
  std::vector<std::string> options;
  std::vector<FeatureSpec> features;
};

// Writes the layers through the driver; true when the file closed cleanly.
bool writeKzv(const std::string& path, const std::vector<LayerSpec>& layers) {
  GDALDriver* drv = GetGDALDriverManager()->GetDriverByName("KZV");
  std::unique_ptr<GDALDataset> ds(drv->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
  if (!ds) return false;
  for (const LayerSpec& spec : layers) {
    CPLStringList lco;
    for (const auto& o : spec.options) lco.AddString(o.c_str());
    bool labels = false;
    for (const auto& f : spec.features) labels = labels || f.label;
    if (labels) lco.AddString("LABEL_FIELD=lbl");
    OGRLayer* l = ds->CreateLayer(spec.name.c_str(), nullptr, spec.type, lco.List());
    if (!l) return false;
    OGRFieldDefn lbl("lbl", OFTString);
    if (labels && l->CreateField(&lbl) != OGRERR_NONE) return false;
    for (const auto& fs : spec.features) {
      OGRFeature f(l->GetLayerDefn());
      OGRGeometry* g = nullptr;
      if (OGRGeometryFactory::createFromWkt(fs.wkt, nullptr, &g) != OGRERR_NONE) return false;
      f.SetGeometryDirectly(g);
      if (fs.style) f.SetStyleString(fs.style);
      if (fs.label) f.SetField("lbl", fs.label);
      if (l->CreateFeature(&f) != OGRERR_NONE) return false;
    }
  }
  ds.reset();
  return CPLGetLastErrorType() != CE_Failure;
}

// ---------------------------------------------------------------------------
// Style sizes: each parameter is read on its own, whatever comes before it.

struct StyleCase {
  const char* name;
  FeatureSpec feature;
  kd::Kind kind;         // the attribute record expected
  uint32_t (*value)(const kd::Record&);
  uint32_t want;
  const char* read_back;  // in the style string read back
};

uint32_t weightOf(const kd::Record& r) { return r.as<kd::SetLineStyle>().weight; }
uint32_t markSizeOf(const kd::Record& r) { return r.as<kd::SetMarkStyle>().size; }
uint32_t fontSizeOf(const kd::Record& r) { return r.as<kd::SetFont>().size; }
uint32_t dashesOf(const kd::Record& r) { return r.as<kd::SetLineDashes>().dashes; }

std::string mmText(uint32_t units) { return CPLSPrintf("%.6gmm", units / kUnitsPerMm); }

std::vector<StyleCase> styleCases() {
  return {
      {"pen_width_alone", {"LINESTRING(0 0,10 10)", "PEN(w:1mm)"}, kd::Kind::SetLineStyle, weightOf, unitsOf(1), "PEN(c:#000000,w:"},
      {"pen_width_after_colour", {"LINESTRING(0 0,10 10)", "PEN(c:#FF0000,w:1mm)"}, kd::Kind::SetLineStyle, weightOf, unitsOf(1), "PEN(c:#FF0000,w:"},
      {"symbol_size_after_id", {"POINT(1 1)", "SYMBOL(id:\"ogr-sym-3\",s:3mm)"}, kd::Kind::SetMarkStyle, markSizeOf, unitsOf(3), ",s:"},
      {"symbol_size_alone", {"POINT(1 1)", "SYMBOL(s:3mm)"}, kd::Kind::SetMarkStyle, markSizeOf, unitsOf(3), ",s:"},
      {"label_size_alone", {"POINT(1 1)", "LABEL(s:12pt)", "x"}, kd::Kind::SetFont, fontSizeOf, unitsOf(12 * 25.4 / 72), "LABEL(t:\"x\""},
      {"label_size_after_text", {"POINT(1 1)", "LABEL(t:\"x\",s:5mm)"}, kd::Kind::SetFont, fontSizeOf, unitsOf(5), "LABEL(t:\"x\""},
      // A label without a size is readable at the file's physical size.
      {"label_default_size", {"POINT(1 1)", nullptr, "x"}, kd::Kind::SetFont, fontSizeOf, unitsOf(3.5), "LABEL(t:\"x\""},
      // Each bit is one line width long: 4 mm at 1 mm are four bits.
      {"dashes_in_line_widths", {"LINESTRING(0 0,10 10)", "PEN(w:1mm,p:\"4mm 4mm\")"}, kd::Kind::SetLineDashes, dashesOf, 0xF0F0, "p:\""},
      // 10 pt and 4 pt are about 3.5 and 1.4 bits: a period of 4 bits.
      {"dashes_in_points", {"LINESTRING(0 0,10 10)", "PEN(w:1mm,p:\"10pt 4pt\")"}, kd::Kind::SetLineDashes, dashesOf, 0xEEEE, "p:\""},
  };
}

void PrintTo(const StyleCase& c, std::ostream* os) { *os << c.name; }

class StyleSizes : public ::testing::TestWithParam<StyleCase> {};

TEST_P(StyleSizes, AreWrittenAndReadBack) {
  const StyleCase& c = GetParam();
  const std::string path = tmpDir() + "/s.kzv";
  Messages msg;
  ASSERT_TRUE(writeKzv(path, {{"s", wkbUnknown, {"TOPOLOGY=NO"}, {c.feature}}})) << msg.all();
  const kd::Drawing d = decodeStrict(path);
  std::vector<uint32_t> got;
  for (const auto& r : d.records)
    if (r.kind == c.kind) got.push_back(c.value(r));
  EXPECT_EQ(got, std::vector<uint32_t>{c.want});

  Opened back(path);
  ASSERT_NE(back.ds, nullptr) << msg.all();
  std::unique_ptr<OGRFeature> f(back.layer()->GetNextFeature());
  ASSERT_TRUE(f);
  const std::string style = f->GetStyleString() ? f->GetStyleString() : "";
  EXPECT_NE(style.find(c.read_back), std::string::npos) << style;
  // The size read back is the one written, in millimetres.
  const char* key = c.kind == kd::Kind::SetLineStyle ? ",w:" : ",s:";
  if (c.kind != kd::Kind::SetLineDashes) {
    EXPECT_NE(style.find(key + mmText(c.want)), std::string::npos) << style;
  }
}

INSTANTIATE_TEST_SUITE_P(Read, StyleSizes, ::testing::ValuesIn(styleCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A dash pattern read back is written again as the same pattern.
TEST(StyleDashes, ReadBackWritesTheSamePattern) {
  const std::string dir = tmpDir();
  Messages msg;
  ASSERT_TRUE(writeKzv(dir + "/a.kzv", {{"s", wkbLineString, {}, {{"LINESTRING(0 0,10 10)", "PEN(w:1mm,p:\"8mm 3mm 2mm 3mm\")"}}}}))
      << msg.all();
  std::string style;
  {
    Opened back(dir + "/a.kzv");
    ASSERT_NE(back.ds, nullptr);
    std::unique_ptr<OGRFeature> f(back.layer()->GetNextFeature());
    ASSERT_TRUE(f && f->GetStyleString());
    style = f->GetStyleString();
  }
  ASSERT_TRUE(writeKzv(dir + "/b.kzv", {{"s", wkbLineString, {}, {{"LINESTRING(0 0,10 10)", style.c_str()}}}})) << msg.all();
  for (const char* file : {"/a.kzv", "/b.kzv"}) {
    const auto dashes = recordsOf<kd::SetLineDashes>(decodeStrict(dir + file), kd::Kind::SetLineDashes);
    ASSERT_EQ(dashes.size(), 1u) << file;
    EXPECT_EQ(dashes[0].dashes, 0xFF18) << file << " " << style;
  }
}

// ---------------------------------------------------------------------------
// Polygons styled without a brush, and layers named like border layers.

struct OutlineCase {
  const char* name;
  const char* topology;
  const char* wkt;
};

void PrintTo(const OutlineCase& c, std::ostream* os) { *os << c.name; }

class PolygonsWithoutBrush : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(PolygonsWithoutBrush, ReadBackAsPolygonsWithTheirPen) {
  const OutlineCase& c = GetParam();
  const std::string path = tmpDir() + "/p.kzv";
  Messages msg;
  ASSERT_TRUE(writeKzv(path, {{"p", wkbPolygon, {std::string("TOPOLOGY=") + c.topology, "STYLE=PEN(c:#FF0000,w:0.5mm)"},
                               {{c.wkt}, {"POLYGON((20 0,30 0,30 10,20 10,20 0))"}}}}))
      << msg.all();
  Opened back(path);
  ASSERT_NE(back.ds, nullptr) << msg.all();
  ASSERT_EQ(back.ds->GetLayerCount(), 1);
  OGRLayer* l = back.layer();
  ASSERT_EQ(l->GetFeatureCount(), 2);
  std::unique_ptr<OGRGeometry> src;
  {
    OGRGeometry* g = nullptr;
    ASSERT_EQ(OGRGeometryFactory::createFromWkt(c.wkt, nullptr, &g), OGRERR_NONE);
    src.reset(g);
  }
  std::unique_ptr<OGRFeature> f(l->GetNextFeature());
  ASSERT_TRUE(f && f->GetGeometryRef());
  EXPECT_EQ(wkbFlatten(f->GetGeometryRef()->getGeometryType()) == wkbPolygon ||
                wkbFlatten(f->GetGeometryRef()->getGeometryType()) == wkbMultiPolygon,
            true)
      << f->GetGeometryRef()->exportToWkt();
  const double area = OGR_G_Area(OGRGeometry::ToHandle(src.get()));
  EXPECT_NEAR(OGR_G_Area(OGRGeometry::ToHandle(f->GetGeometryRef())), area, area * 1e-3);
  const std::string style = f->GetStyleString() ? f->GetStyleString() : "";
  EXPECT_NE(style.find("PEN(c:#FF0000"), std::string::npos) << style;
  EXPECT_EQ(style.find("BRUSH"), std::string::npos) << style;
}

INSTANTIATE_TEST_SUITE_P(Read, PolygonsWithoutBrush,
                         ::testing::Values(OutlineCase{"plain", "NO", "POLYGON((0 0,10 0,10 10,0 10,0 0))"},
                                           OutlineCase{"plain_hole", "NO",
                                                       "POLYGON((0 0,10 0,10 10,0 10,0 0),(2 2,2 5,5 5,5 2,2 2))"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A face filled fully transparent, its outline stroked in the border layer:
// an area with the border layer's pen and no brush.
TEST(PolygonsWithoutBrush, InvisibleFillsAreAreasWithTheBorderPen) {
  const std::string path = tmpDir() + "/t.kzv";
  KZV_File* fl = KZV_create(path.c_str(), nullptr);
  ASSERT_NE(fl, nullptr);
  int32_t e = 0;
  ASSERT_EQ(KZV_beginSetEdge(fl, &e, 0, 0), 0);
  for (auto [x, y] : {std::pair{50, 0}, {50, 50}, {0, 50}, {0, 0}}) ASSERT_EQ(KZV_vertexSetEdge(fl, x, y), 0);
  ASSERT_EQ(KZV_endSetEdge(fl), 0);
  uint32_t face = 0;
  ASSERT_EQ(KZV_beginSetFace(fl, &face), 0);
  ASSERT_EQ(KZV_edgeSetFace(fl, e, 0), 0);
  ASSERT_EQ(KZV_endSetFace(fl), 0);
  ASSERT_EQ(KZV_beginLayer(fl, "p", 1, 0), 0);
  ASSERT_EQ(KZV_beginObject(fl, "square"), 0);
  ASSERT_GE(KZV_setColorSize(fl, KZV_COLOR_RGBA), 0);
  ASSERT_EQ(KZV_setFillColor(fl, 0x12345600), 0);
  ASSERT_EQ(KZV_face(fl, face), 0);
  ASSERT_EQ(KZV_endObject(fl), 0);
  ASSERT_EQ(KZV_beginLayer(fl, "p borders", 1, 0), 0);
  ASSERT_EQ(KZV_extension(fl, "borders", "p"), 0);
  ASSERT_EQ(KZV_setLineColor(fl, 0xFF0000), 0);
  ASSERT_EQ(KZV_edge(fl, e), 0);
  ASSERT_EQ(KZV_close(fl), 0);

  Opened back(path);
  ASSERT_NE(back.ds, nullptr);
  ASSERT_EQ(back.ds->GetLayerCount(), 1);
  std::unique_ptr<OGRFeature> f(back.layer()->GetNextFeature());
  ASSERT_TRUE(f && f->GetGeometryRef());
  EXPECT_EQ(wkbFlatten(f->GetGeometryRef()->getGeometryType()), wkbPolygon);
  ASSERT_NE(f->GetStyleString(), nullptr);
  EXPECT_EQ(std::string(f->GetStyleString()).rfind("PEN(c:#FF0000,", 0), 0u) << f->GetStyleString();
  EXPECT_EQ(std::string(f->GetStyleString()).find("BRUSH"), std::string::npos) << f->GetStyleString();
}

struct NamesCase {
  const char* name;
  std::vector<std::pair<std::string, OGRwkbGeometryType>> layers;
};

void PrintTo(const NamesCase& c, std::ostream* os) { *os << c.name; }

class LayerNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(LayerNames, ComeBackAsWritten) {
  const NamesCase& c = GetParam();
  const std::string path = tmpDir() + "/n.kzv";
  std::vector<LayerSpec> layers;
  std::vector<std::string> want;
  for (const auto& [name, type] : c.layers) {
    const char* wkt = type == wkbPolygon ? "POLYGON((0 0,10 0,10 10,0 10,0 0))" : "LINESTRING(0 0,10 10)";
    layers.push_back({name, type, {}, {{wkt}}});
    want.push_back(name);
  }
  Messages msg;
  ASSERT_TRUE(writeKzv(path, layers)) << msg.all();
  Opened back(path);
  ASSERT_NE(back.ds, nullptr) << msg.all();
  std::vector<std::string> got;
  for (int i = 0; i < back.ds->GetLayerCount(); ++i) {
    got.push_back(back.layer(i)->GetName());
    EXPECT_EQ(back.layer(i)->GetFeatureCount(), 1) << got.back();
  }
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Read, LayerNames,
    ::testing::Values(NamesCase{"polygons_then_borders_named", {{"a", wkbPolygon}, {"a borders", wkbPolygon}}},
                      NamesCase{"borders_named_first", {{"a borders", wkbPolygon}, {"a", wkbPolygon}}},
                      NamesCase{"lines_named_borders", {{"a", wkbPolygon}, {"a borders", wkbLineString}}},
                      NamesCase{"borders_of_borders", {{"a borders", wkbPolygon}, {"a borders borders", wkbPolygon}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The CRS record: definitions only, never a file or a URL to open.

// A listening socket on 127.0.0.1 that tells whether anything connected.
class Listener {
 public:
  Listener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }
  bool connected() const {
    const int c = accept(fd_, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0;
  }

 private:
  int fd_;
  int port_ = 0;
};

std::string wktOf(int epsg, const char* format) {
  OGRSpatialReference srs;
  EXPECT_EQ(srs.importFromEPSG(epsg), OGRERR_NONE);
  char* wkt = nullptr;
  const char* const opts[] = {format, nullptr};
  EXPECT_EQ(srs.exportToWkt(&wkt, opts), OGRERR_NONE);
  std::string out = wkt ? wkt : "";
  CPLFree(wkt);
  return out;
}

std::string wktText(const OGRSpatialReference& srs) {
  char* wkt = nullptr;
  srs.exportToWkt(&wkt);
  std::string out = wkt ? wkt : "";
  CPLFree(wkt);
  return out;
}

std::string projJsonOf(int epsg) {
  OGRSpatialReference srs;
  EXPECT_EQ(srs.importFromEPSG(epsg), OGRERR_NONE);
  char* json = nullptr;
  EXPECT_EQ(srs.exportToPROJJSON(&json, nullptr), OGRERR_NONE);
  std::string out = json ? json : "";
  CPLFree(json);
  return out;
}

// A file with the CRS record `crs` and one line.
void writeWithCrs(const std::string& path, const std::string& crs) {
  KZV_File* fl = KZV_create(path.c_str(), nullptr);
  ASSERT_NE(fl, nullptr);
  ASSERT_EQ(KZV_extension(fl, "crs", crs.c_str()), 0);
  ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 0), 0);
  ASSERT_EQ(KZV_line(fl, 0, 0, 10, 10), 0);
  ASSERT_EQ(KZV_close(fl), 0);
}

struct CrsCase {
  const char* name;
  std::string (*record)(const std::string& dir, int port);  // the record's text
  int epsg;  // the CRS read back; 0: none
};

void PrintTo(const CrsCase& c, std::ostream* os) { *os << c.name; }

std::vector<CrsCase> crsCases() {
  return {
      {"authority_code", [](const std::string&, int) { return std::string("EPSG:32633"); }, 32633},
      {"urn", [](const std::string&, int) { return std::string("urn:ogc:def:crs:EPSG::4326"); }, 4326},
      {"wkt2", [](const std::string&, int) { return wktOf(32633, "FORMAT=WKT2_2019"); }, 32633},
      {"wkt1", [](const std::string&, int) { return wktOf(3857, "FORMAT=WKT1"); }, 3857},
      {"projjson", [](const std::string&, int) { return projJsonOf(2154); }, 2154},
      // Names of a file that holds a valid definition.
      {"absolute_path", [](const std::string& dir, int) { return dir + "/crs.prj"; }, 0},
      {"relative_path", [](const std::string&, int) { return std::string("crs.prj"); }, 0},
      {"file_url", [](const std::string& dir, int) { return "file://" + dir + "/crs.prj"; }, 0},
      // URLs.
      {"http_url", [](const std::string&, int port) { return "http://127.0.0.1:" + std::to_string(port) + "/crs.prj"; }, 0},
      {"curl_virtual_file", [](const std::string&, int port) { return "/vsicurl/http://127.0.0.1:" + std::to_string(port) + "/crs"; }, 0},
      // Other forms are not CRS definitions of the format.
      {"proj_string", [](const std::string&, int) { return std::string("+proj=longlat +datum=WGS84 +no_defs"); }, 0},
      {"proj_init_file", [](const std::string& dir, int) { return "+init=" + dir + "/crs.prj:1"; }, 0},
      {"not_a_code", [](const std::string&, int) { return std::string("EPSG:not a code"); }, 0},
      {"empty", [](const std::string&, int) { return std::string(); }, 0},
  };
}

class CrsRecord : public ::testing::TestWithParam<CrsCase> {};

TEST_P(CrsRecord, IsADefinitionNeverAFileOrUrl) {
  const CrsCase& c = GetParam();
  const std::string dir = fs::absolute(tmpDir()).string();
  writeText(dir + "/crs.prj", wktOf(4326, "FORMAT=WKT1"));
  Listener server;
  ASSERT_NE(server.port(), 0);
  const std::string path = dir + "/c.kzv";
  writeWithCrs(path, c.record(dir, server.port()));
  // Relative names would be found in the current folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);
  Opened back(path);
  fs::current_path(cwd);
  ASSERT_NE(back.ds, nullptr);
  const OGRSpatialReference* srs = back.layer()->GetSpatialRef();
  if (c.epsg == 0) {
    EXPECT_EQ(srs, nullptr) << wktText(*srs);
  } else {
    ASSERT_NE(srs, nullptr);
    OGRSpatialReference want;
    want.importFromEPSG(c.epsg);
    want.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    EXPECT_TRUE(srs->IsSame(&want)) << wktText(*srs);
  }
  EXPECT_FALSE(server.connected());
}

INSTANTIATE_TEST_SUITE_P(Read, CrsRecord, ::testing::ValuesIn(crsCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Attributes: the fields record of a layer and the values record of each object.

namespace ka = kzv::attributes;

std::vector<std::string> fieldNames(OGRLayer* l) {
  std::vector<std::string> out;
  for (int i = 0; i < l->GetLayerDefn()->GetFieldCount(); ++i) out.push_back(l->GetLayerDefn()->GetFieldDefn(i)->GetNameRef());
  return out;
}

TEST(Attributes, SchemaFieldsComeFirstTypedAndValuesReadBack) {
  const std::string path = tmpDir() + "/a.kzv";
  const std::vector<ka::Field> schema{{"pop", ka::FieldType::Integer64},
                                      {"name", ka::FieldType::String, ka::SubType::None, 80},
                                      {"score", ka::FieldType::Real},
                                      {"founded", ka::FieldType::Date}};
  struct Object {
    const char* name;
    std::string values;  // the values record's text; empty: none
  };
  const std::vector<Object> objects{
      {"0", ka::encodeValues(schema, std::vector<ka::Value>{int64_t{1200000}, std::string("Lyon"), 2.5,
                                                            ka::DateTime{.year = 43, .month = 10, .day = 9}})},
      {"1", ka::encodeValues(schema, std::vector<ka::Value>{ka::Null{}, std::string("Vienne"), ka::Null{}, ka::Null{}})},
      {"2", ""},            // all null: no record
      {"3", "\x1bx"},       // not an encoding
      {"4", "12\x1fx\x1fnot a number"},
  };
  KZV_File* fl = KZV_create(path.c_str(), nullptr);
  ASSERT_NE(fl, nullptr);
  ASSERT_EQ(KZV_beginLayer(fl, "places", 1, 0), 0);
  ASSERT_EQ(KZV_extension(fl, "fields", ka::encodeSchema(schema).c_str()), 0);
  for (size_t i = 0; i < objects.size(); ++i) {
    ASSERT_EQ(KZV_beginObject(fl, objects[i].name), 0);
    if (!objects[i].values.empty()) {
      ASSERT_EQ(KZV_extension(fl, "values", objects[i].values.c_str()), 0);
    }
    ASSERT_EQ(KZV_mark(fl, static_cast<double>(i), 0), 0);
    ASSERT_EQ(KZV_endObject(fl), 0);
  }
  // A layer whose schema is not one, and a layer without one.
  ASSERT_EQ(KZV_beginLayer(fl, "broken", 1, 0), 0);
  ASSERT_EQ(KZV_extension(fl, "fields", "pop:NoSuchType"), 0);
  ASSERT_EQ(KZV_beginObject(fl, "b"), 0);
  ASSERT_EQ(KZV_extension(fl, "values", "1"), 0);
  ASSERT_EQ(KZV_mark(fl, 1, 1), 0);
  ASSERT_EQ(KZV_endObject(fl), 0);
  ASSERT_EQ(KZV_beginLayer(fl, "plain", 1, 0), 0);
  ASSERT_EQ(KZV_beginObject(fl, "p"), 0);
  ASSERT_EQ(KZV_mark(fl, 2, 2), 0);
  ASSERT_EQ(KZV_endObject(fl), 0);
  ASSERT_EQ(KZV_close(fl), 0);

  Messages msg;
  Opened back(path);
  ASSERT_NE(back.ds, nullptr) << msg.all();
  ASSERT_EQ(back.ds->GetLayerCount(), 3);
  OGRLayer* l = back.layer(0);
  // The schema's fields in order; its name field is not repeated.
  EXPECT_EQ(fieldNames(l), (std::vector<std::string>{"pop", "name", "score", "founded", "text"}));
  const OGRFeatureDefn* defn = l->GetLayerDefn();
  EXPECT_EQ(defn->GetFieldDefn(0)->GetType(), OFTInteger64);
  EXPECT_EQ(defn->GetFieldDefn(1)->GetWidth(), 80);
  EXPECT_EQ(defn->GetFieldDefn(2)->GetType(), OFTReal);
  EXPECT_EQ(defn->GetFieldDefn(3)->GetType(), OFTDate);
  ASSERT_EQ(l->GetFeatureCount(), 5) << "a feature keeps its geometry whatever its values";
  std::vector<std::string> rows;
  for (auto& f : *l) {
    std::string row;
    for (int i = 0; i < 4; ++i) row += std::string(i ? "|" : "") + (f->IsFieldNull(i) ? "null" : f->GetFieldAsString(i));
    rows.push_back(row);
    EXPECT_NE(f->GetGeometryRef(), nullptr);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"1200000|Lyon|2.5|0043/10/09", "null|Vienne|null|null", "null|null|null|null",
                                            "null|null|null|null", "null|null|null|null"}));
  // One warning for each record that is not an encoding, naming where it is.
  EXPECT_TRUE(msg.has(msg.warnings, "layer 'places', object '3'")) << msg.all();
  EXPECT_TRUE(msg.has(msg.warnings, "layer 'places', object '4'")) << msg.all();
  EXPECT_TRUE(msg.has(msg.warnings, "layer 'broken'")) << msg.all();
  EXPECT_EQ(msg.warnings.size(), 3u) << msg.all();
  EXPECT_TRUE(msg.errors.empty()) << msg.all();
  // Without a (valid) schema: the object's name and text.
  for (int i : {1, 2}) EXPECT_EQ(fieldNames(back.layer(i)), (std::vector<std::string>{"name", "text"})) << i;
  std::unique_ptr<OGRFeature> b(back.layer(1)->GetNextFeature());
  ASSERT_TRUE(b);
  EXPECT_STREQ(b->GetFieldAsString("name"), "b");
}

// ---------------------------------------------------------------------------
// Edges and faces read back as kzv2svg draws them (the decoder's resolver).

TEST(Topology, RangesFacesOfSeveralRingsAndNestedHolesReadAsDrawn) {
  const std::string path = tmpDir() + "/t.kzv";
  KZV_FileOptions* opt = KZV_newFileOptions();
  KZV_setCompressionFileOption(opt, 0);
  KZV_File* fl = KZV_create(path.c_str(), opt);
  KZV_deleteFileOptions(opt);
  ASSERT_NE(fl, nullptr);
  using Pts = std::vector<std::pair<double, double>>;
  auto edge = [&](const Pts& pts) {
    int32_t id = 0;
    EXPECT_EQ(KZV_beginSetEdge(fl, &id, pts[0].first, pts[0].second), 0);
    for (size_t i = 1; i < pts.size(); ++i) EXPECT_EQ(KZV_vertexSetEdge(fl, pts[i].first, pts[i].second), 0);
    EXPECT_EQ(KZV_endSetEdge(fl), 0);
    return id;
  };
  auto square = [&](double x0, double y0, double side) {
    return edge({{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}, {x0, y0}});
  };
  auto face = [&](std::vector<int32_t> edges, std::vector<uint32_t> holes) {
    uint32_t id = 0;
    EXPECT_EQ(KZV_beginSetFace(fl, &id), 0);
    for (int32_t e : edges) EXPECT_EQ(KZV_edgeSetFace(fl, e, 0), 0);
    for (uint32_t h : holes) EXPECT_EQ(KZV_holeSetFace(fl, h), 0);
    EXPECT_EQ(KZV_endSetFace(fl), 0);
    return id;
  };
  const int32_t e1 = edge({{0, 0}, {10, 0}}), e2 = edge({{10, 0}, {10, 10}});
  ASSERT_EQ(e1, 1);
  ASSERT_EQ(e2, 2);
  // One face of two outer rings; a face with a hole that has a hole.
  const uint32_t two = face({square(20, 0, 10), square(40, 0, 10)}, {});
  const uint32_t small = face({square(10, 30, 10)}, {});
  const uint32_t medium = face({square(5, 25, 20)}, {small});
  const uint32_t big = face({square(0, 20, 30)}, {medium});
  ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 0), 0);
  ASSERT_EQ(KZV_beginObject(fl, "range"), 0);
  ASSERT_EQ(KZV_edgeRange(fl, 2, 1), 0);  // made -2 to 1 below
  ASSERT_EQ(KZV_endObject(fl), 0);
  ASSERT_EQ(KZV_beginObject(fl, "two"), 0);
  ASSERT_EQ(KZV_face(fl, two), 0);
  ASSERT_EQ(KZV_endObject(fl), 0);
  ASSERT_EQ(KZV_beginObject(fl, "nested"), 0);
  ASSERT_EQ(KZV_face(fl, big), 0);
  ASSERT_EQ(KZV_endObject(fl), 0);
  // Faces of one and of two polygons in one object: one multipolygon.
  ASSERT_EQ(KZV_beginObject(fl, "parts"), 0);
  ASSERT_EQ(KZV_face(fl, two), 0);
  ASSERT_EQ(KZV_face(fl, small), 0);
  ASSERT_EQ(KZV_endObject(fl), 0);
  ASSERT_EQ(KZV_close(fl), 0);
  // The library numbers ranges from 1 only; the format's signed identifiers
  // go below: the first operand (one byte, 7-bit two's complement) becomes -2.
  auto bytes = kd::readFile(path);
  for (const auto& r : kd::decodeAll(bytes).records)
    if (r.kind == kd::Kind::DrawEdgeRange) bytes[r.offset + 1] = 0x7E;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  ASSERT_EQ(recordsOf<kd::DrawEdgeRange>(decodeStrict(path), kd::Kind::DrawEdgeRange).at(0).first, -2);

  Opened back(path);
  ASSERT_NE(back.ds, nullptr);
  OGRLayer* l = back.layer();
  ASSERT_EQ(l->GetFeatureCount(), 4);
  // File coordinates: the default world of -100 to 100 over 4096 units.
  const double k = 4096.0 / 200.0;
  auto at = [&](double x, double y) { return OGRPoint(std::floor(x * k + 0.5), std::floor(y * k + 0.5)); };
  auto area = [&](double x0, double y0, double side) {
    const OGRPoint a = at(x0, y0), b = at(x0 + side, y0 + side);
    return (b.getX() - a.getX()) * (b.getY() - a.getY());
  };

  // -2 to 1: edge 2 reversed, edge 1 reversed, edge 1, in that order.
  std::unique_ptr<OGRFeature> range(l->GetFeature(0));
  ASSERT_TRUE(range && range->GetGeometryRef());
  const auto* ml = dynamic_cast<const OGRMultiLineString*>(range->GetGeometryRef());
  ASSERT_NE(ml, nullptr) << range->GetGeometryRef()->exportToWkt();
  ASSERT_EQ(ml->getNumGeometries(), 3);
  const std::vector<std::pair<OGRPoint, OGRPoint>> want{
      {at(10, 10), at(10, 0)}, {at(10, 0), at(0, 0)}, {at(0, 0), at(10, 0)}};
  for (int i = 0; i < 3; ++i) {
    const OGRLineString* s = ml->getGeometryRef(i);
    OGRPoint a, b;
    s->StartPoint(&a);
    s->EndPoint(&b);
    EXPECT_TRUE(a.Equals(&want[i].first) && b.Equals(&want[i].second)) << i << ": " << s->exportToWkt();
  }

  // Two outer rings: two polygons.
  std::unique_ptr<OGRFeature> f2(l->GetFeature(1));
  ASSERT_TRUE(f2 && f2->GetGeometryRef());
  EXPECT_EQ(wkbFlatten(f2->GetGeometryRef()->getGeometryType()), wkbMultiPolygon);
  EXPECT_EQ(f2->GetGeometryRef()->toMultiPolygon()->getNumGeometries(), 2);
  EXPECT_DOUBLE_EQ(OGR_G_Area(OGRGeometry::ToHandle(f2->GetGeometryRef())), area(20, 0, 10) + area(40, 0, 10));

  // A hole's hole is filled again (even-odd): 900 - 400 + 100.
  std::unique_ptr<OGRFeature> f3(l->GetFeature(2));
  ASSERT_TRUE(f3 && f3->GetGeometryRef());
  const OGRGeometry* g = f3->GetGeometryRef();
  EXPECT_DOUBLE_EQ(OGR_G_Area(OGRGeometry::ToHandle(const_cast<OGRGeometry*>(g))),
                   area(0, 20, 30) - area(5, 25, 20) + area(10, 30, 10));
  const OGRPoint in_big = at(2, 22), in_hole = at(7, 27), in_small = at(15, 35);
  EXPECT_TRUE(g->Contains(&in_big));
  EXPECT_FALSE(g->Contains(&in_hole));
  EXPECT_TRUE(g->Contains(&in_small));

  std::unique_ptr<OGRFeature> f4(l->GetFeature(3));
  ASSERT_TRUE(f4 && f4->GetGeometryRef());
  ASSERT_EQ(wkbFlatten(f4->GetGeometryRef()->getGeometryType()), wkbMultiPolygon) << f4->GetGeometryRef()->exportToWkt();
  EXPECT_EQ(f4->GetGeometryRef()->toMultiPolygon()->getNumGeometries(), 3);
}

// ---------------------------------------------------------------------------
// What a file can make the reader build: bounded by the file's own size.

// A file of one edge of `points` vertices drawn `references` times.
void writeReferences(const std::string& path, int points, int references, bool compress) {
  KZV_FileOptions* opt = KZV_newFileOptions();
  KZV_setCompressionFileOption(opt, compress ? 1 : 0);
  KZV_File* fl = KZV_create(path.c_str(), opt);
  KZV_deleteFileOptions(opt);
  ASSERT_NE(fl, nullptr);
  int32_t e = 0;
  ASSERT_EQ(KZV_beginSetEdge(fl, &e, 0, 0), 0);
  for (int i = 1; i < points; ++i) ASSERT_EQ(KZV_vertexSetEdge(fl, (i * 37) % 199 - 99.0, (i * 53) % 197 - 98.0), 0);
  ASSERT_EQ(KZV_endSetEdge(fl), 0);
  ASSERT_EQ(KZV_beginLayer(fl, "L", 1, 0), 0);
  ASSERT_EQ(KZV_beginObject(fl, "o"), 0);
  for (int i = 0; i < references; ++i) ASSERT_EQ(KZV_edge(fl, e), 0);
  ASSERT_EQ(KZV_endObject(fl), 0);
  ASSERT_EQ(KZV_close(fl), 0);
}

struct HostileCase {
  const char* name;
  void (*write)(const std::string& path);
  const char* message;  // in the one error
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileFiles : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileFiles, AreRefusedWithOneMessage) {
  const HostileCase& c = GetParam();
  const std::string path = tmpDir() + "/h.kzv";
  c.write(path);
  if (HasFatalFailure()) return;
  Messages msg;
  Opened back(path);
  EXPECT_EQ(back.ds, nullptr);
  ASSERT_EQ(msg.errors.size(), 1u) << msg.all();
  EXPECT_NE(msg.errors[0].find(c.message), std::string::npos) << msg.all();
  EXPECT_TRUE(msg.warnings.empty()) << msg.all();
}

INSTANTIATE_TEST_SUITE_P(
    Read, HostileFiles,
    ::testing::Values(
        // A few kilobytes of gzip that reference 40 million points: the
        // budget is the one of the file as stored (64 values a byte and an
        // allowance).
        HostileCase{"repeated_edge_references",
                    [](const std::string& path) { writeReferences(path, 2000, 20000, true); },
                    "values in all for a file of this size"},
        // Zeros inflate without bound; the inflation stops at the bound set
        // by the compressed size.
        HostileCase{"gzip_of_zeros",
                    [](const std::string& path) {
                      std::vector<uint8_t> zeros(size_t{64} << 20);
                      const std::string gz = path + ".gz";
                      VSILFILE* f = VSIFOpenL(("/vsigzip/" + gz).c_str(), "wb");
                      ASSERT_NE(f, nullptr);
                      ASSERT_EQ(VSIFWriteL(zeros.data(), 1, zeros.size(), f), zeros.size());
                      VSIFCloseL(f);
                      ASSERT_EQ(VSIRename(gz.c_str(), path.c_str()), 0);
                    },
                    "byte "}),
    [](const auto& info) { return std::string(info.param.name); });

// The budget of a file is fixed by its size as stored, compressed or not.
TEST(HostileFiles, TheBudgetIsTheStoredSizes) {
  const std::string dir = tmpDir();
  for (bool compress : {true, false}) {
    const std::string path = dir + (compress ? "/c.kzv" : "/u.kzv");
    writeReferences(path, 2000, 20000, compress);
    const uint64_t size = fs::file_size(path);
    Messages msg;
    Opened back(path);
    EXPECT_EQ(back.ds, nullptr);
    ASSERT_EQ(msg.errors.size(), 1u) << msg.all();
    const std::string limit = "at most " + std::to_string(kd::Options{}.valueBudget(size)) + " values";
    EXPECT_NE(msg.errors[0].find(limit), std::string::npos) << limit << "\n" << msg.all();
  }
}

// A file within its budget that needs more memory than there is: the reading
// stops at the first failed allocation with one message (GDAL reports every
// allocation that fails, and would flood the log). Run in a child process
// under an address-space limit.
TEST(HostileFiles, OutOfMemoryIsOneMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#endif
#endif
  const std::string path = tmpDir() + "/big.kzv";
  // 200 000 vertices, drawn 100 times: 20 million points, within the budget
  // of this file of 800 KB (53 million values, two for each point: resolved
  // and built), 320 MB as OGR points, more than the limit leaves.
  writeReferences(path, 200000, 100, false);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{128} << 20);
    const rlimit rl{limit, limit};
    if (pages == 0 || setrlimit(RLIMIT_AS, &rl) != 0) _exit(100);
    int errors = 0, oom = 0;
    struct Count {
      int* errors;
      int* oom;
    } count{&errors, &oom};
    CPLPushErrorHandlerEx(
        [](CPLErr cls, CPLErrorNum num, const char*) {
          auto* c = static_cast<Count*>(CPLGetErrorHandlerUserData());
          if (cls == CE_Failure || cls == CE_Fatal) ++*c->errors;
          if (num == CPLE_OutOfMemory) ++*c->oom;
        },
        &count);
    GDALDataset* ds = GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    CPLPopErrorHandler();
    // 0: opened (enough memory after all); 1: one message, of memory.
    _exit(ds ? 0 : errors == 1 && oom == 1 ? 1 : 10 + std::min(errors, 50));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the reader did not end normally: signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 1) << "0: opened; 10 + n: n errors; 100: no limit set";
}

// Natural Earth's countries through KZV to GeoPackage (what ogr2ogr runs):
// every field, its type and every value come back, and the object names do
// not add a second name field.
TEST(Attributes, NaturalEarthSurvivesKzvToGeoPackage) {
  const std::string src = "/usr/lib/python3/dist-packages/geopandas/datasets/naturalearth_lowres/naturalearth_lowres.shp";
  if (!fs::exists(src)) GTEST_SKIP() << "python3-geopandas is not installed";
  const std::string dir = tmpDir();
  Messages msg;
  ASSERT_TRUE(translate(dir + "/ne.kzv", src, {"-f", "KZV"})) << msg.all();
  ASSERT_TRUE(translate(dir + "/ne.gpkg", dir + "/ne.kzv", {"-f", "GPKG"})) << msg.all();
  Opened a(src), b(dir + "/ne.gpkg");
  ASSERT_TRUE(a.ds && b.ds);
  const OGRFeatureDefn* da = a.layer()->GetLayerDefn();
  const OGRFeatureDefn* db = b.layer()->GetLayerDefn();
  std::vector<std::string> want = fieldNames(a.layer());
  want.push_back("text");  // the reader's own; the source has its name field
  EXPECT_EQ(fieldNames(b.layer()), want);
  for (int i = 0; i < da->GetFieldCount(); ++i) EXPECT_EQ(db->GetFieldDefn(i)->GetType(), da->GetFieldDefn(i)->GetType()) << i;
  ASSERT_EQ(a.layer()->GetFeatureCount(), b.layer()->GetFeatureCount());
  a.layer()->ResetReading();
  b.layer()->ResetReading();
  size_t values = 0;
  for (auto& fa : *a.layer()) {
    std::unique_ptr<OGRFeature> fb(b.layer()->GetNextFeature());
    ASSERT_TRUE(fb);
    for (int i = 0; i < da->GetFieldCount(); ++i, ++values) {
      // Reals as numbers: the text of one depends on the format's precision.
      if (da->GetFieldDefn(i)->GetType() == OFTReal) {
        EXPECT_EQ(fb->GetFieldAsDouble(i), fa->GetFieldAsDouble(i)) << fa->GetFID() << " " << da->GetFieldDefn(i)->GetNameRef();
      } else {
        EXPECT_STREQ(fb->GetFieldAsString(i), fa->GetFieldAsString(i)) << fa->GetFID() << " " << da->GetFieldDefn(i)->GetNameRef();
      }
    }
  }
  EXPECT_EQ(values, 177u * 5);  // 177 countries, 5 fields
}

}  // namespace
