/*
 * ularray.h - growable array of unsigned 32-bit values (ULongArray, prefix "ula").
 *
 * Capacity grows 0 -> 16, doubles below 1024 elements, then grows by 1024.
 * Reset and truncate never shrink the storage. The pointer returned by
 * ulaPointer belongs to the array and is valid until the next add or the
 * destruction. Indices and sizes are the caller's to keep in range.
 * Allocation failure on create or add aborts the process with a message.
 *
 * Plain C99; includable on its own from C and C++.
 */
#ifndef ULARRAY_H
#define ULARRAY_H

#include "kzvdefs.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A growable array of unsigned 32-bit values. */
typedef struct ULongArray {
  uint32_t *values; /**< storage; NULL exactly while alloc_size is 0 */
  uint32_t nvalues;    /**< number of elements held */
  uint32_t alloc_size; /**< number of elements allocated */
} ULongArray;

/** A new, empty array with room for NVALUES elements. */
KZV_API ULongArray *ulaCreate(uint32_t nvalues) KZV_NOEXCEPT;
/** Frees the storage and the record. */
KZV_API void ulaDestroy(ULongArray *arr) KZV_NOEXCEPT;
/** Appends VALUE, growing the storage when it is full. */
KZV_API void ulaAdd(ULongArray *arr, uint32_t value) KZV_NOEXCEPT;
/** Stores element N (below the count) in *VALUE unless VALUE is NULL. */
KZV_API void ulaGet(const ULongArray *arr, uint32_t n, uint32_t *value) KZV_NOEXCEPT;
/** Sets the count to 0; the storage stays allocated. */
KZV_API void ulaReset(ULongArray *arr) KZV_NOEXCEPT;
/** The number of elements held. */
KZV_API uint32_t ulaSize(const ULongArray *arr) KZV_NOEXCEPT;
/** The storage (NULL while the capacity is 0). */
KZV_API uint32_t *ulaPointer(const ULongArray *arr) KZV_NOEXCEPT;
/** Sets the count to NEWSIZE, which is not above the count. */
KZV_API void ulaTruncate(ULongArray *arr, uint32_t newsize) KZV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* ULARRAY_H */
