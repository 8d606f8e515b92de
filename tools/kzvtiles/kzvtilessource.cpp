// kzvtilessource.cpp - GDAL vector datasets read into the tiler.
#include "kzvtilessource.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "cpl_error.h"
#include "gdal_priv.h"
#include "ogr_spatialref.h"
#include "ogrkzvfields.h"
#include "ogrsf_frmts.h"

namespace kzv::tilestool {
namespace {

namespace kt = kzv::tiles;

// Skipped features are named one by one up to this many; the rest are
// counted in the summary.
constexpr uint64_t kNamedSkips = 100;

// GDAL's reports while the source is read: the last failure is kept for the
// message that ends the run, warnings are passed on. The handler is the
// calling thread's, for as long as the object lives.
class GdalReports {
 public:
  explicit GdalReports(const Warn& warn) : warn_(warn) { CPLPushErrorHandlerEx(&GdalReports::handle, this); }
  ~GdalReports() { CPLPopErrorHandler(); }
  GdalReports(const GdalReports&) = delete;
  GdalReports& operator=(const GdalReports&) = delete;

  // The last failure GDAL reported since the last call, or `fallback`.
  std::string take(const std::string& fallback) {
    std::string m = failure_.empty() ? fallback : failure_;
    failure_.clear();
    return m;
  }
  bool failed() const { return !failure_.empty(); }
  void clear() { failure_.clear(); }

 private:
  static void CPL_STDCALL handle(CPLErr cls, CPLErrorNum, const char* message) {
    auto* self = static_cast<GdalReports*>(CPLGetErrorHandlerUserData());
    if (self == nullptr || message == nullptr) return;
    if (cls == CE_Failure || cls == CE_Fatal) {
      self->failure_ = message;
    } else if (cls == CE_Warning && self->warn_) {
      self->warn_(std::string("GDAL: ") + message);
    }
  }

