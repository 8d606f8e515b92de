// Drawings of many paths and primitives at every point and relative point
// size, read back with the independent decoder: each record must come back
// with exactly the positions the client gave, whatever size records the
// writer chose in front of it. Strict padding makes every stray bit between
// the bit-packed relative points show.
#include "test_writer_util.h"

#include "kzvdecode/kzvdecode.hpp"

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace wtest;
namespace dec = kzv::decode;

namespace {

using Pts = std::vector<dec::Point>;

// What one record must decode to.
struct Want {
    dec::Kind kind;
    Pts points;           // path points, or the record's positions in order
    uint32_t value = 0;   // circle radius, cubic segment count
    std::string text;
};

class Drawing {
public:
    Drawing(KZV_File* fl, uint32_t seed) : fl_(fl), rng_(seed) {}

    // A step of up to MAG in each coordinate; sometimes zero on one axis.
    dec::Point step(double mag) {
        std::uniform_int_distribution<int> d(-static_cast<int>(mag), static_cast<int>(mag));
        dec::Point p{static_cast<double>(d(rng_)), static_cast<double>(d(rng_))};
        if (p.x == 0 && p.y == 0) p.x = mag;
        return p;
    }
    dec::Point at(double range) {
        std::uniform_int_distribution<int> d(-static_cast<int>(range), static_cast<int>(range));
        return {static_cast<double>(d(rng_)), static_cast<double>(d(rng_))};
    }

    // A path of KIND (0 polyline, 1 polygon, 2 cubic) with N steps of up to
    // MAG, sometimes repeating a point; FILL as given.
    void path(int kind, int n, double mag, double range, int fill) {
        KZV_setFill(fl_, fill);
        dec::Point p = at(range);
        Pts pts{p};
        ASSERT_EQ(KZV_begin(fl_, kind, p.x, p.y), 0);
        if (kind == KZV_BEGIN_CUBIC) {
            for (int s = 0; s < n; ++s) {
                dec::Point c[3];
                for (auto& q : c) {
                    p = {p.x + step(mag).x, p.y + step(mag).y};
                    q = p;
                    pts.push_back(q);
                }
                ASSERT_EQ(KZV_cubic(fl_, c[0].x, c[0].y, c[1].x, c[1].y, c[2].x, c[2].y), 0);
            }
            ASSERT_EQ(KZV_end(fl_), 0);
            // The filled chain leaves its last end point to the reader.
            if (fill) pts.pop_back();
            want_.push_back({fill ? dec::Kind::FillCubicBezier : dec::Kind::DrawCubicBezier, pts,
                             static_cast<uint32_t>(n), {}});
            return;
        }
        for (int i = 0; i < n; ++i) {
            const dec::Point s = step(mag);
            p = {p.x + s.x, p.y + s.y};
            ASSERT_EQ(KZV_vertex(fl_, p.x, p.y), 0);
            pts.push_back(p);
            if (i % 5 == 2) {
                ASSERT_EQ(KZV_vertex(fl_, p.x, p.y), -2);  // a repeat is dropped
            }
        }
        dec::Kind k = dec::Kind::Polyline;
        if (kind == KZV_BEGIN_POLYGON) {
            // A walk back onto the start would close too early.
            while (p == pts[0]) {
                p = {p.x + mag, p.y};
                ASSERT_EQ(KZV_vertex(fl_, p.x, p.y), 0);
                pts.push_back(p);
            }
            // Closing on the start: that side is left out.
            ASSERT_EQ(KZV_vertex(fl_, pts[0].x, pts[0].y), 0);
            k = fill ? dec::Kind::FillPolygon : dec::Kind::DrawPolygon;
        }
        ASSERT_EQ(KZV_end(fl_), 0);
        want_.push_back({k, pts, 0, {}});
    }

    void primitives(double mag, double range) {
        KZV_setFill(fl_, 0);
        const dec::Point p = at(range);
        const dec::Point d = step(mag);
        ASSERT_EQ(KZV_line(fl_, p.x, p.y, p.x + d.x, p.y + d.y), 0);
        want_.push_back({dec::Kind::Line, {p, {p.x + d.x, p.y + d.y}}, 0, {}});
        const dec::Point e{d.x == 0 ? 1 : d.x, d.y == 0 ? -1 : d.y};
        ASSERT_EQ(KZV_box(fl_, p.x, p.y, e.x, e.y), 0);
        want_.push_back({dec::Kind::DrawBox, {p, e}, 0, {}});
        KZV_setFill(fl_, 1);
        const double r = std::abs(d.x) + 1;
        ASSERT_EQ(KZV_circle(fl_, p.x, p.y, r), 0);
        want_.push_back({dec::Kind::FillCircle, {p}, static_cast<uint32_t>(r), {}});
        const double w = 2 * (std::abs(d.x) + 1), h = 2 * (std::abs(d.y) + 2);
        ASSERT_EQ(KZV_ellipse(fl_, p.x, p.y, w, h), 0);
        want_.push_back({dec::Kind::FillEllipse, {p, {w / 2, h / 2}}, 0, {}});
        KZV_setFill(fl_, 0);
        ASSERT_EQ(KZV_arc(fl_, p.x, p.y, w, h, 30, 300), 0);
        want_.push_back({dec::Kind::DrawArc, {p, {w / 2, h / 2}}, 0, {}});
        ASSERT_EQ(KZV_mark(fl_, p.x + d.x, p.y), 0);
        want_.push_back({dec::Kind::Mark, {{p.x + d.x, p.y}}, 0, {}});
        ASSERT_EQ(KZV_text(fl_, p.x, p.y - d.y, "label"), 0);
        want_.push_back({dec::Kind::Text, {{p.x, p.y - d.y}}, 0, "label"});
    }

