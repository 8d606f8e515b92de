// kzvopt module: the edge representation optimizer.
//
// The displacements of an edge are first split into groups, maximal runs that
// share one smallest relative point size. A dynamic programme over the groups
// then decides, group by group, whether to promote a group to a larger size so
// that it joins its neighbours in one segment, which saves the segment's size
// byte, its count and its padding. Adjacent groups that end up with the same
// size are finally joined into segments. Everything works in the caller's
// output arrays; the only allocation is the programme's back-pointer table,
// and only for an edge of many groups. A short edge, the common case of
// font strokes and coastline pieces, runs the same programme in the lanes
// of one vector.
#include "kzvopt.h"
#include "kzvopt_internal.h"

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "array.hpp"
#include "kzvtype.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using kzv::opt::kReprBits;

// "No index yet" for the join and the predecessor search.
constexpr unsigned kNoRepr = 255;

// Back-pointer tables up to this many bytes (groups - 1 times indices) are
// kept on the stack: 64 groups at every index, more at fewer.
constexpr std::size_t kLocalPaths = 512;

// Byte counts. An edge may hold up to 2^31 displacements: at 128 bits each the
// packed bits of one segment, or the bytes of the whole edge, pass 32 bits long
// before the array runs out, and a wrapped cost would steer the programme to a
// wrong (or no) predecessor. With 64 bits no sum of this module can wrap.
using Cost = uint64_t;

[[noreturn]] void error(const char* msg) noexcept {
    std::fprintf(stderr, "error: %s\n", msg);
    std::abort();
}

}  // namespace

namespace kzv::opt {

// The representation index of a relative point size in bits. Any other answer
// of KZVT_MinRelPointSize is an internal error that ends the process. It has
// external linkage but hidden visibility, so the library's own tests can reach
// that path while clients never see the name.
unsigned reprIndex(unsigned bits) noexcept {
    switch (bits) {
        case 3: return 0;
        case 6: return 1;
        case 8: return 2;
        case 16: return 3;
        case 24: return 4;
        case 32: return 5;
        case 64: return 6;
        case 128: return 7;
        default: break;
    }
    error("internal error: invalid state from KZVT_MinRelPointSize");
}

}  // namespace kzv::opt

namespace {

// The representation index of the smallest relative size that holds (x, y).
unsigned minPointSize(double x, double y) noexcept {
    return kzv::opt::reprIndex(KZVT_MinRelPointSize(x, y));
}

// Bytes of one segment of npoints displacements at index representation, as
// the SetEdge record writes it: the size byte, the count as a Size value
// (1, 2 or 3 bytes) and the packed displacements padded to whole bytes.
Cost cost_segment(uint32_t npoints, unsigned representation) noexcept {
    assert(representation < KZV_NUM_RELPOINTS);
    const Cost bits = Cost{kReprBits[representation]} * npoints;
    const Cost packed = (bits + 7) / 8;   // bits is below 2^40: no wrap
    const Cost count = Cost{1} + (npoints >= 128) + (npoints >= 16384);
    return packed + count + 1;
}

// Total of a partial way whose closed segments cost acc_cost and whose open
// segment of acc_segs displacements at acc_repr were closed now.
Cost cost_calculate(Cost acc_cost, uint32_t acc_segs, unsigned acc_repr) noexcept {
    return acc_cost + cost_segment(acc_segs, acc_repr);
}

// Splits src (not empty) into groups (groupRuns): mode gets each group's
// index, size its length; *biggest_minimal_representation the largest index
// seen. Everything it calls is inlined, the size test of every displacement
// above all, which the link-time optimiser otherwise keeps out of line: the
// writer calls it from other places too.
[[gnu::flatten]] void group_segments(const PointArray* src, UCharArray* mode, ULongArray* size,
                                     unsigned* biggest_minimal_representation) noexcept {
    const uint32_t npoints = paSize(src);
    const double* xy = paPointer(src);
    kzv::growTo(mode->values, mode->alloc_size, npoints);
    kzv::growTo(size->values, size->alloc_size, npoints);
    const auto index = [xy](uint32_t i) {
        return minPointSize(xy[2 * std::size_t{i}], xy[2 * std::size_t{i} + 1]);
    };
    const uint32_t groups = kzv::opt::groupRuns(npoints, index, mode->values, size->values,
                                                biggest_minimal_representation);
    mode->nvalues = groups;
    size->nvalues = groups;
}

#if defined(__SSE2__)
// The programme of a short edge, all eight indices at once in the lanes of
// one vector and without a branch per group: the steps of short paths change
// size every vertex or two, and the scalar steps' comparisons are branches
// the processor often guesses wrong.
//
// It is the scalar programme below, lane by lane. A lane k holds the way kept
// for index k: its closed cost and its open segment's length. Costs are
// compared as keys, the cost times eight plus the index that goes with it,
// so that the smallest key is the first minimum (ties to the smaller index)
// and names its own index, and one comparison of keys is the scalar step's
// "cheaper, or as cheap and of a smaller index". Lanes that the scalar
// programme neither writes nor reads hold values that no minimum and no
// back-pointer ever reads.
//
// Only for edges of fewer than kShortEdge displacements: their segments all
// have a one-byte count, and no way costs more than 127 * 18 bytes, so a
// cost below 2^12 and its key below 2^15 are exact in 16-bit lanes. And for
// at most kShortGroups groups, whose back-pointers, one row of eight per
// group, fit on the stack.
constexpr uint32_t kShortEdge = 128;
constexpr uint32_t kShortGroups = kLocalPaths / KZV_NUM_RELPOINTS + 1;
static_assert(KZV_NUM_RELPOINTS == 8, "one 16-bit lane per representation index");

// Above every key: a lane that holds no way.
constexpr short kNoWay = 0x7FFF;

// kBelow[i]: all ones in the lanes below i.
constexpr auto kBelow = [] {
    std::array<std::array<uint16_t, 8>, 9> t{};
    for (unsigned i = 0; i < t.size(); ++i)
        for (unsigned k = 0; k < i; ++k) t[i][k] = 0xFFFF;
    return t;
}();

inline __m128i below(unsigned i) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kBelow[i].data()));
}

