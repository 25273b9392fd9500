#include "learner/sorted_columns.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "common/scratch_vector.h"
#include "learner/key_order.h"

namespace pexil {

// ---------------------------------------------------------------- sorted columns

namespace {

// Rows a thread gathers or packs at a time when a column is sorted on threads.
constexpr int64_t kColumnRowsPerThread = 32768;

}  // namespace

// The columns are sorted one after another, each on every thread: a
// column's sort holds about 28 bytes a row (its values, the sort's buffers,
// its order), and a column on each thread held that once per thread (2.8
// times the training matrix at 16 threads, where one column at a time holds
// a fifth of it at 20 columns). A stable order is unique, so the threads
// change no entry.
SortedColumns::SortedColumns(const double* features, int32_t n_rows, int32_t n_features,
                             const Parallelism& parallelism)
    : n_rows_(std::max(n_rows, 0)), n_features_(std::max(n_features, 0)), features_(features) {
    const size_t n = static_cast<size_t>(n_rows_);
    const size_t d = static_cast<size_t>(n_features_);
    packed_.resize(n * d);
    first_nan_.assign(d, n_rows_);
    const Parallelism threads = n >= kRowsToSortInParallel ? parallelism : Parallelism{};
    ScratchVector<double> column(n);
    ScratchVector<int32_t> order;
    KeyOrderBuffers buffers;
    for (size_t f = 0; f < d; ++f) {
        threads.for_ranges(static_cast<int64_t>(n), kColumnRowsPerThread, [&](int64_t first, int64_t end) {
            for (int64_t i = first; i < end; ++i) column[static_cast<size_t>(i)] = features[static_cast<size_t>(i) * d + f];
        });
        stable_key_order(column.data(), n_rows_, buffers, order, threads);
        pack_column(f, column.data(), order.data(), threads);
    }
}

// Column f's entries from its values and their order: each row with the
// mark of a new key, and where its NaN keys (sorted last) begin.
void SortedColumns::pack_column(size_t f, const double* column, const int32_t* order, const Parallelism& threads) {
    const size_t n = static_cast<size_t>(n_rows_);
    uint32_t* out = packed_.data() + f * n;
    threads.for_ranges(static_cast<int64_t>(n), kColumnRowsPerThread, [&](int64_t first, int64_t end) {
        for (size_t k = static_cast<size_t>(first); k < static_cast<size_t>(end); ++k) {
            const double key = column[static_cast<size_t>(order[k])];
            const bool starts_key = k == 0 || key_sorts_before(column[static_cast<size_t>(order[k - 1])], key);
            out[k] = static_cast<uint32_t>(order[k]) | (starts_key ? kStartsKeyBit : 0);
        }
    });
    const int32_t* nan_start = std::partition_point(
        order, order + n, [&](int32_t row) { return !std::isnan(column[static_cast<size_t>(row)]); });
    first_nan_[f] = static_cast<int32_t>(nan_start - order);
}

// ---------------------------------------------------------------- membership

NodeMembership::NodeMembership(int32_t n_rows)
    : position_of_row_(static_cast<size_t>(std::max(n_rows, 0)), -1) {}

// Rows of a node each thread marks or clears at a time.
constexpr int64_t kMembershipRowsPerThread = 32768;

void NodeMembership::enter(const NodeView& node) {
    // Every row is checked before any is written, so that a bad row leaves
    // the membership as it was; a node's rows are distinct, so its runs of
    // rows write disjoint entries.
    const uint32_t n = static_cast<uint32_t>(position_of_row_.size());
    std::atomic<bool> all_inside{true};
    node.parallelism.for_ranges(node.n_rows, kMembershipRowsPerThread, [&](int64_t first, int64_t end) {
        bool inside = true;
        for (int64_t k = first; k < end; ++k) inside = inside && static_cast<uint32_t>(node.rows[k]) < n;
        if (!inside) all_inside.store(false, std::memory_order_relaxed);
    });
    if (!all_inside.load(std::memory_order_relaxed)) throw std::out_of_range("node row outside the training matrix");
    int32_t* const position_of_row = position_of_row_.data();
    node.parallelism.for_ranges(node.n_rows, kMembershipRowsPerThread, [&](int64_t first, int64_t end) {
        for (int64_t k = first; k < end; ++k) position_of_row[node.rows[k]] = static_cast<int32_t>(k);
    });
}

void NodeMembership::leave(const NodeView& node) {
    int32_t* const position_of_row = position_of_row_.data();
    node.parallelism.for_ranges(node.n_rows, kMembershipRowsPerThread, [&](int64_t first, int64_t end) {
        for (int64_t k = first; k < end; ++k) position_of_row[node.rows[k]] = -1;
    });
}

void NodeMembership::enter_siblings(const NodeView& left, const NodeView& right) {
    enter(right);
    for (int32_t k = 0; k < right.n_rows; ++k) {
        position_of_row_[static_cast<size_t>(right.rows[k])] = right_sibling_code(k);
    }
    try {
        enter(left);
    } catch (...) {
        leave(right);
        throw;
    }
}

EnteredSiblings::EnteredSiblings(NodeMembership& membership, const NodeView& left, const NodeView& right)
    : membership_(membership), left_(left), right_(right) {
    membership_.enter_siblings(left_, right_);
}

EnteredSiblings::~EnteredSiblings() {
    membership_.leave(left_);
    membership_.leave(right_);
}

EnteredNode::EnteredNode(NodeMembership* membership, const NodeView& node)
    : membership_(membership), node_(node) {
    if (membership_ != nullptr) membership_->enter(node_);
}

EnteredNode::~EnteredNode() {
    if (membership_ != nullptr) membership_->leave(node_);
}

// ---------------------------------------------------------------- ranges

namespace {

// Where a node's rows come in node order: its position in the entered
// membership table, -1 for rows outside it.
struct EnteredPositions {
    const NodeMembership& membership;
    int32_t operator()(int32_t row) const { return membership.position_of(row); }
};

// The same for a node of a level map, whose rows ascend: the row itself
// orders it among the node's rows as its position would.
struct SlotPositions {
    const uint8_t* slot_of_row;
    uint8_t slot;
    int32_t operator()(int32_t row) const { return slot_of_row[static_cast<size_t>(row)] == slot ? row : -1; }
};

// Walks a sorted column for the node's bounds, counting every entry looked at
// against a budget shared by all features. order_of(row) places a row of the
// node in node order (>= 0), and is -1 for other rows.
template <typename OrderOf>
class BoundWalk {
public:
    BoundWalk(const SortedColumns& columns, OrderOf order_of, int32_t feature, int64_t& budget)
        : columns_(columns), order_of_(order_of), feature_(feature), budget_(budget) {}

