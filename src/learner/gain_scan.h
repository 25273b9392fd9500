#pragma once
// The one gain scan both split searches share: the second-order gain of
// every cut along a node's sorted order, as a template over how it reads
// that order (scan_sorted), and its form for sorted keys at hand
// (scan_thresholds, which the SEFR search uses); the axis search
// instantiates scan_sorted with its own readers of keys and statistics.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <vector>

#include "common/numeric_constants.h"
#include "common/scratch_vector.h"
#include "common/worker_pool.h"
#include "kernels/gain_kernels.h"
#include "learner/monotone.h"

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

// The second-order gain of every cut along one sorted key. The keys and the
// statistics node_a (w * g) and node_b (c * w) are in node order and read
// through positions[k], the node position at sorted position k (the keys
// ascending in that order); node_b is null when every b is 1.0. The totals
// are summed by the caller, in the order it documents. A cut may fall after
// position k only where the next key is strictly greater (never next to a
// NaN). A position replaces the incumbent only with a finite, strictly
// greater gain, so the earliest of equal gains wins. The threshold is the
// midpoint of the keys on both sides of the accepted cut. Callers ensure
// node_is_scannable.
ScanResult scan_thresholds(const GainKernels& kernels, const double* node_keys, const int32_t* positions,
                           const double* node_a, const double* node_b, int32_t n_rows, double total_a,
                           double total_b, int32_t min_samples_leaf, double reg_lambda, double incumbent_gain);

// The threshold of a cut between two adjacent sorted keys.
inline double cut_threshold(double below, double above) { return (below + above) * 0.5; }

// Reads the statistics at sorted position k (a_at, b_at) from arrays in
// node order through the node positions in sorted order. Where every
// curvature weight is 1.0 (the node statistics' curvature_weights() null), none is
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
auto scan_through_positions(const double* a, const double* b, const int32_t* positions, Scan scan) {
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

// What every block of one scan shares: the gain terms, the bounds on the
// cuts a leaf floor admits, and the kernels.
struct ScanFrame {
    GainTerms terms;
    int64_t cuts = 0;         // cut k falls between sorted positions k and k + 1
    int64_t lowest_cut = 0;   // k + 1 >= leaf_floor
    int64_t highest_cut = 0;  // m - k - 1 >= leaf_floor
    GainBlock gains_of = nullptr;
    BlockMayBeat may_beat = nullptr;
    // Under a monotone constraint, what a cut's children must respect
    // besides the keys (null: nothing).
    const ChildOrder* order = nullptr;

    ScanFrame(const GainKernels& kernels, int32_t n_rows, double total_a, double total_b, int32_t min_samples_leaf,
              double reg_lambda, const ChildOrder* child_order = nullptr) {
        order = child_order;
        const int64_t leaf_floor = scan_leaf_floor(min_samples_leaf);
        const int64_t m = n_rows;
        terms.total_a = total_a;
        // The constant joins reg_lambda before the total: (H + (lambda + floor)).
        terms.parent_curvature = total_b + (reg_lambda + kGainDenominatorFloor);
        terms.parent_term = (total_a * total_a) / terms.parent_curvature;
        terms.reg_lambda = reg_lambda;
        cuts = m - 1;
        lowest_cut = leaf_floor - 1;
        highest_cut = m - 1 - leaf_floor;
        gains_of = kernels.gains;
        may_beat = kernels.may_beat;
    }

    // Judges the cuts of the block from cut first on, whose running sums
    // are block_a and block_b (kGainBlock of them; lanes past the last cut
    // hold any finite numbers: computed, never judged).
    template <typename KeyRisesAfter>
    void judge(int64_t first, const double* block_a, const double* block_b, KeyRisesAfter& key_rises_after,
               ScanResult& result) const {
        // Most blocks hold no cut that could beat the best so far: a bound
        // says so without forming their gains.
        if (!may_beat(block_a, block_b, terms, result.gain)) return;
        double gain[kGainBlock];
        gains_of(block_a, block_b, terms, gain);
        // Cuts leaving fewer than leaf_floor rows on a side are outside
        // [lowest_cut, highest_cut].
        const int64_t count = std::min<int64_t>(kGainBlock, cuts - first);
        const int64_t begin = std::max<int64_t>(first, lowest_cut);
        const int64_t end = std::min<int64_t>(first + count, highest_cut + 1);
        if (order == nullptr) {
            judge_block(gain, first, begin, end, key_rises_after, result);
            return;
        }
        // A cut whose children's values are out of order is skipped as a
        // cut between equal keys is.
        auto admitted = [&](int64_t k) {
            return order->admits(block_a[k - first], block_b[k - first]) && key_rises_after(k);
        };
        judge_block(gain, first, begin, end, admitted, result);
    }
};

// The gain scan: key_rises_after(k) says whether a cut may
// fall between sorted positions k and k + 1 as far as the keys go, and
// statistics reads the statistics at sorted position k (as ThroughPositions
// does). The running sums are added in sorted order; the gains of a block of
// cuts are then formed side by side, and the cuts are judged in order. With
// an order, only cuts it admits are judged.
template <typename KeyRisesAfter, typename Statistics>
ScanResult scan_sorted(const GainKernels& kernels, KeyRisesAfter key_rises_after, Statistics statistics,
                       int32_t n_rows, double total_a, double total_b, int32_t min_samples_leaf, double reg_lambda,
                       double incumbent_gain, const ChildOrder* order = nullptr) {
    ScanResult result;
    result.gain = incumbent_gain;
    const ScanFrame frame(kernels, n_rows, total_a, total_b, min_samples_leaf, reg_lambda, order);
    const int64_t cuts = frame.cuts;
    // The running sums fill two blocks in turn: the next block is summed
    // before the current one is judged, so that its sums are long stored
    // when the vector loads read them (a load of a value stored just before
    // waits for the store). Lanes past the last cut hold earlier sums.
    double blocks_a[2][kGainBlock] = {};
    double blocks_b[2][kGainBlock] = {};
    double left_a = 0.0;
    double left_b = 0.0;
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
        if (first + kGainBlock < cuts) sum_block(first + kGainBlock, blocks_a[current ^ 1], blocks_b[current ^ 1]);
        frame.judge(first, blocks_a[current], blocks_b[current], key_rises_after, result);
    }
    return result;
}

