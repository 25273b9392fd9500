#include "inspect/contributions.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

#include "core/flat_forest.h"
#include "inspect/attribution_kernels.h"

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
    // The terms' scale and offset side by side, and per node, where its
    // terms read consecutive features into consecutive input columns (each
    // once), the first of each (kNone elsewhere): a row's weights and
    // shares then run over the terms as vectors.
    std::vector<double> term_scale;
    std::vector<double> term_offset;
    std::vector<int32_t> consecutive_feature;
    std::vector<int32_t> consecutive_column;
    bool any_consecutive = false;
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
    // The path attribution: the reached leaves ranked left to right, and per
    // reached node, the ranks of its leaves [rank_first, rank_end), those of
    // its left child's below rank_middle.
    std::vector<double> leaf_rank;
    std::vector<int32_t> rank_first;
    std::vector<int32_t> rank_middle;
    std::vector<int32_t> rank_end;
    int32_t n_leaves = 0;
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

// Whether node n's terms read features f, f + 1, ... into columns c, c + 1,
// ... (as every dense split of numeric columns does).
void find_consecutive_terms(TreeGame& game, size_t n) {
    game.consecutive_feature.resize(n + 1, kNone);
    game.consecutive_column.resize(n + 1, kNone);
    const int32_t first = game.terms_first[n];
    const int32_t end = game.terms_first[n + 1];
    bool consecutive = first < end;
    for (int32_t k = first; k < end; ++k) {
        const PathTerm& term = game.terms[static_cast<size_t>(k)];
        const PathTerm& start = game.terms[static_cast<size_t>(first)];
        game.term_scale.push_back(term.scale);
        game.term_offset.push_back(term.offset);
        consecutive = consecutive && term.feature == start.feature + (k - first) &&
                      term.column == start.column + (k - first);
    }
    if (!consecutive) return;
    game.consecutive_feature[n] = game.terms[static_cast<size_t>(first)].feature;
    game.consecutive_column[n] = game.terms[static_cast<size_t>(first)].column;
    game.any_consecutive = true;
}

