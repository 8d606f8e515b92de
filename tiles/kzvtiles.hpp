// kzvtiles.hpp - pyramids of KZV tiles whose shared borders match across
// neighbouring tiles and across zoom levels.
//
// The scheme is the web's XYZ scheme on Web Mercator (EPSG:3857, rows counted
// from the north). One global integer grid underlies every tile: at the
// highest zoom Z a tile side is 4096 units, so the world is 4096 * 2^Z units
// wide, x from the west and y from the north. At a zoom z < Z the grid is the
// same grid coarsened by 2^(Z - z): a global coordinate g of zoom Z becomes
// (g + 2^(Z-z-1)) >> (Z - z) (halves rounded up), so that again a tile side is
// 4096 units. Each tile is one KZV file whose box is its 4096 units plus the
// buffer (buffer pixels * 16 units, a tile being 256 pixels) on each side, file
// units being grid units, so that a point on the boundary of two tiles has the
// same global coordinates in both. Each tile carries the `crs` (EPSG:3857) and
// `world` records, so a reader places it without knowing the scheme.
//
// Polygon layers are written as faces over shared edges: the topology of each
// layer is built once on the grid of the highest zoom, every edge is
// simplified once per zoom (its end vertices pinned, no new crossings), and
// every tile is clipped from the simplified edges on integers. Borders are
// stroked once, in a layer "<name> borders"; the pieces of tile boundary that
// clipping adds are edges of the faces but are never stroked.
//
// The output depends on the input and the options alone: the same bytes for
// any number of threads, any memory bound, and when the tasks of tasks() are
// rendered apart (on several machines) and their runs merged.
//
// No GIS library: the caller projects its data to Web Mercator metres.
#ifndef KZVTILES_HPP
#define KZVTILES_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kzvarchive.hpp"
#include "kzvattributes.hpp"

namespace kzv::tiles {

// Web Mercator's half width in metres (the world spans -R .. R on both axes).
inline constexpr double kMercatorHalf = 20037508.342789244;
// Grid units per tile side at every zoom, and per pixel of a 256-pixel tile.
inline constexpr int64_t kTileUnits = 4096;
inline constexpr int64_t kUnitsPerPixel = 16;
// The highest zoom the scheme supports.
inline constexpr int kMaxZoom = 22;

enum class Kind : uint8_t { Point, Line, Polygon };

struct Layer {
  std::string name;                                // not empty
  std::vector<kzv::attributes::Field> fields;      // the selected fields, in order
};

struct Feature {
  Kind kind = Kind::Point;
  std::string name;                                // the object name (may be empty)
  std::vector<kzv::attributes::Value> values;      // one per field of the layer, or none
  std::vector<double> xy;                          // Web Mercator metres x0,y0,x1,y1,...
  std::vector<uint32_t> parts;                     // start (in points) of each part: a point, a line or a ring
  std::vector<uint32_t> polygons;                  // polygons: start (in parts) of each polygon; its first ring is outer
};

struct Options {
  int minzoom = 0, maxzoom = 8;                    // 0 <= minzoom <= maxzoom <= kMaxZoom
  double buffer = 8;                               // pixels of a 256-pixel tile, >= 0
  double simplify = 1;                             // tolerance in pixels, >= 0
  double min_area = 1;                             // square pixels, >= 0
  unsigned threads = 0;                            // 0: every core
  uint64_t max_tile_bytes = 500000;                // 0: no limit
  uint64_t memory = 0;                             // bytes; 0: a quarter of the machine's memory
  std::string temp_dir;                            // empty: the system's temporary folder
  bool compress = true;                            // tiles gzip-compressed
  std::string name, description;                   // for the metadata
};

// Thrown for options out of range (the message names the option) and for
// input that cannot be tiled.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One unit of work: the tiles below a tile (z, x, y) at the partition zoom,
// down to the highest zoom; or, with `low`, every tile of the zooms above
// the partition zoom z (x and y are then 0).
struct Task {
  int z = 0;
  uint32_t x = 0, y = 0;
  bool low = false;
  uint64_t tiles = 0;                              // tiles it will write (planned)
  friend bool operator==(const Task&, const Task&) = default;
};

struct Progress {
  std::vector<uint64_t> done, planned;             // per zoom, index z - minzoom
};

struct ZoomReport {
  int zoom = 0;
  uint64_t tiles = 0, bytes = 0, largest = 0;      // tiles written, their bytes, the largest tile
  uint64_t dropped = 0, dissolved = 0;             // polygon parts left out / merged into a neighbour
  uint64_t filled = 0;                             // holes below the minimum area that share no border, filled
  double min_area = 0;                             // square pixels in force (raised for max_tile_bytes)
};

struct Report {
  std::vector<ZoomReport> zooms;                   // minzoom .. maxzoom
  uint64_t features = 0, vertices = 0;             // input
  uint64_t skipped = 0;                            // features without a usable geometry (NaN, infinite, empty)
  bool clamped = false;                            // some latitude lay beyond Web Mercator's range
  std::vector<uint64_t> oversized;                 // tile ids above max_tile_bytes, written anyway
  std::vector<std::string> warnings;               // what was skipped and why (the first ones, named)
  uint64_t spilled = 0;                            // bytes of prepared zooms beyond Options::memory, in a temporary file
};

class Pyramid {
 public:
  explicit Pyramid(Options options);               // throws Error for options out of range
  ~Pyramid();
  Pyramid(Pyramid&&) noexcept;
  Pyramid& operator=(Pyramid&&) noexcept;

