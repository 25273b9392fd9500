#pragma once
// Distribution of a node's rows to its two children by a split's projections.

#include <cstdint>
#include <vector>

namespace pexil {

struct RowPartition {
    std::vector<int32_t> left_rows;   // node order kept
    std::vector<int32_t> right_rows;  // node order kept
    std::vector<uint8_t> goes_left;   // per node position
};

// A row goes left when projection + bias <= 0 (goes_left_of, the rule of
// traversal); a NaN projection or bias sends it right. bias is the value the
// node stores, bias_for_threshold() of the chosen threshold.
RowPartition partition_rows(const std::vector<int32_t>& rows,
                            const std::vector<double>& projections, double bias);

// Both sides non-empty and holding at least min_samples_leaf rows (the value
// unchanged, compared in 64 bits).
bool partition_respects_leaf_size(const RowPartition& partition, int32_t min_samples_leaf);

}  // namespace pexil
