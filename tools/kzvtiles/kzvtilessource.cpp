// kzvtilessource.cpp - GDAL vector datasets read into the tiler.
#include "kzvtilessource.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "cpl_error.h"
#include "gdal_priv.h"
#include "kzvtileparallel.hpp"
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
  void clear() { failure_.clear(); }
  // Warnings go into TO (when not null) instead of to the warn function.
  void defer(std::vector<std::string>* to) { deferred_ = to; }

 private:
  static void CPL_STDCALL handle(CPLErr cls, CPLErrorNum, const char* message) {
    auto* self = static_cast<GdalReports*>(CPLGetErrorHandlerUserData());
    if (self == nullptr || message == nullptr) return;
    if (cls == CE_Failure || cls == CE_Fatal) {
      self->failure_ = message;
    } else if (cls == CE_Warning) {
      std::string m = std::string("GDAL: ") + message;
      if (self->deferred_ != nullptr) self->deferred_->push_back(std::move(m));
      else if (self->warn_) self->warn_(m);
    }
  }

  const Warn& warn_;
  std::string failure_;
  std::vector<std::string>* deferred_ = nullptr;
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

// The vertices of a geometry, counted by its parts (a bound of the memory
// that the features on their way hold).
size_t pointCount(const OGRGeometry& g) {
  switch (wkbFlatten(g.getGeometryType())) {
    case wkbPoint:
      return 1;
    case wkbPolygon:
    case wkbCurvePolygon:
    case wkbTriangle: {
      const auto& poly = *g.toCurvePolygon();
      size_t n = poly.getExteriorRingCurve() ? static_cast<size_t>(poly.getExteriorRingCurve()->getNumPoints()) : 0;
      for (int i = 0; i < poly.getNumInteriorRings(); ++i)
        n += static_cast<size_t>(poly.getInteriorRingCurve(i)->getNumPoints());
      return n;
    }
    default:
      if (OGR_GT_IsCurve(g.getGeometryType())) return static_cast<size_t>(g.toCurve()->getNumPoints());
      if (OGR_GT_IsSubClassOf(g.getGeometryType(), wkbGeometryCollection)) {
        size_t n = 0;
        for (const OGRGeometry* part : *g.toGeometryCollection())
          if (part != nullptr) n += pointCount(*part);
        return n;
      }
      if (OGR_GT_IsSubClassOf(g.getGeometryType(), wkbPolyhedralSurface)) {
        size_t n = 0;
        for (const OGRPolygon* part : *g.toPolyhedralSurface())
          if (part != nullptr) n += pointCount(*part);
        return n;
      }
      return 1;
  }
}

// A layer's coordinate system, from which each converting thread makes its
// own transformation: copied under the mutex, one thread at a time.
struct LayerCrs {
  size_t index = 0;                          // of the layer among those read
  std::unique_ptr<OGRSpatialReference> srs;  // null: already geographic WGS 84
  std::mutex mu;
};

// One feature on its way from GDAL to the sink: what the fetching thread
// took from it, then what a converting thread made of it. The GDAL reports
// of both are kept with it and replayed in the source's order.
struct Job {
  enum class Outcome { Empty, Features, NonFinite, Unprojectable };

  // Fetched
  LayerCrs* crs = nullptr;  // the layer's, alive while the job is
  uint32_t id = 0;           // the sink's layer
  int64_t fid = 0;
  std::string name;
  std::vector<kzv::attributes::Value> values;
  std::unique_ptr<OGRGeometry> geometry;  // null: no geometry or an empty one
  size_t points = 0;
  std::vector<std::string> fetch_warnings;
  std::string fetch_failure;

  // Converted
  Outcome outcome = Outcome::Empty;
  std::vector<kt::Feature> features;
  bool clamped = false;
  bool cleared = false;  // the reports were cleared after a reprojection
  std::vector<std::string> warnings;
  std::string failure;  // the last failure reported after the clearing
  std::exception_ptr error;
  bool done = false;  // under the pool's mutex
};

// GDAL's reports dropped on this thread, for as long as the object lives.
class Quiet {
 public:
  Quiet() { CPLPushErrorHandler(CPLQuietErrorHandler); }
  ~Quiet() { CPLPopErrorHandler(); }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;
};

// The conversion of a job's geometry to the sink's features in Web
// Mercator, with the transformations of one thread: made on it, used on it
// alone.
class Converter {
 public:
  Converter() {
    wgs84_.SetWellKnownGeogCS("WGS84");
    wgs84_.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    mercator_.importFromEPSG(3857);
    mercator_.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    to_mercator_.reset(OGRCreateCoordinateTransformation(&wgs84_, &mercator_));
  }

