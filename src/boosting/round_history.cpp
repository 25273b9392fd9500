#include "boosting/round_history.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace pexil {

namespace {

// Reservation is only a hint: a large n_estimators meant to be cut short by
// early stopping or the time limit must not allocate every tree up front.
constexpr int64_t kMaxReservedTrees = 4096;

}  // namespace

void reserve_trees(std::vector<Tree>& trees, int32_t n_estimators, int32_t trees_per_round) {
    const int64_t total = static_cast<int64_t>(n_estimators) * trees_per_round;
    if (total < 0) throw std::length_error("n_estimators must be non-negative");
    if (total > std::numeric_limits<int32_t>::max()) {
        throw std::length_error("n_estimators times the number of classes exceeds 2147483647 trees");
    }
    trees.reserve(static_cast<size_t>(std::min(total, kMaxReservedTrees)));
}

}  // namespace pexil