  const Warn& warn_;
  std::string failure_;
};

struct TransformDeleter {
  void operator()(OGRCoordinateTransformation* t) const { OGRCoordinateTransformation::DestroyCT(t); }
};
using Transform = std::unique_ptr<OGRCoordinateTransformation, TransformDeleter>;

// The pieces of one geometry of one kind, coordinates still in the source's
// system: parts and polygons as in kzv::tiles::Feature.
struct Piece {
  std::vector<double> x, y;
  std::vector<uint32_t> parts, polygons;
};

// Pieces by kzv::tiles::Kind: points, lines, polygons.
using Pieces = std::array<Piece, 3>;

Piece& pieceOf(Pieces& p, kt::Kind k) { return p[static_cast<size_t>(k)]; }

uint32_t count32(size_t n) {
  if (n > UINT32_MAX) throw Failure("a geometry of more than 2^32 parts or vertices");
  return static_cast<uint32_t>(n);
}

// Appends `n` vertices of `line` from `first`.
void appendPoints(Piece& p, const OGRSimpleCurve& line, int first, int n) {
  for (int i = first; i < first + n; ++i) {
    p.x.push_back(line.getX(i));
    p.y.push_back(line.getY(i));
  }
}

// A ring as a part without its closing vertex; false when fewer than three
// vertices remain.
bool appendRing(Piece& p, const OGRLinearRing& ring) {
  int n = ring.getNumPoints();
  if (n > 1 && ring.getX(0) == ring.getX(n - 1) && ring.getY(0) == ring.getY(n - 1)) --n;
  if (n < 3) return false;
  p.parts.push_back(count32(p.x.size()));
  appendPoints(p, ring, 0, n);
  return true;
}

void flatten(const OGRGeometry& g, Pieces& out) {
  if (g.IsEmpty()) return;
  switch (wkbFlatten(g.getGeometryType())) {
    case wkbPoint: {
      const auto& pt = *g.toPoint();
      Piece& p = pieceOf(out, kt::Kind::Point);
      p.parts.push_back(count32(p.x.size()));
      p.x.push_back(pt.getX());
      p.y.push_back(pt.getY());
      return;
    }
    case wkbLineString:
    case wkbLinearRing: {
      const auto& line = *g.toSimpleCurve();
      if (line.getNumPoints() < 2) return;
      Piece& p = pieceOf(out, kt::Kind::Line);
      p.parts.push_back(count32(p.x.size()));
      appendPoints(p, line, 0, line.getNumPoints());
      return;
    }
    case wkbPolygon: {
      const auto& poly = *g.toPolygon();
      Piece& p = pieceOf(out, kt::Kind::Polygon);
      const size_t parts = p.parts.size(), points = p.x.size();
      p.polygons.push_back(count32(parts));
      if (poly.getExteriorRing() == nullptr || !appendRing(p, *poly.getExteriorRing())) {
        // No outer ring left: nothing of this polygon.
        p.polygons.pop_back();
        p.parts.resize(parts);
        p.x.resize(points);
        p.y.resize(points);
        return;
      }
      for (int i = 0; i < poly.getNumInteriorRings(); ++i) appendRing(p, *poly.getInteriorRing(i));
      return;
    }
    case wkbMultiPoint:
    case wkbMultiLineString:
    case wkbMultiPolygon:
    case wkbGeometryCollection:
      for (const OGRGeometry* part : *g.toGeometryCollection())
        if (part != nullptr) flatten(*part, out);
      return;
    case wkbPolyhedralSurface:
    case wkbTIN: {
      std::unique_ptr<OGRGeometry> polys(OGRGeometryFactory::forceToMultiPolygon(g.clone()));
      if (polys) flatten(*polys, out);
      return;
    }
    default:
      return;  // curves are made straight before; nothing else draws
  }
}

bool allFinite(const Piece& p) {
  const auto finite = [](double v) { return std::isfinite(v); };
  return std::all_of(p.x.begin(), p.x.end(), finite) && std::all_of(p.y.begin(), p.y.end(), finite);
}

// Reprojects to Web Mercator through geographic WGS 84, where coordinates
// beyond Web Mercator's range are clamped. False when a vertex cannot be
// reprojected; `clamped` tells whether one was clamped.
bool toWebMercator(Piece& p, OGRCoordinateTransformation* to_geographic, OGRCoordinateTransformation& to_mercator,
                   bool& clamped) {
  const size_t n = p.x.size();
  if (n == 0) return true;
  if (n > size_t{INT_MAX}) return false;
  const int count = static_cast<int>(n);
  std::vector<int> ok(n, FALSE);
  if (to_geographic != nullptr) {
    if (!to_geographic->Transform(count, p.x.data(), p.y.data(), nullptr, ok.data())) return false;
    if (std::find(ok.begin(), ok.end(), FALSE) != ok.end() || !allFinite(p)) return false;
  }
  for (size_t i = 0; i < n; ++i) {
    const double lon = std::clamp(p.x[i], -180.0, 180.0), lat = std::clamp(p.y[i], -kMaxLatitude, kMaxLatitude);
    if (lon != p.x[i] || lat != p.y[i]) clamped = true;
    p.x[i] = lon;
    p.y[i] = lat;
  }
  std::fill(ok.begin(), ok.end(), FALSE);
  if (!to_mercator.Transform(count, p.x.data(), p.y.data(), nullptr, ok.data())) return false;
  if (std::find(ok.begin(), ok.end(), FALSE) != ok.end() || !allFinite(p)) return false;
  for (size_t i = 0; i < n; ++i) {
    p.x[i] = std::clamp(p.x[i], -kt::kMercatorHalf, kt::kMercatorHalf);
    p.y[i] = std::clamp(p.y[i], -kt::kMercatorHalf, kt::kMercatorHalf);
  }
  return true;
}

std::string inQuotes(const std::string& s) { return "'" + s + "'"; }

// The name of a feature's object, as the GDAL driver names it: the value of
// its field "name" (in any case) when set and not empty, else its id.
std::string nameOf(const OGRFeature& f, int name_field, int64_t fid) {
  if (name_field >= 0 && f.IsFieldSetAndNotNull(name_field)) {
    std::string name = f.GetFieldAsString(name_field);
    if (!name.empty()) return name;
  }
  return std::to_string(fid);
}

class Reader {
 public:
  Reader(const std::string& src, FeatureSink& sink, const Warn& warn, const Reading& reading, GdalReports& reports)
      : src_(src), sink_(sink), warn_(warn), reading_(reading), reports_(reports) {
    wgs84_.SetWellKnownGeogCS("WGS84");
    wgs84_.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    mercator_.importFromEPSG(3857);
    mercator_.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    to_mercator_.reset(OGRCreateCoordinateTransformation(&wgs84_, &mercator_));
    if (!to_mercator_) throw Failure(reports_.take("no transformation from WGS 84 to Web Mercator (EPSG:3857)"));
  }

