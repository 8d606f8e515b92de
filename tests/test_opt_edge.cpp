// Edge optimizer: the segments chosen for given runs of displacement sizes,
// the tie rules, the Size count thresholds, the internal-error line, and over
// many random edges the invariants of the result and agreement with a plain
// reference of the programme.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kzvopt.h"
#include "kzvopt_internal.h"   // reprIndex, not exported: its failure path
#include "kzvtype.h"
#include "ptarray.h"
#include "ucarray.h"
#include "ularray.h"

namespace {

struct PaFree { void operator()(PointArray* a) const noexcept { paDestroy(a); } };
struct UcaFree { void operator()(UCharArray* a) const noexcept { ucaDestroy(a); } };
struct UlaFree { void operator()(ULongArray* a) const noexcept { ulaDestroy(a); } };

// A segment, or a run of displacements: the relative point size in bits and the number of points.
struct Seg {
    unsigned bits;
    uint32_t count;
    bool operator==(const Seg&) const = default;
};

std::string show(const std::vector<Seg>& runs) {
    std::string s;
    for (const Seg& r : runs) s += std::to_string(r.bits) + "x" + std::to_string(r.count) + " ";
    return s;
}

// One displacement whose smallest relative point size is `bits`.
std::pair<double, double> stepOfSize(unsigned bits) {
    switch (bits) {
        case 3: return {1, 0};
        case 6: return {2, 0};
        case 8: return {4, 0};
        case 16: return {8, 0};
        case 24: return {128, 0};
        case 32: return {2048, 0};
        case 64: return {0.5, 0};
        default: return {2e37, 0};
    }
}

std::unique_ptr<PointArray, PaFree> edgeOf(const std::vector<Seg>& runs) {
    std::unique_ptr<PointArray, PaFree> pa{paCreate(32)};
    for (const Seg& r : runs) {
        const auto [dx, dy] = stepOfSize(r.bits);
        for (uint32_t i = 0; i < r.count; ++i) paAdd(pa.get(), dx, dy);
    }
    return pa;
}

// The optimizer's outputs as segments (bits, count).
std::vector<Seg> segmentsOf(const UCharArray* modes, const ULongArray* segs) {
    EXPECT_EQ(ucaSize(modes), ulaSize(segs));
    std::vector<Seg> out;
    for (uint32_t i = 0; i < ucaSize(modes) && i < ulaSize(segs); ++i) {
        uint8_t m = 0;
        uint32_t n = 0;
        ucaGet(modes, i, &m);
        ulaGet(segs, i, &n);
        out.push_back({m, n});
    }
    return out;
}

std::vector<Seg> optimize(const PointArray* pa) {
    std::unique_ptr<UCharArray, UcaFree> modes{ucaCreate(32)};
    std::unique_ptr<ULongArray, UlaFree> segs{ulaCreate(32)};
    KZVO_EdgeOptimize(pa, modes.get(), segs.get());
    return segmentsOf(modes.get(), segs.get());
}

// Bytes the segments take in a SetEdge record: per segment the size byte, the
// count as a Size value (1 byte below 128, 2 below 16384, else 3) and the packed
// displacements padded to a whole byte.
uint64_t encodedBytes(const std::vector<Seg>& runs) {
    uint64_t total = 0;
    for (const Seg& r : runs) {
        const uint64_t countBytes = r.count < 128 ? 1 : r.count < 16384 ? 2 : 3;
        total += 1 + countBytes + (uint64_t{r.bits} * r.count + 7) / 8;
    }
    return total;
}

// The programme as it reads step by step, every predecessor index tried for
// every target index, with 32-bit costs: the slow reference the optimizer's
// one-pass steps must agree with. GROUPS are maximal runs (bits, count).
std::vector<Seg> referenceProgramme(const std::vector<Seg>& groups) {
    static constexpr unsigned kBits[] = {3, 6, 8, 16, 24, 32, 64, 128};
    auto index = [](unsigned bits) { return unsigned(std::find(std::begin(kBits), std::end(kBits), bits) - kBits); };
    auto segment = [](uint32_t n, unsigned r) {
        const uint32_t bits = kBits[r] * n;
        return bits / 8 + (bits % 8 ? 1 : 0) + (n < 128 ? 1 : n < 16384 ? 2 : 3) + 1;
    };
    const size_t g = groups.size();
    std::vector<unsigned> mode(g);
    unsigned bmr = 0;
    for (size_t n = 0; n < g; ++n) bmr = std::max(bmr, mode[n] = index(groups[n].bits));
    if (g > 1) {
        std::vector<std::vector<unsigned>> paths(bmr + 1, std::vector<unsigned>(g));
        std::vector<uint32_t> cost(bmr + 1, 0), segs(bmr + 1, groups[0].count), cost1(bmr + 1, 0), segs1(bmr + 1, 0);
        for (size_t n = 0; n + 1 < g; ++n) {
            const uint32_t add = groups[n + 1].count;
            for (unsigned k = mode[n + 1]; k <= bmr; ++k) {
                unsigned best = 255;
                uint32_t bestCost = UINT32_MAX;
                for (unsigned j = mode[n]; j <= bmr; ++j) {
                    const uint32_t c = j == k ? cost[j] + segment(segs[j] + add, k)
                                              : cost[j] + segment(segs[j], j) + segment(add, k);
                    if (c < bestCost) {
                        bestCost = c;
                        best = j;
                    }
                }
                cost1[k] = best == k ? cost[k] : cost[best] + segment(segs[best], best);
                segs1[k] = best == k ? segs[k] + add : add;
                paths[k][n] = best;
            }
            cost = cost1;
            segs = segs1;
        }
        unsigned last = 255;
        uint32_t bestCost = UINT32_MAX;
        for (unsigned k = mode[g - 1]; k <= bmr; ++k)
            if (cost[k] + segment(segs[k], k) < bestCost) {
                bestCost = cost[k] + segment(segs[k], k);
                last = k;
            }
        mode[g - 1] = last;
        for (size_t n = g - 1; n-- > 0;) mode[n] = paths[mode[n + 1]][n];
    }
    std::vector<Seg> out;
    for (size_t n = 0; n < g; ++n) {
        if (!out.empty() && out.back().bits == kBits[mode[n]]) out.back().count += groups[n].count;
        else out.push_back({kBits[mode[n]], groups[n].count});
    }
    return out;
}

struct EdgeCase {
    const char* what;
    std::vector<Seg> input;
    std::vector<Seg> expected;
    uint64_t bytes;
};

const EdgeCase kEdgeCases[] = {
    {"one displacement", {{16, 1}}, {{16, 1}}, 4},
    {"one group keeps its size", {{3, 5}}, {{3, 5}}, 4},
    {"one group of the largest size", {{128, 2}}, {{128, 2}}, 34},
    {"one group with a three-byte count", {{3, 20000}}, {{3, 20000}}, 7504},
    {"two single steps share the larger size", {{3, 1}, {6, 1}}, {{6, 2}}, 4},
    {"two single steps share the larger size, descending", {{6, 1}, {3, 1}}, {{6, 2}}, 4},
    {"a huge step between compass steps stays alone", {{3, 1}, {128, 1}, {3, 1}},
     {{3, 1}, {128, 1}, {3, 1}}, 24},
    {"one wide step does not pay for promoting its neighbours",
     {{3, 10}, {16, 1}, {3, 10}}, {{3, 10}, {16, 1}, {3, 10}}, 16},
    {"short runs are promoted into one segment", {{6, 1}, {8, 1}, {6, 1}}, {{8, 3}}, 5},
    {"compass steps are promoted around one short step", {{3, 3}, {6, 1}, {3, 3}}, {{6, 7}}, 8},
    {"two runs become one segment", {{3, 4}, {6, 4}}, {{6, 8}}, 8},
    {"predecessor tie keeps the smaller size", {{3, 4}, {8, 1}}, {{3, 4}, {8, 1}}, 7},
    {"final tie keeps the smaller size", {{8, 1}, {3, 4}}, {{8, 1}, {3, 4}}, 7},
    // Ways that tie in a step keep the smaller predecessor index also when
    // one grows the open segment and the other closes it; taken the other
    // way, this edge ends as one segment 8 x 9, also 11 bytes.
    {"predecessor tie between a growing and a closing way", {{8, 1}, {3, 1}, {6, 4}, {3, 3}},
     {{8, 1}, {6, 8}}, 11},
    {"every size once, ascending",
     {{3, 1}, {6, 1}, {8, 1}, {16, 1}, {24, 1}, {32, 1}, {64, 1}, {128, 1}},
     {{8, 3}, {24, 2}, {32, 1}, {64, 1}, {128, 1}}, 47},
    // The programme is not symmetric: a group is promoted by the way kept for
    // its predecessor, so the reversed edge splits differently at the same cost.
    {"every size once, descending",
     {{128, 1}, {64, 1}, {32, 1}, {24, 1}, {16, 1}, {8, 1}, {6, 1}, {3, 1}},
     {{128, 1}, {64, 1}, {32, 2}, {16, 1}, {8, 3}}, 47},
    {"promotion after a long run", {{6, 3}, {3, 20}, {6, 3}, {3, 1}, {6, 3}},
     {{6, 3}, {3, 20}, {6, 7}}, 23},
    // One way is kept per group and size, chosen by its total if closed at
    // that group. Here that loses the way that writes all nine points at 6
    // bits (9 bytes): the result follows the programme, not the optimum.
    {"one way per group and size, not an exhaustive search", {{3, 6}, {6, 1}, {3, 2}},
     {{3, 6}, {6, 3}}, 10},
    {"one way per group and size keeps three segments", {{3, 5}, {6, 1}, {3, 6}},
     {{3, 5}, {6, 1}, {3, 6}}, 12},
    // The count of a merged segment of 127 points takes one byte, so merging wins
    // (256 < 257); at 128 points it takes two and the two ways tie at 259, where
    // the smaller final size wins.
    {"merge to 127 points", {{16, 126}, {8, 1}}, {{16, 127}}, 256},
    {"merge to 128 points ties", {{16, 127}, {8, 1}}, {{16, 127}, {8, 1}}, 259},
    // The same at the step from two count bytes to three.
    {"merge to 16383 points", {{16, 16382}, {8, 1}}, {{16, 16383}}, 32769},
    {"merge to 16384 points ties", {{16, 16383}, {8, 1}}, {{16, 16383}, {8, 1}}, 32772},
};

TEST(KzvoEdgeOptimize, ChoosesTheSegmentsOfEachCase) {
    for (const EdgeCase& c : kEdgeCases) {
        SCOPED_TRACE(c.what);
        const auto pa = edgeOf(c.input);
        const std::vector<Seg> got = optimize(pa.get());
        EXPECT_EQ(got, c.expected) << show(got);
        EXPECT_EQ(encodedBytes(got), c.bytes);
    }
}

TEST(KzvoEdgeOptimizeDeathTest, AnUnknownSizeIsAnInternalError) {
    // KZVT_MinRelPointSize only answers the eight sizes; any other answer
    // stops the process with the internal-error line.
    static constexpr unsigned kSizes[] = {3, 6, 8, 16, 24, 32, 64, 128};
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(kzv::opt::reprIndex(kSizes[i]), i);
    for (const unsigned bad : {0u, 1u, 4u, 7u, 12u, 127u, 255u}) {
        SCOPED_TRACE(bad);
        EXPECT_DEATH(kzv::opt::reprIndex(bad),
                     "^error: internal error: invalid state from KZVT_MinRelPointSize\n");
    }
}

TEST(KzvoEdgeOptimize, DiscardsWhatTheOutputsHeld) {
    std::unique_ptr<UCharArray, UcaFree> modes{ucaCreate(0)};
    std::unique_ptr<ULongArray, UlaFree> segs{ulaCreate(0)};
    for (int i = 0; i < 40; ++i) {
        ucaAdd(modes.get(), 16);
        ulaAdd(segs.get(), 99);
    }
    const auto pa = edgeOf({{6, 1}, {8, 1}, {6, 1}});
    KZVO_EdgeOptimize(pa.get(), modes.get(), segs.get());
    ASSERT_EQ(ucaSize(modes.get()), 1u);
    ASSERT_EQ(ulaSize(segs.get()), 1u);
    EXPECT_EQ(ucaPointer(modes.get())[0], 8);
    EXPECT_EQ(ulaPointer(segs.get())[0], 3u);
}

TEST(KzvoEdgeOptimize, SpecialDisplacementsTakeTheirSmallestSize) {
    // The zero step needs 6 bits; NaN and infinities only fit 128.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::unique_ptr<PointArray, PaFree> pa{paCreate(32)};
    paAdd(pa.get(), 0, 0);
    paAdd(pa.get(), nan, 0);
    paAdd(pa.get(), 0, -inf);
    EXPECT_EQ(optimize(pa.get()), (std::vector<Seg>{{6, 1}, {128, 2}}));
}

TEST(KzvoEdgeOptimize, EmptyEdgeLeavesBothOutputsEmpty) {
    std::unique_ptr<PointArray, PaFree> pa{paCreate(0)};
    std::unique_ptr<UCharArray, UcaFree> modes{ucaCreate(32)};
    std::unique_ptr<ULongArray, UlaFree> segs{ulaCreate(32)};
    ucaAdd(modes.get(), 3);
    ulaAdd(segs.get(), 1);
    KZVO_EdgeOptimize(pa.get(), modes.get(), segs.get());
    EXPECT_EQ(ucaSize(modes.get()), 0u);
    EXPECT_EQ(ulaSize(segs.get()), 0u);
}

// Random edges: runs of random length and size, each displacement drawn at
// random among the values of its size (signs, both axes, the zero step, NaN).
// Only what the programme guarantees is checked: the shape of the result, that
// every displacement fits its segment, and that the result is never larger than
// writing every run of one smallest size as its own segment.
TEST(KzvoEdgeOptimize, RandomEdgesKeepTheInvariants) {
    static constexpr unsigned kSizes[] = {3, 6, 8, 16, 24, 32, 64, 128};
    std::mt19937 rng{20240611u};
    auto below = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    auto stepIn = [&](unsigned bits) -> std::pair<double, double> {
        // The integral sizes are two's complement ranges, one wider below zero:
        // a coordinate of size 8 is 4..7 or -8..-5, since -4 already fits 6 bits.
        struct Range { double posLo, posHi, negLo, negHi; };
        static constexpr Range kRanges[] = {{2, 3, 2, 4},         {4, 7, 5, 8},
                                            {8, 127, 9, 128},     {128, 2047, 129, 2048},
                                            {2048, 32767, 2049, 32768}};
        auto pick = [&](double lo, double hi) { return lo + double(below(uint32_t(hi - lo + 1))); };
        const bool negative = below(2) != 0;
        double a = 0;
        switch (bits) {
            case 3: {
                static constexpr int kDirs[8][2] = {{1, 0}, {1, 1}, {0, 1}, {-1, 1},
                                                    {-1, 0}, {-1, -1}, {0, -1}, {1, -1}};
                const auto& d = kDirs[below(8)];
                return {d[0], d[1]};
            }
            case 6: case 8: case 16: case 24: case 32: {
                if (bits == 6 && below(8) == 0) return {0, 0};
                const Range& r = kRanges[bits == 6 ? 0 : bits == 8 ? 1 : bits == 16 ? 2 : bits == 24 ? 3 : 4];
                a = negative ? -pick(r.negLo, r.negHi) : pick(r.posLo, r.posHi);
                break;
            }
            case 64: a = below(2) ? 0.25 + double(below(1000)) : 40000.0 * (1 + below(1000)); break;
            default:
                if (below(4) == 0) return {std::numeric_limits<double>::quiet_NaN(), 1};
                a = 1e38 * (1 + below(100)); break;
        }
        if (bits >= 64 && negative) a = -a;
        const double other = double(below(3)) - 1;   // -1, 0 or 1: never raises the size set by `a`
        return below(2) ? std::pair{a, other} : std::pair{other, a};
    };

    for (int iter = 0; iter < 3000; ++iter) {
        SCOPED_TRACE(iter);
        // Limit some edges to few sizes so that long runs and ties occur.
        const uint32_t nsizes = 1 + below(8);
        const uint32_t first = below(8 - nsizes + 1);
        const uint32_t nruns = 1 + below(iter % 10 == 0 ? 200 : 12);
        std::unique_ptr<PointArray, PaFree> pa{paCreate(32)};
        std::vector<unsigned> sizeOf;   // smallest size of each displacement
        std::vector<Seg> minimal;       // runs of one smallest size, as written unoptimised
        for (uint32_t r = 0; r < nruns; ++r) {
            const unsigned bits = kSizes[first + below(nsizes)];
            const uint32_t len = 1 + (below(10) == 0 ? below(300) : below(8));
            for (uint32_t i = 0; i < len; ++i) {
                const auto [dx, dy] = stepIn(bits);
                ASSERT_EQ(KZVT_MinRelPointSize(dx, dy), bits) << dx << ", " << dy;   // the generator's own check
                paAdd(pa.get(), dx, dy);
                sizeOf.push_back(bits);
            }
            if (!minimal.empty() && minimal.back().bits == bits) minimal.back().count += len;
            else minimal.push_back({bits, len});
        }
        const std::vector<double> before(paPointer(pa.get()),
                                         paPointer(pa.get()) + 2 * std::size_t{paSize(pa.get())});

        const std::vector<Seg> got = optimize(pa.get());

        ASSERT_FALSE(got.empty());
        uint64_t total = 0;
        std::size_t at = 0;
        for (std::size_t s = 0; s < got.size(); ++s) {
            ASSERT_GT(got[s].count, 0u);
            if (s > 0) {
                ASSERT_NE(got[s].bits, got[s - 1].bits) << show(got);
            }
            for (uint32_t i = 0; i < got[s].count && at < sizeOf.size(); ++i, ++at)
                ASSERT_LE(sizeOf[at], got[s].bits) << "displacement " << at << " in " << show(got);
            total += got[s].count;
        }
        ASSERT_EQ(total, sizeOf.size());
        EXPECT_LE(encodedBytes(got), encodedBytes(minimal)) << show(got) << "| " << show(minimal);
        EXPECT_EQ(got, referenceProgramme(minimal)) << show(minimal);
        // The input is left as it was.
        const double* after = paPointer(pa.get());
        for (std::size_t i = 0; i < before.size(); ++i)
            ASSERT_TRUE(before[i] == after[i] || (std::isnan(before[i]) && std::isnan(after[i])));
    }
}

}  // namespace