  // False when no transformation to Web Mercator could be made.
  bool ready() const { return to_mercator_ != nullptr; }
  const OGRSpatialReference& wgs84() const { return wgs84_; }

  // Converts JOB, GDAL's reports going into it.
  void convert(Job& job) {
    Collect collect(job);
    try {
      run(job, *job.crs);
    } catch (...) {
      job.error = std::current_exception();
    }
  }

 private:
  // GDAL's reports on this thread while a job is converted.
  class Collect {
   public:
    explicit Collect(Job& job) { CPLPushErrorHandlerEx(&Collect::handle, &job); }
    ~Collect() { CPLPopErrorHandler(); }
    Collect(const Collect&) = delete;
    Collect& operator=(const Collect&) = delete;

   private:
    static void CPL_STDCALL handle(CPLErr cls, CPLErrorNum, const char* message) {
      auto* job = static_cast<Job*>(CPLGetErrorHandlerUserData());
      if (job == nullptr || message == nullptr) return;
      if (cls == CE_Failure || cls == CE_Fatal) job->failure = message;
      else if (cls == CE_Warning) job->warnings.push_back(std::string("GDAL: ") + message);
    }
  };

  // The layer's transformation to WGS 84, made at its first job on this
  // thread; what GDAL says on the way was said when the reader checked it.
  OGRCoordinateTransformation* toGeographic(LayerCrs& crs) {
    if (crs.index >= to_geographic_.size()) to_geographic_.resize(crs.index + 1);
    std::optional<Transform>& t = to_geographic_[crs.index];
    if (!t) {
      if (!crs.srs) {
        t.emplace(nullptr);
      } else {
        std::unique_lock lock(crs.mu);
        OGRSpatialReference source(*crs.srs);
        lock.unlock();
        const Quiet quiet;
        t.emplace(OGRCreateCoordinateTransformation(&source, &wgs84_));
        if (!*t) throw Failure("its coordinate system cannot be transformed to WGS 84");
      }
    }
    return t->get();
  }

  void run(Job& job, LayerCrs& crs) {
    if (!job.geometry) return;
    const OGRGeometry& g = *job.geometry;
    Pieces pieces;
    if (g.hasCurveGeometry(TRUE)) {
      std::unique_ptr<OGRGeometry> straight(g.getLinearGeometry());
      if (straight) flatten(*straight, pieces);
    } else {
      flatten(g, pieces);
    }
    job.geometry.reset();
    if (std::all_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.parts.empty(); })) return;
    OGRCoordinateTransformation* to_geographic = toGeographic(crs);
    for (Piece& p : pieces) {
      if (!allFinite(p)) {
        job.outcome = Job::Outcome::NonFinite;
        return;
      }
      const bool reprojected = toWebMercator(p, to_geographic, *to_mercator_, job.clamped);
      // A vertex that cannot be reprojected is reported; it is said as a skip.
      job.failure.clear();
      job.cleared = true;
      if (!reprojected) {
        job.outcome = Job::Outcome::Unprojectable;
        return;
      }
    }
    job.outcome = Job::Outcome::Features;
    int left = static_cast<int>(std::count_if(pieces.begin(), pieces.end(), [](const Piece& p) { return !p.parts.empty(); }));
    for (size_t k = 0; k < pieces.size(); ++k) {
      Piece& p = pieces[k];
      if (p.parts.empty()) continue;
      kt::Feature feature;
      feature.kind = static_cast<kt::Kind>(k);
      feature.name = --left == 0 ? std::move(job.name) : job.name;
      if (left == 0) feature.values = std::move(job.values);
      else feature.values = job.values;
      feature.xy.resize(2 * p.x.size());
      for (size_t i = 0; i < p.x.size(); ++i) {
        feature.xy[2 * i] = p.x[i];
        feature.xy[2 * i + 1] = p.y[i];
      }
      feature.parts = std::move(p.parts);
      feature.polygons = std::move(p.polygons);
      job.features.push_back(std::move(feature));
    }
  }

  OGRSpatialReference wgs84_, mercator_;
  Transform to_mercator_;
  std::vector<std::optional<Transform>> to_geographic_;  // by layer, made at its first job
};

