#include "learner/leaf_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace pexil {
namespace {

double leaf_of(std::vector<double> g, std::vector<double> h, std::vector<double> w,
               bool regression, double reg_lambda) {
    std::vector<int32_t> rows(g.size());
    std::iota(rows.begin(), rows.end(), 0);
    const NodeStatistics stats = gather_node_statistics(g.data(), h.data(), w.data(), rows, regression);
    return leaf_value(stats, regression, reg_lambda);
}

TEST(LeafValue, NewtonStepWithItsClamps) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<double> g, h, w;
        bool regression;
        double reg_lambda;
        double expected;
    };
    const Case cases[] = {
        {"regression mean", {1.0, 2.0, 6.0}, {1, 1, 1}, {1, 1, 1}, true, 0.0, 9.0 / (3.0 + 1e-10)},
        {"regression weights and lambda", {1.0, -3.0}, {1, 1}, {2, 1}, true, 0.5,
         (2.0 * 1.0 + 1.0 * -3.0) / ((0.5 + 3.0) + 1e-10)},
        // (0.1 + (0.2 + 0.7)) + 1e-10 and 0.1 + ((0.2 + 0.7) + 1e-10) differ.
        {"regression lambda joins the weight sum first", {1.0, 1.0}, {1, 1}, {0.2, 0.7}, true, 0.1,
         (0.2 * 1.0 + 0.7 * 1.0) / ((0.1 + (0.2 + 0.7)) + 1e-10)},
        {"regression ignores h", {4.0}, {0.5}, {1}, true, 0.0, 4.0 / (1.0 + 1e-10)},
        {"regression is not clamped", {100.0}, {1}, {1}, true, 0.0, 100.0 / (1.0 + 1e-10)},
        {"zero weights give zero", {3.0, -1.0}, {1, 1}, {0, 0}, true, 0.0, 0.0},
        {"regression vanishing denominator", {1.0, 0.0}, {1, 1}, {1, -1}, true, -1e-10, inf},
        {"classification curvature", {0.5, -0.2}, {0.5, 0.9}, {1, 2}, false, 0.0,
         (0.5 + 2.0 * -0.2) / ((0.0 + (0.25 * 1.0 + ((1.0 - 0.9) * 0.9) * 2.0)) + 1e-10)},
        {"classification clamps high", {0.9}, {0.999999}, {1}, false, 0.0, 20.0},
        {"classification clamps low", {-0.9}, {0.000001}, {1}, false, 0.0, -20.0},
        {"classification curvature floor", {1e-12}, {1.0}, {1}, false, 0.0, 1e-12 / (1e-10 + 1e-10)},
        {"classification NaN probability takes the floor", {1e-12}, {std::nan("")}, {1}, false, 0.0,
         1e-12 / (1e-10 + 1e-10)},
        {"classification vanishing denominator", {1.0, 0.0}, {0.5, 0.5}, {1, -1}, false, -1e-10, 20.0},
        {"classification NaN becomes 20", {0.0}, {0.5}, {0}, false, -1e-10, 20.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(leaf_of(c.g, c.h, c.w, c.regression, c.reg_lambda), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace pexil
