// kzvpmtiles.cpp - PMTiles v3: header, directories, the writer (clustered,
// deduplicated) and the reader.
#include "kzvpmtiles.hpp"
#include "kzvarchivesink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace kzv::tiles::pmtiles {

namespace {

void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put32(uint8_t* p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}
uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}
int32_t get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{p[i]} << (8 * i);
  return static_cast<int32_t>(v);  // two's complement (C++20)
}

int32_t e7(double degrees) {
  // Callers pass validated degrees (|v| <= 180), so the product fits.
  return static_cast<int32_t>(std::lround(degrees * 1e7));
}

}  // namespace

std::array<uint8_t, kHeaderSize> encodeHeader(const Header& h) {
  std::array<uint8_t, kHeaderSize> b{};
  std::memcpy(b.data(), "PMTiles", 7);
  b[7] = 3;
  const uint64_t fields[] = {h.root_offset,   h.root_length,     h.metadata_offset, h.metadata_length,
                             h.leaf_offset,   h.leaf_length,     h.data_offset,     h.data_length,
                             h.addressed_tiles, h.tile_entries, h.tile_contents};
  for (size_t i = 0; i < std::size(fields); ++i) put64(b.data() + 8 + 8 * i, fields[i]);
  b[96] = h.clustered ? 1 : 0;
  b[97] = static_cast<uint8_t>(h.internal_compression);
  b[98] = static_cast<uint8_t>(h.tile_compression);
  b[99] = h.tile_type;
  b[100] = h.min_zoom;
  b[101] = h.max_zoom;
  put32(b.data() + 102, h.min_lon_e7);
  put32(b.data() + 106, h.min_lat_e7);
  put32(b.data() + 110, h.max_lon_e7);
  put32(b.data() + 114, h.max_lat_e7);
  b[118] = h.center_zoom;
  put32(b.data() + 119, h.center_lon_e7);
  put32(b.data() + 123, h.center_lat_e7);
  return b;
}

Header decodeHeader(std::span<const uint8_t> b) {
  if (b.size() < kHeaderSize || std::memcmp(b.data(), "PMTiles", 7) != 0) {
    throw std::runtime_error("not a PMTiles archive (no PMTiles header)");
  }
  if (b[7] != 3) throw std::runtime_error("PMTiles version " + std::to_string(b[7]) + " is not supported (only 3)");
  Header h;
  uint64_t* fields[] = {&h.root_offset,   &h.root_length,     &h.metadata_offset, &h.metadata_length,
                        &h.leaf_offset,   &h.leaf_length,     &h.data_offset,     &h.data_length,
                        &h.addressed_tiles, &h.tile_entries, &h.tile_contents};
  for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = get64(b.data() + 8 + 8 * i);
  h.clustered = b[96] == 1;
  h.internal_compression = static_cast<Compression>(b[97]);
  h.tile_compression = static_cast<Compression>(b[98]);
  h.tile_type = b[99];
  h.min_zoom = b[100];
  h.max_zoom = b[101];
  h.min_lon_e7 = get32(b.data() + 102);
  h.min_lat_e7 = get32(b.data() + 106);
  h.max_lon_e7 = get32(b.data() + 110);
  h.max_lat_e7 = get32(b.data() + 114);
  h.center_zoom = b[118];
  h.center_lon_e7 = get32(b.data() + 119);
  h.center_lat_e7 = get32(b.data() + 123);
  return h;
}

std::vector<uint8_t> encodeDirectory(std::span<const Entry> entries) {
  std::vector<uint8_t> out;
  out.reserve(entries.size() * 6 + 4);
  detail::putVarint(out, entries.size());
  uint64_t last = 0;
  for (const Entry& e : entries) {
    detail::putVarint(out, e.tile_id - last);
    last = e.tile_id;
  }
  for (const Entry& e : entries) detail::putVarint(out, e.run_length);
  for (const Entry& e : entries) detail::putVarint(out, e.length);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (i > 0 && e.offset == entries[i - 1].offset + entries[i - 1].length) {
      detail::putVarint(out, 0);
    } else {
      detail::putVarint(out, e.offset + 1);
    }
  }
  return out;
}

