// The edge optimizer for callers inside the library.
#ifndef KZVOPT_INTERNAL_H
#define KZVOPT_INTERNAL_H

#include <array>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kzvopt.h"

namespace kzv::opt {

// Bits per displacement of each representation index. A larger index is a
// larger size, and a displacement that fits one size fits every larger one.
constexpr std::array<uint8_t, KZV_NUM_RELPOINTS> kReprBits{3, 6, 8, 16, 24, 32, 64, 128};

// The representation index (0 to 7) of a relative point size in bits; any
// other size ends the process as an internal error.
unsigned reprIndex(unsigned bits) noexcept;

// The same for a size known to be one of them, where a constant is needed.
constexpr unsigned reprIndexOf(unsigned bits) noexcept {
    unsigned i = 0;
    while (i + 1 < kReprBits.size() && kReprBits[i] != bits) ++i;
    return i;
}

// Splits the N displacements of an edge (at least one) into groups, maximal
// runs of one representation index: INDEX is the array of their indices, or
// a function of the displacement's number that finds it. MODES gets each
// group's index and LENGTHS its length, each with room for N; MODES may be
// the array INDEX, as a group is written no later than its first index is
// read. Returns the number of groups and leaves the largest index in *BMR.
// Without a branch per displacement, where the steps of short paths change
// size every vertex or two; from an array, sixteen indices that keep the
// one before take one step.
template <class Index>
uint32_t groupRuns(uint32_t n, Index index, uint8_t* modes, uint32_t* lengths,
                   unsigned* bmr) noexcept {
    constexpr bool kArray = std::is_pointer_v<Index>;
    auto at = [&index](uint32_t i) -> unsigned {
        if constexpr (kArray) return index[i];
        else return index(i);
    };
    uint32_t out = 0;   // the open group
    uint32_t run = 1;
    unsigned last = at(0);
    unsigned widest = last;
    modes[0] = static_cast<uint8_t>(last);
    auto step = [&](unsigned r) {
        const bool change = r != last;
        lengths[out] = run;
        out += change;
        run = change ? 1 : run + 1;
        modes[out] = static_cast<uint8_t>(r);
        last = r;
        widest = r > widest ? r : widest;
    };
    uint32_t i = 1;
#if defined(__SSE2__)
    if constexpr (kArray) {
        while (i + 16 <= n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(index + i));
            const __m128i same = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(last)));
            if (_mm_movemask_epi8(same) == 0xFFFF) {
                run += 16;
                i += 16;
                continue;
            }
            for (const uint32_t end = i + 16; i < end; ++i) step(index[i]);
        }
    }
#endif
    for (; i < n; ++i) step(at(i));
    lengths[out] = run;
    *bmr = widest;
    return out + 1;
}

// KZVO_EdgeOptimize for a caller that has split the displacements into
// groups itself, as KZVO_EdgeOptimize does first: MODES holds each maximal
// run's smallest representation index, SEGMENTS its length, BMR the largest
// index (not empty), NPOINTS the number of displacements (the sum of
// SEGMENTS). Leaves the same outputs in place.
void optimizeGroups(UCharArray* modes, ULongArray* segments, unsigned bmr, uint32_t npoints) noexcept;

}  // namespace kzv::opt

#endif  // KZVOPT_INTERNAL_H
