// ptarray module: growable array of points, two doubles each. Shares the
// growth policy of the other arrays; capacities count doubles.
#include "ptarray.h"

#include "array.hpp"

extern "C" PointArray* paCreate(uint32_t ncoords) noexcept {
    std::unique_ptr<PointArray> pa{new (std::nothrow) PointArray{}};
    if (!pa) kzv::outOfMemory();
    pa->ncoords = 0;
    pa->alloc_size = ncoords;
    pa->coords = kzv::allocateElements<double>(ncoords);
    return pa.release();
}

extern "C" void paDestroy(PointArray* pa) noexcept {
    std::unique_ptr<PointArray> owned{pa};
    pa->ncoords = 0;
    pa->alloc_size = 0;
    kzv::freeElements(pa->coords);
    pa->coords = nullptr;
}

extern "C" void paAdd(PointArray* pa, double x, double y) noexcept { kzv::pointAdd(pa, x, y); }

extern "C" void paGet(const PointArray* pa, uint32_t n, double* x, double* y) noexcept {
    const uint64_t i = uint64_t{n} * 2;
    if (x) *x = pa->coords[i];
    if (y) *y = pa->coords[i + 1];
}

extern "C" void paReset(PointArray* pa) noexcept { pa->ncoords = 0; }

extern "C" uint32_t paSize(const PointArray* pa) noexcept { return pa->ncoords / 2; }

extern "C" double* paPointer(const PointArray* pa) noexcept { return pa->coords; }
