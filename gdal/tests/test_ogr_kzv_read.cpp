// The KZV driver's reading: styles written and read back, layer names,
// attributes, what a file may make the reader open or allocate, and the
// geometry of edges and faces as the SVG renderer draws them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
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

}  // namespace
