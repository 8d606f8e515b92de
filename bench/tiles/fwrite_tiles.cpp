// fwrite_tiles - the floor of writing tiles as small files: reads every tile
// of an archive into memory, then writes each to OUT/z/x/y.kzv with fopen,
// fwrite and fclose, and prints the time per tile (JSON on one line). The
// benchmark sets it against kzvtiles' own time per tile.
//   fwrite_tiles ARCHIVE OUT
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "kzvarchive.hpp"

int main(int argc, char** argv) try {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fwrite_tiles ARCHIVE OUT\n");
    return 2;
  }
  namespace kt = kzv::tiles;
  struct Tile {
    kt::TileKey key;
    std::vector<uint8_t> bytes;
  };
  std::vector<Tile> tiles;
  kt::ArchiveReader::open(argv[1])->forEach([&](uint64_t id, std::span<const uint8_t> t) {
    tiles.push_back({kt::tileKey(id), std::vector<uint8_t>(t.begin(), t.end())});
  });
  const std::filesystem::path out = argv[2];
  const auto start = std::chrono::steady_clock::now();
  uint64_t bytes = 0;
  std::string made;
  for (const Tile& t : tiles) {
    const std::filesystem::path dir = out / std::to_string(t.key.z) / std::to_string(t.key.x);
    if (dir.string() != made) {
      std::filesystem::create_directories(dir);
      made = dir.string();
    }
    const std::string name = (dir / (std::to_string(t.key.y) + ".kzv")).string();
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr || std::fwrite(t.bytes.data(), 1, t.bytes.size(), f) != t.bytes.size() || std::fclose(f) != 0) {
      std::fprintf(stderr, "fwrite_tiles: cannot write %s\n", name.c_str());
      return 1;
    }
    bytes += t.bytes.size();
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"tiles\": %zu, \"bytes\": %llu, \"seconds\": %.6f, \"us_per_tile\": %.3f}\n", tiles.size(),
              static_cast<unsigned long long>(bytes), s, tiles.empty() ? 0.0 : 1e6 * s / double(tiles.size()));
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "fwrite_tiles: %s\n", e.what());
  return 1;
}
