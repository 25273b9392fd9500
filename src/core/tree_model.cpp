#include "core/tree_model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace pexil {

namespace {

constexpr int32_t kNotAxisSplit = -1;

// The feature of an axis split: exactly one coefficient, equal to 1.0, that is
// not zero. Anything else (oblique splits, leaves, damaged records) is
// evaluated by the full dot product.
int32_t axis_feature(const TreeNode& node, int32_t n_features) {
    if (node.is_leaf || node.coef.size() != static_cast<size_t>(std::max(n_features, 0))) {
        return kNotAxisSplit;
    }
    int32_t feature = kNotAxisSplit;
    for (size_t j = 0; j < node.coef.size(); ++j) {
        if (node.coef[j] == 0.0) continue;
        if (node.coef[j] != 1.0 || feature != kNotAxisSplit) return kNotAxisSplit;
        feature = static_cast<int32_t>(j);
    }
    return feature;
}

std::vector<int32_t> axis_features(const std::vector<TreeNode>& nodes, int32_t n_features) {
    std::vector<int32_t> features(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) features[i] = axis_feature(nodes[i], n_features);
    return features;
}

// Whether a row goes left at an inner node: coef . x + bias <= 0, the sum taken
// over the features in order, so a NaN anywhere in the row sends it right.
//
// Shortcut for an axis split on a row of finite values: every other term is a
// signed zero, which leaves a nonzero sum unchanged and a zero sum at zero, so
// x[f] + bias has the same sign test as the full sum. A NaN or infinity
// elsewhere in the row would make a term NaN (0 * inf), so such rows always
// take the full sum.
bool goes_left(const TreeNode& node, const double* row, int32_t n_features, int32_t shortcut_feature) {
    if (shortcut_feature != kNotAxisSplit) return row[shortcut_feature] + node.bias <= 0.0;
    const size_t terms = std::min(node.coef.size(), static_cast<size_t>(std::max(n_features, 0)));
    double score = 0.0;
    for (size_t j = 0; j < terms; ++j) score = score + node.coef[j] * row[j];
    score = score + node.bias;
    return score <= 0.0;
}

// The walk from the root to a leaf. axis_feature_of_node may be null (always
// the full sum); otherwise it holds axis_features() of the tree.
double leaf_value_of_row(const Tree& tree, const double* row, int32_t n_features,
                         const int32_t* axis_feature_of_node) {
    const int64_t node_count = static_cast<int64_t>(tree.nodes.size());
    int32_t current = tree.root;
    while (true) {
        if (current < 0 || current >= node_count) return 0.0;
        const TreeNode& node = tree.nodes[static_cast<size_t>(current)];
        if (node.is_leaf) return node.value;
        const int32_t shortcut = axis_feature_of_node == nullptr ? kNotAxisSplit
                                                                 : axis_feature_of_node[current];
        const int32_t next = goes_left(node, row, n_features, shortcut) ? node.left : node.right;
        // Children always come after their parent; anything else would allow
        // a cycle in a damaged record.
        if (next <= current) return 0.0;
        current = next;
    }
}

}  // namespace

std::vector<uint8_t> finite_row_flags(const double* rows, int32_t n, int32_t n_features) {
    std::vector<uint8_t> flags(static_cast<size_t>(std::max(n, 0)), 1);
    if (n_features <= 0) return flags;
    for (int32_t i = 0; i < n; ++i) {
        const double* row = rows + static_cast<int64_t>(i) * n_features;
        for (int32_t j = 0; j < n_features; ++j) {
            if (!std::isfinite(row[j])) {
                flags[static_cast<size_t>(i)] = 0;
                break;
            }
        }
    }
    return flags;
}

double Tree::predict_row(const double* row, int32_t n_features) const {
    return leaf_value_of_row(*this, row, n_features, nullptr);
}

std::vector<double> Tree::predict(const double* rows, int32_t n, int32_t n_features) const {
    std::vector<double> values(static_cast<size_t>(std::max(n, 0)), 0.0);
    if (root < 0 || nodes.empty() || n <= 0 || n_features < 0) return values;
    for (int32_t i = 0; i < n; ++i) {
        values[static_cast<size_t>(i)] =
            predict_row(rows + static_cast<int64_t>(i) * n_features, n_features);
    }
    return values;
}

