#include "inspect/cover_and_gain.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "core/flat_forest.h"
#include "inspect/row_sum_kernels.h"

namespace pexil {

namespace {

constexpr int32_t kNoNode = -1;

// A node without a row of feature sums.
constexpr int32_t kNoRow = -1;

// Leaf numbers the prediction layout writes per block of rows (512 kB): as
// many rows per block as keep them in cache beside the rows themselves.
constexpr size_t kLeafNumbersPerBlock = size_t{1} << 16;

// The rows are cut into runs, each summed on its own and the runs' sums
// added in order: at most kMostRuns runs of at least kRowsPerRun rows, and
// fewer when a run's sums of the largest tree would take more than
// kMostRunBytes. The cut depends on the row count and the model alone, so
// the threads, which take runs, change no bit.
constexpr int64_t kRowsPerRun = 16384;
constexpr int64_t kMostRuns = 64;
constexpr size_t kMostRunBytes = size_t{64} << 20;

// A pass over the rows takes at most this many trees, and their sums over
// every run at most kMostRunBytes (a tree whose sums alone are larger takes
// a pass alone).
constexpr size_t kMostTreesPerPass = 512;

// Fewest values a thread looks at for missing ones.
constexpr int64_t kValuesPerThread = int64_t{1} << 16;

// How one tree's rows are summed, found once from its nodes.
struct TreeShape {
    // Per node: the feature of an axis split, -1 for oblique splits and leaves.
    std::vector<int32_t> axis_feature;
    std::vector<int32_t> depth;
    // Per node, its row in the tree's feature sums, or kNoRow. The children
    // of the oblique splits the root reaches have one (their means share
    // out the splits' gains), and so does every node below them, whose sums
    // give their parents'.
    std::vector<int32_t> sums_row;
    int32_t summed_nodes = 0;
    // A node the root reaches is a child of two splits (or of both sides of
    // one): its rows cannot be told from its children's, so every row is
    // walked and counted at each node on its way, and only the children of
    // oblique splits have sums.
    bool walked = false;
};

bool is_oblique(const TreeNode& node, int32_t axis_feature) { return !node.is_leaf && axis_feature == kNoNode; }

TreeShape shape_of(const Tree& tree, int32_t n_features) {
    const size_t n_nodes = tree.nodes.size();
    TreeShape shape;
    shape.axis_feature = axis_split_features(tree, n_features);
    shape.depth = node_depths(tree);
    std::vector<int32_t> parents(n_nodes, 0);
    for (size_t i = 0; i < n_nodes; ++i) {
        const TreeNode& node = tree.nodes[i];
        if (node.is_leaf || shape.depth[i] == kNoNode) continue;
        for (int32_t child : {node.left, node.right}) shape.walked |= ++parents[static_cast<size_t>(child)] > 1;
    }
    // Children come after their parent, so one forward pass marks every
    // node below a summed one.
    std::vector<uint8_t> summed(n_nodes, 0);
    for (size_t i = 0; i < n_nodes; ++i) {
        const TreeNode& node = tree.nodes[i];
        if (node.is_leaf || shape.depth[i] == kNoNode) continue;
        const bool below = is_oblique(node, shape.axis_feature[i]) || (!shape.walked && summed[i] != 0);
        for (int32_t child : {node.left, node.right}) summed[static_cast<size_t>(child)] |= below ? 1 : 0;
    }
    shape.sums_row.assign(n_nodes, kNoRow);
    for (size_t i = 0; i < n_nodes; ++i) {
        if (summed[i] != 0) shape.sums_row[i] = shape.summed_nodes++;
    }
    return shape;
}

// The sums of one tree's rows: per node the weight reaching it; per summed
// node (TreeShape::sums_row) each feature's weighted sum and, when the
// matrix has missing values, the weight of the rows where it is present
// (without them that weight is the cover itself, the same additions).
struct RowSums {
    std::vector<double> cover;
    std::vector<double> sums;
    std::vector<double> present;

