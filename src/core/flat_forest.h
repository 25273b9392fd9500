#pragma once
// The evaluation layout of an ensemble: every tree's nodes in one flat,
// read-only array, built once per fitted model (after a fit, after reading
// bytes) and read by every prediction.
//
// Every walk makes exactly the decisions of Tree's own walk: an axis node
// reads x[f] and goes left when x[f] + bias <= 0; any other inner node sums
// coef[j] * x[j] from 0.0 in feature order, then adds the bias; NaN goes
// right. A broken link of a damaged record ends at a leaf worth 0.0, as
// Tree::predict_row does. Only the order in which independent walks and
// independent dot products are computed differs:
//
// - Many rows go through the trees in blocks of 64 rows, one tree at a time,
//   the block copied feature by feature. A tree is taken level by level
//   (a node's level is its longest path from the root, so parents come
//   before children), each node deciding for all the block's rows that
//   reach it at once, as a 64-bit mask of the rows going left
//   (block_kernels.h does the arithmetic, one row per vector lane). The
//   oblique nodes of a level that many of the block's rows reach are
//   decided in one pass over the block, each lane taking the coefficients
//   of its own row's node, so that every lane does useful work; where their
//   children are all leaves (a tree's last level), the same pass adds the
//   leaves' values, so that most rows never wait for a pass over the
//   leaves. Few rows take scalar dot products of those rows only, four
//   independent ones at a time.
// - At every width but two lanes, a shallow tree (kMaxCompleteDepth levels
//   at most, every oblique split complete) is also laid out complete, a
//   leaf above the last level standing in as a node whose children are both
//   that leaf, and goes through in one kernel call per block: each lane
//   keeps its row's place in a register from level to level, so that no
//   masks of rows per node are built and the leaves need no pass of their
//   own; every row's every level costs one lane of work, as a level decided
//   together already does. Which path a tree takes is decided once, when it
//   is laid out: complete layout when it is shallow enough, levels
//   otherwise. The levels stay for deeper trees, whose 2^l nodes of a level
//   no longer fit the one register a lane picks its node's values from, and
//   whose deep nodes few of a block's rows reach (scalar sums of those rows
//   cost less than a pass over the block); and for two lanes, which have
//   no permutation that picks a lane's own value.
// - A few rows are walked through many trees at once, so that their dot
//   products overlap instead of each waiting on its own chain of additions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/block_kernels.h"
#include "common/worker_pool.h"
#include "core/stop_request.h"
#include "core/tree_model.h"

namespace pexil {

// A node of the flat layout. Children are indices into the forest's node
// array; a leaf holds its value.
struct FlatNode {
    double bias = 0.0;
    double value = 0.0;
    // >= 0: an axis split on this feature; kObliqueSplit: the coefficient
    // row `coef_row`; kLeafNode: a leaf.
    int32_t feature = -2;
    int32_t coef_row = -1;
    // children[0] is taken when projection + bias <= 0, children[1] otherwise
    // (NaN included): indexing by the comparison avoids a branch that the
    // processor would mispredict half the time.
    int32_t children[2] = {0, 0};

    int32_t next(double projection) const { return children[goes_left_of(projection, bias) ? 0 : 1]; }
};

inline constexpr int32_t kObliqueSplit = -1;
inline constexpr int32_t kLeafNode = -2;

class FlatForest {
   public:
    FlatForest() = default;

    // Lays out trees[i] for every i below the largest multiple of
    // score_columns (only complete rounds of a multiclass model), tree i
    // adding to score column i % score_columns. score_columns < 1 lays out
    // nothing. A negative n_features makes every tree worth 0.0, as in Tree.
    // width chooses the vector instructions of the block projections; the
    // results are the same bits for every width (tests compare them).
    FlatForest(std::span<const Tree> trees, int32_t n_features, int32_t score_columns,
               VectorWidth width = default_vector_width());

    // For each of n rows (row-major, n_features() doubles each) and each tree
    // in stored order: score = value * factor + score, where score is
    // scores[i * stride + column of the tree]. Each row receives the trees'
    // values one by one in tree order, exactly as a pass over all rows per
    // tree would add them. stop_requested is asked between groups of
    // rows_between_stop_checks() rows (PredictionInterrupted when it says
    // stop, the scores then partly added).
    // With a pool, runs of rows go to its threads, every row the same bits;
    // stop_requested is then asked from them too.
    void accumulate(const double* rows, int32_t n, double factor, double* scores, size_t stride,
                    const StopRequest& stop_requested = {}, const Parallelism& parallelism = {}) const;

    // Fewest rows a thread of a pool takes.
    static constexpr int64_t kRowsPerThread = 4096;
    // Fewest rows of a chunk of a threaded prediction, which the threads take
    // as they come (several per thread, so that a slow thread holds up few).
    static constexpr int64_t kRowsPerChunk = 1024;

    // Rows that accumulate evaluates between two asks of a stop request:
    // whole blocks, fewer the more trees there are, so that every group
    // costs about the same. Fewer rows than kBlockFrom are never asked about.
    int32_t rows_between_stop_checks() const;

