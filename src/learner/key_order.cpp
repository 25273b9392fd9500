#include "learner/key_order.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>

namespace pexil {

namespace {

struct KeyedPosition {
    double key;
    int32_t position;
};

// Small nodes: sorting (key, position) pairs by key, then position, gives
// exactly the stable order (positions are distinct and start ascending) while
// the comparisons read contiguous pairs instead of chasing positions.
std::vector<int32_t> comparison_key_order(const double* keys, size_t m) {
    const std::unique_ptr<KeyedPosition[]> keyed = std::make_unique_for_overwrite<KeyedPosition[]>(m);
    for (size_t k = 0; k < m; ++k) keyed[k] = KeyedPosition{keys[k], static_cast<int32_t>(k)};
    std::sort(keyed.get(), keyed.get() + m, [](const KeyedPosition& left, const KeyedPosition& right) {
        if (key_sorts_before(left.key, right.key)) return true;
        if (key_sorts_before(right.key, left.key)) return false;
        return left.position < right.position;
    });
    std::vector<int32_t> order(m);
    for (size_t k = 0; k < m; ++k) order[k] = keyed[k].position;
    return order;
}

// An unsigned integer that orders like key_sorts_before: -0.0 and +0.0 map to
// the same value, every NaN to the largest one. Negative doubles have all bits
// flipped (larger magnitude, smaller value), the others only the sign bit.
uint64_t ordered_bits(double key) {
    if (std::isnan(key)) return std::numeric_limits<uint64_t>::max();
    if (key == 0.0) key = 0.0;
    uint64_t bits;
    std::memcpy(&bits, &key, sizeof bits);
    constexpr uint64_t kSignBit = uint64_t{1} << 63;
    return (bits & kSignBit) != 0 ? ~bits : (bits | kSignBit);
}

constexpr int kDigitBits = 11;
constexpr int kPasses = 6;  // 6 x 11 bits cover the 64-bit key
constexpr size_t kBuckets = size_t{1} << kDigitBits;

size_t digit(uint64_t bits, int pass) {
    return static_cast<size_t>((bits >> (pass * kDigitBits)) & (kBuckets - 1));
}

// Turns each bucket's count of keys into the place its first key goes.
void counts_to_starts(std::array<uint32_t, kBuckets>& counts) {
    uint32_t start = 0;
    for (uint32_t& count : counts) {
        const uint32_t bucket_size = count;
        count = start;
        start += bucket_size;
    }
}

// Large nodes: least-significant-digit radix sort. Every pass is a stable
// counting sort, so the result is the one stable order, the same permutation
// the comparison sort gives, at a cost linear in m.
std::vector<int32_t> radix_key_order(const double* keys, size_t m) {
    // Scratch written in full before it is read: left uninitialised.
    std::unique_ptr<uint64_t[]> bits = std::make_unique_for_overwrite<uint64_t[]>(m);
    std::vector<int32_t> order(m);
    for (size_t k = 0; k < m; ++k) {
        bits[k] = ordered_bits(keys[k]);
        order[k] = static_cast<int32_t>(k);
    }
    std::vector<std::array<uint32_t, kBuckets>> counts(kPasses);
    for (auto& pass_counts : counts) pass_counts.fill(0);
    for (size_t k = 0; k < m; ++k) {
        for (int pass = 0; pass < kPasses; ++pass) ++counts[static_cast<size_t>(pass)][digit(bits[k], pass)];
    }

    std::unique_ptr<uint64_t[]> scattered_bits = std::make_unique_for_overwrite<uint64_t[]>(m);
    std::vector<int32_t> scattered_order(m);
    for (int pass = 0; pass < kPasses; ++pass) {
        std::array<uint32_t, kBuckets>& offsets = counts[static_cast<size_t>(pass)];
        // A digit shared by every key cannot change the order.
        if (offsets[digit(bits[0], pass)] == m) continue;
        counts_to_starts(offsets);
        for (size_t k = 0; k < m; ++k) {
            const uint32_t target = offsets[digit(bits[k], pass)]++;
            scattered_bits[target] = bits[k];
            scattered_order[target] = order[k];
        }
        bits.swap(scattered_bits);
        order.swap(scattered_order);
    }
    return order;
}

// Large nodes whose finite keys span a usable range: each key gets a 32-bit
// rank trunc((key - low) * (2^32 - 1) / span). Subtraction and multiplication
// round monotonically, so a larger key never gets a smaller rank and equal
// keys (+0.0 and -0.0 included) share one; -inf ranks first and +inf last.
// Three stable radix passes order the (rank, position) pairs by rank, and
// keys that share a rank (rare unless equal) are ordered exactly within
// their run. NaN keys, all equivalent and last, keep their position order.
// Returns false, having done nothing, when the finite keys have no usable
// span.
constexpr int kRankBits = 32;
constexpr int kRankPasses = 3;  // 3 x 11 bits cover the rank
constexpr size_t kInsertionRunLimit = 16;

struct RankedKeys {
    const double* keys;
    // Entries are rank << 32 | position: ordering entries by rank keeps
    // positions ascending within a rank, as the distribution was stable.
    static uint64_t rank_of(uint64_t entry) { return entry >> 32; }
    static int32_t position_of(uint64_t entry) { return static_cast<int32_t>(entry & 0xffffffffu); }
    double key_of(uint64_t entry) const { return keys[position_of(entry)]; }

