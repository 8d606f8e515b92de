// kzvarchive.cpp - tile ids, TileJSON, sorted runs, the archive writer with
// its spills and merge, and the folder format.
#include "kzvarchive.hpp"
#include "kzvarchivesink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <unordered_set>

namespace kzv::tiles {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Tile ids: the Hilbert curve of each zoom, the zooms one after the other.

uint64_t firstTileId(int z) {
  if (z < 0 || z > kMaxTileIdZoom + 1) throw std::invalid_argument("zoom " + std::to_string(z) + " is out of range");
  uint64_t acc = 0;
  for (int i = 0; i < z; ++i) acc += uint64_t{1} << (2 * i);
  return acc;
}

uint64_t tileId(int z, uint32_t x, uint32_t y) {
  if (z < 0 || z > kMaxTileIdZoom) throw std::invalid_argument("zoom " + std::to_string(z) + " is out of range");
  const uint64_t n = uint64_t{1} << z;
  if (x >= n || y >= n) {
    throw std::invalid_argument("tile " + std::to_string(z) + "/" + std::to_string(x) + "/" +
                                std::to_string(y) + " is outside its zoom");
  }
  uint64_t tx = x, ty = y, d = 0;
  for (uint64_t s = n / 2; s > 0; s /= 2) {
    const uint64_t rx = (tx & s) ? 1 : 0;
    const uint64_t ry = (ty & s) ? 1 : 0;
    d += s * s * ((3 * rx) ^ ry);
    if (ry == 0) {  // rotate the quadrant so that the curve continues
      if (rx == 1) {
        tx = n - 1 - tx;
        ty = n - 1 - ty;
      }
      std::swap(tx, ty);
    }
  }
  return firstTileId(z) + d;
}

TileKey tileKey(uint64_t id) {
  uint64_t first = 0;
  for (int z = 0; z <= kMaxTileIdZoom; ++z) {
    const uint64_t count = uint64_t{1} << (2 * z);
    if (id - first < count) {
      uint64_t t = id - first, x = 0, y = 0;
      for (uint64_t s = 1; s < (uint64_t{1} << z); s *= 2) {
        const uint64_t rx = 1 & (t / 2);
        const uint64_t ry = 1 & (t ^ rx);
        if (ry == 0) {
          if (rx == 1) {
            x = s - 1 - x;
            y = s - 1 - y;
          }
          std::swap(x, y);
        }
        x += s * rx;
        y += s * ry;
        t /= 4;
      }
      return TileKey{static_cast<uint8_t>(z), static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
    }
    first += count;
  }
  throw std::invalid_argument("tile id " + std::to_string(id) + " is beyond zoom " +
                              std::to_string(kMaxTileIdZoom));
}

namespace {

std::string keyName(uint64_t id) {
  const TileKey k = tileKey(id);
  return std::to_string(k.z) + "/" + std::to_string(k.x) + "/" + std::to_string(k.y);
}

bool endsWithNoCase(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    const char c = s[s.size() - suffix.size() + i];
    const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (l != suffix[i]) return false;
  }
  return true;
}

}  // namespace

Format formatOf(const std::string& path) {
  if (endsWithNoCase(path, ".pmtiles")) return Format::PMTiles;
  if (endsWithNoCase(path, ".mbtiles")) return Format::MBTiles;
  return Format::Folder;
}

bool mbtilesAvailable() noexcept {
#ifdef KZV_HAVE_SQLITE
  return true;
#else
  return false;
#endif
}

// ---------------------------------------------------------------------------
// TileJSON

namespace {

void checkZoom(int z, const char* what) {
  if (z < 0 || z > 30) throw std::invalid_argument(std::string(what) + " " + std::to_string(z) + " is outside 0..30");
}

void checkDegrees(double v, double limit, const char* what) {
  if (!std::isfinite(v) || v < -limit || v > limit) {
    throw std::invalid_argument(std::string(what) + " is not a number of degrees within +-" +
                                std::to_string(static_cast<int>(limit)));
  }
}

// Appends S as a JSON string: quotes, backslashes and control characters
// escaped, a byte that is not part of well-formed UTF-8 replaced by U+FFFD.
void jsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // The length of a well-formed sequence starting here, or 0.
    size_t len = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // Overlong forms, surrogates and code points above U+10FFFF.
      if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF)) {
        ok = false;
      }
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  out += '"';
}

void jsonNumber(std::string& out, double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void jsonStringArray(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    jsonString(out, v[i]);
  }
  out += ']';
}

