#pragma once
// Which split a node gets under each split mode: the SEFR candidate always,
// then, by mode, an axis search over all features or a random few of them.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/random_stream.h"
#include "core/hyper_params.h"
#include "learner/feature_orders.h"
#include "learner/node_statistics.h"
#include "learner/split_candidate.h"

namespace pexil {

// floor(sqrt(d)), at least 1 and at most d, features taken from the front of
// a shuffled 0 .. d-1, in shuffled order (the order settles axis ties).
std::vector<int32_t> sample_features(int32_t n_features, RandomStream& stream);

struct SplitSettings {
    SplitMode split_mode = SplitMode::hybrid_sampled;
    int32_t min_samples_leaf = 1;
    double reg_lambda = 0.0;
};

// The node must have passed the stop rules; residual_mass is its S. Only
// hybrid_sampled draws from the stream: one shuffle of d features per call,
// whatever the node's size. presorted (may be null) is handed to the axis
// search.
std::optional<SplitCandidate> choose_split(const NodeView& node, double residual_mass,
                                           const SplitSettings& settings, RandomStream& stream,
                                           const FeatureOrders* presorted = nullptr);

}  // namespace pexil
