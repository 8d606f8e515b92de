// kzvtilessource.hpp - any GDAL vector dataset as the tiler's layers and
// features: each layer reprojected to Web Mercator (EPSG:3857), its fields
// in the attribute records' encoding, its geometries as points, lines and
// polygons (curves made straight).
#ifndef KZVTILESSOURCE_HPP
#define KZVTILESSOURCE_HPP

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kzvtiles.hpp"

namespace kzv::tilestool {

// A failure that ends the run; its message is complete (it names the source,
// the layer or the option).
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The run was asked to stop (a signal to the program): what it wrote is
// removed as for any failure.
struct Interrupted : Failure {
  Interrupted() : Failure("interrupted") {}
};

// What to read: the layers by name (all when empty) and the fields by name
// (all when empty; a layer keeps those of the names that it has).
struct Selection {
  std::vector<std::string> layers;
  std::vector<std::string> fields;
};

// What reading found.
struct SourceStats {
  uint64_t layers = 0;
  uint64_t features = 0;   // handed to the pyramid
  uint64_t vertices = 0;
  uint64_t skipped = 0;    // NaN or infinite coordinates, or not reprojectable
  uint64_t empty = 0;      // no geometry, or nothing left of it
  uint64_t clamped = 0;    // features with coordinates clamped to Web Mercator's range
};

using Warn = std::function<void(const std::string&)>;

// How to read: the threads that convert and reproject the geometries while
// the calling thread fetches the features from GDAL and hands them to the
// sink (0: every core; 1: the calling thread alone; the sink gets the same
// features in the source's order whatever their number), and a request to
// stop, polled between features.
struct Reading {
  unsigned threads = 1;
  std::function<bool()> stop;  // true: readSource throws Interrupted
};

// Web Mercator's highest latitude: the one whose y is the equator's half
// length (kzv::tiles::kMercatorHalf).
inline constexpr double kMaxLatitude = 85.05112877980659;

// Where the features go: a kzv::tiles::Pyramid (kzvtilestool.hpp), or a
// test's record of them.
class FeatureSink {
 public:
  virtual ~FeatureSink() = default;
  virtual uint32_t addLayer(kzv::tiles::Layer layer) = 0;
  virtual void add(uint32_t layer, kzv::tiles::Feature&& feature) = 0;
};

// Opens `src` read-only as a vector dataset and adds its selected layers and
// their features to `sink`, each layer before its features. Throws Failure with GDAL's message when the
// source cannot be opened, and for a layer or field of `selection` that the
// source lacks. Geometries with NaN or infinite coordinates, or that cannot
// be reprojected, are skipped with a warning that names the layer and the
// feature id; coordinates beyond Web Mercator's range are clamped to it, with
// one warning for the whole source. GDAL's own warnings are passed on. The
// sink and `warn` are called from the calling thread alone.
SourceStats readSource(const std::string& src, const Selection& selection, FeatureSink& sink, const Warn& warn,
                       const Reading& reading = {});

}  // namespace kzv::tilestool

#endif  // KZVTILESSOURCE_HPP
