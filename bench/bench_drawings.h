// Data sets of the benchmarks and the writer calls that draw them: fixed
// seeds, world coordinates as a client has them, default file options.
//   Walk     random walks of unit compass steps, polylines of 1000 vertices
//   Rings    smooth closed contour rings of doubles, polygons
//   Strokes  many short strokes of small steps, the shape of font glyphs
//   Edges    the rings of Rings as edges, each bounding a face that is drawn
//   Mix      primitives, attributes and texts
//   ShortN   polylines of N vertices (4, 8, 16) of coordinates off the grid
//            and steps of a few file units, like coastlines at low resolution
//   ShortEdgesN  the same paths as open edges, each defined and drawn
#ifndef KZV_BENCH_DRAWINGS_H
#define KZV_BENCH_DRAWINGS_H

#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kzvwriter.h"

namespace kzvbench {

// Default file options: world -100..100, resolution 4096, so one file unit
// is 1 / 20.48 world units.
constexpr double kWorldMin = -100.0;
constexpr double kWorldMax = 100.0;
constexpr double kBoxHalf = 2048.0;
constexpr double kUnit = (kWorldMax - kWorldMin) / (2 * kBoxHalf);

enum Kind { kWalk, kRings, kStrokes, kEdges, kMix,
            kShort4, kShort8, kShort16, kShortEdges4, kShortEdges8, kShortEdges16, kKinds };
constexpr const char* kKindName[kKinds] = {"Walk", "Rings", "Strokes", "Edges", "Mix",
                                           "Short4", "Short8", "Short16",
                                           "ShortEdges4", "ShortEdges8", "ShortEdges16"};
// The first of the short-path kinds; the five before it are the large data sets.
constexpr int kFirstShort = kShort4;
// Vertices per path of a short-path kind.
constexpr uint32_t shortLength(Kind kind) { return 4u << ((int(kind) - kShort4) % 3); }
constexpr bool isShortEdges(Kind kind) { return kind >= kShortEdges4 && kind <= kShortEdges16; }

// One call of the mixed data set; its positions are also in Drawing::xy.
struct Op {
    enum Type : uint8_t { kLine, kBox, kCircle, kEllipse, kArc, kMark, kText, kLineColor,
                          kFillColor, kFill, kPolyline } type;
    uint32_t first;   // index of its first position in xy
    uint32_t count;   // positions it takes
    double a, b;      // sizes, radii, angles
    uint32_t value;   // colour, text index
};

struct Drawing {
    std::vector<double> xy;          // every vertex, world coordinates
    std::vector<uint32_t> starts;    // first vertex of each path; one past the end last
    std::vector<Op> ops;             // Mix only
    uint64_t vertices() const { return xy.size() / 2; }
};

constexpr const char* kTexts[] = {"A", "Harbour", "12.5 m", "Contour 40", "N", "Bridge", "Lock 3"};

inline void walk(Drawing& d, uint64_t n) {
    static constexpr int kDir[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
    std::mt19937_64 rng{1};
    int64_t x = 0, y = 0;
    for (uint64_t i = 0; i < n; ++i) {
        if (i % 1000 == 0) d.starts.push_back(uint32_t(i));
        const auto& s = kDir[rng() % 8];
        // Reflect at the border, so the walk stays inside the box.
        x += (std::llabs(x + s[0]) < 2000) ? s[0] : -s[0];
        y += (std::llabs(y + s[1]) < 2000) ? s[1] : -s[1];
        d.xy.push_back(double(x) * kUnit);
        d.xy.push_back(double(y) * kUnit);
    }
}

inline void rings(Drawing& d, uint64_t n) {
    std::mt19937_64 rng{2};
    std::uniform_real_distribution<double> u{0.0, 1.0};
    uint64_t i = 0;
    while (i < n) {
        const uint64_t len = std::min<uint64_t>(n - i, 200 + rng() % 1800);
        const double cx = -60 + 120 * u(rng), cy = -60 + 120 * u(rng);
        const double r = 2 + 38 * u(rng), p1 = 6.3 * u(rng), p2 = 6.3 * u(rng);
        d.starts.push_back(uint32_t(i));
        for (uint64_t k = 0; k < len; ++k, ++i) {
            const double t = 2 * std::numbers::pi * double(k) / double(len);
            const double rr = r * (1 + 0.2 * std::sin(3 * t + p1) + 0.07 * std::sin(11 * t + p2));
            d.xy.push_back(cx + rr * std::cos(t));
            d.xy.push_back(cy + rr * std::sin(t));
        }
    }
}

inline void strokes(Drawing& d, uint64_t n) {
    std::mt19937_64 rng{3};
    uint64_t i = 0, glyph = 0;
    while (i < n) {
        // Glyphs on lines of text, 40 file units apart; 1 to 4 strokes each.
        const double gx = -1900 + double(glyph % 90) * 42, gy = 1900 - double((glyph / 90) % 95) * 40;
        ++glyph;
        for (unsigned s = 1 + rng() % 4; s > 0 && i < n; --s) {
            const uint64_t len = std::min<uint64_t>(n - i, 3 + rng() % 12);
            double x = gx + double(rng() % 24), y = gy + double(rng() % 30);
            d.starts.push_back(uint32_t(i));
            for (uint64_t k = 0; k < len; ++k, ++i) {
                d.xy.push_back(x * kUnit);
                d.xy.push_back(y * kUnit);
                x += double(int(rng() % 7) - 3);
                y += double(int(rng() % 7) - 3);
            }
        }
    }
}

inline void mix(Drawing& d, uint64_t n) {
    std::mt19937_64 rng{5};
    std::uniform_real_distribution<double> u{-90.0, 90.0};
    auto at = [&](uint32_t count) {
        const auto first = uint32_t(d.xy.size() / 2);
        for (uint32_t k = 0; k < count; ++k) {
            d.xy.push_back(u(rng));
            d.xy.push_back(u(rng));
        }
        return first;
    };
    while (d.vertices() < n) {
        Op op{};
        const unsigned pick = unsigned(rng() % 20);
        if (pick < 4) op = {Op::kLine, 0, 2, 0, 0, 0};
        else if (pick < 6) op = {Op::kBox, 0, 1, 1 + double(rng() % 200) / 10, 1 + double(rng() % 100) / 10, 0};
        else if (pick < 8) op = {Op::kCircle, 0, 1, double(1 + rng() % 40) * kUnit * (rng() % 2 ? 1 : 1.3), 0, 0};
        else if (pick < 9) op = {Op::kEllipse, 0, 1, 1 + double(rng() % 80) / 8, 1 + double(rng() % 40) / 8, 0};
        else if (pick < 10) op = {Op::kArc, 0, 1, 2 + double(rng() % 50) / 5, double(rng() % 360), 0};
        else if (pick < 12) op = {Op::kMark, 0, 1, 0, 0, 0};
        else if (pick < 14) op = {Op::kText, 0, 1, 0, 0, uint32_t(rng() % std::size(kTexts))};
        else if (pick < 15) op = {Op::kLineColor, 0, 0, 0, 0, uint32_t(rng() & 0xFFFFFF)};
        else if (pick < 16) op = {Op::kFillColor, 0, 0, 0, 0, uint32_t(rng() & 0xFFFFFF)};
        else if (pick < 17) op = {Op::kFill, 0, 0, 0, 0, uint32_t(rng() % 2)};
        else op = {Op::kPolyline, 0, uint32_t(2 + rng() % 30), 0, 0, 0};
        op.count = uint32_t(std::min<uint64_t>(op.count, n - d.vertices()));
        if (op.type == Op::kLine && op.count < 2) op = {Op::kMark, 0, 1, 0, 0, 0};
        if (op.type == Op::kPolyline && op.count < 2) op = {Op::kMark, 0, 1, 0, 0, 0};
        if (op.type == Op::kPolyline) {
            // A polyline of short steps from a random start.
            op.first = at(1);
            for (uint32_t k = 1; k < op.count; ++k) {
                d.xy.push_back(d.xy[d.xy.size() - 2] + double(int(rng() % 41) - 20) * kUnit);
                d.xy.push_back(d.xy[d.xy.size() - 2] + double(int(rng() % 41) - 20) * kUnit);
            }
        } else {
            op.first = at(op.count);
        }
        d.ops.push_back(op);
    }
}

inline void shortPaths(Drawing& d, uint64_t n, uint32_t len) {
    std::mt19937_64 rng{6 + len};
    std::uniform_real_distribution<double> u{0.0, 1.0};
    uint64_t i = 0;
    while (i < n) {
        const uint64_t count = std::min<uint64_t>(n - i, len);
        double x = -1800 + 3600 * u(rng), y = -1800 + 3600 * u(rng);
        d.starts.push_back(uint32_t(i));
        for (uint64_t k = 0; k < count; ++k, ++i) {
            d.xy.push_back(x * kUnit);
            d.xy.push_back(y * kUnit);
            x += 24 * (u(rng) - 0.5);
            y += 24 * (u(rng) - 0.5);
        }
    }
}

// The data set in use; made again only when the kind or size changes.
inline const Drawing& drawing(Kind kind, uint64_t n) {
    static std::unique_ptr<Drawing> held;
    static std::pair<Kind, uint64_t> key{kKinds, 0};
    if (!held || key != std::pair{kind, n}) {
        held.reset();
        auto d = std::make_unique<Drawing>();
        d->xy.reserve(2 * n + 64);
        switch (kind) {
            case kWalk: walk(*d, n); break;
            case kRings: case kEdges: rings(*d, n); break;
            case kStrokes: strokes(*d, n); break;
            case kMix: mix(*d, n); break;
            default: shortPaths(*d, n, shortLength(kind)); break;
        }
        d->starts.push_back(uint32_t(d->vertices()));
        held = std::move(d);
        key = {kind, n};
    }
    return *held;
}

inline std::string scratchName(const char* what) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/kzvbench-" + std::to_string(getpid()) + "-" + what;
}

inline uint64_t fileSize(const std::string& name) {
    struct stat st {};
    return stat(name.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// ---- The writer --------------------------------------------------------------

inline bool writePath(KZV_File* fl, int type, const double* xy, uint32_t count) {
    if (KZV_begin(fl, type, xy[0], xy[1]) != 0) return false;
    for (uint32_t k = 1; k < count; ++k)
        if (KZV_vertex(fl, xy[2 * k], xy[2 * k + 1]) == -1) return false;
    const int r = KZV_end(fl);
    return r == 0 || r == -2 || (r == -1 && KZV_cancel(fl) == 0);   // a degenerate ring is skipped
}

inline bool writeEdgesAndFaces(KZV_File* fl, const Drawing& d) {
    for (size_t p = 0; p + 1 < d.starts.size(); ++p) {
        const double* xy = &d.xy[2 * size_t{d.starts[p]}];
        const uint32_t count = d.starts[p + 1] - d.starts[p];
        int32_t edge = 0;
        uint32_t face = 0;
        if (KZV_beginSetEdge(fl, &edge, xy[0], xy[1]) != 0) return false;
        for (uint32_t k = 1; k < count; ++k)
            if (KZV_vertexSetEdge(fl, xy[2 * k], xy[2 * k + 1]) == -1) return false;
        KZV_vertexSetEdge(fl, xy[0], xy[1]);   // closed
        if (KZV_endSetEdge(fl) == -1) return false;
        if (KZV_beginSetFace(fl, &face) != 0 || KZV_edgeSetFace(fl, edge, 0) != 0 ||
            KZV_endSetFace(fl) != 0)
            return false;
        if (KZV_face(fl, face) != 0) return false;
    }
    return true;
}

// Each path an open edge, defined and then drawn.
inline bool writeShortEdges(KZV_File* fl, const Drawing& d) {
    for (size_t p = 0; p + 1 < d.starts.size(); ++p) {
        const double* xy = &d.xy[2 * size_t{d.starts[p]}];
        const uint32_t count = d.starts[p + 1] - d.starts[p];
        int32_t edge = 0;
        if (KZV_beginSetEdge(fl, &edge, xy[0], xy[1]) != 0) return false;
        for (uint32_t k = 1; k < count; ++k)
            if (KZV_vertexSetEdge(fl, xy[2 * k], xy[2 * k + 1]) == -1) return false;
        if (KZV_endSetEdge(fl) == -1) return false;
        if (KZV_edge(fl, edge) != 0) return false;
    }
    return true;
}

inline bool writeMix(KZV_File* fl, const Drawing& d) {
    for (const Op& op : d.ops) {
        const double* p = &d.xy[2 * size_t{op.first}];
        int r = 0;
        switch (op.type) {
            case Op::kLine: r = KZV_line(fl, p[0], p[1], p[2], p[3]); break;
            case Op::kBox: r = KZV_box(fl, p[0], p[1], op.a, op.b); break;
            case Op::kCircle: r = KZV_circle(fl, p[0], p[1], op.a); break;
            case Op::kEllipse: r = KZV_ellipse(fl, p[0], p[1], op.a, op.b); break;
            case Op::kArc: r = KZV_arc(fl, p[0], p[1], op.a, op.a * 0.7, op.b, op.b + 90); break;
            case Op::kMark: r = KZV_mark(fl, p[0], p[1]); break;
            case Op::kText: r = KZV_text(fl, p[0], p[1], kTexts[op.value]); break;
            case Op::kLineColor: r = KZV_setLineColor(fl, op.value) < 0 ? -1 : 0; break;
            case Op::kFillColor: r = KZV_setFillColor(fl, op.value) < 0 ? -1 : 0; break;
            case Op::kFill: KZV_setFill(fl, int(op.value)); break;
            case Op::kPolyline:
                if (!writePath(fl, KZV_BEGIN_POLYLINE, p, op.count)) return false;
                break;
        }
        if (r == -1) return false;
    }
    return true;
}

inline bool writeKzv(const Drawing& d, Kind kind, bool compressed, const std::string& name) {
    KZV_FileOptions* opt = KZV_newFileOptions();
    if (!opt) return false;
    KZV_setCompressionFileOption(opt, compressed ? 1 : 0);
    KZV_File* fl = KZV_create(name.c_str(), opt);
    KZV_deleteFileOptions(opt);
    if (!fl) return false;
    bool ok = KZV_beginLayer(fl, "drawing", KZV_TRUE, KZV_FALSE) == 0;
    if (ok) {
        switch (kind) {
            case kEdges: ok = writeEdgesAndFaces(fl, d); break;
            case kMix: ok = writeMix(fl, d); break;
            case kShortEdges4: case kShortEdges8: case kShortEdges16: ok = writeShortEdges(fl, d); break;
            default: {
                const int type = kind == kRings ? KZV_BEGIN_POLYGON : KZV_BEGIN_POLYLINE;
                for (size_t p = 0; ok && p + 1 < d.starts.size(); ++p)
                    ok = writePath(fl, type, &d.xy[2 * size_t{d.starts[p]}], d.starts[p + 1] - d.starts[p]);
            }
        }
    }
    if (!ok) std::fprintf(stderr, "%s: %s\n", kKindName[kind], KZV_getErrorDescription(fl));
    if (KZV_close(fl) != 0) {
        KZV_discard(fl);
        return false;
    }
    return ok;
}

}  // namespace kzvbench

#endif  // KZV_BENCH_DRAWINGS_H
