// Tile ids, sorted runs and the three archive formats, read back.
#include "kzvarchive.hpp"
#include "kzvpmtiles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace kzv::tiles;

namespace {

using Bytes = std::vector<uint8_t>;
using Tiles = std::map<uint64_t, Bytes>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch folder of its own for each test.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("KZV_TEST_TMPDIR");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fs::path(base ? base : fs::temp_directory_path().string()) / ("archive." + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::set<std::string> listing() const {
    std::set<std::string> s;
    for (const auto& e : fs::directory_iterator(dir_)) s.insert(e.path().filename().string());
    return s;
  }
  fs::path dir_;
};

Metadata sampleMetadata() {
  Metadata m;
  m.name = "coverage";
  m.description = "a \"test\" set\n";
  m.bounds = {-10.5, -20.25, 30, 40.125};
  m.center = {5.5, 10, 3};
  m.minzoom = 0;
  m.maxzoom = 8;
  m.vector_layers = {{"parcels", "", {{"id", "Number"}, {"name", "String"}}, 0, 8}};
  return m;
}

// A few hundred tiles over zooms 0..8, some with equal contents.
Tiles randomTiles(unsigned seed, size_t count) {
  std::mt19937_64 rng(seed);
  Tiles t;
  while (t.size() < count) {
    const int z = static_cast<int>(rng() % 9);
    const uint32_t n = uint32_t{1} << z;
    const uint64_t id = tileId(z, static_cast<uint32_t>(rng() % n), static_cast<uint32_t>(rng() % n));
    Bytes b(1 + rng() % 300);
    if (rng() % 4 == 0) {
      b = bytesOf("same tile");
    } else {
      for (auto& c : b) c = static_cast<uint8_t>(rng());
    }
    t[id] = b;
  }
  return t;
}

// Writes TILES to OUT, added in a shuffled order from THREADS threads;
// returns the number of runs that went to temporary files.
uint64_t writeArchive(const std::string& out, const Tiles& tiles, uint64_t memory, unsigned seed, unsigned threads = 1,
                  bool force = false) {
  std::vector<std::pair<uint64_t, Bytes>> order(tiles.begin(), tiles.end());
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  auto w = ArchiveWriter::create(out, force, memory, {});
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (size_t i = t; i < order.size(); i += threads) w->add(order[i].first, order[i].second);
    });
  }
  for (auto& th : pool) th.join();
  w->commit(sampleMetadata());
  EXPECT_EQ(w->tiles(), tiles.size());
  return w->spilledRuns();
}

Tiles readAll(const std::string& path) {
  Tiles t;
  auto r = ArchiveReader::open(path);
  uint64_t last = 0;
  bool first = true;
  r->forEach([&](uint64_t id, std::span<const uint8_t> b) {
    EXPECT_TRUE(first || id > last) << "ids out of order";
    first = false;
    last = id;
    t[id] = Bytes(b.begin(), b.end());
  });
  return t;
}

std::vector<std::string> archiveNames() {
  std::vector<std::string> v = {"out", "out.pmtiles"};
  if (mbtilesAvailable()) v.push_back("out.mbtiles");
  return v;
}

std::set<std::string> nameSet() {
  const std::vector<std::string> v = archiveNames();
  return std::set<std::string>(v.begin(), v.end());
}

// ---------------------------------------------------------------------------

TEST(TileId, KnownIds) {
  struct Case {
    int z;
    uint32_t x, y;
    uint64_t id;
  };
  const Case cases[] = {{0, 0, 0, 0},  {1, 0, 0, 1},  {1, 0, 1, 2},         {1, 1, 1, 3},
                        {1, 1, 0, 4},  {2, 0, 0, 5},  {8, 40, 87, 36052},   {12, 3423, 1763, 19078479}};
  for (const Case& c : cases) {
    EXPECT_EQ(tileId(c.z, c.x, c.y), c.id) << c.z << "/" << c.x << "/" << c.y;
    EXPECT_EQ(tileKey(c.id), (TileKey{static_cast<uint8_t>(c.z), c.x, c.y})) << c.id;
  }
}