    RowSums(const Tree& tree, const TreeShape& shape, int32_t n_features, bool missing)
        : cover(tree.nodes.size(), 0.0),
          sums(static_cast<size_t>(shape.summed_nodes) * static_cast<size_t>(n_features), 0.0),
          present(missing ? sums.size() : 0, 0.0) {}

    // A later run's sums added to these, value by value.
    void add(const RowSums& later) {
        for (size_t k = 0; k < cover.size(); ++k) cover[k] += later.cover[k];
        for (size_t k = 0; k < sums.size(); ++k) sums[k] += later.sums[k];
        for (size_t k = 0; k < present.size(); ++k) present[k] += later.present[k];
    }
};

size_t sum_bytes(const TreeShape& shape, int32_t n_features, bool missing) {
    return static_cast<size_t>(shape.summed_nodes) * static_cast<size_t>(n_features) * sizeof(double) *
           (missing ? 2 : 1);
}

// Children come after their parent, so one backward pass gives every inner
// node its children's sums, left plus right.
void add_children(const Tree& tree, const TreeShape& shape, RowSums& sums, size_t n_features) {
    for (size_t back = tree.nodes.size(); back-- > 0;) {
        const TreeNode& node = tree.nodes[back];
        if (node.is_leaf || shape.depth[back] == kNoNode) continue;
        const size_t left = static_cast<size_t>(node.left);
        const size_t right = static_cast<size_t>(node.right);
        sums.cover[back] = sums.cover[left] + sums.cover[right];
        const int32_t row = shape.sums_row[back];
        if (row == kNoRow) continue;
        for (std::vector<double>* values : {&sums.sums, &sums.present}) {
            if (values->empty()) continue;
            double* out = values->data() + static_cast<size_t>(row) * n_features;
            const double* from_left = values->data() + static_cast<size_t>(shape.sums_row[left]) * n_features;
            const double* from_right = values->data() + static_cast<size_t>(shape.sums_row[right]) * n_features;
            for (size_t j = 0; j < n_features; ++j) out[j] = from_left[j] + from_right[j];
        }
    }
}

// Weighted means of the features over a summed node's rows.
class FeatureMeans {
public:
    FeatureMeans(const TreeShape& shape, const RowSums& sums, size_t n_features)
        : shape_(shape), sums_(sums), n_features_(n_features) {}

    // Whether feature j has a mean at the node (sums, and some weight with a value).
    bool has_mean(int32_t node, size_t j) const {
        return shape_.sums_row[static_cast<size_t>(node)] != kNoRow && weight(node, j) > 0.0;
    }
    double mean(int32_t node, size_t j) const { return sums_.sums[at(node, j)] / weight(node, j); }

    // The mean of feature j over the rows of a split whose children both
    // have sums (NaN where no row has a value).
    double mean_of_children(int32_t left, int32_t right, size_t j) const {
        const double both = weight(left, j) + weight(right, j);
        if (!(both > 0.0)) return std::numeric_limits<double>::quiet_NaN();
        return (sums_.sums[at(left, j)] + sums_.sums[at(right, j)]) / both;
    }

private:
    size_t at(int32_t node, size_t j) const {
        return static_cast<size_t>(shape_.sums_row[static_cast<size_t>(node)]) * n_features_ + j;
    }
    double weight(int32_t node, size_t j) const {
        return sums_.present.empty() ? sums_.cover[static_cast<size_t>(node)] : sums_.present[at(node, j)];
    }

