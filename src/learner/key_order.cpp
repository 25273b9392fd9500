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
        uint32_t start = 0;
        for (uint32_t& offset : offsets) {
            const uint32_t bucket_size = offset;
            offset = start;
            start += bucket_size;
        }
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

// Below this many keys the comparison sort is faster than six radix passes.
constexpr size_t kRadixThreshold = 2048;

}  // namespace

std::vector<int32_t> stable_key_order(const double* keys, int32_t count) {
    const size_t m = static_cast<size_t>(std::max(count, 0));
    if (m < kRadixThreshold) return comparison_key_order(keys, m);
    return radix_key_order(keys, m);
}

}  // namespace pexil
