// ogrkzvreader.cpp - reading KZV files through OGR, on the project's decoder.
//
// The whole file is decoded when it is opened (a file that does not decode
// fails to open with the decoder's message); each layer becomes an OGR layer
// and each object a feature named after it, with the layer's fields when the
// file carries them (attributes/kzvattributes.hpp). Drawing records outside
// objects are features of their own. Edges, faces and the world mapping are
// resolved by the decoder's resolver (kzvdecode/kzvresolve.hpp), as kzv2svg
// draws them; coordinates are world coordinates when the file carries its
// world window, file coordinates otherwise. What a file can make the reader
// build is bounded by the file's own size (the decoder's budget).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <memory>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "cpl_string.h"
#include "cpl_vsi.h"
#include "kzvdecode/kzvdecode.hpp"
#include "kzvdecode/kzvresolve.hpp"
#include "kzvdefs.h"
#include "kzvattributes.hpp"
#include "kzvstyle.hpp"
#include "ogrkzv.h"
#include "ogrkzvfields.h"

namespace kzv::ogr {

namespace {

namespace kd = kzv::decode;

namespace ka = kzv::attributes;

// A layer's fields. A layer whose file carries a schema (a "fields" record)
// has the schema's fields first, in their order and with their types; then
// the reader's own two string fields, `name` (the object's name) and `text`
// (the first text the object draws), each unless the schema already has a
// field of that name (compared as OGR compares field names, ignoring case):
// the schema's field then keeps its own values, and the object's name or
// text is not repeated. A layer without a schema has `name` and `text` only,
// as files without attributes always had.
class ReaderLayer final : public OGRLayer {
 public:
  ReaderLayer(const std::string& name, bool visible, OGRSpatialReference* srs, const std::vector<ka::Field>& schema)
      : defn_(new OGRFeatureDefn(name.c_str())), schema_size_(static_cast<int>(schema.size())) {
    SetDescription(name.c_str());
    defn_->Reference();
    defn_->SetGeomType(wkbUnknown);
    if (srs) defn_->GetGeomFieldDefn(0)->SetSpatialRef(srs);
    for (const ka::Field& f : schema) {
      OGRFieldDefn fd = fieldDefnOf(f);
      defn_->AddFieldDefn(&fd);
    }
    auto own = [&](const char* field) {
      if (defn_->GetFieldIndex(field) >= 0) return -1;
      OGRFieldDefn fd(field, OFTString);
      defn_->AddFieldDefn(&fd);
      return defn_->GetFieldCount() - 1;
    };
    name_field_ = own("name");
    text_field_ = own("text");
    SetMetadataItem("VISIBLE", visible ? "YES" : "NO");
  }
  // The reader's own fields, -1 when the schema has a field of that name.
  int nameField() const { return name_field_; }
  int textField() const { return text_field_; }
  int schemaSize() const { return schema_size_; }
  ~ReaderLayer() override { defn_->Release(); }

  OGRFeatureDefn* GetLayerDefn() override { return defn_; }
  void ResetReading() override { next_ = 0; }
  OGRFeature* GetNextFeature() override {
    while (next_ < features_.size()) {
      const OGRFeature& f = *features_[next_++];
      if ((m_poFilterGeom == nullptr || FilterGeometry(const_cast<OGRGeometry*>(f.GetGeometryRef()))) &&
          (m_poAttrQuery == nullptr || m_poAttrQuery->Evaluate(const_cast<OGRFeature*>(&f))))
        return f.Clone();
    }
    return nullptr;
  }
  OGRFeature* GetFeature(GIntBig fid) override {
    return fid >= 0 && static_cast<uint64_t>(fid) < features_.size() ? features_[static_cast<size_t>(fid)]->Clone()
                                                                      : nullptr;
  }
  GIntBig GetFeatureCount(int force) override {
    if (m_poFilterGeom || m_poAttrQuery) return OGRLayer::GetFeatureCount(force);
    return static_cast<GIntBig>(features_.size());
  }
  int TestCapability(const char* cap) override {
    if (EQUAL(cap, OLCFastFeatureCount)) return m_poFilterGeom == nullptr && m_poAttrQuery == nullptr;
    return EQUAL(cap, OLCRandomRead) || EQUAL(cap, OLCStringsAsUTF8) || EQUAL(cap, OLCCurveGeometries);
  }

  void add(std::unique_ptr<OGRFeature> f) {
    f->SetFID(static_cast<GIntBig>(features_.size()));
    features_.push_back(std::move(f));
  }
  // Areas whose outline is stroked in the layer's border layer: they take
  // that layer's pen.
  void awaitBorderPen() { unstyled_.push_back(features_.size() - 1); }
  void setBorderPen(const std::string& pen) {
    for (size_t i : unstyled_) features_[i]->SetStyleString(pen.c_str());
    unstyled_.clear();
  }
  // The layer's geometry type: the one family every feature has, else unknown.
  void settleType() {
    OGRwkbGeometryType t = wkbNone;
    bool multi = false, mixed = false;
    for (const auto& f : features_) {
      const OGRGeometry* g = f->GetGeometryRef();
      if (!g) continue;
      OGRwkbGeometryType ft = wkbFlatten(g->getGeometryType());
      const OGRwkbGeometryType single = ft == wkbMultiPolygon      ? wkbPolygon
                                        : ft == wkbMultiLineString ? wkbLineString
                                        : ft == wkbMultiPoint      ? wkbPoint
                                                                   : wkbNone;
      if (single != wkbNone) {
        multi = true;
        ft = single;
      }
      if (t == wkbNone) t = ft;
      else if (t != ft) mixed = true;
    }
    if (mixed || t == wkbNone) {
      t = wkbUnknown;
    } else if (multi) {
      // One type for the layer: single parts become multi-geometries too.
      t = OGR_GT_GetCollection(t);
      for (auto& f : features_) {
        OGRGeometry* g = f->StealGeometry();
        if (g) f->SetGeometryDirectly(OGRGeometryFactory::forceTo(g, t));
      }
    }
    defn_->SetGeomType(t);
  }

