#pragma once
// The second-order gain of cutting a node along one sorted key, shared by the
// SEFR and the axis search so that their gains are directly comparable.

#include <cstdint>

namespace pexil {

struct ScanResult {
    bool accepted = false;
    double gain = 0.0;       // the incumbent gain when nothing was accepted
    int32_t position = -1;   // last sorted position on the left
    double threshold = 0.0;  // midpoint of the keys on both sides of the cut
};

// Fewest rows a scan leaves on either side: min_samples_leaf, at least 1.
int32_t scan_leaf_floor(int32_t min_samples_leaf);

// Whether a node of this many rows leaves room for one admissible cut
// (m >= 2 * floor, in 64 bits so that a floor near INT32_MAX cannot overflow).
bool node_is_scannable(int32_t n_rows, int32_t min_samples_leaf);

// sorted_keys ascending; sorted_a (w * g) and sorted_b (c * w) in the same
// order. The totals are summed by the caller, in the order it documents. A
// position replaces the incumbent only with a finite, strictly greater gain,
// so the earliest of equal gains wins. Callers ensure node_is_scannable.
ScanResult scan_thresholds(const double* sorted_keys, const double* sorted_a,
                           const double* sorted_b, int32_t n_rows, double total_a,
                           double total_b, int32_t min_samples_leaf, double reg_lambda,
                           double incumbent_gain);

}  // namespace pexil