void jsonLayers(std::string& out, const Metadata& m) {
  out += '[';
  for (size_t i = 0; i < m.vector_layers.size(); ++i) {
    const VectorLayer& l = m.vector_layers[i];
    if (i) out += ',';
    out += "{\"id\":";
    jsonString(out, l.id);
    if (!l.description.empty()) {
      out += ",\"description\":";
      jsonString(out, l.description);
    }
    out += ",\"fields\":{";
    for (size_t f = 0; f < l.fields.size(); ++f) {
      if (f) out += ',';
      jsonString(out, l.fields[f].first);
      out += ':';
      jsonString(out, l.fields[f].second);
    }
    out += "},\"minzoom\":" + std::to_string(l.minzoom) + ",\"maxzoom\":" + std::to_string(l.maxzoom) + "}";
  }
  out += ']';
}

}  // namespace

void validate(const Metadata& m) {
  checkDegrees(m.bounds[0], 180, "the west bound");
  checkDegrees(m.bounds[1], 90, "the south bound");
  checkDegrees(m.bounds[2], 180, "the east bound");
  checkDegrees(m.bounds[3], 90, "the north bound");
  if (m.bounds[1] > m.bounds[3]) throw std::invalid_argument("the south bound is above the north bound");
  checkDegrees(m.center[0], 180, "the center's longitude");
  checkDegrees(m.center[1], 90, "the center's latitude");
  if (!std::isfinite(m.center[2]) || m.center[2] != std::floor(m.center[2]) || m.center[2] < 0 || m.center[2] > 30) {
    throw std::invalid_argument("the center's zoom is not an integer in 0..30");
  }
  checkZoom(m.minzoom, "minzoom");
  checkZoom(m.maxzoom, "maxzoom");
  if (m.minzoom > m.maxzoom) throw std::invalid_argument("minzoom is above maxzoom");
  for (const VectorLayer& l : m.vector_layers) {
    checkZoom(l.minzoom, "a layer's minzoom");
    checkZoom(l.maxzoom, "a layer's maxzoom");
    if (l.minzoom > l.maxzoom) throw std::invalid_argument("layer '" + l.id + "': minzoom is above maxzoom");
  }
}

std::string toJson(const Metadata& m) {
  validate(m);
  std::string out = "{\"tilejson\":";
  jsonString(out, m.tilejson);
  out += ",\"name\":";
  jsonString(out, m.name);
  const std::pair<const char*, const std::string*> optional[] = {
      {"description", &m.description}, {"attribution", &m.attribution}, {"version", &m.version}};
  for (const auto& [key, value] : optional) {
    if (value->empty()) continue;
    out += ",\"";
    out += key;
    out += "\":";
    jsonString(out, *value);
  }
  if (!m.tiles.empty()) {
    out += ",\"tiles\":";
    jsonStringArray(out, m.tiles);
  }
  out += ",\"format\":";
  jsonString(out, m.format);
  out += ",\"bounds\":[";
  for (int i = 0; i < 4; ++i) {
    if (i) out += ',';
    jsonNumber(out, m.bounds[static_cast<size_t>(i)]);
  }
  out += "],\"center\":[";
  jsonNumber(out, m.center[0]);
  out += ',';
  jsonNumber(out, m.center[1]);
  out += ',' + std::to_string(static_cast<int>(m.center[2])) + "]";
  out += ",\"minzoom\":" + std::to_string(m.minzoom) + ",\"maxzoom\":" + std::to_string(m.maxzoom);
  out += ",\"vector_layers\":";
  jsonLayers(out, m);
  out += '}';
  return out;
}

std::string vectorLayersJson(const Metadata& m) {
  validate(m);
  std::string out;
  jsonLayers(out, m);
  return out;
}

// ---------------------------------------------------------------------------
// Files

namespace detail {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

void Fd::close(const std::string& what) {
  const int f = release();
  if (f >= 0 && ::close(f) != 0) throwErrno(what);
}

void throwErrno(const std::string& what) {
  const int e = errno;
  throw std::runtime_error(what + ": " + std::strerror(e));
}

void writeAll(int fd, std::span<const uint8_t> data, const std::string& what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(what);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
}

void preadAll(int fd, uint64_t offset, std::span<uint8_t> out, const std::string& what) {
  while (!out.empty()) {
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(what);
    }
    if (n == 0) throw std::runtime_error(what + ": unexpected end of file");
    out = out.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
}

namespace {
constexpr size_t kIoBuffer = 1 << 16;
}

void FdWriter::write(std::span<const uint8_t> data) {
  written_ += data.size();
  if (buf_.size() + data.size() > kIoBuffer) {
    flush();
    if (data.size() >= kIoBuffer) {
      writeAll(fd_, data, what_);
      return;
    }
  }
  buf_.insert(buf_.end(), data.begin(), data.end());
}

void FdWriter::flush() {
  if (buf_.empty()) return;
  writeAll(fd_, buf_, what_);
  buf_.clear();
}

void putVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

bool getVarint(std::span<const uint8_t> data, size_t& pos, uint64_t& v) noexcept {
  uint64_t r = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= data.size()) return false;
    const uint8_t b = data[pos++];
    if (shift == 63 && b > 1) return false;
    r |= uint64_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) {
      v = r;
      return true;
    }
  }
  return false;
}