std::vector<Entry> decodeDirectory(std::span<const uint8_t> b) {
  size_t pos = 0;
  uint64_t n = 0;
  auto next = [&](const char* what) {
    uint64_t v = 0;
    if (!detail::getVarint(b, pos, v)) {
      throw std::runtime_error(std::string("PMTiles directory: truncated ") + what + " at byte " + std::to_string(pos));
    }
    return v;
  };
  n = next("entry count");
  // Every entry takes at least four bytes, one per column.
  if (n == 0 || n > (b.size() - pos) / 4) {
    throw std::runtime_error("PMTiles directory: " + std::to_string(n) + " entries in " + std::to_string(b.size()) +
                             " bytes");
  }
  std::vector<Entry> entries(static_cast<size_t>(n));
  uint64_t id = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint64_t d = next("tile id");
    if (i > 0 && d == 0) throw std::runtime_error("PMTiles directory: tile ids do not ascend at entry " + std::to_string(i));
    if (d > std::numeric_limits<uint64_t>::max() - id) throw std::runtime_error("PMTiles directory: tile id overflows");
    id += d;
    entries[i].tile_id = id;
  }
  for (Entry& e : entries) {
    const uint64_t r = next("run length");
    if (r > std::numeric_limits<uint32_t>::max()) throw std::runtime_error("PMTiles directory: run length out of range");
    e.run_length = static_cast<uint32_t>(r);
  }
  for (Entry& e : entries) {
    const uint64_t l = next("length");
    if (l == 0 || l > std::numeric_limits<uint32_t>::max()) {
      throw std::runtime_error("PMTiles directory: length " + std::to_string(l) + " out of range");
    }
    e.length = static_cast<uint32_t>(l);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint64_t v = next("offset");
    if (v == 0) {
      if (i == 0) throw std::runtime_error("PMTiles directory: the first offset refers to no previous entry");
      entries[i].offset = entries[i - 1].offset + entries[i - 1].length;  // both bounded: no overflow
      if (entries[i].offset < entries[i - 1].offset) throw std::runtime_error("PMTiles directory: offset overflows");
    } else {
      entries[i].offset = v - 1;
    }
  }
  if (pos != b.size()) throw std::runtime_error("PMTiles directory: bytes after the last entry");
  for (size_t i = 0; i + 1 < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.run_length > 0 && entries[i + 1].tile_id - e.tile_id < e.run_length) {
      throw std::runtime_error("PMTiles directory: the run of entry " + std::to_string(i) + " overlaps the next entry");
    }
  }
  return entries;
}

std::vector<uint8_t> gzip(std::span<const uint8_t> in) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib: cannot start compressing");
  }
  std::vector<uint8_t> out(deflateBound(&zs, static_cast<uLong>(in.size())) + 32);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&zs, Z_FINISH);
  const size_t n = zs.total_out;
  deflateEnd(&zs);
  if (r != Z_STREAM_END) throw std::runtime_error("zlib: cannot compress");
  out.resize(n);
  return out;
}

std::vector<uint8_t> gunzip(std::span<const uint8_t> in, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("zlib: cannot start decompressing");
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk(1 << 16);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    zs.next_out = chunk.data();
    zs.avail_out = static_cast<uInt>(chunk.size());
    r = inflate(&zs, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("PMTiles: bad gzip data");
    }
    const size_t got = chunk.size() - zs.avail_out;
    if (out.size() + got > limit) {
      inflateEnd(&zs);
      throw std::runtime_error("PMTiles: gzip data expands beyond " + std::to_string(limit) + " bytes");
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(got));
    if (r == Z_OK && got == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      throw std::runtime_error("PMTiles: truncated gzip data");
    }
  }
  const bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (trailing) throw std::runtime_error("PMTiles: bytes after the gzip data");
  return out;
}

