#include "learner/gain_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace pexil {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Sums that cancel, overflow, vanish into subnormals, hit a zero denominator
// and turn NaN, alongside ordinary ones.
double awkward_sum(std::mt19937& engine) {
    std::normal_distribution<double> normal;
    switch (engine() % 9) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return engine() % 2 ? kInf : -kInf;
        case 2: return engine() % 2 ? 0.0 : -0.0;
        case 3: return 1e300 * normal(engine);
        case 4: return 3e-310 * normal(engine);
        case 5: return -1e-10;  // cancels the denominator floor
        default: return normal(engine) * 100.0;
    }
}

bool same_bits(double a, double b) {
    // Which NaN comes out of two NaN operands depends on operand order; a NaN
    // gain is never accepted.
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

TEST(GainKernels, EveryWidthMatchesTheScalarFormulaBitForBit) {
    std::mt19937 engine(9);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<double> left_a(kGainBlock), left_b(kGainBlock);
        for (int32_t i = 0; i < kGainBlock; ++i) {
            left_a[i] = awkward_sum(engine);
            left_b[i] = trial % 3 == 0 ? awkward_sum(engine) : std::fabs(awkward_sum(engine));
        }
        GainTerms terms;
        terms.total_a = awkward_sum(engine);
        terms.reg_lambda = trial % 4 == 0 ? 0.0 : std::fabs(awkward_sum(engine));
        terms.parent_curvature = awkward_sum(engine);
        terms.parent_term = awkward_sum(engine);
        std::vector<double> expected(kGainBlock);
        gain_block(VectorWidth::scalar)(left_a.data(), left_b.data(), terms, expected.data());
        for (VectorWidth width : supported_widths()) {
            std::vector<double> gains(kGainBlock);
            gain_block(width)(left_a.data(), left_b.data(), terms, gains.data());
            for (int32_t i = 0; i < kGainBlock; ++i) {
                ASSERT_TRUE(same_bits(gains[i], expected[i]))
                    << "trial " << trial << ", width " << static_cast<int>(width) << ", cut " << i << ": "
                    << gains[i] << " vs " << expected[i];
            }
        }
    }
}

TEST(GainKernels, ScalarFormulaIsTheDocumentedOrder) {
    GainTerms terms;
    terms.total_a = 3.0;
    terms.reg_lambda = 0.5;
    terms.parent_curvature = 10.0 + (0.5 + 1e-12);
    terms.parent_term = (3.0 * 3.0) / terms.parent_curvature;
    std::vector<double> left_a(kGainBlock, 1.25), left_b(kGainBlock, 4.0), gains(kGainBlock);
    gain_block(VectorWidth::scalar)(left_a.data(), left_b.data(), terms, gains.data());
    const double right_a = 3.0 - 1.25;
    const double expected = ((right_a * right_a) / ((terms.parent_curvature - 4.0) + 1e-12) +
                             (1.25 * 1.25) / ((4.0 + 0.5) + 1e-12)) -
                            terms.parent_term;
    EXPECT_EQ(gains[0], expected);
    EXPECT_EQ(gains[kGainBlock - 1], expected);
}

}  // namespace
}  // namespace pexil