// Ranks the leaves below the root left to right (a left subtree's before
// its right sibling's), so that each node's leaves hold consecutive ranks.
void rank_leaves(const Tree& tree, TreeGame& game) {
    const size_t n_nodes = tree.nodes.size();
    game.leaf_rank.assign(n_nodes, -1.0);
    game.rank_first.assign(n_nodes, kNone);
    game.rank_middle.assign(n_nodes, kNone);
    game.rank_end.assign(n_nodes, kNone);
    if (tree.root < 0) return;
    std::vector<int32_t> pending{tree.root};
    while (!pending.empty()) {
        const int32_t node = pending.back();
        pending.pop_back();
        const TreeNode& split = tree.nodes[static_cast<size_t>(node)];
        if (split.is_leaf) {
            game.leaf_rank[static_cast<size_t>(node)] = static_cast<double>(game.n_leaves++);
            continue;
        }
        pending.push_back(split.right);
        pending.push_back(split.left);
    }
    // Children come after their parent: from the last node back, each
    // node's children have their ranges.
    for (size_t back = n_nodes; back-- > 0;) {
        if (game.depth[back] == kNone) continue;
        const TreeNode& node = tree.nodes[back];
        if (node.is_leaf) {
            game.rank_first[back] = static_cast<int32_t>(game.leaf_rank[back]);
            game.rank_end[back] = game.rank_first[back] + 1;
            continue;
        }
        game.rank_first[back] = game.rank_first[static_cast<size_t>(node.left)];
        game.rank_middle[back] = game.rank_end[static_cast<size_t>(node.left)];
        game.rank_end[back] = game.rank_end[static_cast<size_t>(node.right)];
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
        if (method == ContributionMethod::kPath) find_consecutive_terms(game, i);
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
    if (method == ContributionMethod::kPath) rank_leaves(tree, game);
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

// Every tree with its leaves worth their rank (rank_leaves), each its own
// score column, in the prediction layout: one pass over a block of rows
// tells the leaf each row reaches in every tree, by prediction's decisions.
struct LeafRanks {
    FlatForest layout;
    size_t columns = 0;

    LeafRanks(std::span<const Tree> trees, const std::vector<TreeGame>& games, int32_t n_features) {
        std::vector<Tree> ranked(trees.begin(), trees.end());
        for (size_t t = 0; t < ranked.size(); ++t) {
            for (size_t n = 0; n < ranked[t].nodes.size(); ++n) {
                if (ranked[t].nodes[n].is_leaf) ranked[t].nodes[n].value = games[t].leaf_rank[n];
            }
        }
        columns = ranked.size();
        if (columns > 0) layout = FlatForest(ranked, n_features, static_cast<int32_t>(columns));
    }

    // Per row of the block and tree, the rank of the leaf the row reaches.
    void decide(const double* rows, int32_t count, std::vector<double>& ranks) const {
        ranks.assign(static_cast<size_t>(count) * columns, 0.0);
        if (columns > 0) layout.accumulate(rows, count, 1.0, ranks.data(), columns);
    }
};

// Working memory of one thread. The exact values keep a block's rows side
// by side (value k of row r at k * width + r), so that each step runs over
// the rows at once, the rows' sums independent chains where one row's
// would wait on each of its own additions; the path attribution sorts the
// rows by the leaf they reach, so that the rows of each node are together.
struct BlockScratch {
    size_t width = 0;                    // rows a block holds
    std::vector<double> values;          // the exact values: per value of a row (score columns x (n_inputs + 1))
    std::vector<double> products;        // the exact values: per term
    std::vector<double> union_weight;    // per union, then the constant terms
    std::vector<double> toward_left;     // per row, a_left - b_left at the node
    std::vector<double> effect;          // per row, (a_left - b_left) (E_left - E_right)
    std::vector<double> share;           // per row, a union's part for each of its columns
    std::vector<int32_t> order;          // the path attribution: the block's rows, sorted by leaf
    std::vector<int32_t> leaf_of_row;
    std::vector<int32_t> leaf_start;     // per leaf, its first place in order
    std::vector<int32_t> leaf_place;     // per leaf, the next place of its rows
    std::vector<double> features;        // per encoded feature, the values of the rows in order
    std::vector<int32_t> rows_taken;     // a node's rows whose terms share their steps
    std::vector<double> part;            // per row taken, step / total
    std::vector<double> term_values;     // per term of a node and row, its weight
    std::vector<double> total;           // per row, the sum of its weights
    std::vector<double> column_weight;   // one row's weight per input column
};

// The exact values of one tree for a block of count rows, added to values
// (its score column's n_inputs + 1 values, the expected value last, each a
// row of the block's width). goes_left: per row, decision_stride values, the
// tree's nodes' first.
void add_shapley(const TreeGame& game, const double* goes_left, size_t decision_stride, int32_t count,
                 BlockScratch& scratch, double* values, const ContributionModel& model) {
    if (game.game_nodes.empty()) return;  // a leaf alone: all in the expected value
    const size_t width = scratch.width;
    const size_t rows = static_cast<size_t>(count);
    const size_t n_unions = game.union_first.size() - 1;
    double* products = scratch.products.data();
    double* union_weight = scratch.union_weight.data();
    double* toward_left = scratch.toward_left.data();
    double* effect = scratch.effect.data();
    std::fill(union_weight, union_weight + (n_unions + 1) * width, 0.0);
    std::fill(products, products + rows, 1.0);  // the root's one subset, the empty one
    for (const GameNode& node : game.game_nodes) {
        for (size_t r = 0; r < rows; ++r) {
            // a_left - b_left; toward the right child it is its negative.
            toward_left[r] = goes_left[r * decision_stride + static_cast<size_t>(node.position)] - node.left_share;
            effect[r] = toward_left[r] * node.gap;
        }
        for (int32_t subset = 0; subset < node.subsets; ++subset) {
            const int64_t term = node.term_first + subset;
            const double* own = products + static_cast<size_t>(term) * width;
            // Each union's terms are added in term order (node order, then
            // ascending subset), as they come here.
            const int32_t id = game.term_union[static_cast<size_t>(term)];
            double* weight = union_weight + (id == kEmptyUnion ? n_unions : static_cast<size_t>(id)) * width;
            for (size_t r = 0; r < rows; ++r) weight[r] += own[r] * effect[r];
            // The children's products: this node left out of the subset (its
            // share b) or in it (a - b), the new bit the highest.
            if (node.left_first != kNone) {
                double* out = products + static_cast<size_t>(node.left_first + subset) * width;
                double* in = products + static_cast<size_t>(node.left_first + subset + node.subsets) * width;
                for (size_t r = 0; r < rows; ++r) {
                    out[r] = own[r] * node.left_share;
                    in[r] = own[r] * toward_left[r];
                }
            }
            if (node.right_first != kNone) {
                double* out = products + static_cast<size_t>(node.right_first + subset) * width;
                double* in = products + static_cast<size_t>(node.right_first + subset + node.subsets) * width;
                for (size_t r = 0; r < rows; ++r) {
                    out[r] = own[r] * node.right_share;
                    in[r] = own[r] * -toward_left[r];
                }
            }
        }
    }
    // Each union's share to each of its columns, union by union.
    double* share = scratch.share.data();
    for (size_t id = 0; id < n_unions; ++id) {
        const double* weight = union_weight + id * width;
        const int32_t first = game.union_first[id];
        const int32_t end = game.union_first[id + 1];
        const double size = static_cast<double>(end - first);
        for (size_t r = 0; r < rows; ++r) share[r] = weight[r] / size * model.factor;
        for (int32_t k = first; k < end; ++k) {
            double* column = values + static_cast<size_t>(game.union_columns[static_cast<size_t>(k)]) * width;
            for (size_t r = 0; r < rows; ++r) column[r] += share[r];
        }
    }
    const double* constant = union_weight + n_unions * width;
    double* expected = values + static_cast<size_t>(model.n_inputs) * width;
    for (size_t r = 0; r < rows; ++r) expected[r] += constant[r] * model.factor;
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

// One row's step at an oblique node, shared among the node's columns by
// their terms' weights, added to out (a value every stride).
void share_step(const TreeGame& game, size_t n, const double* row, double step, BlockScratch& scratch, double* out,
                size_t stride) {
    const int32_t first = game.reads_first[n];
    const int32_t end = game.reads_first[n + 1];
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
        for (int32_t k = 0; k < count; ++k) {
            if (!std::isnan(row[terms[k].feature])) continue;
            weight[terms[k].column] += 1.0;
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
        const size_t column = static_cast<size_t>(game.reads[static_cast<size_t>(k)]);
        out[column * stride] += weight[column] * scale;
    }
}

// The step of an oblique split whose terms each read an input column of
// their own and weigh by deviation, for a node's rows (those at places
// [first_place, first_place + count) of the tree's order of rows): each
// column's weight is its one term, the same values share_step gives. A row
// with a missing or infinite value, or whose weights tell nothing apart (a
// total that is not positive and finite), goes through share_step.
void share_step_by_terms(const TreeGame& game, size_t n, const FeatureMatrix& X, int64_t block,
                         const int32_t* rows, int32_t first_place, int32_t count, double step,
                         const AttributionKernels& kernels, BlockScratch& scratch, double* out, size_t row_stride) {
    const size_t first = static_cast<size_t>(game.terms_first[n]);
    const size_t n_terms = static_cast<size_t>(game.terms_first[n + 1]) - first;
    const PathTerm* terms = game.terms.data() + first;
    const double* scale = game.term_scale.data() + first;
    const double* offset = game.term_offset.data() + first;
    double* weights = scratch.term_values.data();
    double* total = scratch.total.data();
    std::fill(total, total + count, 0.0);
    const int32_t feature = game.consecutive_feature[n];
    const int32_t column = game.consecutive_column[n];
    if (feature != kNone && column != kNone) {
        // Consecutive features into consecutive columns (the dense splits of
        // numeric columns): the totals term by term over the rows side by
        // side, each row's in feature order (the rows' values by feature in
        // scratch.features, in the tree's order), then each row's shares
        // over its terms, the weights formed again the same way.
        const size_t width = scratch.width;
        kernels.add_deviation_totals(
            scratch.features.data() + static_cast<size_t>(feature) * width + static_cast<size_t>(first_place), width,
            scale, offset, n_terms, static_cast<size_t>(count), total);
        int32_t* taken = scratch.rows_taken.data();
        double* part = scratch.part.data();
        int32_t n_taken = 0;
        for (int32_t i = 0; i < count; ++i) {
            if (total[i] > 0.0 && std::isfinite(total[i])) {
                taken[n_taken] = rows[i];
                part[n_taken++] = step / total[i];
            } else {
                share_step(game, n, X.row(static_cast<int32_t>(block + rows[i])), step, scratch,
                           out + static_cast<size_t>(rows[i]) * row_stride, 1);
            }
        }
        kernels.add_deviation_shares(X.row(static_cast<int32_t>(block)) + feature, static_cast<size_t>(X.n_features),
                                     out + column, row_stride, taken, part, static_cast<size_t>(n_taken), scale,
                                     offset, n_terms);
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        const double* row = X.row(static_cast<int32_t>(block + rows[i]));
        double* weight = weights + static_cast<size_t>(i) * n_terms;
        for (size_t k = 0; k < n_terms; ++k) weight[k] = std::abs(scale[k] * (row[terms[k].feature] - offset[k]));
    }
    // Term by term over the rows: each row's total still adds its terms in
    // feature order, and the rows' sums are independent chains.
    for (size_t k = 0; k < n_terms; ++k) {
        for (int32_t i = 0; i < count; ++i) total[i] += weights[static_cast<size_t>(i) * n_terms + k];
    }
    for (int32_t i = 0; i < count; ++i) {
        double* values = out + static_cast<size_t>(rows[i]) * row_stride;
        if (!(total[i] > 0.0) || !std::isfinite(total[i])) {
            share_step(game, n, X.row(static_cast<int32_t>(block + rows[i])), step, scratch, values, 1);
            continue;
        }
        const double part = step / total[i];
        const double* weight = weights + static_cast<size_t>(i) * n_terms;
        for (size_t k = 0; k < n_terms; ++k) values[terms[k].column] += weight[k] * part;
    }
}

// The step from node n to one of its children, for the rows that take it.
void add_steps(const TreeGame& game, size_t n, const FeatureMatrix& X, int64_t block, const int32_t* rows,
               int32_t first_place, int32_t count, double step, const ContributionModel& model, const AttributionKernels& kernels,
               BlockScratch& scratch, double* out, size_t row_stride) {
    if (count == 0) return;
    const int32_t first = game.reads_first[n];
    const int32_t end = game.reads_first[n + 1];
    if (end - first <= 1) {
        // One column, or none (the expected value's).
        const size_t column = end == first ? static_cast<size_t>(model.n_inputs)
                                           : static_cast<size_t>(game.reads[static_cast<size_t>(first)]);
        for (int32_t i = 0; i < count; ++i) out[static_cast<size_t>(rows[i]) * row_stride + column] += step;
        return;
    }
    const int32_t n_terms = game.terms_first[n + 1] - game.terms_first[n];
    if (end - first == n_terms && game.terms[static_cast<size_t>(game.terms_first[n])].by_deviation) {
        share_step_by_terms(game, n, X, block, rows, first_place, count, step, kernels, scratch, out, row_stride);
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        share_step(game, n, X.row(static_cast<int32_t>(block + rows[i])), step, scratch,
                   out + static_cast<size_t>(rows[i]) * row_stride, 1);
    }
}

// The path attribution of one tree for a block of count rows, added to out
// (row r's values of the tree's score column at r * row_stride, the
// expected value last). The rows go down the tree together: sorted by the
// rank of the leaf they reach (ranks: per row, rank_stride values), those
// of each node are consecutive, so that each node's steps run over its rows
// at once; the nodes in stored order, each row still receives its path's
// steps root first.
void add_path(const Tree& tree, const TreeGame& game, const FeatureMatrix& X, int64_t block, const double* ranks,
              size_t rank_stride, int32_t count, const ContributionModel& model,
              const AttributionKernels& kernels, BlockScratch& scratch, double* out, size_t row_stride) {
    if (game.inner_nodes.empty()) return;
    // A counting sort of the rows by leaf, in row order within each leaf.
    int32_t* order = scratch.order.data();
    std::vector<int32_t>& leaf_start = scratch.leaf_start;
    leaf_start.assign(static_cast<size_t>(game.n_leaves) + 1, 0);
    int32_t* leaf_of_row = scratch.leaf_of_row.data();
    for (int32_t r = 0; r < count; ++r) {
        leaf_of_row[r] = static_cast<int32_t>(ranks[static_cast<size_t>(r) * rank_stride]);
        ++leaf_start[static_cast<size_t>(leaf_of_row[r]) + 1];
    }
    for (size_t leaf = 0; leaf < static_cast<size_t>(game.n_leaves); ++leaf) leaf_start[leaf + 1] += leaf_start[leaf];
    std::vector<int32_t>& place = scratch.leaf_place;
    place.assign(leaf_start.begin(), leaf_start.end() - 1);
    for (int32_t r = 0; r < count; ++r) order[place[static_cast<size_t>(leaf_of_row[r])]++] = r;
    if (game.any_consecutive) {
        // The rows' values by feature in this order, for the dense splits.
        const size_t width = scratch.width;
        const size_t n_features = static_cast<size_t>(model.n_features);
        for (int32_t place_of_row = 0; place_of_row < count; ++place_of_row) {
            const double* row = X.row(static_cast<int32_t>(block + order[place_of_row]));
            for (size_t j = 0; j < n_features; ++j) {
                scratch.features[j * width + static_cast<size_t>(place_of_row)] = row[j];
            }
        }
    }
    for (int32_t node : game.inner_nodes) {
        const size_t n = static_cast<size_t>(node);
        const TreeNode& split = tree.nodes[n];
        const int32_t begin = leaf_start[static_cast<size_t>(game.rank_first[n])];
        const int32_t middle = leaf_start[static_cast<size_t>(game.rank_middle[n])];
        const int32_t end = leaf_start[static_cast<size_t>(game.rank_end[n])];
        const double expected = game.expected[n];
        add_steps(game, n, X, block, order + begin, begin, middle - begin,
                  (game.expected[static_cast<size_t>(split.left)] - expected) * model.factor, model, kernels, scratch,
                  out, row_stride);
        add_steps(game, n, X, block, order + middle, middle, end - middle,
                  (game.expected[static_cast<size_t>(split.right)] - expected) * model.factor, model, kernels,
                  scratch, out, row_stride);
    }
}

// Rows of a block: at most kRowsPerBlock, fewer where a row's working
// values are many (deep trees' terms, many columns), so that a thread's
// block stays within kBlockValues doubles.
constexpr size_t kBlockValues = size_t{1} << 17;

size_t block_width(size_t values_per_row) {
    return std::clamp<size_t>(kBlockValues / std::max<size_t>(values_per_row, 1), 1, static_cast<size_t>(kRowsPerBlock));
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
    size_t most_unions = 0;
    std::vector<uint8_t> seen(static_cast<size_t>(model.n_inputs), 0);
    for (const Tree& tree : model.trees) {
        games.push_back(game_of(tree, model.cover.subspan(node_offset, tree.nodes.size()), model, method, next_mean_row, seen));
        node_offset += tree.nodes.size();
        most_terms = std::max(most_terms, games.back().n_terms);
        most_unions = std::max(most_unions, games.back().union_first.size());
    }
    const size_t stride = static_cast<size_t>(model.n_inputs) + 1;
    const size_t row_values = static_cast<size_t>(model.columns) * stride;
    const size_t n_features = static_cast<size_t>(model.n_features);
    const size_t width = block_width(row_values + static_cast<size_t>(most_terms) + most_unions + n_features);
    std::vector<double> out(static_cast<size_t>(X.n_rows) * row_values, 0.0);
    // The exact values read every split's decision, the path attribution
    // only the leaf each row reaches.
    const bool exact = method == ContributionMethod::kShapley;
    const NodeDecisions decisions(exact ? model.trees : std::span<const Tree>{}, games, model.n_features);
    const LeafRanks leaf_ranks(exact ? std::span<const Tree>{} : model.trees, games, model.n_features);
    const AttributionKernels& kernels = attribution_kernels(model.vector_width);
    // Tree by tree over a block of rows, so that a tree's game stays in
    // cache while the rows go by; each row still receives the trees in
    // stored order.
    const size_t n_columns = static_cast<size_t>(model.columns);
    const size_t n_inputs = static_cast<size_t>(model.n_inputs);
    // The exact values: the block's values side by side (value v of row r
    // at v * width + r), written out at the end.
    const auto add_shapley_block = [&](int64_t block, int32_t count, const double* goes_left, BlockScratch& scratch) {
        double* values = scratch.values.data();
        std::fill(values, values + row_values * width, 0.0);
        for (size_t c = 0; c < n_columns; ++c) {
            std::fill_n(values + (c * stride + n_inputs) * width, count, model.initial_scores[c]);
        }
        for (size_t t = 0; t < model.trees.size(); ++t) {
            const TreeGame& game = games[t];
            if (model.trees[t].root < 0) continue;
            const double expected = game.expected[static_cast<size_t>(model.trees[t].root)] * model.factor;
            double* column = values + (t % n_columns) * stride * width;
            double* expected_values = column + n_inputs * width;
            for (int32_t k = 0; k < count; ++k) expected_values[k] += expected;
            add_shapley(game, goes_left + decisions.first[t], decisions.columns, count, scratch, column, model);
        }
        for (int32_t k = 0; k < count; ++k) {
            double* row = out.data() + static_cast<size_t>(block + k) * row_values;
            for (size_t v = 0; v < row_values; ++v) row[v] = values[v * width + static_cast<size_t>(k)];
        }
    };
    // The path attribution: straight into the rows of out.
    // goes_left: for the exact values, per row and node, 1.0 where the row
    // goes left; for the path attribution, per row and tree, its leaf's rank.
    const auto add_path_block = [&](int64_t block, int32_t count, const double* goes_left, BlockScratch& scratch) {
        double* rows = out.data() + static_cast<size_t>(block) * row_values;
        for (int32_t k = 0; k < count; ++k) {
            for (size_t c = 0; c < n_columns; ++c) {
                rows[static_cast<size_t>(k) * row_values + c * stride + n_inputs] = model.initial_scores[c];
            }
        }
        for (size_t t = 0; t < model.trees.size(); ++t) {
            const Tree& tree = model.trees[t];
            if (tree.root < 0) continue;
            const double expected = games[t].expected[static_cast<size_t>(tree.root)] * model.factor;
            double* column = rows + (t % n_columns) * stride;
            for (int32_t k = 0; k < count; ++k) column[static_cast<size_t>(k) * row_values + n_inputs] += expected;
            add_path(tree, games[t], X, block, goes_left + t, leaf_ranks.columns, count, model,
                     kernels, scratch, column, row_values);
        }
    };
    const auto add_block = [&](int64_t block, int32_t count, const double* goes_left, BlockScratch& scratch) {
        if (method == ContributionMethod::kShapley) {
            add_shapley_block(block, count, goes_left, scratch);
        } else {
            add_path_block(block, count, goes_left, scratch);
        }
    };
    parallelism.for_ranges(X.n_rows, kRowsPerThread, [&](int64_t first, int64_t end) {
        BlockScratch scratch;
        scratch.width = width;
        if (method == ContributionMethod::kShapley) {
            scratch.values.assign(row_values * width, 0.0);
            scratch.toward_left.assign(width, 0.0);
            scratch.effect.assign(width, 0.0);
            scratch.share.assign(width, 0.0);
            scratch.products.assign(static_cast<size_t>(most_terms) * width, 0.0);
            scratch.union_weight.assign(most_unions * width, 0.0);
        } else {
            scratch.order.assign(width, 0);
            scratch.leaf_of_row.assign(width, 0);
            scratch.features.assign(n_features * width, 0.0);
            scratch.rows_taken.assign(width, 0);
            scratch.part.assign(width, 0.0);
            scratch.term_values.assign(n_features * width, 0.0);
            scratch.total.assign(width, 0.0);
            scratch.column_weight.assign(static_cast<size_t>(model.n_inputs), 0.0);
        }
        std::vector<double> goes_left;
        for (int64_t block = first; block < end; block += static_cast<int64_t>(width)) {
            stop_prediction_if_requested(stop_requested);
            const int32_t count = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(width), end - block));
            if (exact) {
                decisions.decide(X.row(static_cast<int32_t>(block)), count, goes_left);
            } else {
                leaf_ranks.decide(X.row(static_cast<int32_t>(block)), count, goes_left);
            }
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
