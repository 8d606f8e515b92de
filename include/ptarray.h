/*
 * ptarray.h - growable array of points as pairs of doubles (prefix "pa").
 *
 * Point i is coords[2i] (x) and coords[2i + 1] (y). Capacities count doubles:
 * they grow 0 -> 16, double below 1024, then grow by 1024. Reset never shrinks
 * the storage. The pointer returned by paPointer belongs to the array and is
 * valid until the next add or the destruction. Indices are the caller's to
 * keep in range. Allocation failure on create or add aborts the process with
 * a message.
 *
 * Plain C99; includable on its own from C and C++.
 */
#ifndef PTARRAY_H
#define PTARRAY_H

#include "kzvdefs.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A growable array of points, stored as pairs of doubles. */
typedef struct PointArray {
  double *coords;      /**< x0, y0, x1, y1, ...; NULL exactly while alloc_size is 0 */
  uint32_t ncoords;    /**< number of doubles held, always even */
  uint32_t alloc_size; /**< number of doubles allocated */
} PointArray;

/** A new, empty array with room for NCOORDS doubles (NCOORDS / 2 points). */
KZV_API PointArray *paCreate(uint32_t ncoords) KZV_NOEXCEPT;
/** Frees the storage and the record. */
KZV_API void paDestroy(PointArray *pa) KZV_NOEXCEPT;
/** Appends the point (X, Y). */
KZV_API void paAdd(PointArray *pa, double x, double y) KZV_NOEXCEPT;
/** Stores point N (below paSize) in *X and *Y; either pointer may be NULL. */
KZV_API void paGet(const PointArray *pa, uint32_t n, double *x, double *y) KZV_NOEXCEPT;
/** Sets the count to 0; the storage stays allocated. */
KZV_API void paReset(PointArray *pa) KZV_NOEXCEPT;
/** The number of points held (ncoords / 2). */
KZV_API uint32_t paSize(const PointArray *pa) KZV_NOEXCEPT;
/** The coordinates, x0, y0, x1, y1, ... (NULL while the capacity is 0). */
KZV_API double *paPointer(const PointArray *pa) KZV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* PTARRAY_H */
