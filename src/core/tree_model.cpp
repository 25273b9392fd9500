#include "core/tree_model.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace pexil {

double Tree::predict_row(const double* row, int32_t n_features) const {
    const int64_t node_count = static_cast<int64_t>(nodes.size());
    int32_t current = root;
    while (true) {
        if (current < 0 || current >= node_count) return 0.0;
        const TreeNode& node = nodes[static_cast<size_t>(current)];
        if (node.is_leaf) return node.value;
        // Full dot product in feature order, zeros of an axis split included:
        // a NaN anywhere in the row therefore sends the row right.
        const size_t terms = std::min(node.coef.size(), static_cast<size_t>(std::max(n_features, 0)));
        double score = 0.0;
        for (size_t j = 0; j < terms; ++j) score = score + node.coef[j] * row[j];
        score = score + node.bias;
        const int32_t next = score <= 0.0 ? node.left : node.right;
        // Children always come after their parent; anything else would allow
        // a cycle in a damaged record.
        if (next <= current) return 0.0;
        current = next;
    }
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

void Tree::accumulate(const double* rows, int32_t n, int32_t n_features, double factor,
                      double* scores, size_t stride) const {
    if (root < 0 || nodes.empty() || n <= 0 || n_features < 0) {
        // Every row evaluates to 0.0 here; keep the arithmetic of the general case.
        for (int32_t i = 0; i < n; ++i) {
            double& score = scores[static_cast<size_t>(i) * stride];
            score = 0.0 * factor + score;
        }
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        const double value = predict_row(rows + static_cast<int64_t>(i) * n_features, n_features);
        double& score = scores[static_cast<size_t>(i) * stride];
        score = value * factor + score;
    }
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
    for (const Tree& tree : trees) tree.accumulate(rows, n, n_features, learning_rate, scores.data(), 1);
    return scores;
}

void RegressorModel::validate() const { validate_trees(trees, n_features); }

std::vector<double> ClassifierModel::binary_raw_scores(const double* rows, int32_t n) const {
    const double start = init_scores.empty() ? 0.0 : init_scores[0];
    std::vector<double> scores(static_cast<size_t>(std::max(n, 0)), start);
    for (const Tree& tree : trees) tree.accumulate(rows, n, n_features, learning_rate, scores.data(), 1);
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
    for (size_t r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < k_classes; ++k) {
            trees[r * k_classes + k].accumulate(rows, n, n_features, factor, scores.data() + k, k_classes);
        }
    }
    return scores;
}

void ClassifierModel::validate_trees() const { pexil::validate_trees(trees, n_features); }

}  // namespace pexil