    int32_t n_features() const { return n_features_; }
    int32_t score_columns() const { return score_columns_; }
    size_t tree_count() const { return trees_.size(); }

    // Whether this layout was built for an ensemble of this shape; the
    // prediction functions use it to refuse a stale layout.
    bool describes(size_t trees, int32_t n_features, int32_t score_columns) const;

   private:
    // Where a tree's nodes stand: [first_node, first_node + node_count), the
    // root first, the inner nodes level by level (levels_[first_level] on),
    // then the leaves from first_leaf on, their values also in leaf_values_
    // from first_leaf_value on.
    struct TreeLayout {
        int32_t first_node = 0;  // the root
        int32_t node_count = 0;
        int32_t first_level = 0;
        int32_t level_count = 0;
        int32_t first_leaf = 0;
        int32_t leaf_count = 0;
        int32_t first_leaf_value = 0;
        // >= 0 when the tree is also laid out complete (complete_trees_):
        // the offset of its doubles there, and of its axis columns in
        // complete_axis_columns_.
        int32_t complete_values = -1;
        int32_t complete_axis = -1;
        int32_t complete_depth = 0;
        uint8_t axis_slots[kMaxCompleteDepth] = {};
        uint8_t oblique_slots[kMaxCompleteDepth] = {};
    };

    // The inner nodes of one level of a tree: nodes_[first, first +
    // axis_count) are axis splits, the oblique_count after them oblique ones.
    // choice_table >= 0 when the oblique nodes can be decided together (one
    // to kMaxChoices of them, every coefficient vector complete): the offset
    // in choice_tables_ of their coefficients feature by feature (n_features_
    // rows of choice_stride) followed by their biases and, when leaves_below
    // (both children of each are leaves), their left then right children's
    // values.
    struct TreeLevel {
        int32_t first = 0;
        int32_t axis_count = 0;
        int32_t oblique_count = 0;
        int32_t choice_table = -1;
        int32_t choice_stride = 0;
        bool leaves_below = false;
    };

    int32_t n_features_ = 0;
    int32_t score_columns_ = 0;
    PredictionKernels kernels_;
    // Fewest of a block's rows at an oblique node for which a projection of
    // the whole block costs less than scalar sums of those rows.
    int32_t fewest_rows_to_project_block_ = 0;
    std::vector<FlatNode> nodes_;
    // Oblique coefficient rows, n_features_ wide each; coef_terms_[r] of row r
    // take part in the sum (fewer than n_features_ only in damaged records).
    std::vector<double> coefficients_;
    std::vector<int32_t> coef_terms_;
    std::vector<TreeLayout> trees_;
    std::vector<TreeLevel> levels_;
    std::vector<double> leaf_values_;
    std::vector<double> choice_tables_;
    // Trees of at most kMaxCompleteDepth levels, each laid out complete
    // (block_kernels.h, CompleteTree): coefficients, biases, leaf values.
    std::vector<double> complete_trees_;
    std::vector<int32_t> complete_axis_columns_;
    int32_t largest_tree_ = 0;

    void lay_out_tree(const Tree& tree);
    void add_choice_table(TreeLevel& level);
    int32_t complete_depth_below(int32_t node, int32_t deepest) const;
    void add_complete_tree(TreeLayout& tree);
    void fill_complete_slot(TreeLayout& tree, int32_t level, int32_t slot, int32_t node);
    CompleteTree complete_tree(const TreeLayout& tree) const;
    const double* coef_row_data(int32_t coef_row) const;
    double project(int32_t coef_row, const double* row) const;
    void project_scattered(const double* const* rows, const int32_t* coef_rows, int32_t count,
                           double* projections) const;
    void walk_to_leaves(struct ForestWalk* walks, int32_t count) const;

    // A few rows: walks of several trees advanced together.
    void accumulate_by_trees(const double* rows, int32_t n, double factor, double* scores,
                             size_t stride) const;
    // Many rows: blocks of kBlockRows rows, one tree at a time.
    void accumulate_by_blocks(const double* rows, int32_t n, double factor, double* scores,
                              size_t stride, const StopRequest& stop_requested) const;
    void load_block(struct RowBlock& block, const double* rows, int32_t first_row, int32_t count,
                    const double* scores, size_t stride) const;
    void store_block_scores(const struct RowBlock& block, int32_t first_row, double* scores,
                            size_t stride) const;
    void evaluate_tree(struct RowBlock& block, const TreeLayout& tree, double factor,
                       double* scores) const;
    void add_leaf_values(const struct RowBlock& block, const TreeLayout& tree, double factor,
                         double* scores) const;
    void decide_oblique_level(struct RowBlock& block, const TreeLayout& tree,
                              const TreeLevel& level, double factor, double* scores) const;
    bool decide_level_together(struct RowBlock& block, const TreeLayout& tree,
                               const TreeLevel& level, double factor, double* scores) const;
};

}  // namespace pexil
