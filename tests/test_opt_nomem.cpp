// Edge optimizer and its one allocation, the back-pointer table: it is made
// once per call and only when there is a choice to make, and without it the
// optimizer must neither crash nor leak and must still give a valid encoding
// (every run of one smallest size as its own segment).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "kzvopt.h"
#include "kzvtype.h"
#include "ptarray.h"
#include "ucarray.h"
#include "ularray.h"

namespace {
bool g_refuseNothrowArrays = false;
unsigned g_nothrowArrays = 0;          // non-throwing array allocations seen
std::size_t g_nothrowArrayBytes = 0;   // the size of the last one
}

// The optimizer allocates its table with the non-throwing array new; this
// replacement counts it, refuses it on demand and otherwise behaves as the
// default one, going through the throwing form so that delete[] stays the
// matching release. The growable arrays use the same form, so the outputs
// below are created large enough never to grow during a call.
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    ++g_nothrowArrays;
    g_nothrowArrayBytes = n;
    if (g_refuseNothrowArrays) return nullptr;
    try {
        return ::operator new[](n);
    } catch (...) {
        return nullptr;
    }
}

namespace {

struct PaFree { void operator()(PointArray* a) const noexcept { paDestroy(a); } };
struct UcaFree { void operator()(UCharArray* a) const noexcept { ucaDestroy(a); } };
struct UlaFree { void operator()(ULongArray* a) const noexcept { ulaDestroy(a); } };

struct Seg {
    unsigned bits;
    uint32_t count;
    bool operator==(const Seg&) const = default;
};

struct Refusal {
    Refusal() { g_refuseNothrowArrays = true; }
    ~Refusal() { g_refuseNothrowArrays = false; }
};

constexpr uint32_t kRoom = 4096;   // output capacity: no growth inside a call

// Runs the optimizer on pa and returns its segments and the number of
// non-throwing array allocations it made.
std::vector<Seg> optimize(const PointArray* pa, unsigned* allocations, bool refuse = false) {
    std::unique_ptr<UCharArray, UcaFree> modes{ucaCreate(kRoom)};
    std::unique_ptr<ULongArray, UlaFree> segs{ulaCreate(kRoom)};
    const unsigned before = g_nothrowArrays;
    if (refuse) {
        const Refusal refusal;
        KZVO_EdgeOptimize(pa, modes.get(), segs.get());
    } else {
        KZVO_EdgeOptimize(pa, modes.get(), segs.get());
    }
    *allocations = g_nothrowArrays - before;
    EXPECT_EQ(ucaSize(modes.get()), ulaSize(segs.get()));
    std::vector<Seg> out;
    for (uint32_t i = 0; i < ucaSize(modes.get()); ++i)
        out.push_back({ucaPointer(modes.get())[i], ulaPointer(segs.get())[i]});
    return out;
}

std::unique_ptr<PointArray, PaFree> edgeOf(std::initializer_list<std::pair<double, double>> steps) {
    std::unique_ptr<PointArray, PaFree> pa{paCreate(32)};
    for (const auto& [dx, dy] : steps) paAdd(pa.get(), dx, dy);
    return pa;
}

// 6 x 1 and 8 x 1 in turn, GROUPS groups: optimised one segment at 8 bits.
std::unique_ptr<PointArray, PaFree> alternating(unsigned groups) {
    std::unique_ptr<PointArray, PaFree> pa{paCreate(32)};
    for (unsigned i = 0; i < groups; ++i) paAdd(pa.get(), i % 2 == 0 ? 2 : 4, 0);
    return pa;
}

TEST(KzvoEdgeOptimizeNoMemory, FallsBackToTheSmallestSizeOfEachRun) {
    // 200 groups at three indices: a table of 199 x 3 bytes, beyond the
    // one on the stack.
    const auto pa = alternating(200);
    std::vector<Seg> runs;
    for (unsigned i = 0; i < 200; ++i) runs.push_back({i % 2 == 0 ? 6u : 8u, 1});
    unsigned allocations = 0;
    EXPECT_EQ(optimize(pa.get(), &allocations, true), runs);
    EXPECT_EQ(allocations, 1u);
    // With memory again the optimised result.
    EXPECT_EQ(optimize(pa.get(), &allocations), (std::vector<Seg>{{8, 200}}));
    // A short edge's table is on the stack: optimised even without memory.
    // 6 x 1, 8 x 1, 6 x 1: optimised this is one segment 8 x 3.
    const auto three = edgeOf({{2, 0}, {4, 0}, {-3, 1}});
    EXPECT_EQ(optimize(three.get(), &allocations, true), (std::vector<Seg>{{8, 3}}));
    EXPECT_EQ(allocations, 0u);
}

TEST(KzvoEdgeOptimizeNoMemory, FallbackOfALongEdgeIsItsRunsExactly) {
    std::mt19937 rng{77u};
    std::unique_ptr<PointArray, PaFree> pa{paCreate(32)};
    std::vector<Seg> runs;
    static constexpr double kSteps[] = {1, 2, 4, 8, 128, 2048, 0.5, 1e38};
    while (runs.size() < 500) {
        const unsigned which = rng() % 8;
        const uint32_t len = 1 + rng() % 5;
        for (uint32_t i = 0; i < len; ++i) paAdd(pa.get(), kSteps[which], 0);
        const unsigned bits = KZVT_MinRelPointSize(kSteps[which], 0);
        if (!runs.empty() && runs.back().bits == bits) runs.back().count += len;
        else runs.push_back({bits, len});
    }
    unsigned allocations = 0;
    EXPECT_EQ(optimize(pa.get(), &allocations, true), runs);
    EXPECT_EQ(allocations, 1u);
}

TEST(KzvoEdgeOptimizeNoMemory, AllocatesOnlyWhenThereIsAChoice) {
    unsigned allocations = 0;
    // One group: nothing to choose, no table, and refusing memory changes nothing.
    const auto one = edgeOf({{1, 0}, {0, 1}, {-1, -1}, {1, 1}});
    EXPECT_EQ(optimize(one.get(), &allocations, true), (std::vector<Seg>{{3, 4}}));
    EXPECT_EQ(allocations, 0u);
    // Three groups up to 8 bits: a table of 2 x 3 bytes, on the stack.
    const auto three = edgeOf({{2, 0}, {4, 0}, {-3, 1}});
    EXPECT_EQ(optimize(three.get(), &allocations), (std::vector<Seg>{{8, 3}}));
    EXPECT_EQ(allocations, 0u);
    // 200 groups: one table of 199 groups x 3 indices.
    const auto many = alternating(200);
    EXPECT_EQ(optimize(many.get(), &allocations), (std::vector<Seg>{{8, 200}}));
    EXPECT_EQ(allocations, 1u);
    EXPECT_EQ(g_nothrowArrayBytes, 199u * 3u);
}

}  // namespace
