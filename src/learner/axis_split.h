#pragma once
// The axis search: the best single-feature threshold cut of a node, as a
// one-hot hyperplane, and the per-feature sorted orders it reads. The orders
// may be sorted once at the top of the tree and handed down through every
// split instead of re-sorted per node:
//
// A child's row list keeps the parent's order, so child positions grow with
// parent positions. Filtering a parent order that is stably sorted by
// (value, parent position) down to one child therefore gives the child's rows
// sorted by (value, child position): exactly the stable sort of the child.
//
//   parent order (by value): p4 p0 p2 p1 p3     left = {p0, p1, p4} -> 0 1 2
//   left child order:        2  0  1            right = {p2, p3}    -> 0 1
//   right child order:       0  1

#include <cstdint>
#include <optional>
#include <vector>

#include "learner/node_statistics.h"

namespace pexil {

// ---------------------------------------------------------------- sorted orders

struct FeatureOrders {
    int32_t n_rows = 0;
    // Feature-major: the n_rows node positions of feature f start at f * n_rows.
    std::vector<int32_t> positions;

    const int32_t* order_of(int32_t feature) const {
        return positions.data() + static_cast<int64_t>(feature) * n_rows;
    }
};

// Stable sort, with key_sorts_before, of the node's positions by every feature.
FeatureOrders presort_features(const NodeView& node);

// The orders of both children. goes_left[k] says where node position k went.
struct ChildOrders {
    FeatureOrders left;
    FeatureOrders right;
};
ChildOrders split_feature_orders(const FeatureOrders& parent, int32_t n_features,
                                 const std::vector<uint8_t>& goes_left);

// ---------------------------------------------------------------- search

// Features are searched in list order; a later feature wins only with a
// strictly greater gain. With presorted == nullptr each feature's rows are
// stably sorted here; otherwise the node's presorted orders are read, which
// gives the same order and therefore the same bits.
std::optional<SplitCandidate> axis_candidate(const NodeView& node,
                                             const std::vector<int32_t>& features,
                                             int32_t min_samples_leaf, double reg_lambda,
                                             const FeatureOrders* presorted = nullptr);

}  // namespace pexil