 private:
  OGRFeatureDefn* defn_;
  int schema_size_ = 0;
  int name_field_ = -1, text_field_ = -1;
  std::vector<std::unique_ptr<OGRFeature>> features_;
  std::vector<size_t> unstyled_;
  size_t next_ = 0;
};

// Style attributes in force in the layer being read.
struct Attributes {
  uint32_t line_color = 0;
  uint8_t line_weight = 1;
  uint16_t dashes = 0xFFFF;
  uint32_t fill_color = 0;
  bool fill_invisible = false;  // alpha 0
  uint32_t mark_color = 0;
  uint8_t mark_type = 0;
  uint32_t mark_size = 0;
  uint32_t text_color = 0;
  uint8_t typeface = 0, font_style = 0;
  uint32_t font_size = 1;
  uint8_t alignment = KZV_TEXT_BASECENTER;
  double direction = 0.0;
  std::string direction_text = "0";  // as the style string gives it
};

// 0xRRGGBB by the decoder's conversion, the one kzv2svg uses (alpha dropped).
uint32_t rgbOf(const kd::Color& c) {
  if (c.size <= KZV_COLOR_INDEX8) return c.value ? 0 : 0xFFFFFF;  // index sizes, unresolved
  const kd::Rgba p = kd::rgbaOf(c);
  return (uint32_t{p.r} << 16) | (uint32_t{p.g} << 8) | p.b;
}

// The CRS of a "crs" record: an authority code (EPSG:4326, or its OGC URN),
// WKT (1 or 2) or PROJJSON, and nothing else. The text comes from the file,
// so it must never name a file or a URL that would be opened: other forms
// are refused before they reach GDAL, and GDAL parses the accepted ones
// without file or network access. nullptr when there is no such CRS.
OGRSpatialReference* crsOf(const std::string& text) {
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return nullptr;
  const std::string_view t = std::string_view(text).substr(start);
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  size_t word = 0;
  while (word < t.size() && is_word(t[word])) ++word;
  enum { kNone, kWkt, kJson, kCode } form = kNone;
  if (t[0] == '{') {
    form = kJson;
  } else if (word > 0 && word < t.size() && (t[word] == '[' || t[word] == '(') &&
             std::isalpha(static_cast<unsigned char>(t[0]))) {
    form = kWkt;
  } else {
    // AUTH:CODE, or urn:ogc:def:crs:AUTH:[VERSION]:CODE: words and dots
    // between colons only (no slash, no path, no scheme of a URL).
    const bool urn = t.size() > 16 && CPLString(std::string(t.substr(0, 16))).tolower() == "urn:ogc:def:crs:";
    const std::string_view rest = urn ? t.substr(16) : t;
    int colons = 0;
    bool plain = !rest.empty();
    for (char c : rest) {
      if (c == ':') ++colons;
      else if (!is_word(c) && c != '.' && c != '-') plain = false;
    }
    if (plain && std::isalpha(static_cast<unsigned char>(rest[0])) && rest.back() != ':' &&
        (urn ? colons == 2 : colons == 1))
      form = kCode;
  }
  if (form == kNone) return nullptr;
  auto* s = new OGRSpatialReference();
  s->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const std::string body(t);
  OGRErr err = OGRERR_FAILURE;
  if (form == kWkt) {
    const char* p = body.c_str();
    err = s->importFromWkt(&p);
  } else {
    err = s->SetFromUserInput(body.c_str(), OGRSpatialReference::SET_FROM_USER_INPUT_LIMITATIONS_get());
  }
  CPLPopErrorHandler();
  if (err == OGRERR_NONE && !s->IsEmpty()) return s;
  s->Release();
  return nullptr;
}

class Loader {
 public:
  // `budget` is what decoding left of the file's budget (fixed by the size
  // of the file as read, compressed or not): every vertex, field value and
  // feature built is charged to it before it is built, so that references
  // cannot make a small file take much memory.
  Loader(const kd::Drawing& d, kd::Budget& budget, std::vector<std::unique_ptr<ReaderLayer>>& layers,
         OGRSpatialReference*& srs)
      : d_(d), budget_(budget), geo_(d.header, budget), layers_(layers), srs_(srs) {
    const auto& h = d.header;
    mm_per_unit_ = h.resolution.x > 0 && h.size_mm.x > 0 ? h.size_mm.x / h.resolution.x : 1.0;
    box_side_ = std::max(std::fabs(h.box_ur.x - h.box_ll.x), std::fabs(h.box_ur.y - h.box_ll.y));
  }

  void run();

 private:
  struct Pending {
    std::string name;
    bool named = false;
    std::vector<std::unique_ptr<OGRGeometry>> parts;
    bool areal = false;
    std::string pen, brush, symbol, label, text;
    std::vector<ka::Value> values;  // in schema order; empty: all null
    // The edges the object strokes.
    std::vector<uint32_t> edges;
    bool filled = false;
    bool image = false;  // an image's rectangle: an area painted by no brush
  };