DirectoryLayout::DirectoryLayout(size_t count, FetchEntries fetch, size_t max_root_bytes, size_t leaf_size)
    : count_(count), fetch_(std::move(fetch)) {
  std::vector<Entry> chunk;
  if (count_ <= kMaxRootOnlyEntries) {
    fetch_(0, count_, chunk);
    root_ = gzip(encodeDirectory(chunk));
    if (root_.size() <= max_root_bytes) return;
  }
  leaf_size = std::max<size_t>(leaf_size, 1);
  for (;;) {
    std::vector<Entry> root;
    uint64_t offset = 0;
    for (size_t i = 0; i < count_; i += leaf_size) {
      chunk.clear();
      fetch_(i, std::min(leaf_size, count_ - i), chunk);
      const size_t n = gzip(encodeDirectory(chunk)).size();
      root.push_back(Entry{chunk.front().tile_id, offset, static_cast<uint32_t>(n), 0});
      offset += n;
    }
    root_ = gzip(encodeDirectory(root));
    if (root_.size() <= max_root_bytes || root.size() == 1) {
      leaf_size_ = leaf_size;
      leaf_bytes_ = offset;
      leaf_count_ = root.size();
      return;
    }
    leaf_size += leaf_size / 5 + 1;
  }
}

void DirectoryLayout::leaves(const std::function<void(std::span<const uint8_t>)>& write_leaf) const {
  if (leaf_size_ == 0) return;
  std::vector<Entry> chunk;
  for (size_t i = 0; i < count_; i += leaf_size_) {
    chunk.clear();
    fetch_(i, std::min(leaf_size_, count_ - i), chunk);
    write_leaf(gzip(encodeDirectory(chunk)));  // the bytes the layout measured: gzip is deterministic
  }
}

Directories buildDirectories(std::span<const Entry> entries, size_t max_root_bytes, size_t leaf_size) {
  const DirectoryLayout layout(
      entries.size(),
      [entries](size_t begin, size_t n, std::vector<Entry>& out) {
        out.insert(out.end(), entries.begin() + static_cast<ptrdiff_t>(begin),
                   entries.begin() + static_cast<ptrdiff_t>(begin + n));
      },
      max_root_bytes, leaf_size);
  Directories d;
  d.root = layout.root();
  d.leaf_count = layout.leafCount();
  layout.leaves([&](std::span<const uint8_t> leaf) { d.leaves.insert(d.leaves.end(), leaf.begin(), leaf.end()); });
  return d;
}

// ---------------------------------------------------------------------------
// Reader

namespace {

// gzip expands at most about 1032 times; a directory or the metadata may not
// claim more than that of the file.
size_t expansionLimit(uint64_t compressed) {
  return static_cast<size_t>(std::min<uint64_t>(compressed * 1040 + 4096, uint64_t{1} << 30));
}

}  // namespace

struct Reader::Impl {
  std::string path;
  detail::Fd fd;
  uint64_t size = 0;
  Header h;
  std::vector<Entry> root;
  std::map<uint64_t, std::shared_ptr<const std::vector<Entry>>> leaves;  // by offset

  void checkRange(uint64_t offset, uint64_t length, const char* what) const {
    if (offset > size || length > size - offset) {
      throw std::runtime_error("PMTiles '" + path + "': " + what + " beyond the end of the file");
    }
  }

  std::vector<uint8_t> readRange(uint64_t offset, uint64_t length, const char* what) const {
    checkRange(offset, length, what);
    std::vector<uint8_t> b(static_cast<size_t>(length));
    detail::preadAll(fd.get(), offset, b, "cannot read '" + path + "'");
    return b;
  }