// Threads that convert jobs while the calling thread fetches them and hands
// their results to the sink in the order they were fetched. Jobs on their
// way are bounded in number and in vertices. Destroying the pool stops its
// threads after the job at hand.
class Pool {
 public:
  explicit Pool(unsigned threads) {
    max_jobs_ = 4 * size_t{threads};
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues JOB, first handing FINISH (in order) the jobs done while too
  // many are on their way.
  template <class Finish>
  void submit(std::unique_ptr<Job> job, Finish&& finish) {
    while (!inflight_.empty() && (inflight_.size() >= max_jobs_ || points_ + job->points > kMaxPoints))
      finishFront(finish);
    points_ += job->points;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(job.get());
    }
    inflight_.push_back(std::move(job));
    work_cv_.notify_one();
    // Whatever is done already goes on at once.
    while (!inflight_.empty() && isDone(*inflight_.front())) finishFront(finish);
  }

  // Hands every job on its way to FINISH, in order.
  template <class Finish>
  void drain(Finish&& finish) {
    while (!inflight_.empty()) finishFront(finish);
  }

 private:
  // Vertices of the jobs on their way, beyond which the fetching waits (one
  // job is always let through).
  static constexpr size_t kMaxPoints = size_t{1} << 22;

  bool isDone(const Job& job) {
    std::lock_guard lock(mu_);
    return job.done;
  }

  template <class Finish>
  void finishFront(Finish& finish) {
    Job& front = *inflight_.front();
    {
      std::unique_lock lock(mu_);
      done_cv_.wait(lock, [&front] { return front.done; });
    }
    std::unique_ptr<Job> job = std::move(inflight_.front());
    inflight_.pop_front();
    points_ -= job->points;
    finish(*job);
  }

  void work() {
    std::optional<Converter> converter;
    {
      const Quiet quiet;  // the reader made its own first, and said why it could not
      converter.emplace();
    }
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (closing_) return;
        job = queue_.front();
        queue_.pop_front();
      }
      if (converter->ready()) converter->convert(*job);
      else job->error = std::make_exception_ptr(Failure("no transformation from WGS 84 to Web Mercator (EPSG:3857)"));
      {
        std::lock_guard lock(mu_);
        job->done = true;
      }
      done_cv_.notify_one();
    }
  }

  size_t max_jobs_ = 0;
  std::deque<std::unique_ptr<Job>> inflight_;  // the fetching thread's, in order
  size_t points_ = 0;
  std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<Job*> queue_;  // under mu_
  bool closing_ = false;    // under mu_
  std::vector<std::thread> threads_;
};

class Reader {
 public:
  Reader(const std::string& src, FeatureSink& sink, const Warn& warn, const Reading& reading, GdalReports& reports)
      : src_(src), sink_(sink), warn_(warn), reading_(reading), reports_(reports) {
    if (!converter_.ready())
      throw Failure(reports_.take("no transformation from WGS 84 to Web Mercator (EPSG:3857)"));
    if (const unsigned threads = kt::threadCount(reading.threads); threads > 1) pool_.emplace(threads);
  }

  void readLayer(OGRLayer& layer, const std::vector<int>& fields) {
    const std::string name = layer.GetName();
    OGRFeatureDefn& defn = *layer.GetLayerDefn();
    if (defn.GetGeomFieldCount() == 0) {
      warn_("layer " + inQuotes(name) + " has no geometry: left out");
      return;
    }
    crs_.push_back(crsOf(layer, name));
    crs_.back()->index = crs_.size() - 1;
    const uint32_t id = sink_.addLayer(kt::Layer{name, kzv::ogr::schemaOf(defn, fields)});
    ++stats_.layers;
    const int name_field = defn.GetFieldIndex("name");
    layer.ResetReading();
    reports_.clear();
    // GDAL's reports while the features are fetched go with each feature,
    // replayed in order when it reaches the sink. A failure still pending
    // at the end of the layer (one that no later reprojection cleared)
    // ends the run.
    std::vector<std::string> warnings;
    reports_.defer(&warnings);
    std::string pending;
    const auto finish = [&](Job& job) { this->finish(job, name, pending); };
    int64_t index = 0;
    for (OGRFeatureUniquePtr f(layer.GetNextFeature()); f; f.reset(layer.GetNextFeature()), ++index) {
      if (reading_.stop && reading_.stop()) throw Interrupted();
      auto job = std::make_unique<Job>();
      job->crs = crs_.back().get();
      job->id = id;
      job->fid = f->GetFID() == OGRNullFID ? index : static_cast<int64_t>(f->GetFID());
      if (OGRGeometry* g = f->GetGeometryRef(); g != nullptr && !g->IsEmpty()) {
        job->geometry.reset(f->StealGeometry());
        job->geometry->assignSpatialReference(nullptr);  // nothing shared with the layer
        job->points = pointCount(*job->geometry);
        job->values = kzv::ogr::valuesOf(*f, fields);
        job->name = nameOf(*f, name_field, job->fid);
      }
      f.reset();
      job->fetch_warnings = std::move(warnings);
      warnings.clear();
      job->fetch_failure = reports_.take("");
      if (pool_) {
        pool_->submit(std::move(job), finish);
      } else {
        converter_.convert(*job);
        finish(*job);
      }
    }
    if (pool_) pool_->drain(finish);
    reports_.defer(nullptr);
    for (const std::string& w : warnings) warn_(w);
    if (std::string last = reports_.take(""); !last.empty()) pending = std::move(last);
    if (!pending.empty()) throw Failure(src_ + ": layer " + inQuotes(name) + ": " + pending);
  }