  // World coordinates when the file has a world record, file coordinates
  // otherwise: the decoder's one mapping.
  OGRRawPoint world(const kd::Point& p) const {
    const kd::Point w = geo_.world().toWorld(p);
    return {w.x, w.y};
  }
  void spend(uint64_t n) { budget_.spend(n, offset_); }
  // OGR reports a failed allocation of points and goes on with fewer: stop.
  static void allocated(const OGRSimpleCurve& c, size_t n) {
    if (static_cast<size_t>(c.getNumPoints()) != n) throw std::bad_alloc();
  }
  // Each bit of a dash pattern as long as kzv2svg draws it and the driver
  // writes it, so that a pattern read back is the one drawn and is written
  // again bit for bit.
  std::string penStyle() const {
    return penString(a_.line_color, a_.line_weight, a_.dashes, mm_per_unit_, box_side_);
  }
  // No brush for a fully transparent fill: the area is there, not its paint.
  std::string brushStyle() const { return a_.fill_invisible ? "" : "BRUSH(fc:" + colorString(a_.fill_color) + ")"; }

  std::unique_ptr<OGRLineString> line(const std::vector<kd::Point>& pts) {
    spend(pts.size());
    auto l = std::make_unique<OGRLineString>();
    l->setNumPoints(static_cast<int>(pts.size()), FALSE);
    allocated(*l, pts.size());
    for (size_t i = 0; i < pts.size(); ++i) {
      const OGRRawPoint p = world(pts[i]);
      l->setPoint(static_cast<int>(i), p.x, p.y);
    }
    return l;
  }
  // A closed ring of the points (closed here when they do not close).
  std::unique_ptr<OGRLinearRing> ring(const std::vector<kd::Point>& pts) {
    spend(pts.size() + 1);
    auto r = std::make_unique<OGRLinearRing>();
    if (pts.empty()) return r;
    const bool closed = pts.size() > 1 && pts.front() == pts.back();
    const size_t n = pts.size() + (closed ? 0 : 1);
    r->setNumPoints(static_cast<int>(n), FALSE);
    allocated(*r, n);
    for (size_t i = 0; i < n; ++i) {
      const OGRRawPoint p = world(pts[i < pts.size() ? i : 0]);
      r->setPoint(static_cast<int>(i), p.x, p.y);
    }
    return r;
  }
  std::unique_ptr<OGRPolygon> polygon(const std::vector<kd::Point>& pts) {
    auto poly = std::make_unique<OGRPolygon>();
    poly->addRingDirectly(ring(pts).release());
    return poly;
  }
  std::vector<kd::Point> arcPoints(const kd::Point& c, const kd::Point& radii, double a0, double a1, int steps) {
    if (a1 <= a0) a1 += 360.0;
    std::vector<kd::Point> pts;
    for (int i = 0; i <= steps; ++i) {
      const double t = (a0 + (a1 - a0) * i / steps) * std::numbers::pi / 180.0;
      pts.push_back({c.x + radii.x * std::cos(t), c.y + radii.y * std::sin(t)});
    }
    return pts;
  }
  std::vector<kd::Point> cubicPoints(const std::vector<kd::Point>& ctl, bool closed) {
    std::vector<kd::Point> pts{ctl.front()};
    std::vector<kd::Point> c = ctl;
    if (closed) c.push_back(ctl.front());
    spend(c.size() * 6);
    for (size_t i = 0; i + 3 < c.size(); i += 3) {
      const kd::Point p0 = c[i], p1 = c[i + 1], p2 = c[i + 2], p3 = c[i + 3];
      for (int k = 1; k <= 16; ++k) {
        const double t = k / 16.0, u = 1 - t;
        pts.push_back({u * u * u * p0.x + 3 * u * u * t * p1.x + 3 * u * t * t * p2.x + t * t * t * p3.x,
                       u * u * u * p0.y + 3 * u * u * t * p1.y + 3 * u * t * t * p2.y + t * t * t * p3.y});
      }
    }
    return pts;
  }

  // A face as the renderer fills it: a polygon, or a multipolygon for a face
  // of several outer rings or with holes that have holes; nullptr when empty.
  std::unique_ptr<OGRGeometry> faceArea(uint32_t id);
  void outlineFaces();
  void flush();
  void emit(std::unique_ptr<OGRGeometry> g, const std::string& style_part, int kind, const std::string& text = "");
  // A placed shape: a point where it is placed, with a SYMBOL naming the
  // shape, its rotation and its size (the larger side of its box, in file
  // units; 0 when unknown).
  void placement(uint32_t shape_id, const kd::Point& at, double degrees, double size);
  // An image: the rectangle it is drawn into.
  void imageArea(const kd::Point& ll, const kd::Point& extent);
  void record(const kd::Record& r, const kd::Record* next);

