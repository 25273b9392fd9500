#include "inspect/contributions.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

#include "core/flat_forest.h"

namespace pexil {

namespace {

constexpr int32_t kNone = -1;

// The union of an expansion term whose nodes read no column: a constant
// game, part of the last column.
constexpr int32_t kEmptyUnion = -1;

// Fewest rows a thread takes, and rows decided together (the prediction
// layout's block), between two asks whether to stop.
constexpr int64_t kRowsPerThread = 64;
constexpr int64_t kRowsPerBlock = 64;

// An inner node as the exact values read it, packed so that a row's pass
// over a tree reads one record per node.
struct GameNode {
    int32_t position = 0;       // in the tree's decisions
    int32_t subsets = 1;        // 2^depth
    int64_t term_first = 0;
    int64_t left_first = kNone;  // the children's term_first, kNone for leaves
    int64_t right_first = kNone;
    double left_share = 0.5;
    double right_share = 0.5;
    double gap = 0.0;           // E_left - E_right
};

// A nonzero coefficient of an oblique split as the path attribution reads
// it: its weight is |coef (x - centre)|, 0.0 where the node has no mean of
// the feature, or a fixed weight (|coef| spread) where no means are given.
struct PathTerm {
    int32_t feature = 0;
    int32_t column = 0;  // the feature's input column
    double coef = 0.0;
    double centre = 0.0;
    double fixed_weight = 0.0;
    bool by_deviation = true;
    // The weight by deviation as |scale (x - offset)|, with no test: coef
    // and centre, or 0.0 and 0.0 where the centre is NaN (a weight of 0.0
    // for every finite x; a missing x still gives NaN).
    double scale = 0.0;
    double offset = 0.0;
};

// What one tree's game needs, found once from its nodes and their cover.
struct TreeGame {
    std::vector<int32_t> axis_feature;   // per node, -1 for oblique splits and leaves
    std::vector<int32_t> depth;          // per node, -1 where the root does not reach
    std::vector<double> left_share;      // per inner node: b of the left child (the right's is 1 - it)
    std::vector<double> right_share;
    std::vector<double> expected;        // per node: cover-weighted mean output of its subtree
    std::vector<int32_t> reads_first;    // per node + 1: its input columns in reads
    std::vector<int32_t> reads;
    std::vector<int32_t> mean_row;       // per oblique node, its row of oblique_means
    std::vector<int32_t> terms_first;    // per node + 1: its nonzero coefficients in terms
    std::vector<PathTerm> terms;
    // The exact values: per reached inner node, where its 2^depth products
    // start (kNone elsewhere), and per product the union it belongs to.
    std::vector<int64_t> term_first;
    std::vector<int32_t> term_union;
    int64_t n_terms = 0;
    // The unions' columns, in the order they were first met.
    std::vector<int32_t> union_first;
    std::vector<int32_t> union_columns;
    // Per union, then the constant terms (no column), their terms ascending.
    std::vector<int32_t> union_term_first;
    std::vector<int32_t> union_terms;
    std::vector<int32_t> inner_nodes;    // reached inner nodes, in stored order
    std::vector<int32_t> inner_position; // per node, its place in inner_nodes (kNone elsewhere)
    std::vector<GameNode> game_nodes;    // the exact values': per reached inner node, in stored order
};

void require(bool condition, const std::string& message) {
    if (!condition) throw std::invalid_argument(message);
}

// The input columns a node reads: those of its nonzero coefficients,
// ascending, once each.
std::vector<int32_t> read_columns(const TreeNode& node, int32_t axis_feature, const ContributionModel& model,
                                  std::vector<uint8_t>& seen) {
    std::vector<int32_t> columns;
    auto add = [&](int32_t feature) {
        const int32_t column = model.input_of_feature[static_cast<size_t>(feature)];
        if (seen[static_cast<size_t>(column)] == 0) {
            seen[static_cast<size_t>(column)] = 1;
            columns.push_back(column);
        }
    };
    if (axis_feature != kNone) {
        add(axis_feature);
    } else {
        for (size_t j = 0; j < node.coef.size(); ++j) {
            if (node.coef[j] != 0.0) add(static_cast<int32_t>(j));
        }
    }
    for (int32_t column : columns) seen[static_cast<size_t>(column)] = 0;
    std::sort(columns.begin(), columns.end());
    return columns;
}

// Every (inner node, subset of its ancestors) gets the union of the columns
// the node and those ancestors read; equal unions share one entry.
void find_unions(const Tree& tree, TreeGame& game, const std::vector<int32_t>& parent, int32_t n_inputs) {
    const size_t n_nodes = tree.nodes.size();
    game.term_first.assign(n_nodes, kNone);
    const std::string too_deep = "a tree is too deep for the exact Shapley values (more than " +
                                 std::to_string(kMostShapleyTermsPerTree) + " terms per row); use method='path'";
    for (int32_t node : game.inner_nodes) {
        const int32_t depth = game.depth[static_cast<size_t>(node)];
        // One node this deep alone has more terms than the limit (and the
        // shift stays defined).
        require(int64_t{1} << std::min(depth, 62) <= kMostShapleyTermsPerTree, too_deep);
        game.term_first[static_cast<size_t>(node)] = game.n_terms;
        game.n_terms += int64_t{1} << depth;
        require(game.n_terms <= kMostShapleyTermsPerTree, too_deep);
    }
    game.term_union.resize(static_cast<size_t>(game.n_terms));
    game.union_first.assign(1, 0);
    std::map<std::vector<int32_t>, int32_t> union_of;
    std::vector<uint8_t> in_union(static_cast<size_t>(n_inputs), 0);
    std::vector<int32_t> ancestors;
    for (int32_t node : game.inner_nodes) {
        ancestors.clear();  // root first
        for (int32_t up = parent[static_cast<size_t>(node)]; up != kNone; up = parent[static_cast<size_t>(up)]) {
            ancestors.push_back(up);
        }
        std::reverse(ancestors.begin(), ancestors.end());
        const int64_t subsets = int64_t{1} << ancestors.size();
        std::vector<int32_t> members;
        for (int64_t subset = 0; subset < subsets; ++subset) {
            members.clear();
            auto add_reads = [&](int32_t of) {
                for (int32_t k = game.reads_first[static_cast<size_t>(of)]; k < game.reads_first[static_cast<size_t>(of) + 1]; ++k) {
                    const int32_t column = game.reads[static_cast<size_t>(k)];
                    if (in_union[static_cast<size_t>(column)] == 0) {
                        in_union[static_cast<size_t>(column)] = 1;
                        members.push_back(column);
                    }
                }
            };
            add_reads(node);
            for (size_t a = 0; a < ancestors.size(); ++a) {
                if ((subset >> a) & 1) add_reads(ancestors[a]);
            }
            for (int32_t column : members) in_union[static_cast<size_t>(column)] = 0;
            int32_t id = kEmptyUnion;
            if (!members.empty()) {
                std::sort(members.begin(), members.end());
                const auto [entry, added] = union_of.try_emplace(members, static_cast<int32_t>(union_of.size()));
                if (added) {
                    game.union_columns.insert(game.union_columns.end(), members.begin(), members.end());
                    game.union_first.push_back(static_cast<int32_t>(game.union_columns.size()));
                }
                id = entry->second;
            }
            game.term_union[static_cast<size_t>(game.term_first[static_cast<size_t>(node)] + subset)] = id;
        }
    }
    // The terms of each union, by a counting sort that keeps term order; the
    // constant terms (kEmptyUnion) last.
    const size_t n_unions = game.union_first.size() - 1;
    const auto slot = [n_unions](int32_t id) { return id == kEmptyUnion ? n_unions : static_cast<size_t>(id); };
    game.union_term_first.assign(n_unions + 2, 0);
    for (int32_t id : game.term_union) ++game.union_term_first[slot(id) + 1];
    for (size_t u = 0; u <= n_unions; ++u) game.union_term_first[u + 1] += game.union_term_first[u];
    std::vector<int32_t> place(game.union_term_first.begin(), game.union_term_first.end() - 1);
    game.union_terms.resize(game.term_union.size());
    for (size_t term = 0; term < game.term_union.size(); ++term) {
        game.union_terms[static_cast<size_t>(place[slot(game.term_union[term])]++)] = static_cast<int32_t>(term);
    }
}

void add_path_terms(const TreeNode& node, int32_t mean_row, const ContributionModel& model,
                    std::vector<PathTerm>& terms) {
    const size_t width = static_cast<size_t>(model.n_features);
    const double* means =
        model.oblique_means.empty() ? nullptr : model.oblique_means.data() + static_cast<size_t>(mean_row) * width;
    for (size_t j = 0; j < node.coef.size(); ++j) {
        if (node.coef[j] == 0.0) continue;
        PathTerm term;
        term.feature = static_cast<int32_t>(j);
        term.column = model.input_of_feature[j];
        term.coef = node.coef[j];
        if (means == nullptr) {
            term.by_deviation = false;
            term.fixed_weight = std::abs(node.coef[j]) * model.spread[j];
        } else {
            term.centre = means[j];
            if (!std::isnan(term.centre)) {
                term.scale = term.coef;
                term.offset = term.centre;
            }
        }
        terms.push_back(term);
    }
}

TreeGame game_of(const Tree& tree, std::span<const double> cover, const ContributionModel& model,
                 ContributionMethod method, int32_t& next_mean_row, std::vector<uint8_t>& seen) {
    const size_t n_nodes = tree.nodes.size();
    TreeGame game;
    game.axis_feature = axis_split_features(tree, model.n_features);
    game.depth.assign(n_nodes, kNone);
    std::vector<int32_t> parent(n_nodes, kNone);
    if (tree.root >= 0 && static_cast<size_t>(tree.root) < n_nodes) game.depth[static_cast<size_t>(tree.root)] = 0;
    game.reads_first.assign(n_nodes + 1, 0);
    game.terms_first.assign(n_nodes + 1, 0);
    game.mean_row.assign(n_nodes, kNone);
    game.inner_position.assign(n_nodes, kNone);
    // Children come after their parent (validated), so one forward pass
    // reaches every node below the root.
    for (size_t i = 0; i < n_nodes; ++i) {
        const TreeNode& node = tree.nodes[i];
        if (!node.is_leaf && game.axis_feature[i] == kNone) game.mean_row[i] = next_mean_row++;
        if (!node.is_leaf && game.depth[i] != kNone) {
            game.inner_position[i] = static_cast<int32_t>(game.inner_nodes.size());
            game.inner_nodes.push_back(static_cast<int32_t>(i));
            for (int32_t child : {node.left, node.right}) {
                require(parent[static_cast<size_t>(child)] == kNone,
                        "node " + std::to_string(child) + " of a tree is a child of two splits");
                parent[static_cast<size_t>(child)] = static_cast<int32_t>(i);
                game.depth[static_cast<size_t>(child)] = game.depth[i] + 1;
            }
            const std::vector<int32_t> columns = read_columns(node, game.axis_feature[i], model, seen);
            game.reads.insert(game.reads.end(), columns.begin(), columns.end());
        }
        game.reads_first[i + 1] = static_cast<int32_t>(game.reads.size());
        if (method == ContributionMethod::kPath && !node.is_leaf && game.depth[i] != kNone &&
            game.axis_feature[i] == kNone) {
            add_path_terms(node, game.mean_row[i], model, game.terms);
        }
        game.terms_first[i + 1] = static_cast<int32_t>(game.terms.size());
    }
    // Children's shares and subtrees' means, from the leaves up.
    game.left_share.assign(n_nodes, 0.0);
    game.right_share.assign(n_nodes, 0.0);
    game.expected.assign(n_nodes, 0.0);
    for (size_t back = n_nodes; back-- > 0;) {
        const TreeNode& node = tree.nodes[back];
        if (game.depth[back] == kNone) continue;
        if (node.is_leaf) {
            game.expected[back] = node.value;
            continue;
        }
        const double left_cover = cover[static_cast<size_t>(node.left)];
        const double right_cover = cover[static_cast<size_t>(node.right)];
        const double both = left_cover + right_cover;
        // No training weight reached the node: each child counts half.
        game.left_share[back] = both > 0.0 ? left_cover / both : 0.5;
        game.right_share[back] = both > 0.0 ? right_cover / both : 0.5;
        game.expected[back] = game.left_share[back] * game.expected[static_cast<size_t>(node.left)] +
                              game.right_share[back] * game.expected[static_cast<size_t>(node.right)];
    }
    if (method == ContributionMethod::kShapley) {
        find_unions(tree, game, parent, model.n_inputs);
        for (int32_t node : game.inner_nodes) {
            const size_t m = static_cast<size_t>(node);
            const TreeNode& split = tree.nodes[m];
            const size_t left = static_cast<size_t>(split.left);
            const size_t right = static_cast<size_t>(split.right);
            game.game_nodes.push_back(GameNode{game.inner_position[m], 1 << game.depth[m], game.term_first[m],
                                               game.term_first[left], game.term_first[right], game.left_share[m],
                                               game.right_share[m], game.expected[left] - game.expected[right]});
        }
    }
    return game;
}

void check_model(const ContributionModel& model, const FeatureMatrix& X, ContributionMethod method) {
    require(X.n_features == model.n_features, "X has " + std::to_string(X.n_features) + " features, but the model reads " +
                                                  std::to_string(model.n_features));
    require(model.columns >= 1 && model.initial_scores.size() == static_cast<size_t>(model.columns),
            "initial_scores must hold one score per score column");
    require(model.input_of_feature.size() == static_cast<size_t>(model.n_features),
            "input_of_feature must hold one input column per feature");
    require(model.n_inputs >= 0, "n_inputs must be at least 0");
    for (int32_t column : model.input_of_feature) {
        require(column >= 0 && column < model.n_inputs,
                "input_of_feature holds " + std::to_string(column) + ", outside [0, n_inputs)");
    }
    size_t n_nodes = 0;
    for (const Tree& tree : model.trees) {
        tree.validate(model.n_features);
        n_nodes += tree.nodes.size();
    }
    require(model.cover.size() == n_nodes, "cover must hold one value per node of every tree");
    for (double weight : model.cover) require(weight >= 0.0 && std::isfinite(weight), "cover must be finite and non-negative");
    if (method == ContributionMethod::kPath && model.oblique_means.empty()) {
        require(model.spread.size() == static_cast<size_t>(model.n_features), "spread must hold one value per feature");
    }
    if (method == ContributionMethod::kPath && !model.oblique_means.empty()) {
        size_t n_oblique = 0;
        for (const Tree& tree : model.trees) {
            for (const TreeNode& node : tree.nodes) {
                n_oblique += !node.is_leaf && axis_split_feature(node.coef, model.n_features) < 0 ? 1 : 0;
            }
        }
        require(model.oblique_means.size() == n_oblique * static_cast<size_t>(model.n_features),
                "oblique_means must hold n_features means per oblique split");
    }
}

// Every reached inner node of every tree as a tree of its own, a split and
// two leaves worth 1.0 (left) and 0.0, in the prediction layout: one pass
// over a block of rows tells where each row goes at every node, by the
// decisions prediction makes, the dot products of many rows side by side.
struct NodeDecisions {
    FlatForest layout;
    std::vector<size_t> first;  // per tree, its nodes' first column
    size_t columns = 0;