  SourceStats stats() const { return stats_; }

 private:
  // The layer's coordinate system, when it is not geographic WGS 84 already
  // (a layer without one is read as WGS 84 longitudes and latitudes). A
  // transformation that cannot be made is refused here, with GDAL's message.
  std::unique_ptr<LayerCrs> crsOf(OGRLayer& layer, const std::string& name) {
    auto crs = std::make_unique<LayerCrs>();
    const OGRSpatialReference* srs = layer.GetSpatialRef();
    if (srs == nullptr) {
      warn_("layer " + inQuotes(name) + " has no coordinate system: read as WGS 84 longitude and latitude");
      return crs;
    }
    auto source = std::make_unique<OGRSpatialReference>(*srs);
    source->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    if (source->IsSame(&converter_.wgs84())) return crs;
    const Transform t(OGRCreateCoordinateTransformation(source.get(), &converter_.wgs84()));
    if (!t)
      throw Failure(src_ + ": layer " + inQuotes(name) + ": " +
                    reports_.take("its coordinate system cannot be transformed to WGS 84"));
    crs->srs = std::move(source);
    return crs;
  }

  void skip(const std::string& layer, int64_t fid, const char* why) {
    ++stats_.skipped;
    if (stats_.skipped <= kNamedSkips) {
      warn_("layer " + inQuotes(layer) + ", feature " + std::to_string(fid) + ": " + why + "; skipped");
      if (stats_.skipped == kNamedSkips) warn_("further skipped features are only counted");
    }
  }

  // A converted job into the stats, the warnings and the sink, in the
  // source's order.
  void finish(Job& job, const std::string& layer, std::string& pending) {
    for (const std::string& w : job.fetch_warnings) warn_(w);
    for (const std::string& w : job.warnings) warn_(w);
    if (!job.fetch_failure.empty()) pending = std::move(job.fetch_failure);
    if (job.cleared) pending.clear();
    if (!job.failure.empty()) pending = std::move(job.failure);
    if (job.error) {
      try {
        std::rethrow_exception(job.error);
      } catch (const Failure& e) {
        throw Failure(src_ + ": layer " + inQuotes(layer) + ": " + e.what());
      }
    }
    switch (job.outcome) {
      case Job::Outcome::Empty:
        ++stats_.empty;
        return;
      case Job::Outcome::NonFinite:
        return skip(layer, job.fid, "NaN or infinite coordinates");
      case Job::Outcome::Unprojectable:
        return skip(layer, job.fid, "coordinates that cannot be reprojected to Web Mercator");
      case Job::Outcome::Features:
        break;
    }
    if (job.clamped && stats_.clamped++ == 0)
      warn_("coordinates beyond Web Mercator's range (latitudes beyond ±85.0511°, longitudes beyond ±180°) are "
            "clamped to it; the first: layer " + inQuotes(layer) + ", feature " + std::to_string(job.fid));
    for (kt::Feature& feature : job.features) {
      stats_.vertices += feature.xy.size() / 2;
      sink_.add(job.id, std::move(feature));
      ++stats_.features;
    }
  }

  const std::string& src_;
  FeatureSink& sink_;
  const Warn& warn_;
  const Reading& reading_;
  GdalReports& reports_;
  Converter converter_;  // this thread's, when there is no pool
  std::deque<std::unique_ptr<LayerCrs>> crs_;  // by layer read
  std::optional<Pool> pool_;  // after crs_: stopped before it goes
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

  SourceStats stats;
  {
    Reader reader(src, sink, warn, reading, reports);
    for (size_t i = 0; i < layers.size(); ++i) reader.readLayer(*layers[i], fields[i]);
    stats = reader.stats();
  }
#ifdef __GLIBC__
  // What the converting threads freed stays with their allocator arenas
  // (some 100 MB for 7 M vertices) unless it is handed back.
  if (reading.threads != 1) malloc_trim(0);
#endif
  return stats;
}

}  // namespace kzv::tilestool
