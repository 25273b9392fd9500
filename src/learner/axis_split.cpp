#include "learner/axis_split.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "kernels/filter_kernels.h"
#include "learner/gain_scan.h"
#include "learner/key_order.h"

namespace pexil {

// ---------------------------------------------------------------- node orders

namespace {

// Filtering walks the whole column once; sorting a node costs a few passes
// over its own rows. Filter when the node holds at least this share of the
// column's rows.
constexpr int64_t kFilterWhenNodeHoldsOneIn = 8;

// Whether a node's rows ascend: then filtering keeps every run of equal keys
// in node order, with no run to sort, as without row subsampling. Checked
// once per node rather than once per feature.
bool rows_ascend(const NodeView& node) {
    return std::is_sorted(node.rows, node.rows + node.n_rows);
}

}  // namespace

AxisSearchSpace::AxisSearchSpace(const SortedColumns* columns, const NodeMembership* membership,
                                 AxisOrderSource source, SearchScratch* shared)
    : columns_(membership != nullptr ? columns : nullptr),
      membership_(membership),
      source_(source),
      scratch_(shared != nullptr ? shared : &own_scratch_) {}

void AxisSearchSpace::prepare_threads(int32_t threads) {
    const size_t others = static_cast<size_t>(std::max(threads, 1) - 1);
    while (thread_spaces_.size() < others) {
        thread_spaces_.push_back(std::make_unique<AxisSearchSpace>(columns_, membership_, source_));
    }
}

AxisSearchSpace& AxisSearchSpace::for_thread(int32_t thread) {
    const size_t index = static_cast<size_t>(thread);
    return index < thread_spaces_.size() ? *thread_spaces_[index] : *this;
}

bool AxisSearchSpace::filters(const NodeView& node) const {
    switch (source_) {
        case AxisOrderSource::sort_per_node:
            return false;
        case AxisOrderSource::filter_always:
            return columns_ != nullptr;
        case AxisOrderSource::filter_when_cheaper:
            break;
    }
    return columns_ != nullptr &&
           static_cast<int64_t>(node.n_rows) * kFilterWhenNodeHoldsOneIn >= columns_->n_rows();
}

void AxisSearchSpace::start_node(const NodeView& node) {
    filter_kernels_ = &node.kernels->filter;
    filtering_ = filters(node);
    rows_ascending_ = filtering_ && rows_ascend(node);
    // Ascending and as many as the matrix has: rows 0, 1, ..., n - 1.
    holds_whole_column_ = rows_ascending_ && node.n_rows == columns_->n_rows();
    const size_t m = static_cast<size_t>(node.n_rows);
    order_.positions.resize(m + 1);
    if (filtering_ && !rows_ascending_) key_starts_.resize(m + 1);
    if (!filtering_) column_.resize(m);
}

bool AxisSearchSpace::filters_siblings(const NodeView& left, const NodeView& right) const {
    if (columns_ == nullptr || source_ == AxisOrderSource::sort_per_node) return false;
    if (source_ == AxisOrderSource::filter_always) return true;
    const int64_t both = static_cast<int64_t>(left.n_rows) + right.n_rows;
    return both * kFilterWhenNodeHoldsOneIn >= columns_->n_rows();
}

namespace {

void size_order(AxisSearchSpace::NodeOrder& order, std::vector<uint8_t>& key_starts, bool ascending,
                int32_t n_rows) {
    const size_t m = static_cast<size_t>(n_rows);
    order.positions.resize(m + 1);
    if (!ascending) key_starts.resize(m + 1);
}

}  // namespace

void AxisSearchSpace::start_siblings(const NodeView& left, const NodeView& right) {
    filter_kernels_ = &left.kernels->filter;
    rows_ascending_ = rows_ascend(left) && rows_ascend(right);
    holds_whole_column_ = false;
    size_order(order_, key_starts_, rows_ascending_, left.n_rows);
    size_order(right_order_, right_key_starts_, rows_ascending_, right.n_rows);
}

const AxisSearchSpace::NodeOrder& AxisSearchSpace::order_node(const NodeView& node, int32_t feature) {
    if (filtering_) {
        filter_column(feature);
    } else {
        sort_node_column(node, feature);
    }
    return order_;
}

void AxisSearchSpace::sort_node_column(const NodeView& node, int32_t feature) {
    const int32_t m = node.n_rows;
    for (int32_t k = 0; k < m; ++k) column_[static_cast<size_t>(k)] = node.feature(k, feature);
    // On the fit's threads for a node that may use them: never one searched
    // inside a task of the pool (see best_axis_cut_on_threads).
    stable_key_order(column_.data(), m, scratch_->sort, scratch_->order, node.parallelism);
    const int32_t* order = scratch_->order.data();
    std::copy(order, order + m, order_.positions.begin());
}

namespace {

// Sorts by position every run of equal keys that is out of order. A run
// starts where a key starts (key_starts), and at the first NaN key (NaN keys
// start no key but form a run of their own).
void order_ties_by_position(int32_t* positions, const uint8_t* key_starts, int32_t m, int32_t first_nan) {
    int32_t run_start = 0;
    bool run_in_order = true;
    for (int32_t k = 1; k <= m; ++k) {
        if (k == m || key_starts[k] || k == first_nan) {
            if (!run_in_order) std::sort(positions + run_start, positions + k);
            run_start = k;
            run_in_order = true;
        } else if (positions[k] < positions[k - 1]) {
            run_in_order = false;
        }
    }
}

}  // namespace

namespace {

// Where filtering writes when the node's rows do not ascend: the kept
// positions, and whether a key starts at each kept entry, for ordering ties
// by position. (The rows of a fit without row subsampling always ascend:
// then the filter keeps the positions alone, filter_kernels.h.)
struct FilterOutput {
    int32_t* positions;
    uint8_t* key_starts;
};

// Keeps the node's entries among column[first, last). Every entry is written
// at the next output place and kept by moving on only when its row is in the
// node: no branch to mispredict on the node's half-random membership. The
// outputs hold one spare place for the writes past the last kept entry.
// key_started says whether a key started among the entries skipped since the
// last kept one; keys_can_start is false for the NaN entries.
int32_t keep_node_entries(const uint32_t* column, int32_t first, int32_t last,
                          NodeMembership::Positions position_of, bool keys_can_start, int32_t out,
                          uint8_t& key_started, FilterOutput output) {
    const uint8_t can_start = keys_can_start ? 1 : 0;
    for (int32_t k = first; k < last; ++k) {
        const SortedColumns::Entry entry = SortedColumns::decode(column[k]);
        const int32_t position = position_of(entry.row);
        const uint8_t kept = position >= 0;
        output.positions[out] = position;
        key_started |= static_cast<uint8_t>(entry.starts_key);
        output.key_starts[out] = key_started & can_start;
        key_started &= static_cast<uint8_t>(kept ^ 1);
        out += kept;
    }
    return out;
}

// The node holds every row in row order, so each row's position is the row
// itself and every entry is kept: the column read as it is stored.
void copy_whole_column(const uint32_t* column, int32_t n_rows, int32_t* positions) {
    for (int32_t k = 0; k < n_rows; ++k) positions[k] = SortedColumns::decode(column[k]).row;
}

}  // namespace

void AxisSearchSpace::filter_column(int32_t feature) {
    const uint32_t* column = columns_->packed_column(feature);
    if (holds_whole_column_) {
        copy_whole_column(column, columns_->n_rows(), order_.positions.data());
        return;
    }
    const NodeMembership::Positions position_of = membership_->positions();
    if (rows_ascending_) {
        filter_kernels_->keep_members(column, columns_->n_rows(), position_of.position_of_row,
                                      order_.positions.data());
        return;
    }
    const int32_t first_nan = columns_->first_nan(feature);
    const FilterOutput output{order_.positions.data(), key_starts_.data()};
    uint8_t key_started = 0;
    const int32_t kept_keys = keep_node_entries(column, 0, first_nan, position_of, true, 0, key_started, output);
    const int32_t kept = keep_node_entries(column, first_nan, columns_->n_rows(), position_of, false, kept_keys,
                                           key_started, output);
    order_ties_by_position(output.positions, output.key_starts, kept, kept_keys);
}

namespace {

// Where one sibling's kept entries go, and whether a key started among the
// entries skipped since its last kept one.
struct SiblingCursor {
    FilterOutput output;
    int32_t out = 0;
    uint8_t key_started = 0;

