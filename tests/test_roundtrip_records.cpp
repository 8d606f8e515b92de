// Record writers read back by the independent decoder: every record of a
// stream decodes as written, and records the writers refuse leave no trace
// that would make a reader misread the rest of the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "encode_sink.h"
#include "kzvdecode/kzvdecode.hpp"
#include "kzvfunction.h"
#include "kzvtype.h"
#include "test_encode_records.h"

namespace kzvtest {
namespace {

namespace dec = kzv::decode;

// A stream with a header at point size P and relative point size P.
class Stream {
public:
    // ByteSink takes the two sizes before the header is written, and the header goes out in the
    // constructor, so a test can write records straight away. The check is an EXPECT because
    // googletest's ASSERT macros return from the function, which a constructor does not allow.
    explicit Stream(uint8_t p = 32) : sink_(p, p) {
        EXPECT_EQ(KZVT_Header(sink_.state(), 100, 100, -100, -100, 100, 100, 50, 50, 0xFFFFFF), 0);
    }
    KZVF_State* st() { return sink_.state(); }
    ByteSink& sink() { return sink_; }

    // Flushes before it takes the bytes, since a record may leave bits pending and the end of the
    // stream would otherwise be missing. Strict decoding also minds references, so a test that
    // calls this has to define its edges, faces, shapes and images before it names them.
    dec::Drawing decode() {
        EXPECT_EQ(KZVT_Flush(sink_.state()), 0);
        dec::Options opt;
        opt.strict = true;
        return dec::decodeAll(sink_.bytes(), opt);
    }

private:
    ByteSink sink_;
};

// Reduces a drawing to its order of kinds, so that one comparison shows a lost, extra or misread
// record. Operand values need checks of their own.
std::vector<dec::Kind> kinds(const dec::Drawing& d) {
    std::vector<dec::Kind> out;
    for (const dec::Record& r : d.records) out.push_back(r.kind);
    return out;
}

// Between every two records, a refused record of each kind of failure: the
// decoder must see exactly the accepted records, in order, with their values.
TEST(RecordRoundTrip, RefusedRecordsLeaveNoTrace) {
    // Size 16 is small enough for the refusals to work: x = 500 and dx = 300 do not fit it, while
    // the 100 and -100 used further down do.
    Stream s(16);
    KZVF_State* st = s.st();
    // 0x400000 characters is one more than the largest count accepted below, 0x3FFFFF. The string
    // holds no zero byte, so c_str() has the full length.
    const std::string big(0x400000, 'x');
    // Three compass steps that fit relative point size 3 and lead back to the start. The refused
    // Polyline passes the same array with a count of 0x400000, so that count has to be turned down
    // before the steps are read.
    const double steps[] = {1, 0, 0, 1, -1, -1};
    const double wide[] = {300, 0};
    // The value is one hole id just past 0x3FFFFF; SetFace is called with a hole count of 1.
    const uint32_t too_many_holes[] = {0x400000};
    // The first pixel is a valid 24-bit colour and only the second needs a 25th bit, so the bad
    // value turns up after a good one.
    const KZV_Color pixels[] = {0x00FF00, 0x01000000};
    // Both entries name the single edge this test defines, with either sign. SetFace therefore has
    // to come after SetEdge in the accepted stream.
    const int32_t face_edges[] = {1, -1};
    const uint32_t no_holes[] = {0};

    // Each refusal comes right after a record that leaves bits pending.
    auto refusals = [&] {
        // Unsigned operands are tried at 0x400000, the first value past 0x3FFFFF, and the signed
        // edge id at half of that, 0x200000. Each call must return -1 and write no bits, or every
        // later record would be read from the wrong position.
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
        // The radii are 0 and 1. Both fit the relative size, so it is the zero radius that gets
        // this arc refused.
        EXPECT_EQ(KZVF_DrawArc(st, 0, 0, 0, 1, 0, 90), -1);
        EXPECT_EQ(KZVF_Polyline(st, 0, 0, steps, 0x400000), -1);
        // 20 is not a point size. Had the state taken it, the points that follow would be written
        // at a size the reader does not know.
        EXPECT_EQ(KZVF_SetPointSize(st, 20), -1);
    };

    // At relative size 3 a polyline can end off a byte boundary, which gives the first round of
    // refusals pending bits to disturb.
    ASSERT_EQ(KZVF_SetRelPointSize(st, 3), 0);
    ASSERT_EQ(KZVF_Polyline(st, 1, 2, steps, 3), 0);
    refusals();
    // The text colour is written as a palette index, then the size goes back to RGB before the
    // next refusals, so they run with RGB in force again.
    ASSERT_EQ(KZVF_SetColorSize(st, KZV_COLOR_INDEX1), 0);
    ASSERT_EQ(KZVF_SetTextColor(st, 1), 0);
    ASSERT_EQ(KZVF_SetColorSize(st, KZV_COLOR_RGB), 0);
    refusals();
    // Two segments: two steps at size 3, then one step at size 16. The counts add up to 3, the
    // number of pairs in edge.
    const uint8_t modes[] = {3, 16};
    const uint32_t counts[] = {2, 1};
    const double edge[] = {1, 0, 0, 1, 100, -100};
    ASSERT_EQ(KZVF_SetEdge(st, 5, 5, edge, 2, modes, counts), 0);
    refusals();
    // The hole count is 0, so the array passed here carries no holes.
    ASSERT_EQ(KZVF_SetFace(st, 2, face_edges, 0, no_holes), 0);
    ASSERT_EQ(KZVF_FillFace(st, 0), 0);
    ASSERT_EQ(KZVF_DrawEdge(st, -1), 0);
    // The Line below moves by (100, -100), which does not fit size 3, so the relative size has to
    // grow first.
    ASSERT_EQ(KZVF_SetRelPointSize(st, 16), 0);
    // The largest radius accepted, one below the 0x400000 that the refusals try.
    ASSERT_EQ(KZVF_DrawCircle(st, -3, 4, 0x3FFFFF), 0);
    ASSERT_EQ(KZVF_Text(st, 7, 8, "ok"), 0);
    ASSERT_EQ(KZVF_Line(st, 1, 1, 100, -100), 0);
    // Refusals after the last record show that nothing is left behind at the end of the stream
    // either.
    refusals();

    const dec::Drawing d = s.decode();
    using K = dec::Kind;
    EXPECT_EQ(kinds(d), (std::vector<K>{K::SetRelPointSize, K::Polyline, K::SetColorSize, K::SetTextColor,
                                        K::SetColorSize, K::SetEdge, K::SetFace, K::FillFace, K::DrawEdge,
                                        K::SetRelPointSize, K::DrawCircle, K::Text, K::Line}));
    // The checks below index records up to 12, so a wrong count has to stop the test here.
    ASSERT_EQ(d.records.size(), 13u);
    const auto& path = d.records[1].as<dec::Path>();
    // Adding the steps to the start (1, 2) gives (2, 2), (2, 3) and back to (1, 2).
    EXPECT_EQ(path.points, (std::vector<dec::Point>{{1, 2}, {2, 2}, {2, 3}, {1, 2}}));
    EXPECT_EQ(d.records[3].as<dec::SolidColor>().written, (dec::Color{1, KZV_COLOR_INDEX1}));
    const auto& e = d.records[5].as<dec::SetEdge>();
    EXPECT_EQ(e.segments, (std::vector<dec::EdgeSegment>{{3, 2}, {16, 1}}));
    // From (5, 5) the size 3 segment gives (6, 5) and (6, 6), then the size 16 step (100, -100)
    // gives (106, -94).
    EXPECT_EQ(e.points, (std::vector<dec::Point>{{5, 5}, {6, 5}, {6, 6}, {106, -94}}));
    // After the edge the reader is back at relative point size 3.
    EXPECT_EQ(d.records[6].sizes.rel_point_size, 3);
    EXPECT_EQ(d.records[6].as<dec::SetFace>().edges, (std::vector<int32_t>{1, -1}));
    EXPECT_EQ(d.records[10].as<dec::Circle>().radius, 0x3FFFFFu);
    EXPECT_EQ(d.records[11].as<dec::Text>().text, "ok");
    // The writer takes a start and a displacement, the decoder gives the end point: 1 + 100 = 101
    // and 1 - 100 = -99.
    EXPECT_EQ(d.records[12].as<dec::Line>().p1, (dec::Point{101, -99}));
}

// The writer interface's way: each polyline at the smallest sizes that hold
// it, with size records only where the size in force changes.
TEST(RecordRoundTrip, RandomPolylinesAndEdgesDecodeToTheirPoints) {
    // A fixed seed makes a failure repeatable with the same library. The raw mt19937 numbers are
    // the same everywhere, but uniform_int_distribution may turn them into other coordinates in
    // another standard library.
    std::mt19937 rng(20261222);
    Stream s(32);
    KZVF_State* st = s.st();
    // One span is drawn per round and bounds all its steps, so rounds differ in the relative size
    // they need.
    const int spans[] = {1, 3, 7, 127, 2047, 32767};
    std::vector<std::vector<dec::Point>> want_paths;
    std::vector<std::vector<dec::Point>> want_edges;
    for (int round = 0; round < 60; ++round) {
        // Rounds 2, 5, 8 and so on up to 59 write edges: 20 edges and 40 polylines in all.
        const bool as_edge = round % 3 == 2;
        const uint32_t n = 1 + rng() % 40;
        const int span = spans[rng() % 6];
        std::uniform_int_distribution<int> coord(-span, span);
        std::vector<double> rel;
        // Starts at the smallest size and rises to the largest that a step asks for, so one wide
        // step sets the size for the whole polyline.
        uint8_t rps = 3;
        for (uint32_t i = 0; i < n; ++i) {
            double dx = coord(rng);
            double dy = coord(rng);
            // No step is left at zero length. The replacement (1, 0) fits every span, as the
            // smallest is 1.
            if (dx == 0 && dy == 0) dx = 1;
            rel.push_back(dx);
            rel.push_back(dy);
            rps = std::max(rps, KZVT_MinRelPointSize(dx, dy));
        }
        // The remainder keeps the start below 30000 in magnitude, within point size 32; a draw of
        // 30001 becomes 1. Only the start is written as an absolute point. The later ones are sums
        // of steps and may run well past that range.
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
                // Takes 1 to 8 steps but never more than remain, so the counts add up to exactly
                // n. With n = 10 and 6 steps already cut, a draw of 7 gives a last segment of 4.
                const uint32_t len = std::min<uint32_t>(n - at, 1 + rng() % 8);
                uint8_t m = 3;
                for (uint32_t i = at; i < at + len; ++i)
                    m = std::max(m, KZVT_MinRelPointSize(rel[2 * i], rel[2 * i + 1]));
                modes.push_back(m);
                counts.push_back(len);
                at += len;
            }
            // An edge carries a size for each segment, and the relative size in force must be the
            // same after it. The next polyline relies on this when it compares st->rel_point_size
            // with the size it needs.
            const uint8_t before = st->rel_point_size;
            ASSERT_EQ(KZVF_SetEdge(st, x0, y0, rel.data(), static_cast<uint32_t>(modes.size()), modes.data(),
                                   counts.data()),
                      0);
            ASSERT_EQ(st->rel_point_size, before);
            want_edges.push_back(pts);
        } else {
            // Writes a size record only on a change, so a run of polylines at one size also shows
            // that the reader keeps it across the edges in between.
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
    // Polylines and edges are gathered separately, so order is checked within each kind but not
    // between the two.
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
    // These are written while the colour size is INDEX8, so 2 and 0 are indexes into the palette
    // set just before and not colours of their own.
    const KZV_Color pick[] = {2, 0};
    ASSERT_EQ(KZVF_SetPalette(st, 3, pal), 0);
    ASSERT_EQ(KZVF_SetColorSize(st, KZV_COLOR_INDEX8), 0);
    ASSERT_EQ(KZVF_SetLineColor(st, 2), 0);
    ASSERT_EQ(KZVF_SetPalette(st, 2, pick), 0);
    ASSERT_EQ(KZVF_SetColorSize(st, KZV_COLOR_INDEX1), 0);
    // The colour size is now INDEX1, so fill colour 1 and the gradient's 1 and 0 refer to the
    // second palette.
    ASSERT_EQ(KZVF_SetFillColor(st, 1), 0);
    ASSERT_EQ(KZVF_SetGradientFill(st, 0, 0, 1, 10, 10, 0), 0);

    const dec::Drawing d = s.decode();
    ASSERT_EQ(d.records.size(), 7u);
    const auto& line = d.records[2].as<dec::SolidColor>();
    // The expected values come from the writer's state at the end of the stream, not from
    // constants. The line colour was set under the first palette, so this holds only if the later
    // palette leaves it as it was.
    EXPECT_EQ(line.resolved.value, st->line.color);
    EXPECT_EQ(line.resolved.size, st->line.color_size);
    const auto& palette = d.records[3].as<dec::SetPalette>().palette;
    // The sizes have to agree before the loop uses one index for both palettes.
    ASSERT_EQ(palette.size(), static_cast<size_t>(st->palette.length));
    for (size_t i = 0; i < palette.size(); ++i) {
        EXPECT_EQ(palette[i].value, st->palette.colors[i]);
        EXPECT_EQ(palette[i].size, st->palette.color_size);
    }
    const auto& fill = d.records[5].as<dec::SolidColor>();
    // The gradient was set after this colour, so the check also shows that SetGradientFill leaves
    // the solid fill colour in the state alone.
    EXPECT_EQ(fill.resolved.value, st->fill.color);
    EXPECT_EQ(fill.resolved.size, st->fill.color_size);
    const auto& g = d.records[6].as<dec::SetGradientFill>();
    // Both gradient colours share one colour size in the state.
    EXPECT_EQ(g.c0, (dec::Color{st->fill.gradient_c0, st->fill.gradient_color_size}));
    EXPECT_EQ(g.c1, (dec::Color{st->fill.gradient_c1, st->fill.gradient_color_size}));
}

// One record of every kind, each read back with the values it was given.
TEST(RecordRoundTrip, EveryRecordKindReadsBackAsWritten) {
    Stream s(16);
    KZVF_State* st = s.st();
    using K = dec::Kind;
    // The expected kinds in stream order, each with an optional check of its operands. An empty
    // function means that only the kind is compared.
    std::vector<std::pair<K, std::function<void(const dec::Record&)>>> want;
    // The record is written while the arguments are evaluated, so the order of the write
    // statements is the order of the stream. The ASSERT leaves only this lambda: a refused record
    // is reported and not added to want, and the test goes on.
    auto write = [&](int32_t rc, K kind, std::function<void(const dec::Record&)> check = nullptr) {
        ASSERT_EQ(rc, 0) << dec::kindName(kind);
        want.emplace_back(kind, std::move(check));
    };
    const double rel[] = {1, 2, -3, 4, 5, -6};
    // Six steps make two cubic segments of three points each. They sum to (0, 0), so the chain
    // ends at its start. The drawn curve reads back with all 3 * 2 = 6 steps, the filled one with
    // 5.
    const double chain[] = {1, 0, 0, 1, -1, 0, 0, -1, 2, 2, -2, -2};
    const double edge[] = {100, -100, 1, 0, 0, -1};
    const KZV_Color pixels[] = {0x102030, 0x405060};
    const uint8_t modes[] = {16, 3};
    const uint32_t counts[] = {1, 2};
    const int32_t edge_ids[] = {1, -1};
    const uint32_t hole_ids[] = {0};
    const KZV_Color pal[] = {0xABCDEF, 0x010203, 0x000000};

    write(KZVF_Extension(st, "key", "value"), K::Extension, [](const dec::Record& r) {
        EXPECT_EQ(r.as<dec::Extension>().parameter, "key");
        EXPECT_EQ(r.as<dec::Extension>().value, "value");
    });
    write(KZVF_Layer(st, 1, 0, "L"), K::Layer, [](const dec::Record& r) {
        EXPECT_TRUE(r.as<dec::Layer>().visible);
        EXPECT_FALSE(r.as<dec::Layer>().detect);
        EXPECT_EQ(r.as<dec::Layer>().name, "L");
    });
    write(KZVF_Object(st, "obj"), K::Object,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::Object>().name, "obj"); });
    write(KZVF_SetImage(st, 2, 1, pixels), K::SetImage, [](const dec::Record& r) {
        EXPECT_EQ(r.as<dec::SetImage>().pixels, (std::vector<uint32_t>{0x102030, 0x405060}));
    });
    // The path is (10, -10), then (110, -110) at size 16, then (111, -110) and (111, -111) at size
    // 3. It comes before SetFace and the edge drawing records, which refer to it.
    write(KZVF_SetEdge(st, 10, -10, edge, 2, modes, counts), K::SetEdge, [](const dec::Record& r) {
        EXPECT_EQ(r.as<dec::SetEdge>().segments, (std::vector<dec::EdgeSegment>{{16, 1}, {3, 2}}));
        EXPECT_EQ(r.as<dec::SetEdge>().points,
                  (std::vector<dec::Point>{{10, -10}, {110, -110}, {111, -110}, {111, -111}}));
    });
    write(KZVF_SetFace(st, 2, edge_ids, 0, hole_ids), K::SetFace,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::SetFace>().edges, (std::vector<int32_t>{1, -1})); });
    // The Mark that follows belongs to the shape definition, up to EndSetShape. The decoder lists
    // the three as ordinary records, so want holds all of them.
    write(KZVF_BeginSetShape(st, 3, 4), K::BeginSetShape,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::BeginSetShape>().bbox_ur, (dec::Point{3, 4})); });
    write(KZVF_Mark(st, 1, 1), K::Mark);
    write(KZVF_EndSetShape(st), K::EndSetShape);
    write(KZVF_Polyline(st, 1, 2, rel, 3), K::Polyline, [](const dec::Record& r) {
        EXPECT_EQ(r.as<dec::Path>().points, (std::vector<dec::Point>{{1, 2}, {2, 4}, {-1, 8}, {4, 2}}));
    });
    write(KZVF_DrawPolygon(st, 0, 0, rel, 2), K::DrawPolygon,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::Path>().rel.size(), 2u); });
    write(KZVF_FillPolygon(st, 0, 0, rel, 1), K::FillPolygon,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::Path>().rel, (std::vector<dec::Point>{{1, 2}})); });
    write(KZVF_DrawCubicBezier(st, 5, 5, chain, 2), K::DrawCubicBezier,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::Cubic>().rel.size(), 6u); });
    write(KZVF_FillCubicBezier(st, 5, 5, chain, 2), K::FillCubicBezier,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::Cubic>().rel.size(), 5u); });
    // An arc's ends read back as direction vectors scaled to 127 and not as angles: 90 degrees
    // gives (0, 127).
    write(KZVF_DrawArc(st, 1, 2, 30, 40, 0, 90), K::DrawArc, [](const dec::Record& r) {
        EXPECT_EQ(r.as<dec::Arc>().radii, (dec::Point{30, 40}));
        EXPECT_EQ(r.as<dec::Arc>().end.vector, (dec::Point{0, 127}));
    });
    write(KZVF_FillArc(st, 1, 2, 3, 4, 90, 0), K::FillArc);
    write(KZVF_Text(st, 7, 8, "text"), K::Text,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::Text>().text, "text"); });
    write(KZVF_Shape(st, 0, 10, 20, 0, 5, 6), K::Shape,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::Shape>().half_extent, (dec::Point{5, 6})); });
    // The source box is given as a corner and an extent, and its upper right corner is read back:
    // (0, 0) plus (2, 1).
    write(KZVF_Image(st, 0, 0, 0, 2, 1, 10, 10, 20, 10), K::Image, [](const dec::Record& r) {
        EXPECT_EQ(r.as<dec::Image>().src_ur, (dec::Point{2, 1}));
        EXPECT_EQ(r.as<dec::Image>().dst_extent, (dec::Point{20, 10}));
    });
    write(KZVF_Mark(st, -7, 7), K::Mark,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::Mark>().at, (dec::Point{-7, 7})); });
    write(KZVF_Line(st, 1, 1, 2, 3), K::Line,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::Line>().p1, (dec::Point{3, 4})); });
    write(KZVF_DrawBox(st, 1, 1, 2, 3), K::DrawBox,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::Box>().extent, (dec::Point{2, 3})); });
    // The radius is a count and not a coordinate, so 1000 is accepted although the point size is
    // still 16.
    write(KZVF_DrawCircle(st, 0, 0, 1000), K::DrawCircle,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::Circle>().radius, 1000u); });
    write(KZVF_DrawEllipse(st, 0, 0, 9, 8), K::DrawEllipse,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::Ellipse>().radii, (dec::Point{9, 8})); });
    write(KZVF_FillBox(st, 1, 1, 2, 3), K::FillBox);
    write(KZVF_FillCircle(st, 0, 0, 1), K::FillCircle);
    write(KZVF_FillEllipse(st, 0, 0, 1, 1), K::FillEllipse);
    write(KZVF_StampShape(st, 0, 4, 4), K::StampShape);
    // The call takes no shape id. The decoder has to supply the 0 of the StampShape just before,
    // so these two lines must stay in this order.
    write(KZVF_RepeatShape(st, 5, 5), K::RepeatShape,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::RepeatShape>().shape_id, 0u); });
    write(KZVF_FullImage(st, 0, 1, 1, 4, 2), K::FullImage);
    write(KZVF_DrawEdge(st, -1), K::DrawEdge,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::DrawEdge>().edge_id, -1); });
    write(KZVF_DrawEdgeRange(st, 1, 1), K::DrawEdgeRange);
    write(KZVF_FillFace(st, 0), K::FillFace);
    // At size 128 each coordinate has room for a whole double, so 0.25 and -1e300 come back
    // exactly. The size returns to 16 after one Mark.
    write(KZVF_SetPointSize(st, 128), K::SetPointSize);
    write(KZVF_Mark(st, 0.25, -1e300), K::Mark,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::Mark>().at, (dec::Point{0.25, -1e300})); });
    write(KZVF_SetPointSize(st, 16), K::SetPointSize);
    // Size 6 leaves three bits a coordinate, a range of -4 to 3, and the line's displacement uses
    // both ends of it.
    write(KZVF_SetRelPointSize(st, 6), K::SetRelPointSize);
    write(KZVF_Line(st, 0, 0, -4, 3), K::Line,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::Line>().delta, (dec::Point{-4, 3})); });
    write(KZVF_SetRelPointSize(st, 16), K::SetRelPointSize);
    // 0x11223344 needs all 32 bits of a colour, so RGBA has to be in force before the line colour
    // is set.
    write(KZVF_SetColorSize(st, KZV_COLOR_RGBA), K::SetColorSize);
    write(KZVF_SetBlendMode(st, 3), K::SetBlendMode);
    write(KZVF_SetLineColor(st, 0x11223344), K::SetLineColor,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::SolidColor>().written.value, 0x11223344u); });
    write(KZVF_SetLineDashes(st, 0x0FF0), K::SetLineDashes);
    write(KZVF_SetLineStyle(st, 1, 2, 3, 4), K::SetLineStyle,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::SetLineStyle>().weight, 4); });
    write(KZVF_SetMarkColor(st, 5), K::SetMarkColor);
    write(KZVF_SetMarkStyle(st, 8, 20000), K::SetMarkStyle,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::SetMarkStyle>().size, 20000u); });
    write(KZVF_SetFillColor(st, 6), K::SetFillColor);
    write(KZVF_SetGradientFill(st, 1, 2, 3, 4, 5, 6), K::SetGradientFill,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::SetGradientFill>().c1.value, 6u); });
    write(KZVF_SetTextureFill(st, 1, 2, 0), K::SetTextureFill);
    write(KZVF_SetStretchedTextureFill(st, 1, 2, 3, 4, 0), K::SetStretchedTextureFill,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::SetStretchedTextureFill>().extent, (dec::Point{3, 4})); });
    write(KZVF_SetImageStretchMode(st, 1), K::SetImageStretchMode);
    write(KZVF_SetTextColor(st, 7), K::SetTextColor);
    write(KZVF_SetFont(st, 2, 1, 300), K::SetFont,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::SetFont>().size, 300u); });
    write(KZVF_SetTextAlignment(st, 5, 90), K::SetTextAlignment);
    write(KZVF_SetPalette(st, 3, pal), K::SetPalette,
          [](const dec::Record& r) { EXPECT_EQ(r.as<dec::SetPalette>().palette.size(), 3u); });

    const dec::Drawing d = s.decode();
    ASSERT_EQ(d.records.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "record " << i << " " << dec::kindName(want[i].first));
        EXPECT_EQ(d.records[i].kind, want[i].first);
        // The check runs only when the kind is right, because it asks the record for the type that
        // goes with that kind.
        if (d.records[i].kind == want[i].first && want[i].second) want[i].second(d.records[i]);
    }
}

