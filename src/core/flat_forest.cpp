#include "core/flat_forest.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>

namespace pexil {

namespace {

// Walks advanced together by walk_to_leaves: enough independent dot products
// to keep the multiply and add units busy, few enough to stay in cache.
constexpr int32_t kTileWalks = kBlockRows;

// Fewer rows than this are walked through several trees at once; more go
// through the trees in blocks.
constexpr int32_t kBlockFrom = 16;

// A whole-block projection does the work of kBlockRows / lanes scalar dot
// products; measured, it pays as soon as that many of the block's rows need
// the node (one row in eight at eight lanes, every row at one lane).
int32_t rows_to_project_block(VectorWidth width) { return kBlockRows / lane_count(width); }

int32_t checked_index(size_t index) {
    if (index > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error("model too large to lay out for prediction");
    }
    return static_cast<int32_t>(index);
}

}  // namespace

// One root-to-leaf walk of one row through one tree.
struct ForestWalk {
    const double* row;
    int32_t node;
};

// A block of rows on its way through the trees.
struct RowBlock {
    const double* rows = nullptr;  // row-major, `count` rows
    int32_t count = 0;
    // kBlockRows values per column: the block's features one column each
    // (rows past `count` hold 0.0, and their decisions are masked off), then
    // the projections of the oblique node at hand.
    std::vector<double> table;
    // Per node of the current tree, the mask of the block's rows reaching it.
    std::vector<uint64_t> reach;
    double leaf_value_of[kBlockRows];  // of the current tree
    const double* scattered_rows[kBlockRows];
    int32_t scattered_coef_rows[kBlockRows];
    int32_t scattered_row_of[kBlockRows];
    double scattered_projections[kBlockRows];
};

FlatForest::FlatForest(std::span<const Tree> trees, int32_t n_features, int32_t score_columns,
                       VectorWidth width)
    : n_features_(n_features),
      score_columns_(std::max(score_columns, 0)),
      project_block_(block_projector(width)),
      decide_block_(block_decider(width)),
      fewest_rows_to_project_block_(rows_to_project_block(width)) {
    if (score_columns_ == 0) return;
    const size_t laid_out = trees.size() / static_cast<size_t>(score_columns_) * score_columns_;
    trees_.reserve(laid_out);
    for (size_t t = 0; t < laid_out; ++t) lay_out_tree(trees[t]);
}

bool FlatForest::describes(size_t trees, int32_t n_features, int32_t score_columns) const {
    const size_t columns = static_cast<size_t>(std::max(score_columns, 0));
    const size_t laid_out = columns == 0 ? 0 : trees / columns * columns;
    return score_columns_ == std::max(score_columns, 0) && n_features_ == n_features &&
           trees_.size() == laid_out;
}

// Copies the tree's nodes behind those laid out so far. The record's own walk
// ends with 0.0 at a missing root or at a link that leaves the node array or
// does not point past its parent; here such links lead to a leaf worth 0.0
// placed after the tree's nodes, so that every link stays inside the tree.
void FlatForest::lay_out_tree(const Tree& tree) {
    const int32_t first = checked_index(nodes_.size());
    const int64_t record_nodes = static_cast<int64_t>(tree.nodes.size());
    TreeLayout layout;
    if (n_features_ < 0 || tree.root < 0 || tree.root >= record_nodes) {
        nodes_.push_back(FlatNode{});
        layout.root = first;
        layout.first_node = first;
        layout.node_count = 1;
        largest_tree_ = std::max(largest_tree_, layout.node_count);
        trees_.push_back(layout);
        return;
    }
    const int32_t zero_leaf = checked_index(nodes_.size() + tree.nodes.size());
    auto flat_link = [&](int32_t parent, int32_t child) {
        return child <= parent || child >= record_nodes ? zero_leaf : first + child;
    };
    bool has_broken_link = false;
    const size_t width = static_cast<size_t>(n_features_);
    for (int32_t i = 0; i < static_cast<int32_t>(record_nodes); ++i) {
        const TreeNode& node = tree.nodes[static_cast<size_t>(i)];
        FlatNode flat;
        if (node.is_leaf) {
            flat.value = node.value;
        } else {
            flat.bias = node.bias;
            flat.children[0] = flat_link(i, node.left);
            flat.children[1] = flat_link(i, node.right);
            has_broken_link = has_broken_link || flat.children[0] == zero_leaf ||
                              flat.children[1] == zero_leaf;
            flat.feature = axis_split_feature(node.coef, n_features_);
            if (flat.feature == kObliqueSplit) {
                flat.coef_row = checked_index(coef_terms_.size());
                const size_t terms = std::min(node.coef.size(), width);
                coef_terms_.push_back(static_cast<int32_t>(terms));
                coefficients_.insert(coefficients_.end(), node.coef.begin(),
                                     node.coef.begin() + static_cast<std::ptrdiff_t>(terms));
                coefficients_.resize(coefficients_.size() + (width - terms), 0.0);
            }
        }
        nodes_.push_back(flat);
    }
    if (has_broken_link) nodes_.push_back(FlatNode{});
    layout.root = first + tree.root;
    layout.first_node = first;
    layout.node_count = static_cast<int32_t>(nodes_.size()) - first;
    largest_tree_ = std::max(largest_tree_, layout.node_count);
    trees_.push_back(layout);
}

const double* FlatForest::coef_row_data(int32_t coef_row) const {
    return coefficients_.data() + static_cast<size_t>(coef_row) * static_cast<size_t>(n_features_);
}

double FlatForest::project(int32_t coef_row, const double* row) const {
    const double* coef = coef_row_data(coef_row);
    const int32_t terms = coef_terms_[static_cast<size_t>(coef_row)];
    double score = 0.0;
    for (int32_t j = 0; j < terms; ++j) score = score + coef[j] * row[j];
    return score;
}

namespace {

// Four dot products in feature order, each its own chain of additions: the
// chains are independent, so the processor overlaps them.
void project_four(const double* const coef[4], const double* const row[4], int32_t terms,
                  double score[4]) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int32_t j = 0; j < terms; ++j) {
        s0 = s0 + coef[0][j] * row[0][j];
        s1 = s1 + coef[1][j] * row[1][j];
        s2 = s2 + coef[2][j] * row[2][j];
        s3 = s3 + coef[3][j] * row[3][j];
    }
    score[0] = s0;
    score[1] = s1;
    score[2] = s2;
    score[3] = s3;
}

}  // namespace

