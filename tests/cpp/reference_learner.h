/*
 * Grows one regression or classification tree from rows, residuals and weights. grow_tree takes
 * nodes from a stack, gathers their rows and either writes a leaf or asks choose_split for a cut.
 * That function weighs an oblique direction over all features against the best single feature, and
 * both are scored by the same threshold scan over stably sorted keys. A chosen candidate carries
 * its projections back, so the rows are divided by the very numbers that were scanned. The order
 * of sums, ties, node numbers and random draws is part of the result and must not be changed
 * casually.
 */
#pragma once
// The tree learner written the plain way, for tests only: one straightforward
// function per step, a stable sort at every node for every feature, the
// normalised feature block built in full, no buffers kept between nodes.
// The library's learner must grow exactly the same trees, bit for bit, and
// leave the random stream in the same state.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/random_stream.h"
#include "core/hyper_params.h"
#include "core/tree_model.h"

namespace pexil::reference {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Borrows its arrays, which must outlive the call. X is stored row by row with d values each, and
// g, h and w are indexed by row number. gather reads h and w for each row even in regression, so
// neither may be null.
struct Problem {
    const double* X = nullptr;
    int32_t d = 0;
    const double* g = nullptr;
    const double* h = nullptr;
    const double* w = nullptr;
    int32_t max_depth = 3;
    int32_t min_samples_leaf = 1;
    int32_t min_samples_split = 2;
    bool regression = true;
    SplitMode split_mode = SplitMode::hybrid;
    double reg_lambda = 0.0;
};

struct Candidate {
    std::vector<double> coefficients;
    double threshold = 0.0;
    double gain = 0.0;
    // One value per row in node order, which grow_tree compares with the threshold to divide the
    // rows.
    std::vector<double> projections;
};

// The per-row quantities of one node, in node order.
struct NodeRows {
    std::vector<int32_t> rows;
    // Filled by gather: c is the curvature, a is w * g and b is c * w. All share the index of
    // rows, so place i describes the same row in each.
    std::vector<double> g, h, w, c, a, b;
};

inline double feature(const Problem& p, int32_t row, int32_t j) {
    // The product is widened before multiplying; 50000 rows by 50000 features would already exceed
    // int32_t.
    return p.X[static_cast<int64_t>(row) * p.d + j];
}

// NaN after every number; a plain < would not be a strict weak ordering.
inline bool sorts_before(double x, double y) { return x < y || (!std::isnan(x) && std::isnan(y)); }

// Returns places within the node, not row numbers. Equal keys stay in node order, which fixes the
// order in which their a and b are added and so the bits of the gain.
inline std::vector<int32_t> stable_order(const std::vector<double>& keys) {
    std::vector<int32_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&keys](int32_t x, int32_t y) { return sorts_before(keys[x], keys[y]); });
    return order;
}

inline bool scannable(int64_t m, int32_t min_samples_leaf) {
    return m >= 2 * static_cast<int64_t>(std::max(1, min_samples_leaf));
}

struct ScanResult {
    bool accepted = false;
    double gain = -kInfinity;
    double threshold = 0.0;
};

