// kzvopt module: the edge representation optimizer.
//
// The displacements of an edge are first split into groups, maximal runs that
// share one smallest relative point size. A dynamic programme over the groups
// then decides, group by group, whether to promote a group to a larger size so
// that it joins its neighbours in one segment, which saves the segment's size
// byte, its count and its padding. Adjacent groups that end up with the same
// size are finally joined into segments. Everything works in the caller's
// output arrays; the only allocation is the programme's back-pointer table,
// and only for an edge of many groups.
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

#include "kzvtype.h"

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

// Splits src (not empty) into maximal runs of one smallest index: mode gets
// each run's index, size its length; *biggest_minimal_representation the
// largest index seen.
void group_segments(const PointArray* src, UCharArray* mode, ULongArray* size,
                    unsigned* biggest_minimal_representation) noexcept {
    const uint32_t npoints = paSize(src);
    const double* xy = paPointer(src);
    unsigned current = minPointSize(xy[0], xy[1]);
    unsigned bmr = current;
    uint32_t count = 1;
    for (uint32_t i = 1; i < npoints; ++i) {
        const std::size_t at = std::size_t{2} * i;
        const unsigned m = minPointSize(xy[at], xy[at + 1]);
        if (m != current) {
            if (m > bmr) bmr = m;
            ucaAdd(mode, static_cast<uint8_t>(current));
            ulaAdd(size, count);
            current = m;
            count = 0;
        }
        ++count;
    }
    ucaAdd(mode, static_cast<uint8_t>(current));
    ulaAdd(size, count);
    *biggest_minimal_representation = bmr;
}

// The dynamic programme over nsegs groups of lengths segments[] and smallest
// indices mode[], never above bmr. Overwrites mode[] with the chosen index of
// each group. For each group and index it keeps the cheapest known way of
// writing the groups so far with that group at that index, comparing ways by
// their total as if the open segment were closed now; ties keep the smaller
// index, both for the predecessor and for the final choice.
void best_representation(uint32_t nsegs, const uint32_t* segments, uint8_t* mode,
                         unsigned bmr) noexcept {
    if (nsegs <= 1) return;
    assert(bmr < KZV_NUM_RELPOINTS);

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
// The read position never falls behind the write position.
void join_segments(uint32_t* n, uint32_t* segs, uint8_t* mode) noexcept {
    unsigned last = kNoRepr;
    uint32_t out = 0;
    for (uint32_t i = 0; i < *n; ++i) {
        if (mode[i] == last) {
            segs[out - 1] += segs[i];
        } else {
            last = mode[i];
            mode[out] = kReprBits[last];
            segs[out] = segs[i];
            ++out;
        }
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
    kzv::opt::optimizeGroups(modes, segments, bmr);
}

void kzv::opt::optimizeGroups(UCharArray* modes, ULongArray* segments, unsigned bmr) noexcept {
    uint32_t count = ucaSize(modes);
    best_representation(count, ulaPointer(segments), ucaPointer(modes), bmr);
    join_segments(&count, ulaPointer(segments), ucaPointer(modes));
    ucaTruncate(modes, count);
    ulaTruncate(segments, count);
}
