// The edge optimizer for callers inside the library.
#ifndef KZVOPT_INTERNAL_H
#define KZVOPT_INTERNAL_H

#include <array>
#include <cstdint>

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

// KZVO_EdgeOptimize for a caller that has split the displacements into
// groups itself, as KZVO_EdgeOptimize does first: MODES holds each maximal
// run's smallest representation index, SEGMENTS its length, BMR the largest
// index (not empty), NPOINTS the number of displacements (the sum of
// SEGMENTS). Leaves the same outputs in place.
void optimizeGroups(UCharArray* modes, ULongArray* segments, unsigned bmr, uint32_t npoints) noexcept;

}  // namespace kzv::opt

#endif  // KZVOPT_INTERNAL_H