  const kd::Drawing& d_;
  kd::Budget& budget_;
  // Edges, edge ranges, faces and the world mapping, resolved as the SVG
  // renderer resolves them.
  kd::Geometry geo_;
  std::vector<std::unique_ptr<ReaderLayer>>& layers_;
  OGRSpatialReference*& srs_;
  double mm_per_unit_ = 1.0;
  double box_side_ = 0.0;  // the larger side of the file box, in file units
  uint64_t offset_ = 0;
  std::map<std::string, int> repeats_;
  std::set<std::string> names_;
  ReaderLayer* layer_ = nullptr;
  // In a border layer: the layer whose borders it strokes (may be none).
  bool in_borders_ = false;
  ReaderLayer* borders_of_ = nullptr;
  std::map<std::string, ReaderLayer*> by_file_name_;  // layers by their name in the file
  std::vector<ka::Field> schema_;  // of the layer being read
  bool has_schema_ = false;
  Attributes a_;
  Pending obj_;
  bool in_object_ = false;
  // Faces by the first edge of their outer ring, built when first needed.
  std::multimap<uint32_t, uint32_t> faces_by_edge_;
  // The boxes of the shapes defined (their upper-right corners), and whether
  // a definition is open: what a definition places is part of the shape.
  std::map<uint32_t, kd::Point> shape_boxes_;
  bool in_shape_definition_ = false;
};

enum { kStroke = 1, kFill = 2, kSymbol = 3, kLabel = 4, kImage = 5 };

void Loader::flush() {
  if (!in_object_) return;
  in_object_ = false;
  // An object that strokes edges and fills nothing is the outline of the
  // faces it strokes whole (a polygon styled with a pen only).
  if (layer_ && !obj_.filled && !obj_.edges.empty()) outlineFaces();
  if (!layer_ || obj_.parts.empty()) {
    obj_ = Pending{};
    return;
  }
  auto f = std::make_unique<OGRFeature>(layer_->GetLayerDefn());
  if (obj_.named && layer_->nameField() >= 0) f->SetField(layer_->nameField(), obj_.name.c_str());
  if (!obj_.text.empty() && layer_->textField() >= 0) f->SetField(layer_->textField(), obj_.text.c_str());
  // Fields without a value are null (an object whose values are all null
  // has no values record).
  for (int i = 0; i < layer_->schemaSize(); ++i) f->SetFieldNull(i);
  if (!obj_.values.empty()) {
    try {
      setValues(*f, 0, obj_.values);
    } catch (const ka::Error& e) {
      // What OGR cannot hold leaves the feature's fields null.
      for (int i = 0; i < layer_->schemaSize(); ++i) f->SetFieldNull(i);
      CPLError(CE_Warning, CPLE_AppDefined, "KZV: layer '%s', object '%s': %s; its fields are left null",
               layer_->GetDescription(), obj_.name.c_str(), e.what());
    }
  }
  std::unique_ptr<OGRGeometry> g;
  if (obj_.parts.size() == 1) {
    g = std::move(obj_.parts[0]);
  } else {
    // Parts of one family (single or multi) make one multi-geometry of all
    // their members; mixed parts a collection.
    auto single = [](const OGRGeometry& p) {
      const OGRwkbGeometryType t = wkbFlatten(p.getGeometryType());
      return t == wkbMultiPolygon ? wkbPolygon : t == wkbMultiLineString ? wkbLineString : t == wkbMultiPoint ? wkbPoint : t;
    };
    const OGRwkbGeometryType t = single(*obj_.parts[0]);
    bool same = true;
    for (const auto& p : obj_.parts) same = same && single(*p) == t;
    std::unique_ptr<OGRGeometryCollection> c;
    if (same && t == wkbPolygon) c = std::make_unique<OGRMultiPolygon>();
    else if (same && t == wkbLineString) c = std::make_unique<OGRMultiLineString>();
    else if (same && t == wkbPoint) c = std::make_unique<OGRMultiPoint>();
    else c = std::make_unique<OGRGeometryCollection>();
    const bool flatten = same && (t == wkbPolygon || t == wkbLineString || t == wkbPoint);
    for (auto& p : obj_.parts) {
      if (flatten && OGR_GT_IsSubClassOf(wkbFlatten(p->getGeometryType()), wkbGeometryCollection)) {
        // The members move over: the collection lets go of them unfreed.
        auto* members = p->toGeometryCollection();
        for (int k = 0; k < members->getNumGeometries(); ++k) c->addGeometryDirectly(members->getGeometryRef(k));
        while (members->getNumGeometries() > 0) members->removeGeometry(0, FALSE);
      } else {
        c->addGeometryDirectly(p.release());
      }
    }
    g = std::move(c);
  }
  if (srs_) g->assignSpatialReference(srs_);
  f->SetGeometryDirectly(g.release());
  std::string style;
  for (const std::string* p : {&obj_.pen, &obj_.brush, &obj_.symbol, &obj_.label})
    if (!p->empty()) style += (style.empty() ? "" : ";") + *p;
  if (!style.empty()) f->SetStyleString(style.c_str());
  layer_->add(std::move(f));
  // An area without a pen or a visible fill (a polygon layer styled with a
  // pen only, its borders stroked in the border layer) takes that pen.
  if (obj_.areal && !obj_.image && obj_.pen.empty() && obj_.brush.empty()) layer_->awaitBorderPen();
  obj_ = Pending{};
}

void Loader::emit(std::unique_ptr<OGRGeometry> g, const std::string& style_part, int kind, const std::string& text) {
  if (!layer_ || !g) return;
  const bool standalone = !in_object_;
  if (standalone) {
    in_object_ = true;
    obj_ = Pending{};
  }
  const bool areal = OGR_GT_IsSurface(wkbFlatten(g->getGeometryType())) ||
                     OGR_GT_IsSubClassOf(wkbFlatten(g->getGeometryType()), wkbMultiSurface);
  // The outline of an area already there only adds its pen.
  const bool linear = wkbFlatten(g->getGeometryType()) == wkbLineString ||
                      wkbFlatten(g->getGeometryType()) == wkbMultiLineString;
  const bool outline = kind == kStroke && obj_.areal && (areal || linear);
  if (!outline) obj_.parts.push_back(std::move(g));
  obj_.areal = obj_.areal || areal;
  obj_.image = obj_.image || kind == kImage;
  std::string* slot = kind == kStroke ? &obj_.pen : kind == kFill ? &obj_.brush : kind == kSymbol ? &obj_.symbol
                      : kind == kLabel  ? &obj_.label
                                        : nullptr;
  if (slot && slot->empty()) *slot = style_part;
  if (!text.empty() && obj_.text.empty()) obj_.text = text;
  if (standalone) flush();
}

void Loader::record(const kd::Record& r, const kd::Record* next) {
  offset_ = r.offset;
  using K = kd::Kind;
  switch (r.kind) {
    case K::Extension: {
      const auto& e = r.as<kd::Extension>();
      if (!layer_ && !in_borders_) {
        if (e.parameter == kd::kCrsParameter && !srs_) srs_ = crsOf(e.value);
      }
      break;
    }
    case K::Layer: {
      flush();
      const auto& l = r.as<kd::Layer>();
      a_ = Attributes{.mark_color = a_.mark_color, .mark_type = a_.mark_type, .mark_size = a_.mark_size};
      // A layer that begins with a "borders" record strokes the shared
      // borders of the layer it names, each once: not a layer of features of
      // its own, whatever its name, and its name is not taken.
      if (next && next->kind == K::Extension && next->as<kd::Extension>().parameter == kd::kBordersParameter) {
        const auto it = by_file_name_.find(next->as<kd::Extension>().value);
        borders_of_ = it == by_file_name_.end() ? nullptr : it->second;
        in_borders_ = true;
        layer_ = nullptr;
        break;
      }
      in_borders_ = false;
      borders_of_ = nullptr;
      // Layer names are unique in OGR: a repeated name gets a number.
      std::string name = l.name;
      for (int& n = repeats_[CPLString(l.name).toupper()]; !names_.insert(CPLString(name).toupper()).second;)
        name = l.name + " (" + std::to_string(++n + 1) + ")";
      // The layer's schema, in the record right after its Layer record.
      schema_.clear();
      has_schema_ = false;
      if (next && next->kind == K::Extension && next->as<kd::Extension>().parameter == ka::kSchemaParameter) {
        try {
          schema_ = ka::decodeSchema(next->as<kd::Extension>().value);
          has_schema_ = true;
          spend(schema_.size());
        } catch (const ka::Error& e) {
          CPLError(CE_Warning, CPLE_AppDefined, "KZV: layer '%s': the fields record is not a schema (%s); its fields are not read",
                   name.c_str(), e.what());
        }
      }
      layers_.push_back(std::make_unique<ReaderLayer>(name, l.visible, srs_, schema_));
      layer_ = layers_.back().get();
      by_file_name_[l.name] = layer_;
      break;
    }
    case K::Object: {
      flush();
      const auto& o = r.as<kd::Object>();
      if (!o.name.empty()) {
        in_object_ = true;
        obj_ = Pending{};
        obj_.name = o.name;
        obj_.named = true;
        // The object's values, in the record right after its Object record.
        if (layer_ && has_schema_ && next && next->kind == K::Extension &&
            next->as<kd::Extension>().parameter == ka::kValuesParameter) {
          try {
            obj_.values = ka::decodeValues(schema_, next->as<kd::Extension>().value);
            spend(obj_.values.size());
          } catch (const ka::Error& e) {
            obj_.values.clear();
            CPLError(CE_Warning, CPLE_AppDefined,
                     "KZV: layer '%s', object '%s': the values record is not valid (%s); its fields are left null",
                     layer_->GetDescription(), o.name.c_str(), e.what());
          }
        }
      }
      break;
    }
    case K::Polyline: emit(line(r.as<kd::Path>().points), penStyle(), kStroke); break;
    case K::DrawPolygon: emit(polygon(r.as<kd::Path>().points), penStyle(), kStroke); break;
    case K::FillPolygon: emit(polygon(r.as<kd::Path>().points), brushStyle(), kFill); break;
    case K::DrawCubicBezier: emit(line(cubicPoints(r.as<kd::Cubic>().points, false)), penStyle(), kStroke); break;
    case K::FillCubicBezier: emit(polygon(cubicPoints(r.as<kd::Cubic>().points, true)), brushStyle(), kFill); break;
    case K::DrawArc:
    case K::FillArc: {
      const auto& a = r.as<kd::Arc>();
      auto pts = arcPoints(a.center, a.radii, a.start.degrees, a.end.degrees, 64);
      if (r.kind == K::DrawArc) {
        emit(line(pts), penStyle(), kStroke);
      } else {
        pts.insert(pts.begin(), a.center);
        emit(polygon(pts), brushStyle(), kFill);
      }
      break;
    }
    case K::DrawCircle:
    case K::FillCircle: {
      const auto& c = r.as<kd::Circle>();
      // A full circle as a circular string through two opposite points.
      auto cs = std::make_unique<OGRCircularString>();
      const OGRRawPoint p0 = world({c.center.x + c.radius, c.center.y});
      const OGRRawPoint p1 = world({c.center.x - static_cast<double>(c.radius), c.center.y});
      cs->addPoint(p0.x, p0.y);
      cs->addPoint(p1.x, p1.y);
      cs->addPoint(p0.x, p0.y);
      spend(3);
      auto cp = std::make_unique<OGRCurvePolygon>();
      cp->addRingDirectly(cs.release());
      if (r.kind == K::DrawCircle) emit(std::move(cp), penStyle(), kStroke);
      else emit(std::move(cp), brushStyle(), kFill);
      break;
    }
    case K::DrawEllipse:
    case K::FillEllipse: {
      const auto& e = r.as<kd::Ellipse>();
      auto pts = arcPoints(e.center, e.radii, 0.0, 360.0, 64);
      pts.pop_back();
      if (r.kind == K::DrawEllipse) emit(polygon(pts), penStyle(), kStroke);
      else emit(polygon(pts), brushStyle(), kFill);
      break;
    }
    case K::DrawBox:
    case K::FillBox: {
      const auto& b = r.as<kd::Box>();
      const kd::Point ur{b.ll.x + b.extent.x, b.ll.y + b.extent.y};
      std::vector<kd::Point> pts{b.ll, {ur.x, b.ll.y}, ur, {b.ll.x, ur.y}};
      if (r.kind == K::DrawBox) emit(polygon(pts), penStyle(), kStroke);
      else emit(polygon(pts), brushStyle(), kFill);
      break;
    }
    case K::Line: {
      const auto& l = r.as<kd::Line>();
      emit(line({l.p0, l.p1}), penStyle(), kStroke);
      break;
    }
    case K::Mark: {
      const OGRRawPoint p = world(r.as<kd::Mark>().at);
      spend(1);
      std::string s = "SYMBOL(id:\"ogr-sym-" + std::to_string(markTypeToOgrSymbol(a_.mark_type)) +
                      "\",c:" + colorString(a_.mark_color);
      if (a_.mark_size > 0) s += ",s:" + mmString(a_.mark_size, mm_per_unit_);
      emit(std::make_unique<OGRPoint>(p.x, p.y), s + ")", kSymbol);
      break;
    }
    case K::Text: {
      const auto& t = r.as<kd::Text>();
      const OGRRawPoint p = world(t.at);
      spend(1 + t.text.size() / 16);
      std::string esc;
      for (char ch : t.text) {
        if (ch == '"' || ch == '\\') esc += '\\';
        esc += ch;
      }
      std::string s = "LABEL(t:\"" + esc + "\",c:" + colorString(a_.text_color) + ",s:" +
                      mmString(a_.font_size, mm_per_unit_);
      if (a_.direction != 0.0) s += ",a:" + a_.direction_text;
      if (a_.alignment != KZV_TEXT_BASECENTER) s += ",p:" + std::to_string(alignmentToOgrAnchor(a_.alignment));
      if (const char* face = typefaceName(a_.typeface)) s += std::string(",f:\"") + face + "\"";
      if (a_.font_style & KZV_FONT_BOLD) s += ",bo:1";
      if (a_.font_style & KZV_FONT_ITALIC) s += ",it:1";
      emit(std::make_unique<OGRPoint>(p.x, p.y), s + ")", kLabel, t.text);
      break;
    }
    case K::SetFace:
      faces_by_edge_.clear();
      break;
    case K::DrawEdge: {
      if (in_borders_ && borders_of_) borders_of_->setBorderPen(penStyle());
      if (!layer_) break;  // a border layer's strokes are no features
      const int32_t id = r.as<kd::DrawEdge>().edge_id;
      const auto pts = geo_.edgePoints(id);
      if (pts.size() < 2) break;
      if (in_object_) obj_.edges.push_back(static_cast<uint32_t>(id < 0 ? -static_cast<int64_t>(id) : id));
      emit(line(pts), penStyle(), kStroke);
      break;
    }
    case K::DrawEdgeRange: {
      if (in_borders_ && borders_of_) borders_of_->setBorderPen(penStyle());
      if (!layer_) break;
      const auto& er = r.as<kd::DrawEdgeRange>();
      auto ml = std::make_unique<OGRMultiLineString>();
      for (const int32_t e : geo_.rangeEdges(er.first, er.last)) {
        const auto pts = geo_.edgePoints(e);
        if (pts.size() < 2) continue;
        ml->addGeometryDirectly(line(pts).release());
        if (in_object_) obj_.edges.push_back(static_cast<uint32_t>(e < 0 ? -static_cast<int64_t>(e) : e));
      }
      if (!ml->IsEmpty()) emit(std::move(ml), penStyle(), kStroke);
      break;
    }
    case K::FillFace: {
      const uint32_t id = r.as<kd::FillFace>().face_id;
      if (in_object_) obj_.filled = true;
      if (auto area = faceArea(id)) emit(std::move(area), brushStyle(), kFill);
      break;
    }
    case K::SetLineColor: a_.line_color = rgbOf(r.as<kd::SolidColor>().resolved); break;
    case K::SetFillColor:
      a_.fill_color = rgbOf(r.as<kd::SolidColor>().resolved);
      a_.fill_invisible = r.as<kd::SolidColor>().resolved.size > KZV_COLOR_INDEX8 &&
                          kd::rgbaOf(r.as<kd::SolidColor>().resolved).a == 0.0;
      break;
    case K::SetMarkColor: a_.mark_color = rgbOf(r.as<kd::SolidColor>().resolved); break;
    case K::SetTextColor: a_.text_color = rgbOf(r.as<kd::SolidColor>().resolved); break;
    case K::SetLineDashes: a_.dashes = r.as<kd::SetLineDashes>().dashes; break;
    case K::SetLineStyle: a_.line_weight = r.as<kd::SetLineStyle>().weight; break;
    case K::SetMarkStyle:
      a_.mark_type = r.as<kd::SetMarkStyle>().type;
      a_.mark_size = r.as<kd::SetMarkStyle>().size;
      break;
    case K::SetFont:
      a_.typeface = r.as<kd::SetFont>().typeface;
      a_.font_style = r.as<kd::SetFont>().style;
      a_.font_size = r.as<kd::SetFont>().size;
      break;
    case K::SetTextAlignment:
      a_.alignment = r.as<kd::SetTextAlignment>().alignment;
      a_.direction = r.as<kd::SetTextAlignment>().direction.degrees;
      a_.direction_text = degreesString(r.as<kd::SetTextAlignment>().direction, r.sizes.point_size);
      break;
    case K::BeginSetShape: {
      const auto& b = r.as<kd::BeginSetShape>();
      shape_boxes_[b.shape_id] = b.bbox_ur;
      in_shape_definition_ = true;
      break;
    }
    case K::EndSetShape: in_shape_definition_ = false; break;
    case K::Shape: {
      const auto& s = r.as<kd::Shape>();
      placement(s.shape_id, s.center, s.rotation.degrees, 2 * std::max(s.half_extent.x, s.half_extent.y));
      break;
    }
    case K::StampShape: {
      const auto& s = r.as<kd::StampShape>();
      const auto box = shape_boxes_.find(s.shape_id);
      placement(s.shape_id, s.at, 0.0, box == shape_boxes_.end() ? 0.0 : std::max(box->second.x, box->second.y));
      break;
    }
    case K::RepeatShape: {
      const auto& s = r.as<kd::RepeatShape>();
      if (s.shape_id == kd::kNoShape) break;  // nothing placed before it
      const auto box = shape_boxes_.find(s.shape_id);
      placement(s.shape_id, s.at, 0.0, box == shape_boxes_.end() ? 0.0 : std::max(box->second.x, box->second.y));
      break;
    }
    case K::Image: {
      const auto& im = r.as<kd::Image>();
      imageArea(im.dst_ll, im.dst_extent);
      break;
    }
    case K::FullImage: {
      const auto& im = r.as<kd::FullImage>();
      imageArea(im.dst_ll, im.dst_extent);
      break;
    }
    default:
      break;  // the other attributes have no OGR form here
  }
}

void Loader::placement(uint32_t shape_id, const kd::Point& at, double degrees, double size) {
  if (in_shape_definition_) return;
  const OGRRawPoint p = world(at);
  spend(1);
  std::string s = "SYMBOL(id:\"kzv-shape-" + std::to_string(shape_id) + "\"";
  if (degrees != 0.0 && std::isfinite(degrees)) s += CPLSPrintf(",a:%.6g", degrees);
  if (size > 0 && std::isfinite(size)) s += CPLSPrintf(",s:%.6gmm", size * mm_per_unit_);
  emit(std::make_unique<OGRPoint>(p.x, p.y), s + ")", kSymbol);
}

void Loader::imageArea(const kd::Point& ll, const kd::Point& extent) {
  if (in_shape_definition_) return;
  const kd::Point ur{ll.x + extent.x, ll.y + extent.y};
  emit(polygon({ll, {ur.x, ll.y}, ur, {ll.x, ur.y}}), "", kImage);
}

std::unique_ptr<OGRGeometry> Loader::faceArea(uint32_t id) {
  std::vector<std::unique_ptr<OGRPolygon>> polys;
  for (const kd::Polygon& p : geo_.facePolygons(id)) {
    auto poly = std::make_unique<OGRPolygon>();
    poly->addRingDirectly(ring(p.outer).release());
    for (const kd::Ring& h : p.holes) poly->addRingDirectly(ring(h).release());
    polys.push_back(std::move(poly));
  }
  if (polys.empty()) return nullptr;
  if (polys.size() == 1) return std::move(polys.front());
  auto mp = std::make_unique<OGRMultiPolygon>();
  for (auto& p : polys) mp->addGeometryDirectly(p.release());
  return mp;
}

void Loader::outlineFaces() {
  if (faces_by_edge_.empty())
    for (uint32_t f = 0; f < geo_.faceCount(); ++f)
      if (!geo_.face(f)->edges.empty()) {
        const int64_t e = geo_.face(f)->edges.front();
        faces_by_edge_.emplace(static_cast<uint32_t>(e < 0 ? -e : e), f);
      }
  const std::set<uint32_t> stroked(obj_.edges.begin(), obj_.edges.end());
  std::vector<uint32_t> whole;  // faces whose every edge the object strokes
  for (uint32_t e : stroked) {
    const auto [lo, hi] = faces_by_edge_.equal_range(e);
    for (auto it = lo; it != hi; ++it) {
      const auto& edges = geo_.face(it->second)->edges;
      if (std::all_of(edges.begin(), edges.end(), [&](int32_t id) {
            return stroked.count(static_cast<uint32_t>(id < 0 ? -static_cast<int64_t>(id) : id)) != 0;
          }))
        whole.push_back(it->second);
    }
  }
  std::set<uint32_t> holes;
  for (uint32_t f : whole) holes.insert(geo_.face(f)->holes.begin(), geo_.face(f)->holes.end());
  std::vector<std::unique_ptr<OGRGeometry>> areas;
  for (uint32_t f : whole)
    if (!holes.count(f))
      if (auto area = faceArea(f)) areas.push_back(std::move(area));
  if (areas.empty()) return;
  // The areas replace the strokes of their edges; the pen stays theirs.
  obj_.parts = std::move(areas);
  obj_.areal = true;
}

void Loader::run() {
  const auto& records = d_.records;
  for (size_t i = 0; i < records.size(); ++i) {
    geo_.add(records[i]);
    record(records[i], i + 1 < records.size() ? &records[i + 1] : nullptr);
  }
  if (const auto& w = geo_.rejectedWorld())
    CPLError(CE_Warning, CPLE_AppDefined,
             "KZV: the world record \"%s\" does not map the file's box onto a world window; "
             "coordinates are file coordinates",
             CPLString(*w).substr(0, 80).c_str());
  flush();
  for (auto& l : layers_) l->settleType();
}

// GDAL's messages while a file is read, held back and reported when the
// reading ends, without GDAL's own out-of-memory messages: OGR reports each
// allocation that fails and goes on, so that a file too big for memory would
// flood the log; the reader stops at the first and says so once.
class Deferred {
 public:
  Deferred() { CPLPushErrorHandlerEx(&Deferred::handler, this); }
  ~Deferred() { release(); }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  void release() {
    if (!pushed_) return;
    pushed_ = false;
    CPLPopErrorHandler();
    for (const auto& m : held_) CPLError(m.cls, m.num, "%s", m.text.c_str());
    if (dropped_ > 0) CPLError(CE_Warning, CPLE_AppDefined, "KZV: %zu more messages not shown", dropped_);
    held_.clear();
  }
  // Whether GDAL reported an allocation that failed.
  bool outOfMemory() const { return out_of_memory_; }

