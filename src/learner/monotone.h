#pragma once
// Monotone constraints: the prediction may only rise (+1) or only fall (-1)
// along a constrained feature, the others held. A tree keeps them by three
// rules, after scikit-learn's histogram boosting:
//
// - oblique directions give constrained features weight 0 (the SEFR
//   direction, and with it every sparse candidate drawn from its weighed
//   features), so that only an axis cut reads such a feature;
// - an axis cut on a constrained feature is taken only where the two
//   children's Newton values, clamped to the node's bounds, are in order;
// - every node carries bounds on its leaf values: a split on a constrained
//   feature gives its children the midpoint of their values as the upper
//   bound of the lower side and the lower bound of the upper side, any
//   other split passes the bounds on, and every leaf value is clamped.
//
// Two rows that differ only in a constrained feature part at the first
// split on it, into subtrees whose leaves lie below and above one midpoint,
// so each tree, and a sum of them with a positive factor, is monotone.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace pexil {

// One entry per feature of the fit's matrix: +1, -1 or 0 (free).
struct MonotoneConstraints {
    std::vector<int8_t> direction;

    bool any() const;
    int8_t of(int32_t feature) const {
        return static_cast<size_t>(feature) < direction.size() ? direction[static_cast<size_t>(feature)] : 0;
    }
};

// Refuses a constraint vector of the wrong length or holding a value
// outside {-1, 0, 1}, naming monotonic_cst.
void check_monotone_constraints(const MonotoneConstraints& constraints, int32_t n_features);

// The interval a node's leaf values are kept in.
struct LeafBounds {
    double lower = -std::numeric_limits<double>::infinity();
    double upper = std::numeric_limits<double>::infinity();

    // A value outside the interval becomes its nearer end; one inside, and
    // NaN, are returned as they are (so unbounded leaves keep their bits).
    double clamp(double value) const {
        if (value < lower) return lower;
        if (value > upper) return upper;
        return value;
    }
};

// Whether values of the left (x <= threshold) and right children are in
// the constraint's order: left <= right for +1, left >= right for -1.
bool values_in_order(int8_t direction, double left_value, double right_value);

// The bounds of the two children of a split on a feature constrained by
// direction (+1 or -1), whose children have these values (clamped to
// parent): the midpoint bounds the lower side from above and the upper side
// from below.
struct ChildBounds {
    LeafBounds left;
    LeafBounds right;
};
ChildBounds child_bounds(const LeafBounds& parent, int8_t direction, double left_value, double right_value);

// The constrained features, ascending.
std::vector<int32_t> constrained_features(const MonotoneConstraints& constraints);

// The constrained feature a split reads, -1 when it reads none. Oblique
// directions give constrained features weight 0, so a split that weighs
// one is an axis cut on it.
int32_t constrained_feature(const MonotoneConstraints& constraints, const std::vector<double>& coefficients);

// What the gain scan of a constrained feature asks of each cut: the node's
// totals of a = w * g and b (its curvature weights), from which a cut's
// running sums give both children's Newton values, the leaf rule of the
// node's kind of curvature, clamped to the node's bounds.
struct ChildOrder {
    int8_t direction = 0;
    LeafBounds bounds;
    double total_a = 0.0;
    double total_b = 0.0;
    double reg_lambda = 0.0;
    bool unit_curvature = true;

    bool admits(double left_a, double left_b) const;
};

}  // namespace pexil