inline __m128i broadcast(uint32_t v) noexcept {
    return _mm_set1_epi16(static_cast<short>(v));
}

// Lanes of cost_segment(n[k], k) for n[k] below 128 (a one-byte count).
inline __m128i segmentCosts(__m128i n) noexcept {
    const __m128i bits = _mm_setr_epi16(3, 6, 8, 16, 24, 32, 64, 128);
    const __m128i padded = _mm_add_epi16(_mm_mullo_epi16(bits, n), broadcast(7));
    const __m128i packed = _mm_srli_epi16(padded, 3);
    return _mm_add_epi16(packed, broadcast(2));
}

// The smallest lane, in every lane.
inline __m128i lanesMin(__m128i v) noexcept {
    v = _mm_min_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_min_epi16(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_min_epi16(v, _mm_or_si128(_mm_slli_epi32(v, 16), _mm_srli_epi32(v, 16)));
}

// Keys of COST in lane k with index INDEX[k]; kNoWay in the lanes of NONE.
inline __m128i keys(__m128i cost, __m128i index, __m128i none) noexcept {
    const __m128i key = _mm_or_si128(_mm_slli_epi16(cost, 3), index);
    return _mm_or_si128(key, _mm_and_si128(none, broadcast(kNoWay)));
}

void best_representation_short(uint32_t nsegs, const uint32_t* segments, uint8_t* mode,
                               unsigned bmr) noexcept {
    const __m128i lane = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i aboveBmr = _mm_andnot_si128(below(bmr + 1), _mm_set1_epi32(-1));

    std::array<uint8_t, kLocalPaths> paths;
    __m128i cost = _mm_setzero_si128();
    __m128i open = broadcast(segments[0]);
    for (uint32_t n = 0; n + 1 < nsegs; ++n) {
        const __m128i belowFrom = below(mode[n]);
        // The ways held, each closed now, and the first minimum among them.
        // Its own lane never takes it: closing the way it holds and opening
        // a segment costs more than letting the open segment grow, since one
        // segment of a + c displacements costs less than two of a and c. So
        // no lane needs the minimum of the rest, as the scalar steps do.
        const __m128i closed = keys(_mm_add_epi16(cost, segmentCosts(open)), lane,
                                    _mm_or_si128(belowFrom, aboveBmr));
        const __m128i first = lanesMin(closed);
        const __m128i firstCost = _mm_srli_epi16(first, 3);
        const __m128i firstIndex = _mm_and_si128(first, broadcast(7));

        // Closing the first minimum's way and opening the group's own segment,
        // against growing the lane's open segment (no way below the group's
        // smallest index).
        const __m128i add = broadcast(segments[n + 1]);
        const __m128i grown = _mm_add_epi16(open, add);
        const __m128i close =
            keys(_mm_add_epi16(firstCost, segmentCosts(add)), firstIndex, _mm_setzero_si128());
        const __m128i grow = keys(_mm_add_epi16(cost, segmentCosts(grown)), lane, belowFrom);
        const __m128i takeOther = _mm_cmplt_epi16(close, grow);
        auto pick = [takeOther](__m128i other, __m128i own) {
            return _mm_or_si128(_mm_and_si128(takeOther, other), _mm_andnot_si128(takeOther, own));
        };
        const __m128i best = pick(firstIndex, lane);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(&paths[std::size_t{n} * KZV_NUM_RELPOINTS]),
                         _mm_packus_epi16(best, best));
        cost = pick(firstCost, cost);
        open = pick(add, grown);
    }

    const __m128i total = keys(_mm_add_epi16(cost, segmentCosts(open)), lane,
                               _mm_or_si128(below(mode[nsegs - 1]), aboveBmr));
    unsigned next = static_cast<unsigned>(_mm_cvtsi128_si32(lanesMin(total))) & 7;
    mode[nsegs - 1] = static_cast<uint8_t>(next);
    for (uint32_t n = nsegs - 1; n-- > 0;) {
        next = paths[std::size_t{n} * KZV_NUM_RELPOINTS + next];
        mode[n] = static_cast<uint8_t>(next);
    }
}
#endif

