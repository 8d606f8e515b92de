// bench_pyramid: the pyramid's throughput on a synthetic coverage (a grid of
// cells whose inner sides are jittered polylines shared by both neighbours)
// and a set of long lines: the time of prepare() and of rendering every tile
// into memory, per thread count. Not run by ctest; figures in docs/tiles-pyramid.md.
//   bench_pyramid [CELLS_PER_SIDE] [VERTICES_PER_SIDE] [MAXZOOM] [THREADS...]
// KZV_BENCH_MEMORY sets Options::memory.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kzvtiles.hpp"

namespace kt = kzv::tiles;

namespace {

double jitter(uint64_t a, uint64_t b) {
  uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<double>(h % 20001) / 10000.0 - 1.0;
}

struct Grid {
  int n, k;
  double x0 = -4.0e6, y0 = 2.0e6, size = 4.0e6;
  double cell() const { return size / n; }
  // Side from corner (i, j) to (i2, j2), the same points for both users.
  void side(int i, int j, int i2, int j2, std::vector<double>& xy) const {
    const bool flip = std::make_pair(i2, j2) < std::make_pair(i, j);
    const int ai = flip ? i2 : i, aj = flip ? j2 : j, bi = flip ? i : i2, bj = flip ? j : j2;
    std::vector<double> pts;
    for (int s = 0; s <= k + 1; ++s) {
      const double t = static_cast<double>(s) / (k + 1);
      double x = x0 + cell() * (ai + (bi - ai) * t), y = y0 + cell() * (aj + (bj - aj) * t);
      if (s > 0 && s <= k) {
        const double d = 0.2 * cell() * jitter(static_cast<uint64_t>(ai * 100003 + aj), static_cast<uint64_t>(s * 7 + (bi - ai) * 3));
        if (ai == bi) x += d;
        else y += d;
      }
      pts.push_back(x);
      pts.push_back(y);
    }
    if (flip)
      for (size_t p = pts.size() / 2; p-- > 0;) {
        xy.push_back(pts[2 * p]);
        xy.push_back(pts[2 * p + 1]);
      }
    else
      xy.insert(xy.end(), pts.begin(), pts.end());
    xy.resize(xy.size() - 2);  // the next side starts there
  }
};

double seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100;
  const int k = argc > 2 ? std::atoi(argv[2]) : 30;
  const int maxzoom = argc > 3 ? std::atoi(argv[3]) : 8;
  std::vector<unsigned> threads;
  for (int a = 4; a < argc; ++a) threads.push_back(static_cast<unsigned>(std::atoi(argv[a])));
  if (threads.empty()) threads = {1, 4};
  const Grid g{n, k};
  for (unsigned t : threads) {
    kt::Options o;
    o.maxzoom = maxzoom;
    o.threads = t;
    // KZV_BENCH_MEMORY: the memory bound of the prepared zooms, in bytes.
    if (const char* m = std::getenv("KZV_BENCH_MEMORY")) o.memory = std::strtoull(m, nullptr, 10);
    const auto t0 = std::chrono::steady_clock::now();
    kt::Pyramid p(o);
    const uint32_t cells = p.addLayer({"cells", {}});
    const uint32_t lines = p.addLayer({"lines", {}});
    uint64_t vertices = 0;
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        kt::Feature f;
        f.kind = kt::Kind::Polygon;
        g.side(i, j, i + 1, j, f.xy);
        g.side(i + 1, j, i + 1, j + 1, f.xy);
        g.side(i + 1, j + 1, i, j + 1, f.xy);
        g.side(i, j + 1, i, j, f.xy);
        vertices += f.xy.size() / 2;
        p.add(cells, std::move(f));
      }
    for (int l = 0; l < n; ++l) {
      kt::Feature f;
      f.kind = kt::Kind::Line;
      for (int s = 0; s < 20 * k; ++s) {
        f.xy.push_back(g.x0 + g.size * s / (20.0 * k));
        f.xy.push_back(g.y0 + g.cell() * (l + 0.5) + 0.3 * g.cell() * jitter(static_cast<uint64_t>(l), static_cast<uint64_t>(s)));
      }
      vertices += f.xy.size() / 2;
      p.add(lines, std::move(f));
    }
    const double t_add = seconds(t0);
    const auto t1 = std::chrono::steady_clock::now();
    p.prepare();
    const double t_prep = seconds(t1);
    const auto t2 = std::chrono::steady_clock::now();
    uint64_t tiles = 0, bytes = 0;
    std::vector<std::vector<uint8_t>> runs;
    for (const kt::Task& task : p.tasks(std::min(maxzoom, 4))) {
      kt::RunWriter run;
      p.renderTask(task, run);
      tiles += run.tiles();
      bytes += run.bytes();
      runs.push_back(run.takeBytes());
    }
    const double t_render = seconds(t2);
    // The same bytes written as one file a tile with fopen, fwrite and fclose.
    const char* tmp = std::getenv("TMPDIR");
    const std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_pyramid_tile.kzv";
    const auto t3 = std::chrono::steady_clock::now();
    for (auto& r : runs) {
      kt::RunReader rd(std::move(r));
      uint64_t id;
      std::vector<uint8_t> tile;
      while (rd.next(id, tile)) {
        FILE* f = std::fopen(file.c_str(), "wb");
        if (!f || std::fwrite(tile.data(), 1, tile.size(), f) != tile.size() || std::fclose(f) != 0) return 1;
      }
    }
    const double t_fwrite = seconds(t3);
    std::remove(file.c_str());
    std::printf("spilled %.1f MB; ", static_cast<double>(p.report().spilled) / 1e6);
    std::printf("threads %u: %llu input vertices (add %.2f s), prepare %.2f s, render %llu tiles %.1f MB in %.2f s "
                "(%.0f tiles/s, %.1f us/tile; fwrite of the same bytes %.1f us/tile), %.2f M vertices/s overall\n",
                t, static_cast<unsigned long long>(vertices), t_add, t_prep, static_cast<unsigned long long>(tiles),
                static_cast<double>(bytes) / 1e6, t_render, static_cast<double>(tiles) / t_render,
                t_render / static_cast<double>(tiles) * 1e6, t_fwrite / static_cast<double>(tiles) * 1e6,
                static_cast<double>(vertices) / (t_add + t_prep + t_render) / 1e6);
  }
  return 0;
}
