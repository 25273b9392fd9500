/*
 * Pins the random stream to the MT19937 sequence and checks the bounded draws, shuffles and row
 * samples built on it. Exact outputs matter because a fitted model depends on each draw, and so
 * does the number of outputs consumed. Several tests therefore run a second stream with the same
 * seed and compare the next output of both to see whether anything was drawn.
 */
#include "common/random_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace pexil {
namespace {

TEST(RandomStream, Seed5489GivesThePublishedTenThousandthOutput) {
    RandomStream stream(5489);
    uint32_t output = 0;
    // Ten thousand outputs span many refills of the 624-word state, so a mistake in the refill
    // step shows up here even if the first outputs are right.
    for (int i = 0; i < 10000; ++i) {
        output = stream.next();
    }
    EXPECT_EQ(output, 4123659995U);
}

TEST(RandomStream, RandomStateZeroGivesTheReferenceFirstOutputs) {
    RandomStream stream(0);
    EXPECT_EQ(stream.next(), 2357136044U);
    EXPECT_EQ(stream.next(), 2546248239U);
    EXPECT_EQ(stream.next(), 3071714933U);
}

TEST(RandomStream, NegativeRandomStateSeedsAsItsUnsignedValue) {
    // 419326371 is the first MT19937 output for the seed word 4294967295.
    RandomStream minus_one(-1);
    // The second check rules out a negative seed being treated as 0.
    RandomStream zero(0);
    EXPECT_EQ(minus_one.next(), 419326371U);
    EXPECT_NE(zero.next(), 419326371U);
}

TEST(RandomStream, UniformIndexStaysBelowItsBoundAndCoversIt) {
    RandomStream stream(42);
    // The bound of 1 permits only index 0, and 2147483648 is half of the 32-bit range, where a
    // signed intermediate would overflow.
    const uint32_t bounds[] = {1U, 2U, 3U, 7U, 1000U, 2147483648U};
    for (uint32_t bound : bounds) {
        for (int i = 0; i < 2000; ++i) {
            EXPECT_LT(stream.uniform_index(bound), bound);
        }
    }
    std::vector<int> hits(3, 0);
    for (int i = 0; i < 3000; ++i) {
        ++hits[stream.uniform_index(3)];
    }
    for (int count : hits) {
        // Each index is expected about 1000 times with a standard deviation near 26, so 800 leaves
        // a wide margin. The seed is fixed, so the outcome does not vary between runs.
        EXPECT_GT(count, 800);
    }
}

TEST(RandomStream, UniformIndexIsTheHighHalfOfOneProductWhenNotRejected) {
    // With bound 10 rejection needs a low half below 6; the first output of
    // seed 0 is far from that, so exactly one output is consumed.
    RandomStream stream(0);
    RandomStream reference(0);
    // For the first output, 10 * 2357136044 = 23571360440, whose high 32 bits are 5, the index
    // expected here.
    const uint64_t product = 10ULL * reference.next();
    EXPECT_EQ(stream.uniform_index(10), static_cast<uint32_t>(product >> 32));
    // Equal next outputs show that uniform_index took exactly one output from the stream.
    EXPECT_EQ(stream.next(), reference.next());
}

TEST(ShuffleIndices, SeedZeroShufflesTenIndicesIntoTheReferenceOrder) {
    RandomStream stream(0);
    std::vector<int32_t> list(10);
    std::iota(list.begin(), list.end(), 0);
    shuffle_indices(list, stream);
    EXPECT_EQ(list, (std::vector<int32_t>{0, 2, 3, 5, 9, 1, 6, 8, 4, 7}));
}

// A list of fewer than two entries has a single order. Drawing for it anyway would shift each
// later number in the stream and change the results that follow.
TEST(ShuffleIndices, ListsOfLengthZeroOrOneDrawNothing) {
    RandomStream stream(3);
    RandomStream untouched(3);
    std::vector<int32_t> empty;
    std::vector<int32_t> single{7};
    shuffle_indices(empty, stream);
    shuffle_indices(single, stream);
    EXPECT_EQ(single, std::vector<int32_t>{7});
    EXPECT_EQ(stream.next(), untouched.next());
}

// The whole list is shuffled and the first 10 * 0.5 = 5 entries are kept in shuffled order; they
// match the start of the ten-index shuffle above.
TEST(DrawRowSample, HalfOfTenRowsFromSeedZeroIsTheShuffledPrefix) {
    RandomStream stream(0);
    EXPECT_EQ(draw_row_sample(10, 0.5, stream), (std::vector<int32_t>{0, 2, 3, 5, 9}));
}

// One row of the table below; consumes_outputs tells whether drawing the sample must advance the
// stream.
struct SampleCase {
    int32_t n;
    double subsample;
    size_t expected_size;
    bool consumes_outputs;
};

TEST(DrawRowSample, SampleSizeAndConsumptionFollowTheSubsample) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const SampleCase cases[] = {
        {10, 1.0, 10, false},   // default: all rows
        {10, 1.5, 10, false},   // above 1
        {10, inf, 10, false},
        {10, nan, 10, false},   // NaN is not below 1
        {10, 0.0, 1, true},     // at least one row, still after a full shuffle
        {10, -0.3, 1, true},
        {10, -inf, 1, true},    // -inf product must not be converted to int
        {10, 0.09, 1, true},    // below 1/n
        {10, 0.99, 9, true},    // trunc(9.9)
        {10, std::nextafter(1.0, 0.0), 9, true},  // product rounds just below 10
        {1, 0.5, 1, false},     // shuffle of one element draws nothing
        {0, 0.5, 0, false},     // no rows: empty sample
        {0, 1.0, 0, false},
    };
    for (const SampleCase& c : cases) {
        // Both streams start afresh for each case, so one case cannot affect the next.
        RandomStream stream(11);
        RandomStream untouched(11);
        const std::vector<int32_t> sample = draw_row_sample(c.n, c.subsample, stream);
        EXPECT_EQ(sample.size(), c.expected_size) << c.n << " " << c.subsample;
        // Differing next outputs mean the sample moved its stream on. The size alone would not
        // show this: a subsample of 0.0 keeps one row but still pays for a full shuffle.
        EXPECT_EQ(stream.next() != untouched.next(), c.consumes_outputs) << c.n << " " << c.subsample;
    }
}

TEST(DrawRowSample, FullSampleIsAscendingAndSubsampleIsDistinctRows) {
    RandomStream stream(9);
    const std::vector<int32_t> all = draw_row_sample(50, 1.0, stream);
    for (int32_t i = 0; i < 50; ++i) {
        EXPECT_EQ(all[i], i);
    }
    // The full sample above drew nothing, so this one starts at the first output of the seed. The
    // product 50 * 0.3 rounds to exactly 15, and truncation leaves it there.
    std::vector<int32_t> part = draw_row_sample(50, 0.3, stream);
    ASSERT_EQ(part.size(), 15U);
    std::vector<bool> seen(50, false);
    for (int32_t row : part) {
        // The range is asserted before the row is used as an index into seen, so a bad row ends
        // the test instead of reading out of bounds.
        ASSERT_GE(row, 0);
        ASSERT_LT(row, 50);
        EXPECT_FALSE(seen[row]);
        seen[row] = true;
    }
}

}  // namespace
}  // namespace pexil
