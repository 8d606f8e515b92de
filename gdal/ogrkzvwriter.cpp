// ogrkzvwriter.cpp - writing KZV files through OGR.
//
// Features are spooled as compact records (layer, name, label, style and the
// 2-D linear geometry as WKB) and drawn when the dataset closes: the world
// window is then known, and the shared borders of each polygon layer are
// built from all its rings on the file grid. The file is written beside the
// target under a private temporary name and renamed over it only when it is
// complete, so a failure never leaves a half-written file under the name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpl_string.h"
#include "cpl_vsi.h"
#include "kzvdecode/kzvdecode.hpp"
#include "kzvtopology.hpp"
#include "kzvwriter.h"
#include "ogrkzv.h"

namespace kzv::ogr {

namespace {

namespace topo = kzv::topology;

// Identifier limits of the format: edges 1..0x1FFFFE, faces 0..0x3FFFFF.
constexpr uint64_t kMaxEdges = 0x1FFFFE;
constexpr uint64_t kMaxFaces = 0x400000;

constexpr const char* kDefaultStyle = "PEN(c:#000000,w:0.2mm);BRUSH(fc:#C0C0C0)";
// The size of a label without one, readable at the file's physical size.
constexpr double kDefaultLabelSizeMm = 3.5;

// Thrown to abandon the file; the message has already been reported.
struct Abandon {};

[[noreturn]] void fail(const std::string& message) {
  CPLError(CE_Failure, CPLE_AppDefined, "KZV: %s", message.c_str());
  throw Abandon{};
}

// ---------------------------------------------------------------------------
// Spool: an append-only byte store kept in memory up to a bound, then in an
// anonymous temporary file (removed by the system when closed).

struct FileCloser {
  void operator()(FILE* f) const noexcept { std::fclose(f); }
};

class Spool {
 public:
  explicit Spool(size_t memory_bound) : bound_(memory_bound) {}

  void put(const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
        blocks_.emplace_back();
        blocks_.back().reserve(kBlock);
      }
      auto& b = blocks_.back();
      const size_t k = std::min(n, b.capacity() - b.size());
      b.insert(b.end(), p, p + k);
      p += k;
      n -= k;
      held_ += k;
    }
    if (held_ > bound_) spill();
  }
  void putU32(uint32_t v) { put(&v, sizeof v); }
  void putI64(int64_t v) { put(&v, sizeof v); }
  void putString(const std::string& s) {
    putU32(static_cast<uint32_t>(s.size()));
    put(s.data(), s.size());
  }
  bool ok() const noexcept { return ok_; }

  // Sequential reading from the start; call rewind() before each pass.
  void rewind() {
    if (file_) {
      spill();
      std::fflush(file_.get());
      std::rewind(file_.get());
      rbuf_.clear();
      rpos_ = 0;
    }
    rblock_ = 0;
    rpos_ = 0;
  }
  bool get(void* out, size_t n) {
    auto* o = static_cast<uint8_t*>(out);
    while (n > 0) {
      const std::vector<uint8_t>* src = nullptr;
      if (file_) {
        if (rpos_ == rbuf_.size()) {
          rbuf_.resize(kBlock);
          rbuf_.resize(std::fread(rbuf_.data(), 1, rbuf_.size(), file_.get()));
          rpos_ = 0;
          if (rbuf_.empty()) return false;
        }
        src = &rbuf_;
      } else {
        while (rblock_ < blocks_.size() && rpos_ == blocks_[rblock_].size()) {
          ++rblock_;
          rpos_ = 0;
        }
        if (rblock_ == blocks_.size()) return false;
        src = &blocks_[rblock_];
      }
      const size_t k = std::min(n, src->size() - rpos_);
      std::memcpy(o, src->data() + rpos_, k);
      rpos_ += k;
      o += k;
      n -= k;
    }
    return true;
  }
  bool getU32(uint32_t& v) { return get(&v, sizeof v); }
  bool getI64(int64_t& v) { return get(&v, sizeof v); }
  bool getString(std::string& s) {
    uint32_t n = 0;
    if (!getU32(n)) return false;
    s.resize(n);
    return n == 0 || get(s.data(), n);
  }
  bool getBytes(std::vector<uint8_t>& b) {
    uint32_t n = 0;
    if (!getU32(n)) return false;
    b.resize(n);
    return n == 0 || get(b.data(), n);
  }

 private:
  static constexpr size_t kBlock = size_t{1} << 20;

  void spill() {
    if (!file_) {
      file_.reset(std::tmpfile());
      if (!file_) {
        ok_ = false;
        bound_ = std::numeric_limits<size_t>::max();  // keep going in memory
        return;
      }
    }
    for (const auto& b : blocks_)
      if (!b.empty() && std::fwrite(b.data(), 1, b.size(), file_.get()) != b.size()) ok_ = false;
    blocks_.clear();
    held_ = 0;
  }

  size_t bound_;
  bool ok_ = true;
  std::vector<std::vector<uint8_t>> blocks_;  // in memory, until the bound
  size_t held_ = 0;
  size_t rblock_ = 0;
  std::unique_ptr<FILE, FileCloser> file_;  // beyond the bound: everything
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0;
};

// One spooled feature.
struct Item {
  uint32_t layer = 0;
  int64_t fid = 0;
  std::string name, label, style;
  std::vector<uint8_t> wkb;
};

bool readItem(Spool& s, Item& it) {
  return s.getU32(it.layer) && s.getI64(it.fid) && s.getString(it.name) && s.getString(it.label) &&
         s.getString(it.style) && s.getBytes(it.wkb);
}

bool isPolygonal(OGRwkbGeometryType t) {
  const auto f = wkbFlatten(t);
  return f == wkbPolygon || f == wkbMultiPolygon || f == wkbCurvePolygon || f == wkbMultiSurface ||
         f == wkbTriangle || f == wkbPolyhedralSurface || f == wkbTIN;
}

