#pragma once
// The oblique split of a node, after SEFR (Keshavarz, Saniee Abadeh and
// Rawassizadeh, "SEFR: A Fast Linear-Time Classifier for Ultra-Low Power
// Devices", 2020, arXiv:2006.04620). SEFR gives each feature the weight
// (mean of the positive class - mean of the negative class) / (sum of the
// two means) over min-max normalised features; here the two classes are the
// rows with positive residual and the rest, each row counting by |g| * w, and
// the threshold on the projected score is chosen by the gain scan instead of
// SEFR's weighted average of the class scores.

#include <cstdint>
#include <optional>

#include "learner/node_statistics.h"

namespace pexil {

// residual_mass is S = sum |g_i| * w_i over the node in node order (above
// kMinResidualMass). Returns none when no feature varies, when the node is too
// small to cut, when one group carries no weight, when no cut has a positive
// gain, and when memory runs out while the direction is computed or cut.
std::optional<SplitCandidate> sefr_candidate(const NodeView& node, double residual_mass,
                                             int32_t min_samples_leaf, double reg_lambda);

}  // namespace pexil