namespace {

std::string systemTempDir() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

std::string parentOf(const std::string& path) {
  const fs::path p(path);
  const fs::path parent = p.parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// ".NAME.XXXXXX" beside PATH, the name shortened to stay within NAME_MAX.
std::string templateBeside(const std::string& path) {
  fs::path p(path);
  std::string base = p.filename().string();
  if (base.empty() || base == "." || base == "..") base = "tiles";
  if (base.size() > 200) base.resize(200);
  return (fs::path(parentOf(path)) / ("." + base + ".XXXXXX")).string();
}

mode_t currentUmask() {
  // Read it rather than set it: umask() would change it for every thread.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  }
  return 022;
}

}  // namespace

Fd anonymousTempFile(const std::string& dir) {
  const std::string d = dir.empty() ? systemTempDir() : dir;
#ifdef O_TMPFILE
  {
    Fd fd(::open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      throwErrno("cannot create a temporary file in '" + d + "'");
    }
  }
#endif
  std::string name = (fs::path(d) / ".kzvtiles.XXXXXX").string();
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) throwErrno("cannot create a temporary file in '" + d + "'");
  ::unlink(name.c_str());
  return fd;
}

std::string tempFileBeside(const std::string& path, Fd& fd) {
  std::string name = templateBeside(path);
  fd = Fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) throwErrno("cannot write beside '" + path + "'");
  return name;
}

std::string tempFolderBeside(const std::string& path) {
  std::string name = templateBeside(path);
  if (!::mkdtemp(name.data())) throwErrno("cannot write beside '" + path + "'");
  return name;
}

void publishMode(const std::string& path, bool folder) {
  const mode_t mode = (folder ? 0777 : 0666) & ~currentUmask();
  if (::chmod(path.c_str(), mode) != 0) throwErrno("cannot set the permissions of '" + path + "'");
}

// ---------------------------------------------------------------------------
// Folder: z/x/y.kzv and metadata.json

namespace {

class FolderSink : public Sink {
 public:
  explicit FolderSink(std::string root) : root_(std::move(root)) {}

  void put(uint64_t id, std::span<const uint8_t> tile) override {
    const TileKey k = tileKey(id);
    const std::string zdir = root_ + "/" + std::to_string(k.z);
    const std::string xdir = zdir + "/" + std::to_string(k.x);
    if (zdirs_.insert(k.z).second) makeDir(zdir);
    if (xdirs_.insert((uint64_t{k.z} << 32) | k.x).second) makeDir(xdir);
    writeFile(xdir + "/" + std::to_string(k.y) + ".kzv", tile);
  }

  void finish(const Metadata& metadata) override {
    Metadata m = metadata;
    if (m.tiles.empty()) m.tiles = {"{z}/{x}/{y}.kzv"};
    const std::string json = toJson(m) + "\n";
    writeFile(root_ + "/metadata.json",
              std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  }

 private:
  static void makeDir(const std::string& d) {
    if (::mkdir(d.c_str(), 0777) != 0) throwErrno("cannot create '" + d + "'");
  }
  static void writeFile(const std::string& path, std::span<const uint8_t> data) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) throwErrno("cannot create '" + path + "'");
    writeAll(fd.get(), data, "cannot write '" + path + "'");
    fd.close("cannot write '" + path + "'");
  }

  std::string root_;
  std::unordered_set<uint32_t> zdirs_;
  std::unordered_set<uint64_t> xdirs_;
};

// The whole of a regular file, its size checked before it is read.
std::vector<uint8_t> readWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throwErrno("cannot open '" + path + "'");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throwErrno("cannot read '" + path + "'");
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("'" + path + "' is not a file");
  std::vector<uint8_t> out(static_cast<size_t>(st.st_size));
  preadAll(fd.get(), 0, out, "cannot read '" + path + "'");
  return out;
}

// A folder or file name that is a number in canonical decimal, below LIMIT.
bool decimalName(const std::string& s, uint64_t limit, uint64_t& v) {
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && v < limit;
}

class FolderReader : public ArchiveReader {
 public:
  explicit FolderReader(std::string root) : root_(std::move(root)) {}
  Format format() const noexcept override { return Format::Folder; }