// projections[k] = coefficient row coef_rows[k] . rows[k], four at a time.
void FlatForest::project_scattered(const double* const* rows, const int32_t* coef_rows,
                                   int32_t count, double* projections) const {
    int32_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const double* coef[4];
        bool full_width = true;
        for (int32_t q = 0; q < 4; ++q) {
            coef[q] = coef_row_data(coef_rows[k + q]);
            full_width =
                full_width && coef_terms_[static_cast<size_t>(coef_rows[k + q])] == n_features_;
        }
        if (full_width) {
            project_four(coef, rows + k, n_features_, projections + k);
        } else {
            for (int32_t q = 0; q < 4; ++q) {
                projections[k + q] = project(coef_rows[k + q], rows[k + q]);
            }
        }
    }
    for (; k < count; ++k) projections[k] = project(coef_rows[k], rows[k]);
}

void FlatForest::accumulate(const double* rows, int32_t n, double factor, double* scores,
                            size_t stride) const {
    if (n <= 0 || trees_.empty()) return;
    if (n < kBlockFrom) {
        accumulate_by_trees(rows, n, factor, scores, stride);
    } else {
        accumulate_by_blocks(rows, n, factor, scores, stride);
    }
}

// Moves every walk to its leaf. Each pass takes every walk down its axis
// nodes until it stands on a leaf or an oblique node, then advances the
// walks on oblique nodes one level.
void FlatForest::walk_to_leaves(ForestWalk* walks, int32_t count) const {
    int32_t at_oblique[kTileWalks];
    const double* rows[kTileWalks];
    int32_t coef_rows[kTileWalks];
    double projections[kTileWalks];
    while (true) {
        int32_t pending = 0;
        for (int32_t i = 0; i < count; ++i) {
            ForestWalk& walk = walks[i];
            while (true) {
                const FlatNode& node = nodes_[static_cast<size_t>(walk.node)];
                if (node.feature < 0) {
                    if (node.feature == kObliqueSplit) {
                        at_oblique[pending] = i;
                        rows[pending] = walk.row;
                        coef_rows[pending] = node.coef_row;
                        ++pending;
                    }
                    break;
                }
                walk.node = node.next(walk.row[node.feature]);
            }
        }
        if (pending == 0) return;
        project_scattered(rows, coef_rows, pending, projections);
        for (int32_t k = 0; k < pending; ++k) {
            ForestWalk& walk = walks[at_oblique[k]];
            const FlatNode& node = nodes_[static_cast<size_t>(walk.node)];
            walk.node = node.next(projections[k]);
        }
    }
}

// Rows and trees in tiles of at most kTileWalks walks: all of a row's trees,
// kTileWalks / n at a time. Each tile's leaf values are added row by row in
// tree order.
void FlatForest::accumulate_by_trees(const double* rows, int32_t n, double factor,
                                     double* scores, size_t stride) const {
    const int32_t tree_total = static_cast<int32_t>(trees_.size());
    const int64_t row_stride = std::max(n_features_, 0);
    const int32_t tile_trees = std::max(1, kTileWalks / n);
    ForestWalk walks[kTileWalks];
    for (int32_t first_tree = 0; first_tree < tree_total; first_tree += tile_trees) {
        const int32_t tree_count = std::min(tile_trees, tree_total - first_tree);
        for (int32_t t = 0; t < tree_count; ++t) {
            for (int32_t r = 0; r < n; ++r) {
                walks[t * n + r] = ForestWalk{rows + r * row_stride,
                                              trees_[static_cast<size_t>(first_tree + t)].root};
            }
        }
        walk_to_leaves(walks, n * tree_count);
        for (int32_t r = 0; r < n; ++r) {
            double* row_scores = scores + static_cast<size_t>(r) * stride;
            for (int32_t t = 0; t < tree_count; ++t) {
                const size_t column = static_cast<size_t>((first_tree + t) % score_columns_);
                const double value = nodes_[static_cast<size_t>(walks[t * n + r].node)].value;
                row_scores[column] = value * factor + row_scores[column];
            }
        }
    }
}

