#pragma once
// Steps shared by both drivers around the boosting loop: sizing the tree list
// before the first round and cutting it back after the last.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "boosting/stop_tracker.h"
#include "core/tree_model.h"

namespace pexil {

// Refuses a tree count (n_estimators x trees_per_round, formed in 64 bits)
// that is negative or beyond int32 with std::length_error, before any work.
void reserve_trees(std::vector<Tree>& trees, int32_t n_estimators, int32_t trees_per_round);

// After the loop: keep every recorded loss, cut the trees back to the best
// round when early stopping chose one, and report the rounds kept.
template <typename Model>
void finish_rounds(Model& model, const StopTracker& tracker, int32_t trees_per_round) {
    const size_t per_round = static_cast<size_t>(trees_per_round);
    const int32_t rounds_built = static_cast<int32_t>(model.trees.size() / per_round);
    const int32_t rounds_kept = tracker.rounds_to_keep(rounds_built);
    model.trees.resize(static_cast<size_t>(rounds_kept) * per_round);
    model.val_losses = tracker.losses();
    model.best_iteration = rounds_kept;
}

}  // namespace pexil
