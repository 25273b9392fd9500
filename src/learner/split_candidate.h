#pragma once
// The result of a split search for one node; a search that finds nothing
// returns an empty std::optional<SplitCandidate>.

#include <vector>

namespace pexil {

struct SplitCandidate {
    // One per feature; one-hot for an axis split.
    std::vector<double> coefficients;
    // Rows whose projection is <= threshold go left (the node stores
    // bias_for_threshold(threshold)).
    double threshold = 0.0;
    // Always > 0 in a candidate that exists.
    double gain = 0.0;
    // The key each node row was sorted by, in node order: split_projection()
    // of the row, as traversal computes it. The partition uses these values,
    // never recomputed ones.
    std::vector<double> projections;
};

}  // namespace pexil
