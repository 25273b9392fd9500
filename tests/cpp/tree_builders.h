#pragma once
// Hand-built trees for the tests and the fuzzer's seed corpus, and the one
// definition of two trees being bit-identical.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/tree_model.h"

namespace pexil {

inline TreeNode leaf(double value) {
    TreeNode node;
    node.value = value;
    return node;
}

inline TreeNode split(std::vector<double> coef, double bias, int32_t left, int32_t right) {
    TreeNode node;
    node.is_leaf = false;
    node.coef = std::move(coef);
    node.bias = bias;
    node.left = left;
    node.right = right;
    return node;
}

// Root at 0 cutting x[feature] <= threshold (one-hot coefficients over
// n_features, bias -threshold) into a left and a right leaf.
inline Tree axis_stump(int32_t feature, int32_t n_features, double threshold, double left_value,
                       double right_value) {
    std::vector<double> coef(static_cast<size_t>(n_features), 0.0);
    coef[static_cast<size_t>(feature)] = 1.0;
    return Tree{{split(std::move(coef), -threshold, 1, 2), leaf(left_value), leaf(right_value)}, 0};
}

inline bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// Index of the first node that differs in any field or bit (signed zeros and
// NaN payloads included), -1 when the trees are bit-identical, -2 when their
// roots or node counts differ.
inline int first_difference(const Tree& x, const Tree& y) {
    if (x.root != y.root || x.nodes.size() != y.nodes.size()) return -2;
    for (size_t i = 0; i < x.nodes.size(); ++i) {
        const TreeNode& p = x.nodes[i];
        const TreeNode& q = y.nodes[i];
        bool same = p.is_leaf == q.is_leaf && same_bits(p.value, q.value) && same_bits(p.bias, q.bias) &&
                    p.left == q.left && p.right == q.right && p.coef.size() == q.coef.size();
        for (size_t j = 0; same && j < p.coef.size(); ++j) same = same_bits(p.coef[j], q.coef[j]);
        if (!same) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace pexil
