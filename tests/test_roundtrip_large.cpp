// Large drawings, the size the benchmarks write, read back with the
// independent decoder: long polylines whose steps change size along the way
// and long edges of many optimizer segments (counts past the two- and
// three-byte Size forms), plain and compressed. Every vertex must come back
// where the client put it, and every SetEdge must carry the segments the
// optimizer chose for it.
#include "test_writer_util.h"

#include "kzvdecode/kzvdecode.hpp"
#include "kzvopt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace wtest;
namespace dec = kzv::decode;

namespace {

using Pts = std::vector<dec::Point>;

// A walk from START of N steps in runs of one step kind: compass steps, steps
// of up to 3, 100 or 3000 file units; runs of 1 to RUN steps.
Pts walk(std::mt19937& rng, dec::Point start, uint32_t n, uint32_t run) {
    static constexpr int kMag[] = {1, 3, 100, 3000};
    Pts pts{start};
    dec::Point p = start;
    while (pts.size() <= n) {
        const int mag = kMag[rng() % 4];
        std::uniform_int_distribution<int> d(-mag, mag);
        for (uint32_t k = 1 + rng() % run; k > 0 && pts.size() <= n; --k) {
            dec::Point s{double(d(rng)), double(d(rng))};
            if (s.x == 0 && s.y == 0) s.x = mag;
            // Stay within the 32-bit integer point sizes.
            if (std::abs(p.x + s.x) > 30000) s.x = -s.x;
            if (std::abs(p.y + s.y) > 30000) s.y = -s.y;
            p = {p.x + s.x, p.y + s.y};
            pts.push_back(p);
        }
    }
    return pts;
}

struct PaFree { void operator()(PointArray* a) const noexcept { paDestroy(a); } };
struct UcaFree { void operator()(UCharArray* a) const noexcept { ucaDestroy(a); } };
struct UlaFree { void operator()(ULongArray* a) const noexcept { ulaDestroy(a); } };

// The segments the optimizer gives the displacements of PTS.
std::vector<dec::EdgeSegment> optimized(const Pts& pts) {
    std::unique_ptr<PointArray, PaFree> pa{paCreate(32)};
    for (size_t i = 1; i < pts.size(); ++i) paAdd(pa.get(), pts[i].x - pts[i - 1].x, pts[i].y - pts[i - 1].y);
    std::unique_ptr<UCharArray, UcaFree> modes{ucaCreate(32)};
    std::unique_ptr<ULongArray, UlaFree> segs{ulaCreate(32)};
    KZVO_EdgeOptimize(pa.get(), modes.get(), segs.get());
    std::vector<dec::EdgeSegment> out;
    for (uint32_t i = 0; i < ucaSize(modes.get()); ++i)
        out.push_back({ucaPointer(modes.get())[i], ulaPointer(segs.get())[i]});
    return out;
}

class RoundtripLarge : public WriterTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RoundtripLarge, LongPathsAndEdgesDecodeAsWritten) {
    const bool compressed = GetParam();
    KZV_File* fl = create("large", [&](KZV_FileOptions* o) {
        KZV_setWorldFileOption(o, -2048, 2048, -2048, 2048);   // world units are file units
        KZV_setCompressionFileOption(o, compressed ? 1 : 0);
    });
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "large", KZV_TRUE, KZV_FALSE), 0);
    std::mt19937 rng{20261222u};

    std::vector<Pts> paths;
    for (int i = 0; i < 40; ++i) {
        paths.push_back(walk(rng, {double(i * 100 - 2000), 0}, 4000, 40));
        const Pts& p = paths.back();
        ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, p[0].x, p[0].y), 0);
        for (size_t k = 1; k < p.size(); ++k) ASSERT_EQ(KZV_vertex(fl, p[k].x, p[k].y), 0);
        ASSERT_EQ(KZV_end(fl), 0);
    }

    // Edges: short runs make many segments; long runs of compass steps make
    // segments past 127 and past 16383 points.
    std::vector<Pts> edges;
    for (int i = 0; i < 12; ++i)
        edges.push_back(i < 10 ? walk(rng, {0, double(i * 50)}, 3000, 12) : walk(rng, {0, double(i * 50)}, 30000, 40000));
    Pts compass{{-100, -100}};
    for (int k = 0; k < 20000; ++k) compass.push_back({compass.back().x + (k % 3 == 0 ? 1 : 0), compass.back().y + 1});
    edges.push_back(compass);
    for (const Pts& e : edges) {
        int32_t id = 0;
        ASSERT_EQ(KZV_beginSetEdge(fl, &id, e[0].x, e[0].y), 0);
        for (size_t k = 1; k < e.size(); ++k) ASSERT_EQ(KZV_vertexSetEdge(fl, e[k].x, e[k].y), 0);
        ASSERT_EQ(KZV_endSetEdge(fl), 0);
        ASSERT_EQ(KZV_edge(fl, id), 0);
    }
    ASSERT_EQ(KZV_close(fl), 0);

    dec::Options opt;
    opt.strict = true;
    const dec::Drawing d = dec::decodeFile(path("large"), opt);
    EXPECT_EQ(d.compressed, compressed);
    size_t npath = 0, nedge = 0, ndraw = 0, longest = 0;
    for (const dec::Record& r : d.records) {
        if (r.kind == dec::Kind::Polyline) {
            ASSERT_LT(npath, paths.size());
            ASSERT_EQ(r.as<dec::Path>().points, paths[npath]) << "path " << npath;
            ++npath;
        } else if (r.kind == dec::Kind::SetEdge) {
            ASSERT_LT(nedge, edges.size());
            const auto& e = r.as<dec::SetEdge>();
            ASSERT_EQ(e.points, edges[nedge]) << "edge " << nedge;
            EXPECT_EQ(e.segments, optimized(edges[nedge])) << "edge " << nedge;
            for (const auto& s : e.segments) longest = std::max<size_t>(longest, s.count);
            ++nedge;
        } else if (r.kind == dec::Kind::DrawEdge) {
            ++ndraw;
        }
    }
    EXPECT_EQ(npath, paths.size());
    EXPECT_EQ(nedge, edges.size());
    EXPECT_EQ(ndraw, edges.size());
    EXPECT_GE(longest, 16384u);   // one segment took the three-byte count
}

INSTANTIATE_TEST_SUITE_P(Streams, RoundtripLarge, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Gzip" : "Plain"; });

}  // namespace