  std::vector<uint8_t> internal(std::vector<uint8_t> b) const {
    if (h.internal_compression == Compression::None) return b;
    if (h.internal_compression == Compression::Gzip) return gunzip(b, expansionLimit(b.size()));
    throw std::runtime_error("PMTiles '" + path + "': internal compression " +
                             std::to_string(static_cast<int>(h.internal_compression)) + " is not supported");
  }

  std::vector<Entry> directory(uint64_t offset, uint64_t length, const char* what) const {
    return decodeDirectory(internal(readRange(offset, length, what)));
  }

  std::shared_ptr<const std::vector<Entry>> leaf(const Entry& e) {
    auto it = leaves.find(e.offset);
    if (it != leaves.end()) return it->second;
    if (e.offset > h.leaf_length || e.length > h.leaf_length - e.offset) {
      throw std::runtime_error("PMTiles '" + path + "': a leaf directory lies outside the leaf section");
    }
    auto d = std::make_shared<const std::vector<Entry>>(directory(h.leaf_offset + e.offset, e.length, "leaf directory"));
    if (leaves.size() >= 256) leaves.clear();  // a bound on what a hostile archive makes us keep
    leaves.emplace(e.offset, d);
    return d;
  }

  std::optional<Entry> find(const std::vector<Entry>& dir, uint64_t id, int depth) {
    auto it = std::upper_bound(dir.begin(), dir.end(), id, [](uint64_t v, const Entry& e) { return v < e.tile_id; });
    if (it == dir.begin()) return std::nullopt;
    const Entry e = *(it - 1);
    if (e.run_length == 0) {
      if (depth >= 3) throw std::runtime_error("PMTiles '" + path + "': leaf directories nested too deep");
      const auto d = leaf(e);  // held: the cache may drop it below
      return find(*d, id, depth + 1);
    }
    if (id - e.tile_id < e.run_length) return e;
    return std::nullopt;
  }

  void collect(const std::vector<Entry>& dir, int depth, std::vector<Entry>& out) {
    for (const Entry& e : dir) {
      if (e.run_length > 0) {
        if (!out.empty() && e.tile_id < out.back().tile_id + out.back().run_length) {
          throw std::runtime_error("PMTiles '" + path + "': tile entries out of order");
        }
        out.push_back(e);
      } else {
        if (depth >= 3) throw std::runtime_error("PMTiles '" + path + "': leaf directories nested too deep");
        const auto d = leaf(e);
        collect(*d, depth + 1, out);
      }
    }
  }
};

Reader::Reader(const std::string& path) : impl_(std::make_unique<Impl>()) {
  Impl& r = *impl_;
  r.path = path;
  r.fd = detail::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!r.fd) detail::throwErrno("cannot open '" + path + "'");
  struct stat st {};
  if (::fstat(r.fd.get(), &st) != 0) detail::throwErrno("cannot read '" + path + "'");
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("'" + path + "' is not a file");
  r.size = static_cast<uint64_t>(st.st_size);
  r.h = decodeHeader(r.readRange(0, std::min<uint64_t>(r.size, kHeaderSize), "header"));
  r.checkRange(r.h.metadata_offset, r.h.metadata_length, "metadata");
  r.checkRange(r.h.leaf_offset, r.h.leaf_length, "leaf directories");
  r.checkRange(r.h.data_offset, r.h.data_length, "tile data");
  r.root = r.directory(r.h.root_offset, r.h.root_length, "root directory");
}

Reader::~Reader() = default;

const Header& Reader::header() const noexcept { return impl_->h; }
const std::vector<Entry>& Reader::root() const noexcept { return impl_->root; }

std::string Reader::metadata() {
  const std::vector<uint8_t> b =
      impl_->internal(impl_->readRange(impl_->h.metadata_offset, impl_->h.metadata_length, "metadata"));
  return std::string(b.begin(), b.end());
}

std::vector<Entry> Reader::leaf(const Entry& e) { return *impl_->leaf(e); }

std::optional<Entry> Reader::find(uint64_t id) { return impl_->find(impl_->root, id, 0); }

