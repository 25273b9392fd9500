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
#include "learner/search_scratch.h"
#include "learner/sorted_columns.h"

namespace pexil {


// residual_mass is S = sum |g_i| * w_i over the node in node order (above
// kMinResidualMass). Returns none when no feature varies, when the node is too
// small to cut, when one group carries no weight, or when no cut has a
// positive gain. std::bad_alloc propagates: the fit fails rather than grow a
// model that depends on the memory available. With columns and the
// membership holding the node, the feature ranges are read off the sorted
// columns where that is cheaper than a pass over the rows (same result).
// shared (may be null) holds working arrays the caller's other search of the
// node uses as well.
std::optional<SplitCandidate> sefr_candidate(const NodeView& node, double residual_mass,
                                             int32_t min_samples_leaf, double reg_lambda,
                                             const SortedColumns* columns = nullptr,
                                             const NodeMembership* membership = nullptr,
                                             SearchScratch* shared = nullptr);

}  // namespace pexil
