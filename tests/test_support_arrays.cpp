// Growable arrays: growth sequence, storage reuse and element access.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "larray.h"
#include "ptarray.h"
#include "ucarray.h"
#include "ularray.h"

namespace {

// Capacities seen while adding `adds` elements to an array of initial capacity `initial`.
template <class Arr, class E, class Create, class Add, class Destroy>
std::vector<uint32_t> capacities(uint32_t initial, uint32_t adds, Create create, Add add, Destroy destroy) {
    Arr* a = create(initial);
    // The starting capacity goes in first, so an expected list begins with the initial value, such
    // as the 0 before 16.
    std::vector<uint32_t> seen{a->alloc_size};
    for (uint32_t i = 0; i < adds; ++i) {
        add(a, static_cast<E>(i));
        if (a->alloc_size != seen.back()) seen.push_back(a->alloc_size);
    }
    destroy(a);
    return seen;
}

// The 4096 adds fill the last capacity exactly: the 3073rd grows 3072 to 4096 and the 4096th still
// fits. An array that grew as soon as it was full would show a further entry. The values wrap for
// uint8_t, which does not matter because capacities alone are compared.
TEST(Arrays, GrowthFromEmptyDoublesUpTo1024ThenAdds1024) {
    const std::vector<uint32_t> expected{0, 16, 32, 64, 128, 256, 512, 1024, 2048, 3072, 4096};
    // The extra parentheses keep the macro from splitting its argument at the commas of the
    // template argument list.
    EXPECT_EQ((capacities<UCharArray, uint8_t>(0, 4096, ucaCreate, ucaAdd, ucaDestroy)), expected);
    EXPECT_EQ((capacities<ULongArray, uint32_t>(0, 4096, ulaCreate, ulaAdd, ulaDestroy)), expected);
    EXPECT_EQ((capacities<LongArray, int32_t>(0, 4096, laCreate, laAdd, laDestroy)), expected);
}

struct GrowCase { uint32_t initial; uint32_t grown; };

TEST(Arrays, FirstGrowthFromInitialCapacity) {
    // The cases around 1024 tell the two growth rules apart: 1023 gives 2046 by doubling, where
    // adding 1024 would give 2047, and 2000 gives 3024 by adding, where doubling would give 4000.
    // At 1024 both rules give 2048.
    const GrowCase cases[] = {{0, 16}, {1, 2}, {32, 64}, {1000, 2000}, {1023, 2046}, {1024, 2048}, {2000, 3024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.initial);
        ULongArray* a = ulaCreate(c.initial);
        EXPECT_EQ(a->alloc_size, c.initial);
        for (uint32_t i = 0; i < c.initial; ++i) ulaAdd(a, i);
        EXPECT_EQ(a->alloc_size, c.initial) << "no growth while the elements fit";
        ulaAdd(a, 7);
        EXPECT_EQ(a->alloc_size, c.grown);
        EXPECT_EQ(ulaSize(a), c.initial + 1);
        for (uint32_t i = 0; i < c.initial; ++i) ASSERT_EQ(a->values[i], i) << "copied on growth";
        EXPECT_EQ(a->values[c.initial], 7u);
        ulaDestroy(a);
    }
}

TEST(Arrays, EmptyArrayHasNullStorage) {
    LongArray* a = laCreate(0);
    EXPECT_EQ(laPointer(a), nullptr);
    EXPECT_EQ(laSize(a), 0u);
    // Storage first appears with this add, so a pointer taken from the empty array says nothing
    // about later elements.
    laAdd(a, -5);
    ASSERT_NE(laPointer(a), nullptr);
    EXPECT_EQ(a->alloc_size, 16u);
    laDestroy(a);

    PointArray* pa = paCreate(0);
    EXPECT_EQ(paPointer(pa), nullptr);
    EXPECT_EQ(paSize(pa), 0u);
    paDestroy(pa);
}

TEST(Arrays, GetTruncateAndResetKeepStorage) {
    UCharArray* a = ucaCreate(32);
    for (uint8_t v : {10, 20, 30}) ucaAdd(a, v);
    uint8_t out = 0;
    ucaGet(a, 1, &out);
    EXPECT_EQ(out, 20);
    ucaGet(a, 2, nullptr);  // stores nothing, must not crash

    uint8_t* storage = ucaPointer(a);
    ucaTruncate(a, 3);
    EXPECT_EQ(ucaSize(a), 3u);
    ucaTruncate(a, 1);
    EXPECT_EQ(ucaSize(a), 1u);
    ucaReset(a);
    EXPECT_EQ(ucaSize(a), 0u);
    EXPECT_EQ(a->alloc_size, 32u);
    // Exactly 32 adds fill the kept capacity without growing, so the pointer taken before the
    // truncations must still be current.
    for (int i = 0; i < 32; ++i) ucaAdd(a, static_cast<uint8_t>(i));
    EXPECT_EQ(ucaPointer(a), storage) << "adds after reset reuse the storage";
    EXPECT_EQ(a->alloc_size, 32u);
    ucaDestroy(a);
}

TEST(PointArrays, CapacityCountsDoubles) {
    PointArray* pa = paCreate(32);
    // A point takes two doubles, so 16 points fill a capacity of 32. The 17th needs 34 doubles and
    // raises the capacity to 64.
    for (int i = 0; i < 16; ++i) paAdd(pa, i, -i);
    EXPECT_EQ(pa->alloc_size, 32u);
    EXPECT_EQ(paSize(pa), 16u);
    paAdd(pa, 16, -16);
    EXPECT_EQ(pa->alloc_size, 64u);
    EXPECT_EQ(pa->ncoords, 34u);
    paDestroy(pa);

    pa = paCreate(0);
    paAdd(pa, 1, 2);
    EXPECT_EQ(pa->alloc_size, 16u);
    paDestroy(pa);
}

TEST(PointArrays, LayoutAndGet) {
    PointArray* pa = paCreate(32);
    paAdd(pa, 1.5, -2.0);
    paAdd(pa, 3.0, 4.25);
    paAdd(pa, -5.0, 6.0);
    ASSERT_EQ(paSize(pa), 3u);
    const double* c = paPointer(pa);
    // Points lie as x, y pairs in one run, so point i starts at double 2 * i.
    EXPECT_EQ(std::vector<double>(c, c + 6), (std::vector<double>{1.5, -2.0, 3.0, 4.25, -5.0, 6.0}));

    double x = 99, y = 99;
    paGet(pa, 1, &x, &y);
    EXPECT_EQ(x, 3.0);
    EXPECT_EQ(y, 4.25);
    x = 99;
    paGet(pa, 2, nullptr, &y);
    EXPECT_EQ(y, 6.0);
    paGet(pa, 0, &x, nullptr);
    EXPECT_EQ(x, 1.5);

    paReset(pa);
    EXPECT_EQ(paSize(pa), 0u);
    EXPECT_EQ(pa->alloc_size, 32u);
    paDestroy(pa);
}

}  // namespace