namespace {

// optimizeGroups on groups given as (bits, count), the way the writer calls it.
std::vector<Seg> optimizeGroupsOf(const std::vector<Seg>& groups) {
    std::unique_ptr<UCharArray, UcaFree> modes{ucaCreate(8)};
    std::unique_ptr<ULongArray, UlaFree> segs{ulaCreate(8)};
    unsigned bmr = 0;
    uint32_t points = 0;
    for (const Seg& g : groups) {
        const unsigned index = kzv::opt::reprIndex(g.bits);
        bmr = std::max(bmr, index);
        ucaAdd(modes.get(), uint8_t(index));
        ulaAdd(segs.get(), g.count);
        points += g.count;
    }
    kzv::opt::optimizeGroups(modes.get(), segs.get(), bmr, points);
    return segmentsOf(modes.get(), segs.get());
}

}  // namespace

// Every sequence of a few groups over the sizes and lengths below, against
// the reference: short edges, where every tie between sizes and between
// growing and closing a segment comes up; then edges of many groups and about
// 128 displacements, on both sides of the point where counts take two bytes.
TEST(KzvoEdgeOptimize, ShortEdgesAgreeWithTheReferenceEverywhere) {
    static constexpr unsigned kSizes[] = {3, 6, 8, 16, 24, 32, 64, 128};
    struct Space { unsigned groups, sizes; std::vector<uint32_t> lengths; };
    const Space spaces[] = {{1, 8, {1, 2, 3, 4, 5, 6, 7, 8, 127, 128}},
                            {2, 8, {1, 2, 3, 4, 5, 6, 7, 8, 63, 64, 65}},
                            {3, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
                            {4, 6, {1, 2, 3, 5}},
                            {5, 4, {1, 2, 3}}};
    uint64_t cases = 0;
    for (const Space& space : spaces) {
        std::vector<unsigned> size(space.groups, 0);
        std::vector<size_t> length(space.groups, 0);
        // Odometers over the sizes (neighbours differ: groups are maximal
        // runs) and over the lengths.
        for (bool moreSizes = true; moreSizes;) {
            bool maximal = true;
            for (unsigned g = 1; g < space.groups; ++g) maximal = maximal && size[g] != size[g - 1];
            for (bool moreLengths = maximal; moreLengths;) {
                std::vector<Seg> groups;
                for (unsigned g = 0; g < space.groups; ++g)
                    groups.push_back({kSizes[size[g]], space.lengths[length[g]]});
                const auto expected = referenceProgramme(groups);
                ASSERT_EQ(optimizeGroupsOf(groups), expected) << show(groups);
                ++cases;
                moreLengths = false;
                for (unsigned g = 0; g < space.groups && !moreLengths; ++g)
                    if (++length[g] < space.lengths.size()) moreLengths = true;
                    else length[g] = 0;
            }
            moreSizes = false;
            for (unsigned g = 0; g < space.groups && !moreSizes; ++g)
                if (++size[g] < space.sizes) moreSizes = true;
                else size[g] = 0;
        }
    }
    EXPECT_GT(cases, 100000u);

    std::mt19937 rng{20261222u};
    for (int iter = 0; iter < 4000; ++iter) {
        const unsigned ngroups = 55 + unsigned(rng() % 20);
        std::vector<Seg> groups;
        unsigned last = 8;
        for (unsigned g = 0; g < ngroups; ++g) {
            unsigned s = unsigned(rng() % 5);
            if (s == last) s = (s + 1) % 5;
            last = s;
            groups.push_back({kSizes[s], 1 + uint32_t(rng() % 8 == 0 ? rng() % 6 : rng() % 2)});
        }
        ASSERT_EQ(optimizeGroupsOf(groups), referenceProgramme(groups)) << show(groups);
    }
}
