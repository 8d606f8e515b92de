/*
 * kzvopt.h - the edge representation optimizer.
 *
 * An edge is written as segments, each a run of consecutive displacements
 * with one relative point size: a size byte, a Size count and the packed
 * displacements, every segment starting on a byte boundary. The optimizer
 * chooses where segments begin and which size each uses so that the segments
 * take few bytes. It keeps no state between calls and reports nothing.
 *
 * Plain C99; includable on its own from C and C++.
 */
#ifndef KZVOPT_H
#define KZVOPT_H

#include "kzvdefs.h"
#include "ptarray.h"
#include "ucarray.h"
#include "ularray.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Splits the displacements POINTS (file units, in edge order; not changed)
 *  into segments. MODES and SEGMENTS are reset first, then receive one entry
 *  per segment in edge order: the segment's relative point size in bits
 *  (3, 6, 8, 16, 24, 32, 64 or 128) and its number of points. The counts add
 *  up to paSize(POINTS), no two neighbouring sizes are equal, and every
 *  displacement fits the size of its segment.
 *
 *  The three arrays must not be NULL. An empty POINTS leaves both outputs
 *  empty. If the optimizer's working table cannot be allocated, each run of
 *  displacements sharing one smallest size becomes its own segment at that
 *  size: a valid, merely larger, encoding. */
KZV_API void KZVO_EdgeOptimize(const PointArray *points, UCharArray *modes,
                               ULongArray *segments) KZV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KZVOPT_H */