std::vector<uint8_t> Reader::read(const Entry& e) {
  const Header& h = impl_->h;
  if (e.offset > h.data_length || e.length > h.data_length - e.offset) {
    throw std::runtime_error("PMTiles '" + impl_->path + "': a tile lies outside the tile data");
  }
  return impl_->readRange(h.data_offset + e.offset, e.length, "tile");
}

std::optional<std::vector<uint8_t>> Reader::tile(uint64_t id) {
  const std::optional<Entry> e = find(id);
  if (!e) return std::nullopt;
  return read(*e);
}

std::vector<Entry> Reader::tileEntries() {
  std::vector<Entry> out;
  impl_->collect(impl_->root, 0, out);
  return out;
}

}  // namespace kzv::tiles::pmtiles

// ---------------------------------------------------------------------------
// The archive format behind ArchiveWriter and ArchiveReader

namespace kzv::tiles::detail {

namespace {

using pmtiles::Entry;

uint64_t contentHash(std::span<const uint8_t> b) {
  // Eight bytes at a time, each word mixed in by multiplication and a
  // shift; a match is confirmed byte for byte, so it only has to spread.
  constexpr uint64_t k = 0x9E3779B97F4A7C15ULL;
  uint64_t h = b.size() * k;
  size_t i = 0;
  for (; i + 8 <= b.size(); i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, b.data() + i, 8);
    h = (h ^ (w * k)) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  uint64_t w = 0;
  std::memcpy(&w, b.data() + i, b.size() - i);
  h = (h ^ (w * k)) * 0x94D049BB133111EBULL;
  return h ^ (h >> 29);
}

// The tile entries in id order: the last ones in memory, the others, past
// a bound, in fixed records of 24 bytes in an anonymous temporary file.
class EntryStore {
 public:
  EntryStore(std::string scratch, size_t max_in_memory)
      : scratch_(std::move(scratch)), max_(std::max<size_t>(max_in_memory, 2)) {}

  size_t size() const noexcept { return spilled_ + mem_.size(); }
  bool empty() const noexcept { return size() == 0; }
  Entry& back() { return mem_.back(); }

  void push(const Entry& e) {
    if (mem_.size() >= max_) spillAllButLast();
    mem_.push_back(e);
  }

  void fetch(size_t begin, size_t n, std::vector<Entry>& out) {
    const size_t end = begin + n;
    if (begin < spilled_) {
      out_->flush();
      const size_t k = std::min(end, spilled_) - begin;
      std::vector<uint8_t> raw(k * kRecord);
      preadAll(fd_.get(), uint64_t{begin} * kRecord, raw, "cannot read the tile entries");
      for (size_t i = 0; i < k; ++i) {
        const uint8_t* p = raw.data() + i * kRecord;
        Entry e;
        std::memcpy(&e.tile_id, p, 8);
        std::memcpy(&e.offset, p + 8, 8);
        std::memcpy(&e.length, p + 16, 4);
        std::memcpy(&e.run_length, p + 20, 4);
        out.push_back(e);
      }
      begin += k;
    }
    for (size_t i = begin; i < end; ++i) out.push_back(mem_[i - spilled_]);
  }

 private:
  static constexpr size_t kRecord = 24;

  void spillAllButLast() {
    if (!fd_) {
      fd_ = anonymousTempFile(scratch_);
      out_ = std::make_unique<FdWriter>(fd_.get(), "cannot write the tile entries");
    }
    uint8_t rec[kRecord];
    for (size_t i = 0; i + 1 < mem_.size(); ++i) {
      const Entry& e = mem_[i];
      std::memcpy(rec, &e.tile_id, 8);
      std::memcpy(rec + 8, &e.offset, 8);
      std::memcpy(rec + 16, &e.length, 4);
      std::memcpy(rec + 20, &e.run_length, 4);
      out_->write(rec);
    }
    spilled_ += mem_.size() - 1;
    mem_.erase(mem_.begin(), mem_.end() - 1);
  }