    // Writes the entry and keeps it only when kept, without a branch.
    void offer(int32_t position, uint8_t kept, uint8_t starts_key, uint8_t can_start) {
        output.positions[out] = position;
        key_started |= starts_key;
        output.key_starts[out] = key_started & can_start;
        key_started &= static_cast<uint8_t>(kept ^ 1);
        out += kept;
    }
};

// keep_node_entries for two siblings at once: every entry is offered to both.
void keep_sibling_entries(const uint32_t* column, int32_t first, int32_t last,
                          NodeMembership::Positions code_of, bool keys_can_start, SiblingCursor& left,
                          SiblingCursor& right) {
    const uint8_t can_start = keys_can_start ? 1 : 0;
    for (int32_t k = first; k < last; ++k) {
        const SortedColumns::Entry entry = SortedColumns::decode(column[k]);
        const int32_t code = code_of(entry.row);
        const uint8_t starts_key = static_cast<uint8_t>(entry.starts_key);
        left.offer(code, static_cast<uint8_t>(code >= 0), starts_key, can_start);
        right.offer(NodeMembership::right_sibling_code(code), static_cast<uint8_t>(code <= -2), starts_key,
                    can_start);
    }
}

}  // namespace

AxisSearchSpace::SiblingOrders AxisSearchSpace::order_siblings(int32_t feature) {
    const uint32_t* column = columns_->packed_column(feature);
    const NodeMembership::Positions code_of = membership_->positions();
    if (rows_ascending_) {
        filter_kernels_->keep_sibling_members(column, columns_->n_rows(), code_of.position_of_row,
                                              order_.positions.data(), right_order_.positions.data());
        return SiblingOrders{order_, right_order_};
    }
    SiblingCursor left{FilterOutput{order_.positions.data(), key_starts_.data()}};
    SiblingCursor right{FilterOutput{right_order_.positions.data(), right_key_starts_.data()}};
    const int32_t first_nan = columns_->first_nan(feature);
    keep_sibling_entries(column, 0, first_nan, code_of, true, left, right);
    const int32_t left_keys = left.out;
    const int32_t right_keys = right.out;
    keep_sibling_entries(column, first_nan, columns_->n_rows(), code_of, false, left, right);
    order_ties_by_position(left.output.positions, left.output.key_starts, left.out, left_keys);
    order_ties_by_position(right.output.positions, right.output.key_starts, right.out, right_keys);
    return SiblingOrders{order_, right_order_};
}

// ---------------------------------------------------------------- search

namespace {

// Reads a whole sorted column's statistics as ThroughPositions does, each
// entry's row standing for its position; the second form when every
// curvature weight is 1.0.
struct ThroughColumn {
    const double* a;
    const double* b;
    const uint32_t* column;
    double a_at(int64_t k) const { return a[SortedColumns::decode(column[k]).row]; }
    double b_at(int64_t k) const { return b[SortedColumns::decode(column[k]).row]; }
};

struct UnitCurvatureThroughColumn {
    const double* a;
    const uint32_t* column;
    double a_at(int64_t k) const { return a[SortedColumns::decode(column[k]).row]; }
    double b_at(int64_t) const { return 1.0; }
};

// One node's search across the features: its totals, summed in node order
// as its statistics were gathered, and the best cut so far. A later feature
// wins only with a strictly greater gain.
class NodeCutSearch {
public:
    NodeCutSearch(const NodeView& node, int32_t min_samples_leaf, double reg_lambda,
                  double incumbent_gain = -std::numeric_limits<double>::infinity())
        : node_(node),
          min_samples_leaf_(min_samples_leaf),
          reg_lambda_(reg_lambda),
          total_a_(node.stats->residual_sum),
          total_b_(node.stats->curvature_sum),
          best_gain_(incumbent_gain) {}

