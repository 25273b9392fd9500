#include "learner/key_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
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

// The ranks take 24 bits up to 2^18 keys and 32 above or when the keys crowd
// into a few ranks, and keys that share a rank are ordered apart: sizes on
// both sides of that switch, with spread keys that still share ranks (many
// clusters far narrower than a rank) and heavy-tailed keys that crowd most
// keys into the lowest ranks; zeros of both signs, infinities and NaN.
TEST(KeyOrder, RankedOrderMatchesAcrossRankWidths) {
    std::mt19937 engine(31);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (bool heavy_tail : {false, true}) {
        for (size_t size : {size_t{262143}, size_t{262144}, size_t{262145}}) {
            std::vector<double> keys(size);
            for (double& key : keys) {
                const int drawn = static_cast<int>(engine() % 100);
                const double cluster = static_cast<double>(engine() % 100) / 50.0 - 1.0;
                key = drawn == 0   ? std::numeric_limits<double>::quiet_NaN()
                      : drawn == 1 ? (engine() % 2 ? std::numeric_limits<double>::infinity()
                                                   : -std::numeric_limits<double>::infinity())
                      : drawn == 2 ? (engine() % 2 ? 0.0 : -0.0)
                      : drawn < 40 ? cluster + 1e-12 * static_cast<double>(engine() % 1000)  // one rank, distinct keys
                      : heavy_tail ? std::exp(12.0 * normal(engine))
                                   : normal(engine);
            }
            EXPECT_EQ(stable_key_order(keys.data(), static_cast<int32_t>(size)), reference_stable_order(keys))
                << size << " keys, heavy tail " << heavy_tail;
        }
    }
}

// Keys far closer than a rank share one and are ordered by key afterwards:
// runs at the lowest and the highest rank (where the order ends) and inside,
// each written in descending order so that it must be reversed, and one of
// equal keys that must keep its positions.
TEST(KeyOrder, RunsOfSharedRanksAreOrderedWhereverTheyFall) {
    std::mt19937 engine(41);
    std::uniform_real_distribution<double> spread(-1.0, 1.0);
    std::vector<double> keys(5000);
    for (double& key : keys) key = spread(engine);
    const auto descending_run = [&keys](size_t first, double base) {
        for (size_t k = 0; k < 6; ++k) keys[first + k] = base + std::ldexp(static_cast<double>(6 - k), -45);
    };
    descending_run(0, -2.0);     // the lowest keys
    descending_run(100, 0.25);   // inside
    descending_run(4994, 2.0);   // the highest keys, at the last positions
    for (size_t k = 2000; k < 2004; ++k) keys[k] = 0.5;  // equal keys
    EXPECT_EQ(stable_key_order(keys.data(), static_cast<int32_t>(keys.size())), reference_stable_order(keys));
}

// Below 8,192 keys one counting pass by ranks of about two a key orders
// them, and keys that crowd or span no usable range go another way: sizes
// on both sides of each width of the ranks and of every switch, on keys of
// each kind that takes a way of its own, checked against the stable sort.
TEST(KeyOrder, FewKeysMatchAStableSortAtEverySize) {
    struct Keys {
        const char* name;
        double (*draw)(std::mt19937& engine);
    };
    const Keys families[] = {
        {"spread", [](std::mt19937& engine) { return std::normal_distribution<double>()(engine); }},
        {"few levels, both zeros, NaN",
         [](std::mt19937& engine) {
             const int level = static_cast<int>(engine() % 6);
             return level == 0 ? std::numeric_limits<double>::quiet_NaN() : level == 1 ? -0.0 : level - 3.0;
         }},
        {"closer than a rank, both infinities",
         [](std::mt19937& engine) {
             const uint32_t drawn = engine() % 30;
             return drawn == 0   ? std::numeric_limits<double>::infinity()
                    : drawn == 1 ? -std::numeric_limits<double>::infinity()
                                 : static_cast<double>(engine() % 4) + 1e-13 * static_cast<double>(engine() % 100);
         }},
        {"heavy tail",
         [](std::mt19937& engine) { return std::exp(12.0 * std::normal_distribution<double>()(engine)); }},
        {"many small clusters closer than a rank",
         [](std::mt19937& engine) {
             return static_cast<double>(engine() % 64) + 1e-13 * static_cast<double>(engine() % 1000);
         }},
        {"one finite value among infinities and NaN",
         [](std::mt19937& engine) {
             const double values[] = {2.5, std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN()};
             return values[engine() % 4];
         }},
        {"span past the largest double",
         [](std::mt19937& engine) {
             return (engine() % 2 ? 1.0 : -1.0) * std::ldexp(1.0 + static_cast<double>(engine() % 64) / 64.0,
                                                             static_cast<int>(engine() % 2046) - 1022);
         }},
    };
    const int32_t sizes[] = {0, 1, 2, 3, 31, 32, 33, 63, 64, 1023, 1024, 1025, 2047, 2048, 2049, 4095, 4096, 8191, 8192, 8193};
    std::mt19937 engine(61);
    KeyOrderBuffers buffers;
    ScratchVector<int32_t> order;
    for (const Keys& family : families) {
        for (int32_t size : sizes) {
            std::vector<double> keys(static_cast<size_t>(size));
            for (double& key : keys) key = family.draw(engine);
            const std::vector<int32_t> expected = reference_stable_order(keys);
            stable_key_order(keys.data(), size, buffers, order);
            ASSERT_TRUE(std::equal(order.begin(), order.end(), expected.begin(), expected.end()))
                << family.name << ", " << size << " keys";
        }
    }
}