  std::optional<std::vector<uint8_t>> tile(int z, uint32_t x, uint32_t y) override {
    tileId(z, x, y);  // checks the range
    const std::string p = root_ + "/" + std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) + ".kzv";
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(p, ec))) return std::nullopt;
    return readWholeFile(p);
  }

  void forEach(const std::function<void(uint64_t, std::span<const uint8_t>)>& fn) override {
    std::vector<std::pair<uint64_t, std::string>> found;
    for (const auto& zd : fs::directory_iterator(root_)) {
      uint64_t z = 0;
      if (!zd.is_directory() || zd.is_symlink() ||
          !decimalName(zd.path().filename().string(), kMaxTileIdZoom + 1, z)) {
        continue;
      }
      for (const auto& xd : fs::directory_iterator(zd.path())) {
        uint64_t x = 0;
        if (!xd.is_directory() || xd.is_symlink() || !decimalName(xd.path().filename().string(), uint64_t{1} << z, x)) {
          continue;
        }
        for (const auto& yf : fs::directory_iterator(xd.path())) {
          const std::string name = yf.path().filename().string();
          uint64_t y = 0;
          if (!yf.is_regular_file() || yf.is_symlink() || name.size() < 5 || name.substr(name.size() - 4) != ".kzv" ||
              !decimalName(name.substr(0, name.size() - 4), uint64_t{1} << z, y)) {
            continue;
          }
          found.emplace_back(tileId(static_cast<int>(z), static_cast<uint32_t>(x), static_cast<uint32_t>(y)),
                             yf.path().string());
        }
      }
    }
    std::sort(found.begin(), found.end());
    for (const auto& [id, path] : found) {
      const std::vector<uint8_t> bytes = readWholeFile(path);
      fn(id, bytes);
    }
  }

  std::string metadataJson() override {
    const std::vector<uint8_t> b = readWholeFile(root_ + "/metadata.json");
    return std::string(b.begin(), b.end());
  }

 private:
  std::string root_;
};

}  // namespace

std::unique_ptr<Sink> makeFolderSink(const std::string& temp) { return std::make_unique<FolderSink>(temp); }

#ifndef KZV_HAVE_SQLITE
std::unique_ptr<Sink> makeMbtilesSink(const std::string&) {
  throw std::runtime_error("MBTiles needs SQLite, which this build of the library lacks");
}
std::unique_ptr<ArchiveReader> openMbtiles(const std::string&) {
  throw std::runtime_error("MBTiles needs SQLite, which this build of the library lacks");
}
#endif

}  // namespace detail

void writeMetadataJson(const std::string& path, const Metadata& m) {
  const std::string json = toJson(m) + "\n";
  detail::Fd fd;
  const std::string temp = detail::tempFileBeside(path, fd);
  try {
    detail::writeAll(fd.get(), std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()),
                     "cannot write '" + temp + "'");
    fd.close("cannot write '" + temp + "'");
    detail::publishMode(temp, false);
    if (std::rename(temp.c_str(), path.c_str()) != 0) detail::throwErrno("cannot rename '" + temp + "' to '" + path + "'");
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

std::unique_ptr<ArchiveReader> ArchiveReader::open(const std::string& path) {
  switch (formatOf(path)) {
    case Format::PMTiles: return detail::openPmtiles(path);
    case Format::MBTiles: return detail::openMbtiles(path);
    case Format::Folder: break;
  }
  std::error_code ec;
  if (!fs::is_directory(path, ec)) throw std::runtime_error("'" + path + "' is not a folder of tiles");
  return std::make_unique<detail::FolderReader>(path);
}

// ---------------------------------------------------------------------------
// Sorted runs

struct RunWriter::Impl {
  bool file = false;
  std::vector<uint8_t> mem;
  detail::Fd fd;
  std::unique_ptr<detail::FdWriter> out;
  bool any = false;
  uint64_t last = 0;
  uint64_t tiles = 0;
  uint64_t bytes = 0;
  std::vector<uint8_t> head;  // the varints of one record
};

RunWriter::RunWriter() : impl_(std::make_unique<Impl>()) {}
RunWriter::RunWriter(RunWriter&&) noexcept = default;
RunWriter& RunWriter::operator=(RunWriter&&) noexcept = default;
RunWriter::~RunWriter() = default;

RunWriter RunWriter::toFile(const std::string& temp_dir) {
  RunWriter w;
  w.impl_->file = true;
  w.impl_->fd = detail::anonymousTempFile(temp_dir);
  w.impl_->out = std::make_unique<detail::FdWriter>(w.impl_->fd.get(), "cannot write a sorted run");
  return w;
}

void RunWriter::add(uint64_t id, std::span<const uint8_t> tile) {
  Impl& w = *impl_;
  if (tile.empty()) throw std::invalid_argument("tile " + keyName(id) + " is empty");
  if (w.any && id <= w.last) {
    throw std::invalid_argument("tile " + keyName(id) + " comes after tile " + keyName(w.last) +
                                " in a sorted run");
  }
  w.head.clear();
  detail::putVarint(w.head, id);
  detail::putVarint(w.head, tile.size());
  if (w.file) {
    w.out->write(w.head);
    w.out->write(tile);
  } else {
    w.mem.insert(w.mem.end(), w.head.begin(), w.head.end());
    w.mem.insert(w.mem.end(), tile.begin(), tile.end());
  }
  w.any = true;
  w.last = id;
  ++w.tiles;
  w.bytes += w.head.size() + tile.size();
}

uint64_t RunWriter::tiles() const noexcept { return impl_->tiles; }
uint64_t RunWriter::bytes() const noexcept { return impl_->bytes; }
bool RunWriter::inFile() const noexcept { return impl_->file; }

std::vector<uint8_t> RunWriter::takeBytes() {
  if (impl_->file) throw std::logic_error("the run of this writer is in a file");
  std::vector<uint8_t> out = std::move(impl_->mem);
  *impl_ = Impl{};
  return out;
}

struct RunReader::Impl {
  std::string name = "sorted run";
  std::vector<uint8_t> owned;
  std::span<const uint8_t> window;  // the bytes at hand: all of them in memory, a buffer of a file
  size_t wpos = 0;
  uint64_t base = 0;                // position of the window in the run
  uint64_t size = 0;                // of the whole run
  detail::Fd fd;                    // a run in a file
  std::vector<uint8_t> buf;
  bool any = false;
  uint64_t last = 0;

  uint64_t pos() const noexcept { return base + wpos; }

  bool refill() {
    if (!fd) return false;
    const uint64_t at = pos();
    if (at >= size) return false;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - at, 1 << 16));
    buf.resize(n);
    detail::preadAll(fd.get(), at, buf, "cannot read " + name);
    window = buf;
    wpos = 0;
    base = at;
    return true;
  }

  bool byte(uint8_t& b) {
    if (wpos == window.size() && !refill()) return false;
    b = window[wpos++];
    return true;
  }

  [[noreturn]] void bad(uint64_t at, const std::string& what) const {
    throw std::runtime_error(name + ": " + what + " at byte " + std::to_string(at));
  }

  // A varint; false at a clean end of the run (before its first byte).
  bool varint(uint64_t& v, bool end_ok) {
    const uint64_t at = pos();
    uint64_t r = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = 0;
      if (!byte(b)) {
        if (shift == 0 && end_ok) return false;
        bad(at, "truncated record");
      }
      if (shift == 63 && b > 1) bad(at, "over-long number");
      r |= uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) {
        v = r;
        return true;
      }
    }
    bad(at, "over-long number");
  }

  void bytes(uint64_t n, std::vector<uint8_t>& out) {
    out.resize(static_cast<size_t>(n));
    size_t done = 0;
    while (done < n) {
      if (wpos == window.size() && !refill()) bad(pos(), "truncated tile");
      const size_t k = std::min(window.size() - wpos, static_cast<size_t>(n) - done);
      std::memcpy(out.data() + done, window.data() + wpos, k);
      wpos += k;
      done += k;
    }
  }
};