 private:
  struct Message {
    CPLErr cls;
    CPLErrorNum num;
    std::string text;
  };
  static void CPL_STDCALL handler(CPLErr cls, CPLErrorNum num, const char* msg) {
    auto* self = static_cast<Deferred*>(CPLGetErrorHandlerUserData());
    if (num == CPLE_OutOfMemory) self->out_of_memory_ = true;
    if (num == CPLE_OutOfMemory || cls == CE_Debug) return;
    if (self->held_.size() >= kMaxHeld) {
      ++self->dropped_;
      return;
    }
    try {
      self->held_.push_back({cls, num, msg ? msg : ""});
    } catch (const std::bad_alloc&) {
      ++self->dropped_;
    }
  }
  static constexpr size_t kMaxHeld = 100;
  bool out_of_memory_ = false;
  std::vector<Message> held_;
  size_t dropped_ = 0;
  bool pushed_ = true;
};

class ReaderDataset final : public GDALDataset {
 public:
  ~ReaderDataset() override {
    layers_.clear();
    if (srs_) srs_->Release();
  }
  int GetLayerCount() override { return static_cast<int>(layers_.size()); }
  OGRLayer* GetLayer(int i) override {
    return i >= 0 && i < GetLayerCount() ? layers_[static_cast<size_t>(i)].get() : nullptr;
  }
  int TestCapability(const char* cap) override { return EQUAL(cap, ODsCCurveGeometries); }