namespace {

// Adds one tree's output for n rows to the scores; shortcuts holds
// axis_features() of the tree.
void accumulate_rows(const Tree& tree, const std::vector<int32_t>& shortcuts, const double* rows,
                     int32_t n, int32_t n_features, double factor, double* scores, size_t stride,
                     const uint8_t* finite_rows) {
    if (tree.root < 0 || tree.nodes.empty() || n <= 0 || n_features < 0) {
        // Every row evaluates to 0.0 here; keep the arithmetic of the general case.
        for (int32_t i = 0; i < n; ++i) {
            double& score = scores[static_cast<size_t>(i) * stride];
            score = 0.0 * factor + score;
        }
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        const bool finite = finite_rows != nullptr && finite_rows[i] != 0;
        const double value = leaf_value_of_row(tree, rows + static_cast<int64_t>(i) * n_features,
                                               n_features, finite ? shortcuts.data() : nullptr);
        double& score = scores[static_cast<size_t>(i) * stride];
        score = value * factor + score;
    }
}

// One tree's share of an ensemble's scores: its output goes to column
// `column` of every score row.
struct ScoreTerm {
    const Tree* tree;
    size_t column;
    std::vector<int32_t> shortcuts;
};

// Rows per block: 256 rows of a few dozen features stay in cache while every
// tree of the ensemble reads them, instead of one pass over all rows per tree.
constexpr int32_t kRowBlock = 256;

// Adds every term's output, times factor, to the scores. Each row still
// receives the trees' outputs one by one in term order, so the sums are
// exactly those of a pass over all rows per tree.
void accumulate_ensemble(const std::vector<ScoreTerm>& terms, const double* rows, int32_t n,
                         int32_t n_features, double factor, double* scores, size_t stride) {
    const std::vector<uint8_t> finite_rows = finite_row_flags(rows, n, n_features);
    const int64_t row_stride = std::max(n_features, 0);
    for (int32_t start = 0; start < n; start += kRowBlock) {
        const int32_t count = std::min(kRowBlock, n - start);
        for (const ScoreTerm& term : terms) {
            accumulate_rows(*term.tree, term.shortcuts, rows + start * row_stride, count, n_features,
                            factor, scores + static_cast<size_t>(start) * stride + term.column, stride,
                            finite_rows.data() + start);
        }
    }
}

ScoreTerm score_term(const Tree& tree, size_t column, int32_t n_features) {
    return ScoreTerm{&tree, column, axis_features(tree.nodes, n_features)};
}

}  // namespace

void Tree::accumulate(const double* rows, int32_t n, int32_t n_features, double factor,
                      double* scores, size_t stride, const uint8_t* finite_rows) const {
    accumulate_rows(*this, axis_features(nodes, n_features), rows, n, n_features, factor, scores,
                    stride, finite_rows);
}

void Tree::validate(int32_t n_features) const {
    const int64_t node_count = static_cast<int64_t>(nodes.size());
    if (root < -1 || root >= node_count) throw std::runtime_error("tree root index out of range");
    for (int64_t index = 0; index < node_count; ++index) {
        const TreeNode& node = nodes[static_cast<size_t>(index)];
        if (node.is_leaf) continue;
        for (int32_t child : {node.left, node.right}) {
            if (child <= index || child >= node_count) {
                throw std::runtime_error("tree child index out of range");
            }
        }
        if (node.coef.size() != static_cast<size_t>(std::max(n_features, 0))) {
            throw std::runtime_error("tree node coefficient count differs from n_features");
        }
    }
}

namespace {

void validate_trees(const std::vector<Tree>& trees, int32_t n_features) {
    if (n_features < 0) throw std::runtime_error("negative n_features");
    for (const Tree& tree : trees) tree.validate(n_features);
}

}  // namespace

std::vector<double> RegressorModel::raw_scores(const double* rows, int32_t n) const {
    std::vector<double> scores(static_cast<size_t>(std::max(n, 0)), base_score);
    std::vector<ScoreTerm> terms;
    for (const Tree& tree : trees) terms.push_back(score_term(tree, 0, n_features));
    accumulate_ensemble(terms, rows, n, n_features, learning_rate, scores.data(), 1);
    return scores;
}

void RegressorModel::validate_trees() const { pexil::validate_trees(trees, n_features); }

std::vector<double> ClassifierModel::binary_raw_scores(const double* rows, int32_t n) const {
    const double start = init_scores.empty() ? 0.0 : init_scores[0];
    std::vector<double> scores(static_cast<size_t>(std::max(n, 0)), start);
    std::vector<ScoreTerm> terms;
    for (const Tree& tree : trees) terms.push_back(score_term(tree, 0, n_features));
    accumulate_ensemble(terms, rows, n, n_features, learning_rate, scores.data(), 1);
    return scores;
}

std::vector<double> ClassifierModel::multiclass_raw_scores(const double* rows, int32_t n) const {
    const size_t n_rows = static_cast<size_t>(std::max(n, 0));
    const size_t k_classes = static_cast<size_t>(std::max(n_classes, 0));
    std::vector<double> scores(n_rows * k_classes, 0.0);
    if (k_classes == 0 || n_rows == 0) return scores;
    for (size_t i = 0; i < n_rows; ++i) {
        for (size_t k = 0; k < k_classes && k < init_scores.size(); ++k) {
            scores[i * k_classes + k] = init_scores[k];
        }
    }
    // The two factors are multiplied once, before any tree output is scaled.
    const double factor = class_scale * learning_rate;
    const size_t rounds = trees.size() / k_classes;
    std::vector<ScoreTerm> terms;
    for (size_t r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < k_classes; ++k) {
            terms.push_back(score_term(trees[r * k_classes + k], k, n_features));
        }
    }
    accumulate_ensemble(terms, rows, n, n_features, factor, scores.data(), k_classes);
    return scores;
}

void ClassifierModel::validate_trees() const { pexil::validate_trees(trees, n_features); }

}  // namespace pexil
