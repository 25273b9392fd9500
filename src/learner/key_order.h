#pragma once
// The ascending order of sort keys shared by both split searches.

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/scratch_vector.h"
#include "common/worker_pool.h"

namespace pexil {

// Ascending, with NaN after every number and NaNs equivalent to each other.
// A bare < stops being a strict weak ordering once a NaN key appears, which
// would make the sort undefined; NaN last matches the partition, which always
// sends a NaN key right, and the scan never cuts next to a NaN.
inline bool key_sorts_before(double x, double y) {
    return x < y || (!std::isnan(x) && std::isnan(y));
}

// Positions 0 .. count-1 stably sorted by keys[position]: equal keys keep
// their original order.
std::vector<int32_t> stable_key_order(const double* keys, int32_t count);

// The sort's working memory, kept by a caller that sorts again and again so
// that it is not asked of the system at every call.
struct NarrowRankBuffers {
    ScratchVector<uint16_t> low_digits;
    ScratchVector<uint32_t> packed;
    ScratchVector<uint32_t> scattered;
};

struct KeyOrderBuffers {
    NarrowRankBuffers narrow;
    // The ranks of few keys, their counts, and the keys in rank order.
    ScratchVector<uint16_t> ranks;
    ScratchVector<uint32_t> rank_counts;
    ScratchVector<double> placed_keys;
    ScratchVector<uint64_t> entries;
    ScratchVector<uint64_t> scattered;
};

// The same order, written to order (resized to count). Given a pool of
// several threads and at least 2 * kKeysPerSortChunk keys, the sort runs on
// the pool's threads, to the same order; fewer keys, or no pool, are sorted
// on the calling thread alone. Call it on the thread that owns buffers and
// order (it sizes them there, before any chunk runs), never from a task of
// the pool: run() is not reentrant.
void stable_key_order(const double* keys, int32_t count, KeyOrderBuffers& buffers, ScratchVector<int32_t>& order,
                      const Parallelism& parallelism = {});

// The fewest keys in a chunk of a sort on threads, one chunk per thread:
// below about twice as many, waking the threads and dealing the keys out
// costs more than the threads save.
inline constexpr int64_t kKeysPerSortChunk = int64_t{1} << 14;

}  // namespace pexil