// The dynamic programme over nsegs groups of lengths segments[] (npoints
// displacements in all) and smallest indices mode[], never above bmr.
// Overwrites mode[] with the chosen index of each group. For each group and
// index it keeps the cheapest known way of writing the groups so far with
// that group at that index, comparing ways by their total as if the open
// segment were closed now; ties keep the smaller index, both for the
// predecessor and for the final choice.
void best_representation(uint32_t nsegs, const uint32_t* segments, uint8_t* mode,
                         unsigned bmr, uint32_t npoints) noexcept {
    if (nsegs <= 1) return;
    assert(bmr < KZV_NUM_RELPOINTS);
#if defined(__SSE2__)
    if (npoints < kShortEdge && nsegs <= kShortGroups) {
        best_representation_short(nsegs, segments, mode, bmr);
        return;
    }
#else
    static_cast<void>(npoints);
#endif

    // paths[n * (bmr + 1) + k]: the index of group n on the cheapest way that
    // writes group n + 1 at index k. One block for all indices, laid out by
    // group so that each step writes one short row.
    // The last group has no successor, so nsegs - 1 rows suffice.
    const std::size_t rows = nsegs - 1;
    const std::size_t nrepr = bmr + 1;
    if (rows > std::numeric_limits<std::size_t>::max() / nrepr) return;
    // The table of a short edge is on the stack: no allocation per edge.
    std::array<uint8_t, kLocalPaths> local;
    std::unique_ptr<uint8_t[]> held;
    uint8_t* paths = local.data();
    if (rows * nrepr > local.size()) {
        held.reset(new (std::nothrow) uint8_t[rows * nrepr]);
        // Without the table every group keeps its smallest index. Groups are
        // maximal runs, so that is still a valid encoding, only not the smallest.
        if (!held) return;
        paths = held.get();
    }

    // The ways held before and after a step, in two rows that swap places
    // instead of being copied. A step reads the indices from its group's
    // smallest one up, which the step before wrote (or the start set), so
    // the entries below it are never read.
    std::array<Cost, KZV_NUM_RELPOINTS> costs_a{};
    std::array<uint32_t, KZV_NUM_RELPOINTS> segs_a;
    std::array<Cost, KZV_NUM_RELPOINTS> costs_b;
    std::array<uint32_t, KZV_NUM_RELPOINTS> segs_b;
    segs_a.fill(segments[0]);
    Cost* n_costs = costs_a.data();
    uint32_t* n_segs = segs_a.data();
    Cost* n1_costs = costs_b.data();
    uint32_t* n1_segs = segs_b.data();

    // A step compares, for each target index k, the ways held for every
    // predecessor index j. A j other than k closes its open segment, so its
    // candidate is closed[j] + cost_segment(add, k): the same closed[j] for
    // every k. The cheapest of those, with ties to the smaller j, is therefore
    // the first minimum of closed[] (or, for k equal to that minimum, the
    // first minimum among the others). Only j = k, which lets the open
    // segment grow, needs its own sum. This picks exactly the predecessor the
    // full scan over j picks, in (bmr + 1) steps instead of (bmr + 1)^2.
    for (uint32_t n = 0; n + 1 < nsegs; ++n) {
        const unsigned from = mode[n];
        const uint32_t add = segments[n + 1];
        uint8_t* const row = &paths[n * nrepr];

        // Only closed[from..bmr] is written and read.
        std::array<Cost, KZV_NUM_RELPOINTS> closed;
        unsigned first = kNoRepr;    // first minimum of closed[from..bmr]
        unsigned second = kNoRepr;   // first minimum of the others
        for (unsigned j = from; j <= bmr; ++j) {
            closed[j] = cost_calculate(n_costs[j], n_segs[j], j);
            if (first == kNoRepr || closed[j] < closed[first]) {
                second = first;
                first = j;
            } else if (second == kNoRepr || closed[j] < closed[second]) {
                second = j;
            }
        }

        for (unsigned k = mode[n + 1]; k <= bmr; ++k) {
            // Growing the open segment of the way held for k, if there is one.
            unsigned best_way = k;
            Cost best_way_cost = std::numeric_limits<Cost>::max();
            if (k >= from) best_way_cost = cost_calculate(n_costs[k], n_segs[k] + add, k);
            // Closing it on the cheapest other way. There is always one of
            // the two: k below from has every j as another way.
            const unsigned other = k == first ? second : first;
            if (other < KZV_NUM_RELPOINTS) {
                const Cost close = closed[other] + cost_segment(add, k);
                if (close < best_way_cost || (close == best_way_cost && other < k)) {
                    best_way_cost = close;
                    best_way = other;
                }
            }
            // Appending the group: the open segment grows on its own index;
            // on another, that way's segment closes (its total is closed[])
            // and the group opens a new one.
            if (best_way == k) {
                n1_costs[k] = n_costs[k];
                n1_segs[k] = n_segs[k] + add;   // at most the edge's length: no wrap
            } else {
                n1_costs[k] = closed[best_way];
                n1_segs[k] = add;
            }
            row[k] = static_cast<uint8_t>(best_way);
        }
        std::swap(n_costs, n1_costs);
        std::swap(n_segs, n1_segs);
    }

    unsigned best_path = kNoRepr;
    Cost best_cost = std::numeric_limits<Cost>::max();
    for (unsigned k = mode[nsegs - 1]; k <= bmr; ++k) {
        const Cost total = cost_calculate(n_costs[k], n_segs[k], k);
        if (total < best_cost) {
            best_cost = total;
            best_path = k;
        }
    }
    assert(best_path != kNoRepr);

    // Back along the table, one row per group, the index in hand.
    unsigned next = best_path;
    mode[nsegs - 1] = static_cast<uint8_t>(next);
    const uint8_t* row = paths + rows * nrepr;
    for (uint32_t n = nsegs - 1; n-- > 0;) {
        row -= nrepr;
        next = row[next];
        mode[n] = static_cast<uint8_t>(next);
    }
}