  std::string scratch_;
  size_t max_;
  std::vector<Entry> mem_;  // entries [spilled_, size())
  size_t spilled_ = 0;
  Fd fd_;
  std::unique_ptr<FdWriter> out_;
};

// Tiles up to this size are indexed for deduplication (repeated tiles are
// small: the same fill or the same emptiness over and over), at most this
// many distinct ones; fixed bounds, so that the archive does not depend on
// the memory bound. A tile equal to the one before it always joins its run.
constexpr size_t kMaxIndexedBytes = 4096;
constexpr size_t kMaxIndexedContents = size_t{1} << 20;

class PmtilesSink : public Sink {
 public:
  PmtilesSink(int out, const std::string& scratch, uint64_t memory)
      : out_(out),
        data_fd_(anonymousTempFile(scratch)),
        data_(data_fd_.get(), "cannot write the tile data"),
        entries_(scratch, static_cast<size_t>(std::min<uint64_t>(memory / 8 / sizeof(Entry), size_t{1} << 26))) {}

  void put(uint64_t id, std::span<const uint8_t> tile) override {
    if (tile.size() > std::numeric_limits<uint32_t>::max()) {
      throw std::runtime_error("a tile of " + std::to_string(tile.size()) + " bytes is too large for PMTiles");
    }
    const auto len = static_cast<uint32_t>(tile.size());
    ++addressed_;
    // The same bytes as the previous tile, which it follows: one run.
    if (!entries_.empty()) {
      Entry& e = entries_.back();
      if (id - e.tile_id == e.run_length && e.run_length < std::numeric_limits<uint32_t>::max() &&
          std::equal(tile.begin(), tile.end(), last_.begin(), last_.end())) {
        ++e.run_length;
        return;
      }
    }
    last_.assign(tile.begin(), tile.end());
    // The same bytes as an earlier tile: its offset.
    const bool indexed = tile.size() <= kMaxIndexedBytes;
    const uint64_t h = indexed ? contentHash(tile) : 0;
    if (indexed) {
      auto it = contents_.find(h);
      if (it != contents_.end() && it->second.second == len && same(it->second.first, tile)) {
        entries_.push(Entry{id, it->second.first, len, 1});
        return;
      }
    }
    const uint64_t offset = data_.written();
    data_.write(tile);
    if (indexed && contents_.size() < kMaxIndexedContents) contents_.emplace(h, std::make_pair(offset, len));
    ++tile_contents_;
    entries_.push(Entry{id, offset, len, 1});
  }

  void finish(const Metadata& m) override {
    if (entries_.empty()) throw std::runtime_error("no tiles to write: a PMTiles archive needs at least one");
    data_.flush();
    const pmtiles::DirectoryLayout dirs(entries_.size(), [this](size_t begin, size_t n, std::vector<Entry>& out) {
      entries_.fetch(begin, n, out);
    });
    const std::string json = toJson(m);
    const std::vector<uint8_t> meta =
        pmtiles::gzip(std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));

    pmtiles::Header h;
    h.root_offset = pmtiles::kHeaderSize;
    h.root_length = dirs.root().size();
    h.metadata_offset = h.root_offset + h.root_length;
    h.metadata_length = meta.size();
    h.leaf_offset = h.metadata_offset + h.metadata_length;
    h.leaf_length = dirs.leafBytes();
    h.data_offset = h.leaf_offset + h.leaf_length;
    h.data_length = data_.written();
    h.addressed_tiles = addressed_;
    h.tile_entries = entries_.size();
    h.tile_contents = tile_contents_;
    h.clustered = true;
    h.internal_compression = pmtiles::Compression::Gzip;
    h.tile_compression = pmtiles::Compression::None;
    h.tile_type = 0;
    h.min_zoom = static_cast<uint8_t>(m.minzoom);
    h.max_zoom = static_cast<uint8_t>(m.maxzoom);
    h.min_lon_e7 = pmtiles::e7(m.bounds[0]);
    h.min_lat_e7 = pmtiles::e7(m.bounds[1]);
    h.max_lon_e7 = pmtiles::e7(m.bounds[2]);
    h.max_lat_e7 = pmtiles::e7(m.bounds[3]);
    h.center_zoom = static_cast<uint8_t>(m.center[2]);
    h.center_lon_e7 = pmtiles::e7(m.center[0]);
    h.center_lat_e7 = pmtiles::e7(m.center[1]);