RunReader::RunReader(std::vector<uint8_t> bytes) : impl_(std::make_unique<Impl>()) {
  impl_->owned = std::move(bytes);
  impl_->window = impl_->owned;
  impl_->size = impl_->owned.size();
}

RunReader::RunReader(std::span<const uint8_t> bytes) : impl_(std::make_unique<Impl>()) {
  impl_->window = bytes;
  impl_->size = bytes.size();
}

RunReader RunReader::fromFile(const std::string& path) {
  RunReader r;
  r.impl_ = std::make_unique<Impl>();
  r.impl_->name = "sorted run '" + path + "'";
  r.impl_->fd = detail::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!r.impl_->fd) detail::throwErrno("cannot open '" + path + "'");
  struct stat st {};
  if (::fstat(r.impl_->fd.get(), &st) != 0) detail::throwErrno("cannot read '" + path + "'");
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("'" + path + "' is not a file");
  r.impl_->size = static_cast<uint64_t>(st.st_size);
  return r;
}

RunReader::RunReader(RunWriter&& run) : impl_(std::make_unique<Impl>()) {
  RunWriter::Impl& w = *run.impl_;
  if (w.file) {
    w.out->flush();
    impl_->size = w.out->written();
    impl_->fd = std::move(w.fd);
    impl_->name = "sorted run in a temporary file";
    w = RunWriter::Impl{};
  } else {
    impl_->owned = run.takeBytes();
    impl_->window = impl_->owned;
    impl_->size = impl_->owned.size();
  }
}

RunReader::RunReader(RunReader&&) noexcept = default;
RunReader& RunReader::operator=(RunReader&&) noexcept = default;
RunReader::~RunReader() = default;

bool RunReader::next(uint64_t& id, std::vector<uint8_t>& tile) {
  Impl& r = *impl_;
  const uint64_t at = r.pos();
  uint64_t i = 0, len = 0;
  if (!r.varint(i, true)) return false;
  r.varint(len, false);
  if (len == 0) r.bad(at, "empty tile");
  if (len > r.size - r.pos()) r.bad(at, "tile of " + std::to_string(len) + " bytes past the end");
  if (r.any && i <= r.last) r.bad(at, "tile ids do not ascend");
  if (i >= firstTileId(kMaxTileIdZoom + 1)) r.bad(at, "tile id out of range");
  r.bytes(len, tile);
  r.any = true;
  r.last = i;
  id = i;
  return true;
}