    NodeDecisions(std::span<const Tree> trees, const std::vector<TreeGame>& games, int32_t n_features) {
        std::vector<Tree> stumps;
        for (size_t t = 0; t < trees.size(); ++t) {
            first.push_back(stumps.size());
            for (int32_t node : games[t].inner_nodes) {
                TreeNode split = trees[t].nodes[static_cast<size_t>(node)];
                split.left = 1;
                split.right = 2;
                TreeNode left;
                left.value = 1.0;
                stumps.push_back(Tree{{std::move(split), std::move(left), TreeNode{}}, 0});
            }
        }
        columns = stumps.size();
        if (columns > 0) layout = FlatForest(stumps, n_features, static_cast<int32_t>(columns));
    }

    // Per row of the block and node, 1.0 where the row goes left, else 0.0.
    void decide(const double* rows, int32_t count, std::vector<double>& goes_left) const {
        goes_left.assign(static_cast<size_t>(count) * columns, 0.0);
        if (columns > 0) layout.accumulate(rows, count, 1.0, goes_left.data(), columns);
    }
};

// Working memory of one thread.
struct RowScratch {
    std::vector<double> products;
    std::vector<double> term_weight;
    std::vector<double> column_weight;
    std::vector<double> term_values;
};

// The exact values of one tree for one row, added to out (n_inputs + 1
// values: the columns, then the expected value).
void add_shapley(const TreeGame& game, const double* goes_left, RowScratch& scratch, double* out,
                 const ContributionModel& model) {
    if (game.game_nodes.empty()) return;  // a leaf alone: all in the expected value
    double* products = scratch.products.data();
    double* term_weight = scratch.term_weight.data();
    products[0] = 1.0;  // the root's one subset, the empty one
    for (const GameNode& node : game.game_nodes) {
        const double* own = products + node.term_first;
        // a_left - b_left; toward the right child it is its negative.
        const double toward_left = goes_left[node.position] - node.left_share;
        const double effect = toward_left * node.gap;
        double* weights = term_weight + node.term_first;
        for (int32_t subset = 0; subset < node.subsets; ++subset) weights[subset] = own[subset] * effect;
        // The children's products: this node left out of the subset (its
        // share b) or in it (a - b), the new bit the highest.
        if (node.left_first != kNone) {
            double* below = products + node.left_first;
            for (int32_t subset = 0; subset < node.subsets; ++subset) {
                below[subset] = own[subset] * node.left_share;
                below[subset + node.subsets] = own[subset] * toward_left;
            }
        }
        if (node.right_first != kNone) {
            double* below = products + node.right_first;
            for (int32_t subset = 0; subset < node.subsets; ++subset) {
                below[subset] = own[subset] * node.right_share;
                below[subset + node.subsets] = own[subset] * -toward_left;
            }
        }
    }
    // Each union's terms in term order, then its share to each of its columns.
    const size_t n_unions = game.union_first.size() - 1;
    for (size_t id = 0; id <= n_unions; ++id) {
        double weight = 0.0;
        for (int32_t k = game.union_term_first[id]; k < game.union_term_first[id + 1]; ++k) {
            weight += term_weight[game.union_terms[static_cast<size_t>(k)]];
        }
        if (id == n_unions) {
            out[model.n_inputs] += weight * model.factor;
            break;
        }
        const int32_t first = game.union_first[id];
        const int32_t end = game.union_first[id + 1];
        const double share = weight / static_cast<double>(end - first) * model.factor;
        for (int32_t k = first; k < end; ++k) out[game.union_columns[static_cast<size_t>(k)]] += share;
    }
}

// How much of an oblique node's step each term takes: |coef_j (x_j -
// mean_j)|, or |coef_j| spread_j without means. Terms of missing values take
// all of it (a NaN sent the row right), shared equally.
double term_weight(const PathTerm& term, const double* row, bool& missing) {
    const double x = row[term.feature];
    if (std::isnan(x)) {
        missing = true;
        return 1.0;
    }
    if (!term.by_deviation) return term.fixed_weight;
    if (std::isnan(term.centre)) return 0.0;
    return std::abs(term.coef * (x - term.centre));
}

// The step of an oblique split whose terms each read an input column of
// their own, shared without gathering the terms per column (the same
// values: each column's weight is its one term). False, and nothing added,
// for a row with a missing value or terms that tell nothing apart.
bool share_by_terms(const TreeGame& game, size_t n, const double* row, double step, RowScratch& scratch, double* out) {
    const PathTerm* terms = game.terms.data() + game.terms_first[n];
    const int32_t count = game.terms_first[n + 1] - game.terms_first[n];
    double* weights = scratch.term_values.data();
    // Without a test per term: a missing or infinite value, or a weight
    // that is not finite, makes the total NaN or infinite, and the caller
    // takes the terms one by one instead (by_deviation is false only in a
    // model without means, whose fixed weights need no value).
    bool missing = false;
    double total = 0.0;
    if (terms[0].by_deviation) {
        for (int32_t k = 0; k < count; ++k) {
            weights[k] = std::abs(terms[k].scale * (row[terms[k].feature] - terms[k].offset));
            total += weights[k];
        }
    } else {
        for (int32_t k = 0; k < count; ++k) {
            weights[k] = term_weight(terms[k], row, missing);
            total += weights[k];
        }
    }
    if (missing || !(total > 0.0) || !std::isfinite(total)) return false;
    const double scale = step / total;
    for (int32_t k = 0; k < count; ++k) out[terms[k].column] += weights[k] * scale;
    return true;
}

// The path attribution of one tree for one row, added to out.
void add_path(const Tree& tree, const TreeGame& game, const double* row, const double* goes_left,
              const ContributionModel& model, RowScratch& scratch, double* out) {
    int32_t current = tree.root;
    if (current < 0) return;
    while (!tree.nodes[static_cast<size_t>(current)].is_leaf) {
        const size_t n = static_cast<size_t>(current);
        const TreeNode& split = tree.nodes[n];
        const int32_t next = goes_left[game.inner_position[n]] != 0.0 ? split.left : split.right;
        const double step = (game.expected[static_cast<size_t>(next)] - game.expected[n]) * model.factor;
        current = next;
        const int32_t first = game.reads_first[n];
        const int32_t end = game.reads_first[n + 1];
        if (first == end) {
            out[model.n_inputs] += step;
            continue;
        }
        if (end - first == 1) {
            out[game.reads[static_cast<size_t>(first)]] += step;
            continue;
        }
        if (end - first == game.terms_first[n + 1] - game.terms_first[n] &&
            share_by_terms(game, n, row, step, scratch, out)) {
            continue;
        }
        double* weight = scratch.column_weight.data();
        for (int32_t k = first; k < end; ++k) weight[game.reads[static_cast<size_t>(k)]] = 0.0;
        bool missing = false;
        const PathTerm* terms = game.terms.data() + game.terms_first[n];
        const int32_t count = game.terms_first[n + 1] - game.terms_first[n];
        double total = 0.0;
        for (int32_t k = 0; k < count; ++k) {
            const double value = term_weight(terms[k], row, missing);
            weight[terms[k].column] += value;
            total += value;
        }
        if (missing) {
            // Only the terms of missing values count.
            for (int32_t k = first; k < end; ++k) weight[game.reads[static_cast<size_t>(k)]] = 0.0;
            total = 0.0;
            for (int32_t k = game.terms_first[n]; k < game.terms_first[n + 1]; ++k) {
                const PathTerm& term = game.terms[static_cast<size_t>(k)];
                if (!std::isnan(row[term.feature])) continue;
                weight[term.column] += 1.0;
                total += 1.0;
            }
        }
        if (!(total > 0.0) || !std::isfinite(total)) {
            // Nothing to tell the terms apart (the row at the node's means): equal parts.
            for (int32_t k = first; k < end; ++k) weight[game.reads[static_cast<size_t>(k)]] = 1.0;
            total = static_cast<double>(end - first);
        }
        const double scale = step / total;
        for (int32_t k = first; k < end; ++k) {
            const int32_t column = game.reads[static_cast<size_t>(k)];
            out[column] += weight[column] * scale;
        }
    }
}

}  // namespace

std::vector<double> contributions(const ContributionModel& model, ContributionMethod method, const FeatureMatrix& X,
                                  const Parallelism& parallelism, const StopRequest& stop_requested) {
    check_model(model, X, method);
    std::vector<TreeGame> games;
    games.reserve(model.trees.size());
    int32_t next_mean_row = 0;
    size_t node_offset = 0;
    int64_t most_terms = 0;
    std::vector<uint8_t> seen(static_cast<size_t>(model.n_inputs), 0);
    for (const Tree& tree : model.trees) {
        games.push_back(game_of(tree, model.cover.subspan(node_offset, tree.nodes.size()), model, method, next_mean_row, seen));
        node_offset += tree.nodes.size();
        most_terms = std::max(most_terms, games.back().n_terms);
    }
    const size_t stride = static_cast<size_t>(model.n_inputs) + 1;
    const size_t row_values = static_cast<size_t>(model.columns) * stride;
    std::vector<double> out(static_cast<size_t>(X.n_rows) * row_values, 0.0);
    const NodeDecisions decisions(model.trees, games, model.n_features);
    // Tree by tree over a block of rows, so that a tree's game stays in
    // cache while the rows go by; each row still receives the trees in
    // stored order.
    const auto add_block = [&](int64_t block, int32_t count, const double* goes_left, RowScratch& scratch) {
        for (int32_t k = 0; k < count; ++k) {
            double* values = out.data() + static_cast<size_t>(block + k) * row_values;
            for (int32_t c = 0; c < model.columns; ++c) {
                values[static_cast<size_t>(c) * stride + static_cast<size_t>(model.n_inputs)] =
                    model.initial_scores[static_cast<size_t>(c)];
            }
        }
        for (size_t t = 0; t < model.trees.size(); ++t) {
            const TreeGame& game = games[t];
            const Tree& tree = model.trees[t];
            if (tree.root < 0) continue;
            const double expected = game.expected[static_cast<size_t>(tree.root)] * model.factor;
            const size_t column_offset = (t % static_cast<size_t>(model.columns)) * stride;
            for (int32_t k = 0; k < count; ++k) {
                double* column = out.data() + static_cast<size_t>(block + k) * row_values + column_offset;
                column[model.n_inputs] += expected;
                const double* tree_goes_left = goes_left + static_cast<size_t>(k) * decisions.columns + decisions.first[t];
                if (method == ContributionMethod::kShapley) {
                    add_shapley(game, tree_goes_left, scratch, column, model);
                } else {
                    add_path(tree, game, X.row(static_cast<int32_t>(block + k)), tree_goes_left, model, scratch, column);
                }
            }
        }
    };
    parallelism.for_ranges(X.n_rows, kRowsPerThread, [&](int64_t first, int64_t end) {
        RowScratch scratch;
        scratch.products.assign(static_cast<size_t>(most_terms), 0.0);
        scratch.term_weight.assign(static_cast<size_t>(most_terms), 0.0);
        scratch.column_weight.assign(static_cast<size_t>(model.n_inputs), 0.0);
        scratch.term_values.assign(static_cast<size_t>(model.n_features), 0.0);
        std::vector<double> goes_left;
        for (int64_t block = first; block < end; block += kRowsPerBlock) {
            stop_prediction_if_requested(stop_requested);
            const int32_t count = static_cast<int32_t>(std::min<int64_t>(kRowsPerBlock, end - block));
            decisions.decide(X.row(static_cast<int32_t>(block)), count, goes_left);
            add_block(block, count, goes_left.data(), scratch);
        }
    });
    return out;
}

std::vector<int32_t> leaf_indices(std::span<const Tree> trees, const FeatureMatrix& X, const Parallelism& parallelism) {
    std::vector<std::vector<int32_t>> axis_features;
    for (const Tree& tree : trees) {
        tree.validate(X.n_features);
        axis_features.push_back(axis_split_features(tree, X.n_features));
    }
    const size_t n_trees = trees.size();
    std::vector<int32_t> leaves(static_cast<size_t>(X.n_rows) * n_trees, kNone);
    parallelism.for_ranges(X.n_rows, kRowsPerThread, [&](int64_t first, int64_t end) {
        for (int64_t i = first; i < end; ++i) {
            const double* row = X.row(static_cast<int32_t>(i));
            for (size_t t = 0; t < n_trees; ++t) {
                leaves[static_cast<size_t>(i) * n_trees + t] =
                    walk_to_leaf(trees[t], row, X.n_features, axis_features[t].data(), [](int32_t) {});
            }
        }
    });
    return leaves;
}

}  // namespace pexil