  // `bytes` are the file as stored: what decoding and the features may take
  // is bounded by their number (the decoder's budget), compressed or not.
  // The first failure, of the budget or of an allocation, ends the reading
  // with one message.
  bool load(const char* name, std::span<const uint8_t> bytes, kd::Header* header, bool* compressed,
            const std::function<bool(const kd::Drawing&)>& inspect) {
    Deferred messages;
    try {
      kd::Options opt;
      opt.max_inflated_bytes = uint64_t{1} << 31;
      kd::Drawing d = kd::decodeAll(bytes, opt);
      if (inspect && !inspect(d)) return false;
      Loader(d, d.budget, layers_, srs_).run();
      // An allocation that OGR reported and went on from leaves features
      // short: the file is not read whole.
      if (messages.outOfMemory()) throw std::bad_alloc();
      if (header) *header = d.header;
      if (compressed) *compressed = d.compressed;
    } catch (const kd::DecodeError& e) {
      messages.release();
      CPLError(CE_Failure, CPLE_OpenFailed, "KZV: %s: %s", name, e.what());
      return false;
    } catch (const std::bad_alloc&) {
      messages.release();
      CPLError(CE_Failure, CPLE_OutOfMemory, "KZV: %s: out of memory reading the file", name);
      return false;
    }
    messages.release();
    SetDescription(name);
    return true;
  }