// Every tile of zooms 0..6: the ids of a zoom fill its range exactly, the
// inverse gives the tile back, and consecutive ids are neighbouring tiles
// (the curve is a Hilbert curve: it never jumps).
TEST(TileId, AllTilesOfLowZooms) {
  for (int z = 0; z <= 6; ++z) {
    const uint32_t n = uint32_t{1} << z;
    std::vector<TileKey> byId(size_t{n} * n);
    for (uint32_t x = 0; x < n; ++x) {
      for (uint32_t y = 0; y < n; ++y) {
        const uint64_t id = tileId(z, x, y);
        ASSERT_GE(id, firstTileId(z));
        ASSERT_LT(id, firstTileId(z + 1));
        ASSERT_EQ(tileKey(id), (TileKey{static_cast<uint8_t>(z), x, y}));
        byId[id - firstTileId(z)] = TileKey{static_cast<uint8_t>(z), x, y};
      }
    }
    for (size_t i = 1; i < byId.size(); ++i) {
      const int64_t dx = int64_t{byId[i].x} - byId[i - 1].x, dy = int64_t{byId[i].y} - byId[i - 1].y;
      ASSERT_EQ(std::abs(dx) + std::abs(dy), 1) << "zoom " << z << " step " << i;
    }
  }
}

TEST(TileId, EdgesOfDeepZooms) {
  for (const int z : {22, 31}) {
    const uint32_t m = static_cast<uint32_t>((uint64_t{1} << z) - 1);
    for (const auto& [x, y] : std::vector<std::pair<uint32_t, uint32_t>>{
             {0, 0}, {m, 0}, {0, m}, {m, m}, {m / 2, m / 2 + 1}, {m / 2 + 1, m / 2}}) {
      const uint64_t id = tileId(z, x, y);
      EXPECT_GE(id, firstTileId(z));
      EXPECT_LT(id, firstTileId(z + 1));
      EXPECT_EQ(tileKey(id), (TileKey{static_cast<uint8_t>(z), x, y}));
    }
    // The curve of a zoom starts in the north-west corner and ends in the north-east.
    EXPECT_EQ(tileId(z, 0, 0), firstTileId(z));
    EXPECT_EQ(tileId(z, m, 0), firstTileId(z + 1) - 1);
  }
  EXPECT_THROW(tileId(22, 1u << 22, 0), std::invalid_argument);
  EXPECT_THROW(tileId(3, 0, 8), std::invalid_argument);
  EXPECT_THROW(tileId(32, 0, 0), std::invalid_argument);
  EXPECT_THROW(tileId(-1, 0, 0), std::invalid_argument);
  EXPECT_THROW(tileKey(firstTileId(32)), std::invalid_argument);
}

TEST(Format, OfPath) {
  const std::pair<const char*, Format> cases[] = {
      {"a.pmtiles", Format::PMTiles}, {"dir/B.PMTiles", Format::PMTiles}, {"x.mbtiles", Format::MBTiles},
      {"out", Format::Folder},        {"pmtiles", Format::Folder},        {"a.pmtiles/", Format::Folder},
      {"a.mbtiles.d", Format::Folder}};
  for (const auto& [p, f] : cases) EXPECT_EQ(formatOf(p), f) << p;
}

// ---------------------------------------------------------------------------

TEST(Metadata, TileJsonExact) {
  Metadata m = sampleMetadata();
  m.name = "caf\xc3\xa9 \\ \x01 \xff";  // a backslash, a control character, a byte that is not UTF-8
  m.vector_layers.push_back({"roads", "main roads", {}, 2, 5});
  EXPECT_EQ(toJson(m),
            "{\"tilejson\":\"3.0.0\",\"name\":\"caf\xc3\xa9 \\\\ \\u0001 \\ufffd\","
            "\"description\":\"a \\\"test\\\" set\\n\",\"format\":\"kzv\","
            "\"bounds\":[-10.5,-20.25,30,40.125],\"center\":[5.5,10,3],\"minzoom\":0,\"maxzoom\":8,"
            "\"vector_layers\":[{\"id\":\"parcels\",\"fields\":{\"id\":\"Number\",\"name\":\"String\"},"
            "\"minzoom\":0,\"maxzoom\":8},{\"id\":\"roads\",\"description\":\"main roads\",\"fields\":{},"
            "\"minzoom\":2,\"maxzoom\":5}]}");
}