// Joins neighbouring groups with the same chosen index, in place: mode[]
// becomes the segment sizes in bits, segs[] their lengths, *n their number.
// The write position never passes the read position. Without a branch per
// group: a short edge's groups join or not about as often.
void join_segments(uint32_t* n, uint32_t* segs, uint8_t* mode) noexcept {
    unsigned last = kNoRepr;
    uint32_t out = 0;    // segments written, the open one included
    uint32_t open = 0;   // the open segment's length
    for (uint32_t i = 0; i < *n; ++i) {
        const unsigned m = mode[i];
        const uint32_t len = segs[i];
        const bool join = m == last;   // never for the first group
        out += !join;
        open = len + (open & (0u - static_cast<uint32_t>(join)));
        mode[out - 1] = kReprBits[m];
        segs[out - 1] = open;
        last = m;
    }
    *n = out;
}

}  // namespace

extern "C" void KZVO_EdgeOptimize(const PointArray* points, UCharArray* modes,
                                  ULongArray* segments) noexcept {
    assert(points != nullptr && modes != nullptr && segments != nullptr);
    ucaReset(modes);
    ulaReset(segments);
    // The caller never passes an empty edge; should one come, both outputs
    // stay empty instead of the grouping reading a displacement that is not there.
    if (paSize(points) == 0) return;

    unsigned bmr = 0;
    group_segments(points, modes, segments, &bmr);
    kzv::opt::optimizeGroups(modes, segments, bmr, paSize(points));
}

void kzv::opt::optimizeGroups(UCharArray* modes, ULongArray* segments, unsigned bmr,
                              uint32_t npoints) noexcept {
    uint32_t count = ucaSize(modes);
    best_representation(count, ulaPointer(segments), ucaPointer(modes), bmr, npoints);
    join_segments(&count, ulaPointer(segments), ucaPointer(modes));
    ucaTruncate(modes, count);
    ulaTruncate(segments, count);
}
