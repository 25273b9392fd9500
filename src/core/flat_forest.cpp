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

// Evaluations of one tree over one block between two asks of a stop
// request: 64 blocks of 100 trees of depth 3 take about a millisecond
// (measured), and an ask of Python's signal handlers takes nanoseconds, so
// the asks cost nothing measurable and a Ctrl-C is answered at once.
constexpr int64_t kTreeBlocksBetweenStopChecks = 64 * 100;

// A whole-block projection does the work of kBlockRows / lanes scalar dot
// products; measured, it pays as soon as that many of the block's rows need
// the node (one row in eight at eight lanes, every row at one lane). The
// same holds for the oblique nodes of a level decided together.
int32_t rows_to_project_block(VectorWidth width) { return kBlockRows / lane_count(width); }

// std::popcount is a library call where the build may not assume the popcnt
// instruction (every x86-64 processor is a target); this is its arithmetic.
int32_t row_count(uint64_t rows) {
    rows = rows - ((rows >> 1) & 0x5555555555555555);
    rows = (rows & 0x3333333333333333) + ((rows >> 2) & 0x3333333333333333);
    rows = (rows + (rows >> 4)) & 0x0F0F0F0F0F0F0F0F;
    return static_cast<int32_t>((rows * 0x0101010101010101) >> 56);
}

// Asks for the next block's rows while the trees take the current one, so
// that copying them does not wait on memory.
void prefetch_rows(const double* rows, int32_t first_row, int32_t count, int32_t n_features) {
    if (count <= 0) return;
    prefetch_bytes(rows + static_cast<int64_t>(first_row) * n_features,
                   static_cast<size_t>(count) * static_cast<size_t>(n_features) * sizeof(double));
}

uint64_t first_rows(int32_t count) {
    return count == kBlockRows ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
}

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
    BlockBuffer table;
    // The block's scores, kBlockRows per score column, while it goes through
    // the trees.
    BlockBuffer scores;
    // Per node of the current tree, the mask of the block's rows reaching it.
    std::vector<uint64_t> reach;
    // Rows of a level's oblique nodes that take scalar dot products.
    const double* scattered_rows[kBlockRows];
    int32_t scattered_coef_rows[kBlockRows];
    int32_t scattered_row_of[kBlockRows];
    int32_t scattered_node_of[kBlockRows];
    double scattered_projections[kBlockRows];
};

FlatForest::FlatForest(std::span<const Tree> trees, int32_t n_features, int32_t score_columns,
                       VectorWidth width)
    : n_features_(n_features),
      score_columns_(std::max(score_columns, 0)),
      kernels_(prediction_kernels(width)),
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

namespace {

// A record's nodes in the order the layout keeps them, with the level of
// each: its longest path from the root, so that every node's parents
// (however many a damaged record gives it) come on earlier levels. Record
// links that leave the node array or do not point past their parent lead to
// a leaf worth 0.0, numbered after the record's nodes, as the record's own
// walk ends with 0.0 there. Nodes the root does not reach are left out.
struct WalkOrder {
    std::vector<int32_t> nodes;     // record indices: inner nodes by level, then leaves
    std::vector<int32_t> level_of;  // by record index; -1 where unreached
    std::vector<int32_t> feature_of;  // by record index: axis feature, kObliqueSplit or kLeafNode
};

int32_t followed_link(int32_t parent, int32_t child, int32_t zero_leaf) {
    return child <= parent || child >= zero_leaf ? zero_leaf : child;
}

WalkOrder walk_order(const Tree& tree, int32_t n_features) {
    const int32_t zero_leaf = static_cast<int32_t>(tree.nodes.size());
    WalkOrder order;
    order.level_of.assign(static_cast<size_t>(zero_leaf) + 1, -1);
    order.feature_of.assign(static_cast<size_t>(zero_leaf) + 1, kLeafNode);
    order.level_of[static_cast<size_t>(tree.root)] = 0;
    // Links point past their parent: one pass in index order settles each
    // level before it is read.
    for (int32_t i = tree.root; i < zero_leaf; ++i) {
        const TreeNode& node = tree.nodes[static_cast<size_t>(i)];
        const int32_t level = order.level_of[static_cast<size_t>(i)];
        if (level < 0 || node.is_leaf) continue;
        order.feature_of[static_cast<size_t>(i)] = axis_split_feature(node.coef, n_features);
        for (int32_t child : {node.left, node.right}) {
            int32_t& child_level = order.level_of[static_cast<size_t>(followed_link(i, child, zero_leaf))];
            child_level = std::max(child_level, level + 1);
        }
    }
    // Inner nodes by level, axis splits before oblique ones; leaves last.
    auto place = [&](int32_t i) {
        const int32_t feature = order.feature_of[static_cast<size_t>(i)];
        if (feature == kLeafNode) return int64_t{std::numeric_limits<int32_t>::max()} * 2;
        return int64_t{order.level_of[static_cast<size_t>(i)]} * 2 + (feature == kObliqueSplit);
    };
    for (int32_t i = 0; i <= zero_leaf; ++i) {
        if (order.level_of[static_cast<size_t>(i)] >= 0) order.nodes.push_back(i);
    }
    std::stable_sort(order.nodes.begin(), order.nodes.end(),
                     [&](int32_t a, int32_t b) { return place(a) < place(b); });
    return order;
}

}  // namespace