TEST(Metadata, RefusesBadValues) {
  const std::function<void(Metadata&)> cases[] = {
      [](Metadata& m) { m.bounds[0] = -181; },
      [](Metadata& m) { m.bounds[3] = std::nan(""); },
      [](Metadata& m) { m.bounds[1] = 50; },  // south above north
      [](Metadata& m) { m.center[1] = 91; },
      [](Metadata& m) { m.center[2] = 2.5; },
      [](Metadata& m) { m.minzoom = 9; },
      [](Metadata& m) { m.maxzoom = 31; },
      [](Metadata& m) { m.vector_layers[0].minzoom = -1; },
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Metadata m = sampleMetadata();
    cases[i](m);
    EXPECT_THROW(toJson(m), std::invalid_argument) << "case " << i;
  }
}

// ---------------------------------------------------------------------------

TEST(Run, DocumentedBytes) {
  RunWriter w;
  w.add(5, bytesOf("ab"));
  w.add(300, bytesOf("c"));
  EXPECT_EQ(w.takeBytes(), (Bytes{5, 2, 'a', 'b', 0xAC, 0x02, 1, 'c'}));
}

TEST(Run, MemoryAndFileReadBack) {
  const Tiles tiles = randomTiles(1, 200);
  for (const bool file : {false, true}) {
    RunWriter w = file ? RunWriter::toFile({}) : RunWriter();
    for (const auto& [id, b] : tiles) w.add(id, b);
    EXPECT_EQ(w.inFile(), file);
    EXPECT_EQ(w.tiles(), tiles.size());
    RunReader r(std::move(w));
    Tiles back;
    uint64_t id = 0;
    Bytes b;
    while (r.next(id, b)) back[id] = b;
    EXPECT_EQ(back, tiles) << (file ? "file" : "memory");
  }
  RunWriter w;
  w.add(7, bytesOf("x"));
  EXPECT_THROW(w.add(7, bytesOf("y")), std::invalid_argument);
  EXPECT_THROW(w.add(8, Bytes{}), std::invalid_argument);
}

TEST(Run, RefusesMalformedRuns) {
  const std::pair<const char*, Bytes> cases[] = {
      {"truncated length", {5}},
      {"truncated tile", {5, 3, 'a'}},
      {"empty tile", {5, 0}},
      {"ids not ascending", {5, 1, 'a', 5, 1, 'b'}},
      {"ids descending", {6, 1, 'a', 5, 1, 'b'}},
      {"over-long varint", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 1, 'a'}},
      {"length past the end", {5, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}},
  };
  for (const auto& [what, bytes] : cases) {
    RunReader r{Bytes(bytes)};
    uint64_t id = 0;
    Bytes b;
    EXPECT_THROW(while (r.next(id, b)) {}, std::runtime_error) << what;
  }
}

// ---------------------------------------------------------------------------

class Archive : public Scratch {};

