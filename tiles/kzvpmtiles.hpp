// kzvpmtiles.hpp - the PMTiles v3 layout as this library writes it, and its
// reader.
//
// An archive written here, byte by byte (integers little-endian):
//
//   offset 0     header, 127 bytes:
//       0  "PMTiles"                        7  version 3
//       8  root directory offset  (u64)     16 root directory length (u64)
//       24 metadata offset        (u64)     32 metadata length       (u64)
//       40 leaf directories offset(u64)     48 leaf directories length (u64, 0: none)
//       56 tile data offset       (u64)     64 tile data length      (u64)
//       72 addressed tiles (u64)  80 tile entries (u64)  88 tile contents (u64)
//       96 clustered = 1   97 internal compression = 2 (gzip)
//       98 tile compression = 1 (none)      99 tile type = 0 (unknown: KZV)
//       100 min zoom  101 max zoom
//       102 west, 106 south, 110 east, 114 north: i32, degrees * 10^7
//       118 center zoom  119 center longitude, 123 center latitude: i32, degrees * 10^7
//   offset 127   the root directory (gzip), at most 16 257 bytes, so that the
//                first 16 KiB of the file hold the header and the whole root;
//   then         the metadata: the TileJSON object (gzip);
//   then         the leaf directories (each one gzip on its own), in id order;
//   then         the tile data, the tiles in ascending tile id (clustered):
//                a tile equal to the one before it joins that entry's run,
//                a repeat of an earlier tile of up to 4 KiB points to its
//                bytes, so that a fill repeated over an area is stored once.
//
// A directory, once gunzipped: varint n (> 0), then n varints of tile id
// deltas (to the previous entry's id, the first to 0), n varints of run
// lengths, n varints of lengths, n varints of offsets (0: right after the
// previous entry, otherwise offset + 1). An entry of run length r > 0 holds
// tiles id .. id + r - 1, all with the same bytes at [offset, offset +
// length) of the tile data; an entry of run length 0 points to a leaf
// directory at [offset, offset + length) of the leaf section whose first id
// is the entry's id. A client finds tile z/x/y by computing its id
// (kzvarchive.hpp), finding in the root the last entry whose id is not
// above it, and following it to a leaf if its run length is 0; this writer
// makes at most one level of leaves.
#ifndef KZVPMTILES_HPP
#define KZVPMTILES_HPP

#include "kzvarchive.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kzv::tiles::pmtiles {

inline constexpr size_t kHeaderSize = 127;
inline constexpr size_t kMaxRootBytes = 16384 - kHeaderSize;

enum class Compression : uint8_t { Unknown = 0, None = 1, Gzip = 2, Brotli = 3, Zstd = 4 };

struct Header {
  uint64_t root_offset = 0, root_length = 0;
  uint64_t metadata_offset = 0, metadata_length = 0;
  uint64_t leaf_offset = 0, leaf_length = 0;
  uint64_t data_offset = 0, data_length = 0;
  uint64_t addressed_tiles = 0, tile_entries = 0, tile_contents = 0;
  bool clustered = false;
  Compression internal_compression = Compression::Gzip;
  Compression tile_compression = Compression::None;
  uint8_t tile_type = 0;
  uint8_t min_zoom = 0, max_zoom = 0;
  int32_t min_lon_e7 = 0, min_lat_e7 = 0, max_lon_e7 = 0, max_lat_e7 = 0;
  uint8_t center_zoom = 0;
  int32_t center_lon_e7 = 0, center_lat_e7 = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

std::array<uint8_t, kHeaderSize> encodeHeader(const Header& h);
// Throws std::runtime_error for a wrong magic number or version.
Header decodeHeader(std::span<const uint8_t> bytes);

struct Entry {
  uint64_t tile_id = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t run_length = 0;  // 0: a leaf directory
  friend bool operator==(const Entry&, const Entry&) = default;
};

// A directory before compression, and back. decodeDirectory checks the
// bytes as hostile: a count that the bytes cannot hold, a truncated varint,
// trailing bytes, an id that does not ascend or a value out of range throw
// std::runtime_error.
std::vector<uint8_t> encodeDirectory(std::span<const Entry> entries);
std::vector<Entry> decodeDirectory(std::span<const uint8_t> bytes);

// gzip through zlib (fixed level, no time stamp: the same bytes every run),
// and its inverse, refusing (std::runtime_error) output above LIMIT bytes.
std::vector<uint8_t> gzip(std::span<const uint8_t> bytes);
std::vector<uint8_t> gunzip(std::span<const uint8_t> bytes, size_t limit);

// Splits tile entries (ascending id) into a root directory and leaf
// directories so that the compressed root holds in MAX_ROOT_BYTES: the root
// alone when it fits (tried for up to kMaxRootOnlyEntries entries),
// otherwise leaves of LEAF_SIZE entries, growing by a fifth until the root
// fits. The writer streams its entries through the same rule, so an archive
// does not depend on how many of them it kept in memory.
inline constexpr size_t kMaxRootOnlyEntries = size_t{1} << 18;
struct Directories {
  std::vector<uint8_t> root;    // compressed
  std::vector<uint8_t> leaves;  // compressed, one after the other
  size_t leaf_count = 0;
};
Directories buildDirectories(std::span<const Entry> entries, size_t max_root_bytes = kMaxRootBytes,
                             size_t leaf_size = 4096);

// The same, for COUNT entries that FETCH hands out in ranges [begin, begin
// + n); the leaves go to WRITE_LEAF in order, after the function has
// returned the root and set LEAF_BYTES (so that a writer can put the header
// and the root first). Call leaves() of the result to write them.
using FetchEntries = std::function<void(size_t begin, size_t n, std::vector<Entry>& out)>;
class DirectoryLayout {
 public:
  DirectoryLayout(size_t count, FetchEntries fetch, size_t max_root_bytes = kMaxRootBytes, size_t leaf_size = 4096);
  const std::vector<uint8_t>& root() const noexcept { return root_; }
  uint64_t leafBytes() const noexcept { return leaf_bytes_; }
  size_t leafCount() const noexcept { return leaf_count_; }
  void leaves(const std::function<void(std::span<const uint8_t>)>& write_leaf) const;

 private:
  size_t count_;
  FetchEntries fetch_;
  size_t leaf_size_ = 0;  // 0: no leaves
  std::vector<uint8_t> root_;
  uint64_t leaf_bytes_ = 0;
  size_t leaf_count_ = 0;
};

// Reads an archive through positioned reads of a file, checking every
// offset and length against the file.
class Reader {
 public:
  explicit Reader(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const Header& header() const noexcept;
  std::string metadata();                // the JSON, gunzipped
  const std::vector<Entry>& root() const noexcept;
  std::vector<Entry> leaf(const Entry& e);  // a leaf directory of the root
  // The entry that holds tile ID, or nothing.
  std::optional<Entry> find(uint64_t id);
  std::optional<std::vector<uint8_t>> tile(uint64_t id);
  // Every tile entry in ascending id, leaves expanded.
  std::vector<Entry> tileEntries();
  std::vector<uint8_t> read(const Entry& tile_entry);  // its bytes

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kzv::tiles::pmtiles

#endif  // KZVPMTILES_HPP