// ---------------------------------------------------------------------------
// The archive writer

namespace {

constexpr uint64_t kEntryOverhead = 64;  // bytes of bookkeeping per buffered tile
constexpr size_t kMergeFanIn = 64;       // runs merged at once (each holds a descriptor and a buffer)

uint64_t defaultMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return uint64_t{1} << 30;
  return static_cast<uint64_t>(pages) / 4 * static_cast<uint64_t>(page);
}

using Buffered = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;

void sortChecked(Buffered& b) {
  std::sort(b.begin(), b.end(), [](const auto& l, const auto& r) { return l.first < r.first; });
  for (size_t i = 1; i < b.size(); ++i) {
    if (b[i].first == b[i - 1].first) throw std::runtime_error("tile " + keyName(b[i].first) + " was added twice");
  }
}

// A source of tiles in ascending id: false at its end.
using Source = std::function<bool(uint64_t&, std::vector<uint8_t>&)>;

// Merges sorted sources into one stream in id order.
void mergeSources(std::vector<Source>& sources, const std::function<void(uint64_t, std::span<const uint8_t>)>& put) {
  std::vector<std::vector<uint8_t>> current(sources.size());
  using Head = std::pair<uint64_t, size_t>;
  std::priority_queue<Head, std::vector<Head>, std::greater<>> heap;
  for (size_t i = 0; i < sources.size(); ++i) {
    uint64_t id = 0;
    if (sources[i](id, current[i])) heap.emplace(id, i);
  }
  bool any = false;
  uint64_t last = 0;
  while (!heap.empty()) {
    const auto [id, i] = heap.top();
    heap.pop();
    if (any && id == last) throw std::runtime_error("tile " + keyName(id) + " was added twice");
    put(id, current[i]);
    any = true;
    last = id;
    uint64_t next = 0;
    if (sources[i](next, current[i])) heap.emplace(next, i);
  }
}

Source runSource(RunReader& r) {
  return [&r](uint64_t& id, std::vector<uint8_t>& tile) { return r.next(id, tile); };
}

bool isTileFolderOrEmpty(const std::string& path) {
  std::error_code ec;
  if (fs::exists(fs::path(path) / "metadata.json", ec)) return true;
  return fs::is_empty(path, ec) && !ec;
}

}  // namespace

struct ArchiveWriter::Impl {
  std::string out;
  bool force = false;
  uint64_t memory = 0;
  std::string temp_dir;
  Format format = Format::Folder;
  std::string temp;  // the file or folder beside OUT
  detail::Fd temp_fd;

  std::mutex mu;
  Buffered buffer;
  uint64_t buffered = 0;  // bytes of the buffered tiles, with their bookkeeping
  uint64_t held = 0;      // bytes of the runs kept in memory
  std::vector<RunReader> runs;
  std::atomic<uint64_t> tiles{0};
  std::atomic<uint64_t> spilled{0};
  enum class State { Open, Committed, Failed } state = State::Open;

  void removeTemp() noexcept {
    if (temp.empty()) return;
    temp_fd = detail::Fd();
    std::error_code ec;
    fs::remove_all(temp, ec);
    temp.clear();
  }

  void checkOpen() const {
    if (state == State::Committed) throw std::logic_error("the archive '" + out + "' is committed already");
    if (state == State::Failed) throw std::runtime_error("the archive '" + out + "' failed before");
  }

  // Writes the tiles in TAKEN to a run in a temporary file.
  RunReader spill(Buffered taken) {
    sortChecked(taken);
    RunWriter w = RunWriter::toFile(temp_dir);
    for (const auto& [id, bytes] : taken) w.add(id, bytes);
    spilled.fetch_add(1, std::memory_order_relaxed);
    return RunReader(std::move(w));
  }
  RunReader spillRun(const std::vector<uint8_t>& run) {
    RunWriter w = RunWriter::toFile(temp_dir);
    w.impl_->out->write(run);
    spilled.fetch_add(1, std::memory_order_relaxed);
    return RunReader(std::move(w));
  }

  // Spills the buffered tiles once the budget is spent; called with the
  // lock held, does the writing without it.
  void maybeSpill(std::unique_lock<std::mutex>& lock) {
    if (buffered + held <= memory) return;
    Buffered taken;
    taken.swap(buffer);
    buffered = 0;
    lock.unlock();
    try {
      RunReader r = spill(std::move(taken));
      lock.lock();
      pushRun(lock, std::move(r));
    } catch (...) {
      if (!lock.owns_lock()) lock.lock();
      state = State::Failed;
      throw;
    }
  }