// Tiles added in random order from several threads, with a memory bound so
// small that they spill, read back tile for tile in every format.
TEST_F(Archive, ReadsBackInEveryFormat) {
  const Tiles tiles = randomTiles(2, 300);
  for (const std::string& name : archiveNames()) {
    EXPECT_GT(writeArchive(path(name), tiles, 2000, 3, 4), 10u);
    EXPECT_EQ(readAll(path(name)), tiles) << name;
    auto r = ArchiveReader::open(path(name));
    for (const auto& [id, b] : tiles) {
      const TileKey k = tileKey(id);
      ASSERT_EQ(r->tile(k.z, k.x, k.y), b) << name << " " << int{k.z} << "/" << k.x << "/" << k.y;
    }
    const TileKey absent = tileKey(firstTileId(9) + 17);  // zoom 9: none written
    EXPECT_FALSE(r->tile(absent.z, absent.x, absent.y)) << name;
  }
  EXPECT_EQ(listing(), nameSet());
}

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A memory bound below one tile spills every tile, yet the runs are merged
// as they pile up so that they never hold a descriptor each.
TEST_F(Archive, SpillsHoldFewDescriptors) {
  const Tiles tiles = randomTiles(12, 1500);
  const size_t before = openDescriptors();
  auto w = ArchiveWriter::create(path("s.pmtiles"), false, 1, {});
  for (const auto& [id, b] : tiles) w->add(id, b);
  EXPECT_EQ(w->spilledRuns(), tiles.size());
  EXPECT_LT(openDescriptors(), before + 200);
  w->commit(sampleMetadata());
  EXPECT_EQ(readAll(path("s.pmtiles")), tiles);
}

TEST_F(Archive, FolderLayout) {
  Tiles tiles;
  tiles[tileId(0, 0, 0)] = bytesOf("zero");
  tiles[tileId(3, 5, 2)] = bytesOf("three");
  writeArchive(path("out"), tiles, 0, 1);
  EXPECT_EQ(readFile(dir_ / "out/0/0/0.kzv"), "zero");
  EXPECT_EQ(readFile(dir_ / "out/3/5/2.kzv"), "three");
  Metadata m = sampleMetadata();
  m.tiles = {"{z}/{x}/{y}.kzv"};
  EXPECT_EQ(readFile(dir_ / "out/metadata.json"), toJson(m) + "\n");
  // The permissions of a new folder, not those of a temporary one.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(path("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
  // A name ending in a slash is the same folder.
  writeArchive(path("slash") + "/", tiles, 0, 1);
  EXPECT_EQ(readAll(path("slash")), tiles);
  EXPECT_EQ(listing(), (std::set<std::string>{"out", "slash"}));
}

// The bytes of a file, or of every file of a folder with its name.
std::string contentsOf(const fs::path& p) {
  if (!fs::is_directory(p)) return readFile(p);
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(p)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), p).string()] = readFile(e.path());
  }
  std::string all;
  for (const auto& [name, bytes] : files) all += name + "\n" + std::to_string(bytes.size()) + "\n" + bytes;
  return all;
}

// The same bytes whatever the order of the tiles, the memory bound, the
// threads and the way the tiles arrive (one by one or in sorted runs).
TEST_F(Archive, BytesAreDeterministic) {
  const Tiles tiles = randomTiles(4, 400);
  struct Case {
    uint64_t memory;
    unsigned seed;
    unsigned threads;
    bool runs;
  };
  const Case cases[] = {{0, 1, 1, false}, {1, 2, 1, false}, {5000, 3, 4, false}, {0, 4, 3, true}, {3000, 5, 2, true}};
  for (const std::string& name : archiveNames()) {
    std::string first;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const std::string out = path(std::to_string(i) + name);
      if (!c.runs) {
        writeArchive(out, tiles, c.memory, c.seed, c.threads);
      } else {
        // Three sorted runs of interleaved ids: in memory, in a file, and as
        // bytes or a named file; the rest tile by tile.
        auto w = ArchiveWriter::create(out, false, c.memory, {});
        std::array<RunWriter, 3> rw = {RunWriter(), RunWriter::toFile(dir_.string()), RunWriter()};
        size_t k = 0;
        for (const auto& [id, b] : tiles) {
          if (k % 4 < 3) {
            rw[k % 4].add(id, b);
          } else {
            w->add(id, b);
          }
          ++k;
        }
        Bytes asBytes = rw[2].takeBytes();
        w->addRun(std::move(rw[0]));
        w->addRun(std::move(rw[1]));
        if (c.memory == 0) {
          w->addRun(std::move(asBytes));
        } else {
          std::ofstream(path("run.bin"), std::ios::binary)
              .write(reinterpret_cast<const char*>(asBytes.data()), static_cast<std::streamsize>(asBytes.size()));
          w->addRunFile(path("run.bin"));
        }
        w->commit(sampleMetadata());
      }
      const std::string bytes = contentsOf(out);
      if (i == 0) {
        first = bytes;
      } else {
        EXPECT_EQ(bytes, first) << name << " case " << i;
      }
      EXPECT_EQ(readAll(out), tiles) << name << " case " << i;
    }
  }
}