    const std::vector<Want>& wanted() const { return want_; }

private:
    KZV_File* fl_;
    std::mt19937 rng_;
    std::vector<Want> want_;
};

// The drawing records of DRAWING, size and structure records left out.
std::vector<dec::Record> drawn(const dec::Drawing& drawing) {
    std::vector<dec::Record> out;
    for (const auto& r : drawing.records) {
        switch (r.kind) {
        case dec::Kind::SetPointSize:
        case dec::Kind::SetRelPointSize:
        case dec::Kind::SetColorSize:
        case dec::Kind::Layer:
            break;
        default:
            out.push_back(r);
        }
    }
    return out;
}

void expectRecord(const dec::Record& r, const Want& w) {
    ASSERT_EQ(r.kind, w.kind) << r.name() << " at byte " << r.offset;
    switch (w.kind) {
    case dec::Kind::Polyline:
    case dec::Kind::DrawPolygon:
    case dec::Kind::FillPolygon:
        EXPECT_EQ(r.as<dec::Path>().points, w.points);
        break;
    case dec::Kind::DrawCubicBezier:
    case dec::Kind::FillCubicBezier:
        EXPECT_EQ(r.as<dec::Cubic>().nsegs, w.value);
        EXPECT_EQ(r.as<dec::Cubic>().points, w.points);
        break;
    case dec::Kind::Line:
        EXPECT_EQ(r.as<dec::Line>().p0, w.points[0]);
        EXPECT_EQ(r.as<dec::Line>().p1, w.points[1]);
        break;
    case dec::Kind::DrawBox:
        EXPECT_EQ(r.as<dec::Box>().ll, w.points[0]);
        EXPECT_EQ(r.as<dec::Box>().extent, w.points[1]);
        break;
    case dec::Kind::FillCircle:
        EXPECT_EQ(r.as<dec::Circle>().center, w.points[0]);
        EXPECT_EQ(r.as<dec::Circle>().radius, w.value);
        break;
    case dec::Kind::FillEllipse:
        EXPECT_EQ(r.as<dec::Ellipse>().center, w.points[0]);
        EXPECT_EQ(r.as<dec::Ellipse>().radii, w.points[1]);
        break;
    case dec::Kind::DrawArc:
        EXPECT_EQ(r.as<dec::Arc>().center, w.points[0]);
        EXPECT_EQ(r.as<dec::Arc>().radii, w.points[1]);
        break;
    case dec::Kind::Mark:
        EXPECT_EQ(r.as<dec::Mark>().at, w.points[0]);
        break;
    case dec::Kind::Text:
        EXPECT_EQ(r.as<dec::Text>().at, w.points[0]);
        EXPECT_EQ(r.as<dec::Text>().text, w.text);
        break;
    default:
        ADD_FAILURE() << "unexpected " << r.name();
    }
}

void expectDrawing(const std::string& file, const std::vector<Want>& want, bool compressed) {
    dec::Options opt;
    opt.strict = true;
    const dec::Drawing d = dec::decodeFile(file, opt);
    EXPECT_EQ(d.compressed, compressed);
    EXPECT_EQ(d.header.point_size, 32);
    const auto got = drawn(d);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "record " << i);
        expectRecord(got[i], want[i]);
    }
}

// Step magnitudes that reach every relative point size from the compass
// codes to the floats, and position ranges that reach every point size.
struct Scale {
    double mag, range;
};
const Scale kScales[] = {{1, 100},    {3, 100},     {7, 1000},     {100, 2000},
                         {2000, 30000}, {30000, 30000}, {200000, 4000000}};

using RoundtripDrawing = WriterTest;

}  // namespace

