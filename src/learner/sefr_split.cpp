#include "learner/sefr_split.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "common/numeric_constants.h"
#include "core/tree_model.h"
#include "kernels/sefr_kernels.h"
#include "learner/gain_scan.h"
#include "learner/key_order.h"

namespace pexil {

namespace {

struct FeatureRanges {
    std::vector<double> low;
    std::vector<double> high;
    std::vector<uint8_t> active;  // high > low
    bool any_active = false;
};

NodeRows rows_of(const NodeView& node) {
    return NodeRows{node.features, node.n_features, node.rows, node.n_rows};
}

// Fewest node rows for which a pass over them goes to the fit's threads.
constexpr int64_t kRowsForThreads = 8192;

// body(first, end) over runs of the node's rows, on the fit's threads when
// the node is large enough.
template <typename Body>
void for_row_runs(const NodeView& node, Body body) {
    node.parallelism.for_ranges(node.n_rows, kRowsForThreads, body);
}

// The ranges pass over the node's rows, on the fit's threads when the node
// is large enough: each run of rows bounds its own rows from the starting
// bounds, and the runs' bounds are then taken in run order by the pass's own
// rule. That keeps its result: the first of equal extremes in node order
// (the first of 0.0 and -0.0), each run's being the first of its rows.
void pass_ranges(const NodeView& node, double* low, double* high) {
    const int32_t d = node.n_features;
    const int64_t runs = node.parallelism.chunk_count(node.n_rows, kRowsForThreads);
    if (runs <= 1) {
        node.kernels->sefr.ranges(rows_of(node), low, high);
        return;
    }
    std::vector<double> run_low(static_cast<size_t>(runs * d)), run_high(static_cast<size_t>(runs * d));
    node.parallelism.for_chunks(node.n_rows, kRowsForThreads, [&](int64_t run, int64_t first, int64_t end) {
        // Bounds of the run's own, written back at its end: runs sharing a
        // cache line of one array would contend for it at every row.
        std::vector<double> own_low(low, low + d), own_high(high, high + d);
        node.kernels->sefr.ranges(rows_of(node).row_range(static_cast<int32_t>(first), static_cast<int32_t>(end - first)),
                                  own_low.data(), own_high.data());
        std::copy(own_low.begin(), own_low.end(), run_low.begin() + run * d);
        std::copy(own_high.begin(), own_high.end(), run_high.begin() + run * d);
    });
    for (int64_t run = 0; run < runs; ++run) {
        for (int32_t j = 0; j < d; ++j) {
            const double run_min = run_low[static_cast<size_t>(run * d + j)];
            const double run_max = run_high[static_cast<size_t>(run * d + j)];
            low[j] = run_min < low[j] ? run_min : low[j];
            high[j] = run_max > high[j] ? run_max : high[j];
        }
    }
}

// The ranges off the sorted columns, false when the source has none to offer
// or the walk gave up.
bool ranges_off_columns(const NodeView& node, const RangeSource& source, double* low, double* high) {
    if (source.columns == nullptr) return false;
    if (source.membership != nullptr) return column_ranges(*source.columns, *source.membership, node, low, high);
    if (source.level.slot_of_row != nullptr) return column_ranges(*source.columns, source.level, source.slot, node, low, high);
    return false;
}

FeatureRanges feature_ranges(const NodeView& node, const RangeSource& source) {
    const int32_t d = node.n_features;
    FeatureRanges ranges;
    ranges.low.assign(static_cast<size_t>(d), std::numeric_limits<double>::infinity());
    ranges.high.assign(static_cast<size_t>(d), -std::numeric_limits<double>::infinity());
    ranges.active.assign(static_cast<size_t>(d), 0);
    const bool read_off_columns = ranges_off_columns(node, source, ranges.low.data(), ranges.high.data());
    if (!read_off_columns) {
        // The walk may have given up halfway: start the pass afresh.
        ranges.low.assign(static_cast<size_t>(d), std::numeric_limits<double>::infinity());
        ranges.high.assign(static_cast<size_t>(d), -std::numeric_limits<double>::infinity());
        // NaN compares false both ways and changes neither bound.
        pass_ranges(node, ranges.low.data(), ranges.high.data());
    }
    for (int32_t j = 0; j < d; ++j) {
        // A constrained feature takes no part in an oblique direction: only
        // axis cuts, which the constraint checks, read it (monotone.h).
        const bool constrained = node.monotone != nullptr && node.monotone->of(j) != 0;
        ranges.active[j] = ranges.high[j] > ranges.low[j] && !constrained;
        ranges.any_active = ranges.any_active || ranges.active[j];
    }
    return ranges;
}

// Each row's weight |g| * w / S, in node order (weights null when every one
// is 1.0); the group sums read each row's group from its residual's sign and
// sum the groups' masses. A plain map, which the compiler runs several rows
// at a time.
void weigh_rows(const double* residual, const double* weight, int32_t m, double residual_mass, double* row_weight) {
    if (weight == nullptr) {
        for (int32_t i = 0; i < m; ++i) row_weight[i] = std::fabs(residual[i]) / residual_mass;  // |g| * 1.0 is |g|
    } else {
        for (int32_t i = 0; i < m; ++i) row_weight[i] = (std::fabs(residual[i]) * weight[i]) / residual_mass;
    }
}

// What the group sums divide each feature by: its range's width, or 1.0 for
// an inactive column so that its (unused) sums stay ordinary numbers.
std::vector<double> group_divisors(const FeatureRanges& ranges) {
    std::vector<double> divisor(ranges.low.size(), 1.0);
    for (size_t j = 0; j < divisor.size(); ++j) {
        if (ranges.active[j]) divisor[j] = ranges.high[j] - ranges.low[j];
    }
    return divisor;
}

// The group sums of the min-max normalised features in node order, each
// group's sums from 0.0. Inactive columns are all zeros and their
// coefficients are zero whatever they would sum to.
struct GroupSums {
    std::vector<double> positive;
    std::vector<double> negative;
    GroupMasses masses;

