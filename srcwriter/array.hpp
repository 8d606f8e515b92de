// The one implementation behind the growable arrays (ucarray, ularray,
// larray, and the storage growth of ptarray). Never installed.
//
// Arr is a C record with `values`, `nvalues` and `alloc_size`; E its element.
// The C interface cannot report a failed allocation, and every caller assumes
// that create and add succeed, so running out of memory ends the process with
// a message instead of handing back an array that silently lost elements.
#ifndef KZV_ARRAY_HPP
#define KZV_ARRAY_HPP

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "ptarray.h"

namespace kzv {

[[noreturn]] inline void outOfMemory() noexcept {
    std::fputs("libkzvwriter: out of memory in a growable array\n", stderr);
    std::abort();
}

// Storage of N elements of E, or null for 0; aborts when it cannot be had.
// Element storage is plain malloc memory (every element type is trivial), so
// that growth can use realloc: for large blocks the C library moves pages
// instead of copying, which keeps the steps of 1024 elements cheap for paths
// of millions of points.
template <class E> E* allocateElements(uint32_t n) noexcept {
    static_assert(std::is_trivially_copyable_v<E>, "array elements are copied bytewise");
    if (n == 0) return nullptr;
    void* p = std::malloc(sizeof(E) * n);
    if (!p) outOfMemory();
    return static_cast<E*>(p);
}

template <class E> void freeElements(E* p) noexcept { std::free(p); }

constexpr uint32_t nextCapacity(uint32_t cap) noexcept {
    if (cap == 0) return 16;
    if (cap < 1024) return cap * 2;
    if (cap > UINT32_MAX - 1024) outOfMemory();  // 32-bit count cannot grow further
    return cap + 1024;
}

// Grows *storage (`cap` elements allocated) until `need` elements fit.
// Raises the capacity step by step (the capacities are part of the
// observable behaviour) and reallocates once, to the final capacity, keeping
// the elements held.
template <class E> void growTo(E*& storage, uint32_t& cap, uint64_t need) noexcept {
    uint32_t next = cap;
    while (next < need) next = nextCapacity(next);
    if (next == cap) return;
    void* block = std::realloc(storage, sizeof(E) * next);
    if (!block) outOfMemory();
    storage = static_cast<E*>(block);
    cap = next;
}

// Appends the point (X, Y) to PA. paAdd is this; the writer calls it directly
// once per vertex of every path and edge, so that the common case (room left)
// is inlined there.
inline void pointAdd(PointArray* pa, double x, double y) noexcept {
    const uint64_t need = uint64_t{pa->ncoords} + 2;
    if (pa->alloc_size < need) [[unlikely]]
        growTo(pa->coords, pa->alloc_size, need);
    pa->coords[pa->ncoords] = x;
    pa->coords[pa->ncoords + 1] = y;
    pa->ncoords += 2;
}

template <class Arr> Arr* arrayCreate(uint32_t capacity) noexcept {
    std::unique_ptr<Arr> a{new (std::nothrow) Arr{}};
    if (!a) outOfMemory();
    a->nvalues = 0;
    a->alloc_size = capacity;
    a->values = allocateElements<std::remove_pointer_t<decltype(a->values)>>(capacity);
    return a.release();
}

template <class Arr> void arrayDestroy(Arr* a) noexcept {
    std::unique_ptr<Arr> owned{a};
    a->nvalues = 0;
    a->alloc_size = 0;
    freeElements(a->values);
    a->values = nullptr;
}

template <class Arr, class E> void arrayAdd(Arr* a, E value) noexcept {
    if (a->alloc_size < uint64_t{a->nvalues} + 1) growTo(a->values, a->alloc_size, uint64_t{a->nvalues} + 1);
    a->values[a->nvalues++] = value;
}

template <class Arr, class E> void arrayGet(const Arr* a, uint32_t n, E* value) noexcept {
    if (value) *value = a->values[n];
}

template <class Arr> void arrayReset(Arr* a) noexcept { a->nvalues = 0; }

template <class Arr> uint32_t arraySize(const Arr* a) noexcept { return a->nvalues; }

template <class Arr> void arrayTruncate(Arr* a, uint32_t newsize) noexcept { a->nvalues = newsize; }

}  // namespace kzv

// Defines the eight C functions of one array type with prefix P.
#define KZV_DEFINE_ARRAY(P, Arr, E)                                                              \
    extern "C" Arr* P##Create(uint32_t nvalues) noexcept { return kzv::arrayCreate<Arr>(nvalues); } \
    extern "C" void P##Destroy(Arr* arr) noexcept { kzv::arrayDestroy(arr); }                   \
    extern "C" void P##Add(Arr* arr, E value) noexcept { kzv::arrayAdd(arr, value); }           \
    extern "C" void P##Get(const Arr* arr, uint32_t n, E* value) noexcept {                     \
        kzv::arrayGet(arr, n, value);                                                           \
    }                                                                                           \
    extern "C" void P##Reset(Arr* arr) noexcept { kzv::arrayReset(arr); }                       \
    extern "C" uint32_t P##Size(const Arr* arr) noexcept { return kzv::arraySize(arr); }        \
    extern "C" E* P##Pointer(const Arr* arr) noexcept { return arr->values; }                   \
    extern "C" void P##Truncate(Arr* arr, uint32_t newsize) noexcept { kzv::arrayTruncate(arr, newsize); }

#endif  // KZV_ARRAY_HPP
