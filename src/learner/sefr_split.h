#pragma once
// The oblique split of a node: a SEFR direction that separates rows with
// positive residual from the rest, each row counting by |g| * w, and a
// threshold on the projected score chosen by the gain scan.

#include <cstdint>
#include <optional>

#include "learner/node_statistics.h"
#include "learner/split_candidate.h"

namespace pexil {

// residual_mass is S = sum |g_i| * w_i over the node in node order (> 1e-15).
// Returns none when no feature varies, when the node is too small to cut, when
// no cut has a positive gain, or when one group carries no weight (that
// failure is raised and caught inside).
std::optional<SplitCandidate> sefr_candidate(const NodeView& node, double residual_mass,
                                             int32_t min_samples_leaf, double reg_lambda);

}  // namespace pexil