    const TreeShape& shape_;
    const RowSums& sums_;
    size_t n_features_;
};

// Gains from the covers and the leaf values: children come after their
// parent, so one backward pass sums each subtree's weighted output.
std::vector<double> split_gains(const Tree& tree, const std::vector<double>& cover) {
    const size_t n_nodes = tree.nodes.size();
    std::vector<double> output_sum(n_nodes, 0.0);
    std::vector<double> gain(n_nodes, 0.0);
    for (size_t back = n_nodes; back-- > 0;) {
        const TreeNode& node = tree.nodes[back];
        if (node.is_leaf) {
            output_sum[back] = cover[back] * node.value;
            continue;
        }
        const size_t left = static_cast<size_t>(node.left);
        const size_t right = static_cast<size_t>(node.right);
        output_sum[back] = output_sum[left] + output_sum[right];
        if (cover[left] > 0.0 && cover[right] > 0.0) {
            const double difference = output_sum[left] / cover[left] - output_sum[right] / cover[right];
            gain[back] = cover[left] * cover[right] / (cover[left] + cover[right]) * difference * difference;
        }
    }
    return gain;
}

// An oblique node's terms split its gain by |coef_j * (mean_left_j -
// mean_right_j)|: their parts in the gap between the children's mean
// projections, which add up to that gap. A term of a feature that does not
// differ between the children gets nothing, whatever its coefficient.
std::vector<double> term_shares(const TreeNode& node, const FeatureMeans& means) {
    std::vector<double> shares(node.coef.size(), 0.0);
    for (size_t j = 0; j < shares.size(); ++j) {
        if (means.has_mean(node.left, j) && means.has_mean(node.right, j)) {
            shares[j] = std::abs(node.coef[j] * (means.mean(node.left, j) - means.mean(node.right, j)));
        }
    }
    return shares;
}

// What one tree adds: its nodes' cover and gain, and its gains' parts of the
// importances as (feature, amount) in the order they are added.
struct TreeResult {
    std::vector<double> cover;
    std::vector<double> gain;
    std::vector<std::pair<int32_t, double>> importance_parts;
    std::vector<double> oblique_means;
};

// Per oblique split in stored order, n_features means over its rows; NaN
// for a split the root does not reach.
std::vector<double> oblique_means(const Tree& tree, const TreeShape& shape, const FeatureMeans& means,
                                  size_t n_features) {
    std::vector<double> values;
    for (size_t index = 0; index < tree.nodes.size(); ++index) {
        const TreeNode& node = tree.nodes[index];
        if (!is_oblique(node, shape.axis_feature[index])) continue;
        const bool reached = shape.depth[index] != kNoNode;
        for (size_t j = 0; j < n_features; ++j) {
            values.push_back(reached ? means.mean_of_children(node.left, node.right, j)
                                     : std::numeric_limits<double>::quiet_NaN());
        }
    }
    return values;
}

std::vector<std::pair<int32_t, double>> importance_parts(const Tree& tree, const TreeShape& shape,
                                                         const std::vector<double>& gain,
                                                         const FeatureMeans& means) {
    std::vector<std::pair<int32_t, double>> parts;
    for (size_t index = 0; index < tree.nodes.size(); ++index) {
        const TreeNode& node = tree.nodes[index];
        if (node.is_leaf || !(gain[index] > 0.0)) continue;
        const int32_t axis_feature = shape.axis_feature[index];
        if (axis_feature != kNoNode) {
            parts.emplace_back(axis_feature, gain[index]);
            continue;
        }
        std::vector<double> shares = term_shares(node, means);
        double total = 0.0;
        for (double share : shares) total += share;
        if (!(total > 0.0) || !std::isfinite(total)) {
            // No gap to divide (or an overflowing one): by |coef| alone.
            total = 0.0;
            for (size_t j = 0; j < shares.size(); ++j) total += shares[j] = std::abs(node.coef[j]);
        }
        if (!(total > 0.0) || !std::isfinite(total)) continue;
        // Every part is +0.0 or more: leaving out the zeros changes no sum.
        for (size_t j = 0; j < shares.size(); ++j) {
            const double part = gain[index] * shares[j] / total;
            if (part != 0.0) parts.emplace_back(static_cast<int32_t>(j), part);
        }
    }
    return parts;
}

TreeResult finish_tree(const Tree& tree, const TreeShape& shape, RowSums& sums, int32_t n_features) {
    const size_t width = static_cast<size_t>(n_features);
    if (!shape.walked) add_children(tree, shape, sums, width);
    TreeResult result;
    result.gain = split_gains(tree, sums.cover);
    const FeatureMeans means(shape, sums, width);
    result.importance_parts = importance_parts(tree, shape, result.gain, means);
    result.oblique_means = oblique_means(tree, shape, means, width);
    result.cover = std::move(sums.cover);
    return result;
}

// One tree of a pass over the rows.
struct PassTree {
    const Tree* tree = nullptr;
    const TreeShape* shape = nullptr;
    int32_t leaf_column = kNoNode;  // its column of leaf numbers, or kNoNode for a walked tree
};

// The trees of a pass and the prediction layout of those not walked, each
// leaf's value its index + 1 (a tree without a root adds 0.0), which tells
// every row's leaf in each of them.
struct Pass {
    std::vector<PassTree> trees;
    FlatForest layout;
    size_t leaf_columns = 0;
};

Pass pass_of(std::span<const Tree> trees, const std::vector<TreeShape>& shapes, size_t first, size_t end,
             int32_t n_features) {
    Pass pass;
    std::vector<Tree> numbered;
    for (size_t t = first; t < end; ++t) {
        PassTree entry{&trees[t], &shapes[t], kNoNode};
        if (!shapes[t].walked) {
            entry.leaf_column = static_cast<int32_t>(numbered.size());
            numbered.push_back(trees[t]);
            Tree& copy = numbered.back();
            for (size_t i = 0; i < copy.nodes.size(); ++i) {
                if (copy.nodes[i].is_leaf) copy.nodes[i].value = static_cast<double>(i) + 1.0;
            }
        }
        pass.trees.push_back(entry);
    }
    pass.leaf_columns = numbered.size();
    if (!numbered.empty()) pass.layout = FlatForest(numbered, n_features, static_cast<int32_t>(numbered.size()));
    return pass;
}

// What one pass reads.
struct PassInputs {
    const FeatureMatrix& X;
    const double* weights;  // null for all 1.0
    const RowSumKernels& kernels;
    const StopRequest& stop_requested;
};

// A block's rows grouped by the leaf they reach in each tree of a pass
// that the layout routes, in row order within each leaf (a counting sort,
// every tree's at once, reading the leaf numbers row by row as the layout
// wrote them): in leaf column c, the rows of node L are order[c * count +
// k] for k from first[start[c] + L] up to first[start[c] + L + 1].
struct LeafRows {
    std::vector<int32_t> start;  // per leaf column, where its nodes' entries of first begin
    std::vector<int32_t> first;
    std::vector<int32_t> place;
    std::vector<int32_t> leaf;   // per row and leaf column, row-major; -1 for a tree without a root
    std::vector<int32_t> order;

