// ogrkzvwriter.cpp - writing KZV files through OGR.
//
// Features are spooled layer by layer as compact records (name, label,
// style, the encoded field values and the 2-D linear geometry as WKB) in the
// stream layer's spill streams, and drawn when the dataset closes: the world
// window is then known, and the shared borders of each polygon layer are
// built from all its rings on the file grid. The file is written to a private
// temporary file (beside a local target, in the temporary folder for a /vsi
// target) and renamed over, or copied to, the target only when it is
// complete, so a failure never leaves a half-written file under the name.
//
// Opening for update keeps the features in memory and writes the file again
// at close only when something changed, and only for files whose drawing the
// driver reproduces from their features (writableReason).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <numbers>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cpl_string.h"
#include "cpl_vsi.h"
#include "kzvdecode/kzvdecode.hpp"
#include "kzvdecode/kzvresolve.hpp"
#include "kzvattributes.hpp"
#include "kzvdefs.h"
#include "kzvstyle.hpp"
#include "kzvborders.hpp"
#include "kzvtopology.hpp"
#include "kzvwriter.h"
#include "ogrkzv.h"
#include "ogrkzvfields.h"
#include "yio.h"


namespace kzv::ogr {

namespace {

namespace topo = kzv::topology;
namespace kd = kzv::decode;

// Identifier limits of the format: edges 1..0x1FFFFE, faces 0..0x3FFFFF.
constexpr uint64_t kMaxEdges = 0x1FFFFE;
constexpr uint64_t kMaxFaces = 0x400000;

constexpr const char* kDefaultStyle = "PEN(c:#000000,w:0.2mm);BRUSH(fc:#C0C0C0)";
// The fill of a face drawn with a pen only: RGBA 0x00000000, fully
// transparent (readers take it as an area without a brush).
constexpr uint32_t kClearFill = 0;
// The size of a label without one, readable at the file's physical size.
constexpr double kDefaultLabelSizeMm = 3.5;

// Ranges of the numeric options: what the format holds exactly. Integral
// positions beyond 32767 are written as single floats, exact up to 2^24: the
// header's resolution and every position in the box stay within that.
constexpr int64_t kMinResolution = 2;
constexpr int64_t kMaxResolution = 16777216;
constexpr double kMinSizeMm = 0.001;
constexpr double kMaxSizeMm = 1e9;

// Thrown to abandon the file; the message has already been reported.
struct Abandon {};

[[noreturn]] void fail(const std::string& message) {
  CPLError(CE_Failure, CPLE_AppDefined, "KZV: %s", message.c_str());
  throw Abandon{};
}

// A name as shown in a message: a very long one is cut in its middle, so
// that the reason after it is never cut off.
std::string shown(const std::string& name) {
  constexpr size_t kMax = 160;
  if (name.size() <= kMax) return name;
  return name.substr(0, 80) + "..." + name.substr(name.size() - 60);
}

// The folder for temporary files: GDAL's CPL_TMPDIR, else TMPDIR, else /tmp.
std::string tempFolder() {
  if (const char* d = CPLGetConfigOption("CPL_TMPDIR", nullptr); d && *d) return d;
  if (const char* d = std::getenv("TMPDIR"); d && *d) return d;
  return "/tmp";
}

bool isVirtual(const std::string& name) { return STARTS_WITH(name.c_str(), "/vsi"); }

}  // namespace

// ---------------------------------------------------------------------------
// The creation options, declared once: the option lists GDAL shows, the
// checks and the parsing with their defaults all come from these tables.

namespace {

struct OptionDef {
  const char* name;
  const char* type;         // GDAL's option types
  const char* default_;     // nullptr: none (the meaning says what happens)
  const char* values;       // string-select choices, '|' separated
  const char* description;
};

constexpr OptionDef kDatasetOptions[] = {
    {"RESOLUTION", "string", "32766", nullptr,
     "Resolution of the integer file coordinate box: N (an integer from 2 to 16777216) for the longer side, "
     "the other side in proportion to the world window, or W,H"},
    {"WORLD", "string", nullptr, nullptr,
     "World window xmin,ymin,xmax,ymax in the units of the data (default: the extent of everything written); "
     "it is widened to the aspect ratio of the box"},
    {"SIZE_MM", "string", nullptr, nullptr,
     "Physical size in millimetres (0.001 to 1e9): W for the width (the height in proportion), or W,H; "
     "default 200 along the longer side"},
    {"COMPRESS", "boolean", "YES", nullptr, "Compress the file (gzip)"},
    {"QUANTIZE", "boolean", "YES", nullptr,
     "Round positions to the integer grid of the file box; NO keeps them as floating point numbers"},
    {"BACKGROUND", "string", "#FFFFFF", nullptr, "Background colour #RRGGBB"},
};

constexpr OptionDef kLayerOptions[] = {
    {"TOPOLOGY", "string-select", "AUTO", "AUTO|YES|NO",
     "Write polygons as faces over shared edges, every shared border once (AUTO: for polygon layers)"},
    {"NAME_FIELD", "string", nullptr, nullptr,
     "Field whose value names each feature's object (default: a field called name or NAME, else the feature id)"},
    {"LABEL_FIELD", "string", nullptr, nullptr,
     "Field written as text at each point (points become texts instead of marks)"},
    {"FIELDS", "string", nullptr, nullptr,
     "Fields stored with each object, comma separated; empty or NONE for none (default: every field)"},
    {"VISIBLE", "boolean", "YES", nullptr, "Visibility flag of the layer"},
    {"STYLE", "string", nullptr, nullptr,
     "Layer-wide default OGR style string (PEN, BRUSH, SYMBOL, LABEL); default "
     "PEN(c:#000000,w:0.2mm);BRUSH(fc:#C0C0C0)"},
};

template <size_t N>
const OptionDef& def(const OptionDef (&table)[N], const char* name) {
  for (const auto& d : table)
    if (EQUAL(d.name, name)) return d;
  throw std::logic_error(name);
}

// An option's value, or its declared default (nullptr when it has none).
template <size_t N>
const char* optionValue(char** opts, const OptionDef (&table)[N], const char* name) {
  const char* v = CSLFetchNameValue(opts, name);
  return v ? v : def(table, name).default_;
}

std::string xmlEscape(const char* s) {
  std::string out;
  for (; *s; ++s) {
    switch (*s) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      default: out += *s;
    }
  }
  return out;
}

template <size_t N>
std::string optionXml(const char* element, const OptionDef (&table)[N]) {
  std::string x = std::string("<") + element + ">";
  for (const auto& d : table) {
    x += std::string("<Option name='") + d.name + "' type='" + d.type + "'";
    if (d.default_) x += std::string(" default='") + xmlEscape(d.default_) + "'";
    x += " description='" + xmlEscape(d.description) + "'";
    if (d.values) {
      x += ">";
      const CPLStringList v(CSLTokenizeString2(d.values, "|", 0));
      for (int i = 0; i < v.size(); ++i) x += std::string("<Value>") + v[i] + "</Value>";
      x += "</Option>";
    } else {
      x += "/>";
    }
  }
  return x + "</" + element + ">";
}

// Comma-separated parts, each with its surrounding spaces removed; empty
// parts are kept (so that "10," has two parts, the second empty).
std::vector<std::string> parts(const char* text) {
  std::vector<std::string> out(1);
  for (const char* p = text; *p; ++p) {
    if (*p == ',') out.emplace_back();
    else out.back() += *p;
  }
  for (auto& s : out) {
    const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    s = a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
  }
  return out;
}

// A decimal integer of digits only, within [lo, hi].
std::optional<int64_t> integer(const std::string& s, int64_t lo, int64_t hi) {
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int64_t v = std::strtoll(s.c_str(), nullptr, 10);
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// A finite decimal number (no hexadecimal, no infinities or NaN).
std::optional<double> number(const std::string& s) {
  if (s.empty() || s.find_first_not_of("0123456789+-.eE") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

bool illegal(const char* option, const char* value, const char* expected) {
  CPLError(CE_Failure, CPLE_IllegalArg, "KZV: %s=%s: expected %s", option, shown(value).c_str(), expected);
  return false;
}

}  // namespace

std::string datasetCreationOptionList() { return optionXml("CreationOptionList", kDatasetOptions); }
std::string layerCreationOptionList() { return optionXml("LayerCreationOptionList", kLayerOptions); }

namespace {

// The dataset creation options, checked and with their defaults.
struct FileSettings {
  std::optional<int64_t> resolution_w, resolution_h;  // one given: the longer side
  std::optional<topo::Window> world;
  std::optional<double> width_mm, height_mm;
  bool compress = true;
  bool quantize = true;
  uint32_t background = 0xFFFFFF;
};

bool parseFileSettings(char** opts, FileSettings& out) {
  const auto& T = kDatasetOptions;
  if (const char* r = optionValue(opts, T, "RESOLUTION")) {
    const auto p = parts(r);
    std::optional<int64_t> a = integer(p[0], kMinResolution, kMaxResolution);
    std::optional<int64_t> b = p.size() == 2 ? integer(p[1], kMinResolution, kMaxResolution) : a;
    if (p.size() > 2 || !a || !b)
      return illegal("RESOLUTION", r, "one or two integers from 2 to 16777216 (N or W,H)");
    out.resolution_w = a;
    if (p.size() == 2) out.resolution_h = b;
  }
  if (const char* w = optionValue(opts, T, "WORLD")) {
    const auto p = parts(w);
    std::vector<double> v;
    for (const auto& s : p)
      if (auto n = number(s)) v.push_back(*n);
    const char* expected = "four finite numbers xmin,ymin,xmax,ymax with xmin < xmax and ymin < ymax";
    if (p.size() != 4 || v.size() != 4 || !(v[2] > v[0]) || !(v[3] > v[1])) return illegal("WORLD", w, expected);
    if (!std::isfinite(v[2] - v[0]) || !std::isfinite(v[3] - v[1]))
      return illegal("WORLD", w, "a window whose width and height are finite numbers (below 1.8e308)");
    out.world = topo::Window{v[0], v[2], v[1], v[3]};
  }
  if (const char* s = optionValue(opts, T, "SIZE_MM")) {
    const auto p = parts(s);
    std::vector<double> v;
    for (const auto& q : p)
      if (auto n = number(q); n && *n >= kMinSizeMm && *n <= kMaxSizeMm) v.push_back(*n);
    if (p.size() > 2 || v.size() != p.size())
      return illegal("SIZE_MM", s, "one or two numbers of millimetres from 0.001 to 1e9 (W or W,H)");
    out.width_mm = v[0];
    if (v.size() == 2) out.height_mm = v[1];
  }
  out.compress = CPLTestBool(optionValue(opts, T, "COMPRESS"));
  out.quantize = CPLTestBool(optionValue(opts, T, "QUANTIZE"));
  if (const char* b = optionValue(opts, T, "BACKGROUND")) {
    const auto rgb = kzv::style::parseHexRgb(b);
    if (!rgb) return illegal("BACKGROUND", b, "a colour #RRGGBB");
    out.background = *rgb;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Spool: one per layer, on the stream layer's spill stream (in memory up to a
// bound, then in a temporary file removed when it is closed). Any short write
// or read fails the spool; it never looks like the end of the data.

struct YioCloser {
  void operator()(YIO_File* f) const noexcept { YIO_close(f); }
};

class Spool {
 public:
  bool open(size_t bound) {
    file_.reset(YIO_openSpill(tempFolder().c_str(), bound));
    ok_ = file_ != nullptr;
    return ok_;
  }
  bool isOpen() const noexcept { return file_ != nullptr; }
  bool ok() const noexcept { return ok_; }

  void put(const void* data, size_t n) {
    if (ok_ && n > 0 && YIO_write(file_.get(), data, n) != n) ok_ = false;
  }
  void putI64(int64_t v) { put(&v, sizeof v); }
  void putString(const std::string& s) {
    const uint64_t n = s.size();
    put(&n, sizeof n);
    put(s.data(), s.size());
  }
  void putBytes(const std::vector<uint8_t>& b) {
    const uint64_t n = b.size();
    put(&n, sizeof n);
    put(b.data(), b.size());
  }

  // Ends writing and reads from the first byte.
  bool startReading() {
    ok_ = ok_ && file_ && YIO_rewind(file_.get()) == 0;
    return ok_;
  }
  bool get(void* out, size_t n) {
    if (ok_ && n > 0 && YIO_read(file_.get(), out, n) != n) ok_ = false;
    return ok_;
  }
  bool getI64(int64_t& v) { return get(&v, sizeof v); }
  template <class Bytes>
  bool getSized(Bytes& out, uint64_t limit) {
    uint64_t n = 0;
    if (!get(&n, sizeof n)) return false;
    if (n > limit) return ok_ = false;
    out.resize(static_cast<size_t>(n));
    return n == 0 || get(out.data(), static_cast<size_t>(n));
  }
  // Closes the stream; false when any write or read failed.
  bool close() {
    const bool closed = !file_ || YIO_close(file_.release()) == 0;
    ok_ = ok_ && closed;
    return ok_;
  }

 private:
  std::unique_ptr<YIO_File, YioCloser> file_;
  bool ok_ = false;
};

// One spooled feature.
struct Item {
  int64_t fid = 0;
  int64_t whole_style = 0;  // 1: the style is the feature's whole style, without the layer's default
  std::string name, label, style, values;
  std::vector<uint8_t> wkb;
};

void writeItem(Spool& s, const Item& it) {
  s.putI64(it.fid);
  s.putI64(it.whole_style);
  s.putString(it.name);
  s.putString(it.label);
  s.putString(it.style);
  s.putString(it.values);
  s.putBytes(it.wkb);
}

bool readItem(Spool& s, Item& it) {
  constexpr uint64_t kLimit = 0xFFFFFFFFu;
  return s.getI64(it.fid) && s.getI64(it.whole_style) && s.getSized(it.name, kLimit) && s.getSized(it.label, kLimit) &&
         s.getSized(it.style, kLimit) && s.getSized(it.values, kLimit) && s.getSized(it.wkb, kLimit);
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

// The layer creation options, checked and with their defaults.
struct LayerSettings {
  int topology = -1;  // -1 automatic
  std::string name_field, label_field;
  std::optional<std::vector<std::string>> fields;  // nullopt: every field
  std::optional<std::vector<int>> field_indices;   // update mode: these, in preference to `fields`
  bool visible = true;
  std::string style;
  bool default_style = true;  // no STYLE: the driver's default style
};

bool parseLayerSettings(char** opts, LayerSettings& out) {
  const auto& T = kLayerOptions;
  const char* t = optionValue(opts, T, "TOPOLOGY");
  if (!EQUAL(t, "AUTO") && !EQUAL(t, "YES") && !EQUAL(t, "NO") && !EQUAL(t, "ON") && !EQUAL(t, "OFF") &&
      !EQUAL(t, "TRUE") && !EQUAL(t, "FALSE") && !EQUAL(t, "1") && !EQUAL(t, "0"))
    return illegal("TOPOLOGY", t, "AUTO, YES or NO");
  out.topology = EQUAL(t, "AUTO") ? -1 : (CPLTestBool(t) ? 1 : 0);
  if (const char* v = optionValue(opts, T, "NAME_FIELD")) out.name_field = v;
  if (const char* v = optionValue(opts, T, "LABEL_FIELD")) out.label_field = v;
  if (const char* v = optionValue(opts, T, "FIELDS")) {
    std::vector<std::string> names;
    if (*v && !EQUAL(v, "NONE"))
      for (auto& p : parts(v)) {
        if (p.empty()) return illegal("FIELDS", v, "field names separated by commas, or NONE");
        names.push_back(p);
      }
    out.fields = names;
  }
  out.visible = CPLTestBool(optionValue(opts, T, "VISIBLE"));
  if (const char* v = optionValue(opts, T, "STYLE")) {
    out.style = v;
    out.default_style = false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Layer and dataset

class WriterDataset;

class WriterLayer final : public OGRLayer {
 public:
  WriterLayer(WriterDataset* ds, const char* name, const OGRSpatialReference* srs, OGRwkbGeometryType type,
              LayerSettings settings)
      : ds_(ds), defn_(new OGRFeatureDefn(name)), declared_(type), settings_(std::move(settings)) {
    SetDescription(name);
    defn_->Reference();
    defn_->SetGeomType(type);
    if (srs) {
      srs_ = srs->Clone();
      defn_->GetGeomFieldDefn(0)->SetSpatialRef(srs_);
    }
  }
  ~WriterLayer() override {
    features_.clear();
    defn_->Release();
    if (srs_) srs_->Release();
  }

  OGRFeatureDefn* GetLayerDefn() override { return defn_; }
  void ResetReading() override { next_ = std::numeric_limits<int64_t>::min(); }
  OGRFeature* GetNextFeature() override {
    // Features are served only while they are kept in memory (update mode),
    // in the order of their identifiers.
    for (auto it = next_ ? features_.lower_bound(*next_) : features_.end(); it != features_.end(); ++it) {
      next_ = after(it->first);
      const OGRFeature* f = it->second.feature.get();
      if ((m_poFilterGeom == nullptr || FilterGeometry(const_cast<OGRGeometry*>(f->GetGeometryRef()))) &&
          (m_poAttrQuery == nullptr || m_poAttrQuery->Evaluate(const_cast<OGRFeature*>(f))))
        return f->Clone();
    }
    return nullptr;
  }
  OGRFeature* GetFeature(GIntBig fid) override {
    const OGRFeature* f = kept(fid);
    return f ? f->Clone() : nullptr;
  }
  GIntBig GetFeatureCount(int force) override {
    if (!in_memory_) return 0;
    if (m_poFilterGeom || m_poAttrQuery) return OGRLayer::GetFeatureCount(force);
    return static_cast<GIntBig>(features_.size());
  }
  int TestCapability(const char* cap) override {
    if (EQUAL(cap, OLCSequentialWrite) || EQUAL(cap, OLCCreateField) || EQUAL(cap, OLCStringsAsUTF8)) return TRUE;
    if (in_memory_)
      return EQUAL(cap, OLCRandomRead) || EQUAL(cap, OLCRandomWrite) || EQUAL(cap, OLCDeleteFeature) ||
             (EQUAL(cap, OLCFastFeatureCount) && !m_poFilterGeom && !m_poAttrQuery);
    return FALSE;
  }
  OGRErr CreateField(OGRFieldDefn* field, int) override;
  OGRErr ICreateFeature(OGRFeature* f) override;
  OGRErr ISetFeature(OGRFeature* f) override;
  OGRErr DeleteFeature(GIntBig fid) override;

  // Update mode: the features are kept in memory, by feature id.
  void keepInMemory() { in_memory_ = true; }
  OGRErr keepChange(const OGRFeature& f);
  // from_file: as read from the file, its style string the whole style the
  // reader gave it (a feature whose style is changed, or a new one, takes
  // the layer's default style under its own).
  void keep(std::unique_ptr<OGRFeature> f, bool from_file) {
    const int64_t fid = f->GetFID();
    Kept& k = features_[fid];
    if (!from_file && k.from_file && k.feature) {
      const char* a = k.feature->GetStyleString();
      const char* b = f->GetStyleString();
      from_file = std::string(a ? a : "") == std::string(b ? b : "");
    }
    k.from_file = from_file;
    k.feature = std::move(f);
    tookFid(fid);
  }
  const OGRFeature* kept(GIntBig fid) const {
    const auto it = features_.find(fid);
    return it == features_.end() ? nullptr : it->second.feature.get();
  }
  // The identifier after `fid`; nullopt after the largest there is.
  static std::optional<int64_t> after(int64_t fid) {
    return fid < std::numeric_limits<int64_t>::max() ? std::optional<int64_t>(fid + 1) : std::nullopt;
  }
  // `fid` is taken: a feature added without one takes the one after the
  // largest taken.
  void tookFid(int64_t fid) {
    if (next_fid_ && fid >= *next_fid_) next_fid_ = after(fid);
  }
  // The identifier of a feature added without one; false (and said) when
  // the largest is taken.
  bool newFid(OGRFeature& f) {
    if (!next_fid_) {
      CPLError(CE_Failure, CPLE_AppDefined, "KZV: layer '%s': no feature identifier is left after " CPL_FRMT_GIB,
               shown(GetDescription()).c_str(), static_cast<GIntBig>(std::numeric_limits<int64_t>::max()));
      return false;
    }
    f.SetFID(*next_fid_);
    return true;
  }

  // The fields stored with each object, resolved at the first feature.
  bool resolveFields();

  WriterDataset* ds_;
  OGRFeatureDefn* defn_;
  OGRSpatialReference* srs_ = nullptr;
  OGRwkbGeometryType declared_;
  LayerSettings settings_;
  Spool spool_;
  size_t spool_bound_ = 0;  // bytes the spool keeps in memory
  std::optional<int64_t> next_fid_ = 0;
  uint64_t spooled_ = 0;
  uint64_t vertices_ = 0;   // of the spooled geometries, estimated from their WKB size
  uint64_t polygonal_ = 0;  // spooled features with polygonal geometry
  uint64_t skipped_empty_ = 0;
  uint64_t skipped_bad_ = 0;
  bool fields_resolved_ = false;
  std::vector<int> stored_fields_;
  std::vector<kzv::attributes::Field> schema_;
  std::string schema_text_;

  bool in_memory_ = false;
  // Update mode: the features by identifier (never null), each with whether
  // it is as read from the file.
  struct Kept {
    std::unique_ptr<OGRFeature> feature;
    bool from_file = false;
  };
  std::map<int64_t, Kept> features_;
  std::optional<int64_t> next_ = std::numeric_limits<int64_t>::min();  // the next to serve from


  bool useTopology() const {
    if (settings_.topology >= 0) return settings_.topology == 1;
    if (wkbFlatten(declared_) != wkbUnknown) return isPolygonal(declared_);
    return spooled_ > 0 && polygonal_ == spooled_;
  }
};

class WriterDataset final : public GDALDataset {
 public:
  WriterDataset(std::string target, FileSettings settings)
      : target_(std::move(target)), settings_(std::move(settings)) {
    SetDescription(target_.c_str());
    eAccess = GA_Update;
    const GIntBig m = CPLAtoGIntBig(CPLGetConfigOption("KZV_SPOOL_MEMORY", "67108864"));
    memory_left_ = static_cast<uint64_t>(std::max<GIntBig>(1, m));
  }
  ~WriterDataset() override { finish(); }

#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 7, 0)
  CPLErr Close() override {
    const bool ok = finish();
    GDALDataset::Close();
    return ok ? CE_None : CE_Failure;
  }
#endif

  int GetLayerCount() override { return static_cast<int>(layers_.size()); }
  OGRLayer* GetLayer(int i) override {
    return i >= 0 && i < GetLayerCount() ? layers_[static_cast<size_t>(i)].get() : nullptr;
  }
  int TestCapability(const char* cap) override {
    return EQUAL(cap, ODsCCreateLayer) || EQUAL(cap, ODsCDeleteLayer) ||
           (update_ && (EQUAL(cap, ODsCRandomLayerWrite) || EQUAL(cap, ODsCCurveGeometries)));
  }
  OGRErr DeleteLayer(int i) override {
    if (i < 0 || i >= GetLayerCount()) return OGRERR_FAILURE;
    layers_.erase(layers_.begin() + i);
    changed_ = true;
    return OGRERR_NONE;
  }
  OGRLayer* ICreateLayer(const char* name, OGRSpatialReference* srs, OGRwkbGeometryType type,
                         char** options) override {
    if (!name || !*name) name = "layer";
    for (const auto& l : layers_)
      if (EQUAL(l->GetDescription(), name)) {
        CPLError(CE_Failure, CPLE_AppDefined, "KZV: a layer named '%s' already exists", shown(name).c_str());
        return nullptr;
      }
    LayerSettings s;
    if (!parseLayerSettings(options, s)) return nullptr;
    return addLayer(name, srs, type, std::move(s));
  }
  WriterLayer* addLayer(const char* name, const OGRSpatialReference* srs, OGRwkbGeometryType type,
                        LayerSettings s) {
    layers_.push_back(std::make_unique<WriterLayer>(this, name, srs, type, std::move(s)));
    if (update_) layers_.back()->keepInMemory();
    changed_ = true;
    return layers_.back().get();
  }

  OGRErr spoolFeature(WriterLayer& layer, OGRFeature& f, bool whole_style = false);
  // The spill bound of the next layer's spool: the layers share
  // KZV_SPOOL_MEMORY, each taking half of what is left.
  size_t nextSpoolBound() {
    const uint64_t b = std::max<uint64_t>(1, memory_left_ / 2);
    memory_left_ -= std::min(memory_left_, b);
    return static_cast<size_t>(std::min<uint64_t>(b, std::numeric_limits<size_t>::max()));
  }

  // Closes without writing anything.
  void abandon() { finished_ = true; }
  // Writes the file when it was created or changed; true on success.
  bool finish();

  // Update mode: the file's world window and CRS text are kept as they are
  // while the features fit the window.
  bool update_ = false;
  bool changed_ = false;
  std::optional<topo::Window> file_world_;
  std::optional<std::string> file_crs_;

 private:
  friend class FileWriter;
  void writeFile();
  std::unique_ptr<topo::Grid> makeGrid(int32_t& wres, int32_t& hres, double& wmm, double& hmm);

  std::string target_;
  FileSettings settings_;
  std::vector<std::unique_ptr<WriterLayer>> layers_;
  uint64_t memory_left_ = 0;
  bool spool_failed_ = false;  // a feature could not be spooled: no file
  OGREnvelope extent_;
  bool finished_ = false;
};

bool WriterLayer::resolveFields() {
  if (fields_resolved_) return true;
  fields_resolved_ = true;
  stored_fields_.clear();
  if (settings_.field_indices) {
    stored_fields_ = *settings_.field_indices;
  } else if (!settings_.fields) {
    for (int i = 0; i < defn_->GetFieldCount(); ++i) stored_fields_.push_back(i);
  } else {
    for (const auto& n : *settings_.fields) {
      const int i = defn_->GetFieldIndex(n.c_str());
      if (i < 0) {
        CPLError(CE_Failure, CPLE_IllegalArg, "KZV: layer '%s': FIELDS names '%s', which is not a field of the layer",
                 shown(GetDescription()).c_str(), shown(n).c_str());
        return false;
      }
      stored_fields_.push_back(i);
    }
  }
  try {
    schema_ = schemaOf(*defn_, stored_fields_);
    schema_text_ = schema_.empty() ? std::string() : kzv::attributes::encodeSchema(schema_);
  } catch (const std::exception& e) {
    CPLError(CE_Failure, CPLE_AppDefined, "KZV: layer '%s': the fields cannot be stored: %s",
             shown(GetDescription()).c_str(), e.what());
    return false;
  }
  return true;
}

OGRErr WriterLayer::CreateField(OGRFieldDefn* field, int) {
  if (fields_resolved_ && !in_memory_) {
    CPLError(CE_Failure, CPLE_NotSupported, "KZV: layer '%s': fields are added before the first feature",
             shown(GetDescription()).c_str());
    return OGRERR_FAILURE;
  }
  defn_->AddFieldDefn(field);
  // A field added in update mode is stored with those read.
  if (settings_.field_indices) settings_.field_indices->push_back(defn_->GetFieldCount() - 1);
  fields_resolved_ = false;
  ds_->changed_ = true;
  return OGRERR_NONE;
}

namespace {

// Out of memory in a call from GDAL: said, and the call fails (an exception
// must not reach GDAL).
OGRErr outOfMemory(const WriterLayer& l) {
  CPLError(CE_Failure, CPLE_OutOfMemory, "KZV: layer '%s': out of memory", shown(l.GetDescription()).c_str());
  return OGRERR_NOT_ENOUGH_MEMORY;
}

}  // namespace

// A copy of `f`, added or set by the caller, replaces what the layer holds
// under its identifier; the file is then written again at close.
OGRErr WriterLayer::keepChange(const OGRFeature& f) {
  std::unique_ptr<OGRFeature> copy(f.Clone());
  if (!copy) return outOfMemory(*this);
  keep(std::move(copy), false);
  ds_->changed_ = true;
  return OGRERR_NONE;
}

OGRErr WriterLayer::ICreateFeature(OGRFeature* f) try {
  if (!in_memory_) return ds_->spoolFeature(*this, *f);
  if ((f->GetFID() == OGRNullFID || kept(f->GetFID())) && !newFid(*f)) return OGRERR_FAILURE;
  if (f->GetFID() < 0) return OGRERR_FAILURE;
  return keepChange(*f);
} catch (const std::bad_alloc&) {
  return outOfMemory(*this);
}

OGRErr WriterLayer::ISetFeature(OGRFeature* f) try {
  if (!in_memory_) return OGRERR_UNSUPPORTED_OPERATION;
  if (!kept(f->GetFID())) return OGRERR_NON_EXISTING_FEATURE;
  return keepChange(*f);
} catch (const std::bad_alloc&) {
  return outOfMemory(*this);
}

OGRErr WriterLayer::DeleteFeature(GIntBig fid) {
  if (!in_memory_) return OGRERR_UNSUPPORTED_OPERATION;
  if (features_.erase(fid) == 0) return OGRERR_NON_EXISTING_FEATURE;
  ds_->changed_ = true;
  return OGRERR_NONE;
}

OGRErr WriterDataset::spoolFeature(WriterLayer& layer, OGRFeature& f, bool whole_style) {
  if (f.GetFID() == OGRNullFID && !layer.newFid(f)) return OGRERR_FAILURE;
  layer.tookFid(f.GetFID());
  const OGRGeometry* g = f.GetGeometryRef();
  if (!g || g->IsEmpty()) {
    ++layer.skipped_empty_;
    return OGRERR_NONE;
  }
  if (!allFinite(*g)) {
    ++layer.skipped_bad_;
    CPLError(CE_Warning, CPLE_AppDefined, "KZV: layer '%s', feature " CPL_FRMT_GIB
             ": NaN or infinite coordinates, feature skipped", shown(layer.GetDescription()).c_str(), f.GetFID());
    return OGRERR_NONE;
  }
  if (!layer.resolveFields()) return OGRERR_FAILURE;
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

  auto text = [&](const std::string& field) -> std::string {
    const int i = field.empty() ? -1 : f.GetFieldIndex(field.c_str());
    return i >= 0 && f.IsFieldSetAndNotNull(i) ? std::string(f.GetFieldAsString(i)) : std::string();
  };
  Item it;
  it.fid = f.GetFID();
  it.whole_style = whole_style ? 1 : 0;
  if (!layer.settings_.name_field.empty()) {
    it.name = text(layer.settings_.name_field);
  } else {
    const int i = f.GetFieldIndex("name");  // any case, as OGR compares field names
    if (i >= 0 && f.IsFieldSetAndNotNull(i)) it.name = f.GetFieldAsString(i);
    else if (i < 0) it.name = std::to_string(f.GetFID());
  }
  // An empty object name would end the object: name it by its id instead.
  if (it.name.empty()) it.name = std::to_string(f.GetFID());
  it.label = text(layer.settings_.label_field);
  it.style = f.GetStyleString() ? f.GetStyleString() : "";
  if (!layer.schema_.empty()) {
    try {
      it.values = kzv::attributes::encodeValues(layer.schema_, valuesOf(f, layer.stored_fields_));
    } catch (const std::exception& e) {
      CPLError(CE_Failure, CPLE_AppDefined, "KZV: layer '%s', feature " CPL_FRMT_GIB ": its values cannot be stored: %s",
               shown(layer.GetDescription()).c_str(), f.GetFID(), e.what());
      return OGRERR_FAILURE;
    }
  }

  it.wkb.resize(static_cast<size_t>(g->WkbSize()));
  if (g->exportToWkb(wkbNDR, it.wkb.data(), wkbVariantIso) != OGRERR_NONE) return OGRERR_FAILURE;
  if (!layer.spool_.isOpen() && !layer.spool_.open(layer.spool_bound_ = nextSpoolBound())) {
    spool_failed_ = true;
    CPLError(CE_Failure, CPLE_FileIO, "KZV: layer '%s': cannot open a spool for its features in %s: %s",
             shown(layer.GetDescription()).c_str(), shown(tempFolder()).c_str(), std::strerror(errno));
    return OGRERR_FAILURE;
  }
  writeItem(layer.spool_, it);
  if (!layer.spool_.ok()) {
    spool_failed_ = true;
    CPLError(CE_Failure, CPLE_FileIO, "KZV: layer '%s': cannot spool its features to a temporary file in %s",
             shown(layer.GetDescription()).c_str(), shown(tempFolder()).c_str());
    return OGRERR_FAILURE;
  }
  extent_.Merge(env);
  ++layer.spooled_;
  // About one vertex per 16 bytes of WKB (two doubles); enough for the
  // topology builder's approximate reserve.
  layer.vertices_ += it.wkb.size() / 16;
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
  // The limit in force, as a message quotes it.
  static std::string limitText(uint64_t value, uint64_t format_limit, const char* option) {
    std::string s = std::to_string(value);
    if (value < format_limit) s += std::string(", lowered by ") + option;
    return s;
  }

  void writeLayer(WriterLayer& layer);

 private:
  // A library call failed: report the library's message with the layer and feature.
  [[noreturn]] void libraryFailed() {
    const char* msg = KZV_getErrorDescription(fl_);
    CPLError(CE_Failure, CPLE_AppDefined, "KZV: layer '%s', feature " CPL_FRMT_GIB ": %s", shown(layer_name_).c_str(),
             static_cast<GIntBig>(fid_), msg ? msg : "write failed");
    throw Abandon{};
  }
  void check(int rc) {
    if (rc == -1) libraryFailed();
  }

  // Objects begin with their first drawing record: a feature that draws
  // nothing leaves no empty object behind.
  void ensureObject() {
    if (object_open_) return;
    check(KZV_beginObject(fl_, item_->name.c_str()));
    if (!item_->values.empty()) check(KZV_extension(fl_, kzv::attributes::kValuesParameter.data(), item_->values.c_str()));
    object_open_ = true;
  }
  [[noreturn]] void spoolFailed(const WriterLayer& layer) {
    fail("layer '" + shown(layer_name_) + "': its spooled features cannot be read back (" +
         std::to_string(layer.spooled_) + " were spooled in " + shown(tempFolder()) + ")");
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
    fill_clear_ = false;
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
    // At least one file unit: the thinnest line the file draws, and a weight
    // the reader gives back as a width (so that the file opens for update).
    const uint32_t w = s.pen_width_mm ? std::max<uint32_t>(1, units(*s.pen_width_mm, 255)) : 1;
    if (w != line_weight_) check(KZV_setLineStyle(fl_, KZV_JOINT_DEFAULT, KZV_NO_ARROW, KZV_NO_ARROW, static_cast<uint8_t>(w)));
    line_weight_ = w;
    const topo::Window& box = grid_.box();
    const uint16_t d = penDashes(s, w, units_per_mm_, std::max(box.xmax - box.xmin, box.ymax - box.ymin));
    if (d != line_dashes_) check(KZV_setLineDashes(fl_, d));
    line_dashes_ = d;
  }
  void brush(const Style& s) {
    const uint32_t c = s.brush_color.value_or(0xC0C0C0);
    if (c != fill_color_ || fill_clear_) check(KZV_setFillColor(fl_, c));
    fill_color_ = c;
    fill_clear_ = false;
  }
  // A fill that paints nothing (RGBA, alpha 0): the area of a face drawn
  // with a pen only, whose outline its layer's borders stroke. The colour
  // size is RGB again right after it.
  void clearBrush() {
    if (fill_clear_) return;
    check(KZV_setColorSize(fl_, KZV_COLOR_RGBA));
    check(KZV_setFillColor(fl_, kClearFill));
    check(KZV_setColorSize(fl_, KZV_COLOR_RGB));
    fill_clear_ = true;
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
  const Item* item_ = nullptr;  // the feature being drawn
  bool object_open_ = false;
  bool collapsed_part_ = false;  // a part of the feature vanished on the grid

  // The topology of the layer being written.
  topo::Topology topo_;
  size_t next_ring_ = 0;
  int32_t first_edge_id_ = 0;  // library id of topology edge 1
  uint64_t edges_ = 0, faces_ = 0;

  uint32_t line_color_ = 0, line_weight_ = 1, fill_color_ = 0, text_color_ = 0;
  bool fill_clear_ = false;  // the fill in force is kClearFill
  bool borders_stroked_ = false;  // the layer's shared borders are stroked
  uint16_t line_dashes_ = 0xFFFF;
  std::optional<uint32_t> mark_color_;
  int mark_type_ = -1;
  uint32_t mark_size_ = 0;
  struct Font { int typeface, style; uint32_t size; friend bool operator==(const Font&, const Font&) = default; } font_{0, 0, 1};
  struct Align { int alignment; double angle; friend bool operator==(const Align&, const Align&) = default; } alignment_{KZV_TEXT_BASECENTER, 0.0};
};

int32_t FileWriter::defineEdge(const std::vector<topo::Point>& pts, bool close) {
  if (edges_ + 1 > max_edges_)
    fail("layer '" + shown(layer_name_) + "': more edges than a KZV file can number (" +
         limitText(max_edges_, kMaxEdges, "KZV_MAX_EDGES") + ")");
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
    fail("layer '" + shown(layer_name_) + "': more faces than a KZV file can number (" +
         limitText(max_faces_, kMaxFaces, "KZV_MAX_FACES") + ")");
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
  ensureObject();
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
  if (s.pen_none) return;
  const auto pts = gridPoints(c, false);
  if (pts.size() < 2) {
    collapsed_part_ = true;
    return;
  }
  ensureObject();
  pen(s);
  check(KZV_begin(fl_, KZV_BEGIN_POLYLINE, pts[0].x, pts[0].y));
  for (size_t i = 1; i < pts.size(); ++i) check(KZV_vertex(fl_, pts[i].x, pts[i].y));
  check(KZV_end(fl_));
}

void FileWriter::drawPolygonPlain(const OGRPolygon& poly, const Style& s) {
  const auto outer = gridPoints(*poly.getExteriorRing(), true);
  if (outer.size() < 3) {
    collapsed_part_ = true;
    return;
  }
  if (!fills(s) && !strokes(s)) return;
  ensureObject();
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
  if (outer.empty()) {
    collapsed_part_ = true;
    return;
  }
  std::vector<uint32_t> holes;
  for (size_t h = 1; h < next_ring_ - first; ++h) {
    const auto he = libEdges(first + h);
    if (!he.empty()) holes.push_back(defineFace(he, {}));
  }
  const uint32_t face = defineFace(outer, holes);
  // A polygon without a brush is still its face, filled with nothing, so
  // that the face reads back as the feature's area; the layer's borders
  // stroke its outline. Without either it draws nothing.
  if (!fills(s) && !borders_stroked_) return;
  ensureObject();
  if (fills(s)) brush(s);
  else clearBrush();
  check(KZV_face(fl_, face));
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
  if (layer.settings_.default_style) {
    // Polygons filled light grey with black borders, lines and marks black.
    parseStyle(kDefaultStyle, base);
  } else if (!parseStyle(layer.settings_.style.c_str(), base)) {
    fail("layer '" + shown(layer_name_) + "': STYLE=" + shown(layer.settings_.style) + " is not an OGR style string");
  }
  const bool topology = layer.useTopology();
  Spool& spool = layer.spool_;
  Spool second;  // a topology layer's features, read a second time
  Item it;
  if (layer.spooled_ > 0 && !spool.startReading()) spoolFailed(layer);

  if (topology) {
    topo::Builder builder;
    builder.reserve(static_cast<size_t>(std::min<uint64_t>(layer.vertices_, uint64_t{1} << 32)));
    // The copy holds as much in memory as the layer's spool, which is closed
    // once it is copied.
    if (layer.spooled_ > 0 && !second.open(layer.spool_bound_))
      fail("layer '" + shown(layer_name_) + "': cannot open a spool for its features in " + shown(tempFolder()) +
           ": " + std::strerror(errno));
    for (uint64_t n = 0; n < layer.spooled_; ++n) {
      if (!readItem(spool, it)) spoolFailed(layer);
      fid_ = it.fid;
      if (auto g = geometryOf(it)) collectRings(*g, grid_, builder);
      writeItem(second, it);
      if (!second.ok()) spoolFailed(layer);
    }
    if (!spool.close()) spoolFailed(layer);
    try {
      topo_ = builder.build();
    } catch (const std::length_error& e) {
      fail("layer '" + shown(layer_name_) + "': " + e.what());
    }
    fid_ = 0;
    if (edges_ + topo_.edgeCount() > max_edges_)
      fail("layer '" + shown(layer_name_) + "': " + std::to_string(edges_ + topo_.edgeCount()) +
           " edges, more than a KZV file can number (" + limitText(max_edges_, kMaxEdges, "KZV_MAX_EDGES") + ")");
    next_ring_ = 0;
    first_edge_id_ = static_cast<int32_t>(edges_ + 1);
    std::vector<topo::Point> pts;
    for (size_t e = 0; e < topo_.edgeCount(); ++e) {
      pts.clear();
      for (uint32_t v : topo_.edge(e)) pts.push_back(topo_.points[v]);
      const int32_t id = defineEdge(pts, false);
      if (id != first_edge_id_ + static_cast<int32_t>(e)) fail("layer '" + shown(layer_name_) + "': edge numbering out of step");
    }
    if (layer.spooled_ > 0 && !second.startReading()) spoolFailed(layer);
  }
  Spool& features = topology ? second : spool;
  borders_stroked_ = topology && topo_.edgeCount() > 0 && strokes(base);

  check(KZV_beginLayer(fl_, layer_name_.c_str(), layer.settings_.visible ? 1 : 0, 0));
  if (!layer.schema_text_.empty()) check(KZV_extension(fl_, kzv::attributes::kSchemaParameter.data(), layer.schema_text_.c_str()));
  resetAttributes();
  uint64_t collapsed = 0, invisible = 0;
  for (uint64_t n = 0; n < layer.spooled_; ++n) {
    if (!readItem(features, it)) spoolFailed(layer);
    fid_ = it.fid;
    auto g = geometryOf(it);
    if (!g) fail("layer '" + shown(layer_name_) + "', feature " + std::to_string(it.fid) + ": the spooled geometry is unreadable");
    Style s = base;
    if (it.whole_style) {
      s = Style{};
      parseStyle(it.style.c_str(), s);
    } else if (!it.style.empty()) {
      Style own;
      if (parseStyle(it.style.c_str(), own)) s = mergeStyle(base, own);
    }
    item_ = &it;
    object_open_ = false;
    collapsed_part_ = false;
    drawGeometry(*g, s, it.label, topology);
    if (object_open_) check(KZV_endObject(fl_));
    else if (collapsed_part_) ++collapsed;
    else ++invisible;
    item_ = nullptr;
  }
  if (!features.close()) spoolFailed(layer);
  fid_ = 0;

  if (borders_stroked_) {
    // The shared borders, each stroked once, in a layer of their own.
    const std::string borders = layer_name_ + " borders";
    check(KZV_beginLayer(fl_, borders.c_str(), layer.settings_.visible ? 1 : 0, 0));
    check(KZV_extension(fl_, kd::kBordersParameter.data(), layer_name_.c_str()));
    resetAttributes();
    pen(base);
    check(topo::strokeEdges(fl_, first_edge_id_, first_edge_id_ + static_cast<int32_t>(topo_.edgeCount()) - 1));
  }
  topo_ = topo::Topology{};
  if (layer.skipped_empty_ > 0)
    CPLError(CE_Warning, CPLE_AppDefined, "KZV: layer '%s': %" PRIu64 " features without geometry or with an empty one skipped",
             shown(layer_name_).c_str(), layer.skipped_empty_);
  if (collapsed > 0) {
    const double cell = (grid_.world().xmax - grid_.world().xmin) / (grid_.box().xmax - grid_.box().xmin);
    CPLError(CE_Warning, CPLE_AppDefined,
             "KZV: layer '%s': %" PRIu64 " of %" PRIu64 " features collapse on the file grid and are left out: every "
             "vertex rounds to one position, a line to zero length or a polygon to fewer than three positions (one "
             "file unit is %.6g units of the data); a larger RESOLUTION or a smaller WORLD keeps them",
             shown(layer_name_).c_str(), collapsed, layer.spooled_, cell);
  }
  if (invisible > 0)
    CPLError(CE_Warning, CPLE_AppDefined,
             "KZV: layer '%s': %" PRIu64 " features draw nothing with their style (no pen and no brush) and are left out",
             shown(layer_name_).c_str(), invisible);
}

// ---------------------------------------------------------------------------
// Writing the file at close.

namespace {

struct KzvFileDeleter {
  void operator()(KZV_File* f) const noexcept { KZV_discard(f); }
};
struct OptionsDeleter {
  void operator()(KZV_FileOptions* o) const noexcept { KZV_deleteFileOptions(o); }
};

// A temporary file, removed unless kept.
struct TempFile {
  std::string path;
  bool keep = false;
  ~TempFile() {
    if (!path.empty() && !keep) VSIUnlink(path.c_str());
  }
};

// A new empty file whose name is `stem` and six characters, readable and
// writable by the owner only; empty (errno set) when none can be made.
std::string privateFile(const std::string& stem) {
  std::vector<char> name(stem.begin(), stem.end());
  for (char c : std::string_view("XXXXXX")) name.push_back(c);
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return {};
  close(fd);
  return name.data();
}

// A new empty file whose name is `stem` and a suffix of the process and a
// count, created as any new file (0666 less the umask, which the process
// need not change for it); empty (errno set) when none can be made.
std::string newFile(const std::string& stem) {
  static std::atomic<unsigned> count{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = stem + CPLSPrintf("%ld.%u", static_cast<long>(getpid()), count++);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      return name;
    }
    if (errno != EEXIST) return {};
  }
  return {};
}

std::string windowText(const topo::Window& w) {
  return CPLSPrintf("%.17g,%.17g,%.17g,%.17g", w.xmin, w.ymin, w.xmax, w.ymax);
}

// The value of the world record: xmin xmax ymin ymax, each in the digits
// that read back to the same double.
std::string worldRecordText(const topo::Window& w) {
  return CPLSPrintf("%.17g %.17g %.17g %.17g", w.xmin, w.xmax, w.ymin, w.ymax);
}

// Copies the local file `from` into the GDAL file `to` (any /vsi path):
// every write and the close checked.
bool copyToVsi(const std::string& from, const std::string& to) {
  std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(from.c_str(), "rb"), &std::fclose);
  if (!in) return false;
  VSILFILE* out = VSIFOpenL(to.c_str(), "wb");
  if (!out) return false;
  std::vector<char> buf(size_t{1} << 20);
  bool ok = true;
  for (;;) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), in.get());
    if (n > 0 && VSIFWriteL(buf.data(), 1, n, out) != n) {
      ok = false;
      break;
    }
    if (n < buf.size()) {
      ok = std::ferror(in.get()) == 0;
      break;
    }
  }
  if (VSIFCloseL(out) != 0) ok = false;
  return ok;
}

}  // namespace

bool WriterDataset::finish() {
  if (finished_) return true;
  finished_ = true;
  if (update_ && !changed_) return true;  // nothing changed: the file stays as it is
  try {
    if (update_) {
      // The kept features go through the same spool as written ones.
      for (auto& l : layers_)
        for (const auto& [fid, k] : l->features_)
          if (spoolFeature(*l, *k.feature, k.from_file) != OGRERR_NONE) throw Abandon{};
    }
    writeFile();
    return true;
  } catch (const Abandon&) {
  } catch (const std::bad_alloc&) {
    CPLError(CE_Failure, CPLE_OutOfMemory, "KZV: %s: out of memory; the file is not written", shown(target_).c_str());
  } catch (const std::exception& e) {
    CPLError(CE_Failure, CPLE_AppDefined, "KZV: %s: %s; the file is not written", shown(target_).c_str(), e.what());
  } catch (...) {
    CPLError(CE_Failure, CPLE_AppDefined, "KZV: %s: the file is not written", shown(target_).c_str());
  }
  return false;
}

std::unique_ptr<topo::Grid> WriterDataset::makeGrid(int32_t& wres, int32_t& hres, double& wmm, double& hmm) {
  // The world window: the option, the file's own in update mode (as long as
  // the features fit it), or the extent of everything written.
  topo::Window world{-100, 100, -100, 100};
  const char* whose = "WORLD";
  if (settings_.world) {
    world = *settings_.world;
  } else {
    whose = "the extent of the features";
    if (extent_.IsInit()) {
      world = {extent_.MinX, extent_.MaxX, extent_.MinY, extent_.MaxY};
      // A single point or a straight line still needs an area.
      const double pad = std::max({std::fabs(world.xmax), std::fabs(world.ymax), 1.0}) * 1e-6;
      if (!(world.xmax - world.xmin > 0)) { world.xmin -= pad; world.xmax += pad; }
      if (!(world.ymax - world.ymin > 0)) { world.ymin -= pad; world.ymax += pad; }
    }
    if (file_world_) {
      // Within a file unit of the window (positions on a half-unit box edge
      // round half up, beyond it) the features keep the file's grid.
      const topo::Window& fw = *file_world_;
      const double cx = (fw.xmax - fw.xmin) / static_cast<double>(settings_.resolution_w.value_or(1));
      const double cy = (fw.ymax - fw.ymin) / static_cast<double>(settings_.resolution_h.value_or(1));
      if (!extent_.IsInit() || (extent_.MinX >= fw.xmin - cx && extent_.MaxX <= fw.xmax + cx &&
                                extent_.MinY >= fw.ymin - cy && extent_.MaxY <= fw.ymax + cy)) {
        world = fw;
      } else {
        world = {std::min(world.xmin, fw.xmin), std::max(world.xmax, fw.xmax), std::min(world.ymin, fw.ymin),
                 std::max(world.ymax, fw.ymax)};
      }
    }
  }
  const double ww = world.xmax - world.xmin, wh = world.ymax - world.ymin;
  auto unmappable = [&](const char* why) {
    fail(shown(target_) + ": the world window " + windowText(world) + " (" + whose +
         ") cannot be mapped onto the file grid: " + why);
  };
  if (!std::isfinite(ww) || !std::isfinite(wh) || !(ww > 0) || !(wh > 0))
    unmappable("its width and height must be finite and positive");
  // Resolution: the longer side gets N (32766 by default: 16-bit points),
  // the shorter one its share, rounded to an even number so that the box has
  // integral corners (and kept within the format's 32-bit resolution).
  if (settings_.resolution_w && settings_.resolution_h) {
    wres = static_cast<int32_t>(*settings_.resolution_w);
    hres = static_cast<int32_t>(*settings_.resolution_h);
  } else {
    const int64_t n = settings_.resolution_w.value_or(32766);
    auto even = [](double x) {
      const double half = std::round(x / 2);  // x is at most kMaxResolution
      return static_cast<int32_t>(std::clamp<double>(half * 2, 2, static_cast<double>(kMaxResolution)));
    };
    const double share = static_cast<double>(n) * (ww >= wh ? wh / ww : ww / wh);
    if (ww >= wh) { wres = static_cast<int32_t>(n); hres = even(share); }
    else { hres = static_cast<int32_t>(n); wres = even(share); }
  }
  if (settings_.width_mm) {
    wmm = *settings_.width_mm;
    hmm = settings_.height_mm ? *settings_.height_mm : std::round(wmm * hres / static_cast<double>(wres));
    if (!(hmm > 0)) hmm = wmm * hres / static_cast<double>(wres);
  } else {
    wmm = hmm = 200;
    if (wres >= hres) hmm = std::max(1.0, std::round(200.0 * hres / wres));
    else wmm = std::max(1.0, std::round(200.0 * wres / hres));
  }
  std::unique_ptr<topo::Grid> grid;
  try {
    grid = std::make_unique<topo::Grid>(world, wres, hres, !settings_.quantize);
  } catch (const std::invalid_argument& e) {
    unmappable(e.what());
  }
  const topo::Window& cw = grid->world();
  if (!std::isfinite(cw.xmin) || !std::isfinite(cw.xmax) || !std::isfinite(cw.ymin) || !std::isfinite(cw.ymax) ||
      !(cw.xmax > cw.xmin) || !(cw.ymax > cw.ymin))
    unmappable("widened to the aspect ratio of the file box it is not a finite window");
  if (!std::isfinite(grid->scale()) || !(grid->scale() > 0))
    unmappable("the file units per unit of the data are not a finite positive number");
  return grid;
}

void WriterDataset::writeFile() {
  if (spool_failed_) fail(shown(target_) + ": not written, as features could not be spooled");
  int32_t wres = 0, hres = 0;
  double wmm = 0, hmm = 0;
  const std::unique_ptr<topo::Grid> grid = makeGrid(wres, hres, wmm, hmm);

  // The KZV library writes to a local file: beside a local target under a
  // fresh name, renamed at the end; for a /vsi target in the temporary
  // folder under a private one, copied into the target at the end.
  const bool virtual_target = isVirtual(target_);
  const std::string tmpname =
      virtual_target ? privateFile(tempFolder() + "/.kzv-")
                     : newFile(std::string(CPLGetDirname(target_.c_str())) + "/." + CPLGetFilename(target_.c_str()) + ".");
  if (tmpname.empty())
    fail(std::string("cannot create a temporary file ") + (virtual_target ? "in " + shown(tempFolder()) : "beside " + shown(target_)) +
         ": " + std::strerror(errno));
  TempFile tmp{tmpname};

  std::unique_ptr<KZV_FileOptions, OptionsDeleter> opt(KZV_newFileOptions());
  if (!opt) throw std::bad_alloc();
  // The driver maps onto the grid itself, so the library's world window
  // is the file box and its own mapping is the identity.
  KZV_setWorldFileOption(opt.get(), grid->box().xmin, grid->box().xmax, grid->box().ymin, grid->box().ymax);
  KZV_setResolutionFileOption(opt.get(), wres, hres);
  KZV_setDimensionsFileOption(opt.get(), wmm, hmm);
  KZV_setQuantizationFileOption(opt.get(), settings_.quantize ? 1 : 0);
  KZV_setCompressionFileOption(opt.get(), settings_.compress ? 1 : 0);
  KZV_setBackgroundFileOption(opt.get(), settings_.background);
  std::unique_ptr<KZV_File, KzvFileDeleter> fl(KZV_create(tmp.path.c_str(), opt.get()));
  if (!fl) fail("cannot create " + shown(tmp.path) + ": " + std::strerror(errno));

  // Georeferencing first: these become the first records of the layers.
  std::optional<std::string> crs = file_crs_;
  if (!crs)
    for (const auto& l : layers_) {
      if (!l->srs_) continue;
      crs = crsText(*l->srs_);
      break;
    }
  auto libraryMessage = [&](const char* otherwise) {
    const char* m = KZV_getErrorDescription(fl.get());
    return std::string(m ? m : otherwise);
  };
  if (crs && !crs->empty() && KZV_extension(fl.get(), kd::kCrsParameter.data(), crs->c_str()) != 0)
    fail(shown(target_) + ": " + libraryMessage("cannot write the CRS"));
  const std::string wtext = worldRecordText(grid->world());
  if (KZV_extension(fl.get(), kd::kWorldParameter.data(), wtext.c_str()) != 0) fail(shown(target_) + ": cannot write the world window");

  const double units_per_mm = wres / wmm;
  FileWriter writer(*this, fl.get(), *grid, units_per_mm);
  for (const auto& l : layers_) writer.writeLayer(*l);
  if (KZV_close(fl.get()) != 0) fail(shown(target_) + ": " + libraryMessage("write failed"));
  fl.release();  // closed

  if (virtual_target) {
    // Copied beside the target and renamed over it, so that an update
    // that fails keeps the old file.
    const std::string sibling = target_ + CPLSPrintf(".%ld.tmp", static_cast<long>(getpid()));
    if (!copyToVsi(tmp.path, sibling)) {
      VSIUnlink(sibling.c_str());
      fail("cannot write " + shown(sibling));
    }
    if (VSIRename(sibling.c_str(), target_.c_str()) != 0) {
      VSIUnlink(sibling.c_str());
      fail("cannot rename " + shown(sibling) + " to " + shown(target_));
    }
    return;
  }
  // An updated file keeps its permissions; a new one has those of any new
  // file (made so by the umask).
  struct stat st;
  if (update_ && stat(target_.c_str(), &st) == 0 && chmod(tmp.path.c_str(), st.st_mode & 07777) != 0)
    fail("cannot give " + shown(tmp.path) + " the permissions of " + shown(target_) + ": " + std::strerror(errno));
  if (std::rename(tmp.path.c_str(), target_.c_str()) != 0)
    fail("cannot rename " + shown(tmp.path) + " to " + shown(target_) + ": " + std::strerror(errno));
  tmp.keep = true;
}

// ---------------------------------------------------------------------------
// Update mode.
//
// A file is opened for update only when the driver, writing its features
// back, draws what the file holds: every record is one the driver writes, in
// the places the driver writes it, and every attribute survives the way back
// through OGR's style strings. Anything else (images, shapes, gradients,
// textures, palettes, curves, arcs, boxes, circles, ellipses, lines, records
// outside objects, extension records of other writers, a file without the
// driver's `world` record) is refused, so that no program rewrites the file
// with losses; it opens read-only.

namespace {

struct LayerPlan {
  bool topology = false;
  bool outlines = false;  // polygons drawn as polygons, or rings stroked as edges: no topology
  bool clear_faces = false;  // faces filled with the transparent fill: pen only
  bool borders = false;      // a borders layer follows
  size_t schema_size = 0;  // the fields of the layer's schema, the first of the reader's
  std::string style;  // the layer's default style: the pen of its borders
};

struct UpdatePlan {
  topo::Window world;
  std::optional<std::string> crs;
  FileSettings settings;
  std::vector<LayerPlan> layers;  // the layers of features, in file order
};

class WritableCheck {
 public:
  WritableCheck(const kd::Drawing& d, UpdatePlan& plan) : d_(d), plan_(plan) {}

  // Empty when the driver can write the file back; else why it cannot.
  std::string run() {
    if (std::string r = header(); !r.empty()) return r;
    for (const kd::Record& r : d_.records) {
      offset_ = r.offset;
      if (std::string why = layerName(&r); !why.empty()) return CPLSPrintf("byte %" PRIu64 ": ", r.offset) + why;
      if (std::string why = record(r); !why.empty()) return CPLSPrintf("byte %" PRIu64 ": ", r.offset) + why;
      if (!isState(r.kind)) prev_ = &r;
    }
    if (std::string why = layerName(nullptr); !why.empty()) return why;
    if (!seen_world_) return "it has no world record (the driver's georeferencing)";
    if (std::string why = layerDone(); !why.empty()) return why;
    // A face filled with nothing takes the pen of its layer's borders.
    for (const LayerPlan& l : plan_.layers)
      if (l.clear_faces && !l.borders) return "transparent faces in a layer without stroked borders";
    return mapping();
  }

 private:
  // The name of a layer of features is unique, as OGR's layer names are; a
  // border layer's (its first record, after the Layer record, `borders`) is
  // not a layer name. Called before each record after a Layer record (`r`),
  // and at the end (nullptr).
  std::string layerName(const kd::Record* r) {
    if (!name_pending_ || (r && isState(r->kind))) return {};
    name_pending_ = false;
    if (r && r->kind == kd::Kind::Extension && r->as<kd::Extension>().parameter == kd::kBordersParameter) return {};
    if (!names_.insert(CPLString(layer_name_).toupper()).second)
      return "the layer name '" + shown(layer_name_) + "' is repeated";
    return {};
  }
  static bool isState(kd::Kind k) {
    return k == kd::Kind::SetPointSize || k == kd::Kind::SetRelPointSize || k == kd::Kind::SetColorSize;
  }
  static std::string kindText(kd::Kind k) { return std::string(kd::kindName(k)); }

  std::string header() {
    const kd::Header& h = d_.header;
    auto resolution = [](double v) {
      return std::isfinite(v) && v == std::floor(v) && v >= kMinResolution && v <= kMaxResolution;
    };
    if (!resolution(h.resolution.x) || !resolution(h.resolution.y))
      return std::string("its header's resolution ") + CPLSPrintf("%.17g x %.17g", h.resolution.x, h.resolution.y) +
             " is outside what the driver writes (integers from 2 to 16777216)";
    auto size = [](double v) { return std::isfinite(v) && v >= kMinSizeMm && v <= kMaxSizeMm; };
    if (!size(h.size_mm.x) || !size(h.size_mm.y))
      return std::string("its header's physical size ") + CPLSPrintf("%.17g x %.17g", h.size_mm.x, h.size_mm.y) +
             " mm is outside what the driver writes (0.001 to 1e9 mm)";
    FileSettings& s = plan_.settings;
    s.resolution_w = static_cast<int64_t>(h.resolution.x);
    s.resolution_h = static_cast<int64_t>(h.resolution.y);
    s.width_mm = h.size_mm.x;
    s.height_mm = h.size_mm.y;
    s.background = h.background & 0xFFFFFF;
    s.compress = d_.compressed;
    units_per_mm_ = h.resolution.x / h.size_mm.x;
    mm_per_unit_ = h.size_mm.x / h.resolution.x;
    return {};
  }

  // The world window and the file box are those the driver makes for the
  // header's resolution.
  std::string mapping() {
    const kd::Header& h = d_.header;
    const bool box_of_resolution = h.box_ll.x == -h.resolution.x * 0.5 && h.box_ur.x == h.resolution.x * 0.5 &&
                                   h.box_ll.y == -h.resolution.y * 0.5 && h.box_ur.y == h.resolution.y * 0.5;
    // Positions off the integer grid, or a box other than the resolution's:
    // a file written without quantization.
    const bool raw = !box_of_resolution || off_grid_;
    plan_.settings.quantize = !raw;
    try {
      const topo::Grid g(plan_.world, static_cast<int32_t>(h.resolution.x), static_cast<int32_t>(h.resolution.y), raw);
      const topo::Window& b = g.box();
      const topo::Window& w = g.world();
      // The header holds the box at its point size: single floats at 64 bits
      // a pair (the box of an unquantized file, half the world's sides).
      const auto held = [&](double v) {
        return h.point_size == 64 && std::fabs(v) <= std::numeric_limits<float>::max()
                   ? static_cast<double>(static_cast<float>(v))
                   : v;
      };
      if (held(b.xmin) != h.box_ll.x || held(b.xmax) != h.box_ur.x || held(b.ymin) != h.box_ll.y ||
          held(b.ymax) != h.box_ur.y)
        return "its file box is not the one the driver makes for its world window and resolution";
      if (w.xmin != plan_.world.xmin || w.xmax != plan_.world.xmax || w.ymin != plan_.world.ymin ||
          w.ymax != plan_.world.ymax)
        return "its world window does not have the aspect ratio of its file box";
    } catch (const std::invalid_argument& e) {
      return std::string("its world window cannot be mapped: ") + e.what();
    }
    return {};
  }

  // The layer before is either drawn over shared edges or not at all.
  std::string layerDone() const {
    if (!plan_.layers.empty() && plan_.layers.back().topology && plan_.layers.back().outlines)
      return "the layer '" + shown(in_borders_ ? prev_layer_name_ : layer_name_) +
             "' mixes shared edges with polygons drawn on their own";
    return {};
  }

  // A size in file units survives the reader's millimetres and the
  // writer's conversion back.
  bool sizeSurvives(uint32_t units) const {
    const double mm = CPLAtof(mmString(units, mm_per_unit_).c_str());
    return std::round(mm * units_per_mm_) == static_cast<double>(units);
  }
  // An angle survives the reader's degrees and the library's encoding of
  // them as a direction vector at the point size in force.
  static bool angleSurvives(const kd::Angle& a, uint8_t point_size) {
    return writesDirection(CPLAtof(degreesString(a, point_size).c_str()), a, point_size);
  }
  static bool rgb(const kd::Color& c) { return c.size == KZV_COLOR_RGB; }

  std::string extension(const kd::Extension& e) {
    if (!in_layers_) {
      if (e.parameter == kd::kCrsParameter && !seen_crs_ && !seen_world_) {
        seen_crs_ = true;
        plan_.crs = e.value;
        return {};
      }
      if (e.parameter == kd::kWorldParameter && !seen_world_) {
        seen_world_ = true;
        const std::optional<kd::WorldWindow> w = kd::parseWorld(e.value);
        if (!w) return "its world record is not one the driver writes";
        plan_.world = {w->xmin, w->xmax, w->ymin, w->ymax};
        if (e.value != worldRecordText(plan_.world)) return "its world record is not one the driver writes";
        return {};
      }
      return "the extension record '" + shown(e.parameter) + "' before the first layer is not one the driver writes";
    }
    const bool after_layer = prev_ && prev_->kind == kd::Kind::Layer;
    if (e.parameter == kd::kBordersParameter && after_layer && plan_.layers.size() >= 2 && !prev_in_borders_) {
      // The shared borders of the layer just before: a layer with topology.
      plan_.layers.pop_back();  // the entry made at this Layer record
      if (prev_layer_name_ != e.value || layer_name_ != e.value + " borders" ||
          layer_visible_ != prev_layer_visible_ || plan_.layers.back().outlines)
        return "a borders layer the driver does not write";
      plan_.layers.back().topology = true;
      plan_.layers.back().borders = true;
      in_borders_ = true;
      return {};
    }
    if (e.parameter == kzv::attributes::kSchemaParameter && after_layer) {
      bool same = false;
      try {
        schema_ = kzv::attributes::decodeSchema(e.value);
        same = kzv::attributes::encodeSchema(schema_) == e.value;
      } catch (const kzv::attributes::Error&) {
      }
      if (!same) return "its field schema is not one the driver writes";
      // The reader's own `name` and `text` give way to the schema's fields
      // of those names: the objects' names and texts must then be theirs.
      name_index_ = text_index_ = -1;
      for (size_t i = 0; i < schema_.size(); ++i) {
        if (EQUAL(schema_[i].name.c_str(), "name") && name_index_ < 0) name_index_ = static_cast<int>(i);
        if (EQUAL(schema_[i].name.c_str(), "text") && text_index_ < 0) text_index_ = static_cast<int>(i);
      }
      plan_.layers.back().schema_size = schema_.size();
      return {};
    }
    if (e.parameter == kzv::attributes::kValuesParameter && prev_ && prev_->kind == kd::Kind::Object && in_object_) {
      bool same = false;
      try {
        values_ = kzv::attributes::decodeValues(schema_, e.value);
        same = kzv::attributes::encodeValues(schema_, values_) == e.value;
      } catch (const kzv::attributes::Error&) {
      }
      if (!same) return "its field values are not ones the driver writes";
      if (name_index_ >= 0 && valueText(name_index_) != prev_->as<kd::Object>().name)
        return "an object whose name is not its name field";
      return {};
    }
    return "the extension record '" + shown(e.parameter) + "' there is not one the driver writes";
  }

  void positions(const kd::Record& r) {
    auto at = [&](const kd::Point& p) {
      if (p.x != std::floor(p.x) || p.y != std::floor(p.y)) off_grid_ = true;
    };
    using K = kd::Kind;
    switch (r.kind) {
      case K::Polyline:
      case K::DrawPolygon:
      case K::FillPolygon:
        for (const auto& p : r.as<kd::Path>().points) at(p);
        break;
      case K::SetEdge:
        for (const auto& p : r.as<kd::SetEdge>().points) at(p);
        break;
      case K::Mark: at(r.as<kd::Mark>().at); break;
      case K::Text: at(r.as<kd::Text>().at); break;
      default: break;
    }
  }

  std::string record(const kd::Record& r) {
    using K = kd::Kind;
    if (!off_grid_) positions(r);
    switch (r.kind) {
      case K::SetPointSize:
      case K::SetRelPointSize:
        return {};
      case K::SetColorSize:
        // RGBA only for the transparent fill of faces drawn with a pen only.
        return r.as<kd::SetColorSize>().mode == KZV_COLOR_RGB || r.as<kd::SetColorSize>().mode == KZV_COLOR_RGBA
                   ? std::string()
                   : "colours not in RGB";
      case K::Extension:
        return extension(r.as<kd::Extension>());
      case K::Layer: {
        const auto& l = r.as<kd::Layer>();
        if (!seen_world_) return "it has no world record (the driver's georeferencing)";
        if (in_object_) return "a layer begins inside an object";
        if (std::string why = layerDone(); !why.empty()) return why;
        if (l.detect) return "a layer with the detect flag, which the driver does not write";
        name_pending_ = true;
        prev_layer_name_ = layer_name_;
        prev_layer_visible_ = layer_visible_;
        prev_in_borders_ = in_borders_;
        layer_name_ = l.name;
        layer_visible_ = l.visible;
        in_layers_ = true;
        in_borders_ = false;
        plan_.layers.push_back({});
        line_color_ = 0, line_weight_ = 1, dashes_ = 0xFFFF;
        fill_clear_ = false;
        schema_.clear();
        name_index_ = text_index_ = -1;
        return {};
      }
      case K::Object: {
        const auto& o = r.as<kd::Object>();
        if (!in_layers_ || in_borders_) return "an object outside a layer of features";
        if (o.name.empty()) {
          if (!in_object_) return "an object ends that did not begin";
          if (!drawn_) return "an object that draws nothing";
          if (name_index_ >= 0 && values_.empty()) return "an object whose name is not its name field";
          in_object_ = false;
          return {};
        }
        if (in_object_) return "an object begins inside another";
        values_.clear();
        in_object_ = true;
        drawn_ = area_ = has_mark_ = false;
        text_.reset();
        return {};
      }
      case K::DrawEdge:
      case K::DrawEdgeRange:
        if (!penSurvives()) return "a pen (weight and dash pattern) the driver does not write";
        if (in_borders_) {
          // The pen of the borders is the default style of their layer.
          plan_.layers.back().style = penStyle();
          return {};
        }
        [[fallthrough]];
      case K::Polyline:
      case K::DrawPolygon:
        if ((r.kind == K::Polyline || r.kind == K::DrawPolygon) && !penSurvives())
          return "a pen (weight and dash pattern) the driver does not write";
        [[fallthrough]];
      case K::FillPolygon:
      case K::FillFace:
      case K::Mark:
      case K::Text: {
        if (!in_object_) return kindText(r.kind) + " outside an object";
        if (r.kind == K::Polyline && area_) return "a line after an area in one object";
        if (r.kind == K::Mark) {
          if (text_) return "marks and texts in one object";
          has_mark_ = true;
        }
        if (r.kind == K::Text) {
          const std::string& t = r.as<kd::Text>().text;
          if (has_mark_ || t.empty() || (text_ && *text_ != t)) return "texts the driver does not write";
          if (text_index_ >= 0 && valueText(text_index_) != t) return "a text that is not its object's text field";
          text_ = t;
        }
        if (fill_clear_ && r.kind == K::FillPolygon) return "a polygon with a transparent fill";
        if (r.kind == K::FillPolygon || r.kind == K::FillFace) area_ = true;
        if (r.kind == K::DrawEdge || r.kind == K::DrawEdgeRange || r.kind == K::DrawPolygon || r.kind == K::FillPolygon)
          plan_.layers.back().outlines = true;
        if (r.kind == K::FillFace) {
          // Shared edges, or a face of several edges, come from the topology;
          // a face of one closed edge of its own is drawn the same either way.
          const uint32_t id = r.as<kd::FillFace>().face_id;
          if (id >= faces_.size()) return "a face that is not defined";
          const auto& edges = faces_[id];
          bool own = edges.size() == 1;
          for (int32_t e : edges) {
            const uint64_t i = static_cast<uint64_t>(e < 0 ? -static_cast<int64_t>(e) : e);
            if (i < 1 || i > edge_uses_.size()) return "a face over an edge that is not defined";
            own = own && edge_uses_[i - 1] == 1 && edge_closed_[i - 1];
          }
          if (!own || fill_clear_) plan_.layers.back().topology = true;
          if (fill_clear_) plan_.layers.back().clear_faces = true;
        }
        drawn_ = true;
        return {};
      }
      case K::SetEdge: {
        // Definitions come first in the file, from the definitions stream.
        const auto& e = r.as<kd::SetEdge>();
        edge_closed_.push_back(e.points.size() > 1 && e.points.front() == e.points.back());
        edge_uses_.push_back(0);
        return {};
      }
      case K::SetFace: {
        const auto& f = r.as<kd::SetFace>();
        for (int32_t e : f.edges) {
          const uint64_t i = static_cast<uint64_t>(e < 0 ? -static_cast<int64_t>(e) : e);
          if (i >= 1 && i <= edge_uses_.size()) ++edge_uses_[i - 1];
        }
        faces_.push_back(f.edges);
        return {};
      }
      case K::SetLineColor:
      case K::SetFillColor:
      case K::SetMarkColor:
      case K::SetTextColor: {
        const auto& c = r.as<kd::SolidColor>();
        const bool clear = r.kind == K::SetFillColor && c.written.size == KZV_COLOR_RGBA && c.written.value == kClearFill;
        if (!rgb(c.written) && !clear) return kindText(r.kind) + " with a colour that is not RGB";
        if (r.kind == K::SetLineColor) line_color_ = c.written.value & 0xFFFFFF;
        if (r.kind == K::SetFillColor) fill_clear_ = clear;
        return {};
      }
      case K::SetLineStyle: {
        const auto& s = r.as<kd::SetLineStyle>();
        if (s.joint != KZV_JOINT_DEFAULT || s.begin != KZV_NO_ARROW || s.end != KZV_NO_ARROW)
          return "line joints or arrows, which the driver does not write";
        if (s.weight < 1 || !sizeSurvives(s.weight)) return "a line weight the driver does not write";
        line_weight_ = s.weight;
        return {};
      }
      case K::SetLineDashes: {
        dashes_ = r.as<kd::SetLineDashes>().dashes;
        return {};
      }
      case K::SetMarkStyle: {
        const auto& m = r.as<kd::SetMarkStyle>();
        Style st;
        parseStyle(CPLSPrintf("SYMBOL(id:\"ogr-sym-%d\")", markTypeToOgrSymbol(m.type)), st);
        if (st.mark_type.value_or(-1) != m.type) return "a mark type the driver does not write";
        if (m.size != 0 && !sizeSurvives(m.size)) return "a mark size the driver does not write";
        return {};
      }
      case K::SetFont: {
        const auto& f = r.as<kd::SetFont>();
        if (f.typeface > KZV_FONT_SANS_SERIF || (f.style & ~(KZV_FONT_BOLD | KZV_FONT_ITALIC)) != 0)
          return "a typeface or font style the driver does not write";
        if (const char* face = typefaceName(f.typeface)) {
          Style st;
          parseStyle(CPLSPrintf("LABEL(f:\"%s\")", face), st);
          if (st.label_typeface.value_or(-1) != f.typeface) return "a typeface the driver does not write";
        }
        if (f.size < 1 || !sizeSurvives(f.size)) return "a font size the driver does not write";
        return {};
      }
      case K::SetTextAlignment: {
        const auto& a = r.as<kd::SetTextAlignment>();
        if (ogrAnchorToAlignment(alignmentToOgrAnchor(a.alignment)) != a.alignment)
          return "a text alignment the driver does not write";
        if (!angleSurvives(a.direction, r.sizes.point_size)) return "a text direction the driver does not write";
        return {};
      }
      default:
        return "a " + kindText(r.kind) + " record, which the driver does not write";
    }
  }

  // The larger side of the file box, in file units.
  double boxSide() const {
    const kd::Header& h = d_.header;
    return std::max(std::fabs(h.box_ur.x - h.box_ll.x), std::fabs(h.box_ur.y - h.box_ll.y));
  }
  // The pen as the reader gives it.
  std::string penStyle() const { return penString(line_color_, line_weight_, dashes_, mm_per_unit_, boxSide()); }
  // The pen in force comes back through its style string as it is.
  bool penSurvives() const {
    if (dashes_ == 0) return false;  // read back as no pen
    Style st;
    parseStyle(penStyle().c_str(), st);
    return !st.pen_none && penDashes(st, line_weight_, units_per_mm_, boxSide()) == dashes_ && st.pen_width_mm &&
           std::round(*st.pen_width_mm * units_per_mm_) == line_weight_;
  }

  const kd::Drawing& d_;
  UpdatePlan& plan_;
  uint64_t offset_ = 0;
  const kd::Record* prev_ = nullptr;
  double units_per_mm_ = 1, mm_per_unit_ = 1;
  bool seen_crs_ = false, seen_world_ = false, off_grid_ = false;
  bool in_layers_ = false, in_borders_ = false, in_object_ = false;
  std::vector<bool> edge_closed_;
  std::vector<uint32_t> edge_uses_;
  std::vector<std::vector<int32_t>> faces_;
  bool drawn_ = false, area_ = false, has_mark_ = false;
  bool prev_in_borders_ = false;
  std::optional<std::string> text_;
  std::set<std::string> names_;  // of the layers of features, upper case
  bool name_pending_ = false;     // a Layer record's name is still to be checked
  std::string layer_name_, prev_layer_name_;
  bool layer_visible_ = true, prev_layer_visible_ = true;
  uint32_t line_color_ = 0, line_weight_ = 1;
  uint16_t dashes_ = 0xFFFF;
  bool fill_clear_ = false;  // the fill in force is kClearFill
  std::vector<kzv::attributes::Field> schema_;
  std::vector<kzv::attributes::Value> values_;  // of the object being read
  int name_index_ = -1, text_index_ = -1;       // schema fields named name and text

  // A value as the driver's name or label: strings and integers as OGR
  // gives them as strings; nullopt for anything else.
  std::optional<std::string> valueText(int i) const {
    if (static_cast<size_t>(i) >= values_.size()) return std::nullopt;
    const auto& v = values_[static_cast<size_t>(i)];
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
    return std::nullopt;
  }
};

}  // namespace

GDALDataset* updateDataset(GDALOpenInfo* info) {
  const char* name = info->pszFilename;
  UpdatePlan plan;
  std::string reason;
  const std::function<bool(const kd::Drawing&)> inspect = [&](const kd::Drawing& d) {
    try {
      reason = WritableCheck(d, plan).run();
    } catch (const std::exception& e) {
      reason = std::string("it cannot be checked: ") + e.what();
    }
    return reason.empty();
  };
  // Read as for reading (which takes only the file's name from `info`).
  std::unique_ptr<GDALDataset> src(openDataset(info, nullptr, nullptr, inspect));
  if (!src) {
    if (!reason.empty())
      CPLError(CE_Failure, CPLE_OpenFailed,
               "KZV: %s: not opened for update, as the driver cannot write it back as it is: %s; open it read-only",
               shown(name).c_str(), reason.c_str());
    return nullptr;
  }
  if (static_cast<size_t>(src->GetLayerCount()) != plan.layers.size()) {
    CPLError(CE_Failure, CPLE_OpenFailed, "KZV: %s: not opened for update: its layers do not read back one by one; open it read-only",
             shown(name).c_str());
    return nullptr;
  }
  auto ds = std::make_unique<WriterDataset>(name, plan.settings);
  ds->update_ = true;
  ds->file_world_ = plan.world;
  ds->file_crs_ = plan.crs.value_or("");
  for (int i = 0; i < src->GetLayerCount(); ++i) {
    OGRLayer* in = src->GetLayer(i);
    const LayerPlan& lp = plan.layers[static_cast<size_t>(i)];
    LayerSettings s;
    s.topology = lp.topology ? 1 : 0;
    s.name_field = "name";
    s.label_field = "text";
    const char* visible = in->GetMetadataItem("VISIBLE");
    s.visible = CPLTestBool(visible ? visible : "YES");
    // The features read carry their whole style. The layer's default
    // style, for the shared borders and for new features, is the driver's,
    // with the pen of the borders (none when the file strokes no borders).
    if (lp.topology) {
      s.default_style = false;
      s.style = (lp.style.empty() ? std::string("PEN(id:\"ogr-pen-1\")") : lp.style) + ";BRUSH(fc:#C0C0C0)";
    }
    OGRFeatureDefn* in_defn = in->GetLayerDefn();
    // The schema's fields, first in the reader's, are stored again; the
    // reader's own `name` and `text` after them are the object's name and
    // text.
    std::vector<int> stored;
    for (size_t f = 0; f < lp.schema_size && static_cast<int>(f) < in_defn->GetFieldCount(); ++f)
      stored.push_back(static_cast<int>(f));
    s.field_indices = stored;
    WriterLayer* out = ds->addLayer(in->GetName(), in->GetSpatialRef(), in->GetGeomType(), std::move(s));
    out->SetMetadataItem("VISIBLE", visible ? visible : "YES");
    for (int f = 0; f < in_defn->GetFieldCount(); ++f) out->defn_->AddFieldDefn(in_defn->GetFieldDefn(f));
    in->ResetReading();
    for (;;) {
      std::unique_ptr<OGRFeature> feat(in->GetNextFeature());
      if (!feat) break;
      auto copy = std::make_unique<OGRFeature>(out->defn_);
      copy->SetFrom(feat.get(), TRUE);
      copy->SetFID(feat->GetFID());
      copy->SetStyleString(feat->GetStyleString());
      out->keep(std::move(copy), true);
    }
  }
  ds->changed_ = false;  // as read
  return ds.release();
}

GDALDataset* createDataset(const char* name, char** options) {
  VSIStatBufL st;
  if (VSIStatL(name, &st) == 0) {
    CPLError(CE_Failure, CPLE_FileIO,
             "KZV: %s already exists; remove it first or let GDAL overwrite it (ogr2ogr -overwrite)", shown(name).c_str());
    return nullptr;
  }
  FileSettings settings;
  if (!parseFileSettings(options, settings)) return nullptr;
  return new WriterDataset(name, std::move(settings));
}

}  // namespace kzv::ogr
