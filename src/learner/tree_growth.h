#pragma once
// The growth loop behind grow_tree, with a choice of how the axis search gets
// its per-feature sorted orders. Every choice grows the same tree, bit for bit;
// the choice only changes the time it takes.

#include <cstdint>
#include <vector>

#include "boosting/random_stream.h"
#include "core/tree_model.h"
#include "learner/split_policy.h"
#include "learner/stop_rules.h"

namespace pexil {

enum class AxisOrderSource {
    // Stable sort of each searched feature at each node: the plain form.
    sort_per_node,
    // Sort every feature once at the root and split the orders down the tree,
    // whenever the axis search can run at all.
    presort_always,
    // Presort only where it is expected to be cheaper than per-node sorts.
    presort_when_cheaper,
};

struct GrowthInputs {
    const double* features = nullptr;  // n x n_features, row-major
    int32_t n_features = 0;
    const double* residuals = nullptr;     // g
    const double* second_order = nullptr;  // h: probabilities in classification
    const double* weights = nullptr;       // w
    bool regression = true;
    GrowthLimits limits;
    SplitSettings split;
    // When set (n entries), receives for every grown row the index of the leaf
    // the learner put it in; other entries are left alone.
    int32_t* leaf_of_row = nullptr;
};

Tree grow_tree_from(const GrowthInputs& inputs, const std::vector<int32_t>& rows,
                    AxisOrderSource order_source, RandomStream& stream);

}  // namespace pexil
