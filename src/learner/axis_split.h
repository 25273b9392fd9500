#pragma once
// The best single-feature threshold cut of a node over a list of candidate
// features, as a one-hot hyperplane.

#include <cstdint>
#include <optional>
#include <vector>

#include "learner/feature_orders.h"
#include "learner/node_statistics.h"
#include "learner/split_candidate.h"

namespace pexil {

// Features are searched in list order; a later feature wins only with a
// strictly greater gain. With presorted == nullptr each feature's rows are
// stably sorted here; otherwise the node's presorted orders are read, which
// gives the same order and therefore the same bits.
std::optional<SplitCandidate> axis_candidate(const NodeView& node,
                                             const std::vector<int32_t>& features,
                                             int32_t min_samples_leaf, double reg_lambda,
                                             const FeatureOrders* presorted = nullptr);

}  // namespace pexil
