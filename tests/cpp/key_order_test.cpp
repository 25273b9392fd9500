#include "learner/key_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace pexil {
namespace {

TEST(KeyOrder, NanSortsLastAndTiesKeepTheirOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> keys{nan, 2.0, -0.0, nan, 0.0, -1.0, 2.0};
    EXPECT_EQ(stable_key_order(keys.data(), 7), (std::vector<int32_t>{5, 2, 4, 1, 6, 0, 3}));
}

std::vector<int32_t> reference_stable_order(const std::vector<double>& keys) {
    std::vector<int32_t> expected(keys.size());
    std::iota(expected.begin(), expected.end(), 0);
    std::stable_sort(expected.begin(), expected.end(),
                     [&keys](int32_t a, int32_t b) { return key_sorts_before(keys[a], keys[b]); });
    return expected;
}

// Sizes on both sides of the switch from the comparison sort to the radix
// sort; both must give exactly the stable order.
TEST(KeyOrder, EqualsAStableSortOnTiedKeys) {
    std::mt19937 engine(17);
    std::uniform_int_distribution<int> level(0, 5);
    for (size_t size : {500, 2047, 2048, 9000}) {
        for (int trial = 0; trial < 5; ++trial) {
            std::vector<double> keys(size);
            for (double& key : keys) {
                const int drawn = level(engine);
                key = drawn == 0 ? std::numeric_limits<double>::quiet_NaN() : drawn == 1 ? -0.0 : drawn - 2.5;
            }
            EXPECT_EQ(stable_key_order(keys.data(), static_cast<int32_t>(size)), reference_stable_order(keys))
                << size << " keys, trial " << trial;
        }
    }
}

TEST(KeyOrder, RadixOrderMatchesOnWideRangedKeys) {
    std::mt19937 engine(5);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_int_distribution<int> special(0, 40);
    const double extremes[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(), 0.0, -0.0,
                               std::numeric_limits<double>::quiet_NaN()};
    std::vector<double> keys(6000);
    for (double& key : keys) {
        const int drawn = special(engine);
        key = drawn < 9 ? extremes[drawn] : std::ldexp(normal(engine), drawn * 20 - 400);
    }
    EXPECT_EQ(stable_key_order(keys.data(), 6000), reference_stable_order(keys));
    std::vector<double> constant(3000, 1.5);
    EXPECT_EQ(stable_key_order(constant.data(), 3000), reference_stable_order(constant));
}

// Large nodes whose finite keys span an ordinary range: keys crowded into a
// few ranks (a heavy tail, so long runs of one rank), near-equal keys that
// share a rank, repeats, both zeros, both infinities and NaN.
TEST(KeyOrder, RankedOrderMatchesOnCrowdedKeys) {
    std::mt19937 engine(23);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (size_t size : {2048, 3000, 40000}) {
        std::vector<double> keys(size);
        for (double& key : keys) {
            const int drawn = static_cast<int>(engine() % 40);
            key = drawn == 0   ? std::numeric_limits<double>::quiet_NaN()
                  : drawn == 1 ? -std::numeric_limits<double>::infinity()
                  : drawn == 2 ? std::numeric_limits<double>::infinity()
                  : drawn == 3 ? (engine() % 2 ? 0.0 : -0.0)
                  : drawn == 4 ? 1.0 + std::ldexp(static_cast<double>(engine() % 8), -50)  // one rank, distinct keys
                  : drawn < 9  ? static_cast<double>(drawn)
                               : std::exp(4.0 * normal(engine));
        }
        EXPECT_EQ(stable_key_order(keys.data(), static_cast<int32_t>(size)), reference_stable_order(keys))
            << size << " keys";
    }
}

}  // namespace
}  // namespace pexil
