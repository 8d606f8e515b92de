// kzvmbtiles.cpp - MBTiles 1.3 through SQLite: the tables metadata(name,
// value) and tiles(zoom_level, tile_column, tile_row, tile_data), rows
// counted from the south (TMS: tile_row = 2^z - 1 - y), tiles inserted in
// tile id order.
#include "kzvarchivesink.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

namespace kzv::tiles::detail {

namespace {

struct DbCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

[[noreturn]] void fail(sqlite3* db, const std::string& path) {
  throw std::runtime_error("MBTiles '" + path + "': " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

Db openDb(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) fail(db.get(), path);
  return db;
}

void exec(sqlite3* db, const std::string& path, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db, path);
}

Stmt prepare(sqlite3* db, const std::string& path, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(db, path);
  return Stmt(s);
}

std::string number(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

class MbtilesSink : public Sink {
 public:
  explicit MbtilesSink(std::string path) : path_(std::move(path)) {
    db_ = openDb(path_, SQLITE_OPEN_READWRITE);
    // A file of our own that nobody reads until it is renamed: no journal.
    exec(db_.get(), path_,
         "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE;"
         "PRAGMA application_id=0x4d504258;"  // "MPBX", the number assigned to MBTiles
         "CREATE TABLE metadata (name text, value text);"
         "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);"
         "BEGIN;");
    insert_ = prepare(db_.get(), path_, "INSERT INTO tiles VALUES (?1, ?2, ?3, ?4)");
  }

  void put(uint64_t id, std::span<const uint8_t> tile) override {
    const TileKey k = tileKey(id);
    const int64_t row = (int64_t{1} << k.z) - 1 - int64_t{k.y};
    sqlite3_stmt* s = insert_.get();
    sqlite3_bind_int64(s, 1, k.z);
    sqlite3_bind_int64(s, 2, k.x);
    sqlite3_bind_int64(s, 3, row);
    if (sqlite3_bind_blob64(s, 4, tile.data(), tile.size(), SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_step(s) != SQLITE_DONE) {
      fail(db_.get(), path_);
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }

  void finish(const Metadata& m) override {
    validate(m);
    std::vector<std::pair<std::string, std::string>> rows = {
        {"name", m.name},
        {"format", m.format},
        {"bounds", number(m.bounds[0]) + "," + number(m.bounds[1]) + "," + number(m.bounds[2]) + "," +
                       number(m.bounds[3])},
        {"center", number(m.center[0]) + "," + number(m.center[1]) + "," +
                       std::to_string(static_cast<int>(m.center[2]))},
        {"minzoom", std::to_string(m.minzoom)},
        {"maxzoom", std::to_string(m.maxzoom)},
        {"type", "overlay"},
        {"json", "{\"vector_layers\":" + vectorLayersJson(m) + "}"},
    };
    if (!m.description.empty()) rows.emplace_back("description", m.description);
    if (!m.attribution.empty()) rows.emplace_back("attribution", m.attribution);
    if (!m.version.empty()) rows.emplace_back("version", m.version);
    Stmt meta = prepare(db_.get(), path_, "INSERT INTO metadata VALUES (?1, ?2)");
    for (const auto& [name, value] : rows) {
      sqlite3_bind_text(meta.get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
      sqlite3_bind_text(meta.get(), 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
      if (sqlite3_step(meta.get()) != SQLITE_DONE) fail(db_.get(), path_);
      sqlite3_reset(meta.get());
    }
    meta.reset();
    insert_.reset();
    exec(db_.get(), path_,
         "CREATE UNIQUE INDEX name ON metadata (name);"
         "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row);"
         "COMMIT;");
    sqlite3* raw = db_.release();
    if (sqlite3_close(raw) != SQLITE_OK) {
      const std::string msg = sqlite3_errmsg(raw);
      sqlite3_close_v2(raw);
      throw std::runtime_error("MBTiles '" + path_ + "': " + msg);
    }
  }

 private:
  std::string path_;
  Db db_;
  Stmt insert_;
};

class MbtilesReader : public ArchiveReader {
 public:
  explicit MbtilesReader(std::string path) : path_(std::move(path)) {
    db_ = openDb(path_, SQLITE_OPEN_READONLY);
    get_ = prepare(db_.get(), path_,
                   "SELECT tile_data FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3");
  }

  Format format() const noexcept override { return Format::MBTiles; }

  std::optional<std::vector<uint8_t>> tile(int z, uint32_t x, uint32_t y) override {
    tileId(z, x, y);  // checks the range
    sqlite3_stmt* s = get_.get();
    sqlite3_bind_int64(s, 1, z);
    sqlite3_bind_int64(s, 2, x);
    sqlite3_bind_int64(s, 3, (int64_t{1} << z) - 1 - int64_t{y});
    std::optional<std::vector<uint8_t>> out;
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      out = blob(s, 0);
    } else if (rc != SQLITE_DONE) {
      sqlite3_reset(s);
      fail(db_.get(), path_);
    }
    sqlite3_reset(s);
    return out;
  }

  void forEach(const std::function<void(uint64_t, std::span<const uint8_t>)>& fn) override {
    std::vector<std::pair<uint64_t, int64_t>> ids;  // tile id, rowid
    {
      Stmt s = prepare(db_.get(), path_, "SELECT zoom_level, tile_column, tile_row, rowid FROM tiles");
      int rc = 0;
      while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        const int64_t z = sqlite3_column_int64(s.get(), 0);
        const int64_t x = sqlite3_column_int64(s.get(), 1);
        const int64_t row = sqlite3_column_int64(s.get(), 2);
        if (z < 0 || z > kMaxTileIdZoom || x < 0 || row < 0 || x >= (int64_t{1} << z) || row >= (int64_t{1} << z)) {
          throw std::runtime_error("MBTiles '" + path_ + "': a tile outside its zoom");
        }
        const int64_t y = (int64_t{1} << z) - 1 - row;
        ids.emplace_back(tileId(static_cast<int>(z), static_cast<uint32_t>(x), static_cast<uint32_t>(y)),
                         sqlite3_column_int64(s.get(), 3));
      }
      if (rc != SQLITE_DONE) fail(db_.get(), path_);
    }
    std::sort(ids.begin(), ids.end());
    Stmt s = prepare(db_.get(), path_, "SELECT tile_data FROM tiles WHERE rowid = ?1");
    for (const auto& [id, rowid] : ids) {
      sqlite3_bind_int64(s.get(), 1, rowid);
      if (sqlite3_step(s.get()) != SQLITE_ROW) fail(db_.get(), path_);
      const std::vector<uint8_t> b = blob(s.get(), 0);
      sqlite3_reset(s.get());
      fn(id, b);
    }
  }

  // The metadata rows as one JSON object {name: value}, by name.
  std::string metadataJson() override {
    Stmt s = prepare(db_.get(), path_, "SELECT name, value FROM metadata ORDER BY name");
    std::string out = "{";
    int rc = 0;
    bool first = true;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      if (!first) out += ',';
      first = false;
      for (int c = 0; c < 2; ++c) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), c));
        out += '"';
        for (const char* p = t ? t : ""; *p; ++p) {
          const auto ch = static_cast<unsigned char>(*p);
          if (ch == '"' || ch == '\\') {
            out += '\\';
            out += *p;
          } else if (ch < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
          } else {
            out += *p;
          }
        }
        out += '"';
        if (c == 0) out += ':';
      }
    }
    if (rc != SQLITE_DONE) fail(db_.get(), path_);
    return out + "}";
  }

 private:
  static std::vector<uint8_t> blob(sqlite3_stmt* s, int col) {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, col));
    const int n = sqlite3_column_bytes(s, col);
    return p && n > 0 ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{};
  }

  std::string path_;
  Db db_;
  Stmt get_;
};

}  // namespace

std::unique_ptr<Sink> makeMbtilesSink(const std::string& temp) { return std::make_unique<MbtilesSink>(temp); }

std::unique_ptr<ArchiveReader> openMbtiles(const std::string& path) {
  return std::make_unique<MbtilesReader>(path);
}

}  // namespace kzv::tiles::detail
