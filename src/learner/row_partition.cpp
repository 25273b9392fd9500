/*
 * Sends each of a node's rows to one of two child lists by its projection and bias, and checks the
 * child sizes against a minimum.
 */
#include "learner/row_partition.h"

#include <cstddef>

#include "core/tree_model.h"

namespace pexil {

RowPartition partition_rows(const std::vector<int32_t>& rows,
                            const std::vector<double>& projections, double bias) {
    RowPartition partition;
    partition.left_rows.reserve(rows.size());
    partition.right_rows.reserve(rows.size());
    partition.goes_left.resize(rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
        // Indexed by node position k, not by row id, so projections needs an entry for each of
        // rows, in the same order.
        const bool left = goes_left_of(projections[k], bias);
        partition.goes_left[k] = left;
        (left ? partition.left_rows : partition.right_rows).push_back(rows[k]);
    }
    return partition;
}

bool partition_respects_leaf_size(const RowPartition& partition, int32_t min_samples_leaf) {
    const int64_t left = static_cast<int64_t>(partition.left_rows.size());
    const int64_t right = static_cast<int64_t>(partition.right_rows.size());
    // With a minimum of 0, a 5 to 0 split would pass the size comparisons alone; the tests against
    // zero reject it.
    return left > 0 && right > 0 && left >= min_samples_leaf && right >= min_samples_leaf;
}

}  // namespace pexil
