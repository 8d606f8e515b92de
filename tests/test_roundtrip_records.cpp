// Record writers read back by the independent decoder: every record of a
// stream decodes as written, and records the writers refuse leave no trace
// that would make a reader misread the rest of the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "encode_sink.h"
#include "kzvdecode/kzvdecode.hpp"
#include "kzvfunction.h"
#include "kzvtype.h"

namespace kzvtest {
namespace {

namespace dec = kzv::decode;

// A stream with a header at point size P and relative point size P.
class Stream {
public:
    explicit Stream(uint8_t p = 32) : sink_(p, p) {
        EXPECT_EQ(KZVT_Header(sink_.state(), 100, 100, -100, -100, 100, 100, 50, 50, 0xFFFFFF), 0);
    }
    KZVF_State* st() { return sink_.state(); }
    ByteSink& sink() { return sink_; }

    dec::Drawing decode() {
        EXPECT_EQ(KZVT_Flush(sink_.state()), 0);
        dec::Options opt;
        opt.strict = true;
        return dec::decodeAll(sink_.bytes(), opt);
    }

private:
    ByteSink sink_;
};

std::vector<dec::Kind> kinds(const dec::Drawing& d) {
    std::vector<dec::Kind> out;
    for (const dec::Record& r : d.records) out.push_back(r.kind);
    return out;
}

// Between every two records, a refused record of each kind of failure: the
// decoder must see exactly the accepted records, in order, with their values.
TEST(RecordRoundTrip, RefusedRecordsLeaveNoTrace) {
    Stream s(16);
    KZVF_State* st = s.st();
    const std::string big(0x400000, 'x');
    const double steps[] = {1, 0, 0, 1, -1, -1};
    const double wide[] = {300, 0};
    const uint32_t too_many_holes[] = {0x400000};
    const KZV_Color pixels[] = {0x00FF00, 0x01000000};
    const int32_t face_edges[] = {1, -1};
    const uint32_t no_holes[] = {0};

    // Each refusal comes right after a record that leaves bits pending.
    auto refusals = [&] {
        EXPECT_EQ(KZVF_DrawCircle(st, 0, 0, 0x400000), -1);
        EXPECT_EQ(KZVF_Text(st, 0, 0, big.c_str()), -1);
        EXPECT_EQ(KZVF_Mark(st, 500, 0), -1);
        EXPECT_EQ(KZVF_Line(st, 0, 0, wide[0], wide[1]), -1);
        EXPECT_EQ(KZVF_FillFace(st, 0x400000), -1);
        EXPECT_EQ(KZVF_DrawEdge(st, 0x200000), -1);
        EXPECT_EQ(KZVF_SetImage(st, 2, 1, pixels), -1);
        EXPECT_EQ(KZVF_SetFace(st, 1, face_edges, 1, too_many_holes), -1);
        EXPECT_EQ(KZVF_SetMarkStyle(st, 1, 0x400000), -1);
        EXPECT_EQ(KZVF_SetFont(st, 1, 1, 0x400000), -1);
        EXPECT_EQ(KZVF_SetLineColor(st, 0x01000000), -1);
        EXPECT_EQ(KZVF_DrawArc(st, 0, 0, 0, 1, 0, 90), -1);
        EXPECT_EQ(KZVF_Polyline(st, 0, 0, steps, 0x400000), -1);
        EXPECT_EQ(KZVF_SetPointSize(st, 20), -1);
    };

    ASSERT_EQ(KZVF_SetRelPointSize(st, 3), 0);
    ASSERT_EQ(KZVF_Polyline(st, 1, 2, steps, 3), 0);
    refusals();
    ASSERT_EQ(KZVF_SetColorSize(st, KZV_COLOR_INDEX1), 0);
    ASSERT_EQ(KZVF_SetTextColor(st, 1), 0);
    ASSERT_EQ(KZVF_SetColorSize(st, KZV_COLOR_RGB), 0);
    refusals();
    const uint8_t modes[] = {3, 16};
    const uint32_t counts[] = {2, 1};
    const double edge[] = {1, 0, 0, 1, 100, -100};
    ASSERT_EQ(KZVF_SetEdge(st, 5, 5, edge, 2, modes, counts), 0);
    refusals();
    ASSERT_EQ(KZVF_SetFace(st, 2, face_edges, 0, no_holes), 0);
    ASSERT_EQ(KZVF_FillFace(st, 0), 0);
    ASSERT_EQ(KZVF_DrawEdge(st, -1), 0);
    ASSERT_EQ(KZVF_SetRelPointSize(st, 16), 0);
    ASSERT_EQ(KZVF_DrawCircle(st, -3, 4, 0x3FFFFF), 0);
    ASSERT_EQ(KZVF_Text(st, 7, 8, "ok"), 0);
    ASSERT_EQ(KZVF_Line(st, 1, 1, 100, -100), 0);
    refusals();

    const dec::Drawing d = s.decode();
    using K = dec::Kind;
    EXPECT_EQ(kinds(d), (std::vector<K>{K::SetRelPointSize, K::Polyline, K::SetColorSize, K::SetTextColor,
                                        K::SetColorSize, K::SetEdge, K::SetFace, K::FillFace, K::DrawEdge,
                                        K::SetRelPointSize, K::DrawCircle, K::Text, K::Line}));
    ASSERT_EQ(d.records.size(), 13u);
    const auto& path = d.records[1].as<dec::Path>();
    EXPECT_EQ(path.points, (std::vector<dec::Point>{{1, 2}, {2, 2}, {2, 3}, {1, 2}}));
    EXPECT_EQ(d.records[3].as<dec::SolidColor>().written, (dec::Color{1, KZV_COLOR_INDEX1}));
    const auto& e = d.records[5].as<dec::SetEdge>();
    EXPECT_EQ(e.segments, (std::vector<dec::EdgeSegment>{{3, 2}, {16, 1}}));
    EXPECT_EQ(e.points, (std::vector<dec::Point>{{5, 5}, {6, 5}, {6, 6}, {106, -94}}));
    // After the edge the reader is back at relative point size 3.
    EXPECT_EQ(d.records[6].sizes.rel_point_size, 3);
    EXPECT_EQ(d.records[6].as<dec::SetFace>().edges, (std::vector<int32_t>{1, -1}));
    EXPECT_EQ(d.records[10].as<dec::Circle>().radius, 0x3FFFFFu);
    EXPECT_EQ(d.records[11].as<dec::Text>().text, "ok");
    EXPECT_EQ(d.records[12].as<dec::Line>().p1, (dec::Point{101, -99}));
}

// The writer interface's way: each polyline at the smallest sizes that hold
// it, with size records only where the size in force changes.
TEST(RecordRoundTrip, RandomPolylinesAndEdgesDecodeToTheirPoints) {
    std::mt19937 rng(20261222);
    Stream s(32);
    KZVF_State* st = s.st();
    const int spans[] = {1, 3, 7, 127, 2047, 32767};
    std::vector<std::vector<dec::Point>> want_paths;
    std::vector<std::vector<dec::Point>> want_edges;
    for (int round = 0; round < 60; ++round) {
        const bool as_edge = round % 3 == 2;
        const uint32_t n = 1 + rng() % 40;
        const int span = spans[rng() % 6];
        std::uniform_int_distribution<int> coord(-span, span);
        std::vector<double> rel;
        uint8_t rps = 3;
        for (uint32_t i = 0; i < n; ++i) {
            double dx = coord(rng);
            double dy = coord(rng);
            if (dx == 0 && dy == 0) dx = 1;
            rel.push_back(dx);
            rel.push_back(dy);
            rps = std::max(rps, KZVT_MinRelPointSize(dx, dy));
        }
        const double x0 = coord(rng) % 30000;
        const double y0 = coord(rng) % 30000;
        std::vector<dec::Point> pts{{x0, y0}};
        for (uint32_t i = 0; i < n; ++i)
            pts.push_back({pts.back().x + rel[2 * i], pts.back().y + rel[2 * i + 1]});
        if (as_edge) {
            // Segments cut at random, each at the smallest size that holds it.
            std::vector<uint8_t> modes;
            std::vector<uint32_t> counts;
            for (uint32_t at = 0; at < n;) {
                const uint32_t len = std::min<uint32_t>(n - at, 1 + rng() % 8);
                uint8_t m = 3;
                for (uint32_t i = at; i < at + len; ++i)
                    m = std::max(m, KZVT_MinRelPointSize(rel[2 * i], rel[2 * i + 1]));
                modes.push_back(m);
                counts.push_back(len);
                at += len;
            }
            const uint8_t before = st->rel_point_size;
            ASSERT_EQ(KZVF_SetEdge(st, x0, y0, rel.data(), static_cast<uint32_t>(modes.size()), modes.data(),
                                   counts.data()),
                      0);
            ASSERT_EQ(st->rel_point_size, before);
            want_edges.push_back(pts);
        } else {
            if (st->rel_point_size != rps) {
                ASSERT_EQ(KZVF_SetRelPointSize(st, rps), 0);
            }
            ASSERT_EQ(KZVF_Polyline(st, x0, y0, rel.data(), n), 0);
            want_paths.push_back(pts);
        }
    }
    const dec::Drawing d = s.decode();
    std::vector<std::vector<dec::Point>> got_paths;
    std::vector<std::vector<dec::Point>> got_edges;
    for (const dec::Record& r : d.records) {
        if (r.kind == dec::Kind::Polyline) got_paths.push_back(r.as<dec::Path>().points);
        if (r.kind == dec::Kind::SetEdge) got_edges.push_back(r.as<dec::SetEdge>().points);
    }
    EXPECT_EQ(got_paths, want_paths);
    EXPECT_EQ(got_edges, want_edges);
}

// Attribute records as a reader resolves them, palette included.
TEST(RecordRoundTrip, ColoursAndPalettesReadAsTheStateHoldsThem) {
    Stream s(16);
    KZVF_State* st = s.st();
    const KZV_Color pal[] = {0x102030, 0x405060, 0x708090};
    const KZV_Color pick[] = {2, 0};
    ASSERT_EQ(KZVF_SetPalette(st, 3, pal), 0);
    ASSERT_EQ(KZVF_SetColorSize(st, KZV_COLOR_INDEX8), 0);
    ASSERT_EQ(KZVF_SetLineColor(st, 2), 0);
    ASSERT_EQ(KZVF_SetPalette(st, 2, pick), 0);
    ASSERT_EQ(KZVF_SetColorSize(st, KZV_COLOR_INDEX1), 0);
    ASSERT_EQ(KZVF_SetFillColor(st, 1), 0);
    ASSERT_EQ(KZVF_SetGradientFill(st, 0, 0, 1, 10, 10, 0), 0);

    const dec::Drawing d = s.decode();
    ASSERT_EQ(d.records.size(), 7u);
    const auto& line = d.records[2].as<dec::SolidColor>();
    EXPECT_EQ(line.resolved.value, st->line.color);
    EXPECT_EQ(line.resolved.size, st->line.color_size);
    const auto& palette = d.records[3].as<dec::SetPalette>().palette;
    ASSERT_EQ(palette.size(), static_cast<size_t>(st->palette.length));
    for (size_t i = 0; i < palette.size(); ++i) {
        EXPECT_EQ(palette[i].value, st->palette.colors[i]);
        EXPECT_EQ(palette[i].size, st->palette.color_size);
    }
    const auto& fill = d.records[5].as<dec::SolidColor>();
    EXPECT_EQ(fill.resolved.value, st->fill.color);
    EXPECT_EQ(fill.resolved.size, st->fill.color_size);
    const auto& g = d.records[6].as<dec::SetGradientFill>();
    EXPECT_EQ(g.c0, (dec::Color{st->fill.gradient_c0, st->fill.gradient_color_size}));
    EXPECT_EQ(g.c1, (dec::Color{st->fill.gradient_c1, st->fill.gradient_color_size}));
}

}  // namespace
}  // namespace kzvtest