// The running sums of a scan over every sorted position, for a scan split
// across threads: left_a[k] = left_a[k - 1] + a_at(k) from 0.0 in sorted
// order, the chain scan_sorted adds, so that left_a[m - 1] is the total in
// sorted order; left_b likewise, or k + 1 where every b is 1.0 (a running
// sum of ones is the count, exact). The arrays hold kGainBlock spare sums
// past the last, for the last block's loads.
struct RunningSums {
    ScratchVector<double> a;
    ScratchVector<double> b;

    template <typename Statistics>
    RunningSums(Statistics statistics, int32_t n_rows, bool unit_curvature, const Parallelism& parallelism)
        : a(static_cast<size_t>(n_rows) + kGainBlock), b(static_cast<size_t>(n_rows) + kGainBlock) {
        const int64_t m = n_rows;
        double left_a = 0.0;
        if (unit_curvature) {
            for (int64_t k = 0; k < m; ++k) a[k] = (left_a += statistics.a_at(k));
            parallelism.for_ranges(m, int64_t{1} << 16, [&](int64_t first, int64_t end) {
                for (int64_t k = first; k < end; ++k) b[k] = static_cast<double>(k + 1);
            });
        } else {
            double left_b = 0.0;
            for (int64_t k = 0; k < m; ++k) {
                a[k] = (left_a += statistics.a_at(k));
                b[k] = (left_b += statistics.b_at(k));
            }
        }
        std::fill(a.begin() + m, a.end(), 0.0);
        std::fill(b.begin() + m, b.end(), 0.0);
    }

    double total_a(int32_t n_rows) const { return n_rows > 0 ? a[n_rows - 1] : 0.0; }
    double total_b(int32_t n_rows) const { return n_rows > 0 ? b[n_rows - 1] : 0.0; }
};

// scan_sorted over running sums at hand, its blocks judged on the threads:
// each run of blocks finds its own best against the incumbent, and the runs'
// results are weighed in order, a later one winning only with a strictly
// greater gain. That is scan_sorted's cut (the earliest of the largest
// gain), as a run's best does not depend on the gain it has to beat; only
// whether it is found does. key_rises_after must be safe to call from
// several threads at once.
template <typename KeyRisesAfter>
ScanResult scan_running_sums(const GainKernels& kernels, KeyRisesAfter key_rises_after, const RunningSums& sums,
                             int32_t n_rows, double total_a, double total_b, int32_t min_samples_leaf,
                             double reg_lambda, double incumbent_gain, const Parallelism& parallelism) {
    const ScanFrame frame(kernels, n_rows, total_a, total_b, min_samples_leaf, reg_lambda);
    const int64_t blocks = frame.cuts > 0 ? (frame.cuts + kGainBlock - 1) / kGainBlock : 0;
    std::vector<ScanResult> runs(static_cast<size_t>(std::max<int64_t>(parallelism.chunk_count(blocks, 64), 1)));
    parallelism.for_chunks(blocks, 64, [&](int64_t run, int64_t first_block, int64_t end_block) {
        ScanResult& result = runs[static_cast<size_t>(run)];
        result.gain = incumbent_gain;
        KeyRisesAfter rises = key_rises_after;
        for (int64_t block = first_block; block < end_block; ++block) {
            const int64_t first = block * kGainBlock;
            frame.judge(first, sums.a.data() + first, sums.b.data() + first, rises, result);
        }
    });
    ScanResult best;
    best.gain = incumbent_gain;
    for (const ScanResult& run : runs) {
        if (run.accepted && run.gain > best.gain) best = run;
    }
    return best;
}

}  // namespace pexil
