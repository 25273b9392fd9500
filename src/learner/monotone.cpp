/*
 * Validates per-feature directions, tests whether a cut's two child values respect them, and
 * narrows the value interval handed down to the children. ChildOrder::admits judges a candidate
 * cut from running sums, using values_in_order on clamped values; child_bounds then splits the
 * parent's interval at the midpoint of such values. The functions keep no state between calls.
 */
#include "learner/monotone.h"

#include <stdexcept>
#include <string>

#include "learner/node_statistics.h"

namespace pexil {

bool MonotoneConstraints::any() const {
    for (const int8_t d : direction) {
        if (d != 0) return true;
    }
    return false;
}

void check_monotone_constraints(const MonotoneConstraints& constraints, int32_t n_features) {
    // Compared as signed 64-bit, so a negative n_features cannot wrap to a huge size; an empty
    // vector passes only for zero features.
    if (static_cast<int64_t>(constraints.direction.size()) != n_features) {
        throw std::invalid_argument("monotonic_cst must hold one constraint per feature (" +
                                    std::to_string(n_features) + "), got " +
                                    std::to_string(constraints.direction.size()));
    }
    for (size_t j = 0; j < constraints.direction.size(); ++j) {
        const int d = constraints.direction[j];
        if (d < -1 || d > 1) {
            throw std::invalid_argument("monotonic_cst must hold -1, 0 or 1, got " + std::to_string(d) +
                                        " for feature " + std::to_string(j));
        }
    }
}

// Ties pass in both directions, so two children clamped to the same bound are in order. A NaN
// value fails either comparison and passes only when direction is 0.
bool values_in_order(int8_t direction, double left_value, double right_value) {
    if (direction > 0) return left_value <= right_value;
    if (direction < 0) return left_value >= right_value;
    return true;
}

ChildBounds child_bounds(const LeafBounds& parent, int8_t direction, double left_value, double right_value) {
    ChildBounds bounds{parent, parent};
    if (direction == 0) return bounds;
    // Both values lie in the parent's bounds, so the midpoint does too.
    const double middle = (left_value + right_value) * 0.5;
    // With parent [-1, 1], direction +1 and values 0.2 and 0.6, left becomes [-1, 0.4] and right
    // [0.4, 1].
    if (direction > 0) {
        bounds.left.upper = middle;
        bounds.right.lower = middle;
    } else {
        bounds.left.lower = middle;
        bounds.right.upper = middle;
    }
    return bounds;
}

std::vector<int32_t> constrained_features(const MonotoneConstraints& constraints) {
    std::vector<int32_t> features;
    for (size_t j = 0; j < constraints.direction.size(); ++j) {
        if (constraints.direction[j] != 0) features.push_back(static_cast<int32_t>(j));
    }
    return features;
}

int32_t constrained_feature(const MonotoneConstraints& constraints, const std::vector<double>& coefficients) {
    for (size_t j = 0; j < coefficients.size(); ++j) {
        if (coefficients[j] != 0.0 && constraints.of(static_cast<int32_t>(j)) != 0) return static_cast<int32_t>(j);
    }
    return -1;
}

// The right child's sums are the totals less the left's, so a scan keeps only one pair of running
// sums. Unbounded, with totals 6 and 4, left sums 1 and 2 and reg_lambda 0, the values are about
// 0.5 and 2.5: admitted for +1, refused for -1.
bool ChildOrder::admits(double left_a, double left_b) const {
    const double left_value = bounds.clamp(leaf_value_of_sums(left_a, left_b, unit_curvature, reg_lambda));
    const double right_value =
        bounds.clamp(leaf_value_of_sums(total_a - left_a, total_b - left_b, unit_curvature, reg_lambda));
    return values_in_order(direction, left_value, right_value);
}

}  // namespace pexil
