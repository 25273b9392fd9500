#pragma once
// Growth of one regression tree for one boosting round.

#include <cstdint>
#include <vector>

#include "common/random_stream.h"
#include "core/hyper_params.h"
#include "core/tree_model.h"

namespace pexil {

// Fits one tree to residuals g with second-order input h (probabilities when
// regression is false, ignored otherwise) and weights w over the given rows of
// the n x d row-major matrix X. Nodes are grown depth-first from an explicit
// stack, left subtree first; only hybrid_sampled draws from the stream.
Tree grow_tree(const double* X, int32_t n, int32_t d, const double* g, const double* h,
               const double* w, const std::vector<int32_t>& rows, int32_t max_depth,
               int32_t min_samples_leaf, int32_t min_samples_split, bool regression,
               SplitMode split_mode, double reg_lambda, RandomStream& stream);

}  // namespace pexil