    void group(const Pass& pass, const double* leaf_numbers, int32_t count) {
        const size_t columns = pass.leaf_columns;
        start.assign(columns + 1, 0);
        for (const PassTree& entry : pass.trees) {
            if (entry.leaf_column == kNoNode) continue;
            start[static_cast<size_t>(entry.leaf_column) + 1] = static_cast<int32_t>(entry.tree->nodes.size()) + 1;
        }
        for (size_t c = 0; c < columns; ++c) start[c + 1] += start[c];
        first.assign(static_cast<size_t>(start[columns]), 0);
        const size_t n_entries = static_cast<size_t>(count) * columns;
        leaf.resize(n_entries);
        for (size_t row = 0; row < n_entries; row += columns) {
            for (size_t c = 0; c < columns; ++c) {
                const int32_t node = static_cast<int32_t>(leaf_numbers[row + c]) - 1;
                leaf[row + c] = node;
                if (node >= 0) ++first[static_cast<size_t>(start[c] + node) + 1];
            }
        }
        for (size_t c = 0; c < columns; ++c) {
            for (int32_t at = start[c]; at + 1 < start[c + 1]; ++at) first[static_cast<size_t>(at) + 1] += first[static_cast<size_t>(at)];
        }
        place = first;
        order.resize(n_entries);
        for (int32_t i = 0; i < count; ++i) {
            for (size_t c = 0; c < columns; ++c) {
                const int32_t node = leaf[static_cast<size_t>(i) * columns + c];
                if (node < 0) continue;
                int32_t& next = place[static_cast<size_t>(start[c] + node)];
                order[c * static_cast<size_t>(count) + static_cast<size_t>(next++)] = i;
            }
        }
    }
};

// A block of rows to the leaves the layout sent them to in one tree: the
// weights to the covers, the rows of summed leaves to their sums, leaf by
// leaf so that each leaf's sums stay in registers while its rows go by.
void add_block_to_leaves(const PassTree& entry, RowSums& sums, const LeafRows& grouped, const double* rows,
                         int32_t count, const double* weights, const PassInputs& inputs) {
    const size_t n_nodes = entry.tree->nodes.size();
    const size_t column = static_cast<size_t>(entry.leaf_column);
    const int32_t* node_first = grouped.first.data() + grouped.start[column];
    const int32_t* order = grouped.order.data() + column * static_cast<size_t>(count);
    const size_t width = static_cast<size_t>(inputs.X.n_features);
    for (size_t node = 0; node < n_nodes; ++node) {
        const int32_t n_rows = node_first[node + 1] - node_first[node];
        if (n_rows == 0) continue;
        const int32_t* leaf_rows = order + node_first[node];
        double& cover = sums.cover[node];
        if (weights == nullptr) {
            // Adding 1.0 a row at a time: whole numbers, every sum exact.
            cover += static_cast<double>(n_rows);
        } else {
            double sum = cover;
            for (int32_t k = 0; k < n_rows; ++k) sum += weights[leaf_rows[k]];
            cover = sum;
        }
        const int32_t sums_row = entry.shape->sums_row[node];
        if (sums_row == kNoRow) continue;
        const size_t at = static_cast<size_t>(sums_row) * width;
        inputs.kernels.add_rows(rows, width, leaf_rows, n_rows, weights, sums.sums.data() + at,
                                sums.present.empty() ? nullptr : sums.present.data() + at);
    }
}

// A block of rows walked through a tree whose splits share a child: each
// row counted at every node on its way.
void add_block_by_walks(const PassTree& entry, RowSums& sums, const double* rows, int32_t count,
                        const double* weights, const PassInputs& inputs) {
    const int32_t n_features = inputs.X.n_features;
    double* present = sums.present.empty() ? nullptr : sums.present.data();
    for (int32_t i = 0; i < count; ++i) {
        const double* row = rows + static_cast<int64_t>(i) * n_features;
        const double* weight = weights == nullptr ? nullptr : weights + i;
        walk_to_leaf(*entry.tree, row, n_features, entry.shape->axis_feature.data(), [&](int32_t node) {
            sums.cover[static_cast<size_t>(node)] += weight == nullptr ? 1.0 : *weight;
            const int32_t sums_row = entry.shape->sums_row[static_cast<size_t>(node)];
            if (sums_row != kNoRow) {
                const size_t at = static_cast<size_t>(sums_row) * static_cast<size_t>(n_features);
                const int32_t first_row = 0;
                inputs.kernels.add_rows(row, static_cast<size_t>(n_features), &first_row, 1, weight,
                                        sums.sums.data() + at, present == nullptr ? nullptr : present + at);
            }
        });
    }
}

// Rows [first, end) of X to the nodes they reach in each tree of the pass,
// block by block in row order, tree by tree within a block (each tree's
// sums are its own, so this is row order for every sum). sums: one per
// tree of the pass.
void sum_rows(const Pass& pass, std::vector<RowSums>& sums, int32_t first, int32_t end, const PassInputs& inputs) {
    const size_t columns = pass.leaf_columns;
    const int32_t block_rows =
        static_cast<int32_t>(std::max<size_t>(64, kLeafNumbersPerBlock / std::max<size_t>(columns, 1)));
    std::vector<double> leaf_numbers(static_cast<size_t>(block_rows) * columns);
    LeafRows grouped;
    for (int32_t block = first; block < end; block += block_rows) {
        stop_prediction_if_requested(inputs.stop_requested);
        const int32_t count = std::min(block_rows, end - block);
        const double* rows = inputs.X.row(block);
        const double* weights = inputs.weights == nullptr ? nullptr : inputs.weights + block;
        if (columns > 0) {
            std::fill_n(leaf_numbers.begin(), static_cast<size_t>(count) * columns, 0.0);
            pass.layout.accumulate(rows, count, 1.0, leaf_numbers.data(), columns);
            grouped.group(pass, leaf_numbers.data(), count);
        }
        for (size_t t = 0; t < pass.trees.size(); ++t) {
            const PassTree& entry = pass.trees[t];
            if (entry.leaf_column == kNoNode) {
                add_block_by_walks(entry, sums[t], rows, count, weights, inputs);
            } else {
                add_block_to_leaves(entry, sums[t], grouped, rows, count, weights, inputs);
            }
        }
    }
}

bool has_missing_values(const FeatureMatrix& X, const Parallelism& parallelism) {
    const int64_t n_values = static_cast<int64_t>(X.n_rows) * X.n_features;
    std::vector<uint8_t> found(static_cast<size_t>(std::max<int64_t>(parallelism.chunk_count(n_values, kValuesPerThread), 1)), 0);
    parallelism.for_chunks(n_values, kValuesPerThread, [&](int64_t chunk, int64_t first, int64_t end) {
        for (int64_t k = first; k < end; ++k) {
            if (std::isnan(X.data[k])) {
                found[static_cast<size_t>(chunk)] = 1;
                return;
            }
        }
    });
    return std::any_of(found.begin(), found.end(), [](uint8_t value) { return value != 0; });
}

// How many runs the rows are cut into (see kRowsPerRun).
int64_t run_count(int32_t n_rows, const std::vector<TreeShape>& shapes, int32_t n_features, bool missing) {
    size_t largest = 1;
    for (const TreeShape& shape : shapes) largest = std::max(largest, sum_bytes(shape, n_features, missing));
    const int64_t by_rows = std::clamp<int64_t>(n_rows / kRowsPerRun, 1, kMostRuns);
    return std::clamp<int64_t>(static_cast<int64_t>(kMostRunBytes / largest), 1, by_rows);
}

// Consecutive trees per pass, within the pass limits. Which trees share a
// pass changes no tree's sums.
std::vector<std::pair<size_t, size_t>> passes_of(const std::vector<TreeShape>& shapes, int32_t n_features,
                                                 bool missing, int64_t runs) {
    std::vector<std::pair<size_t, size_t>> passes;
    size_t first = 0;
    while (first < shapes.size()) {
        size_t end = first + 1;
        size_t bytes = sum_bytes(shapes[first], n_features, missing) * static_cast<size_t>(runs);
        while (end < shapes.size() && end - first < kMostTreesPerPass) {
            bytes += sum_bytes(shapes[end], n_features, missing) * static_cast<size_t>(runs);
            if (bytes > kMostRunBytes) break;
            ++end;
        }
        passes.emplace_back(first, end);
        first = end;
    }
    return passes;
}

}  // namespace

CoverAndGain cover_and_gain(std::span<const Tree> trees, int32_t n_features, const FeatureMatrix& X,
                            const double* weights, const Parallelism& parallelism,
                            const StopRequest& stop_requested) {
    if (X.n_features != n_features) throw std::invalid_argument("X has incorrect number of features");
    // The importances hold a value per feature, and a record that has no
    // split holds no coefficients: rows of X are what bounds their size.
    if (X.n_rows < 1) throw std::invalid_argument("X has no rows; node statistics need the training rows");
    std::vector<TreeShape> shapes;
    shapes.reserve(trees.size());
    for (const Tree& tree : trees) {
        tree.validate(n_features);
        shapes.push_back(shape_of(tree, n_features));
    }
    const bool missing = has_missing_values(X, parallelism);
    const int64_t runs = run_count(X.n_rows, shapes, n_features, missing);
    const PassInputs inputs{X, weights, row_sum_kernels(default_vector_width()), stop_requested};
    std::vector<TreeResult> results(trees.size());
    for (const auto& [first, end] : passes_of(shapes, n_features, missing, runs)) {
        const Pass pass = pass_of(trees, shapes, first, end, n_features);
        // Per run, the sums of every tree of the pass; each run's on one thread.
        std::vector<std::vector<RowSums>> run_sums(static_cast<size_t>(runs));
        for (std::vector<RowSums>& sums : run_sums) {
            for (size_t t = first; t < end; ++t) sums.emplace_back(trees[t], shapes[t], n_features, missing);
        }
        parallelism.for_ranges(runs, 1, [&](int64_t first_run, int64_t end_run) {
            for (int64_t run = first_run; run < end_run; ++run) {
                sum_rows(pass, run_sums[static_cast<size_t>(run)], static_cast<int32_t>(X.n_rows * run / runs),
                         static_cast<int32_t>(X.n_rows * (run + 1) / runs), inputs);
            }
        });
        for (size_t t = first; t < end; ++t) {
            RowSums& total = run_sums[0][t - first];
            for (size_t run = 1; run < run_sums.size(); ++run) total.add(run_sums[run][t - first]);
            results[t] = finish_tree(trees[t], shapes[t], total, n_features);
        }
    }
    CoverAndGain statistics;
    statistics.importance.assign(static_cast<size_t>(std::max(n_features, 0)), 0.0);
    for (TreeResult& result : results) {
        statistics.cover.insert(statistics.cover.end(), result.cover.begin(), result.cover.end());
        statistics.gain.insert(statistics.gain.end(), result.gain.begin(), result.gain.end());
        for (const auto& [feature, part] : result.importance_parts) statistics.importance[static_cast<size_t>(feature)] += part;
        statistics.oblique_means.insert(statistics.oblique_means.end(), result.oblique_means.begin(),
                                        result.oblique_means.end());
    }
    return statistics;
}

std::vector<double> feature_spread(const FeatureMatrix& X) {
    const size_t n_features = static_cast<size_t>(std::max(X.n_features, 0));
    std::vector<double> sum(n_features, 0.0);
    std::vector<int64_t> count(n_features, 0);
    for (int32_t i = 0; i < X.n_rows; ++i) {
        const double* row = X.row(i);
        for (size_t j = 0; j < n_features; ++j) {
            if (std::isnan(row[j])) continue;
            sum[j] += row[j];
            ++count[j];
        }
    }
    // numpy's first addend is the first row's value where this sum starts
    // from +0.0: they differ only in the sign of a zero mean, which no
    // squared deviation sees.
    std::vector<double> mean(n_features);
    for (size_t j = 0; j < n_features; ++j) mean[j] = sum[j] / static_cast<double>(count[j]);
    std::vector<double> squares(n_features, 0.0);
    for (int32_t i = 0; i < X.n_rows; ++i) {
        const double* row = X.row(i);
        for (size_t j = 0; j < n_features; ++j) {
            if (std::isnan(row[j])) continue;
            const double deviation = row[j] - mean[j];
            squares[j] += deviation * deviation;
        }
    }
    std::vector<double> spread(n_features);
    for (size_t j = 0; j < n_features; ++j) {
        spread[j] = count[j] == 0 ? std::numeric_limits<double>::quiet_NaN()
                                  : std::sqrt(squares[j] / static_cast<double>(count[j]));
    }
    return spread;
}

std::vector<int32_t> node_depths(const Tree& tree) {
    std::vector<int32_t> depth(tree.nodes.size(), kNoNode);
    if (tree.root < 0 || static_cast<size_t>(tree.root) >= tree.nodes.size()) return depth;
    depth[static_cast<size_t>(tree.root)] = 0;
    // Children come after their parent, so one forward pass reaches them all.
    for (size_t index = 0; index < tree.nodes.size(); ++index) {
        const TreeNode& node = tree.nodes[index];
        if (node.is_leaf || depth[index] == kNoNode) continue;
        for (int32_t child : {node.left, node.right}) {
            if (child > static_cast<int32_t>(index) && static_cast<size_t>(child) < tree.nodes.size()) {
                depth[static_cast<size_t>(child)] = depth[index] + 1;
            }
        }
    }
    return depth;
}

}  // namespace pexil