    // One run of entries with equal ranks, ordered by (key, position). The
    // keys are not NaN, so a bare < is exact.
    void order_run(uint64_t* first, uint64_t* last) const {
        if (static_cast<size_t>(last - first) > kInsertionRunLimit) {
            std::sort(first, last, [this](uint64_t left, uint64_t right) {
                const double a = key_of(left);
                const double b = key_of(right);
                return a < b || (!(b < a) && position_of(left) < position_of(right));
            });
            return;
        }
        // Insertion sort moves an entry only past strictly greater keys.
        for (uint64_t* current = first + 1; current < last; ++current) {
            const uint64_t held = *current;
            const double held_key = key_of(held);
            uint64_t* hole = current;
            while (hole > first && held_key < key_of(*(hole - 1))) {
                *hole = *(hole - 1);
                --hole;
            }
            *hole = held;
        }
    }
};

bool ranked_key_order(const double* keys, size_t m, std::vector<int32_t>& order) {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < m; ++k) {
        const double key = keys[k];
        const bool finite = key - key == 0.0;  // NaN for infinities and NaN
        low = finite && key < low ? key : low;
        high = finite && key > high ? key : high;
    }
    const double span = high - low;
    constexpr double kTopRank = 4294967295.0;  // 2^32 - 1
    const double scale = kTopRank / span;
    if (!(span > 0.0) || !std::isfinite(span) || !std::isfinite(scale)) return false;

    std::unique_ptr<uint64_t[]> entries = std::make_unique_for_overwrite<uint64_t[]>(m);
    std::vector<int32_t> nan_positions;
    size_t count = 0;
    for (size_t k = 0; k < m; ++k) {
        const double key = keys[k];
        if (std::isnan(key)) {
            nan_positions.push_back(static_cast<int32_t>(k));
            continue;
        }
        const double offset = (key - low) * scale;  // -inf and +inf stay infinite
        const uint64_t rank = offset <= 0.0 ? 0 : offset >= kTopRank ? static_cast<uint64_t>(kTopRank)
                                                                     : static_cast<uint64_t>(offset);
        entries[count++] = rank << kRankBits | static_cast<uint64_t>(k);
    }

    std::array<std::array<uint32_t, kBuckets>, kRankPasses> counts{};
    for (size_t k = 0; k < count; ++k) {
        const uint64_t rank = RankedKeys::rank_of(entries[k]);
        for (int pass = 0; pass < kRankPasses; ++pass) ++counts[static_cast<size_t>(pass)][digit(rank, pass)];
    }
    std::unique_ptr<uint64_t[]> scattered = std::make_unique_for_overwrite<uint64_t[]>(m);
    for (int pass = 0; pass < kRankPasses && count > 0; ++pass) {
        std::array<uint32_t, kBuckets>& offsets = counts[static_cast<size_t>(pass)];
        // A digit shared by every rank cannot change the order.
        if (offsets[digit(RankedKeys::rank_of(entries[0]), pass)] == count) continue;
        counts_to_starts(offsets);
        for (size_t k = 0; k < count; ++k) {
            scattered[offsets[digit(RankedKeys::rank_of(entries[k]), pass)]++] = entries[k];
        }
        entries.swap(scattered);
    }

    const RankedKeys ranked{keys};
    size_t run_start = 0;
    for (size_t k = 1; k <= count; ++k) {
        if (k == count || RankedKeys::rank_of(entries[k]) != RankedKeys::rank_of(entries[run_start])) {
            if (k - run_start > 1) ranked.order_run(entries.get() + run_start, entries.get() + k);
            run_start = k;
        }
    }
    order.resize(m);
    for (size_t k = 0; k < count; ++k) order[k] = RankedKeys::position_of(entries[k]);
    std::copy(nan_positions.begin(), nan_positions.end(), order.begin() + static_cast<std::ptrdiff_t>(count));
    return true;
}

// Below this many keys the comparison sort is faster than the radix passes.
constexpr size_t kRadixThreshold = 2048;

}  // namespace

std::vector<int32_t> stable_key_order(const double* keys, int32_t count) {
    const size_t m = static_cast<size_t>(std::max(count, 0));
    if (m < kRadixThreshold) return comparison_key_order(keys, m);
    std::vector<int32_t> order;
    if (ranked_key_order(keys, m, order)) return order;
    return radix_key_order(keys, m);
}

}  // namespace pexil