TEST_F(Archive, PmtilesHeaderAndMetadata) {
  const Tiles tiles = randomTiles(5, 50);
  writeArchive(path("a.pmtiles"), tiles, 0, 1);
  pmtiles::Reader r(path("a.pmtiles"));
  const pmtiles::Header& h = r.header();
  EXPECT_EQ(readFile(dir_ / "a.pmtiles").substr(0, 8), std::string("PMTiles\x03", 8));
  EXPECT_TRUE(h.clustered);
  EXPECT_EQ(h.internal_compression, pmtiles::Compression::Gzip);
  EXPECT_EQ(h.tile_compression, pmtiles::Compression::None);
  EXPECT_EQ(h.tile_type, 0);
  EXPECT_EQ(h.min_zoom, 0);
  EXPECT_EQ(h.max_zoom, 8);
  EXPECT_EQ(h.min_lon_e7, -105000000);
  EXPECT_EQ(h.min_lat_e7, -202500000);
  EXPECT_EQ(h.max_lon_e7, 300000000);
  EXPECT_EQ(h.max_lat_e7, 401250000);
  EXPECT_EQ(h.center_zoom, 3);
  EXPECT_EQ(h.center_lon_e7, 55000000);
  EXPECT_EQ(h.center_lat_e7, 100000000);
  EXPECT_EQ(h.root_offset, pmtiles::kHeaderSize);
  EXPECT_EQ(h.metadata_offset, h.root_offset + h.root_length);
  EXPECT_EQ(h.leaf_length, 0u);
  EXPECT_EQ(h.data_offset + h.data_length, fs::file_size(dir_ / "a.pmtiles"));
  EXPECT_EQ(h.addressed_tiles, tiles.size());
  EXPECT_EQ(r.metadata(), toJson(sampleMetadata()));
  EXPECT_EQ(pmtiles::decodeHeader(pmtiles::encodeHeader(h)), h);
  // Clustered: the offsets of the first occurrences of contents ascend without gaps.
  uint64_t next = 0;
  for (const pmtiles::Entry& e : r.tileEntries()) {
    if (e.offset == next) next += e.length;
    EXPECT_LE(e.offset + e.length, next);
  }
  EXPECT_EQ(next, h.data_length);
}

TEST_F(Archive, PmtilesReaderRefusesDamage) {
  writeArchive(path("a.pmtiles"), randomTiles(11, 30), 0, 1);
  const std::string good = readFile(dir_ / "a.pmtiles");
  auto with = [&](size_t at, std::string bytes) { return good.substr(0, at) + bytes + good.substr(at + bytes.size()); };
  const std::pair<const char*, std::string> cases[] = {
      {"truncated header", good.substr(0, 100)},
      {"truncated tile data", good.substr(0, good.size() - 1)},
      {"magic", with(0, "PMTilez")},
      {"version", with(7, "\x02")},
      {"root beyond the end", with(16, std::string("\xff\xff\xff\xff\x00\x00\x00\x00", 8))},
      {"root not gzip", with(static_cast<size_t>(pmtiles::kHeaderSize), "garbage")},
      {"internal compression", with(97, "\x04")},
  };
  for (const auto& [what, bytes] : cases) {
    std::ofstream(path("bad.pmtiles"), std::ios::binary) << bytes;
    EXPECT_THROW(pmtiles::Reader{path("bad.pmtiles")}, std::runtime_error) << what;
  }
}

