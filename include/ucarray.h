/*
 * ucarray.h - growable array of unsigned 8-bit values (UCharArray, prefix "uca").
 *
 * Capacity grows 0 -> 16, doubles below 1024 elements, then grows by 1024.
 * Reset and truncate never shrink the storage. The pointer returned by
 * ucaPointer belongs to the array and is valid until the next add or the
 * destruction. Indices and sizes are the caller's to keep in range.
 * Allocation failure on create or add aborts the process with a message.
 *
 * Plain C99; includable on its own from C and C++.
 */
#ifndef UCARRAY_H
#define UCARRAY_H

#include "kzvdefs.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A growable array of bytes. */
typedef struct UCharArray {
  uint8_t *values; /**< storage; NULL exactly while alloc_size is 0 */
  uint32_t nvalues;    /**< number of elements held */
  uint32_t alloc_size; /**< number of elements allocated */
} UCharArray;

/** A new, empty array with room for NVALUES elements. */
KZV_API UCharArray *ucaCreate(uint32_t nvalues) KZV_NOEXCEPT;
/** Frees the storage and the record. */
KZV_API void ucaDestroy(UCharArray *arr) KZV_NOEXCEPT;
/** Appends VALUE, growing the storage when it is full. */
KZV_API void ucaAdd(UCharArray *arr, uint8_t value) KZV_NOEXCEPT;
/** Stores element N (below the count) in *VALUE unless VALUE is NULL. */
KZV_API void ucaGet(const UCharArray *arr, uint32_t n, uint8_t *value) KZV_NOEXCEPT;
/** Sets the count to 0; the storage stays allocated. */
KZV_API void ucaReset(UCharArray *arr) KZV_NOEXCEPT;
/** The number of elements held. */
KZV_API uint32_t ucaSize(const UCharArray *arr) KZV_NOEXCEPT;
/** The storage (NULL while the capacity is 0). */
KZV_API uint8_t *ucaPointer(const UCharArray *arr) KZV_NOEXCEPT;
/** Sets the count to NEWSIZE, which is not above the count. */
KZV_API void ucaTruncate(UCharArray *arr, uint32_t newsize) KZV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* UCARRAY_H */
