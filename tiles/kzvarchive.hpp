// kzvarchive.hpp - tile archives: tile ids, sorted runs, and the writers and
// readers of a folder of z/x/y.kzv files, a PMTiles v3 archive and an
// MBTiles 1.3 database.
//
// Tiles are addressed by the PMTiles tile id: the zoom levels stacked one
// after the other (zoom z starts at (4^z - 1) / 3) and, inside a zoom, the
// position of (x, y) along the Hilbert curve over the 2^z x 2^z grid (x to
// the east, y to the south, XYZ scheme). Ordering tiles by id keeps the
// tiles of one area together at every zoom, so every writer here outputs
// tiles in ascending id, whatever the order in which they were added and
// whatever the memory bound: the bytes of an archive are a function of its
// tiles and its metadata only.
//
// A sorted run is the exchange format of tiles between the renderer, its
// workers and the archive: a sequence of records, each
//     varint id, varint length, `length` bytes of tile,
// with strictly ascending ids and nothing before, between or after the
// records (varints are unsigned LEB128: 7 bits a byte, least significant
// first, the high bit set on every byte but the last; at most 10 bytes).
// An empty run is zero bytes.
//
// Every writer writes beside its output (a temporary name in the same
// folder, created exclusively and owner-only) and renames the result over
// the output at commit; on a failure, or when destroyed without commit, it
// removes what it wrote and leaves the output as it was.
#ifndef KZVARCHIVE_HPP
#define KZVARCHIVE_HPP

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kzv::tiles {

// ---------------------------------------------------------------------------
// Tile ids

// The deepest zoom whose ids fit 64 bits.
inline constexpr int kMaxTileIdZoom = 31;

struct TileKey {
  uint8_t z = 0;
  uint32_t x = 0;
  uint32_t y = 0;
  friend bool operator==(const TileKey&, const TileKey&) = default;
};

// The PMTiles v3 tile id of tile z/x/y. Throws std::invalid_argument for a
// zoom above kMaxTileIdZoom or x, y not below 2^z.
uint64_t tileId(int z, uint32_t x, uint32_t y);
inline uint64_t tileId(const TileKey& k) { return tileId(k.z, k.x, k.y); }

// The inverse of tileId. Throws std::invalid_argument for an id beyond the
// last tile of zoom kMaxTileIdZoom.
TileKey tileKey(uint64_t id);

// The first id of zoom z, (4^z - 1) / 3; z up to kMaxTileIdZoom + 1.
uint64_t firstTileId(int z);

// ---------------------------------------------------------------------------
// Output formats

enum class Format { Folder, PMTiles, MBTiles };

// PMTiles for a path ending in ".pmtiles", MBTiles for ".mbtiles" (either in
// any letter case), a folder for anything else.
Format formatOf(const std::string& path);

// Whether this build writes and reads MBTiles (it needs SQLite).
bool mbtilesAvailable() noexcept;

// ---------------------------------------------------------------------------
// Metadata (TileJSON 3.0.0)

struct VectorLayer {
  std::string id;
  std::string description;                                   // left out when empty
  std::vector<std::pair<std::string, std::string>> fields;  // name, type ("String", "Number", ...)
  int minzoom = 0;
  int maxzoom = 0;
};

struct Metadata {
  std::string tilejson = "3.0.0";
  std::string name;
  std::string description;  // left out when empty
  std::string attribution;  // left out when empty
  std::string version;      // left out when empty
  std::vector<std::string> tiles;  // URL templates; left out when empty
  // west, south, east, north in degrees (longitude, latitude).
  std::array<double, 4> bounds{-180.0, -85.0511287798066, 180.0, 85.0511287798066};
  // longitude, latitude in degrees, and the zoom (an integer).
  std::array<double, 3> center{0.0, 0.0, 0.0};
  int minzoom = 0;
  int maxzoom = 0;
  std::vector<VectorLayer> vector_layers;
  std::string format = "kzv";
};

// Throws std::invalid_argument when a number is not finite, a longitude is
// outside [-180, 180], a latitude outside [-90, 90], a zoom outside
// [0, 30] (the center's zoom must be an integer), or minzoom > maxzoom.
void validate(const Metadata& m);

// The TileJSON object, on one line, keys in a fixed order, strings escaped
// as JSON requires, numbers in their shortest round-trip form. Validates m.
std::string toJson(const Metadata& m);

// The JSON array of the vector layers alone (MBTiles keeps it in its "json"
// row as {"vector_layers": [...]}).
std::string vectorLayersJson(const Metadata& m);

// Writes toJson(m) and a newline to PATH, beside it first and renamed over
// it at the end.
void writeMetadataJson(const std::string& path, const Metadata& m);

// ---------------------------------------------------------------------------
// Sorted runs

// Writes a sorted run into memory or into a temporary file (unnamed: it is
// removed when the writer or the archive that took it goes away).
class RunWriter {
 public:
  RunWriter();  // in memory
  // In an anonymous temporary file in TEMP_DIR (the system's temporary
  // folder when empty).
  static RunWriter toFile(const std::string& temp_dir);

  RunWriter(RunWriter&&) noexcept;
  RunWriter& operator=(RunWriter&&) noexcept;
  ~RunWriter();

  // Ids must ascend strictly (std::invalid_argument otherwise); a tile is
  // never empty (std::invalid_argument).
  void add(uint64_t id, std::span<const uint8_t> tile);

  uint64_t tiles() const noexcept;  // records written
  uint64_t bytes() const noexcept;  // size of the run so far
  bool inFile() const noexcept;

  // The run of an in-memory writer (the writer is empty after).
  // Throws std::logic_error for a writer into a file.
  std::vector<uint8_t> takeBytes();

  struct Impl;

 private:
  friend class ArchiveWriter;
  friend class RunReader;
  std::unique_ptr<Impl> impl_;
};

// Reads a sorted run, checking it as hostile input: a truncated record, an
// over-long varint, an empty tile, a length beyond the end or ids that do
// not ascend throw std::runtime_error that says where.
class RunReader {
 public:
  explicit RunReader(std::vector<uint8_t> bytes);      // owns the bytes
  explicit RunReader(std::span<const uint8_t> bytes);  // the caller keeps them alive
  static RunReader fromFile(const std::string& path);
  explicit RunReader(RunWriter&& run);                 // a finished run of either kind

  RunReader(RunReader&&) noexcept;
  RunReader& operator=(RunReader&&) noexcept;
  ~RunReader();

  // The next record; false at the end of the run.
  bool next(uint64_t& id, std::vector<uint8_t>& tile);

  struct Impl;

 private:
  RunReader() = default;
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Writing an archive

class ArchiveWriter {
 public:
  // The writer of OUT in formatOf(OUT). Refuses (std::runtime_error) an
  // existing OUT unless FORCE, and a folder beside OUT that cannot be
  // written. MEMORY bounds the tiles kept in memory before they go to
  // sorted runs in temporary files in TEMP_DIR (the folder of OUT when
  // empty); 0 means a quarter of the machine's memory.
  static std::unique_ptr<ArchiveWriter> create(const std::string& out, bool force = false,
                                               uint64_t memory = 0,
                                               const std::string& temp_dir = {});

  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  // Without commit, removes everything it wrote; OUT stays as it was.
  ~ArchiveWriter();

  // One tile, in any order, from any thread. A tile is never empty
  // (std::invalid_argument); an id added twice is refused at commit.
  void add(uint64_t id, std::vector<uint8_t> bytes);
  // A sorted run (of any id range, overlapping others or not), from any
  // thread; a run from bytes or a file is checked when it is read.
  void addRun(RunWriter&& run);
  void addRun(std::vector<uint8_t> run);
  void addRunFile(const std::string& path);  // opened now, read at commit; the file stays

  // Merges the tiles in id order into the archive, writes the metadata and
  // renames the result over OUT. Throws std::runtime_error (a message that
  // names the tile or the file) on any failure, having removed what it wrote.
  // Call it once, after every add has returned.
  void commit(const Metadata& metadata);

  Format format() const noexcept;
  const std::string& path() const noexcept;
  uint64_t tiles() const noexcept;       // tiles added so far (not those of run files); after commit, written
  uint64_t spilledRuns() const noexcept;  // runs that went to temporary files

  struct Impl;

 private:
  explicit ArchiveWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Reading an archive (tests, tools)

// A reader of any of the three formats; the contents are checked as hostile
// input (std::runtime_error on a malformed archive).
class ArchiveReader {
 public:
  static std::unique_ptr<ArchiveReader> open(const std::string& path);
  virtual ~ArchiveReader() = default;

  virtual Format format() const noexcept = 0;
  // The tile, or nothing when the archive has none there.
  virtual std::optional<std::vector<uint8_t>> tile(int z, uint32_t x, uint32_t y) = 0;
  // Every tile in ascending id.
  virtual void forEach(const std::function<void(uint64_t id, std::span<const uint8_t>)>& fn) = 0;
  // The metadata as stored: metadata.json, the PMTiles metadata section, or
  // for MBTiles a JSON object of its metadata rows.
  virtual std::string metadataJson() = 0;
};

}  // namespace kzv::tiles

#endif  // KZVARCHIVE_HPP
