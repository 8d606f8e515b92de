/*
 * larray.h - growable array of signed 32-bit values (LongArray, prefix "la").
 *
 * Capacity grows 0 -> 16, doubles below 1024 elements, then grows by 1024.
 * Reset and truncate never shrink the storage. The pointer returned by
 * laPointer belongs to the array and is valid until the next add or the
 * destruction. Indices and sizes are the caller's to keep in range.
 * Allocation failure on create or add aborts the process with a message.
 *
 * Plain C99; includable on its own from C and C++.
 */
#ifndef LARRAY_H
#define LARRAY_H

#include "kzvdefs.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A growable array of signed 32-bit values. */
typedef struct LongArray {
  int32_t *values; /**< storage; NULL exactly while alloc_size is 0 */
  uint32_t nvalues;    /**< number of elements held */
  uint32_t alloc_size; /**< number of elements allocated */
} LongArray;

/** A new, empty array with room for NVALUES elements. */
KZV_API LongArray *laCreate(uint32_t nvalues) KZV_NOEXCEPT;
/** Frees the storage and the record. */
KZV_API void laDestroy(LongArray *arr) KZV_NOEXCEPT;
/** Appends VALUE, growing the storage when it is full. */
KZV_API void laAdd(LongArray *arr, int32_t value) KZV_NOEXCEPT;
/** Stores element N (below the count) in *VALUE unless VALUE is NULL. */
KZV_API void laGet(const LongArray *arr, uint32_t n, int32_t *value) KZV_NOEXCEPT;
/** Sets the count to 0; the storage stays allocated. */
KZV_API void laReset(LongArray *arr) KZV_NOEXCEPT;
/** The number of elements held. */
KZV_API uint32_t laSize(const LongArray *arr) KZV_NOEXCEPT;
/** The storage (NULL while the capacity is 0). */
KZV_API int32_t *laPointer(const LongArray *arr) KZV_NOEXCEPT;
/** Sets the count to NEWSIZE, which is not above the count. */
KZV_API void laTruncate(LongArray *arr, uint32_t newsize) KZV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LARRAY_H */