// Enough tiles that the root cannot hold them: leaf directories, every
// tile still found.
TEST_F(Archive, PmtilesLeafDirectories) {
  Tiles tiles;
  std::mt19937 rng(6);
  for (uint64_t id = 100; tiles.size() < 40000; id += 1 + rng() % 3) {
    Bytes b(1 + rng() % 200);
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    tiles[id] = b;
  }
  writeArchive(path("big.pmtiles"), tiles, 1 << 20, 7);  // most entries go to a temporary file
  writeArchive(path("big2.pmtiles"), tiles, 0, 8);       // all of them stay in memory
  EXPECT_EQ(readFile(dir_ / "big.pmtiles"), readFile(dir_ / "big2.pmtiles"));
  pmtiles::Reader r(path("big.pmtiles"));
  EXPECT_GT(r.header().leaf_length, 0u);
  EXPECT_LE(r.header().root_length, pmtiles::kMaxRootBytes);
  ASSERT_GT(r.root().size(), 1u);
  size_t leafEntries = 0;
  for (const pmtiles::Entry& e : r.root()) {
    EXPECT_EQ(e.run_length, 0u);
    const std::vector<pmtiles::Entry> leaf = r.leaf(e);
    EXPECT_EQ(leaf.front().tile_id, e.tile_id);
    leafEntries += leaf.size();
  }
  EXPECT_EQ(leafEntries, tiles.size());
  EXPECT_EQ(readAll(path("big.pmtiles")), tiles);
  for (const auto& [id, b] : tiles) ASSERT_EQ(r.tile(id), b) << id;  // looked up through the leaves
  for (const uint64_t id : {uint64_t{100}, tiles.rbegin()->first, uint64_t{99}, tiles.rbegin()->first + 1}) {
    EXPECT_EQ(r.tile(id), tiles.count(id) ? std::optional(tiles.at(id)) : std::nullopt) << id;
  }
}

TEST(Pmtiles, DirectoriesSplitIntoLeaves) {
  std::vector<pmtiles::Entry> entries;
  std::mt19937 rng(10);
  uint64_t id = 0, offset = 0;
  for (int i = 0; i < 1000; ++i) {
    const auto len = static_cast<uint32_t>(1 + rng() % 5000);
    entries.push_back({id, offset, len, 1 + static_cast<uint32_t>(rng() % 3)});
    id += entries.back().run_length + rng() % 4;
    offset += len;
  }
  ASSERT_GT(pmtiles::gzip(pmtiles::encodeDirectory(entries)).size(), 200u);
  const pmtiles::Directories d = pmtiles::buildDirectories(entries, 200, 100);
  const std::vector<pmtiles::Entry> root = pmtiles::decodeDirectory(pmtiles::gunzip(d.root, 1 << 20));
  EXPECT_LE(d.root.size(), 200u);
  EXPECT_EQ(root.size(), d.leaf_count);
  std::vector<pmtiles::Entry> back;
  for (const pmtiles::Entry& e : root) {
    const auto leaf = pmtiles::decodeDirectory(pmtiles::gunzip(std::span(d.leaves).subspan(e.offset, e.length), 1 << 20));
    back.insert(back.end(), leaf.begin(), leaf.end());
  }
  EXPECT_EQ(back, entries);
}

TEST(Pmtiles, RefusesMalformedDirectories) {
  const std::pair<const char*, Bytes> cases[] = {
      {"no entries", {0}},
      {"more entries than bytes", {100, 1, 1, 1, 1}},
      {"truncated", {2, 1, 1, 1, 1, 5, 5, 1, 0x80}},
      {"zero length", {1, 1, 1, 0, 1}},
      {"first offset refers back", {1, 1, 1, 5, 0}},
      {"ids do not ascend", {2, 1, 0, 1, 1, 5, 5, 1, 0}},
      {"run overlaps the next id", {2, 1, 1, 3, 1, 5, 5, 1, 0}},
      {"trailing bytes", {1, 1, 1, 5, 1, 9}},
  };
  for (const auto& [what, bytes] : cases) EXPECT_THROW(pmtiles::decodeDirectory(bytes), std::runtime_error) << what;
  EXPECT_THROW(pmtiles::gunzip(pmtiles::gzip(Bytes(100000, 0)), 1000), std::runtime_error);
}