  const Options& options() const noexcept;
  // The threads of render and renderTask from now on (0: every core): a
  // worker that loaded the prepared state renders on its own share.
  void setThreads(unsigned threads) noexcept;

  // Layers in drawing order; returns the layer's index.
  uint32_t addLayer(Layer layer);
  // Adds a feature to a layer (thread-compatible: one thread at a time).
  // A feature with a NaN or infinite coordinate is skipped (counted in the
  // report); latitudes beyond Web Mercator's range are clamped to it.
  void add(uint32_t layer, Feature&& feature);

  // The topology, the per-zoom simplification and the small features. Once,
  // after the last add(); render, tasks and the rest need it.
  void prepare();

  // The prepared state as bytes, and back: a worker renders tasks from it.
  std::vector<uint8_t> savePrepared() const;
  static Pyramid loadPrepared(std::span<const uint8_t> bytes);  // throws Error for bytes it did not write

  // The work split at partition_zoom (clamped to minzoom .. maxzoom): one
  // task per non-empty tile at that zoom in Hilbert order, and first one
  // task for the zooms above it when there are any.
  std::vector<Task> tasks(int partition_zoom) const;
  // Writes the tiles of one task in ascending tile id.
  void renderTask(const Task& task, RunWriter& out) const;
  // Renders every tile on options().threads threads into OUT (which is not
  // committed). PROGRESS, when set, is called from the calling thread.
  void render(ArchiveWriter& out, const std::function<void(const Progress&)>& progress = {}) const;

  // One tile's bytes (empty when the tile holds nothing).
  std::vector<uint8_t> renderTile(int z, uint32_t x, uint32_t y) const;

  Metadata metadata() const;
  Report report() const;

  struct Impl;

 private:
  explicit Pyramid(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The global grid coordinates (at zoom `zoom`) of a Web Mercator point,
// clamped to the world (NaN as 0); the rounding of the writer (halves up).
struct GridPoint {
  int64_t x = 0, y = 0;
  friend bool operator==(const GridPoint&, const GridPoint&) = default;
};
GridPoint toGrid(double mx, double my, int zoom) noexcept;
// A coordinate of zoom `from` on the grid of zoom `to` <= from.
int64_t coarsen(int64_t g, int from, int to) noexcept;

}  // namespace kzv::tiles

#endif  // KZVTILES_HPP