// Random operands, boundary values among them, at random sizes: a record is
// either written whole or refused with the stream and the state exactly as
// they were. A refusal is silent only when a point or relative point does not
// fit the size in force; every other one leaves a report. The reader then
// finds exactly the accepted records, in order.
TEST(RecordRoundTrip, RandomOperandsAreWrittenWholeOrNotAtAll) {
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    const double kInf = std::numeric_limits<double>::infinity();
    // Holds values on both sides of integer limits, such as 127 and 128 or 32767 and 32768, along
    // with negative zero, fractions, huge values and non-finite ones. Whether a value fits depends
    // on the size in force when it is used.
    const double coords[] = {0,   1,     -1,    3,     -4,   7,     -8,    127,  -128, 128,  2047, -2049,
                             32767, 32768, -0.0, 0.5,  -2.5, 1e37,  2e37,  -1e300, kNaN, kInf, 100,  -30};
    const uint32_t counts[] = {0, 1, 127, 300, 0x3FFFFF, 0x400000, 0xFFFFFFFF};
    // 0x1FFFFF and -0x200000 are the ends of a 22-bit signed range, each followed by the first
    // value outside it. INT32_MIN has no positive counterpart in 32 bits.
    const int32_t sids[] = {0, 1, -1, 100, 0x1FFFFF, 0x200000, -0x200000, -0x200001, INT32_MIN};
    const KZV_Color colors[] = {0, 1, 2, 3, 0xFF, 0x100, 0xFFF, 0x1000, 0xFFFF, 0x10000, 0xFFFFFF, 0x1000000,
                                0xFFFFFFFF};
    const uint8_t enums[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 255};
    const double angles[] = {0, 45, -90, 720.5, 1e300, kNaN, -kInf};
    const int32_t point_sizes[] = {16, 24, 32, 64, 128, 20};
    const int32_t rel_sizes[] = {3, 6, 8, 16, 24, 32, 64, 128, 12};
    const char* const texts[] = {nullptr, "", "ab"};
    // Six steps are enough for the largest valid use: two cubic segments take six, two edge
    // segments of 2 take four, and a polyline takes at most two.
    const double steps[] = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0};  // fit every relative point size

    std::mt19937 rng(20261222);
    auto pick = [&rng](const auto& values) { return values[rng() % std::size(values)]; };
    Stream s(16);
    KZVF_State* st = s.st();
    std::vector<dec::Kind> accepted;
    int refused_with_report = 0, refused_silently = 0;

    for (int round = 0; round < 4000; ++round) {
        using K = dec::Kind;
        // The operands, drawn before the call so that the fit can be judged.
        const double x = pick(coords), y = pick(coords), dx = pick(coords), dy = pick(coords);
        const double x2 = pick(coords), y2 = pick(coords);
        const uint32_t n = pick(counts), id = pick(counts);
        const int32_t e1 = pick(sids), e2 = pick(sids);
        const KZV_Color c1 = pick(colors), c2 = pick(colors);
        const uint8_t b1 = pick(enums), b2 = pick(enums), b3 = pick(enums);
        const double a1 = pick(angles), a2 = pick(angles);
        const char* const t1 = pick(texts);
        const char* const t2 = pick(texts);
        const KZV_Color pixels[] = {c1, c2, pick(colors), pick(colors)};
        const int32_t face_edges[] = {e1, e2};
        const uint32_t holes[] = {id, pick(counts)};
        // 5 is not among the relative sizes listed above, and a segment count of 0 can be drawn
        // below, so some edges are bad in their segment table alone.
        const uint8_t modes[] = {pick(std::array<uint8_t, 4>{3, 16, 128, 5}), 6};
        const uint32_t seg_counts[] = {pick(std::array<uint32_t, 3>{1, 2, 0}), 2};
        // One small number serves several calls, each of which reduces it to what its arrays hold.
        // A 3 makes Polyline pass a null array.
        const uint32_t small = static_cast<uint32_t>(rng() % 4);

        // Holds a call with the operands that have to fit: points at the point size, rels at the
        // relative size. Calls without coordinates leave both empty and so count as fitting.
        struct Call {
            K kind;
            std::function<int32_t()> write;
            std::vector<std::array<double, 2>> points, rels;
        };
        // Rebuilt every round, because the lambdas refer to that round's operands. Nothing is
        // written until one is invoked. The two size calls draw their operand only then, so the
        // random sequence depends on which call was chosen.
        const std::vector<Call> calls = {
            {K::Mark, [&] { return KZVF_Mark(st, x, y); }, {{x, y}}, {}},
            {K::Line, [&] { return KZVF_Line(st, x, y, dx, dy); }, {{x, y}}, {{dx, dy}}},
            {K::DrawBox, [&] { return KZVF_DrawBox(st, x, y, dx, dy); }, {{x, y}}, {{dx, dy}}},
            {K::FillBox, [&] { return KZVF_FillBox(st, x, y, dx, dy); }, {{x, y}}, {{dx, dy}}},
            {K::DrawCircle, [&] { return KZVF_DrawCircle(st, x, y, n); }, {{x, y}}, {}},
            {K::FillCircle, [&] { return KZVF_FillCircle(st, x, y, n); }, {{x, y}}, {}},
            {K::DrawEllipse, [&] { return KZVF_DrawEllipse(st, x, y, dx, dy); }, {{x, y}}, {{dx, dy}}},
            {K::FillEllipse, [&] { return KZVF_FillEllipse(st, x, y, dx, dy); }, {{x, y}}, {{dx, dy}}},
            {K::DrawArc, [&] { return KZVF_DrawArc(st, x, y, dx, dy, a1, a2); }, {{x, y}}, {{dx, dy}}},
            {K::FillArc, [&] { return KZVF_FillArc(st, x, y, dx, dy, a2, a1); }, {{x, y}}, {{dx, dy}}},
            {K::Text, [&] { return KZVF_Text(st, x, y, t1); }, {{x, y}}, {}},
            {K::Polyline, [&] { return KZVF_Polyline(st, x, y, small == 3 ? nullptr : steps, small); }, {{x, y}}, {}},
            {K::FillCubicBezier, [&] { return KZVF_FillCubicBezier(st, x, y, steps, small % 3); }, {{x, y}}, {}},
            {K::Shape, [&] { return KZVF_Shape(st, id, x, y, a1, dx, dy); }, {{x, y}, {dx, dy}}, {}},
            {K::StampShape, [&] { return KZVF_StampShape(st, id, x, y); }, {{x, y}}, {}},
            {K::RepeatShape, [&] { return KZVF_RepeatShape(st, x, y); }, {{x, y}}, {}},
            {K::Image, [&] { return KZVF_Image(st, id, x, y, dx, dy, x2, y2, dx, dy); }, {{x, y}, {x2, y2}},
             {{dx, dy}, {dx, dy}}},
            {K::FullImage, [&] { return KZVF_FullImage(st, id, x, y, dx, dy); }, {{x, y}}, {{dx, dy}}},
            {K::SetEdge, [&] { return KZVF_SetEdge(st, x, y, steps, 1 + small % 2, modes, seg_counts); },
             {{x, y}}, {}},
            {K::SetFace, [&] { return KZVF_SetFace(st, small % 3, face_edges, small / 2, holes); }, {}, {}},
            {K::DrawEdge, [&] { return KZVF_DrawEdge(st, e1); }, {}, {}},
            {K::DrawEdgeRange, [&] { return KZVF_DrawEdgeRange(st, e1, e2); }, {}, {}},
            {K::FillFace, [&] { return KZVF_FillFace(st, id); }, {}, {}},
            {K::SetImage, [&] { return KZVF_SetImage(st, static_cast<uint16_t>(small % 3), 2, pixels); }, {}, {}},
            {K::Layer, [&] { return KZVF_Layer(st, b1 % 3, b2 % 3, t1); }, {}, {}},
            {K::Object, [&] { return KZVF_Object(st, t1); }, {}, {}},
            {K::Extension, [&] { return KZVF_Extension(st, t1, t2); }, {}, {}},
            {K::SetBlendMode, [&] { return KZVF_SetBlendMode(st, b1); }, {}, {}},
            {K::SetLineColor, [&] { return KZVF_SetLineColor(st, c1); }, {}, {}},
            {K::SetLineDashes, [&] { return KZVF_SetLineDashes(st, static_cast<uint16_t>(c1)); }, {}, {}},
            {K::SetLineStyle, [&] { return KZVF_SetLineStyle(st, b1, b2, b3, b3); }, {}, {}},
            {K::SetMarkColor, [&] { return KZVF_SetMarkColor(st, c1); }, {}, {}},
            {K::SetMarkStyle, [&] { return KZVF_SetMarkStyle(st, b1, n); }, {}, {}},
            {K::SetFillColor, [&] { return KZVF_SetFillColor(st, c1); }, {}, {}},
            {K::SetGradientFill, [&] { return KZVF_SetGradientFill(st, x, y, c1, x2, y2, c2); }, {{x, y}, {x2, y2}},
             {}},
            {K::SetTextureFill, [&] { return KZVF_SetTextureFill(st, x, y, id); }, {{x, y}}, {}},
            {K::SetStretchedTextureFill, [&] { return KZVF_SetStretchedTextureFill(st, x, y, dx, dy, id); },
             {{x, y}}, {{dx, dy}}},
            {K::SetImageStretchMode, [&] { return KZVF_SetImageStretchMode(st, b1); }, {}, {}},
            {K::SetTextColor, [&] { return KZVF_SetTextColor(st, c1); }, {}, {}},
            {K::SetFont, [&] { return KZVF_SetFont(st, b1, b2, n); }, {}, {}},
            {K::SetTextAlignment, [&] { return KZVF_SetTextAlignment(st, b1, a1); }, {}, {}},
            {K::SetPalette, [&] { return KZVF_SetPalette(st, static_cast<int32_t>(small), pixels); }, {}, {}},
            {K::SetPointSize, [&] { return KZVF_SetPointSize(st, pick(point_sizes)); }, {}, {}},
            {K::SetRelPointSize, [&] { return KZVF_SetRelPointSize(st, pick(rel_sizes)); }, {}, {}},
            {K::SetColorSize, [&] { return KZVF_SetColorSize(st, static_cast<uint8_t>(b1 % 9)); }, {}, {}},
        };
        const Call& call = calls[rng() % calls.size()];
        SCOPED_TRACE(testing::Message() << "round " << round << ": " << dec::kindName(call.kind));
        // Judged before the call, at the sizes then in force. Radii and extents count as relative
        // points, except Shape's extent, which is held to the point size.
        bool fits = true;
        for (const auto& p : call.points) fits = fits && KZVT_VerifyPoint(st, p[0], p[1]) == 0;
        for (const auto& p : call.rels) fits = fits && KZVT_VerifyRelPoint(st, p[0], p[1]) == 0;

        // Cleared after the fit checks, so a report found later can come only from the write
        // itself. The snapshot is taken last, right before the call.
        KZVE_clearContext(s.sink().error());
        const StateSnapshot before(st);
        if (call.write() == 0) {
            accepted.push_back(call.kind);
            if (call.kind == K::Layer) {
                // What the writer interface does at a layer, and a reader too.
                KZVF_ResetStateDefaults(st);
                // Back to the size the stream was opened with. If the writer stayed at 128, say,
                // it would go on with wide points while the reader had returned to 16 at the
                // layer.
                st->point_size = st->rel_point_size = 16;
            }
            continue;
        }
        ASSERT_TRUE(before.same(st)) << "a refused record changed the state";
        // True here means that no error was recorded. The rule runs one way: a silent refusal
        // needs an operand that does not fit, while a reported one may have such an operand too.
        if (s.sink().clear()) {
            ++refused_silently;
            EXPECT_FALSE(fits) << "refused without a report, yet every point fits";
        } else {
            ++refused_with_report;
        }
    }
    // Floors for the 4000 rounds, so the test cannot pass with one of the three outcomes hardly
    // tried.
    EXPECT_GT(refused_with_report, 100);
    EXPECT_GT(refused_silently, 100);
    EXPECT_GT(accepted.size(), 1000u);
    dec::Options opt;
    opt.strict_padding = true;  // references may name definitions this stream never made
    // Flushed here because Stream::decode, which normally does it, would apply the full strict
    // options.
    ASSERT_EQ(KZVT_Flush(st), 0);
    const dec::Drawing d = dec::decodeAll(s.sink().bytes(), opt);
    // Only the kinds are compared. A refusal that left stray bits would put the reader out of step
    // and show up as a wrong kind or a failed decode.
    EXPECT_EQ(kinds(d), accepted);
}

}  // namespace
}  // namespace kzvtest
