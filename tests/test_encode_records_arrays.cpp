// The relative point arrays of paths and edges, which the record writers pack
// themselves, against the value encoders written operand by operand: the
// same bytes, the same pending bits and the same end at a step that does not
// fit, at every size and across the writers' block boundaries.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "encode_sink.h"
#include "kzvfunction.h"
#include "kzvfunction_internal.h"
#include "kzvtype.h"
#include "test_encode_records.h"

namespace kzvtest {
namespace {

constexpr int kSizes[] = {3, 6, 8, 16, 24, 32, 64, 128};

double limitOf(int rps) {
    switch (rps) {
    case 3: return 1;
    case 6: return 3;
    case 8: return 7;
    case 16: return 127;
    case 24: return 2047;
    case 32: return 32767;
    default: return 1e6;
    }
}

// N steps that RPS holds: integers up to its limit, now and then one of its
// extremes, and for the floating sizes fractions and huge values as well.
std::vector<double> steps(std::mt19937& rng, uint32_t n, int rps) {
    const double lim = limitOf(rps);
    std::uniform_int_distribution<int> d(-static_cast<int>(lim), static_cast<int>(lim));
    std::vector<double> out;
    for (uint32_t i = 0; i < n; ++i) {
        for (int k = 0; k < 2; ++k) {
            double v = d(rng);
            const unsigned pick = rng() % 16;
            if (pick == 0) v = -lim - (rps == 6 || rps == 8 || (rps >= 16 && rps <= 32) ? 1 : 0);
            if (pick == 1) v = lim;
            if (rps >= 64 && pick == 2) v = d(rng) / 7.0;
            if (rps >= 64 && pick == 3) v = (rng() & 1) ? 1e37 : -1e37;
            if (rps == 128 && pick == 4) v = (rng() & 1) ? 1e300 : -std::numeric_limits<double>::infinity();
            out.push_back(v);
        }
        if (rps == 3 && out[out.size() - 2] == 0 && out.back() == 0) out.back() = 1;
    }
    return out;
}

// A step that RPS cannot hold.
void spoil(std::mt19937& rng, std::vector<double>& rel, uint32_t at, int rps) {
    switch (rng() % 3) {
    case 0: rel[2 * at] = rps == 3 ? 2 : limitOf(rps) + 1; break;
    case 1: rel[2 * at + 1] = rps >= 64 ? std::numeric_limits<double>::quiet_NaN() : 0.5; break;
    default:
        if (rps == 3) {
            rel[2 * at] = 0;
            rel[2 * at + 1] = 0;
        } else if (rps >= 64) {
            rel[2 * at + 1] = -1e38;
        } else {
            rel[2 * at + 1] = -limitOf(rps) * 4;
        }
    }
    if (rps == 64 && rel[2 * at] == limitOf(rps) + 1) rel[2 * at] = 2e37;
}

TEST(RecordArrays, PolylinesMatchTheEncoders) {
    std::mt19937 rng(4242);
    for (int rps : kSizes) {
        for (int round = 0; round < 12; ++round) {
            SCOPED_TRACE(testing::Message() << "size " << rps << " round " << round);
            // Up to 4000 points: several blocks at the wide sizes.
            const uint32_t n = round < 3 ? 1 + round : 1 + rng() % 4000;
            std::vector<double> rel = steps(rng, n, rps);
            const bool broken = round % 3 == 2 && rps != 128;
            if (broken) spoil(rng, rel, rng() % n, rps);

            ByteSink mine(32, static_cast<uint8_t>(rps));
            ByteSink ref(32, static_cast<uint8_t>(rps));
            KZVT_Bit(mine.state(), 1);
            KZVT_Bit(ref.state(), 1);
            const int32_t rc = KZVF_Polyline(mine.state(), -5, 7, rel.data(), n);
            int want = KZVT_Byte(ref.state(), 0x10);
            want = want != 0 ? want : KZVT_Point(ref.state(), -5, 7);
            want = want != 0 ? want : KZVT_RelPointArray(ref.state(), rel.data(), n);
            EXPECT_EQ(rc, want);
            EXPECT_EQ(rc, broken ? -1 : 0);
            EXPECT_EQ(mine.state()->bit, ref.state()->bit);
            EXPECT_EQ(mine.state()->current, ref.state()->current);
            EXPECT_TRUE(mine.clear());
            EXPECT_EQ(mine.bytes(), ref.bytes());
        }
    }
}

// Negative zero is zero: a compass step (-0, 1) is north, (0, -0) no step.
TEST(RecordArrays, SignedZerosMatchTheEncoders) {
    const double ok[] = {-0.0, 1, 1, -0.0, -0.0, -1};
    const double zero[] = {1, 1, 0.0, -0.0};
    for (int rps : kSizes) {
        for (const auto& [rel, n] : {std::pair{ok, 3u}, std::pair{zero, 2u}}) {
            SCOPED_TRACE(testing::Message() << "size " << rps << " points " << n);
            ByteSink mine(16, static_cast<uint8_t>(rps));
            ByteSink ref(16, static_cast<uint8_t>(rps));
            const int32_t rc = KZVF_Polyline(mine.state(), 0, 0, rel, n);
            const int want = KZVT_Byte(ref.state(), 0x10) | KZVT_Point(ref.state(), 0, 0) |
                             KZVT_RelPointArray(ref.state(), rel, n);
            EXPECT_EQ(rc, want);
            EXPECT_EQ(rc, rps == 3 && n == 2 ? -1 : 0);
            EXPECT_EQ(mine.state()->bit, ref.state()->bit);
            EXPECT_EQ(mine.state()->current, ref.state()->current);
            EXPECT_EQ(mine.bytes(), ref.bytes());
        }
    }
}

TEST(RecordArrays, CubicChainsMatchTheEncoders) {
    std::mt19937 rng(99);
    for (int rps : kSizes) {
        for (int round = 0; round < 8; ++round) {
            const bool fill = round % 2 == 1;
            SCOPED_TRACE(testing::Message() << "size " << rps << " round " << round << (fill ? " fill" : " draw"));
            const uint32_t nsegs = round < 2 ? 1 : 1 + rng() % 1500;
            std::vector<double> rest = steps(rng, 3 * nsegs, rps);
            const uint32_t written = 3 * nsegs - (fill ? 1 : 0);
            const bool broken = round >= 6 && rps != 128;
            if (broken) spoil(rng, rest, rng() % written, rps);
            // The point left out of a filled chain is never looked at.
            if (fill && rps != 128) spoil(rng, rest, written, rps);

            ByteSink mine(16, static_cast<uint8_t>(rps));
            ByteSink ref(16, static_cast<uint8_t>(rps));
            const int32_t rc = fill ? KZVF_FillCubicBezier(mine.state(), 3, 4, rest.data(), nsegs)
                                    : KZVF_DrawCubicBezier(mine.state(), 3, 4, rest.data(), nsegs);
            KZVF_State* r = ref.state();
            int want = KZVT_Byte(r, fill ? 0x15 : 0x12);
            want = want != 0 ? want : KZVT_Size(r, nsegs);
            want = want != 0 ? want : KZVT_Point(r, 3, 4);
            for (uint32_t i = 0; i < written && want == 0; ++i)
                want = KZVT_RelPoint(r, rest[2 * size_t{i}], rest[2 * size_t{i} + 1]);
            EXPECT_EQ(rc, want);
            EXPECT_EQ(rc, broken ? -1 : 0);
            EXPECT_EQ(mine.state()->bit, r->bit);
            EXPECT_EQ(mine.state()->current, r->current);
            EXPECT_TRUE(mine.clear());
            EXPECT_EQ(mine.bytes(), ref.bytes());
        }
    }
}

TEST(RecordArrays, EdgesMatchTheEncoders) {
    std::mt19937 rng(777);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const uint32_t nsegs = 1 + rng() % (round < 20 ? 6 : 300);
        std::vector<uint8_t> modes;
        std::vector<uint32_t> counts;
        std::vector<double> rel;
        for (uint32_t i = 0; i < nsegs; ++i) {
            const int rps = kSizes[rng() % 8];
            const uint32_t len = 1 + rng() % (rng() % 8 == 0 ? 600 : 9);
            const std::vector<double> seg = steps(rng, len, rps);
            rel.insert(rel.end(), seg.begin(), seg.end());
            modes.push_back(static_cast<uint8_t>(rps));
            counts.push_back(len);
        }
        const bool broken = round % 4 == 3;
        if (broken) {
            // A step its segment's size cannot hold, somewhere in the edge.
            const uint32_t seg = rng() % nsegs;
            if (modes[seg] == 128) modes[seg] = 64;
            uint32_t first = 0;
            for (uint32_t i = 0; i < seg; ++i) first += counts[i];
            spoil(rng, rel, first + rng() % counts[seg], modes[seg]);
        }

        ByteSink mine(16, 24);
        ByteSink ref(16, 24);
        const int32_t rc =
            KZVF_SetEdge(mine.state(), 1, -1, rel.data(), nsegs, modes.data(), counts.data());
        KZVF_State* r = ref.state();
        int want = KZVT_Byte(r, 0x3B) | KZVT_Point(r, 1, -1) | KZVT_Size(r, nsegs);
        const double* at = rel.data();
        for (uint32_t i = 0; i < nsegs && want == 0; ++i) {
            r->rel_point_size = modes[i];
            want = KZVT_Byte(r, modes[i]) | KZVT_RelPointArray(r, at, counts[i]);
            at += 2 * size_t{counts[i]};
        }
        r->rel_point_size = 24;
        EXPECT_EQ(rc, want);
        EXPECT_EQ(rc, broken ? -1 : 0);
        EXPECT_EQ(mine.state()->rel_point_size, 24);
        EXPECT_EQ(mine.state()->bit, r->bit);
        EXPECT_EQ(mine.state()->current, r->current);
        EXPECT_TRUE(mine.clear());
        EXPECT_EQ(mine.bytes(), ref.bytes());
    }
}

// A stream that refuses a byte in the middle of a long array: reported as the
// byte encoder reports it, whichever block it falls in.
TEST(RecordArrays, StreamFailureInsideALongArray) {
    std::mt19937 rng(5);
    const std::vector<double> wide = steps(rng, 20000, 32);
    for (size_t accepted : {size_t{3}, size_t{100}, size_t{4096}, size_t{4100}, size_t{50000}}) {
        SCOPED_TRACE(accepted);
        FailingSink sink(accepted, 32, 32);
        EXPECT_EQ(KZVF_Polyline(sink.state(), 0, 0, wide.data(), 20000), -1);
        expectIoError(sink.error());
    }
    const std::vector<double> compass = steps(rng, 30000, 3);
    const std::vector<uint8_t> modes = {3, 32};
    const std::vector<uint32_t> counts = {30000, 20000};
    std::vector<double> both = compass;
    both.insert(both.end(), wide.begin(), wide.end());
    for (size_t accepted : {size_t{7}, size_t{5000}, size_t{11260}, size_t{60000}}) {
        SCOPED_TRACE(accepted);
        FailingSink sink(accepted, 32, 8);
        EXPECT_EQ(KZVF_SetEdge(sink.state(), 0, 0, both.data(), 2, modes.data(), counts.data()), -1);
        expectIoError(sink.error());
        EXPECT_EQ(sink.state()->rel_point_size, 8);
    }
}

// The writer's entry for paths whose sizes it has made hold every point
// packs a whole record at an integer point size in one block: the bytes,
// pending bits and outcomes of the checked writers, at every point size,
// after any pending bits, and when the stream fails at any byte of it.
TEST(RecordArrays, TrackedPathsMatchTheCheckedWriters) {
    using kzvf::TrackedPath;
    const std::pair<TrackedPath, decltype(&KZVF_Polyline)> kinds[] = {
        {TrackedPath::Polyline, &KZVF_Polyline},
        {TrackedPath::DrawPolygon, &KZVF_DrawPolygon},
        {TrackedPath::FillPolygon, &KZVF_FillPolygon}};
    // A start point that just fits each point size.
    const std::pair<uint8_t, std::pair<double, double>> starts[] = {
        {16, {-128, 127}}, {24, {-2048, 1500}}, {32, {-32768, 32767}},
        {64, {0.5, -1e30}}, {128, {1e300, -2.5}}};
    std::mt19937 rng(77);
    for (const auto& [kind, checked] : kinds) {
        for (const auto& [ps, start] : starts) {
            for (int rps : kSizes) {
                SCOPED_TRACE(testing::Message() << "point size " << int{ps} << " size " << rps);
                const uint32_t n = 1 + rng() % (rps <= 6 ? 3000 : 700);
                const std::vector<double> rel = steps(rng, n, rps);
                const int pending = static_cast<int>(rng() % 8);
                ByteSink mine(ps, static_cast<uint8_t>(rps));
                ByteSink ref(ps, static_cast<uint8_t>(rps));
                for (int b = 0; b < pending; ++b) {
                    KZVT_Bit(mine.state(), b & 1);
                    KZVT_Bit(ref.state(), b & 1);
                }
                const int32_t rc = kzvf::trackedPath(mine.state(), kind, start.first, start.second,
                                                     rel.data(), n);
                EXPECT_EQ(rc, checked(ref.state(), start.first, start.second, rel.data(), n));
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(mine.state()->bit, ref.state()->bit);
                EXPECT_EQ(mine.state()->current, ref.state()->current);
                EXPECT_EQ(mine.bytes(), ref.bytes());
            }
        }
    }
    const std::vector<double> rel = steps(rng, 50, 16);
    for (const auto& [ps, start] : starts) {
        for (size_t accepted : {size_t{0}, size_t{1}, size_t{2}, size_t{4}, size_t{7}, size_t{60}}) {
            SCOPED_TRACE(testing::Message() << "point size " << int{ps} << " accepted " << accepted);
            FailingSink sink(accepted, ps, 16);
            EXPECT_EQ(kzvf::trackedPath(sink.state(), TrackedPath::Polyline, start.first,
                                        start.second, rel.data(), 50),
                      -1);
            expectIoError(sink.error());
        }
    }
}

// An edge whose sizes the optimizer chose, for the tracked edge writer: NSEGS
// segments at random sizes (neighbours may share one), mostly short.
struct TrackedEdgeCase {
    std::vector<uint8_t> modes;
    std::vector<uint32_t> counts;
    std::vector<double> rel;
};

// NSEGS segments at sizes drawn from the first NSIZES of kSizes.
TrackedEdgeCase trackedEdgeCase(std::mt19937& rng, uint32_t nsegs, unsigned nsizes = 8) {
    TrackedEdgeCase c;
    for (uint32_t i = 0; i < nsegs; ++i) {
        const int rps = kSizes[rng() % nsizes];
        const uint32_t len = 1 + rng() % (rng() % 16 == 0 ? 300 : 9);
        const std::vector<double> seg = steps(rng, len, rps);
        c.rel.insert(c.rel.end(), seg.begin(), seg.end());
        c.modes.push_back(static_cast<uint8_t>(rps));
        c.counts.push_back(len);
    }
    return c;
}

// The writer's entry for edges the optimizer sized packs a whole record at an
// integer point size in one block: the bytes, pending bits and outcomes of
// the checked writer, at every point size, after any pending bits, with one
// segment or many (a one- and a two-byte count), short edges at the integer
// sizes and edges with wider ones, and when the stream fails at any byte of
// the record.
TEST(RecordArrays, TrackedEdgesMatchTheCheckedWriters) {
    const std::pair<uint8_t, std::pair<double, double>> starts[] = {
        {16, {-128, 127}}, {24, {-2048, 1500}}, {32, {-32768, 32767}},
        {64, {0.5, -1e30}}, {128, {1e300, -2.5}}};
    std::mt19937 rng(1616);
    for (const auto& [ps, start] : starts) {
        for (int round = 0; round < 24; ++round) {
            const uint32_t nsegs = round % 6 == 5 ? 130 + rng() % 40 : 1 + rng() % 6;
            const int pending = round % 8;
            SCOPED_TRACE(testing::Message() << "point size " << int{ps} << " segments " << nsegs
                                            << " pending " << pending);
            const TrackedEdgeCase c = trackedEdgeCase(rng, nsegs, round % 2 == 0 ? 6 : 8);
            const auto rps = static_cast<uint8_t>(kSizes[rng() % 8]);
            ByteSink mine(ps, rps);
            ByteSink ref(ps, rps);
            for (int b = 0; b < pending; ++b) {
                KZVT_Bit(mine.state(), b & 1);
                KZVT_Bit(ref.state(), b & 1);
            }
            const int32_t rc = kzvf::trackedEdge(mine.state(), start.first, start.second,
                                                 c.rel.data(), nsegs, c.modes.data(),
                                                 c.counts.data());
            EXPECT_EQ(rc, KZVF_SetEdge(ref.state(), start.first, start.second, c.rel.data(),
                                       nsegs, c.modes.data(), c.counts.data()));
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(mine.state()->rel_point_size, rps);
            EXPECT_EQ(mine.state()->bit, ref.state()->bit);
            EXPECT_EQ(mine.state()->current, ref.state()->current);
            EXPECT_EQ(mine.bytes(), ref.bytes());
        }
    }
    // Segments the record refuses: the same outcome, report and bytes as the
    // checked writer's.
    {
        const double rel[] = {1, 0, 2, 0, 1, 1};
        const uint8_t good[] = {3, 6, 3};
        const uint8_t badSize[] = {3, 5, 3};
        const uint32_t counts[] = {1, 1, 1};
        const uint32_t empty[] = {1, 0, 2};
        const uint32_t tooLong[] = {1, 0x400000, 1};
        const struct { const char* what; const uint8_t* modes; const uint32_t* counts; } faults[] = {
            {"a size that is none", badSize, counts},
            {"an empty segment", good, empty},
            {"a count over the limit", good, tooLong}};
        for (const auto& f : faults) {
            SCOPED_TRACE(f.what);
            ByteSink mine(16, 8);
            ByteSink ref(16, 8);
            EXPECT_EQ(kzvf::trackedEdge(mine.state(), 1, 2, rel, 3, f.modes, f.counts), -1);
            EXPECT_EQ(KZVF_SetEdge(ref.state(), 1, 2, rel, 3, f.modes, f.counts), -1);
            EXPECT_NE(KZVE_getContextCode(ref.error()), 0);
            EXPECT_EQ(KZVE_getContextCode(mine.error()), KZVE_getContextCode(ref.error()));
            EXPECT_STREQ(KZVE_getContextDescription(mine.error()), KZVE_getContextDescription(ref.error()));
            EXPECT_EQ(mine.bytes(), ref.bytes());
        }
    }
    // A stream that refuses the record's first byte, or any later one.
    for (const unsigned nsizes : {6u, 8u}) {
        const TrackedEdgeCase c = trackedEdgeCase(rng, 5, nsizes);
        for (const auto& [ps, start] : starts) {
            ByteSink whole(ps, 8);
            ASSERT_EQ(KZVF_SetEdge(whole.state(), start.first, start.second, c.rel.data(), 5,
                                   c.modes.data(), c.counts.data()),
                      0);
            ASSERT_TRUE(whole.clear());
            // A partly filled last byte stays pending: the record does not write it.
            const bool partial = whole.state()->bit > 0;
            const size_t length = whole.bytes().size() - (partial ? 1 : 0);
            for (size_t accepted = 0; accepted < length; ++accepted) {
                SCOPED_TRACE(testing::Message() << "point size " << int{ps} << " sizes " << nsizes
                                                << " accepted " << accepted);
                FailingSink sink(accepted, ps, 8);
                EXPECT_EQ(kzvf::trackedEdge(sink.state(), start.first, start.second, c.rel.data(),
                                            5, c.modes.data(), c.counts.data()),
                          -1);
                expectIoError(sink.error());
                EXPECT_EQ(sink.state()->rel_point_size, 8);
            }
        }
    }
}

}  // namespace
}  // namespace kzvtest
