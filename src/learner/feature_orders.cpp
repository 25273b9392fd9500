#include "learner/feature_orders.h"

#include <cstddef>

#include "learner/key_order.h"

namespace pexil {

FeatureOrders presort_features(const NodeView& node) {
    FeatureOrders orders;
    orders.n_rows = node.n_rows;
    orders.positions.resize(static_cast<size_t>(node.n_rows) * static_cast<size_t>(node.n_features));
    std::vector<double> column(static_cast<size_t>(node.n_rows));
    for (int32_t f = 0; f < node.n_features; ++f) {
        for (int32_t k = 0; k < node.n_rows; ++k) {
            column[k] = node.feature(k, f);
        }
        const std::vector<int32_t> order = stable_key_order(column.data(), node.n_rows);
        std::copy(order.begin(), order.end(),
                  orders.positions.begin() + static_cast<int64_t>(f) * node.n_rows);
    }
    return orders;
}

ChildOrders split_feature_orders(const FeatureOrders& parent, int32_t n_features,
                                 const std::vector<uint8_t>& goes_left) {
    // Position of every parent row inside the child list it went to.
    const int32_t m = parent.n_rows;
    std::vector<int32_t> child_position(static_cast<size_t>(m));
    int32_t left_count = 0;
    int32_t right_count = 0;
    for (int32_t k = 0; k < m; ++k) {
        child_position[k] = goes_left[k] ? left_count++ : right_count++;
    }
    ChildOrders children;
    children.left.n_rows = left_count;
    children.right.n_rows = right_count;
    children.left.positions.resize(static_cast<size_t>(left_count) * static_cast<size_t>(n_features));
    children.right.positions.resize(static_cast<size_t>(right_count) * static_cast<size_t>(n_features));
    for (int32_t f = 0; f < n_features; ++f) {
        const int32_t* order = parent.order_of(f);
        int32_t* left_out = children.left.positions.data() + static_cast<int64_t>(f) * left_count;
        int32_t* right_out = children.right.positions.data() + static_cast<int64_t>(f) * right_count;
        for (int32_t k = 0; k < m; ++k) {
            const int32_t position = order[k];
            if (goes_left[position]) {
                *left_out++ = child_position[position];
            } else {
                *right_out++ = child_position[position];
            }
        }
    }
    return children;
}

}  // namespace pexil