    void consider(int32_t feature, const AxisSearchSpace::NodeOrder& order) {
        const int32_t* positions = order.positions.data();
        // The scan asks this of few cuts (see judge_block): the keys are read
        // from the matrix then. NaN keys never rise.
        const auto key_rises_after = [this, positions, feature](int64_t k) {
            return node_.feature(positions[k + 1], feature) > node_.feature(positions[k], feature);
        };
        const NodeStatistics& stats = *node_.stats;
        const ChildOrder children = child_order(feature);
        const ScanResult scan = scan_through_positions(
            stats.weighted_residuals(), stats.curvature_weights(), positions,
            [&](auto statistics) { return scan_feature(key_rises_after, statistics, children); });
        if (scan.accepted) take(feature, scan, positions[scan.position], positions[scan.position + 1]);
    }

    // The node is every row in row order: its order of a feature is the
    // sorted column itself, each entry's row its node position, read as it
    // is stored.
    void consider_whole_column(int32_t feature, const SortedColumns& columns) {
        const uint32_t* column = columns.packed_column(feature);
        const int32_t first_nan = columns.first_nan(feature);
        const auto row_at = [column](int64_t k) { return SortedColumns::decode(column[k]).row; };
        // No cut next to a NaN: entries from first_nan on never start a key
        // that a cut may fall before.
        const auto key_rises_after = [column, first_nan](int64_t k) {
            return k + 1 < first_nan && SortedColumns::decode(column[k + 1]).starts_key;
        };
        const NodeStatistics& stats = *node_.stats;
        const ChildOrder order = child_order(feature);
        const ScanResult scan =
            stats.curvature_weights() == nullptr
                ? scan_feature(key_rises_after, UnitCurvatureThroughColumn{stats.weighted_residuals(), column}, order)
                : scan_feature(key_rises_after,
                               ThroughColumn{stats.weighted_residuals(), stats.curvature_weights(), column}, order);
        if (scan.accepted) take(feature, scan, row_at(scan.position), row_at(scan.position + 1));
    }