// Lays the tree's nodes out behind those laid out so far, in walk order:
// level by level, each level's axis splits then its oblique ones, then the
// leaves, so that a level's nodes and the tree's leaves are contiguous.
void FlatForest::lay_out_tree(const Tree& tree) {
    const int32_t first = checked_index(nodes_.size());
    TreeLayout layout;
    layout.first_node = first;
    layout.first_level = checked_index(levels_.size());
    layout.first_leaf_value = checked_index(leaf_values_.size());
    const int64_t record_nodes = static_cast<int64_t>(tree.nodes.size());
    if (n_features_ < 0 || tree.root < 0 || tree.root >= record_nodes) {
        // Worth 0.0, as the record's walk gives.
        nodes_.push_back(FlatNode{});
        leaf_values_.push_back(0.0);
        layout.node_count = 1;
        layout.first_leaf = first;
        layout.leaf_count = 1;
        largest_tree_ = std::max(largest_tree_, layout.node_count);
        if (kernels_.add_complete_tree != nullptr) add_complete_tree(layout);
        trees_.push_back(layout);
        return;
    }
    const WalkOrder order = walk_order(tree, n_features_);
    const int32_t zero_leaf = static_cast<int32_t>(record_nodes);
    std::vector<int32_t> flat_index(static_cast<size_t>(zero_leaf) + 1, -1);
    for (size_t k = 0; k < order.nodes.size(); ++k) {
        flat_index[static_cast<size_t>(order.nodes[k])] = first + static_cast<int32_t>(k);
    }
    const size_t width = static_cast<size_t>(n_features_);
    for (int32_t i : order.nodes) {
        FlatNode flat;
        flat.feature = order.feature_of[static_cast<size_t>(i)];
        if (flat.feature == kLeafNode) {
            flat.value = i == zero_leaf ? 0.0 : tree.nodes[static_cast<size_t>(i)].value;
            leaf_values_.push_back(flat.value);
        } else {
            const TreeNode& node = tree.nodes[static_cast<size_t>(i)];
            flat.bias = node.bias;
            flat.children[0] = flat_index[static_cast<size_t>(followed_link(i, node.left, zero_leaf))];
            flat.children[1] = flat_index[static_cast<size_t>(followed_link(i, node.right, zero_leaf))];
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
    layout.node_count = static_cast<int32_t>(order.nodes.size());
    // A tree that blocks take whole needs no choice tables.
    if (kernels_.add_complete_tree != nullptr) add_complete_tree(layout);
    // The levels: runs of inner nodes of one level.
    int32_t k = 0;
    while (k < layout.node_count && nodes_[static_cast<size_t>(first + k)].feature != kLeafNode) {
        const int32_t level = order.level_of[static_cast<size_t>(order.nodes[static_cast<size_t>(k)])];
        TreeLevel planned;
        planned.first = first + k;
        for (; k < layout.node_count && nodes_[static_cast<size_t>(first + k)].feature != kLeafNode &&
               order.level_of[static_cast<size_t>(order.nodes[static_cast<size_t>(k)])] == level;
             ++k) {
            ++(nodes_[static_cast<size_t>(first + k)].feature == kObliqueSplit ? planned.oblique_count
                                                                              : planned.axis_count);
        }
        if (layout.complete_values < 0) add_choice_table(planned);
        levels_.push_back(planned);
    }
    layout.level_count = checked_index(levels_.size()) - layout.first_level;
    layout.first_leaf = first + k;
    layout.leaf_count = layout.node_count - k;
    largest_tree_ = std::max(largest_tree_, layout.node_count);
    trees_.push_back(layout);
}

// The most splits on a path from `node` down, when every oblique split on
// the way sums all n_features_ terms and no path has more than `deepest`
// splits; otherwise deepest + 1.
int32_t FlatForest::complete_depth_below(int32_t node, int32_t deepest) const {
    const FlatNode& at = nodes_[static_cast<size_t>(node)];
    if (at.feature == kLeafNode) return 0;
    if (deepest == 0) return 1;
    if (at.feature == kObliqueSplit && coef_terms_[static_cast<size_t>(at.coef_row)] != n_features_) {
        return deepest + 1;
    }
    const int32_t below = std::max(complete_depth_below(at.children[0], deepest - 1),
                                   complete_depth_below(at.children[1], deepest - 1));
    return below + 1;
}

// Lays the tree out complete when it is shallow enough: coefficients level by
// level (2^l slots per feature), then biases, then the leaves' values.
void FlatForest::add_complete_tree(TreeLayout& tree) {
    const int32_t depth = complete_depth_below(tree.first_node, kMaxCompleteDepth);
    if (depth > kMaxCompleteDepth) return;
    const size_t inner_slots = (size_t{1} << depth) - 1;
    const size_t terms = static_cast<size_t>(std::max(n_features_, 0));
    const size_t doubles = terms * inner_slots + inner_slots + (size_t{1} << depth);
    // Offsets and column starts are int32; a model past them keeps the level path.
    constexpr size_t kLargest = static_cast<size_t>(std::numeric_limits<int32_t>::max());
    if (complete_trees_.size() + doubles > kLargest || terms * kBlockRows > kLargest) return;
    tree.complete_depth = depth;
    tree.complete_values = static_cast<int32_t>(complete_trees_.size());
    tree.complete_axis = static_cast<int32_t>(complete_axis_columns_.size());
    complete_trees_.resize(complete_trees_.size() + doubles, 0.0);
    complete_axis_columns_.resize(complete_axis_columns_.size() + inner_slots, 0);
    fill_complete_slot(tree, 0, 0, tree.first_node);
}

// Puts `node` into slot `slot` of level `level`, and its subtree below; a
// leaf above the last level fills its slot's subtree as a node both of
// whose children are the leaf.
void FlatForest::fill_complete_slot(TreeLayout& tree, int32_t level, int32_t slot, int32_t node) {
    const FlatNode& at = nodes_[static_cast<size_t>(node)];
    const size_t terms = static_cast<size_t>(std::max(n_features_, 0));
    const size_t inner_slots = (size_t{1} << tree.complete_depth) - 1;
    double* values = complete_trees_.data() + tree.complete_values;
    if (level == tree.complete_depth) {
        values[terms * inner_slots + inner_slots + static_cast<size_t>(slot)] = at.value;
        return;
    }
    const size_t slots = size_t{1} << level;
    const size_t index = slots - 1 + static_cast<size_t>(slot);
    if (at.feature == kLeafNode) {
        fill_complete_slot(tree, level + 1, 2 * slot, node);
        fill_complete_slot(tree, level + 1, 2 * slot + 1, node);
        return;
    }
    values[terms * inner_slots + index] = at.bias;
    if (at.feature == kObliqueSplit) {
        tree.oblique_slots[level] |= static_cast<uint8_t>(1u << slot);
        const double* coef = coef_row_data(at.coef_row);
        double* level_coef = values + terms * (slots - 1);
        for (size_t j = 0; j < terms; ++j) level_coef[j * slots + static_cast<size_t>(slot)] = coef[j];
    } else {
        tree.axis_slots[level] |= static_cast<uint8_t>(1u << slot);
        complete_axis_columns_[static_cast<size_t>(tree.complete_axis) + index] = at.feature * kBlockRows;
    }
    fill_complete_slot(tree, level + 1, 2 * slot, at.children[0]);
    fill_complete_slot(tree, level + 1, 2 * slot + 1, at.children[1]);
}

CompleteTree FlatForest::complete_tree(const TreeLayout& tree) const {
    const size_t terms = static_cast<size_t>(std::max(n_features_, 0));
    const size_t inner_slots = (size_t{1} << tree.complete_depth) - 1;
    CompleteTree view;
    view.coefficients = complete_trees_.data() + tree.complete_values;
    view.biases = view.coefficients + terms * inner_slots;
    view.leaf_values = view.biases + inner_slots;
    view.axis_columns = complete_axis_columns_.data() + tree.complete_axis;
    view.depth = tree.complete_depth;
    view.terms = static_cast<int32_t>(terms);
    for (int32_t l = 0; l < kMaxCompleteDepth; ++l) {
        view.axis_slots[l] = tree.axis_slots[l];
        view.oblique_slots[l] = tree.oblique_slots[l];
    }
    return view;
}

// The level's oblique nodes' coefficients feature by feature, then their
// biases, when a choice kernel can decide them together; then, when both
// children of each of them are leaves (always on a tree's last level), the
// values of their left children and those of their right ones.
void FlatForest::add_choice_table(TreeLevel& level) {
    const int32_t count = level.oblique_count;
    if (count < 1 || count > kMaxChoices) return;
    const FlatNode* oblique = nodes_.data() + level.first + level.axis_count;
    bool leaves_below = true;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t coef_row = oblique[k].coef_row;
        if (coef_terms_[static_cast<size_t>(coef_row)] != n_features_) return;
        for (int32_t child : oblique[k].children) {
            leaves_below = leaves_below && nodes_[static_cast<size_t>(child)].feature == kLeafNode;
        }
    }
    const int32_t stride = count == 1 ? 1 : count <= 4 ? 4 : kMaxChoices;
    level.choice_table = checked_index(choice_tables_.size());
    level.choice_stride = stride;
    level.leaves_below = leaves_below;
    const size_t rows = static_cast<size_t>(n_features_) + (leaves_below ? 3 : 1);
    choice_tables_.resize(choice_tables_.size() + rows * stride, 0.0);
    double* table = choice_tables_.data() + level.choice_table;
    for (int32_t k = 0; k < count; ++k) {
        const FlatNode& node = oblique[k];
        const double* coef = coef_row_data(node.coef_row);
        for (int32_t j = 0; j < n_features_; ++j) table[j * stride + k] = coef[j];
        table[n_features_ * stride + k] = node.bias;
        if (!leaves_below) continue;
        for (int32_t side = 0; side < 2; ++side) {
            table[(n_features_ + 1 + side) * stride + k] =
                nodes_[static_cast<size_t>(node.children[side])].value;
        }
    }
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

int32_t FlatForest::rows_between_stop_checks() const {
    const int64_t trees = std::max<int64_t>(static_cast<int64_t>(trees_.size()), 1);
    const int64_t blocks = std::max<int64_t>(kTreeBlocksBetweenStopChecks / trees, 1);
    return static_cast<int32_t>(blocks * kBlockRows);
}

void FlatForest::accumulate(const double* rows, int32_t n, double factor, double* scores,
                            size_t stride, const StopRequest& stop_requested, const Parallelism& parallelism) const {
    if (n <= 0 || trees_.empty()) return;
    if (n < kBlockFrom) {
        accumulate_by_trees(rows, n, factor, scores, stride);
        return;
    }
    // Every row's walks are its own, whichever rows share its block: the
    // threads take contiguous runs of rows.
    const int64_t row_stride = std::max(n_features_, 0);
    parallelism.for_balanced_ranges(n, kRowsPerChunk, [&](int64_t first, int64_t end) {
        accumulate_by_blocks(rows + first * row_stride, static_cast<int32_t>(end - first), factor,
                             scores + static_cast<size_t>(first) * stride, stride, stop_requested);
    });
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
                                              trees_[static_cast<size_t>(first_tree + t)].first_node};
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

namespace {

// Sends the rows at an inner node to its children: those of `left` to the
// first, the others to the second.
void send_rows(uint64_t* reach, const FlatNode& node, int32_t first_node, uint64_t rows_here,
               uint64_t left) {
    reach[node.children[0] - first_node] |= rows_here & left;
    reach[node.children[1] - first_node] |= rows_here & ~left;
}

}  // namespace

// Decides the rows at the level's oblique nodes together, in one pass of
// the choice kernel over the block, when enough rows stand at them for a
// pass over the block to pay; where their children are all leaves, adds the
// leaves' values to the rows' scores in the same pass. Otherwise decides
// nothing and returns false.
bool FlatForest::decide_level_together(RowBlock& block, const TreeLayout& tree,
                                       const TreeLevel& level, double factor,
                                       double* scores) const {
    const int32_t oblique = level.first + level.axis_count;
    uint64_t* reach = block.reach.data();
    const uint64_t* rows_at = reach + (oblique - tree.first_node);
    uint64_t rows_at_level = 0;
    for (int32_t k = 0; k < level.oblique_count; ++k) rows_at_level |= rows_at[k];
    if (row_count(rows_at_level) < fewest_rows_to_project_block_) return false;
    const double* choice_table = choice_tables_.data() + level.choice_table;
    const size_t stride = static_cast<size_t>(level.choice_stride);
    NodeChoices nodes;
    nodes.coef_by_feature = choice_table;
    nodes.bias_by_node = choice_table + static_cast<size_t>(n_features_) * stride;
    nodes.rows = rows_at;
    nodes.count = level.oblique_count;
    nodes.stride = level.choice_stride;
    nodes.terms = n_features_;
    if (level.leaves_below) {
        nodes.left_value_by_node = nodes.bias_by_node + stride;
        nodes.right_value_by_node = nodes.bias_by_node + 2 * stride;
        kernels_.add_chosen_leaves(nodes, block.table.data(), factor, scores);
        return true;
    }
    const uint64_t left = kernels_.decide_choices(nodes, block.table.data());
    for (int32_t k = 0; k < level.oblique_count; ++k) {
        send_rows(reach, nodes_[static_cast<size_t>(oblique + k)], tree.first_node, rows_at[k], left);
    }
    return true;
}

// Decides the rows at the level's oblique nodes: together where
// decide_level_together takes them; else a node that many rows reach by a
// projection of the whole block, and the rows of the others by scalar dot
// products, all of the level's together.
void FlatForest::decide_oblique_level(RowBlock& block, const TreeLayout& tree,
                                      const TreeLevel& level, double factor,
                                      double* scores) const {
    if (level.choice_table >= 0 && decide_level_together(block, tree, level, factor, scores)) {
        return;
    }
    const int32_t oblique = level.first + level.axis_count;
    uint64_t* reach = block.reach.data();
    double* table = block.table.data();
    const int64_t row_stride = n_features_;
    int32_t scattered = 0;
    for (int32_t k = 0; k < level.oblique_count; ++k) {
        const uint64_t rows_here = reach[oblique + k - tree.first_node];
        if (rows_here == 0) continue;
        const FlatNode& node = nodes_[static_cast<size_t>(oblique + k)];
        if (row_count(rows_here) >= fewest_rows_to_project_block_) {
            const int32_t terms = coef_terms_[static_cast<size_t>(node.coef_row)];
            double* projections = table + static_cast<size_t>(n_features_) * kBlockRows;
            kernels_.project(coef_row_data(node.coef_row), terms, table, projections);
            send_rows(reach, node, tree.first_node, rows_here, kernels_.decide(projections, node.bias));
            continue;
        }
        for (uint64_t rows = rows_here; rows != 0; rows &= rows - 1) {
            const int32_t r = std::countr_zero(rows);
            block.scattered_rows[scattered] = block.rows + r * row_stride;
            block.scattered_coef_rows[scattered] = node.coef_row;
            block.scattered_row_of[scattered] = r;
            block.scattered_node_of[scattered] = oblique + k;
            ++scattered;
        }
    }
    project_scattered(block.scattered_rows, block.scattered_coef_rows, scattered,
                      block.scattered_projections);
    for (int32_t i = 0; i < scattered; ++i) {
        const FlatNode& node = nodes_[static_cast<size_t>(block.scattered_node_of[i])];
        const int32_t child = node.next(block.scattered_projections[i]);
        reach[child - tree.first_node] |= uint64_t{1} << block.scattered_row_of[i];
    }
}

// Takes the block's rows through the tree level by level, with the mask of
// the rows that reach each node: an inner node splits its mask by its
// decision. Then adds the leaves' values to the rows' scores, those of rows
// that the last decision took to a leaf already added (decide_level_together).
void FlatForest::evaluate_tree(RowBlock& block, const TreeLayout& tree, double factor,
                               double* scores) const {
    uint64_t* reach = block.reach.data();
    std::fill(reach, reach + tree.node_count, uint64_t{0});
    reach[0] = first_rows(block.count);  // the root, the tree's first node
    const double* table = block.table.data();
    for (int32_t l = 0; l < tree.level_count; ++l) {
        const TreeLevel& level = levels_[static_cast<size_t>(tree.first_level + l)];
        for (int32_t axis = level.first; axis < level.first + level.axis_count; ++axis) {
            const FlatNode& node = nodes_[static_cast<size_t>(axis)];
            const uint64_t rows_here = reach[axis - tree.first_node];
            if (rows_here == 0) continue;
            const uint64_t left =
                kernels_.decide(table + static_cast<size_t>(node.feature) * kBlockRows, node.bias);
            send_rows(reach, node, tree.first_node, rows_here, left);
        }
        if (level.oblique_count > 0) decide_oblique_level(block, tree, level, factor, scores);
    }
    add_leaf_values(block, tree, factor, scores);
}

// score = value * factor + score for each row, with the value of the leaf
// the row reached and not yet added (in evaluate_tree).
void FlatForest::add_leaf_values(const RowBlock& block, const TreeLayout& tree, double factor,
                                 double* scores) const {
    const uint64_t* rows_at_leaf = block.reach.data() + (tree.first_leaf - tree.first_node);
    uint64_t reached = 0;
    for (int32_t k = 0; k < tree.leaf_count; ++k) reached |= rows_at_leaf[k];
    if (reached == 0) return;
    kernels_.add_values(leaf_values_.data() + tree.first_leaf_value, rows_at_leaf, tree.leaf_count,
                 factor, scores);
}

// Copies rows [first_row, first_row + count) into the block: features column
// by column, scores column by column.
void FlatForest::load_block(RowBlock& block, const double* rows, int32_t first_row, int32_t count,
                            const double* scores, size_t stride) const {
    const int64_t row_stride = std::max(n_features_, 0);
    block.count = count;
    block.rows = rows + first_row * row_stride;
    for (int64_t j = 0; j < row_stride; ++j) {
        double* column = block.table.data() + j * kBlockRows;
        for (int32_t r = 0; r < count; ++r) column[r] = block.rows[r * row_stride + j];
        std::fill(column + count, column + kBlockRows, 0.0);
    }
    const double* block_scores = scores + static_cast<size_t>(first_row) * stride;
    for (int32_t c = 0; c < score_columns_; ++c) {
        for (int32_t r = 0; r < count; ++r) {
            block.scores[static_cast<size_t>(c) * kBlockRows + r] =
                block_scores[static_cast<size_t>(r) * stride + c];
        }
    }
}

void FlatForest::store_block_scores(const RowBlock& block, int32_t first_row, double* scores,
                                    size_t stride) const {
    double* block_scores = scores + static_cast<size_t>(first_row) * stride;
    for (int32_t c = 0; c < score_columns_; ++c) {
        for (int32_t r = 0; r < block.count; ++r) {
            block_scores[static_cast<size_t>(r) * stride + c] =
                block.scores[static_cast<size_t>(c) * kBlockRows + r];
        }
    }
}

// Each block of rows goes through every tree in order; each row receives the
// trees' values one by one in tree order, into a copy of its scores laid out
// column by column and written back when the block is done.
void FlatForest::accumulate_by_blocks(const double* rows, int32_t n, double factor,
                                      double* scores, size_t stride,
                                      const StopRequest& stop_requested) const {
    const size_t columns = static_cast<size_t>(score_columns_);
    RowBlock block;
    block.table.assign(static_cast<size_t>(std::max(n_features_, 0) + 1) * kBlockRows, 0.0);
    block.scores.assign(columns * kBlockRows, 0.0);
    block.reach.assign(static_cast<size_t>(largest_tree_), 0);
    const int32_t rows_between_asks = rows_between_stop_checks();
    for (int32_t first_row = 0; first_row < n; first_row += kBlockRows) {
        if (first_row > 0 && first_row % rows_between_asks == 0) {
            stop_prediction_if_requested(stop_requested);
        }
        load_block(block, rows, first_row, std::min(kBlockRows, n - first_row), scores, stride);
        prefetch_rows(rows, first_row + kBlockRows, std::min(kBlockRows, n - first_row - kBlockRows),
                      std::max(n_features_, 0));
        size_t column = 0;
        for (const TreeLayout& tree : trees_) {
            double* tree_scores = block.scores.data() + column * kBlockRows;
            if (tree.complete_values >= 0) {
                kernels_.add_complete_tree(complete_tree(tree), block.table.data(), factor, tree_scores);
            } else {
                evaluate_tree(block, tree, factor, tree_scores);
            }
            column = column + 1 == columns ? 0 : column + 1;
        }
        store_block_scores(block, first_row, scores, stride);
    }
}

}  // namespace pexil
