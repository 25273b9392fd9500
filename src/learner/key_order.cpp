#include "learner/key_order.h"

#include "kernels/vector_width.h"
#ifdef PEXIL_X86_VECTORS
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace pexil {

namespace {

struct KeyedPosition {
    double key;
    int32_t position;
};

// Keys whose span the ranks cannot use: below this many the comparison sort
// is faster than the six radix passes over all 64 bits.
constexpr size_t kComparisonLimit = 2048;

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
template <size_t kCount>
void counts_to_starts(std::array<uint32_t, kCount>& counts) {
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

// The smallest and largest finite key, -inf and +inf when there is none.
// Independent chains keep the compare-and-select steps from waiting on each
// other. Minimum and maximum are exact in any order; the only bit the order
// can change is the sign of a zero bound when both zeros are present, and
// that changes no rank: key - (+0.0) and key - (-0.0) are equal for a
// nonzero key and both zeros for a zero one (rank 0 either way), and the
// span is the other bound, or a zero that fails the span test, either way.
struct FiniteBounds {
    double low;
    double high;
};

// The bounds of two sets of keys together.
FiniteBounds joined_bounds(FiniteBounds first, FiniteBounds second) {
    return FiniteBounds{second.low < first.low ? second.low : first.low,
                        second.high > first.high ? second.high : first.high};
}

FiniteBounds finite_bounds(const double* keys, size_t m) {
    constexpr size_t kChains = 8;
    std::array<double, kChains> low, high;
    low.fill(std::numeric_limits<double>::infinity());
    high.fill(-std::numeric_limits<double>::infinity());
    size_t k = 0;
    for (; k + kChains <= m; k += kChains) {
        for (size_t c = 0; c < kChains; ++c) {
            const double key = keys[k + c];
            const bool finite = key - key == 0.0;  // NaN for infinities and NaN
            low[c] = finite && key < low[c] ? key : low[c];
            high[c] = finite && key > high[c] ? key : high[c];
        }
    }
    for (; k < m; ++k) {
        const double key = keys[k];
        const bool finite = key - key == 0.0;
        low[0] = finite && key < low[0] ? key : low[0];
        high[0] = finite && key > high[0] ? key : high[0];
    }
    FiniteBounds bounds{low[0], high[0]};
    for (size_t c = 1; c < kChains; ++c) bounds = joined_bounds(bounds, FiniteBounds{low[c], high[c]});
    return bounds;
}

// Large nodes whose finite keys span a usable range: each key gets a rank
// trunc((key - low) * top / span), clamped to 0 .. top, where top is the
// largest rank but one. Subtraction and multiplication round monotonically,
// so a larger key never gets a smaller rank and equal keys (+0.0 and -0.0
// included) share one; -inf ranks first and +inf at top; NaN keys, all
// equivalent and last, take the rank after top. Stable radix passes order
// the (rank, position) pairs by rank, and keys that share a rank (rare
// unless equal) are ordered exactly within their run. The ranks need only
// enough bits to make shared ranks rare: 24 (two 12-bit passes) up to 2^18
// keys unless the keys crowd into a few of them, 32 (three 11-bit passes)
// otherwise.
template <int kRankBits, int kRankDigitBits>
struct RankLayout {
    static_assert(kRankBits <= 32, "a rank and a position share 64 bits");
    static constexpr int kBits = kRankBits;
    static constexpr int kDigitBits = kRankDigitBits;
    static constexpr int kPasses = (kBits + kDigitBits - 1) / kDigitBits;
    static constexpr size_t kBuckets = size_t{1} << kDigitBits;
    static constexpr uint64_t kNanRank = (uint64_t{1} << kBits) - 1;
    static constexpr double kTopRank = static_cast<double>(kNanRank - 1);

    static size_t digit(uint64_t rank, int pass) {
        return static_cast<size_t>((rank >> (pass * kDigitBits)) & (kBuckets - 1));
    }
};

using NarrowRanks = RankLayout<24, 12>;
using WideRanks = RankLayout<32, 11>;
constexpr size_t kNarrowRankLimit = size_t{1} << 18;
// Narrow ranks crowd when one top digit holds more than 1/64 of the keys:
// spread keys (even Gaussian ones) put well under 1/1000 in the busiest.
constexpr size_t kCrowdedShare = 64;
constexpr size_t kInsertionRunLimit = 16;

// Entries are rank << 32 | position: ordering entries by rank keeps
// positions ascending within a rank, as every distribution is stable.
uint64_t rank_of(uint64_t entry) { return entry >> 32; }
int32_t position_of(uint64_t entry) { return static_cast<int32_t>(entry & 0xffffffffu); }

// One run of positions whose keys share a rank, in ascending position
// order, reordered by (key, position). The keys are not NaN, so a bare < is
// exact.
void order_run(const double* keys, int32_t* first, int32_t* last) {
    const auto key_less = [keys](int32_t left, int32_t right) { return keys[left] < keys[right]; };
    // Runs of one repeated key (ties, clipped values) are common and already
    // in position order: a scan instead of a sort.
    if (std::is_sorted(first, last, key_less)) return;
    if (static_cast<size_t>(last - first) > kInsertionRunLimit) {
        std::sort(first, last, [keys](int32_t left, int32_t right) {
            return keys[left] < keys[right] || (!(keys[right] < keys[left]) && left < right);
        });
        return;
    }
    // Insertion sort moves a position only past strictly greater keys.
    for (int32_t* current = first + 1; current < last; ++current) {
        const int32_t held = *current;
        const double held_key = keys[held];
        int32_t* hole = current;
        while (hole > first && held_key < keys[*(hole - 1)]) {
            *hole = *(hole - 1);
            --hole;
        }
        *hole = held;
    }
}

// The offset clamped to 0 .. top, a NaN offset to 0 (its key is NaN and
// takes the NaN rank instead). Without a branch: keys that crowd on a bound
// (many equal to the lowest key, say) would make one unpredictable.
inline double clamp_offset(double offset, double top) {
#ifdef PEXIL_X86_VECTORS
    // max(a, b) is a > b ? a : b and min(a, b) is a < b ? a : b, lane 0 only.
    return _mm_cvtsd_f64(_mm_min_sd(_mm_max_sd(_mm_set_sd(offset), _mm_setzero_pd()), _mm_set_sd(top)));
#else
    const double above_zero = offset > 0.0 ? offset : 0.0;
    return above_zero < top ? above_zero : top;
#endif
}

// trunc((key - low) * scale) clamped to 0 .. top, nan_rank for NaN.
inline uint64_t rank_of_key(double key, double low, double scale, double top, uint64_t nan_rank) {
    const double offset = (key - low) * scale;  // -inf and +inf stay infinite
    const uint64_t finite_rank = static_cast<uint64_t>(static_cast<int64_t>(clamp_offset(offset, top)));
    return key != key ? nan_rank : finite_rank;
}

template <typename Layout>
inline uint64_t rank_of_key(double key, double low, double scale) {
    return rank_of_key(key, low, scale, Layout::kTopRank, Layout::kNanRank);
}

// Whether too many keys share one value of the top digit for ranks of this
// width to keep runs short: heavy-tailed keys crowd into the lowest ranks,
// and wider ranks split them at the cost of ranking again and one more
// pass. NaN keys, never ordered within their run, do not count.
template <typename Layout>
bool ranks_crowd(const std::array<uint32_t, Layout::kBuckets>& top_digit_counts, size_t nan_count, size_t m) {
    const size_t limit = m / kCrowdedShare;
    for (size_t bucket = 0; bucket + 1 < Layout::kBuckets; ++bucket) {
        if (top_digit_counts[bucket] > limit) return true;
    }
    return top_digit_counts.back() - nan_count > limit;  // the NaN rank's top digit is the last
}

// The last distribution pass: each entry's position goes straight to its
// place in the order. A position whose rank equals that of the position
// placed just before it (the one before it in its bucket, since buckets are
// filled in order) is marked by flipping its bits, to be ordered by key
// afterwards; returns whether any was. A bucket's first position follows
// another top digit, so a rank shared across its start cannot be.
template <typename Layout>
bool place_positions(const uint64_t* entries, size_t m, std::array<uint32_t, Layout::kBuckets>& offsets,
                     int32_t* order) {
    constexpr int kLast = Layout::kPasses - 1;
    counts_to_starts(offsets);
    std::array<uint64_t, Layout::kBuckets> last_rank;
    last_rank.fill(std::numeric_limits<uint64_t>::max());  // no rank
    bool shared = false;
    for (size_t k = 0; k < m; ++k) {
        const uint64_t rank = rank_of(entries[k]);
        const size_t bucket = Layout::digit(rank, kLast);
        const bool repeats = last_rank[bucket] == rank;
        const int32_t position = position_of(entries[k]);
        order[offsets[bucket]++] = repeats ? ~position : position;
        last_rank[bucket] = rank;
        shared = shared || repeats;
    }
    return shared;
}

// Unmarks the marked positions of place_positions and orders each run of
// shared ranks (a position and the marked ones right after it) by key. The
// NaN run is already in position order.
void order_shared_ranks(const double* keys, int32_t* order, size_t m) {
    size_t k = 1;
    while (k < m) {
        if (order[k] >= 0) {
            ++k;
            continue;
        }
        const size_t run_start = k - 1;
        for (; k < m && order[k] < 0; ++k) order[k] = ~order[k];
        if (!std::isnan(keys[order[run_start]])) order_run(keys, order + run_start, order + k);
    }
}

template <typename Layout>
using BucketCounts = std::array<uint32_t, Layout::kBuckets>;
template <typename Layout>
using DigitCounts = std::array<BucketCounts<Layout>, Layout::kPasses>;  // one per pass

// The entries of keys[first, end) (positions first .. end - 1), each rank
// also given to count_rank; returns how many of the keys are NaN.
template <typename Layout, typename CountRank>
size_t rank_entries(const double* keys, size_t first, size_t end, double low, double scale, uint64_t* entries,
                    CountRank count_rank) {
    size_t nan_count = 0;
    for (size_t k = first; k < end; ++k) {
        const double key = keys[k];
        nan_count += key != key;
        const uint64_t rank = rank_of_key<Layout>(key, low, scale);
        entries[k] = rank << 32 | static_cast<uint64_t>(k);
        count_rank(rank);
    }
    return nan_count;
}

template <typename Layout>
void count_digits(uint64_t rank, DigitCounts<Layout>& counts) {
    for (int pass = 0; pass < Layout::kPasses; ++pass) ++counts[static_cast<size_t>(pass)][Layout::digit(rank, pass)];
}

// Orders m entries whose digits counts holds by the stable passes, the last
// one placing their positions in order; scattered is room for m entries.
template <typename Layout>
void order_entries(const double* keys, uint64_t* entries, uint64_t* scattered, size_t m, DigitCounts<Layout>& counts,
                   int32_t* order) {
    constexpr int kPasses = Layout::kPasses;
    for (int pass = 0; pass + 1 < kPasses; ++pass) {
        BucketCounts<Layout>& offsets = counts[static_cast<size_t>(pass)];
        // A digit shared by every rank cannot change the order.
        if (offsets[Layout::digit(rank_of(entries[0]), pass)] == m) continue;
        counts_to_starts(offsets);
        for (size_t k = 0; k < m; ++k) scattered[offsets[Layout::digit(rank_of(entries[k]), pass)]++] = entries[k];
        std::swap(entries, scattered);
    }
    const bool shared_ranks = place_positions<Layout>(entries, m, counts[kPasses - 1], order);
    if (shared_ranks) order_shared_ranks(keys, order, m);
}

// Writes the order by ranks of any width (entries of rank and position).
template <typename Layout>
void ranked_key_order(const double* keys, size_t m, double low, double scale, KeyOrderBuffers& buffers,
                      ScratchVector<int32_t>& order) {
    // Scratch written in full before it is read: left uninitialised.
    buffers.entries.resize(m);
    DigitCounts<Layout> counts{};
    rank_entries<Layout>(keys, 0, m, low, scale, buffers.entries.data(),
                         [&counts](uint64_t rank) { count_digits<Layout>(rank, counts); });
    buffers.scattered.resize(m);
    order.resize(m);
    order_entries<Layout>(keys, buffers.entries.data(), buffers.scattered.data(), m, counts, order.data());
}

// Narrow ranks in two passes need less memory traffic than the (rank,
// position) entries: the first pass moves only the top digit and the
// position, packed in 32 bits, and leaves them grouped by low digit in
// ascending order, so the second knows each entry's low digit from the group
// it lies in. The low digits wait in an array of their own.
constexpr int kPackedPositionBits = 18;
static_assert(kNarrowRankLimit <= size_t{1} << kPackedPositionBits, "a position fits beside the top digit");
static_assert(NarrowRanks::kPasses == 2, "one pass by the low digit, one by the top digit");
constexpr uint32_t kPackedPositionMask = (uint32_t{1} << kPackedPositionBits) - 1;

using NarrowCounts = std::array<uint32_t, NarrowRanks::kBuckets>;

// The place_positions of packed entries grouped by low digit, group_end[b]
// the end of the group of low digit b.
bool place_packed_positions(const uint32_t* grouped, const NarrowCounts& group_end, NarrowCounts& offsets,
                            int32_t* order) {
    counts_to_starts(offsets);
    std::array<uint16_t, NarrowRanks::kBuckets> last_low_digit;
    last_low_digit.fill(std::numeric_limits<uint16_t>::max());  // no rank
    bool shared = false;
    size_t k = 0;
    for (uint32_t low_digit = 0; low_digit < NarrowRanks::kBuckets; ++low_digit) {
        for (; k < group_end[low_digit]; ++k) {
            const uint32_t top_digit = grouped[k] >> kPackedPositionBits;
            const int32_t position = static_cast<int32_t>(grouped[k] & kPackedPositionMask);
            // Same bucket, same low digit: the same rank as the one before.
            const bool repeats = last_low_digit[top_digit] == low_digit;
            order[offsets[top_digit]++] = repeats ? ~position : position;
            last_low_digit[top_digit] = static_cast<uint16_t>(low_digit);
            shared = shared || repeats;
        }
    }
    return shared;
}

// ranked_key_order for narrow ranks (m <= kNarrowRankLimit), giving up when
// the ranks crowd.
bool narrow_ranked_key_order(const double* keys, size_t m, double low, double scale, KeyOrderBuffers& buffers,
                             ScratchVector<int32_t>& order) {
    using Layout = NarrowRanks;
    // Scratch written in full before it is read: left uninitialised.
    NarrowRankBuffers& narrow = buffers.narrow;
    narrow.low_digits.resize(m);
    narrow.packed.resize(m);
    uint16_t* low_digits = narrow.low_digits.data();
    uint32_t* packed = narrow.packed.data();
    NarrowCounts low_counts{};
    NarrowCounts top_counts{};
    size_t nan_count = 0;
    for (size_t k = 0; k < m; ++k) {
        const double key = keys[k];
        nan_count += key != key;
        const uint64_t rank = rank_of_key<Layout>(key, low, scale);
        const uint32_t low_digit = static_cast<uint32_t>(Layout::digit(rank, 0));
        const uint32_t top_digit = static_cast<uint32_t>(Layout::digit(rank, 1));
        low_digits[k] = static_cast<uint16_t>(low_digit);
        packed[k] = top_digit << kPackedPositionBits | static_cast<uint32_t>(k);
        ++low_counts[low_digit];
        ++top_counts[top_digit];
    }

    if (ranks_crowd<Layout>(top_counts, nan_count, m)) return false;

    // Never skipped: the lowest finite key has rank 0 and the highest one
    // top or top - 1, so the low digits differ.
    NarrowCounts group_end = low_counts;
    counts_to_starts(group_end);
    narrow.scattered.resize(m);
    uint32_t* grouped = narrow.scattered.data();
    for (size_t k = 0; k < m; ++k) grouped[group_end[low_digits[k]]++] = packed[k];
    order.resize(m);
    const bool shared_ranks = place_packed_positions(grouped, group_end, top_counts, order.data());
    if (shared_ranks) order_shared_ranks(keys, order.data(), m);
    return true;
}

// ---------------------------------------------------------------- on threads
//
// The keys are ranked in chunks by position, one per thread, each chunk
// counting its own top digits. From the counts, the top-digit buckets are
// dealt out in order into shares of about equal size, and each chunk moves
// its entries to their shares: share by share and, within a share, chunk by
// chunk, so every share holds its entries in position order. A share's
// ranks are all above those of the shares before it, so the threads then
// order runs of shares, each share on its own by the serial passes, writing
// its part of the order. Shares are small enough for their passes to stay
// in a core's own cache. Every array is sized here, on the calling thread,
// before any chunk runs: the chunks only write into them (scratch blocks go
// back on the thread that took them).

// The most entries in a share, unless the keys are too few for a share per
// chunk: its entries and their scratch then take 512 KiB.
constexpr size_t kEntriesPerShare = size_t{1} << 15;

FiniteBounds finite_bounds(const double* keys, size_t m, const Parallelism& parallelism) {
    const int64_t n = static_cast<int64_t>(m);
    std::vector<FiniteBounds> of_chunk(static_cast<size_t>(parallelism.chunk_count(n, kKeysPerSortChunk)));
    parallelism.for_chunks(n, kKeysPerSortChunk, [&](int64_t chunk, int64_t first, int64_t end) {
        of_chunk[static_cast<size_t>(chunk)] = finite_bounds(keys + first, static_cast<size_t>(end - first));
    });
    FiniteBounds bounds = of_chunk.front();
    for (size_t c = 1; c < of_chunk.size(); ++c) bounds = joined_bounds(bounds, of_chunk[c]);
    return bounds;
}

// A cache line of its own, as each chunk writes its own counts.
template <typename Layout>
struct alignas(64) RankedChunk {
    BucketCounts<Layout> top_digits{};
    size_t nan_count = 0;
};

// The shares of the top-digit buckets: share s holds the entries [begin[s],
// begin[s + 1]) of the buckets dealt to it, the buckets in order, a share
// closed at the first bucket boundary past its part of the m entries (a
// bucket larger than a part leaves the shares after it empty).
template <typename Layout>
struct RankShares {
    std::array<uint32_t, Layout::kBuckets> share_of_bucket;
    std::vector<size_t> begin;

    RankShares(const BucketCounts<Layout>& top_digits, size_t m, size_t shares) : begin(shares + 1, m) {
        begin[0] = 0;
        size_t share = 0;
        size_t entries_so_far = 0;
        for (size_t bucket = 0; bucket < Layout::kBuckets; ++bucket) {
            share_of_bucket[bucket] = static_cast<uint32_t>(share);
            entries_so_far += top_digits[bucket];
            while (share + 1 < shares && entries_so_far >= m * (share + 1) / shares) begin[++share] = entries_so_far;
        }
    }

    size_t of_entry(uint64_t entry) const {
        return share_of_bucket[Layout::digit(rank_of(entry), Layout::kPasses - 1)];
    }
};

// Where each chunk's next entry of each share goes, starting at its first
// one: share by share and, within a share, chunk by chunk. Chunk c's places
// are [c * stride, c * stride + shares), a cache line apart from the next
// chunk's: each chunk bumps its own for every entry it moves. (Places are
// uint32_t, which no entry aliases, so that they can stay in registers.)
struct SharePlaces {
    static constexpr size_t kGap = 64 / sizeof(uint32_t);
    size_t stride;
    std::vector<uint32_t> places;

    uint32_t* of_chunk(size_t chunk) { return places.data() + chunk * stride; }
};

template <typename Layout>
SharePlaces share_places(const std::vector<RankedChunk<Layout>>& chunks, const RankShares<Layout>& shares) {
    const size_t n_shares = shares.begin.size() - 1;
    SharePlaces places{n_shares + SharePlaces::kGap, {}};
    places.places.assign(chunks.size() * places.stride, 0);
    for (size_t c = 0; c < chunks.size(); ++c) {
        uint32_t* chunk_places = places.of_chunk(c);
        for (size_t bucket = 0; bucket < Layout::kBuckets; ++bucket) {
            chunk_places[shares.share_of_bucket[bucket]] += chunks[c].top_digits[bucket];
        }
    }
    for (size_t share = 0; share < n_shares; ++share) {
        uint32_t start = static_cast<uint32_t>(shares.begin[share]);
        for (size_t c = 0; c < chunks.size(); ++c) {
            uint32_t& place = places.of_chunk(c)[share];
            const uint32_t chunk_entries = place;
            place = start;
            start += chunk_entries;
        }
    }
    return places;
}

// ranked_key_order on the threads of parallelism, giving up when asked to
// and the ranks crowd (as narrow_ranked_key_order does).
template <typename Layout>
bool ranked_key_order(const double* keys, size_t m, double low, double scale, bool give_up_when_crowded,
                      KeyOrderBuffers& buffers, ScratchVector<int32_t>& order, const Parallelism& parallelism) {
    constexpr int kTopPass = Layout::kPasses - 1;
    const int64_t n = static_cast<int64_t>(m);
    std::vector<RankedChunk<Layout>> chunks(static_cast<size_t>(parallelism.chunk_count(n, kKeysPerSortChunk)));
    buffers.entries.resize(m);
    buffers.scattered.resize(m);
    order.resize(m);
    uint64_t* entries = buffers.entries.data();
    uint64_t* dealt = buffers.scattered.data();
    parallelism.for_chunks(n, kKeysPerSortChunk, [&](int64_t chunk, int64_t first, int64_t end) {
        RankedChunk<Layout>& own = chunks[static_cast<size_t>(chunk)];
        own.nan_count = rank_entries<Layout>(keys, static_cast<size_t>(first), static_cast<size_t>(end), low, scale,
                                             entries, [&own](uint64_t rank) {
                                                 ++own.top_digits[Layout::digit(rank, kTopPass)];
                                             });
    });
    BucketCounts<Layout> top_digits{};
    size_t nan_count = 0;
    for (const RankedChunk<Layout>& chunk : chunks) {
        for (size_t bucket = 0; bucket < Layout::kBuckets; ++bucket) top_digits[bucket] += chunk.top_digits[bucket];
        nan_count += chunk.nan_count;
    }
    if (give_up_when_crowded && ranks_crowd<Layout>(top_digits, nan_count, m)) return false;

    const size_t n_shares = std::max(chunks.size(), (m + kEntriesPerShare - 1) / kEntriesPerShare);
    const RankShares<Layout> shares(top_digits, m, n_shares);
    SharePlaces places = share_places(chunks, shares);
    parallelism.for_chunks(n, kKeysPerSortChunk, [&](int64_t chunk, int64_t first, int64_t end) {
        uint32_t* next = places.of_chunk(static_cast<size_t>(chunk));
        for (size_t k = static_cast<size_t>(first); k < static_cast<size_t>(end); ++k) {
            dealt[next[shares.of_entry(entries[k])]++] = entries[k];
        }
    });
    parallelism.for_ranges(static_cast<int64_t>(n_shares), 1, [&](int64_t first_share, int64_t end_share) {
        for (size_t share = static_cast<size_t>(first_share); share < static_cast<size_t>(end_share); ++share) {
            const size_t begin = shares.begin[share];
            const size_t share_entries = shares.begin[share + 1] - begin;
            if (share_entries == 0) continue;
            DigitCounts<Layout> counts{};
            for (size_t k = begin; k < begin + share_entries; ++k) count_digits<Layout>(rank_of(dealt[k]), counts);
            order_entries<Layout>(keys, dealt + begin, entries + begin, share_entries, counts,
                                  order.data() + begin);
        }
    });
    return true;
}

// ---------------------------------------------------------------- the choice of ranks

// The scale that spreads the finite keys over the ranks of Layout, none
// when their span is zero or too wide or too narrow to scale.
template <typename Layout>
std::optional<double> rank_scale(const FiniteBounds& bounds) {
    const double span = bounds.high - bounds.low;
    if (!(span > 0.0) || !std::isfinite(span)) return std::nullopt;
    const double scale = Layout::kTopRank / span;
    if (!std::isfinite(scale)) return std::nullopt;
    return scale;
}

// Writes the ranked order and returns true, or returns false when the finite
// keys have no usable span. On threads when parallelism cuts the keys into
// more than one chunk, else by the serial passes; the ranks are chosen alike.
bool ranked_key_order(const double* keys, size_t m, KeyOrderBuffers& buffers, ScratchVector<int32_t>& order,
                      const Parallelism& parallelism) {
    const bool on_threads = parallelism.chunk_count(static_cast<int64_t>(m), kKeysPerSortChunk) > 1;
    const FiniteBounds bounds = on_threads ? finite_bounds(keys, m, parallelism) : finite_bounds(keys, m);
    if (m <= kNarrowRankLimit) {
        const std::optional<double> scale = rank_scale<NarrowRanks>(bounds);
        if (!scale) return false;
        const bool ordered =
            on_threads ? ranked_key_order<NarrowRanks>(keys, m, bounds.low, *scale, true, buffers, order, parallelism)
                       : narrow_ranked_key_order(keys, m, bounds.low, *scale, buffers, order);
        if (ordered) return true;
        buffers.narrow = NarrowRankBuffers{};
    }
    const std::optional<double> scale = rank_scale<WideRanks>(bounds);
    if (!scale) return false;
    if (on_threads) {
        ranked_key_order<WideRanks>(keys, m, bounds.low, *scale, false, buffers, order, parallelism);
    } else {
        ranked_key_order<WideRanks>(keys, m, bounds.low, *scale, buffers, order);
    }
    return true;
}

// ---------------------------------------------------------------- few keys
//
// Below kFewKeysLimit keys the ranks are as wide as the keys need, no wider:
// about two ranks a key (bit_width(m) + 1 bits), so that a single counting
// pass by rank, where the fixed 24-bit ranks above take two passes over
// 4,096 buckets each, leaves the keys in order but within runs of a shared
// rank. The ranks are those of the passes above (monotone, the NaN rank
// last), only narrower. The pass moves each key beside its position, and an
// insertion pass over the keys then orders the runs: it moves a key only
// past strictly greater ones (so equal keys keep their order, as the pass
// left them, by position) and only within a run, where the pass leaves the
// only keys out of order; NaN keys, last, compare false and never move. A
// comparison sort would mispredict about one branch in two on fresh keys,
// as every node's projections are: five times as slow at 1,000 keys.

// From it on (ranks of 15 bits, counts of 128 KiB) the two passes of 4,096
// buckets win: 10,000 fresh Gaussian keys 67 us by them, 85 by one pass.
constexpr size_t kFewKeysLimit = 8192;
// The fewest rank bits: below them the counts cost nothing anyway.
constexpr int kFewKeysLeastRankBits = 6;
// Keys crowd when the insertion pass makes more than this many moves a key
// (spread keys make well under one; a heavy tail many): the wider ranks of
// the passes split them.
constexpr size_t kFewKeysMovesPerKey = 2;
static_assert(std::bit_width(kFewKeysLimit - 1) + 1 <= 16, "a rank fits in 16 bits");

// Orders the keys, left by rank, in place beside their positions; false
// when it gives up.
bool order_within_ranks(double* placed_keys, int32_t* positions, size_t m) {
    size_t moves_left = kFewKeysMovesPerKey * m;
    for (size_t k = 1; k < m; ++k) {
        const double key = placed_keys[k];
        if (!(key < placed_keys[k - 1])) continue;
        const int32_t position = positions[k];
        size_t hole = k;
        do {
            placed_keys[hole] = placed_keys[hole - 1];
            positions[hole] = positions[hole - 1];
            --hole;
        } while (hole > 0 && key < placed_keys[hole - 1]);
        placed_keys[hole] = key;
        positions[hole] = position;
        const size_t moved = k - hole;
        if (moved > moves_left) return false;
        moves_left -= moved;
    }
    return true;
}

// Writes the order and returns true, or returns false when the finite keys
// have no usable span or crowd (the order is then left partly written).
bool few_keys_ranked_order(const double* keys, size_t m, KeyOrderBuffers& buffers, ScratchVector<int32_t>& order) {
    const FiniteBounds bounds = finite_bounds(keys, m);
    const int rank_bits = std::max(kFewKeysLeastRankBits, static_cast<int>(std::bit_width(m)) + 1);
    const uint32_t nan_rank = (uint32_t{1} << rank_bits) - 1;
    const double top = static_cast<double>(nan_rank - 1);
    const double span = bounds.high - bounds.low;
    if (!(span > 0.0) || !std::isfinite(span)) return false;
    const double scale = top / span;
    if (!std::isfinite(scale)) return false;

    // Scratch written in full before it is read, but the counts.
    buffers.ranks.resize(m);
    buffers.rank_counts.assign(static_cast<size_t>(nan_rank) + 1, 0);
    uint16_t* ranks = buffers.ranks.data();
    uint32_t* counts = buffers.rank_counts.data();
    for (size_t k = 0; k < m; ++k) {
        const uint32_t rank = static_cast<uint32_t>(rank_of_key(keys[k], bounds.low, scale, top, nan_rank));
        ranks[k] = static_cast<uint16_t>(rank);
        ++counts[rank];
    }
    uint32_t start = 0;
    for (uint32_t rank = 0; rank <= nan_rank; ++rank) {
        const uint32_t rank_size = counts[rank];
        counts[rank] = start;
        start += rank_size;
    }
    buffers.placed_keys.resize(m);
    order.resize(m);
    double* placed_keys = buffers.placed_keys.data();
    int32_t* positions = order.data();
    for (size_t k = 0; k < m; ++k) {
        const uint32_t place = counts[ranks[k]]++;
        placed_keys[place] = keys[k];
        positions[place] = static_cast<int32_t>(k);
    }
    return order_within_ranks(placed_keys, positions, m);
}

}  // namespace

void stable_key_order(const double* keys, int32_t count, KeyOrderBuffers& buffers, ScratchVector<int32_t>& order,
                      const Parallelism& parallelism) {
    const size_t m = static_cast<size_t>(std::max(count, 0));
    if (m < kFewKeysLimit && few_keys_ranked_order(keys, m, buffers, order)) return;
    if (ranked_key_order(keys, m, buffers, order, parallelism)) return;
    // Keys whose finite span is unusable (one finite value, or a span past
    // the largest double) are rare enough to sort on this thread alone.
    const std::vector<int32_t> other = m < kComparisonLimit ? comparison_key_order(keys, m) : radix_key_order(keys, m);
    order.assign(other.begin(), other.end());
}

std::vector<int32_t> stable_key_order(const double* keys, int32_t count) {
    KeyOrderBuffers buffers;
    ScratchVector<int32_t> order;
    stable_key_order(keys, count, buffers, order);
    return std::vector<int32_t>(order.begin(), order.end());
}

}  // namespace pexil