  // Adds a run; once there are many, merges the oldest of them into one so
  // that the runs never hold more than a few hundred descriptors, however
  // small the memory bound. Called and returns with the lock held.
  void pushRun(std::unique_lock<std::mutex>& lock, RunReader r) {
    runs.push_back(std::move(r));
    while (runs.size() >= 2 * kMergeFanIn) {
      std::vector<RunReader> group(std::make_move_iterator(runs.begin()),
                                   std::make_move_iterator(runs.begin() + kMergeFanIn));
      runs.erase(runs.begin(), runs.begin() + kMergeFanIn);
      lock.unlock();
      try {
        std::vector<Source> sources;
        for (RunReader& g : group) sources.push_back(runSource(g));
        RunWriter w = RunWriter::toFile(temp_dir);
        mergeSources(sources, [&](uint64_t id, std::span<const uint8_t> t) { w.add(id, t); });
        group.clear();
        RunReader merged(std::move(w));
        lock.lock();
        runs.push_back(std::move(merged));
      } catch (...) {
        if (!lock.owns_lock()) lock.lock();
        state = State::Failed;
        throw;
      }
    }
  }

  void place();
};

ArchiveWriter::ArchiveWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ArchiveWriter::~ArchiveWriter() {
  if (impl_) impl_->removeTemp();
}

std::unique_ptr<ArchiveWriter> ArchiveWriter::create(const std::string& name, bool force, uint64_t memory,
                                                     const std::string& temp_dir) {
  if (name.empty()) throw std::runtime_error("no output name given");
  // "tiles/" names the folder "tiles": its temporary twin goes beside it.
  std::string out = name;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  auto impl = std::make_unique<Impl>();
  impl->out = out;
  impl->force = force;
  impl->memory = memory ? memory : defaultMemory();
  impl->format = formatOf(out);
  impl->temp_dir = temp_dir.empty() ? detail::parentOf(out) : temp_dir;
  if (impl->format == Format::MBTiles && !mbtilesAvailable()) {
    throw std::runtime_error("MBTiles needs SQLite, which this build of the library lacks");
  }
  struct stat st {};
  if (::lstat(out.c_str(), &st) == 0) {
    if (!force) throw std::runtime_error("'" + out + "' exists already (use --force to replace it)");
    const bool folder = S_ISDIR(st.st_mode);
    if (impl->format == Format::Folder ? (folder && !isTileFolderOrEmpty(out)) : folder) {
      throw std::runtime_error("'" + out + "' is a folder that is not a tile folder; it is not replaced");
    }
  }
  // A temporary folder of the caller's fails now, not at the first spill;
  // the folder of OUT is tried just below.
  if (!temp_dir.empty()) detail::anonymousTempFile(temp_dir);
  if (impl->format == Format::Folder) {
    impl->temp = detail::tempFolderBeside(out);
  } else {
    impl->temp = detail::tempFileBeside(out, impl->temp_fd);
  }
  return std::unique_ptr<ArchiveWriter>(new ArchiveWriter(std::move(impl)));
}

void ArchiveWriter::add(uint64_t id, std::vector<uint8_t> bytes) {
  Impl& a = *impl_;
  if (bytes.empty()) throw std::invalid_argument("tile " + keyName(id) + " is empty");
  tileKey(id);  // checks the range
  std::unique_lock lock(a.mu);
  a.checkOpen();
  a.buffered += bytes.size() + kEntryOverhead;
  a.buffer.emplace_back(id, std::move(bytes));
  a.tiles.fetch_add(1, std::memory_order_relaxed);
  a.maybeSpill(lock);
}

void ArchiveWriter::addRun(RunWriter&& run) {
  Impl& a = *impl_;
  if (!run.inFile()) {
    addRun(run.takeBytes());
    return;
  }
  const uint64_t n = run.tiles();
  RunReader r(std::move(run));
  std::unique_lock lock(a.mu);
  a.checkOpen();
  a.tiles.fetch_add(n, std::memory_order_relaxed);
  a.pushRun(lock, std::move(r));
}

void ArchiveWriter::addRun(std::vector<uint8_t> run) {
  Impl& a = *impl_;
  // Checked now, so that a bad run fails where it comes in; its tiles counted.
  uint64_t n = 0;
  {
    RunReader check{std::span<const uint8_t>(run)};
    uint64_t id = 0;
    std::vector<uint8_t> tile;
    while (check.next(id, tile)) ++n;
  }
  if (n == 0) return;
  std::unique_lock lock(a.mu);
  a.checkOpen();
  a.tiles.fetch_add(n, std::memory_order_relaxed);
  if (a.buffered + a.held + run.size() <= a.memory) {
    a.held += run.size();
    a.runs.emplace_back(std::move(run));
    return;
  }
  lock.unlock();
  RunReader r = a.spillRun(run);
  lock.lock();
  a.pushRun(lock, std::move(r));
}

void ArchiveWriter::addRunFile(const std::string& path) {
  Impl& a = *impl_;
  RunReader r = RunReader::fromFile(path);
  std::unique_lock lock(a.mu);
  a.checkOpen();
  a.pushRun(lock, std::move(r));
}