// The mask of rows_here that go left at an inner node.
uint64_t FlatForest::rows_going_left(RowBlock& block, const FlatNode& node,
                                     uint64_t rows_here) const {
    double* table = block.table.data();
    if (node.feature >= 0) {
        return decide_block_(table + static_cast<size_t>(node.feature) * kBlockRows, node.bias);
    }
    const int32_t terms = coef_terms_[static_cast<size_t>(node.coef_row)];
    if (std::popcount(rows_here) >= fewest_rows_to_project_block_) {
        double* projections = table + static_cast<size_t>(n_features_) * kBlockRows;
        project_block_(coef_row_data(node.coef_row), terms, table, projections);
        return decide_block_(projections, node.bias);
    }
    const int64_t row_stride = n_features_;
    int32_t count = 0;
    for (uint64_t rows = rows_here; rows != 0; rows &= rows - 1) {
        const int32_t r = std::countr_zero(rows);
        block.scattered_rows[count] = block.rows + r * row_stride;
        block.scattered_coef_rows[count] = node.coef_row;
        block.scattered_row_of[count] = r;
        ++count;
    }
    project_scattered(block.scattered_rows, block.scattered_coef_rows, count,
                      block.scattered_projections);
    uint64_t left = 0;
    for (int32_t k = 0; k < count; ++k) {
        if (goes_left_of(block.scattered_projections[k], node.bias)) {
            left |= uint64_t{1} << block.scattered_row_of[k];
        }
    }
    return left;
}

// Visits the tree's nodes in order, parents before children, with the mask
// of the block's rows that reach each: an inner node splits its mask by its
// decision, a leaf receives its rows.
void FlatForest::walk_block(RowBlock& block, const TreeLayout& tree) const {
    uint64_t* reach = block.reach.data();
    std::fill(reach, reach + tree.node_count, uint64_t{0});
    reach[tree.root - tree.first_node] =
        block.count == kBlockRows ? ~uint64_t{0} : (uint64_t{1} << block.count) - 1;
    for (int32_t local = tree.root - tree.first_node; local < tree.node_count; ++local) {
        const uint64_t rows_here = reach[local];
        if (rows_here == 0) continue;
        const int32_t index = tree.first_node + local;
        const FlatNode& node = nodes_[static_cast<size_t>(index)];
        if (node.feature == kLeafNode) {
            for (uint64_t rows = rows_here; rows != 0; rows &= rows - 1) {
                block.leaf_value_of[std::countr_zero(rows)] = node.value;
            }
            continue;
        }
        const uint64_t left = rows_going_left(block, node, rows_here);
        reach[node.children[0] - tree.first_node] |= rows_here & left;
        reach[node.children[1] - tree.first_node] |= rows_here & ~left;
    }
}

// Each block of rows goes through every tree in order; each row receives the
// trees' values one by one in tree order.
void FlatForest::accumulate_by_blocks(const double* rows, int32_t n, double factor,
                                      double* scores, size_t stride) const {
    const int64_t row_stride = std::max(n_features_, 0);
    RowBlock block;
    block.table.assign(static_cast<size_t>(row_stride + 1) * kBlockRows, 0.0);
    block.reach.assign(static_cast<size_t>(largest_tree_), 0);
    for (int32_t first_row = 0; first_row < n; first_row += kBlockRows) {
        block.count = std::min(kBlockRows, n - first_row);
        block.rows = rows + first_row * row_stride;
        for (int64_t j = 0; j < row_stride; ++j) {
            double* column = block.table.data() + j * kBlockRows;
            for (int32_t r = 0; r < block.count; ++r) column[r] = block.rows[r * row_stride + j];
            std::fill(column + block.count, column + kBlockRows, 0.0);
        }
        for (size_t t = 0; t < trees_.size(); ++t) {
            walk_block(block, trees_[t]);
            const size_t column = t % static_cast<size_t>(score_columns_);
            double* tree_scores = scores + static_cast<size_t>(first_row) * stride + column;
            for (int32_t r = 0; r < block.count; ++r) {
                double& score = tree_scores[static_cast<size_t>(r) * stride];
                score = block.leaf_value_of[r] * factor + score;
            }
        }
    }
}

}  // namespace pexil