// Expects keys ascending with NaN last, and a and b in the same order. G and H are the node
// totals. The result starts from the incumbent, so a caller can chain scans and learn from
// accepted whether this one improved on it.
inline ScanResult scan(const std::vector<double>& keys, const std::vector<double>& a,
                       const std::vector<double>& b, double G, double H, const Problem& p,
                       double incumbent) {
    ScanResult result;
    result.gain = incumbent;
    const int64_t L = std::max(1, p.min_samples_leaf);
    const int64_t m = static_cast<int64_t>(keys.size());
    // Lambda and 1e-12 are added first and then joined to H; regrouping could change the last bits
    // of the gain.
    const double H_total = H + (p.reg_lambda + 1e-12);
    double G_left = 0.0;
    double H_left = 0.0;
    // Stops one short of the last row, which keeps keys[k + 1] valid and the right side non-empty.
    // The signed counter makes this hold for zero or one row too.
    for (int64_t k = 0; k + 2 <= m; ++k) {
        G_left += a[k];
        H_left += b[k];
        // Comes after the sums are updated, so rows at a refused cut still count towards later
        // ones. A comparison with NaN is false, so in keys 1, 2, NaN the sole possible cut is
        // between 1 and 2.
        if (!(k + 1 >= L && m - k - 1 >= L && keys[k + 1] > keys[k])) continue;
        const double gain = (G - G_left) * (G - G_left) / ((H_total - H_left) + 1e-12) +
                            G_left * G_left / ((H_left + p.reg_lambda) + 1e-12) - G * G / H_total;
        // The strict comparison keeps the earliest of equal gains.
        if (std::isfinite(gain) && gain > result.gain) {
            // Two large keys can overflow here: 1.5e308 + 1.6e308 is infinite before it is halved.
            // grow_tree handles that when it forms the bias.
            result = ScanResult{true, gain, (keys[k] + keys[k + 1]) * 0.5};
        }
    }
    return result;
}

// Keys, a and b of the node rows in the order given.
inline ScanResult scan_in_order(const std::vector<double>& keys, const std::vector<int32_t>& order,
                                const NodeRows& node, double G, double H, const Problem& p,
                                double incumbent) {
    // The totals come from the caller, because the two kinds of candidate add them in different
    // orders: sorted order for the oblique one, node order for single features.
    std::vector<double> sorted_keys, sorted_a, sorted_b;
    for (int32_t position : order) {
        sorted_keys.push_back(keys[position]);
        sorted_a.push_back(node.a[position]);
        sorted_b.push_back(node.b[position]);
    }
    return scan(sorted_keys, sorted_a, sorted_b, G, H, p, incumbent);
}