// Calls fn with each part of a multi-geometry, collection, polyhedral
// surface or TIN; false for any other geometry.
template <class Fn>
bool forEachPart(const OGRGeometry& g, Fn&& fn) {
  const auto t = wkbFlatten(g.getGeometryType());
  if (OGR_GT_IsSubClassOf(t, wkbGeometryCollection)) {
    for (const OGRGeometry* part : *g.toGeometryCollection()) fn(*part);
    return true;
  }
  if (OGR_GT_IsSubClassOf(t, wkbPolyhedralSurface)) {
    for (const OGRPolygon* part : *g.toPolyhedralSurface()) fn(*part);
    return true;
  }
  return false;
}

bool allFinite(const OGRGeometry& g) {
  struct Check : public OGRDefaultConstGeometryVisitor {
    bool ok = true;
    using OGRDefaultConstGeometryVisitor::visit;
    void visit(const OGRPoint* p) override {
      if (!p->IsEmpty() && (!std::isfinite(p->getX()) || !std::isfinite(p->getY()))) ok = false;
    }
    void curve(const OGRSimpleCurve* l) {
      for (int i = 0; i < l->getNumPoints() && ok; ++i)
        if (!std::isfinite(l->getX(i)) || !std::isfinite(l->getY(i))) ok = false;
    }
    void visit(const OGRLineString* l) override { curve(l); }
    void visit(const OGRLinearRing* l) override { curve(l); }
    void visit(const OGRCircularString* l) override { curve(l); }
  } check;
  g.accept(&check);
  return check.ok;
}

bool boolOption(char** opts, const char* key, bool dflt) {
  const char* v = CSLFetchNameValue(opts, key);
  return v ? CPLTestBool(v) : dflt;
}

// Parses "a,b" or "a b" (or one number when `one` is allowed) into numbers.
bool numbers(const char* text, std::vector<double>& out) {
  out.clear();
  char** t = CSLTokenizeString2(text, ", ", 0);
  bool ok = t != nullptr;
  for (char** p = t; p && *p; ++p) {
    char* end = nullptr;
    const double v = std::strtod(*p, &end);
    if (end == *p || *end != '\0' || !std::isfinite(v)) ok = false;
    out.push_back(v);
  }
  CSLDestroy(t);
  return ok;
}