  void readLayer(OGRLayer& layer, const std::vector<int>& fields) {
    const std::string name = layer.GetName();
    OGRFeatureDefn& defn = *layer.GetLayerDefn();
    if (defn.GetGeomFieldCount() == 0) {
      warn_("layer " + inQuotes(name) + " has no geometry: left out");
      return;
    }
    Transform to_geographic = transformOf(layer, name);
    const uint32_t id = sink_.addLayer(kt::Layer{name, kzv::ogr::schemaOf(defn, fields)});
    ++stats_.layers;
    const int name_field = defn.GetFieldIndex("name");
    layer.ResetReading();
    reports_.clear();
    int64_t index = 0;
    for (OGRFeatureUniquePtr f(layer.GetNextFeature()); f; f.reset(layer.GetNextFeature()), ++index) {
      if (reading_.stop && reading_.stop()) throw Interrupted();
      const int64_t fid = f->GetFID() == OGRNullFID ? index : static_cast<int64_t>(f->GetFID());
      readFeature(*f, id, name, fid, name_field, fields, to_geographic.get());
    }
    if (reports_.failed()) throw Failure(src_ + ": layer " + inQuotes(name) + ": " + reports_.take(""));
  }

  SourceStats stats() const { return stats_; }

 private:
  // Source to geographic WGS 84; null when the source is that already. A
  // layer without a coordinate system is read as WGS 84 longitudes and
  // latitudes.
  Transform transformOf(OGRLayer& layer, const std::string& name) {
    const OGRSpatialReference* srs = layer.GetSpatialRef();
    if (srs == nullptr) {
      warn_("layer " + inQuotes(name) + " has no coordinate system: read as WGS 84 longitude and latitude");
      return nullptr;
    }
    OGRSpatialReference source(*srs);
    source.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    if (source.IsSame(&wgs84_)) return nullptr;
    Transform t(OGRCreateCoordinateTransformation(&source, &wgs84_));
    if (!t)
      throw Failure(src_ + ": layer " + inQuotes(name) + ": " +
                    reports_.take("its coordinate system cannot be transformed to WGS 84"));
    return t;
  }

  void skip(const std::string& layer, int64_t fid, const char* why) {
    ++stats_.skipped;
    if (stats_.skipped <= kNamedSkips) {
      warn_("layer " + inQuotes(layer) + ", feature " + std::to_string(fid) + ": " + why + "; skipped");
      if (stats_.skipped == kNamedSkips) warn_("further skipped features are only counted");
    }
  }

  void readFeature(const OGRFeature& f, uint32_t id, const std::string& layer, int64_t fid, int name_field,
                   const std::vector<int>& fields, OGRCoordinateTransformation* to_geographic) {
    const OGRGeometry* g = f.GetGeometryRef();
    if (g == nullptr || g->IsEmpty()) {
      ++stats_.empty;
      return;
    }
    Pieces pieces;
    if (g->hasCurveGeometry(TRUE)) {
      std::unique_ptr<OGRGeometry> straight(g->getLinearGeometry());
      if (straight) flatten(*straight, pieces);
    } else {
      flatten(*g, pieces);
    }
    if (std::all_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.parts.empty(); })) {
      ++stats_.empty;
      return;
    }
    bool clamped = false;
    for (Piece& p : pieces) {
      if (!allFinite(p)) return skip(layer, fid, "NaN or infinite coordinates");
      const bool reprojected = toWebMercator(p, to_geographic, *to_mercator_, clamped);
      reports_.clear();  // a vertex that cannot be reprojected is reported; it is said as a skip
      if (!reprojected) return skip(layer, fid, "coordinates that cannot be reprojected to Web Mercator");
    }
    if (clamped && stats_.clamped++ == 0)
      warn_("coordinates beyond Web Mercator's range (latitudes beyond ±85.0511°, longitudes beyond ±180°) are "
            "clamped to it; the first: layer " + inQuotes(layer) + ", feature " + std::to_string(fid));
    std::vector<kzv::attributes::Value> values = kzv::ogr::valuesOf(f, fields);
    const std::string name = nameOf(f, name_field, fid);
    int left = static_cast<int>(std::count_if(pieces.begin(), pieces.end(), [](const Piece& p) { return !p.parts.empty(); }));
    for (size_t k = 0; k < pieces.size(); ++k) {
      Piece& p = pieces[k];
      if (p.parts.empty()) continue;
      kt::Feature feature;
      feature.kind = static_cast<kt::Kind>(k);
      feature.name = name;
      if (--left == 0) feature.values = std::move(values);
      else feature.values = values;
      feature.xy.resize(2 * p.x.size());
      for (size_t i = 0; i < p.x.size(); ++i) {
        feature.xy[2 * i] = p.x[i];
        feature.xy[2 * i + 1] = p.y[i];
      }
      stats_.vertices += p.x.size();
      feature.parts = std::move(p.parts);
      feature.polygons = std::move(p.polygons);
      sink_.add(id, std::move(feature));
      ++stats_.features;
    }
  }

