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
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "learner/gain_scan.h"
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

// ---------------------------------------------------------------- in steps
// sefr_candidate is sefr_direction, sefr_projections and sefr_cut in turn; a
// grower that holds several nodes at once takes the steps itself, so that it
// can project the rows of several nodes together.

// Where the feature ranges of a node are read: off the sorted columns, the
// node's rows told by the membership table holding it or by its slot in a
// level map; or, without either, by a pass over its rows. All give the same
// ranges.
struct RangeSource {
    const SortedColumns* columns = nullptr;
    const NodeMembership* membership = nullptr;
    LevelSlots level;
    uint8_t slot = 0;

    static RangeSource entered(const SortedColumns* columns, const NodeMembership* membership) {
        RangeSource source;
        source.columns = columns;
        source.membership = membership;
        return source;
    }
    static RangeSource mapped(const SortedColumns* columns, LevelSlots level, uint8_t slot) {
        RangeSource source;
        source.columns = columns;
        source.level = level;
        source.slot = slot;
        return source;
    }
};

// The node's SEFR direction on the raw feature scale; none when no feature
// varies, the node is too small to cut or one group carries no weight.
std::optional<std::vector<double>> sefr_direction(const NodeView& node, double residual_mass,
                                                  int32_t min_samples_leaf, const RangeSource& source = {});

// The node's rows projected on a direction as traversal scores them, in
// node order.
ScratchVector<double> sefr_projections(const NodeView& node, const std::vector<double>& direction);

// ---------------------------------------------------------------- shared rows
// Several sets of residuals over the same node rows in the same order, given
// a block at a time: the roots of the trees of one round, one per class,
// which hold every row and differ only in their residuals.
class ResidualSets {
public:
    virtual ~ResidualSets() = default;
    virtual int32_t count() const = 0;
    // The residuals of every set at node positions first .. first + n - 1,
    // set s into out[s].
    virtual void fill(int32_t first, int32_t n, double* const* out) const = 0;
};

// Every set's residuals for a block of rows, filled block after block.
class ResidualBlocks {
public:
    ResidualBlocks(int32_t n_sets, int32_t block_rows);
    // Rows first .. first + n - 1, n at most block_rows.
    void fill(const ResidualSets& sets, int32_t first, int32_t n);
    const double* of_set(int32_t set) const { return starts_[static_cast<size_t>(set)]; }

private:
    std::vector<double> values_;
    std::vector<double*> starts_;
};

// A set that passed the stop rules, with its residual mass S.
struct SearchedSet {
    int32_t set = 0;
    double residual_mass = 0.0;
};

// The sefr_direction of the node with each searched set's residuals, bit for
// bit, from shared passes over the rows: each normalised value is divided
// once for all sets (up to kMaxSharedGroupTargets a pass). weights are the
// node's in node order, null when every one is 1.0; node.stats is not read.
std::vector<std::optional<std::vector<double>>> sefr_directions_sharing_rows(
    const NodeView& node, const double* weights, const ResidualSets& sets, std::span<const SearchedSet> searched,
    int32_t min_samples_leaf, const RangeSource& source = {});

// The sefr_projections of the node on each direction, bit for bit, the
// oblique ones from shared passes over the rows (up to kMaxSharedDirections
// a pass): each row is read once for all of them.
std::vector<ScratchVector<double>> sefr_projections_sharing_rows(
    const NodeView& node, std::span<const std::vector<double>* const> directions);

// The gain scan of a node's projections in their stable order (order[k]
// the position of the k-th smallest), on the node's threads when it has
// rows enough; the totals are summed in that order. A cut is accepted only
// with a gain strictly above incumbent_gain (scan_thresholds); the cut
// accepted is the one a lower incumbent would accept, when it beats this one.
ScanResult scan_sorted_projections(const NodeView& node, const double* projections, const int32_t* order,
                                   int32_t min_samples_leaf, double reg_lambda,
                                   double incumbent_gain = -std::numeric_limits<double>::infinity());

// The best cut of the projections; none without a cut of positive gain.
std::optional<SplitCandidate> sefr_cut(const NodeView& node, std::vector<double> direction,
                                       ScratchVector<double> projections, int32_t min_samples_leaf,
                                       double reg_lambda, SearchScratch* shared = nullptr);

// Whether sefr_projections_together serves these nodes (each with its
// direction): two to kMaxNodesProjectedTogether oblique directions, at most
// kMaxFeaturesProjectedTogether features, and the nodes holding at least
// three quarters of the n_matrix_rows rows, every one of which the pass
// projects.
constexpr int32_t kMaxNodesProjectedTogether = 4;
constexpr int32_t kMaxFeaturesProjectedTogether = 64;
bool projections_go_together(std::span<const NodeView> nodes, std::span<const std::vector<double>* const> directions,
                             int32_t n_matrix_rows);

// The sefr_projections of each node, bit for bit, from one pass over every
// row of the matrix in row order (every_row holds 0 .. n_matrix_rows - 1):
// where the nodes' rows interleave, as siblings' and cousins' do, the pass
// reads each row once, where a pass per node reads the cache lines that
// neighbouring rows share once per node. The level map marks node s's rows
// with slots[s]; rows it marks for no node are projected and dropped.
// of_row (n_matrix_rows values) is the caller's working array, which the
// pass writes in row order before each node takes its own rows' values.
std::vector<ScratchVector<double>> sefr_projections_together(std::span<const NodeView> nodes,
                                                             std::span<const std::vector<double>* const> directions,
                                                             LevelSlots level, std::span<const uint8_t> slots,
                                                             const int32_t* every_row, int32_t n_matrix_rows,
                                                             double* of_row);

}  // namespace pexil