 private:
  std::vector<std::unique_ptr<ReaderLayer>> layers_;
  OGRSpatialReference* srs_ = nullptr;
};

}  // namespace

GDALDataset* openDataset(GDALOpenInfo* info, kd::Header* header, bool* compressed,
                         const std::function<bool(const kd::Drawing&)>& inspect) try {
  GByte* data = nullptr;
  vsi_l_offset size = 0;
  if (!VSIIngestFile(nullptr, info->pszFilename, &data, &size, GIntBig{1} << 31)) {
    CPLError(CE_Failure, CPLE_OpenFailed, "KZV: cannot read %s", info->pszFilename);
    return nullptr;
  }
  struct Free {
    void operator()(GByte* p) const noexcept { VSIFree(p); }
  };
  const std::unique_ptr<GByte, Free> owned(data);
  auto ds = std::make_unique<ReaderDataset>();
  if (!ds->load(info->pszFilename, std::span<const uint8_t>(data, static_cast<size_t>(size)), header, compressed,
                inspect))
    return nullptr;
  return ds.release();
} catch (const std::bad_alloc&) {
  CPLError(CE_Failure, CPLE_OutOfMemory, "KZV: %s: out of memory reading the file", info->pszFilename);
  return nullptr;
}

}  // namespace kzv::ogr