void ArchiveWriter::Impl::place() {
  const bool folder = format == Format::Folder;
  detail::publishMode(temp, folder);
  if (!force) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) throw std::runtime_error("'" + out + "' exists already (use --force to replace it)");
    if (errno != EINVAL && errno != ENOSYS) detail::throwErrno("cannot rename '" + temp + "' to '" + out + "'");
    // A file system without the flag: the check and the rename are apart.
    struct stat st {};
    if (::lstat(out.c_str(), &st) == 0) throw std::runtime_error("'" + out + "' exists already (use --force to replace it)");
    if (std::rename(temp.c_str(), out.c_str()) != 0) detail::throwErrno("cannot rename '" + temp + "' to '" + out + "'");
    return;
  }
  struct stat st {};
  if (::lstat(out.c_str(), &st) != 0 || (!S_ISDIR(st.st_mode) && !folder)) {
    // Nothing there, or a file replaced by a file: one atomic rename.
    if (std::rename(temp.c_str(), out.c_str()) != 0) detail::throwErrno("cannot rename '" + temp + "' to '" + out + "'");
    return;
  }
  // A folder replaced, or replacing: swap the two names at once, then remove
  // the old one, now under the temporary name.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, out.c_str(), RENAME_EXCHANGE) == 0) {
    std::error_code ec;
    fs::remove_all(temp, ec);
    return;
  }
  if (errno != EINVAL && errno != ENOSYS) detail::throwErrno("cannot rename '" + temp + "' to '" + out + "'");
  const std::string aside = detail::tempFolderBeside(out);
  ::rmdir(aside.c_str());
  if (std::rename(out.c_str(), aside.c_str()) != 0) detail::throwErrno("cannot move '" + out + "' aside");
  if (std::rename(temp.c_str(), out.c_str()) != 0) {
    std::rename(aside.c_str(), out.c_str());
    detail::throwErrno("cannot rename '" + temp + "' to '" + out + "'");
  }
  std::error_code ec;
  fs::remove_all(aside, ec);
}

void ArchiveWriter::commit(const Metadata& metadata) {
  Impl& a = *impl_;
  std::lock_guard lock(a.mu);
  a.checkOpen();
  try {
    validate(metadata);
    std::unique_ptr<detail::Sink> sink;
    switch (a.format) {
      case Format::Folder: sink = detail::makeFolderSink(a.temp); break;
      case Format::PMTiles: sink = detail::makePmtilesSink(a.temp_fd.get(), detail::parentOf(a.out), a.memory); break;
      case Format::MBTiles:
        a.temp_fd.close("cannot write '" + a.temp + "'");
        sink = detail::makeMbtilesSink(a.temp);
        break;
    }
    std::vector<RunReader> runs = std::move(a.runs);
    a.runs.clear();
    // Too many runs to hold open at once: merge them in groups first.
    while (runs.size() + 1 > kMergeFanIn) {
      std::vector<RunReader> next;
      for (size_t i = 0; i < runs.size(); i += kMergeFanIn) {
        std::vector<Source> group;
        for (size_t j = i; j < std::min(runs.size(), i + kMergeFanIn); ++j) group.push_back(runSource(runs[j]));
        RunWriter w = RunWriter::toFile(a.temp_dir);
        mergeSources(group, [&](uint64_t id, std::span<const uint8_t> t) { w.add(id, t); });
        next.emplace_back(std::move(w));
      }
      runs = std::move(next);
    }
    Buffered rest = std::move(a.buffer);
    a.buffer.clear();
    sortChecked(rest);
    std::vector<Source> sources;
    for (RunReader& r : runs) sources.push_back(runSource(r));
    size_t next_rest = 0;
    sources.push_back([&](uint64_t& id, std::vector<uint8_t>& tile) {
      if (next_rest == rest.size()) return false;
      id = rest[next_rest].first;
      tile = std::move(rest[next_rest].second);
      ++next_rest;
      return true;
    });
    uint64_t written = 0;
    mergeSources(sources, [&](uint64_t id, std::span<const uint8_t> t) {
      sink->put(id, t);
      ++written;
    });
    runs.clear();
    sink->finish(metadata);
    sink.reset();
    if (a.temp_fd) a.temp_fd.close("cannot write '" + a.temp + "'");
    a.place();
    a.temp.clear();
    a.tiles.store(written);
    a.state = Impl::State::Committed;
  } catch (...) {
    a.removeTemp();
    a.state = Impl::State::Failed;
    throw;
  }
}

Format ArchiveWriter::format() const noexcept { return impl_->format; }
const std::string& ArchiveWriter::path() const noexcept { return impl_->out; }
uint64_t ArchiveWriter::tiles() const noexcept { return impl_->tiles.load(std::memory_order_relaxed); }
uint64_t ArchiveWriter::spilledRuns() const noexcept { return impl_->spilled.load(std::memory_order_relaxed); }

}  // namespace kzv::tiles