    // The gain scan of one feature's order, from the node's totals and the
    // best gain so far; on a constrained feature, only over the cuts whose
    // children's values are in the constraint's order.
    template <typename KeyRisesAfter, typename Statistics>
    ScanResult scan_feature(KeyRisesAfter key_rises_after, Statistics statistics, const ChildOrder& order) const {
        return scan_sorted(node_.kernels->gain, key_rises_after, statistics, node_.n_rows, total_a_, total_b_,
                           min_samples_leaf_, reg_lambda_, best_gain_, order.direction != 0 ? &order : nullptr);
    }

    // What a cut on the feature must respect (direction 0: nothing).
    ChildOrder child_order(int32_t feature) const {
        ChildOrder order;
        if (node_.monotone == nullptr) return order;
        order.direction = node_.monotone->of(feature);
        order.bounds = node_.bounds;
        order.total_a = total_a_;
        order.total_b = total_b_;
        order.reg_lambda = reg_lambda_;
        order.unit_curvature = node_.stats->regression;
        return order;
    }

    // The scan's cut, between the node positions below and above it.
    void take(int32_t feature, const ScanResult& scan, int32_t below, int32_t above) {
        best_gain_ = scan.gain;
        best_feature_ = feature;
        best_threshold_ = cut_threshold(node_.feature(below, feature), node_.feature(above, feature));
    }

    // Another search's cut of the same node, weighed as if its feature came
    // next: it wins only with a strictly greater gain.
    void offer(const NodeCutSearch& later) {
        if (later.best_feature_ < 0 || !(later.best_gain_ > best_gain_)) return;
        best_gain_ = later.best_gain_;
        best_feature_ = later.best_feature_;
        best_threshold_ = later.best_threshold_;
    }