// "#RRGGBB" as 0xRRGGBB.
std::optional<uint32_t> parseRgb(const char* text) {
  if (std::strlen(text) != 7 || text[0] != '#') return std::nullopt;
  uint32_t v = 0;
  for (int i = 1; i < 7; ++i) {
    const char c = text[i];
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

std::string crsText(const OGRSpatialReference& srs) {
  const char* auth = srs.GetAuthorityName(nullptr);
  const char* code = srs.GetAuthorityCode(nullptr);
  if (auth && code) return std::string(auth) + ":" + code;
  char* wkt = nullptr;
  const char* const wkt_opts[] = {"FORMAT=WKT2_2019", nullptr};
  std::string out;
  if (srs.exportToWkt(&wkt, wkt_opts) == OGRERR_NONE && wkt) out = wkt;
  CPLFree(wkt);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Layer and dataset

class WriterDataset;

class WriterLayer final : public OGRLayer {
 public:
  WriterLayer(WriterDataset* ds, uint32_t index, const char* name, const OGRSpatialReference* srs,
              OGRwkbGeometryType type, char** options)
      : ds_(ds), index_(index), defn_(new OGRFeatureDefn(name)), declared_(type) {
    SetDescription(name);
    defn_->Reference();
    defn_->SetGeomType(type);
    if (srs) {
      srs_ = srs->Clone();
      defn_->GetGeomFieldDefn(0)->SetSpatialRef(srs_);
    }
    const char* t = CSLFetchNameValueDef(options, "TOPOLOGY", "AUTO");
    topology_ = EQUAL(t, "AUTO") ? -1 : (CPLTestBool(t) ? 1 : 0);
    name_field_ = CSLFetchNameValueDef(options, "NAME_FIELD", "");
    label_field_ = CSLFetchNameValueDef(options, "LABEL_FIELD", "");
    visible_ = boolOption(options, "VISIBLE", true);
    style_ = CSLFetchNameValueDef(options, "STYLE", "");
  }
  ~WriterLayer() override {
    defn_->Release();
    if (srs_) srs_->Release();
  }

  OGRFeatureDefn* GetLayerDefn() override { return defn_; }
  void ResetReading() override {}
  OGRFeature* GetNextFeature() override { return nullptr; }
  int TestCapability(const char* cap) override {
    return EQUAL(cap, OLCSequentialWrite) || EQUAL(cap, OLCCreateField) || EQUAL(cap, OLCStringsAsUTF8);
  }
  OGRErr CreateField(OGRFieldDefn* field, int) override {
    defn_->AddFieldDefn(field);
    return OGRERR_NONE;
  }
  OGRErr ICreateFeature(OGRFeature* f) override;

  // Filled while spooling, read when writing.
  WriterDataset* ds_;
  uint32_t index_;
  OGRFeatureDefn* defn_;
  OGRSpatialReference* srs_ = nullptr;
  OGRwkbGeometryType declared_;
  int topology_ = -1;  // -1 automatic
  std::string name_field_, label_field_, style_;
  bool visible_ = true;
  int64_t next_fid_ = 0;
  uint64_t spooled_ = 0;
  uint64_t vertices_ = 0;  // of the spooled geometries, estimated from their WKB size
  uint64_t polygonal_ = 0;  // spooled features with polygonal geometry
  uint64_t skipped_empty_ = 0;
  uint64_t skipped_bad_ = 0;

  bool useTopology() const {
    if (topology_ >= 0) return topology_ == 1;
    if (wkbFlatten(declared_) != wkbUnknown) return isPolygonal(declared_);
    return spooled_ > 0 && polygonal_ == spooled_;
  }
};

class WriterDataset final : public GDALDataset {
 public:
  WriterDataset(std::string target, char** options)
      : target_(std::move(target)),
        spool_(static_cast<size_t>(
            std::max<GIntBig>(1, CPLAtoGIntBig(CPLGetConfigOption("KZV_SPOOL_MEMORY", "67108864"))))) {
    SetDescription(target_.c_str());
    options_ = CSLDuplicate(options);
    eAccess = GA_Update;
  }
  ~WriterDataset() override {
    finish();
    CSLDestroy(options_);
  }

  int GetLayerCount() override { return static_cast<int>(layers_.size()); }
  OGRLayer* GetLayer(int i) override {
    return i >= 0 && i < GetLayerCount() ? layers_[static_cast<size_t>(i)].get() : nullptr;
  }
  int TestCapability(const char* cap) override {
    return EQUAL(cap, ODsCCreateLayer) || EQUAL(cap, ODsCDeleteLayer);
  }
  OGRErr DeleteLayer(int i) override {
    if (i < 0 || i >= GetLayerCount()) return OGRERR_FAILURE;
    // Its spooled features are passed over when the file is written.
    layers_.erase(layers_.begin() + i);
    return OGRERR_NONE;
  }
  OGRLayer* ICreateLayer(const char* name, OGRSpatialReference* srs, OGRwkbGeometryType type,
                         char** options) override {
    if (!name || !*name) name = "layer";
    for (const auto& l : layers_)
      if (EQUAL(l->GetDescription(), name)) {
        CPLError(CE_Failure, CPLE_AppDefined, "KZV: a layer named '%s' already exists", name);
        return nullptr;
      }
    layers_.push_back(std::make_unique<WriterLayer>(this, next_layer_index_++, name, srs, type, options));
    return layers_.back().get();
  }

  OGRErr spoolFeature(WriterLayer& layer, OGRFeature& f);

  // Validates the creation options; reports and returns false when wrong.
  bool checkOptions();
  // Closes without writing anything.
  void abandon() { finished_ = true; }

 private:
  friend class FileWriter;
  void finish();

  std::string target_;
  char** options_ = nullptr;
  std::vector<std::unique_ptr<WriterLayer>> layers_;
  uint32_t next_layer_index_ = 0;
  Spool spool_;
  OGREnvelope extent_;
  bool finished_ = false;
};

OGRErr WriterLayer::ICreateFeature(OGRFeature* f) { return ds_->spoolFeature(*this, *f); }

bool WriterDataset::checkOptions() {
  std::vector<double> v;
  if (const char* r = CSLFetchNameValue(options_, "RESOLUTION")) {
    if (!numbers(r, v) || v.empty() || v.size() > 2 || v[0] < 2 || v.back() < 2 || v[0] > 0x7FFFFFFF ||
        v.back() > 0x7FFFFFFF) {
      CPLError(CE_Failure, CPLE_IllegalArg, "KZV: RESOLUTION=%s: expected one or two integers from 2", r);
      return false;
    }
  }
  if (const char* w = CSLFetchNameValue(options_, "WORLD")) {
    if (!numbers(w, v) || v.size() != 4 || !(v[2] > v[0]) || !(v[3] > v[1])) {
      CPLError(CE_Failure, CPLE_IllegalArg, "KZV: WORLD=%s: expected xmin,ymin,xmax,ymax with xmin < xmax and ymin < ymax", w);
      return false;
    }
  }
  if (const char* s = CSLFetchNameValue(options_, "SIZE_MM")) {
    if (!numbers(s, v) || v.empty() || v.size() > 2 || !(v[0] > 0) || !(v.back() > 0)) {
      CPLError(CE_Failure, CPLE_IllegalArg, "KZV: SIZE_MM=%s: expected one or two positive numbers", s);
      return false;
    }
  }
  if (const char* b = CSLFetchNameValue(options_, "BACKGROUND")) {
    if (!parseRgb(b)) {
      CPLError(CE_Failure, CPLE_IllegalArg, "KZV: BACKGROUND=%s: expected a colour #RRGGBB", b);
      return false;
    }
  }
  return true;
}

OGRErr WriterDataset::spoolFeature(WriterLayer& layer, OGRFeature& f) {
  if (f.GetFID() == OGRNullFID) f.SetFID(layer.next_fid_);
  layer.next_fid_ = std::max<int64_t>(layer.next_fid_, f.GetFID() + 1);
  const OGRGeometry* g = f.GetGeometryRef();
  if (!g || g->IsEmpty()) {
    ++layer.skipped_empty_;
    return OGRERR_NONE;
  }
  if (!allFinite(*g)) {
    ++layer.skipped_bad_;
    CPLError(CE_Warning, CPLE_AppDefined, "KZV: layer '%s', feature " CPL_FRMT_GIB
             ": NaN or infinite coordinates, feature skipped", layer.GetDescription(), f.GetFID());
    return OGRERR_NONE;
  }
  std::unique_ptr<OGRGeometry> owned;
  if (g->hasCurveGeometry(TRUE)) {
    owned.reset(g->getLinearGeometry());
    if (!owned) return OGRERR_FAILURE;
    g = owned.get();
  }
  if (g->Is3D() || g->IsMeasured()) {
    if (!owned) owned.reset(g->clone());
    owned->flattenTo2D();
    owned->setMeasured(FALSE);
    g = owned.get();
  }
  OGREnvelope env;
  g->getEnvelope(&env);
  extent_.Merge(env);

  auto text = [&](const std::string& field) -> std::string {
    const int i = field.empty() ? -1 : f.GetFieldIndex(field.c_str());
    return i >= 0 && f.IsFieldSetAndNotNull(i) ? std::string(f.GetFieldAsString(i)) : std::string();
  };
  std::string name;
  if (!layer.name_field_.empty()) {
    name = text(layer.name_field_);
  } else {
    int i = f.GetFieldIndex("name");
    if (i < 0) i = f.GetFieldIndex("NAME");
    if (i >= 0 && f.IsFieldSetAndNotNull(i)) name = f.GetFieldAsString(i);
    else if (i < 0) name = std::to_string(f.GetFID());
  }
  // An empty object name would end the object: name it by its id instead.
  if (name.empty()) name = std::to_string(f.GetFID());

  std::vector<uint8_t> wkb(static_cast<size_t>(g->WkbSize()));
  if (g->exportToWkb(wkbNDR, wkb.data(), wkbVariantIso) != OGRERR_NONE) return OGRERR_FAILURE;
  if (wkb.size() > 0xFFFFFFF0u) {
    CPLError(CE_Failure, CPLE_AppDefined, "KZV: layer '%s', feature " CPL_FRMT_GIB ": geometry too large",
             layer.GetDescription(), f.GetFID());
    return OGRERR_FAILURE;
  }
  spool_.putU32(layer.index_);
  spool_.putI64(f.GetFID());
  spool_.putString(name);
  spool_.putString(text(layer.label_field_));
  spool_.putString(f.GetStyleString() ? f.GetStyleString() : "");
  spool_.putU32(static_cast<uint32_t>(wkb.size()));
  spool_.put(wkb.data(), wkb.size());
  if (!spool_.ok()) {
    CPLError(CE_Failure, CPLE_FileIO, "KZV: cannot spool features to a temporary file");
    return OGRERR_FAILURE;
  }
  ++layer.spooled_;
  // About one vertex per 16 bytes of WKB (two doubles); enough for the
  // topology builder's approximate reserve.
  layer.vertices_ += wkb.size() / 16;
  if (isPolygonal(g->getGeometryType())) ++layer.polygonal_;
  return OGRERR_NONE;
}

// ---------------------------------------------------------------------------
// Drawing the spooled features into the KZV file.

class FileWriter {
 public:
  FileWriter(WriterDataset& ds, KZV_File* fl, const topo::Grid& grid, double units_per_mm)
      : ds_(ds), fl_(fl), grid_(grid), units_per_mm_(units_per_mm) {}
  // The format's limits; configuration options can only lower them (to test
  // the limits without millions of features).
  uint64_t max_edges_ = limit("KZV_MAX_EDGES", kMaxEdges);
  uint64_t max_faces_ = limit("KZV_MAX_FACES", kMaxFaces);
  static uint64_t limit(const char* option, uint64_t format_limit) {
    const char* v = CPLGetConfigOption(option, nullptr);
    const GIntBig n = v ? CPLAtoGIntBig(v) : -1;
    return n >= 0 && static_cast<uint64_t>(n) < format_limit ? static_cast<uint64_t>(n) : format_limit;
  }

  void writeLayer(WriterLayer& layer);

 private:
  // A library call failed: report the library's message with the layer and feature.
  [[noreturn]] void libraryFailed() {
    const char* msg = KZV_getErrorDescription(fl_);
    CPLError(CE_Failure, CPLE_AppDefined, "KZV: layer '%s', feature " CPL_FRMT_GIB ": %s", layer_name_.c_str(),
             static_cast<GIntBig>(fid_), msg ? msg : "write failed");
    throw Abandon{};
  }
  void check(int rc) {
    if (rc == -1) libraryFailed();
  }

  std::vector<topo::Point> gridPoints(const OGRSimpleCurve& c, bool ring) const {
    std::vector<topo::Point> out;
    out.reserve(static_cast<size_t>(c.getNumPoints()));
    for (int i = 0; i < c.getNumPoints(); ++i) {
      const topo::Point p = grid_.toFile(c.getX(i), c.getY(i));
      if (out.empty() || !(out.back() == p)) out.push_back(p);
    }
    if (ring)
      while (out.size() > 1 && out.back() == out.front()) out.pop_back();
    return out;
  }

  uint32_t units(double mm, uint32_t max) const {
    const double u = std::round(mm * units_per_mm_);
    if (!(u > 0)) return 0;
    return u >= max ? max : static_cast<uint32_t>(u);
  }

  // Modal attributes, written only when they change; reset at every layer.
  // The style colours are 0x00RRGGBB, which is already the library's RGB colour.
  void resetAttributes() {
    line_color_ = 0;
    line_weight_ = 1;
    line_dashes_ = 0xFFFF;
    fill_color_ = 0;
    mark_color_.reset();
    mark_type_ = -1;
    mark_size_ = 0;
    text_color_ = 0;
    font_ = {0, 0, 1};
    alignment_ = {KZV_TEXT_BASECENTER, 0.0};
  }
  void pen(const Style& s) {
    const uint32_t c = s.pen_color.value_or(0);
    if (c != line_color_) check(KZV_setLineColor(fl_, c));
    line_color_ = c;
    const uint32_t w = s.pen_width_mm ? units(*s.pen_width_mm, 255) : 1;
    if (w != line_weight_) check(KZV_setLineStyle(fl_, KZV_JOINT_DEFAULT, KZV_NO_ARROW, KZV_NO_ARROW, static_cast<uint8_t>(w)));
    line_weight_ = w;
    const uint16_t d = s.pen_dashes.value_or(0xFFFF);
    if (d != line_dashes_) check(KZV_setLineDashes(fl_, d));
    line_dashes_ = d;
  }
  void brush(const Style& s) {
    const uint32_t c = s.brush_color.value_or(0xC0C0C0);
    if (c != fill_color_) check(KZV_setFillColor(fl_, c));
    fill_color_ = c;
  }
  bool strokes(const Style& s) const { return !s.pen_none && (s.has_pen || !s.has_brush); }
  bool fills(const Style& s) const { return !s.brush_none && (s.has_brush || !s.has_pen); }

  void drawPoint(const OGRPoint& p, const Style& s, const std::string& label);
  void drawLine(const OGRSimpleCurve& c, const Style& s);
  void drawPolygonPlain(const OGRPolygon& p, const Style& s);
  void drawPolygonTopo(const OGRPolygon& p, const Style& s);
  void drawGeometry(const OGRGeometry& g, const Style& s, const std::string& label, bool topology);
  int32_t defineEdge(const std::vector<topo::Point>& pts, bool close);
  uint32_t defineFace(std::span<const int32_t> ring_edges, std::span<const uint32_t> holes);

  WriterDataset& ds_;
  KZV_File* fl_;
  const topo::Grid& grid_;
  double units_per_mm_;
  std::string layer_name_;
  int64_t fid_ = 0;

  // The topology of the layer being written.
  topo::Topology topo_;
  size_t next_ring_ = 0;
  int32_t first_edge_id_ = 0;  // library id of topology edge 1
  uint64_t edges_ = 0, faces_ = 0;

  uint32_t line_color_ = 0, line_weight_ = 1, fill_color_ = 0, text_color_ = 0;
  uint16_t line_dashes_ = 0xFFFF;
  std::optional<uint32_t> mark_color_;
  int mark_type_ = -1;
  uint32_t mark_size_ = 0;
  struct Font { int typeface, style; uint32_t size; friend bool operator==(const Font&, const Font&) = default; } font_{0, 0, 1};
  struct Align { int alignment; double angle; friend bool operator==(const Align&, const Align&) = default; } alignment_{KZV_TEXT_BASECENTER, 0.0};
};

int32_t FileWriter::defineEdge(const std::vector<topo::Point>& pts, bool close) {
  if (edges_ + 1 > max_edges_)
    fail("layer '" + layer_name_ + "': more edges than a KZV file can number (2097150)");
  int32_t id = 0;
  check(KZV_beginSetEdge(fl_, &id, pts[0].x, pts[0].y));
  for (size_t i = 1; i < pts.size(); ++i) check(KZV_vertexSetEdge(fl_, pts[i].x, pts[i].y));
  if (close) check(KZV_vertexSetEdge(fl_, pts[0].x, pts[0].y));
  check(KZV_endSetEdge(fl_));
  ++edges_;
  return id;
}

uint32_t FileWriter::defineFace(std::span<const int32_t> ring_edges, std::span<const uint32_t> holes) {
  if (faces_ + 1 > max_faces_)
    fail("layer '" + layer_name_ + "': more faces than a KZV file can number (4194304)");
  uint32_t id = 0;
  check(KZV_beginSetFace(fl_, &id));
  for (int32_t e : ring_edges) check(KZV_edgeSetFace(fl_, e > 0 ? e : -e, e < 0));
  for (uint32_t h : holes) check(KZV_holeSetFace(fl_, h));
  check(KZV_endSetFace(fl_));
  ++faces_;
  return id;
}

void FileWriter::drawPoint(const OGRPoint& p, const Style& s, const std::string& label) {
  if (p.IsEmpty()) return;
  const topo::Point f = grid_.toFile(p.getX(), p.getY());
  const std::string text = !label.empty() ? label : s.label_text.value_or("");
  if (!text.empty()) {
    const uint32_t c = s.label_color.value_or(0);
    if (c != text_color_) check(KZV_setTextColor(fl_, c));
    text_color_ = c;
    const Font font{s.label_typeface.value_or(0), s.label_font_style.value_or(0),
                    std::max<uint32_t>(1, units(s.label_size_mm.value_or(kDefaultLabelSizeMm), 0x3FFFFF))};
    if (!(font == font_))
      check(KZV_setFont(fl_, static_cast<uint8_t>(font.typeface), static_cast<uint8_t>(font.style), font.size));
    font_ = font;
    const Align al{s.label_alignment.value_or(KZV_TEXT_BASECENTER), s.label_angle.value_or(0.0)};
    if (!(al == alignment_)) check(KZV_setTextAlignment(fl_, static_cast<uint8_t>(al.alignment), al.angle));
    alignment_ = al;
    check(KZV_text(fl_, f.x, f.y, text.c_str()));
    return;
  }
  const uint32_t c = s.mark_color.value_or(s.pen_color.value_or(0));
  if (!mark_color_ || c != *mark_color_)
    check(KZV_setMarkColor(fl_, c));
  mark_color_ = c;
  const int type = s.mark_type.value_or(KZV_MARK_PLUS);
  const uint32_t size = s.mark_size_mm ? units(*s.mark_size_mm, 0x3FFFFF) : 0;
  if (type != mark_type_ || size != mark_size_) check(KZV_setMarkStyle(fl_, type, size));
  mark_type_ = type;
  mark_size_ = size;
  check(KZV_mark(fl_, f.x, f.y));
}

void FileWriter::drawLine(const OGRSimpleCurve& c, const Style& s) {
  const auto pts = gridPoints(c, false);
  if (pts.size() < 2 || s.pen_none) return;
  pen(s);
  check(KZV_begin(fl_, KZV_BEGIN_POLYLINE, pts[0].x, pts[0].y));
  for (size_t i = 1; i < pts.size(); ++i) check(KZV_vertex(fl_, pts[i].x, pts[i].y));
  check(KZV_end(fl_));
}

void FileWriter::drawPolygonPlain(const OGRPolygon& poly, const Style& s) {
  const auto outer = gridPoints(*poly.getExteriorRing(), true);
  if (outer.size() < 3) return;
  std::vector<std::vector<topo::Point>> holes;
  for (int i = 0; i < poly.getNumInteriorRings(); ++i) {
    auto h = gridPoints(*poly.getInteriorRing(i), true);
    if (h.size() >= 3) holes.push_back(std::move(h));
  }
  if (holes.empty()) {
    auto ring = [&](bool fill) {
      KZV_setFill(fl_, fill ? 1 : 0);
      check(KZV_begin(fl_, KZV_BEGIN_POLYGON, outer[0].x, outer[0].y));
      for (size_t i = 1; i < outer.size(); ++i) check(KZV_vertex(fl_, outer[i].x, outer[i].y));
      check(KZV_end(fl_));
    };
    if (fills(s)) {
      brush(s);
      ring(true);
    }
    if (strokes(s)) {
      pen(s);
      ring(false);
    }
    return;
  }
  // With holes: each ring an edge, the holes faces of their own.
  std::vector<int32_t> edge_ids;
  std::vector<uint32_t> hole_faces;
  for (const auto& h : holes) {
    const int32_t e = defineEdge(h, true);
    edge_ids.push_back(e);
    hole_faces.push_back(defineFace(std::span<const int32_t>(&e, 1), {}));
  }
  const int32_t oe = defineEdge(outer, true);
  edge_ids.push_back(oe);
  const uint32_t face = defineFace(std::span<const int32_t>(&oe, 1), hole_faces);
  if (fills(s)) {
    brush(s);
    check(KZV_face(fl_, face));
  }
  if (strokes(s)) {
    pen(s);
    for (int32_t e : edge_ids) check(KZV_edge(fl_, e));
  }
}

void FileWriter::drawPolygonTopo(const OGRPolygon& poly, const Style& s) {
  // Rings in the order the topology saw them: exterior, then the holes.
  const size_t first = next_ring_;
  next_ring_ += 1 + static_cast<size_t>(poly.getNumInteriorRings());
  auto libEdges = [&](size_t ring) {
    std::vector<int32_t> out;
    for (int32_t e : topo_.ring(ring)) out.push_back(e > 0 ? first_edge_id_ + e - 1 : -(first_edge_id_ - e - 1));
    return out;
  };
  const auto outer = libEdges(first);
  if (outer.empty()) return;
  std::vector<uint32_t> holes;
  for (size_t h = 1; h < next_ring_ - first; ++h) {
    const auto he = libEdges(first + h);
    if (!he.empty()) holes.push_back(defineFace(he, {}));
  }
  const uint32_t face = defineFace(outer, holes);
  if (fills(s)) {
    brush(s);
    check(KZV_face(fl_, face));
  }
}

void FileWriter::drawGeometry(const OGRGeometry& g, const Style& s, const std::string& label, bool topology) {
  switch (wkbFlatten(g.getGeometryType())) {
    case wkbPoint:
      drawPoint(*g.toPoint(), s, label);
      break;
    case wkbLineString:
    case wkbLinearRing:
      drawLine(*g.toLineString(), s);
      break;
    case wkbPolygon:
    case wkbTriangle:
      if (topology) drawPolygonTopo(*g.toPolygon(), s);
      else drawPolygonPlain(*g.toPolygon(), s);
      break;
    default:
      // Collections part by part; curves were linearized when spooled.
      forEachPart(g, [&](const OGRGeometry& part) { drawGeometry(part, s, label, topology); });
      break;
  }
}

namespace {

// Rings of a geometry in drawing order, for the topology.
void collectRings(const OGRGeometry& g, const topo::Grid& grid, topo::Builder& b) {
  switch (wkbFlatten(g.getGeometryType())) {
    case wkbPolygon:
    case wkbTriangle: {
      const OGRPolygon& p = *g.toPolygon();
      std::vector<topo::Point> pts;
      auto add = [&](const OGRLinearRing& r) {
        pts.clear();
        for (int i = 0; i < r.getNumPoints(); ++i) pts.push_back(grid.toFile(r.getX(i), r.getY(i)));
        b.addRing(pts);
      };
      add(*p.getExteriorRing());
      for (int i = 0; i < p.getNumInteriorRings(); ++i) add(*p.getInteriorRing(i));
      break;
    }
    default:
      forEachPart(g, [&](const OGRGeometry& part) { collectRings(part, grid, b); });
      break;
  }
}

std::unique_ptr<OGRGeometry> geometryOf(const Item& it) {
  OGRGeometry* g = nullptr;
  if (OGRGeometryFactory::createFromWkb(it.wkb.data(), nullptr, &g, it.wkb.size(), wkbVariantIso) != OGRERR_NONE)
    return nullptr;
  return std::unique_ptr<OGRGeometry>(g);
}

}  // namespace

void FileWriter::writeLayer(WriterLayer& layer) {
  layer_name_ = layer.GetDescription();
  Style base;
  if (layer.style_.empty()) {
    // Polygons filled light grey with black borders, lines and marks black.
    parseStyle(kDefaultStyle, base);
  } else if (!parseStyle(layer.style_.c_str(), base)) {
    fail("layer '" + layer_name_ + "': STYLE=" + layer.style_ + " is not an OGR style string");
  }
  const bool topology = layer.useTopology();
  auto& spool = ds_.spool_;
  Item it;

  if (topology) {
    topo::Builder builder;
    builder.reserve(static_cast<size_t>(std::min<uint64_t>(layer.vertices_, uint64_t{1} << 32)));
    spool.rewind();
    while (readItem(spool, it)) {
      if (it.layer != layer.index_) continue;
      fid_ = it.fid;
      if (auto g = geometryOf(it)) collectRings(*g, grid_, builder);
    }
    try {
      topo_ = builder.build();
    } catch (const std::length_error& e) {
      fail("layer '" + layer_name_ + "': " + e.what());
    }
    fid_ = 0;
    if (edges_ + topo_.edgeCount() > max_edges_)
      fail("layer '" + layer_name_ + "': " + std::to_string(edges_ + topo_.edgeCount()) +
           " edges, more than a KZV file can number (2097150)");
    next_ring_ = 0;
    first_edge_id_ = static_cast<int32_t>(edges_ + 1);
    std::vector<topo::Point> pts;
    for (size_t e = 0; e < topo_.edgeCount(); ++e) {
      pts.clear();
      for (uint32_t v : topo_.edge(e)) pts.push_back(topo_.points[v]);
      const int32_t id = defineEdge(pts, false);
      if (id != first_edge_id_ + static_cast<int32_t>(e)) fail("layer '" + layer_name_ + "': edge numbering out of step");
    }
  }

  check(KZV_beginLayer(fl_, layer_name_.c_str(), layer.visible_ ? 1 : 0, 0));
  resetAttributes();
  spool.rewind();
  while (readItem(spool, it)) {
    if (it.layer != layer.index_) continue;
    fid_ = it.fid;
    auto g = geometryOf(it);
    if (!g) fail("layer '" + layer_name_ + "', feature " + std::to_string(it.fid) + ": the spooled geometry is unreadable");
    Style s = base;
    if (!it.style.empty()) {
      Style own;
      if (parseStyle(it.style.c_str(), own)) s = mergeStyle(base, own);
    }
    check(KZV_beginObject(fl_, it.name.c_str()));
    drawGeometry(*g, s, it.label, topology);
    check(KZV_endObject(fl_));
  }
  fid_ = 0;

  if (topology && topo_.edgeCount() > 0 && strokes(base)) {
    // The shared borders, each stroked once, in a layer of their own.
    const std::string borders = layer_name_ + " borders";
    check(KZV_beginLayer(fl_, borders.c_str(), layer.visible_ ? 1 : 0, 0));
    check(KZV_extension(fl_, "borders", layer_name_.c_str()));
    resetAttributes();
    pen(base);
    int32_t e = first_edge_id_;
    const int32_t last = first_edge_id_ + static_cast<int32_t>(topo_.edgeCount()) - 1;
    while (e <= last) {
      if (e + 1 <= last && last <= 32767) {
        check(KZV_edgeRange(fl_, static_cast<int16_t>(e), static_cast<int16_t>(last)));
        break;
      }
      if (e + 1 <= last && e + 1 <= 32767) {
        check(KZV_edgeRange(fl_, static_cast<int16_t>(e), static_cast<int16_t>(32767)));
        e = 32768;
        continue;
      }
      check(KZV_edge(fl_, e));
      ++e;
    }
  }
  topo_ = topo::Topology{};
  if (layer.skipped_empty_ > 0)
    CPLError(CE_Warning, CPLE_AppDefined, "KZV: layer '%s': %" PRIu64 " features without geometry or with an empty one skipped",
             layer_name_.c_str(), layer.skipped_empty_);
}

// ---------------------------------------------------------------------------

void WriterDataset::finish() {
  if (finished_) return;
  finished_ = true;

  // The world window: the option, or the extent of everything written.
  std::vector<double> v;
  topo::Window world{-100, 100, -100, 100};
  if (const char* w = CSLFetchNameValue(options_, "WORLD"); w && numbers(w, v) && v.size() == 4) {
    world = {v[0], v[2], v[1], v[3]};
  } else if (extent_.IsInit()) {
    world = {extent_.MinX, extent_.MaxX, extent_.MinY, extent_.MaxY};
    // A single point or a straight line still needs an area.
    const double pad = std::max({std::fabs(world.xmax), std::fabs(world.ymax), 1.0}) * 1e-6;
    if (!(world.xmax - world.xmin > 0)) { world.xmin -= pad; world.xmax += pad; }
    if (!(world.ymax - world.ymin > 0)) { world.ymin -= pad; world.ymax += pad; }
  }
  const double ww = world.xmax - world.xmin, wh = world.ymax - world.ymin;
  // Resolution: the longer side gets N (32766 by default: 16-bit points),
  // the shorter one its share, rounded to an even number so that the box has
  // integral corners.
  int32_t wres = 32766, hres = 32766;
  const char* r = CSLFetchNameValue(options_, "RESOLUTION");
  const bool given = r && numbers(r, v) && !v.empty();
  if (given && v.size() > 1) {
    wres = static_cast<int32_t>(v[0]);
    hres = static_cast<int32_t>(v[1]);
  } else {
    const int32_t n = given ? static_cast<int32_t>(v[0]) : 32766;
    auto even = [](double x) { return std::max<int32_t>(2, static_cast<int32_t>(std::lround(x / 2)) * 2); };
    if (ww >= wh) { wres = n; hres = even(n * (wh / ww)); }
    else { hres = n; wres = even(n * (ww / wh)); }
  }
  double wmm = 200, hmm = 200;
  if (const char* s = CSLFetchNameValue(options_, "SIZE_MM"); s && numbers(s, v) && !v.empty()) {
    wmm = v[0];
    hmm = v.size() > 1 ? v[1] : std::round(v[0] * hres / static_cast<double>(wres));
  } else {
    if (wres >= hres) hmm = std::max(1.0, std::round(200.0 * hres / wres));
    else wmm = std::max(1.0, std::round(200.0 * wres / hres));
  }
  const bool raw = !boolOption(options_, "QUANTIZE", true);
  uint32_t background = 0xFFFFFF;
  if (const char* b = CSLFetchNameValue(options_, "BACKGROUND")) background = parseRgb(b).value_or(background);

  std::unique_ptr<topo::Grid> grid;
  try {
    grid = std::make_unique<topo::Grid>(world, wres, hres, raw);
  } catch (const std::invalid_argument& e) {
    CPLError(CE_Failure, CPLE_AppDefined, "KZV: %s: %s", target_.c_str(), e.what());
    return;
  }

  // Write beside the target under a fresh private name, rename at the end.
  std::string dir = CPLGetDirname(target_.c_str());
  std::string tmpl = dir + "/." + CPLGetFilename(target_.c_str()) + ".XXXXXX";
  std::vector<char> tmpname(tmpl.begin(), tmpl.end());
  tmpname.push_back('\0');
  const int fd = mkstemp(tmpname.data());
  if (fd < 0) {
    CPLError(CE_Failure, CPLE_FileIO, "KZV: cannot create a temporary file beside %s: %s", target_.c_str(),
             std::strerror(errno));
    return;
  }
  close(fd);
  const std::string tmp(tmpname.data());

  struct OptionsDeleter {
    void operator()(KZV_FileOptions* o) const noexcept { KZV_deleteFileOptions(o); }
  };
  std::unique_ptr<KZV_FileOptions, OptionsDeleter> opt(KZV_newFileOptions());
  KZV_File* fl = nullptr;
  if (opt) {
    // The driver maps onto the grid itself, so the library's world window
    // is the file box and its own mapping is the identity.
    KZV_setWorldFileOption(opt.get(), grid->box().xmin, grid->box().xmax, grid->box().ymin, grid->box().ymax);
    KZV_setResolutionFileOption(opt.get(), wres, hres);
    KZV_setDimensionsFileOption(opt.get(), wmm, hmm);
    KZV_setQuantizationFileOption(opt.get(), raw ? 0 : 1);
    KZV_setCompressionFileOption(opt.get(), boolOption(options_, "COMPRESS", true) ? 1 : 0);
    KZV_setBackgroundFileOption(opt.get(), background);
    fl = KZV_create(tmp.c_str(), opt.get());
  }
  if (!fl) {
    CPLError(CE_Failure, CPLE_FileIO, "KZV: cannot create %s", tmp.c_str());
    VSIUnlink(tmp.c_str());
    return;
  }
  bool ok = true;
  try {
    // Georeferencing first: these become the first records of the layers.
    for (const auto& l : layers_) {
      if (!l->srs_) continue;
      const std::string crs = crsText(*l->srs_);
      if (!crs.empty() && KZV_extension(fl, "crs", crs.c_str()) != 0)
        fail(target_ + ": " + (KZV_getErrorDescription(fl) ? KZV_getErrorDescription(fl) : "cannot write the CRS"));
      break;
    }
    const topo::Window& cw = grid->world();
    const std::string wtext = CPLSPrintf("%.17g %.17g %.17g %.17g", cw.xmin, cw.xmax, cw.ymin, cw.ymax);
    if (KZV_extension(fl, "world", wtext.c_str()) != 0) fail(target_ + ": cannot write the world window");

    const double units_per_mm = wres / wmm;
    FileWriter writer(*this, fl, *grid, units_per_mm);
    for (const auto& l : layers_) writer.writeLayer(*l);
    if (KZV_close(fl) != 0) {
      CPLError(CE_Failure, CPLE_FileIO, "KZV: %s: %s", target_.c_str(),
               KZV_getErrorDescription(fl) ? KZV_getErrorDescription(fl) : "write failed");
      KZV_discard(fl);
      ok = false;
    }
    fl = nullptr;
  } catch (const Abandon&) {
    ok = false;
  }
  if (fl) KZV_discard(fl);
  if (ok) {
    // mkstemp made the file private; give it the usual permissions.
    const mode_t mask = umask(0);
    umask(mask);
    chmod(tmp.c_str(), 0666 & ~mask);
    if (std::rename(tmp.c_str(), target_.c_str()) != 0) {
      CPLError(CE_Failure, CPLE_FileIO, "KZV: cannot rename %s to %s: %s", tmp.c_str(), target_.c_str(),
               std::strerror(errno));
      ok = false;
    }
  }
  if (!ok) VSIUnlink(tmp.c_str());
}

GDALDataset* updateDataset(GDALOpenInfo* info) {
  // Updating reads the file's features back into a new spool and writes the
  // whole file again at close, under the same options.
  const char* name = info->pszFilename;
  if (STARTS_WITH(name, "/vsi")) {
    CPLError(CE_Failure, CPLE_NotSupported, "KZV: %s: KZV files are written to the local file system only", name);
    return nullptr;
  }
  // The header and compression come from the same read as the features.
  GDALOpenInfo read_info(name, GA_ReadOnly);
  kzv::decode::Header h;
  bool compressed = false;
  std::unique_ptr<GDALDataset> src(openDataset(&read_info, &h, &compressed));
  if (!src) return nullptr;
  CPLStringList options;
  options.SetNameValue("RESOLUTION", CPLSPrintf("%.0f,%.0f", h.resolution.x, h.resolution.y));
  options.SetNameValue("SIZE_MM", CPLSPrintf("%.17g,%.17g", h.size_mm.x, h.size_mm.y));
  options.SetNameValue("BACKGROUND", CPLSPrintf("#%06X", h.background & 0xFFFFFF));
  options.SetNameValue("COMPRESS", compressed ? "YES" : "NO");
  options.SetNameValue("QUANTIZE", std::floor(h.box_ll.x) == h.box_ll.x ? "YES" : "NO");
  auto ds = std::make_unique<WriterDataset>(name, options.List());
  for (int i = 0; i < src->GetLayerCount(); ++i) {
    OGRLayer* in = src->GetLayer(i);
    const char* const lco[] = {"NAME_FIELD=name", "LABEL_FIELD=text",
                               CPLTestBool(in->GetMetadataItem("VISIBLE") ? in->GetMetadataItem("VISIBLE") : "YES")
                                   ? "VISIBLE=YES"
                                   : "VISIBLE=NO",
                               nullptr};
    OGRLayer* out = ds->CreateLayer(in->GetName(), in->GetSpatialRef(), in->GetGeomType(), const_cast<char**>(lco));
    if (!out) {
      ds->abandon();
      return nullptr;
    }
    for (int f = 0; f < in->GetLayerDefn()->GetFieldCount(); ++f) out->CreateField(in->GetLayerDefn()->GetFieldDefn(f));
    for (auto& feat : *in) {
      std::unique_ptr<OGRFeature> copy(new OGRFeature(out->GetLayerDefn()));
      copy->SetFrom(feat.get());  // fields, geometry and style string
      if (out->CreateFeature(copy.get()) != OGRERR_NONE) {
        ds->abandon();
        return nullptr;
      }
    }
  }
  return ds.release();
}

GDALDataset* createDataset(const char* name, char** options) {
  if (STARTS_WITH(name, "/vsi")) {
    CPLError(CE_Failure, CPLE_NotSupported, "KZV: %s: KZV files are written to the local file system only", name);
    return nullptr;
  }
  VSIStatBufL st;
  if (VSIStatL(name, &st) == 0) {
    CPLError(CE_Failure, CPLE_FileIO,
             "KZV: %s already exists; remove it first or let GDAL overwrite it (ogr2ogr -overwrite)", name);
    return nullptr;
  }
  auto ds = std::make_unique<WriterDataset>(name, options);
  if (!ds->checkOptions()) {
    ds->abandon();
    return nullptr;
  }
  return ds.release();
}

}  // namespace kzv::ogr
