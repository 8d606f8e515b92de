// The edge optimizer for callers inside the library.
#ifndef KZVOPT_INTERNAL_H
#define KZVOPT_INTERNAL_H

#include <cstdint>

#include "kzvopt.h"

namespace kzv::opt {

// The representation index (0 to 7) of a relative point size in bits; any
// other size ends the process as an internal error.
unsigned reprIndex(unsigned bits) noexcept;

// KZVO_EdgeOptimize for a caller that has split the displacements into
// groups itself, as KZVO_EdgeOptimize does first: MODES holds each maximal
// run's smallest representation index, SEGMENTS its length, BMR the largest
// index (not empty). Leaves the same outputs in place.
void optimizeGroups(UCharArray* modes, ULongArray* segments, unsigned bmr) noexcept;

}  // namespace kzv::opt

#endif  // KZVOPT_INTERNAL_H
