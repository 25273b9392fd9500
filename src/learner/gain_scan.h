#pragma once
// The one gain scan both split searches share, as a template over how it
// reads a node's sorted order: scan_thresholds (node_statistics.h) is its
// form for sorted keys at hand; the axis search instantiates it with its own
// readers of keys and statistics.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "common/numeric_constants.h"
#include "learner/gain_kernels.h"
#include "learner/node_statistics.h"

namespace pexil {

// Reads the statistics at sorted position k (a_at, b_at) from arrays in
// node order through the node positions in sorted order. Where every
// curvature weight is 1.0 (NodeStatistics::curvature_weights() null), none is
// read: a running sum of ones is the count, exact in any order, so the
// scan's sums keep their bits and it reads one array instead of two.
struct ThroughPositions {
    const double* a;
    const double* b;
    const int32_t* position;
    double a_at(int64_t k) const { return a[position[k]]; }
    double b_at(int64_t k) const { return b[position[k]]; }
};

struct UnitCurvatureThroughPositions {
    const double* a;
    const int32_t* position;
    double a_at(int64_t k) const { return a[position[k]]; }
    double b_at(int64_t) const { return 1.0; }
};

// Calls scan(reader) with the reader of the statistics a and b (b null when
// every curvature weight is 1.0) through positions.
template <typename Scan>
ScanResult scan_through_positions(const double* a, const double* b, const int32_t* positions, Scan scan) {
    if (b == nullptr) return scan(UnitCurvatureThroughPositions{a, positions});
    return scan(ThroughPositions{a, b, positions});
}

// Judges cuts begin .. end - 1 in order (gain[k - first] is cut k's gain): a cut
// replaces the best so far with a finite, strictly greater gain where the
// key rises after it. That is the earliest cut of the largest finite gain
// above the best among the cuts where the key rises; when the earliest cut of
// the largest gain of all rises, it is that one, found with one question
// about the keys (which may cost a lookup) instead of one per improving cut.
template <typename KeyRisesAfter>
void judge_block(const double* gain, int64_t first, int64_t begin, int64_t end, KeyRisesAfter& key_rises_after,
                 ScanResult& result) {
    double block_best = result.gain;
    int64_t block_best_cut = -1;
    for (int64_t k = begin; k < end; ++k) {
        const double candidate = gain[k - first];
        if (candidate > block_best && std::isfinite(candidate)) {
            block_best = candidate;
            block_best_cut = k;
        }
    }
    if (block_best_cut < 0) return;
    if (key_rises_after(block_best_cut)) {
        result.accepted = true;
        result.gain = block_best;
        result.position = static_cast<int32_t>(block_best_cut);
        return;
    }
    for (int64_t k = begin; k < end; ++k) {
        const double candidate = gain[k - first];
        if (candidate > result.gain && std::isfinite(candidate) && key_rises_after(k)) {
            result.accepted = true;
            result.gain = candidate;
            result.position = static_cast<int32_t>(k);
        }
    }
}

// The scan of node_statistics.h: key_rises_after(k) says whether a cut may
// fall between sorted positions k and k + 1 as far as the keys go, and
// statistics reads the statistics at sorted position k (as ThroughPositions
// does). The running sums are added in sorted order; the gains of a block of
// cuts are then formed side by side, and the cuts are judged in order.
template <typename KeyRisesAfter, typename Statistics>
ScanResult scan_sorted(KeyRisesAfter key_rises_after, Statistics statistics, int32_t n_rows, double total_a,
                       double total_b, int32_t min_samples_leaf, double reg_lambda, double incumbent_gain) {
    ScanResult result;
    result.gain = incumbent_gain;
    const int64_t leaf_floor = scan_leaf_floor(min_samples_leaf);
    const int64_t m = n_rows;
    GainTerms terms;
    terms.total_a = total_a;
    // The constant joins reg_lambda before the total: (H + (lambda + floor)).
    terms.parent_curvature = total_b + (reg_lambda + kGainDenominatorFloor);
    terms.parent_term = (total_a * total_a) / terms.parent_curvature;
    terms.reg_lambda = reg_lambda;
    const VectorWidth width = widest_supported_width();
    const GainBlock gains_of = gain_block(width);
    const BlockMayBeat may_beat = block_may_beat(width);
    // The running sums fill two blocks in turn: the next block is summed
    // before the current one is judged, so that its sums are long stored
    // when the vector loads read them (a load of a value stored just before
    // waits for the store). Lanes past the last cut hold earlier sums:
    // computed, never judged.
    double blocks_a[2][kGainBlock] = {};
    double blocks_b[2][kGainBlock] = {};
    double gain[kGainBlock];
    double left_a = 0.0;
    double left_b = 0.0;
    const int64_t cuts = m - 1;  // cut k falls between sorted positions k and k + 1
    const int64_t lowest_cut = leaf_floor - 1;  // k + 1 >= leaf_floor
    const int64_t highest_cut = m - 1 - leaf_floor;  // m - k - 1 >= leaf_floor
    const auto sum_block = [&](int64_t first, double* block_a, double* block_b) {
        const int64_t count = std::min<int64_t>(kGainBlock, cuts - first);
        for (int64_t i = 0; i < count; ++i) {
            left_a += statistics.a_at(first + i);
            left_b += statistics.b_at(first + i);
            block_a[i] = left_a;
            block_b[i] = left_b;
        }
    };
    if (cuts > 0) sum_block(0, blocks_a[0], blocks_b[0]);
    for (int64_t first = 0, current = 0; first < cuts; first += kGainBlock, current ^= 1) {
        const int64_t count = std::min<int64_t>(kGainBlock, cuts - first);
        if (first + kGainBlock < cuts) sum_block(first + kGainBlock, blocks_a[current ^ 1], blocks_b[current ^ 1]);
        const double* block_a = blocks_a[current];
        const double* block_b = blocks_b[current];
        // Most blocks hold no cut that could beat the best so far: a bound
        // says so without forming their gains.
        if (!may_beat(block_a, block_b, terms, result.gain)) continue;
        gains_of(block_a, block_b, terms, gain);
        // Cuts leaving fewer than leaf_floor rows on a side are outside
        // [lowest_cut, highest_cut].
        const int64_t begin = std::max<int64_t>(first, lowest_cut);
        const int64_t end = std::min<int64_t>(first + count, highest_cut + 1);
        judge_block(gain, first, begin, end, key_rises_after, result);
    }
    return result;
}

}  // namespace pexil
