#include "inspect/attribution_kernels.h"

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

// Values that vanish, overflow, cancel to either zero and turn NaN, with
// ordinary ones.
double awkward_value(std::mt19937& engine) {
    std::normal_distribution<double> normal;
    switch (engine() % 8) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return engine() % 2 ? kInf : -kInf;
        case 2: return engine() % 2 ? 0.0 : -0.0;
        case 3: return 1e300 * normal(engine);
        case 4: return 3e-310 * normal(engine);
        default: return normal(engine);
    }
}

std::vector<double> awkward_values(std::mt19937& engine, size_t n) {
    std::vector<double> values(n);
    for (double& value : values) value = awkward_value(engine);
    return values;
}

void expect_same_bits(const std::vector<double>& result, const std::vector<double>& expected, VectorWidth width,
                      int trial) {
    ASSERT_EQ(result.size(), expected.size());
    for (size_t i = 0; i < result.size(); ++i) {
        // Which NaN two NaN operands give depends on their order; a NaN
        // total or share sends the row elsewhere.
        if (std::isnan(result[i]) && std::isnan(expected[i])) continue;
        ASSERT_EQ(std::bit_cast<uint64_t>(result[i]), std::bit_cast<uint64_t>(expected[i]))
            << width_name(width) << ", trial " << trial << ", value " << i << ": " << result[i] << " vs "
            << expected[i];
    }
}

// Counts of rows and terms around every lane count and its halves, so that
// each form's narrower rests and its scalar end all run.
TEST(AttributionKernels, EveryWidthAddsTheScalarTotalsAndSharesBitForBit) {
    std::mt19937 engine(5);
    const size_t kStride = 72;
    for (int trial = 0; trial < 120; ++trial) {
        const size_t n_terms = 1 + static_cast<size_t>(trial) % 23;
        const size_t count = static_cast<size_t>(trial * 7) % 70;
        const std::vector<double> x = awkward_values(engine, n_terms * kStride);
        const std::vector<double> scale = awkward_values(engine, n_terms);
        const std::vector<double> offset = awkward_values(engine, n_terms);
        const std::vector<double> start = awkward_values(engine, kStride);
        std::vector<double> expected_totals = start;
        attribution_kernels(VectorWidth::scalar)
            .add_deviation_totals(x.data(), kStride, scale.data(), offset.data(), n_terms, count,
                                  expected_totals.data());
        // Rows taken out of order, some left out; values two columns wider
        // than the split, so that a form writing past its terms shows.
        std::vector<int32_t> taken;
        for (int32_t row = 0; row < static_cast<int32_t>(x.size() / (n_terms + 1)); row += 1 + trial % 3) {
            taken.insert(taken.begin() + static_cast<std::ptrdiff_t>(taken.size() / 2), row);
        }
        const std::vector<double> part = awkward_values(engine, taken.size());
        const size_t value_stride = n_terms + 2;
        const std::vector<double> values = awkward_values(engine, x.size() / (n_terms + 1) * value_stride);
        std::vector<double> expected_values = values;
        attribution_kernels(VectorWidth::scalar)
            .add_deviation_shares(x.data(), n_terms + 1, expected_values.data(), value_stride, taken.data(),
                                  part.data(), taken.size(), scale.data(), offset.data(), n_terms);
        for (VectorWidth width : supported_widths()) {
            std::vector<double> totals = start;
            attribution_kernels(width).add_deviation_totals(x.data(), kStride, scale.data(), offset.data(), n_terms,
                                                            count, totals.data());
            expect_same_bits(totals, expected_totals, width, trial);
            std::vector<double> shared = values;
            attribution_kernels(width).add_deviation_shares(x.data(), n_terms + 1, shared.data(), value_stride,
                                                            taken.data(), part.data(), taken.size(), scale.data(),
                                                            offset.data(), n_terms);
            expect_same_bits(shared, expected_values, width, trial);
        }
    }
}

// The scalar form is the stated arithmetic: the sign of every zero and
// NaN's magnitude as fabs leaves them, the terms added in order.
TEST(AttributionKernels, ScalarFormIsTheStatedArithmetic) {
    const std::vector<double> x = {1.0, 0.5, -0.0, 2.0};  // two terms (stride 2) of two rows
    const std::vector<double> scale = {-2.0, 3.0};
    const std::vector<double> offset = {0.5, 2.0};
    std::vector<double> totals = {0.0, -0.0};
    for (VectorWidth width : supported_widths()) {
        std::vector<double> got = totals;
        attribution_kernels(width).add_deviation_totals(x.data(), 2, scale.data(), offset.data(), 2, 2, got.data());
        // row 0: |-2 (1 - 0.5)| + |3 (-0 - 2)| = 1 + 6; row 1: |-2 (0.5 - 0.5)| + |3 (2 - 2)| = +0
        EXPECT_EQ(got[0], 7.0) << width_name(width);
        EXPECT_EQ(std::bit_cast<uint64_t>(got[1]), std::bit_cast<uint64_t>(0.0)) << width_name(width);
        std::vector<double> values = {-0.0, 10.0, 99.0};
        const int32_t row = 0;
        const double part = -0.5;
        attribution_kernels(width).add_deviation_shares(x.data(), 2, values.data(), 3, &row, &part, 1, scale.data(),
                                                        offset.data(), 2);
        EXPECT_EQ(values[0], -0.5) << width_name(width);  // -0 + |-2 (1 - 0.5)| * -0.5
        EXPECT_EQ(values[1], 7.75) << width_name(width);  // 10 + |3 (0.5 - 2)| * -0.5
        EXPECT_EQ(values[2], 99.0) << width_name(width);
    }
}

}  // namespace
}  // namespace pexil
