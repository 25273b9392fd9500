#include "learner/key_order.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(KeyOrder, EqualsAStableSortOnTiedKeys) {
    std::mt19937 engine(17);
    std::uniform_int_distribution<int> level(0, 5);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<double> keys(500);
        for (double& key : keys) {
            const int drawn = level(engine);
            key = drawn == 0 ? std::numeric_limits<double>::quiet_NaN() : drawn == 1 ? -0.0 : drawn - 2.5;
        }
        std::vector<int32_t> expected(keys.size());
        std::iota(expected.begin(), expected.end(), 0);
        std::stable_sort(expected.begin(), expected.end(),
                         [&keys](int32_t a, int32_t b) { return key_sorts_before(keys[a], keys[b]); });
        EXPECT_EQ(stable_key_order(keys.data(), 500), expected) << trial;
    }
}

}  // namespace
}  // namespace pexil