    FdWriter out(out_, "cannot write the PMTiles archive");
    out.write(pmtiles::encodeHeader(h));
    out.write(dirs.root());
    out.write(meta);
    uint64_t leaves = 0;
    dirs.leaves([&](std::span<const uint8_t> leaf) {
      out.write(leaf);
      leaves += leaf.size();
    });
    if (leaves != h.leaf_length) throw std::logic_error("PMTiles: the leaf directories changed size");
    out.flush();
    copyData(h.data_length);
  }

 private:
  // Whether the tile data at OFFSET holds TILE.
  bool same(uint64_t offset, std::span<const uint8_t> tile) {
    if (offset + tile.size() > data_.flushed()) data_.flush();
    scratch_.resize(tile.size());
    preadAll(data_fd_.get(), offset, scratch_, "cannot read the tile data");
    return std::equal(scratch_.begin(), scratch_.end(), tile.begin());
  }

  void copyData(uint64_t length) {
    loff_t in_off = 0;
    bool fallback = false;
    while (length > 0) {
      const ssize_t n = ::copy_file_range(data_fd_.get(), &in_off, out_, nullptr,
                                          static_cast<size_t>(std::min<uint64_t>(length, 1 << 30)), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) {
          throwErrno("cannot write the PMTiles archive");
        }
        fallback = true;
        break;
      }
      length -= static_cast<uint64_t>(n);
    }
    if (!fallback) return;
    std::vector<uint8_t> buf(1 << 20);
    while (length > 0) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
      preadAll(data_fd_.get(), static_cast<uint64_t>(in_off), std::span(buf.data(), k), "cannot read the tile data");
      writeAll(out_, std::span(buf.data(), k), "cannot write the PMTiles archive");
      in_off += static_cast<loff_t>(k);
      length -= k;
    }
  }

  int out_;
  Fd data_fd_;
  FdWriter data_;
  EntryStore entries_;
  std::unordered_map<uint64_t, std::pair<uint64_t, uint32_t>> contents_;  // hash: offset, length
  uint64_t tile_contents_ = 0;
  uint64_t addressed_ = 0;
  std::vector<uint8_t> last_;  // the previous tile's bytes
  std::vector<uint8_t> scratch_;
};

class PmtilesReader : public ArchiveReader {
 public:
  explicit PmtilesReader(const std::string& path) : r_(path) {}
  Format format() const noexcept override { return Format::PMTiles; }
  std::optional<std::vector<uint8_t>> tile(int z, uint32_t x, uint32_t y) override { return r_.tile(tileId(z, x, y)); }
  void forEach(const std::function<void(uint64_t, std::span<const uint8_t>)>& fn) override {
    for (const Entry& e : r_.tileEntries()) {
      const std::vector<uint8_t> b = r_.read(e);
      for (uint64_t k = 0; k < e.run_length; ++k) fn(e.tile_id + k, b);
    }
  }
  std::string metadataJson() override { return r_.metadata(); }

 private:
  pmtiles::Reader r_;
};

}  // namespace

std::unique_ptr<Sink> makePmtilesSink(int fd, const std::string& scratch, uint64_t memory) {
  return std::make_unique<PmtilesSink>(fd, scratch, memory);
}

std::unique_ptr<ArchiveReader> openPmtiles(const std::string& path) { return std::make_unique<PmtilesReader>(path); }

}  // namespace kzv::tiles::detail