// Equal contents are stored once: a run for consecutive ids, the same offset
// for a repeat further on.
TEST_F(Archive, PmtilesDeduplicates) {
  Tiles tiles;
  for (uint64_t id = 1; id <= 5; ++id) tiles[id] = bytesOf("ocean");
  tiles[10] = bytesOf("land");
  tiles[20] = bytesOf("ocean");
  tiles[21] = bytesOf("oceans");
  // A large tile joins the run of its equal predecessor, but a later repeat
  // is stored again: only small tiles are looked up.
  tiles[30] = tiles[31] = tiles[40] = Bytes(5000, 7);
  writeArchive(path("d.pmtiles"), tiles, 0, 8);
  pmtiles::Reader r(path("d.pmtiles"));
  const std::vector<pmtiles::Entry> expected = {{1, 0, 5, 5},     {10, 5, 4, 1},     {20, 0, 5, 1},
                                                {21, 9, 6, 1},    {30, 15, 5000, 2}, {40, 5015, 5000, 1}};
  EXPECT_EQ(r.tileEntries(), expected);
  EXPECT_EQ(r.header().addressed_tiles, 11u);
  EXPECT_EQ(r.header().tile_entries, 6u);
  EXPECT_EQ(r.header().tile_contents, 5u);
  EXPECT_EQ(r.header().data_length, 10015u);
  EXPECT_EQ(readAll(path("d.pmtiles")), tiles);
}

// ---------------------------------------------------------------------------

TEST_F(Archive, RefusesAnExistingOutputUnlessForced) {
  const Tiles tiles = {{0, bytesOf("new")}};
  for (const std::string& name : archiveNames()) {
    const std::string out = path(name);
    if (formatOf(name) == Format::Folder) {
      fs::create_directory(out);
      std::ofstream(out + "/metadata.json") << "{}";
    } else {
      std::ofstream(out) << "old";
    }
    EXPECT_THROW(ArchiveWriter::create(out, false, 0, {}), std::runtime_error) << name;
    writeArchive(out, tiles, 0, 1, 1, true);
    EXPECT_EQ(readAll(out), tiles) << name;
  }
  EXPECT_EQ(listing(), nameSet());
  // Not even force replaces a folder that holds something else than tiles.
  fs::create_directory(path("home"));
  std::ofstream(path("home/notes.txt")) << "keep";
  EXPECT_THROW(ArchiveWriter::create(path("home"), true, 0, {}), std::runtime_error);
  fs::create_directory(path("dir.pmtiles"));
  EXPECT_THROW(ArchiveWriter::create(path("dir.pmtiles"), true, 0, {}), std::runtime_error);
  EXPECT_EQ(readFile(dir_ / "home/notes.txt"), "keep");
}