// Splits the rows by the sign of their residual, compares the weighted mean of each scaled feature
// in the two groups, and uses the contrast as the coefficient. The rows are then projected on that
// direction and scanned for a threshold. Returns nothing if no feature varies, a group has no
// weight or no cut has a positive gain.
inline std::optional<Candidate> sefr_candidate(const Problem& p, const NodeRows& node, double S) {
    const int32_t m = static_cast<int32_t>(node.rows.size());
    const int32_t d = p.d;
    std::vector<double> v(m);
    std::vector<int> label(m);
    for (int32_t i = 0; i < m; ++i) {
        // S is the sum of these same products, so the shares add up to about 1. grow_tree turns
        // nodes with S of 1e-15 or less into leaves before this division.
        v[i] = (std::fabs(node.g[i]) * node.w[i]) / S;
        // Zero residuals land in group 0 but bring no weight with them.
        label[i] = node.g[i] > 0 ? 1 : 0;
    }
    std::vector<double> lo(d, kInfinity), hi(d, -kInfinity);
    for (int32_t i = 0; i < m; ++i) {
        for (int32_t j = 0; j < d; ++j) {
            const double x = feature(p, node.rows[i], j);
            // NaN passes neither comparison and is skipped. A column of nothing but NaN keeps lo
            // at infinity and hi at minus infinity, and so counts as inactive below.
            if (x < lo[j]) lo[j] = x;
            if (x > hi[j]) hi[j] = x;
        }
    }
    std::vector<bool> active(d);
    bool any_active = false;
    for (int32_t j = 0; j < d; ++j) {
        active[j] = hi[j] > lo[j];
        any_active = any_active || active[j];
    }
    if (!any_active) return std::nullopt;
    std::vector<double> Z(static_cast<size_t>(m) * d, 0.0);
    for (int32_t i = 0; i < m; ++i) {
        for (int32_t j = 0; j < d; ++j) {
            // Scales an active column to 0 at its minimum and 1 at its maximum. Inactive columns
            // stay 0, which avoids dividing by a zero range.
            if (active[j]) Z[static_cast<size_t>(i) * d + j] = (feature(p, node.rows[i], j) - lo[j]) / (hi[j] - lo[j]);
        }
    }
    try {
        double P = 0.0, N = 0.0;
        std::vector<double> U_positive(d, 0.0), U_negative(d, 0.0);
        for (int32_t i = 0; i < m; ++i) {
            double& group_total = label[i] == 1 ? P : N;
            std::vector<double>& group_sums = label[i] == 1 ? U_positive : U_negative;
            group_total += v[i];
            for (int32_t j = 0; j < d; ++j) group_sums[j] += v[i] * Z[static_cast<size_t>(i) * d + j];
        }
        // Both signs may be present while one group has only zero weights. The exception is caught
        // at the end of this function and means no candidate.
        if (P <= 0 || N <= 0) throw std::runtime_error("SEFR requires both classes present");
        std::vector<double> coefficients(d, 0.0);
        for (int32_t j = 0; j < d; ++j) {
            const double mean_positive = U_positive[j] / P;
            const double mean_negative = U_negative[j] / N;
            // Means of 0.75 and 0.25 give 0.5 / 1.0000001, close to 0.5. The small constant avoids
            // 0 / 0 when both means are zero.
            const double s = (mean_positive - mean_negative) / (mean_negative + mean_positive + 1e-7);
            // Dividing by the range lets the coefficient act on raw feature values. The shift by
            // lo is the same for each row, so leaving it out only moves the threshold.
            double coefficient = active[j] ? s / (hi[j] - lo[j]) : 0.0;
            if (!std::isfinite(coefficient)) coefficient = 0.0;
            // Limits the size for very narrow columns: a contrast of 0.5 over a range of 1e-6
            // would give 500000 and is cut to 10000.
            coefficient = std::min(coefficient, 1e4);
            coefficients[j] = std::max(coefficient, -1e4);
        }
        // A direction that is exactly one-hot with coefficient 1.0 is an axis
        // split: its projection is the feature itself.
        int32_t nonzero = 0, one_at = -1;
        for (int32_t j = 0; j < d; ++j) {
            if (coefficients[j] != 0.0) ++nonzero;
            if (coefficients[j] == 1.0) one_at = j;
        }
        const bool axis = nonzero == 1 && one_at >= 0;
        std::vector<double> projections(m);
        for (int32_t i = 0; i < m; ++i) {
            double sum = 0.0;
            for (int32_t j = 0; j < d; ++j) sum += coefficients[j] * feature(p, node.rows[i], j);
            // Zero times NaN or infinity is NaN, so the full sum could be spoilt by a column whose
            // coefficient is 0; the axis case reads its one feature directly.
            projections[i] = axis ? feature(p, node.rows[i], one_at) : sum;
        }
        if (!scannable(m, p.min_samples_leaf)) return std::nullopt;
        const std::vector<int32_t> order = stable_order(projections);
        double G = 0.0, H = 0.0;
        // Summed in sorted order, unlike in axis_candidate, so the last bits of the totals can
        // differ between the two.
        for (int32_t position : order) {
            G += node.a[position];
            H += node.b[position];
        }
        const ScanResult best = scan_in_order(projections, order, node, G, H, p, -kInfinity);
        if (best.accepted && best.gain > 0) return Candidate{coefficients, best.threshold, best.gain, projections};
        return std::nullopt;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// Scans the listed features in turn, passing the best gain so far as the incumbent. On equal gains
// the feature that comes first in the list wins, so a shuffled list can change the choice.
inline std::optional<Candidate> axis_candidate(const Problem& p, const NodeRows& node,
                                               const std::vector<int32_t>& features) {
    const int32_t m = static_cast<int32_t>(node.rows.size());
    if (!scannable(m, p.min_samples_leaf)) return std::nullopt;
    double G = 0.0, H = 0.0;
    for (int32_t i = 0; i < m; ++i) {
        G += node.w[i] * node.g[i];
        H += node.w[i] * node.c[i];
    }
    double best_gain = -kInfinity;
    int32_t best_feature = -1;
    double best_threshold = 0.0;
    for (int32_t f : features) {
        std::vector<double> column(m);
        for (int32_t i = 0; i < m; ++i) column[i] = feature(p, node.rows[i], f);
        const ScanResult scan_result = scan_in_order(column, stable_order(column), node, G, H, p, best_gain);
        if (scan_result.accepted) {
            best_gain = scan_result.gain;
            best_feature = f;
            best_threshold = scan_result.threshold;
        }
    }
    if (best_feature < 0 || !(best_gain > 0)) return std::nullopt;
    Candidate candidate;
    candidate.coefficients.assign(p.d, 0.0);
    candidate.coefficients[best_feature] = 1.0;
    candidate.threshold = best_threshold;
    candidate.gain = best_gain;
    for (int32_t i = 0; i < m; ++i) candidate.projections.push_back(feature(p, node.rows[i], best_feature));
    return candidate;
}

// The oblique candidate is worked out first in each mode. Only hybrid_sampled draws from the
// stream, and it does so whether or not that candidate exists, so the number of draws does not
// depend on which one wins.
inline std::optional<Candidate> choose_split(const Problem& p, const NodeRows& node, double S,
                                             RandomStream& stream) {
    const std::optional<Candidate> sefr = sefr_candidate(p, node, S);
    std::vector<int32_t> all_features(p.d);
    std::iota(all_features.begin(), all_features.end(), 0);
    if (p.split_mode == SplitMode::sefr_only) return sefr;
    if (p.split_mode == SplitMode::axis_fallback) return sefr ? sefr : axis_candidate(p, node, all_features);
    std::vector<int32_t> features = all_features;
    if (p.split_mode == SplitMode::hybrid_sampled) {
        // For d = 10 the root 3.16 is cut to 3 features. The whole list is shuffled before it is
        // shortened, so the draws consumed do not depend on k.
        const int32_t k = std::max(1, static_cast<int32_t>(std::sqrt(static_cast<double>(p.d))));
        shuffle_indices(features, stream);
        features.resize(static_cast<size_t>(std::min(k, p.d)));
    }
    const std::optional<Candidate> axis = axis_candidate(p, node, features);
    // Equal gains go to the oblique candidate; a single feature must be strictly better.
    if (axis && (!sefr || axis->gain > sefr->gain)) return axis;
    return sefr;
}

inline NodeRows gather(const Problem& p, std::vector<int32_t> rows) {
    NodeRows node;
    node.rows = std::move(rows);
    for (int32_t row : node.rows) {
        node.g.push_back(p.g[row]);
        node.h.push_back(p.h[row]);
        node.w.push_back(p.w[row]);
        double curvature = 1.0;
        if (!p.regression) {
            const double product = (1 - node.h.back()) * node.h.back();
            // Written so that NaN also takes the floor. A probability of exactly 1 has product 0
            // and becomes 1e-10.
            curvature = product > 1e-10 ? product : 1e-10;
        }
        node.c.push_back(curvature);
        node.a.push_back(node.w.back() * node.g.back());
        node.b.push_back(curvature * node.w.back());
    }
    return node;
}

inline double leaf_value(const Problem& p, const NodeRows& node) {
    double weighted_residuals = 0.0, denominator_sum = 0.0;
    for (size_t i = 0; i < node.rows.size(); ++i) {
        weighted_residuals += node.w[i] * node.g[i];
        denominator_sum += p.regression ? node.w[i] : node.c[i] * node.w[i];
    }
    // Lambda joins the finished sum before 1e-10 is added, a grouping that the exact comparison
    // with the library relies on.
    double value = weighted_residuals / ((p.reg_lambda + denominator_sum) + 1e-10);
    if (!p.regression) {
        // The negated test also catches NaN and turns it into 20, so it has to run before the
        // lower limit.
        if (!(value < 20)) value = 20;
        if (value < -20) value = -20;
    }
    return value;
}

// Depth-first growth in which a node exists, as a default entry, before its task is taken from the
// stack. Children get two neighbouring numbers when their parent splits: the root 0 gets 1 and 2,
// and if node 1 splits next it gets 3 and 4.
inline Tree grow_tree(const Problem& p, const std::vector<int32_t>& rows, RandomStream& stream) {
    struct Task {
        std::vector<int32_t> rows;
        int32_t depth;
        int32_t node;
    };
    Tree tree;
    tree.nodes.emplace_back();
    tree.root = 0;
    std::vector<Task> stack{{rows, 0, 0}};
    while (!stack.empty()) {
        Task task = std::move(stack.back());
        stack.pop_back();
        const NodeRows node = gather(p, task.rows);
        const int64_t m = static_cast<int64_t>(node.rows.size());
        auto make_leaf = [&] { tree.nodes[task.node].value = leaf_value(p, node); };
        int64_t positive = 0, negative = 0;
        for (double residual : node.g) {
            // Zero and NaN residuals count towards neither sign, so a node made up of them becomes
            // a leaf.
            positive += residual > 0;
            negative += residual < 0;
        }
        if (!(task.depth < p.max_depth && m >= p.min_samples_split && positive > 0 && negative > 0)) {
            make_leaf();
            continue;
        }
        double S = 0.0;
        for (int64_t i = 0; i < m; ++i) S += std::fabs(node.g[i]) * node.w[i];
        // Stops nodes whose rows carry practically no weight, and protects the division by S in
        // sefr_candidate.
        if (S <= 1e-15) {
            make_leaf();
            continue;
        }
        const std::optional<Candidate> split = choose_split(p, node, S, stream);
        if (!split) {
            make_leaf();
            continue;
        }
        // The stored bias is -threshold; an infinite threshold becomes the
        // largest finite magnitude. Rows go left when projection + bias <= 0.
        double bias = -split->threshold;
        if (split->threshold == kInfinity) bias = -std::numeric_limits<double>::max();
        if (split->threshold == -kInfinity) bias = std::numeric_limits<double>::max();
        std::vector<int32_t> left, right;
        // With a threshold of 6, a projection of 4 gives -2 and goes left, while 8 gives 2 and
        // goes right. A NaN projection fails the test and goes right, in line with its place at
        // the end of the sort.
        for (int64_t i = 0; i < m; ++i) (split->projections[i] + bias <= 0.0 ? left : right).push_back(node.rows[i]);
        const int64_t left_size = static_cast<int64_t>(left.size());
        const int64_t right_size = static_cast<int64_t>(right.size());
        // Counts again after the actual division, since a midpoint of two neighbouring doubles can
        // round onto the larger key and send more rows left than the scan assumed. The empty
        // checks cover a leaf size of zero or less.
        if (left_size < p.min_samples_leaf || right_size < p.min_samples_leaf || left.empty() || right.empty()) {
            make_leaf();
            continue;
        }
        // This reference is valid only until the node list grows, so each write through it has to
        // come before the two emplace_back calls.
        TreeNode& inner = tree.nodes[task.node];
        inner.is_leaf = false;
        inner.coef = split->coefficients;
        inner.bias = bias;
        const int32_t left_index = static_cast<int32_t>(tree.nodes.size());
        inner.left = left_index;
        inner.right = left_index + 1;
        tree.nodes.emplace_back();
        tree.nodes.emplace_back();
        // The right child goes on first so that the left one is taken next. This order decides
        // both the node numbers and which node receives which random draws.
        stack.push_back({std::move(right), task.depth + 1, left_index + 1});
        stack.push_back({std::move(left), task.depth + 1, left_index});
    }
    return tree;
}

}  // namespace pexil::reference