// The bounds of the finite keys are taken in independent chains, so which
// zero becomes a bound when both are present depends on where they sit; no
// choice may change the order or turn the span test. Each row places -0.0
// and +0.0 at the ends of the range in a different pattern of positions.
TEST(KeyOrder, ZeroBoundsOfEitherSignGiveTheSameOrder) {
    struct Case {
        const char* name;
        double other;       // every key that is not a zero
        size_t zero_every;  // a zero at every this many positions
    };
    const Case cases[] = {
        {"zeros are the lowest keys", 3.0, 5},
        {"zeros are the highest keys", -3.0, 7},
        {"zeros are the lowest keys, one chain each", 1.0, 8},
        {"a few zeros are the lowest keys", 2.0, 101},  // too few to crowd the 24-bit ranks
        {"only zeros and infinities", std::numeric_limits<double>::infinity(), 2},
    };
    std::mt19937 engine(3);
    for (const Case& c : cases) {
        for (int pattern = 0; pattern < 4; ++pattern) {
            std::vector<double> keys(4099);
            for (size_t k = 0; k < keys.size(); ++k) {
                const bool negative_zero = pattern == 0 ? k % 2 == 0 : pattern == 1 ? k % 16 < 8 : engine() % 2 == 0;
                const double zero = pattern == 3 ? (k < keys.size() / 2 ? -0.0 : 0.0) : negative_zero ? -0.0 : 0.0;
                const double spread = c.other * (1.0 + static_cast<double>(engine() % 1000) / 1000.0);
                keys[k] = k % c.zero_every == 0 ? zero : std::isinf(c.other) ? c.other : spread;
            }
            EXPECT_EQ(stable_key_order(keys.data(), static_cast<int32_t>(keys.size())), reference_stable_order(keys))
                << c.name << ", pattern " << pattern;
        }
    }
}

// The sort on a pool's threads gives the one stable order the serial sort
// gives, at every thread count: for counts from fewer keys than threads
// (sorted serially) through the switch to threads (two chunks) and across
// chunk boundaries to the wide ranks past 2^18 keys, on keys that take each
// way through the sort: spread keys; few levels with both zeros and NaN
// (runs of one rank across every chunk); heavy tails that crowd the narrow
// ranks; keys far closer than a rank; subnormals, infinities and most keys
// NaN; and spans the ranks cannot use (past the largest double, or between
// subnormals). The same buffers serve every call, as in a fit.
TEST(KeyOrder, ThreadsGiveTheSerialOrder) {
    struct Keys {
        const char* name;
        double (*draw)(std::mt19937& engine);
    };
    const Keys families[] = {
        {"spread", [](std::mt19937& engine) { return std::normal_distribution<double>(0.0, 3.0)(engine); }},
        {"few levels, both zeros, NaN",
         [](std::mt19937& engine) {
             const int level = static_cast<int>(engine() % 6);
             return level == 0 ? std::numeric_limits<double>::quiet_NaN() : level == 1 ? -0.0 : level - 3.0;
         }},
        {"heavy tail",
         [](std::mt19937& engine) { return std::exp(12.0 * std::normal_distribution<double>()(engine)); }},
        {"closer than a rank",
         [](std::mt19937& engine) {
             const double cluster = static_cast<double>(engine() % 50);
             return cluster + 1e-12 * static_cast<double>(engine() % 1000);
         }},
        {"specials, mostly NaN",
         [](std::mt19937& engine) {
             const double specials[] = {std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(), 0.0, -0.0,
                                        std::numeric_limits<double>::denorm_min(),
                                        -std::numeric_limits<double>::denorm_min()};
             const uint32_t drawn = engine() % 20;
             return drawn < 6    ? specials[drawn]
                    : drawn < 14 ? std::numeric_limits<double>::quiet_NaN()
                                 : std::ldexp(static_cast<double>(engine() % 4096), -8);
         }},
        {"span past the largest double",
         [](std::mt19937& engine) {
             return (engine() % 2 ? 1.0 : -1.0) * std::ldexp(1.0 + static_cast<double>(engine() % 64) / 64.0,
                                                             static_cast<int>(engine() % 2046) - 1022);
         }},
        {"subnormals only",
         [](std::mt19937& engine) {
             return static_cast<double>(engine() % 1000) * std::numeric_limits<double>::denorm_min();
         }},
    };
    const int32_t chunk = static_cast<int32_t>(kKeysPerSortChunk);
    const int32_t sizes[] = {0, 1, 5, 15, 2 * chunk - 1, 2 * chunk, 2 * chunk + 1, 3 * chunk + 7, 7 * chunk + 3,
                             100003, 262145};
    std::vector<std::unique_ptr<WorkerPool>> pools;
    for (int32_t threads : {1, 2, 3, 7, 16}) pools.push_back(std::make_unique<WorkerPool>(threads));
    std::mt19937 engine(59);
    KeyOrderBuffers buffers;
    ScratchVector<int32_t> order;
    for (const Keys& family : families) {
        for (int32_t size : sizes) {
            std::vector<double> keys(static_cast<size_t>(size));
            for (double& key : keys) key = family.draw(engine);
            const std::vector<int32_t> serial = stable_key_order(keys.data(), size);
            for (const std::unique_ptr<WorkerPool>& pool : pools) {
                stable_key_order(keys.data(), size, buffers, order, Parallelism{pool.get()});
                ASSERT_TRUE(std::equal(order.begin(), order.end(), serial.begin(), serial.end()))
                    << family.name << ", " << size << " keys, " << pool->threads() << " threads";
            }
        }
    }
}

}  // namespace
}  // namespace pexil