// Destruction without commit, a failing commit and an unwritable folder
// leave nothing under the output's name and nothing beside it; a replaced
// output stays as it was.
TEST_F(Archive, FailureLeavesNothing) {
  for (const std::string& name : archiveNames()) {
    const std::set<std::string> before = listing();
    {
      auto w = ArchiveWriter::create(path(name), false, 100, {});
      for (uint64_t id = 0; id < 50; ++id) w->add(id, Bytes(20, 1));
      EXPECT_GT(w->spilledRuns(), 0u);
    }
    EXPECT_EQ(listing(), before) << name << ": destroyed without commit";
    {
      auto w = ArchiveWriter::create(path(name), false, 100, {});
      for (uint64_t id = 0; id < 50; ++id) w->add(id, Bytes(20, 1));
      w->add(7, Bytes(3, 2));  // twice: the merge finds it
      try {
        w->commit(sampleMetadata());
        ADD_FAILURE() << name << ": committed a tile added twice";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("tile 2/1/1 was added twice"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(listing(), before) << name << ": failed commit";
    {
      Metadata bad = sampleMetadata();
      bad.bounds[0] = 500;
      auto w = ArchiveWriter::create(path(name), false, 0, {});
      w->add(0, Bytes(3, 1));
      EXPECT_THROW(w->commit(bad), std::invalid_argument);
      EXPECT_THROW(w->add(1, Bytes(3, 1)), std::runtime_error) << "usable after a failure";
    }
    EXPECT_EQ(listing(), before) << name << ": bad metadata";
  }
  // A folder that cannot be written (a file stands in its place).
  std::ofstream(path("file")) << "x";
  for (const std::string& name : archiveNames()) {
    EXPECT_THROW(ArchiveWriter::create(path("file/" + name), false, 0, {}), std::runtime_error) << name;
  }
  EXPECT_THROW(ArchiveWriter::create(path("t.pmtiles"), false, 0, path("no such folder")), std::runtime_error);
  // A failure while replacing with force keeps the old output.
  writeArchive(path("keep.pmtiles"), {{0, bytesOf("old")}}, 0, 1);
  const std::string old = readFile(dir_ / "keep.pmtiles");
  {
    auto w = ArchiveWriter::create(path("keep.pmtiles"), true, 0, {});
    w->add(3, bytesOf("a"));
    w->add(3, bytesOf("b"));
    EXPECT_THROW(w->commit(sampleMetadata()), std::runtime_error);
  }
  EXPECT_EQ(readFile(dir_ / "keep.pmtiles"), old);
  EXPECT_EQ(listing(), (std::set<std::string>{"file", "keep.pmtiles"}));
}

// What sqlite3 itself reads from the database: the schema, the TMS rows,
// the tile bytes, the metadata rows.
TEST_F(Archive, MbtilesReadBySqlite3) {
#ifndef KZV_SQLITE3_PROGRAM
  GTEST_SKIP() << "sqlite3 not found";
#else
  if (!mbtilesAvailable()) GTEST_SKIP() << "built without SQLite";
  Tiles tiles;
  tiles[tileId(0, 0, 0)] = bytesOf("A");
  tiles[tileId(2, 1, 0)] = bytesOf("BC");
  tiles[tileId(2, 3, 3)] = {0x00, 0xFF};
  writeArchive(path("t.mbtiles"), tiles, 0, 9);
  const std::string cmd = std::string(KZV_SQLITE3_PROGRAM) + " -readonly '" + path("t.mbtiles") +
                          "' 'PRAGMA integrity_check;"
                          " SELECT zoom_level, tile_column, tile_row, hex(tile_data) FROM tiles ORDER BY rowid;"
                          " SELECT name, value FROM metadata WHERE name IN (\"format\", \"bounds\", \"center\","
                          " \"minzoom\", \"maxzoom\", \"json\") ORDER BY name;"
                          " SELECT name FROM sqlite_master WHERE type = \"index\" ORDER BY name;' 2>&1";
  std::string got;
  {
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    ASSERT_TRUE(p);
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) got.append(buf, n);
  }
  EXPECT_EQ(got,
            "ok\n"
            "0|0|0|41\n"
            "2|1|3|4243\n"  // tile 2/1/0 in ascending id, its row from the south
            "2|3|0|00FF\n"
            "bounds|-10.5,-20.25,30,40.125\n"
            "center|5.5,10,3\n"
            "format|kzv\n"
            "json|{\"vector_layers\":[{\"id\":\"parcels\",\"fields\":{\"id\":\"Number\",\"name\":\"String\"},"
            "\"minzoom\":0,\"maxzoom\":8}]}\n"
            "maxzoom|8\n"
            "minzoom|0\n"
            "name\n"
            "tile_index\n");
#endif
}

TEST_F(Archive, WriteMetadataJson) {
  writeMetadataJson(path("metadata.json"), sampleMetadata());
  EXPECT_EQ(readFile(dir_ / "metadata.json"), toJson(sampleMetadata()) + "\n");
  EXPECT_EQ(listing(), std::set<std::string>{"metadata.json"});
}

}  // namespace