TEST_F(RoundtripDrawing, EveryRecordDecodesToTheClientsPositions) {
    for (int comp = 0; comp <= 1; ++comp) {
        SCOPED_TRACE(comp ? "compressed" : "plain");
        const char* tag = comp ? "comp" : "plain";
        KZV_File* fl = create(tag, [&](KZV_FileOptions* o) {
            KZV_setWorldFileOption(o, -2048, 2048, -2048, 2048);
            KZV_setCompressionFileOption(o, comp);
        });
        ASSERT_NE(fl, nullptr);
        Drawing d(fl, 7);
        int layer = 0;
        for (const Scale& s : kScales) {
            std::string name = "L";
            name += std::to_string(layer++);
            ASSERT_EQ(KZV_beginLayer(fl, name.c_str(), 1, 0), 0);
            for (int round = 0; round < 3; ++round) {
                for (int kind = 0; kind <= 2; ++kind)
                    for (int fill = 0; fill <= 1; ++fill) d.path(kind, 2 + round * 4, s.mag, s.range, fill);
                d.primitives(s.mag, s.range);
            }
        }
        ASSERT_EQ(KZV_close(fl), 0);
        expectDrawing(path(tag), d.wanted(), comp == 1);
    }
}

TEST_F(RoundtripDrawing, RawFractionsComeBackExactly) {
    KZV_File* fl = create("out", [](KZV_FileOptions* o) {
        KZV_setQuantizationFileOption(o, 0);
        KZV_setWorldFileOption(o, -2048, 2048, -2048, 2048);
    });
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_beginLayer(fl, "raw", 1, 0), 0);
    // Dyadic fractions map exactly and fit single floats; beyond 1e37 a
    // step needs the double size.
    const Pts pts{{0.5, -0.25}, {3.75, 1}, {-1000.5, 2.125}, {-1000.25, 3e38}};
    ASSERT_EQ(KZV_begin(fl, KZV_BEGIN_POLYLINE, pts[0].x, pts[0].y), 0);
    for (size_t i = 1; i < pts.size(); ++i) ASSERT_EQ(KZV_vertex(fl, pts[i].x, pts[i].y), 0);
    ASSERT_EQ(KZV_end(fl), 0);
    ASSERT_EQ(KZV_circle(fl, 0.5, 0.5, 2.5), 0);  // fractional radius: an ellipse
    ASSERT_EQ(KZV_circle(fl, 0.5, 0.5, 3), 0);
    ASSERT_EQ(KZV_close(fl), 0);

    const auto got = drawn(dec::decodeFile(path("out")));
    ASSERT_EQ(got.size(), 3u);
    ASSERT_EQ(got[0].kind, dec::Kind::Polyline);
    const Pts& back = got[0].as<dec::Path>().points;
    ASSERT_EQ(back.size(), pts.size());
    for (size_t i = 0; i < pts.size(); ++i) {
        EXPECT_DOUBLE_EQ(back[i].x, pts[i].x) << i;
        EXPECT_DOUBLE_EQ(back[i].y, pts[i].y) << i;
    }
    EXPECT_EQ(got[0].sizes.rel_point_size, 128);
    ASSERT_EQ(got[1].kind, dec::Kind::DrawEllipse);
    EXPECT_EQ(got[1].as<dec::Ellipse>().radii, (dec::Point{2.5, 2.5}));
    ASSERT_EQ(got[2].kind, dec::Kind::DrawCircle);
    EXPECT_EQ(got[2].as<dec::Circle>().radius, 3u);
    EXPECT_EQ(got[2].as<dec::Circle>().center, (dec::Point{0.5, 0.5}));
}

TEST_F(RoundtripDrawing, LayerStreamStartsWithTheClosingSizes) {
    // Sizes picked in the main stream never leak into the layer stream: the
    // reader starts every layer at RGB and P, and so does the writer.
    KZV_File* fl = createUnit();
    ASSERT_NE(fl, nullptr);
    ASSERT_EQ(KZV_extension(fl, "p", "v"), 0);
    ASSERT_EQ(KZV_beginLayer(fl, "L1", 1, 0), 0);
    ASSERT_EQ(KZV_mark(fl, 1, 1), 0);
    ASSERT_EQ(KZV_beginLayer(fl, "L2", 0, 0), 0);
    ASSERT_EQ(KZV_mark(fl, 40000, 1), 0);
    ASSERT_EQ(KZV_close(fl), 0);
    dec::Options opt;
    opt.strict = true;
    const dec::Drawing d = dec::decodeFile(path("out"), opt);
    std::vector<std::string> names;
    for (const auto& r : d.records) names.emplace_back(r.name());
    EXPECT_EQ(names, (std::vector<std::string>{"SetColorSize", "SetPointSize", "SetRelPointSize",
                                               "Extension", "Layer", "SetPointSize", "Mark",
                                               "Layer", "SetPointSize", "Mark"}));
    EXPECT_EQ(d.records[3].sizes, (dec::Sizes{32, 32, KZV_COLOR_RGB}));
    EXPECT_EQ(d.records[9].sizes.point_size, 64);
    EXPECT_EQ(d.records[9].as<dec::Mark>().at, (dec::Point{40000, 1}));
}
