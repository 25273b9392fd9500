/*
 * Exercises the reuse of scratch blocks while a ScratchReuse object is alive: a released block is
 * kept by the innermost scope and handed to a later request it can hold. Allocation and release
 * are free functions, so the scope object is never passed to them; the tests watch it through
 * kept_bytes and through returned addresses. Blocks still kept go back to the system when their
 * scope ends, while blocks in use remain the caller's to release.
 */
#include "common/scratch_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/scratch_vector.h"

namespace pexil {
namespace {

constexpr size_t kLarge = ScratchReuse::kSmallestKeptBytes;

TEST(ScratchReuse, FreedBlockServesTheNextRequestItHolds) {
    const ScratchReuse reuse;
    void* first = scratch_allocate(4 * kLarge);
    scratch_release(first, 4 * kLarge);
    EXPECT_EQ(reuse.kept_bytes(), 4 * kLarge);
    void* smaller = scratch_allocate(2 * kLarge);
    EXPECT_EQ(smaller, first);
    // The block is handed out whole, not split: a request for 2 units takes all 4, leaving nothing
    // kept.
    EXPECT_EQ(reuse.kept_bytes(), 0u);
    // Released with the size its user asked for, it keeps its true size:
    // a request as large as the first fits it again.
    scratch_release(smaller, 2 * kLarge);
    EXPECT_EQ(reuse.kept_bytes(), 4 * kLarge);
    void* again = scratch_allocate(4 * kLarge);
    EXPECT_EQ(again, first);
    // A larger request than any kept block gets a block of its own.
    void* larger = scratch_allocate(8 * kLarge);
    EXPECT_NE(larger, first);
    scratch_release(again, 4 * kLarge);
    scratch_release(larger, 8 * kLarge);
    // Both blocks count at their full sizes, 4 + 8 units.
    EXPECT_EQ(reuse.kept_bytes(), 12 * kLarge);
}

TEST(ScratchReuse, SmallestKeptBlockThatHoldsTheRequestIsTaken) {
    const ScratchReuse reuse;
    void* big = scratch_allocate(8 * kLarge);
    void* middle = scratch_allocate(3 * kLarge);
    void* small = scratch_allocate(kLarge);
    for (auto [start, bytes] : {std::pair{big, 8 * kLarge}, {middle, 3 * kLarge}, {small, kLarge}}) {
        scratch_release(start, bytes);
    }
    // Of the kept 1, 3 and 8 units, 1 is too small for 2 and 8 is larger than needed, so 3 is
    // taken.
    void* taken = scratch_allocate(2 * kLarge);
    EXPECT_EQ(taken, middle);
    scratch_release(taken, 2 * kLarge);
}

TEST(ScratchReuse, SmallBlocksAndBlocksOutsideAScopeAreNotKept) {
    {
        const ScratchReuse reuse;
        // One byte under the threshold, the largest size that is not kept.
        void* small = scratch_allocate(kLarge - 1);
        scratch_release(small, kLarge - 1);
        EXPECT_EQ(reuse.kept_bytes(), 0u);
    }
    // No scope: straight to the system and back (the sanitizer checks it).
    void* plain = scratch_allocate(2 * kLarge);
    scratch_release(plain, 2 * kLarge);
}

TEST(ScratchReuse, BlocksMayOutliveOrPredateTheScope) {
    void* before = scratch_allocate(2 * kLarge);
    void* during = nullptr;
    {
        const ScratchReuse reuse;
        scratch_release(before, 2 * kLarge);  // kept, freed when the scope ends
        EXPECT_EQ(reuse.kept_bytes(), 2 * kLarge);
        // Taking the block back out of the scope means the scope's end does not free it, so it
        // must still be released below.
        during = scratch_allocate(2 * kLarge);
        EXPECT_EQ(during, before);
    }
    scratch_release(during, 2 * kLarge);  // after the scope: to the system
}

TEST(ScratchReuse, InnerScopeKeepsItsOwnBlocksAndRestoresTheOuter) {
    const ScratchReuse outer;
    {
        const ScratchReuse inner;
        void* block = scratch_allocate(kLarge);
        scratch_release(block, kLarge);
        EXPECT_EQ(inner.kept_bytes(), kLarge);
        EXPECT_EQ(outer.kept_bytes(), 0u);
    }
    void* block = scratch_allocate(kLarge);
    scratch_release(block, kLarge);
    EXPECT_EQ(outer.kept_bytes(), kLarge);
}

TEST(ScratchReuse, MoreBlocksThanItTracksAreStillFreedOnce) {
    const ScratchReuse reuse;
    std::vector<void*> blocks;
    for (int k = 0; k < 100; ++k) blocks.push_back(scratch_allocate(kLarge + static_cast<size_t>(k)));
    for (int k = 0; k < 100; ++k) scratch_release(blocks[static_cast<size_t>(k)], kLarge + static_cast<size_t>(k));
    // Only a lower bound, since not all 100 blocks need be kept.
    EXPECT_GT(reuse.kept_bytes(), 0u);
    // Every block holds at least kLarge bytes, so any kept one can serve these requests.
    for (int k = 0; k < 100; ++k) blocks[static_cast<size_t>(k)] = scratch_allocate(kLarge);
    for (void* block : blocks) scratch_release(block, kLarge);
}

TEST(ScratchReuse, ScratchVectorsReuseTheBlocksOfEarlierOnes) {
    const ScratchReuse reuse;
    const double* first_storage = nullptr;
    {
        // kLarge counts doubles here, so the block is sizeof(double) times kLarge bytes, ample for
        // the kLarge bytes of the second vector.
        ScratchVector<double> first(kLarge);
        first_storage = first.data();
    }
    ScratchVector<int32_t> second(kLarge / sizeof(int32_t));
    EXPECT_EQ(static_cast<const void*>(second.data()), static_cast<const void*>(first_storage));
}

}  // namespace
}  // namespace pexil