    // The first entry of the node at or after k and before end, or end.
    // False when the budget ran out.
    bool next_member(int32_t k, int32_t end, int32_t& found) {
        for (; k < end; ++k) {
            if (!spend()) return false;
            if (order_of_(columns_.entry(feature_, k).row) >= 0) break;
        }
        found = k;
        return true;
    }

    // The last entry of the node before end and at or after begin, or begin - 1.
    bool previous_member(int32_t end, int32_t begin, int32_t& found) {
        int32_t k = end - 1;
        for (; k >= begin; --k) {
            if (!spend()) return false;
            if (order_of_(columns_.entry(feature_, k).row) >= 0) break;
        }
        found = k;
        return true;
    }

    // Among the node's entries of the key run holding entry k (from its
    // start to its end), the key of the one first in node order: what a pass
    // keeping the first of equal keys holds. Only a zero run needs the walk,
    // for the sign of its first zero.
    bool first_in_node_order(int32_t k, double& key) {
        key = key_of(k);
        if (key != 0.0) return true;
        int32_t start = k;
        while (!columns_.entry(feature_, start).starts_key) {
            if (!spend()) return false;
            --start;
        }
        int32_t best_order = std::numeric_limits<int32_t>::max();
        for (int32_t j = start; j < columns_.n_rows() && (j == start || !columns_.entry(feature_, j).starts_key); ++j) {
            if (!spend()) return false;
            const int32_t order = order_of_(columns_.entry(feature_, j).row);
            if (order >= 0 && order < best_order) {
                best_order = order;
                key = key_of(j);
            }
        }
        return true;
    }

private:
    bool spend() { return budget_-- > 0; }

    double key_of(int32_t k) const { return columns_.key(feature_, k); }

    const SortedColumns& columns_;
    OrderOf order_of_;
    int32_t feature_;
    int64_t& budget_;
};

template <typename OrderOf>
bool walk_column_ranges(const SortedColumns& columns, OrderOf order_of, const NodeView& node, double* low,
                        double* high) {
    // A pass over the rows reads m * d values; the walk gives up at half that.
    int64_t budget = static_cast<int64_t>(node.n_rows) * node.n_features / 2;
    for (int32_t f = 0; f < node.n_features; ++f) {
        BoundWalk<OrderOf> walk(columns, order_of, f, budget);
        const int32_t first_nan = columns.first_nan(f);
        int32_t first = 0;
        if (!walk.next_member(0, first_nan, first)) return false;
        if (first == first_nan) {  // no key but NaN
            low[f] = std::numeric_limits<double>::infinity();
            high[f] = -std::numeric_limits<double>::infinity();
            continue;
        }
        int32_t last = 0;
        if (!walk.previous_member(first_nan, first, last)) return false;
        if (!walk.first_in_node_order(first, low[f]) || !walk.first_in_node_order(last, high[f])) return false;
    }
    return true;
}

}  // namespace

bool column_ranges(const SortedColumns& columns, const NodeMembership& membership,
                   const NodeView& node, double* low, double* high) {
    return walk_column_ranges(columns, EnteredPositions{membership}, node, low, high);
}

bool column_ranges(const SortedColumns& columns, LevelSlots slots, uint8_t slot, const NodeView& node,
                   double* low, double* high) {
    return walk_column_ranges(columns, SlotPositions{slots.slot_of_row, slot}, node, low, high);
}

}  // namespace pexil
