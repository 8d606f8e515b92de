// Throughput of the tiler's integer geometry on a synthetic coverage: a grid
// of cells whose sides are jittered polylines shared by both neighbours (about
// 5 million vertices) and small islands in the pockets of the sides,
// simplified at several tolerances and thread counts, and
// clipped to the tiles of a 4096-unit grid as lines (the edges) and as
// polygons (the cells). The figures are input vertices per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "kzvtilegeom.hpp"

namespace {

using kzv::tiles::Box;
using kzv::tiles::IPoint;
using kzv::tiles::Lines;

constexpr int kCells = 250;          // cells per side of the coverage
constexpr int64_t kCell = 1000;      // grid units per cell
constexpr int kPerSide = 40;         // segments per side
constexpr int64_t kTile = 4096;      // grid units per tile

struct Coverage {
  Lines edges;
  size_t islands = 0;
  Lines cells;  // one ring per cell, closed
};

const Coverage& coverage() {
  static const Coverage c = [] {
    Coverage c;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> uj(-80, 80);
    auto side = [&](IPoint a, IPoint b) {
      c.edges.push(a);
      const double nx = -double(b.y - a.y) / double(kCell), ny = double(b.x - a.x) / double(kCell);
      for (int s = 1; s < kPerSide; ++s) {
        const double t = double(s) / kPerSide, j = uj(rng) * std::sin(M_PI * t);
        c.edges.push({a.x + std::llround(t * double(b.x - a.x) + j * nx),
                      a.y + std::llround(t * double(b.y - a.y) + j * ny)});
      }
      c.edges.push(b);
      c.edges.end();
      return c.edges.size() - 1;
    };
    std::vector<size_t> h((kCells + 1) * kCells), v((kCells + 1) * kCells);
    for (int y = 0; y <= kCells; ++y)
      for (int x = 0; x < kCells; ++x) h[y * kCells + x] = side({x * kCell, y * kCell}, {(x + 1) * kCell, y * kCell});
    for (int x = 0; x <= kCells; ++x)
      for (int y = 0; y < kCells; ++y) v[x * kCells + y] = side({x * kCell, y * kCell}, {x * kCell, (y + 1) * kCell});
    // An island (a small closed edge) in a pocket of each cell's bottom side,
    // between the side and its chord, where a shortcut would pass over it.
    std::uniform_int_distribution<int> uv(4, kPerSide - 4);
    for (int y = 1; y < kCells; ++y) {
      for (int x = 0; x < kCells; ++x) {
        const auto s = c.edges[h[y * kCells + x]];
        const IPoint v = s[static_cast<size_t>(uv(rng))];
        const int64_t y0 = y * kCell;
        if (v.y - y0 < 12) continue;
        const IPoint o{v.x - 1, y0 + (v.y - y0) / 2};
        const IPoint tri[4] = {o, {o.x + 3, o.y}, {o.x + 1, o.y + 3}, o};
        // Clear of the side: no segment meets the island's box grown by one.
        const Box around{o.x - 1, o.y - 1, o.x + 4, o.y + 4};
        bool clear = true;
        for (size_t k = 0; k + 1 < s.size() && clear; ++k) {
          clear = kzv::tiles::clipLine(s.subspan(k, 2), around).empty();
        }
        if (!clear) continue;
        for (const IPoint& p : tri) c.edges.push(p);
        c.edges.end();
        ++c.islands;
      }
    }
    for (int y = 0; y < kCells; ++y) {
      for (int x = 0; x < kCells; ++x) {
        const std::pair<size_t, bool> sides[4] = {{h[y * kCells + x], false},
                                                  {v[(x + 1) * kCells + y], false},
                                                  {h[(y + 1) * kCells + x], true},
                                                  {v[x * kCells + y], true}};
        for (const auto& [e, rev] : sides) {
          const auto s = c.edges[e];
          if (rev) {
            for (size_t k = s.size() - 1; k > 0; --k) c.cells.push(s[k]);
          } else {
            for (size_t k = 0; k + 1 < s.size(); ++k) c.cells.push(s[k]);
          }
        }
        c.cells.push(c.cells.points[c.cells.start.back()]);
        c.cells.end();
      }
    }
    return c;
  }();
  return c;
}

void Simplify(benchmark::State& state) {
  const Coverage& c = coverage();
  kzv::tiles::SimplifyOptions o;
  o.tolerance = static_cast<double>(state.range(0));
  o.method = state.range(1) ? kzv::tiles::Simplifier::Visvalingam : kzv::tiles::Simplifier::DouglasPeucker;
  o.threads = static_cast<unsigned>(state.range(2));
  size_t kept = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> keep = kzv::tiles::simplifyMask(c.edges, o);
    kept = static_cast<size_t>(std::count(keep.begin(), keep.end(), uint8_t{1}));
    benchmark::DoNotOptimize(keep.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.edges.points.size()));
  state.counters["vertices"] = static_cast<double>(c.edges.points.size());
  state.counters["kept"] = static_cast<double>(kept);
  state.counters["islands"] = static_cast<double>(c.islands);
}
// tolerance (grid units), method (0 Douglas-Peucker, 1 Visvalingam), threads
BENCHMARK(Simplify)
    ->ArgsProduct({{16, 128, 1024}, {0, 1}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The tiles that each line's bounding box meets.
template <class Fn>
void forTiles(std::span<const IPoint> line, Fn&& fn) {
  IPoint lo = line[0], hi = line[0];
  for (const IPoint& p : line) {
    lo = {std::min(lo.x, p.x), std::min(lo.y, p.y)};
    hi = {std::max(hi.x, p.x), std::max(hi.y, p.y)};
  }
  for (int64_t ty = lo.y / kTile; ty <= hi.y / kTile; ++ty)
    for (int64_t tx = lo.x / kTile; tx <= hi.x / kTile; ++tx)
      fn(Box{tx * kTile, ty * kTile, (tx + 1) * kTile, (ty + 1) * kTile});
}

void ClipLines(benchmark::State& state) {
  const Coverage& c = coverage();
  Lines out;
  size_t vertices = 0;
  for (auto _ : state) {
    vertices = 0;
    for (size_t e = 0; e < c.edges.size(); ++e) {
      forTiles(c.edges[e], [&](const Box& b) {
        out.clear();
        kzv::tiles::clipLine(c.edges[e], b, out);
        vertices += c.edges[e].size();
        benchmark::DoNotOptimize(out.points.data());
      });
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * vertices));
}
BENCHMARK(ClipLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void ClipPolygons(benchmark::State& state) {
  const Coverage& c = coverage();
  Lines out, one;
  size_t vertices = 0;
  for (auto _ : state) {
    vertices = 0;
    for (size_t r = 0; r < c.cells.size(); ++r) {
      one.clear();
      one.add(c.cells[r]);
      forTiles(c.cells[r], [&](const Box& b) {
        out.clear();
        kzv::tiles::clipPolygon(one, b, out);
        vertices += c.cells[r].size();
        benchmark::DoNotOptimize(out.points.data());
      });
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * vertices));
}
BENCHMARK(ClipPolygons)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