  const std::string& src_;
  FeatureSink& sink_;
  const Warn& warn_;
  const Reading& reading_;
  GdalReports& reports_;
  OGRSpatialReference wgs84_, mercator_;
  Transform to_mercator_;
  SourceStats stats_;
};

}  // namespace

SourceStats readSource(const std::string& src, const Selection& selection, FeatureSink& sink, const Warn& warn,
                       const Reading& reading) {
  GDALAllRegister();
  GdalReports reports(warn);
  GDALDatasetUniquePtr ds(
      GDALDataset::Open(src.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR));
  if (!ds) {
    // GDAL's message, named by the source unless it begins with its name.
    const std::string m = reports.take("cannot be opened as a vector dataset");
    throw Failure(m.starts_with(src + ":") ? m : src + ": " + m);
  }

  std::vector<OGRLayer*> layers;
  if (selection.layers.empty()) {
    for (int i = 0; i < ds->GetLayerCount(); ++i)
      if (OGRLayer* l = ds->GetLayer(i)) layers.push_back(l);
  } else {
    for (const std::string& name : selection.layers) {
      OGRLayer* l = ds->GetLayerByName(name.c_str());
      if (l == nullptr) {
        std::string known;
        for (int i = 0; i < ds->GetLayerCount(); ++i)
          if (OGRLayer* k = ds->GetLayer(i)) known += (known.empty() ? "" : ", ") + inQuotes(k->GetName());
        throw Failure(src + ": no layer named " + inQuotes(name) + " (its layers: " + (known.empty() ? "none" : known) +
                      ")");
      }
      if (std::find(layers.begin(), layers.end(), l) == layers.end()) layers.push_back(l);
    }
  }

  // The fields of each layer: all of them, or those selected that it has, in
  // the order of the selection.
  std::vector<std::vector<int>> fields(layers.size());
  std::vector<bool> found(selection.fields.size(), false);
  for (size_t i = 0; i < layers.size(); ++i) {
    const OGRFeatureDefn& defn = *layers[i]->GetLayerDefn();
    if (selection.fields.empty()) {
      for (int k = 0; k < defn.GetFieldCount(); ++k) fields[i].push_back(k);
      continue;
    }
    for (size_t s = 0; s < selection.fields.size(); ++s) {
      const int k = defn.GetFieldIndex(selection.fields[s].c_str());
      if (k < 0 || std::find(fields[i].begin(), fields[i].end(), k) != fields[i].end()) continue;
      fields[i].push_back(k);
      found[s] = true;
    }
  }
  for (size_t s = 0; s < selection.fields.size(); ++s)
    if (!found[s]) throw Failure(src + ": no layer read has a field named " + inQuotes(selection.fields[s]));

  Reader reader(src, sink, warn, reading, reports);
  for (size_t i = 0; i < layers.size(); ++i) reader.readLayer(*layers[i], fields[i]);
  return reader.stats();
}

}  // namespace kzv::tilestool