    explicit GroupSums(size_t d) : positive(d, 0.0), negative(d, 0.0) {}
};

// The SEFR weights mapped back to the raw feature scale; none when either
// residual group carries no weight.
std::optional<std::vector<double>> coefficients_of_sums(const FeatureRanges& ranges, const GroupSums& sums) {
    const double positive_mass = sums.masses.positive;
    const double negative_mass = sums.masses.negative;
    if (positive_mass <= 0.0 || negative_mass <= 0.0) {
        return std::nullopt;
    }
    const size_t d = ranges.low.size();
    std::vector<double> coefficients(d, 0.0);
    for (size_t j = 0; j < d; ++j) {
        if (!ranges.active[j]) continue;
        const double range_width = ranges.high[j] - ranges.low[j];
        const double positive_mean = sums.positive[j] / positive_mass;
        const double negative_mean = sums.negative[j] / negative_mass;
        // The SEFR weight of feature j (arXiv:2006.04620, the weight of each
        // feature from the two class means of the normalised feature).
        const double sefr_weight =
            (positive_mean - negative_mean) / (negative_mean + positive_mean + kSefrDenominatorFloor);
        double coefficient = sefr_weight / range_width;
        // Finiteness first: an overflow to infinity becomes 0, not the clamp.
        if (!std::isfinite(coefficient)) coefficient = 0.0;
        coefficient = std::min(coefficient, kSefrCoefficientBound);
        coefficient = std::max(coefficient, -kSefrCoefficientBound);
        coefficients[j] = coefficient;
    }
    return coefficients;
}

std::optional<std::vector<double>> sefr_coefficients(const NodeView& node, double residual_mass,
                                                     const FeatureRanges& ranges) {
    const NodeStatistics& stats = *node.stats;
    const std::vector<double> divisor = group_divisors(ranges);
    // Released with the coefficients, before the projections are sorted.
    ScratchVector<double> row_weights(static_cast<size_t>(node.n_rows));
    const double* weights = stats.weights();
    for_row_runs(node, [&](int64_t first, int64_t end) {
        weigh_rows(stats.residual.data() + first, weights != nullptr ? weights + first : nullptr,
                   static_cast<int32_t>(end - first), residual_mass, row_weights.data() + first);
    });
    // The normalised value is formed where it is summed rather than stored
    // as an m x d block; the arithmetic is the same. One thread: a feature's
    // sums are a chain over the rows in node order, which only a window of
    // features could split, and that lost to one thread's pass here in every
    // form tried (a thread per window reading the rows: each reads every
    // row's cache lines for a few of their values; the rows' terms formed by
    // row and summed by feature: moving the terms between threads cost more
    // than forming them). A level's nodes take a thread each instead
    // (TreeGrower::find_directions).
    GroupSums sums(divisor.size());
    node.kernels->sefr.group_sums(rows_of(node), row_weights.data(), stats.residual.data(), ranges.low.data(),
                                  divisor.data(), sums.positive.data(), sums.negative.data(), sums.masses);
    return coefficients_of_sums(ranges, sums);
}

// Rows of the shared passes, whose residuals and row weights are formed for
// every set a block at a time.
constexpr int32_t kSharedBlockRows = 1024;

// The group sums of up to kMaxSharedGroupTargets searched sets, added block
// by block into sums (one per searched set); every set's residuals are
// filled for a block, those of the searched sets summed.
void add_shared_group_sums(const NodeView& node, const double* weights, const ResidualSets& sets,
                           std::span<const SearchedSet> searched, const FeatureRanges& ranges,
                           const std::vector<double>& divisor, GroupSums* sums) {
    const int32_t n_sets = static_cast<int32_t>(searched.size());
    ResidualBlocks blocks(sets.count(), kSharedBlockRows);
    std::vector<double> row_weights(static_cast<size_t>(n_sets) * kSharedBlockRows);
    std::array<const double*, kMaxSharedGroupTargets> residual_of{}, weight_of{};
    std::array<double*, kMaxSharedGroupTargets> positive_of{}, negative_of{};
    std::array<GroupMasses, kMaxSharedGroupTargets> masses{};
    for (int32_t s = 0; s < n_sets; ++s) {
        residual_of[s] = blocks.of_set(searched[s].set);
        weight_of[s] = row_weights.data() + static_cast<size_t>(s) * kSharedBlockRows;
        positive_of[s] = sums[s].positive.data();
        negative_of[s] = sums[s].negative.data();
        masses[s] = sums[s].masses;
    }
    const GroupTargets targets{n_sets, weight_of.data(), residual_of.data(), positive_of.data(), negative_of.data(),
                               masses.data()};
    const SharedGroupSumPass pass = node.kernels->sefr.shared_group_sums;
    for (int32_t first = 0; first < node.n_rows; first += kSharedBlockRows) {
        const int32_t n = std::min(kSharedBlockRows, node.n_rows - first);
        const double* block_weights = weights != nullptr ? weights + first : nullptr;
        blocks.fill(sets, first, n);
        for (int32_t s = 0; s < n_sets; ++s) {
            weigh_rows(residual_of[s], block_weights, n, searched[s].residual_mass,
                       row_weights.data() + static_cast<size_t>(s) * kSharedBlockRows);
        }
        pass(NodeRows{node.features, node.n_features, node.rows + first, n}, ranges.low.data(), divisor.data(),
             targets);
    }
    for (int32_t s = 0; s < n_sets; ++s) sums[s].masses = masses[s];
}

}  // namespace

ResidualBlocks::ResidualBlocks(int32_t n_sets, int32_t block_rows)
    : values_(static_cast<size_t>(n_sets) * static_cast<size_t>(block_rows)) {
    for (int32_t set = 0; set < n_sets; ++set) {
        starts_.push_back(values_.data() + static_cast<size_t>(set) * static_cast<size_t>(block_rows));
    }
}

void ResidualBlocks::fill(const ResidualSets& sets, int32_t first, int32_t n) { sets.fill(first, n, starts_.data()); }

std::vector<std::optional<std::vector<double>>> sefr_directions_sharing_rows(
    const NodeView& node, const double* weights, const ResidualSets& sets, std::span<const SearchedSet> searched,
    int32_t min_samples_leaf, const RangeSource& source) {
    std::vector<std::optional<std::vector<double>>> directions(searched.size());
    const FeatureRanges ranges = feature_ranges(node, source);
    // As sefr_direction: nothing to sum for these nodes.
    if (!ranges.any_active || !node_is_scannable(node.n_rows, min_samples_leaf)) {
        return directions;
    }
    const std::vector<double> divisor = group_divisors(ranges);
    std::vector<GroupSums> sums(searched.size(), GroupSums(divisor.size()));
    for (size_t first = 0; first < searched.size(); first += kMaxSharedGroupTargets) {
        const size_t n_sets = std::min(searched.size() - first, static_cast<size_t>(kMaxSharedGroupTargets));
        add_shared_group_sums(node, weights, sets, searched.subspan(first, n_sets), ranges, divisor,
                              sums.data() + first);
    }
    for (size_t s = 0; s < searched.size(); ++s) directions[s] = coefficients_of_sums(ranges, sums[s]);
    return directions;
}

// The score traversal computes before adding the bias (split_projection), so
// that the partition and prediction agree: the dot product in feature order,
// zeros included, or the feature itself when the direction happens to be an
// axis split. The constant of the min-max shift is left to the threshold.
ScratchVector<double> sefr_projections(const NodeView& node, const std::vector<double>& coefficients) {
    ScratchVector<double> projections(static_cast<size_t>(node.n_rows));
    const int32_t axis_feature = axis_split_feature(coefficients, node.n_features);
    if (axis_feature >= 0) {
        for (int32_t i = 0; i < node.n_rows; ++i) projections[i] = node.feature(i, axis_feature);
        return projections;
    }
    for_row_runs(node, [&](int64_t first, int64_t end) {
        node.kernels->sefr.projections(rows_of(node).row_range(static_cast<int32_t>(first),
                                                               static_cast<int32_t>(end - first)),
                                       coefficients.data(), projections.data() + first);
    });
    return projections;
}

std::vector<ScratchVector<double>> sefr_projections_sharing_rows(
    const NodeView& node, std::span<const std::vector<double>* const> directions) {
    const int32_t d = node.n_features;
    std::vector<ScratchVector<double>> projections(directions.size());
    // Axis directions take the feature itself (sefr_projections); the
    // oblique ones go through the shared passes.
    std::vector<size_t> oblique;
    for (size_t s = 0; s < directions.size(); ++s) {
        if (axis_split_feature(*directions[s], d) >= 0) {
            projections[s] = sefr_projections(node, *directions[s]);
        } else {
            oblique.push_back(s);
        }
    }
    const SharedProjectionPass pass = node.kernels->sefr.shared_projections;
    for (size_t first = 0; first < oblique.size(); first += kMaxSharedDirections) {
        const size_t count = std::min(oblique.size() - first, static_cast<size_t>(kMaxSharedDirections));
        std::vector<double> coef(count * static_cast<size_t>(d));
        std::array<double*, kMaxSharedDirections> out{};
        for (size_t k = 0; k < count; ++k) {
            const size_t s = oblique[first + k];
            std::copy(directions[s]->begin(), directions[s]->end(), coef.begin() + static_cast<std::ptrdiff_t>(k * d));
            projections[s] = ScratchVector<double>(static_cast<size_t>(node.n_rows));
            out[k] = projections[s].data();
        }
        for_row_runs(node, [&](int64_t first_row, int64_t end) {
            std::array<double*, kMaxSharedDirections> run_out{};
            for (size_t k = 0; k < count; ++k) run_out[k] = out[k] + first_row;
            pass(rows_of(node).row_range(static_cast<int32_t>(first_row), static_cast<int32_t>(end - first_row)),
                 coef.data(), static_cast<int32_t>(count), run_out.data());
        });
    }
    return projections;
}

static_assert(kMaxNodesProjectedTogether == kMaxProjectionSlots, "one slot of the pass per node");

bool projections_go_together(std::span<const NodeView> nodes, std::span<const std::vector<double>* const> directions,
                             int32_t n_matrix_rows) {
    if (nodes.size() < 2 || nodes.size() > static_cast<size_t>(kMaxNodesProjectedTogether)) return false;
    if (nodes.front().n_features > kMaxFeaturesProjectedTogether) return false;
    int64_t rows = 0;
    for (size_t s = 0; s < nodes.size(); ++s) {
        if (axis_split_feature(*directions[s], nodes[s].n_features) >= 0) return false;
        rows += nodes[s].n_rows;
    }
    // Every matrix row is projected: the pass pays when the nodes hold most.
    return rows * 4 >= static_cast<int64_t>(n_matrix_rows) * 3;
}

std::vector<ScratchVector<double>> sefr_projections_together(std::span<const NodeView> nodes,
                                                             std::span<const std::vector<double>* const> directions,
                                                             LevelSlots level, std::span<const uint8_t> slots,
                                                             const int32_t* every_row, int32_t n_matrix_rows,
                                                             double* of_row) {
    const int32_t d = nodes.front().n_features;
    // The pass takes each node's direction from the slot the map gives it.
    int32_t n_slots = 0;
    for (uint8_t slot : slots) n_slots = std::max(n_slots, slot + 1);
    std::vector<double> coef(static_cast<size_t>(n_slots) * d, 0.0);
    for (size_t s = 0; s < nodes.size(); ++s) {
        std::copy(directions[s]->begin(), directions[s]->end(), coef.begin() + static_cast<std::ptrdiff_t>(slots[s]) * d);
    }
    const Parallelism& parallelism = nodes.front().parallelism;
    const NodeRows every{nodes.front().features, d, every_row, n_matrix_rows};
    parallelism.for_ranges(n_matrix_rows, kRowsForThreads, [&](int64_t first, int64_t end) {
        nodes.front().kernels->sefr.slotted_projections(
            every.row_range(static_cast<int32_t>(first), static_cast<int32_t>(end - first)), level.slot_of_row + first,
            coef.data(), n_slots, of_row + first);
    });
    std::vector<ScratchVector<double>> projections;
    projections.reserve(nodes.size());
    for (const NodeView& node : nodes) {
        ScratchVector<double>& own = projections.emplace_back(static_cast<size_t>(node.n_rows));
        for_row_runs(node, [&](int64_t first, int64_t end) {
            for (int64_t k = first; k < end; ++k) own[static_cast<size_t>(k)] = of_row[static_cast<size_t>(node.rows[k])];
        });
    }
    return projections;
}

namespace {

// The gain scan of a node's projections in sorted order. Unlike the axis
// search, the totals are summed in sorted order. The scan reads the keys and
// statistics through the order as it needs them.
ScanResult scan_projections(const NodeView& node, const double* projections, const int32_t* order,
                            int32_t min_samples_leaf, double reg_lambda, double incumbent_gain) {
    const int32_t m = node.n_rows;
    const double* a = node.stats->weighted_residuals();
    const double* b = node.stats->curvature_weights();
    double total_a = 0.0;
    double total_b = 0.0;
    if (b == nullptr) {
        // m ones, summed in any order.
        for (int32_t k = 0; k < m; ++k) total_a += a[order[k]];
        total_b = static_cast<double>(m);
    } else {
        for (int32_t k = 0; k < m; ++k) {
            total_a += a[order[k]];
            total_b += b[order[k]];
        }
    }
    return scan_thresholds(node.kernels->gain, projections, order, a, b, m, total_a, total_b, min_samples_leaf,
                           reg_lambda, incumbent_gain);
}

// The same scan with its gains formed on the fit's threads: the running
// sums first, in one chain as above (whose last sums are the totals), then
// the blocks of cuts judged side by side.
ScanResult scan_projections_on_threads(const NodeView& node, const double* projections, const int32_t* order,
                                       int32_t min_samples_leaf, double reg_lambda, double incumbent_gain) {
    const int32_t m = node.n_rows;
    const double* a = node.stats->weighted_residuals();
    const double* b = node.stats->curvature_weights();
    const RunningSums sums = scan_through_positions(a, b, order, [&](auto statistics) {
        return RunningSums(statistics, m, b == nullptr, node.parallelism);
    });
    const auto key_at = [projections, order](int64_t k) { return projections[order[k]]; };
    const auto key_rises_after = [&key_at](int64_t k) { return key_at(k + 1) > key_at(k); };
    ScanResult result = scan_running_sums(node.kernels->gain, key_rises_after, sums, m, sums.total_a(m),
                                          b == nullptr ? static_cast<double>(m) : sums.total_b(m),
                                          min_samples_leaf, reg_lambda, incumbent_gain, node.parallelism);
    if (result.accepted) result.threshold = cut_threshold(key_at(result.position), key_at(result.position + 1));
    return result;
}

}  // namespace

ScanResult scan_sorted_projections(const NodeView& node, const double* projections, const int32_t* order,
                                   int32_t min_samples_leaf, double reg_lambda, double incumbent_gain) {
    return node.parallelism.threads() > 1 && node.n_rows >= 2 * kRowsForThreads
               ? scan_projections_on_threads(node, projections, order, min_samples_leaf, reg_lambda, incumbent_gain)
               : scan_projections(node, projections, order, min_samples_leaf, reg_lambda, incumbent_gain);
}

std::optional<SplitCandidate> sefr_cut(const NodeView& node, std::vector<double> coefficients,
                                       ScratchVector<double> projections, int32_t min_samples_leaf,
                                       double reg_lambda, SearchScratch* shared) {
    const int32_t m = node.n_rows;
    SearchScratch own_scratch;
    SearchScratch& scratch = shared != nullptr ? *shared : own_scratch;
    stable_key_order(projections.data(), m, scratch.sort, scratch.order, node.parallelism);
    // The sort's own arrays are released once the order is known: held
    // through the node's other search, they would raise its peak memory.
    scratch.sort = KeyOrderBuffers{};
    const ScanResult scan =
        scan_sorted_projections(node, projections.data(), scratch.order.data(), min_samples_leaf, reg_lambda);
    if (!scan.accepted || !(scan.gain > 0.0)) {
        return std::nullopt;
    }
    SplitCandidate candidate;
    candidate.coefficients = std::move(coefficients);
    candidate.threshold = scan.threshold;
    candidate.gain = scan.gain;
    candidate.projections = std::move(projections);
    return candidate;
}

std::optional<std::vector<double>> sefr_direction(const NodeView& node, double residual_mass,
                                                  int32_t min_samples_leaf, const RangeSource& source) {
    const FeatureRanges ranges = feature_ranges(node, source);
    // Too few rows means no candidate whatever the direction; nothing below
    // draws randomness, so deciding it before the direction changes no result.
    if (!ranges.any_active || !node_is_scannable(node.n_rows, min_samples_leaf)) {
        return std::nullopt;
    }
    // Running out of memory here fails the fit (MemoryError in Python, the
    // core keeps its previous model). Treating it as "no SEFR candidate"
    // would make the model depend on how much memory the machine has.
    return sefr_coefficients(node, residual_mass, ranges);
}

std::optional<SplitCandidate> sefr_candidate(const NodeView& node, double residual_mass,
                                             int32_t min_samples_leaf, double reg_lambda,
                                             const SortedColumns* columns,
                                             const NodeMembership* membership, SearchScratch* shared) {
    std::optional<std::vector<double>> coefficients =
        sefr_direction(node, residual_mass, min_samples_leaf, RangeSource::entered(columns, membership));
    if (!coefficients) {
        return std::nullopt;
    }
    ScratchVector<double> projections = sefr_projections(node, *coefficients);
    return sefr_cut(node, std::move(*coefficients), std::move(projections), min_samples_leaf, reg_lambda, shared);
}

}  // namespace pexil