    std::optional<AxisCut> best() const {
        if (best_feature_ < 0 || !(best_gain_ > 0.0)) return std::nullopt;
        return AxisCut{best_feature_, best_threshold_, best_gain_};
    }

private:
    const NodeView& node_;
    int32_t min_samples_leaf_;
    double reg_lambda_;
    double total_a_;
    double total_b_;
    double best_gain_;
    int32_t best_feature_ = -1;
    double best_threshold_ = 0.0;
};

// Fewest node rows for which the features are searched on the fit's threads.
constexpr int32_t kRowsForThreads = 8192;

bool searches_on_threads(const NodeView& node, size_t n_features) {
    return node.parallelism.threads() > 1 && n_features > 1 && node.n_rows >= kRowsForThreads;
}

// The threads' spaces grow to the largest node they search, about 8 bytes a
// node row each (measured: a full search of 20 features on 16 threads
// raised a fit's peak by three quarters of the training matrix). The
// spaces beside the caller's are kept within this share of the matrix.
constexpr double kThreadSpacesShareOfMatrix = 0.3;
constexpr double kThreadSpaceBytesPerRow = 10.0;

// How many threads a node's features are searched on: one per run of
// features, the threads beyond the first no more than the budget above
// pays for (a row of the matrix holds 8 bytes per feature).
int64_t feature_search_threads(const NodeView& node, size_t n_searched) {
    const double row_bytes = 8.0 * static_cast<double>(node.n_features);
    const int64_t spaces = static_cast<int64_t>(kThreadSpacesShareOfMatrix * row_bytes / kThreadSpaceBytesPerRow);
    return std::min<int64_t>({static_cast<int64_t>(node.parallelism.threads()), static_cast<int64_t>(n_searched),
                              1 + spaces});
}

// body(space, first, end) for runs [first, end) of the n features on the
// fit's threads, each with the space of the thread that runs it.
template <typename Body>
void for_feature_runs(const NodeView& node, size_t n, AxisSearchSpace& space, Body body) {
    space.prepare_threads(node.parallelism.threads());
    const int64_t runs = feature_search_threads(node, n);
    const int64_t features_per_run = (static_cast<int64_t>(n) + runs - 1) / runs;
    node.parallelism.for_ranges_with_thread(static_cast<int64_t>(n), features_per_run,
                                            [&](int32_t thread, int64_t first, int64_t end) {
        body(space.for_thread(thread), static_cast<size_t>(first), static_cast<size_t>(end));
    });
}

// The search of a large node, its features split across the fit's threads.
// Each feature is scanned on its own against the incumbent, then the
// features' cuts are weighed in list order: the cut the one-thread search
// finds, as a feature's cut (its first of the greatest gain) does not depend
// on the gain it has to beat; only whether it is found does.
std::optional<AxisCut> best_axis_cut_on_threads(const NodeView& node, const std::vector<int32_t>& features,
                                                int32_t min_samples_leaf, double reg_lambda,
                                                AxisSearchSpace& space, double incumbent_gain) {
    std::vector<NodeCutSearch> searches(features.size(),
                                        NodeCutSearch(node, min_samples_leaf, reg_lambda, incumbent_gain));
    // Each run is a task of the pool, which must not start jobs of its own:
    // it orders its features on its thread alone.
    NodeView on_one_thread = node;
    on_one_thread.parallelism = Parallelism{};
    for_feature_runs(node, features.size(), space, [&](AxisSearchSpace& buffers, size_t first, size_t end) {
        buffers.start_node(on_one_thread);
        const SortedColumns* whole_columns = buffers.whole_columns();
        for (size_t k = first; k < end; ++k) {
            if (whole_columns != nullptr) {
                searches[k].consider_whole_column(features[k], *whole_columns);
            } else {
                searches[k].consider(features[k], buffers.order_node(on_one_thread, features[k]));
            }
        }
    });
    NodeCutSearch combined(node, min_samples_leaf, reg_lambda, incumbent_gain);
    for (const NodeCutSearch& search : searches) combined.offer(search);
    return combined.best();
}

}  // namespace

std::optional<AxisCut> best_axis_cut(const NodeView& node, const std::vector<int32_t>& features,
                                     int32_t min_samples_leaf, double reg_lambda,
                                     AxisSearchSpace* space, double incumbent_gain) {
    if (!node_is_scannable(node.n_rows, min_samples_leaf)) {
        return std::nullopt;
    }
    if (space != nullptr && searches_on_threads(node, features.size())) {
        return best_axis_cut_on_threads(node, features, min_samples_leaf, reg_lambda, *space, incumbent_gain);
    }
    NodeCutSearch search(node, min_samples_leaf, reg_lambda, incumbent_gain);
    AxisSearchSpace own_space(nullptr, nullptr, AxisOrderSource::sort_per_node);
    AxisSearchSpace& buffers = space != nullptr ? *space : own_space;
    buffers.start_node(node);
    const SortedColumns* whole_columns = buffers.whole_columns();
    for (int32_t feature : features) {
        if (whole_columns != nullptr) {
            search.consider_whole_column(feature, *whole_columns);
        } else {
            search.consider(feature, buffers.order_node(node, feature));
        }
    }
    return search.best();
}

SiblingCuts best_axis_cuts_of_siblings(const NodeView& left, const NodeView& right,
                                       const std::vector<int32_t>& features, int32_t min_samples_leaf,
                                       double reg_lambda, AxisSearchSpace& space) {
    const bool left_scannable = node_is_scannable(left.n_rows, min_samples_leaf);
    const bool right_scannable = node_is_scannable(right.n_rows, min_samples_leaf);
    NodeCutSearch left_search(left, min_samples_leaf, reg_lambda);
    NodeCutSearch right_search(right, min_samples_leaf, reg_lambda);
    if ((left_scannable || right_scannable) && searches_on_threads(left, features.size())) {
        // As best_axis_cut_on_threads, for both siblings.
        std::vector<NodeCutSearch> lefts(features.size(), left_search);
        std::vector<NodeCutSearch> rights(features.size(), right_search);
        for_feature_runs(left, features.size(), space, [&](AxisSearchSpace& buffers, size_t first, size_t end) {
            buffers.start_siblings(left, right);
            for (size_t k = first; k < end; ++k) {
                const AxisSearchSpace::SiblingOrders orders = buffers.order_siblings(features[k]);
                if (left_scannable) lefts[k].consider(features[k], orders.left);
                if (right_scannable) rights[k].consider(features[k], orders.right);
            }
        });
        for (size_t k = 0; k < features.size(); ++k) {
            left_search.offer(lefts[k]);
            right_search.offer(rights[k]);
        }
        return SiblingCuts{left_scannable ? left_search.best() : std::nullopt,
                           right_scannable ? right_search.best() : std::nullopt};
    }
    space.start_siblings(left, right);
    for (int32_t feature : features) {
        if (!left_scannable && !right_scannable) break;
        const AxisSearchSpace::SiblingOrders orders = space.order_siblings(feature);
        if (left_scannable) left_search.consider(feature, orders.left);
        if (right_scannable) right_search.consider(feature, orders.right);
    }
    return SiblingCuts{left_scannable ? left_search.best() : std::nullopt,
                       right_scannable ? right_search.best() : std::nullopt};
}

SplitCandidate axis_split_candidate(const NodeView& node, const AxisCut& cut) {
    SplitCandidate candidate;
    candidate.coefficients.assign(static_cast<size_t>(node.n_features), 0.0);
    candidate.coefficients[static_cast<size_t>(cut.feature)] = 1.0;
    candidate.threshold = cut.threshold;
    candidate.gain = cut.gain;
    candidate.projections.resize(static_cast<size_t>(node.n_rows));
    node.parallelism.for_ranges(node.n_rows, kRowsForThreads, [&](int64_t first, int64_t end) {
        for (int64_t k = first; k < end; ++k) {
            candidate.projections[static_cast<size_t>(k)] = node.feature(static_cast<int32_t>(k), cut.feature);
        }
    });
    return candidate;
}

std::optional<SplitCandidate> axis_candidate(const NodeView& node,
                                             const std::vector<int32_t>& features,
                                             int32_t min_samples_leaf, double reg_lambda,
                                             AxisSearchSpace* space) {
    const std::optional<AxisCut> cut = best_axis_cut(node, features, min_samples_leaf, reg_lambda, space);
    if (!cut) {
        return std::nullopt;
    }
    return axis_split_candidate(node, *cut);
}

}  // namespace pexil
