#pragma once
// The training matrix's columns, each sorted once per fit, and what a node
// reads off them: the order of its rows by one feature (see axis_split.h)
// and the range of every feature over its rows.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/worker_pool.h"
#include "kernels/filter_kernels.h"
#include "learner/node_statistics.h"

namespace pexil {

// Every feature's training rows, sorted once per fit by key_sorts_before with
// ties in row order, and where each run of equal keys starts. The matrix is
// borrowed and must outlive the columns.
class SortedColumns {
public:
    // With a pool, columns are sorted on its threads (the same result).
    SortedColumns(const double* features, int32_t n_rows, int32_t n_features, const Parallelism& parallelism = {});

    // Fewest rows for which sorting columns on several threads pays.
    static constexpr size_t kRowsToSortInParallel = 4096;

    int32_t n_rows() const { return n_rows_; }

    // Entry k of a feature's sorted column.
    struct Entry {
        int32_t row;
        // The key differs from the one of entry k - 1 (and entry k is the
        // first of its key; the first NaN starts the run of NaNs).
        bool starts_key;
    };
    Entry entry(int32_t feature, int32_t k) const { return decode(packed_column(feature)[k]); }

    // A feature's entries as stored, for loops over a whole column: the row
    // in the low 31 bits (kRowBits), the top bit marking the start of a key.
    static constexpr uint32_t kStartsKeyBit = uint32_t{1} << 31;
    static constexpr uint32_t kRowBits = kColumnEntryRowBits;
    static_assert(kRowBits == kStartsKeyBit - 1, "the row fills the bits below the key mark");
    const uint32_t* packed_column(int32_t feature) const {
        return packed_.data() + static_cast<size_t>(feature) * static_cast<size_t>(n_rows_);
    }
    static Entry decode(uint32_t packed) {
        return Entry{static_cast<int32_t>(packed & kRowBits), (packed & kStartsKeyBit) != 0};
    }

    // Entries from this one on hold NaN keys.
    int32_t first_nan(int32_t feature) const { return first_nan_[static_cast<size_t>(feature)]; }

    // The key of entry k: the matrix value of its row.
    double key(int32_t feature, int32_t k) const {
        return features_[static_cast<int64_t>(entry(feature, k).row) * n_features_ + feature];
    }

private:
    void pack_column(size_t feature, const double* column, const int32_t* order, const Parallelism& threads);

    int32_t n_rows_ = 0;
    int32_t n_features_ = 0;
    const double* features_ = nullptr;  // borrowed; unchanged during the fit
    std::vector<uint32_t> packed_;  // feature-major, n_rows per feature
    std::vector<int32_t> first_nan_;
};

// Where each training row sits in the node being grown: its node position,
// or -1 for rows outside it. One node at a time is entered, or two siblings:
// then the left one's rows hold their positions and the right one's rows
// right_sibling_code(position).
class NodeMembership {
public:
    explicit NodeMembership(int32_t n_rows);

    // Throws std::out_of_range for a row outside 0 .. n_rows - 1.
    void enter(const NodeView& node);
    void leave(const NodeView& node);
    void enter_siblings(const NodeView& left, const NodeView& right);

    // -2 - position: below -1, so that it tells the right sibling's rows from
    // the left one's (>= 0) and from rows outside both (-1).
    static int32_t right_sibling_code(int32_t position) { return -2 - position; }

    int32_t position_of(int32_t row) const { return position_of_row_[static_cast<size_t>(row)]; }

    // position_of from a plain pointer that a loop can keep in a register.
    struct Positions {
        const int32_t* position_of_row;

        int32_t operator()(int32_t row) const { return position_of_row[static_cast<size_t>(row)]; }
    };
    Positions positions() const { return Positions{position_of_row_.data()}; }

private:
    std::vector<int32_t> position_of_row_;
};

// Enters two siblings for as long as it lives.
class EnteredSiblings {
public:
    EnteredSiblings(NodeMembership& membership, const NodeView& left, const NodeView& right);
    ~EnteredSiblings();
    EnteredSiblings(const EnteredSiblings&) = delete;
    EnteredSiblings& operator=(const EnteredSiblings&) = delete;

private:
    NodeMembership& membership_;
    const NodeView& left_;
    const NodeView& right_;
};

// Enters a node for as long as it lives, however its growth ends.
class EnteredNode {
public:
    EnteredNode(NodeMembership* membership, const NodeView& node);
    ~EnteredNode();
    EnteredNode(const EnteredNode&) = delete;
    EnteredNode& operator=(const EnteredNode&) = delete;

private:
    NodeMembership* membership_;
    const NodeView& node_;
};

// The ranges of every feature over the entered node's rows, NaN left out:
// low[j] the smallest key, high[j] the largest, +inf and -inf when the
// node has no key but NaN. They are the first and the last of the node's
// rows in each sorted column, found by walking in from both ends; the walk
// gives up, returning false with low and high partly written, once it has
// looked at more entries than half the node's values (then a pass over the
// rows is the cheaper way). The result
// is the one a pass in node order keeping the first of equal keys gives,
// down to the sign of a zero bound.
bool column_ranges(const SortedColumns& columns, const NodeMembership& membership,
                   const NodeView& node, double* low, double* high);

// Which node each training row is in, for the nodes of one level whose rows
// ascend: slot_of_row[row] is the node's slot, kNoSlot for rows in none.
// Where rows ascend, node order is row order, so the map alone tells what
// the membership table does, and is written once for a whole level.
struct LevelSlots {
    static constexpr uint8_t kNoSlot = 0xff;
    const uint8_t* slot_of_row = nullptr;
};

// column_ranges of the node in slot `slot` of the map, whose rows ascend.
bool column_ranges(const SortedColumns& columns, LevelSlots slots, uint8_t slot, const NodeView& node,
                   double* low, double* high);

}  // namespace pexil
