#include "learner/grow_tree.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

#include "learner/axis_split.h"
#include "learner/node_statistics.h"
#include "learner/oblique_search.h"
#include "kernels/sefr_kernels.h"
#include "learner/sefr_split.h"

namespace pexil {

// ---------------------------------------------------------------- partition

// The sides are counted first, so that each child's list is allocated once
// at its size and every row is copied once, into its place. Each row is
// stored through a pointer chosen by its side rather than behind a branch
// on it, which the processor would mispredict about half the time. With
// threads, each run of rows is counted on its own and then written from its
// offsets, so the lists keep the node's order.
RowPartition partition_rows(const std::vector<int32_t>& rows, const ScratchVector<double>& projections, double bias,
                            const Parallelism& parallelism) {
    constexpr int64_t kRowsPerThread = 16384;
    const int64_t m = static_cast<int64_t>(rows.size());
    const int64_t chunks = parallelism.chunk_count(m, kRowsPerThread);
    std::vector<size_t> left_before(static_cast<size_t>(chunks) + 1, 0);
    parallelism.for_chunks(m, kRowsPerThread, [&](int64_t chunk, int64_t first, int64_t end) {
        size_t n_left = 0;
        for (int64_t k = first; k < end; ++k) n_left += goes_left_of(projections[static_cast<size_t>(k)], bias) ? 1 : 0;
        left_before[static_cast<size_t>(chunk) + 1] = n_left;
    });
    for (size_t c = 1; c < left_before.size(); ++c) left_before[c] += left_before[c - 1];
    RowPartition partition;
    partition.left_rows.resize(left_before.back());
    partition.right_rows.resize(rows.size() - left_before.back());
    parallelism.for_chunks(m, kRowsPerThread, [&](int64_t chunk, int64_t first, int64_t end) {
        int32_t* left = partition.left_rows.data() + left_before[static_cast<size_t>(chunk)];
        int32_t* right = partition.right_rows.data() + (static_cast<size_t>(first) - left_before[static_cast<size_t>(chunk)]);
        for (int64_t k = first; k < end; ++k) {
            const bool goes_left = goes_left_of(projections[static_cast<size_t>(k)], bias);
            int32_t* const place = goes_left ? left : right;
            *place = rows[static_cast<size_t>(k)];
            left += goes_left ? 1 : 0;
            right += goes_left ? 0 : 1;
        }
    });
    return partition;
}

bool partition_respects_leaf_size(const RowPartition& partition, int32_t min_samples_leaf) {
    const int64_t left = static_cast<int64_t>(partition.left_rows.size());
    const int64_t right = static_cast<int64_t>(partition.right_rows.size());
    return left > 0 && right > 0 && left >= min_samples_leaf && right >= min_samples_leaf;
}

// ---------------------------------------------------------------- growth

namespace {

struct ChildIndices {
    int32_t left = -1;
    int32_t right = -1;
};

// The two children get consecutive indices at the moment of the split.
ChildIndices make_inner_node(Tree& tree, int32_t index, SplitCandidate& split, double bias) {
    ChildIndices children;
    children.left = static_cast<int32_t>(tree.nodes.size());
    children.right = children.left + 1;
    TreeNode& node = tree.nodes[static_cast<size_t>(index)];
    node.is_leaf = false;
    node.coef = std::move(split.coefficients);
    node.bias = bias;
    node.left = children.left;
    node.right = children.right;
    tree.nodes.emplace_back();  // invalidates node
    tree.nodes.emplace_back();
    return children;
}

// Depth-first growth numbers a node's two children when it splits, and grows
// the left subtree before the right one: the numbers follow the splits in
// preorder. The number each index of the tree gets so.
std::vector<int32_t> depth_first_numbers(const Tree& tree) {
    std::vector<int32_t> number(tree.nodes.size(), -1);
    number[static_cast<size_t>(tree.root)] = 0;
    int32_t next = 1;
    std::vector<int32_t> pending{tree.root};
    while (!pending.empty()) {
        const TreeNode& node = tree.nodes[static_cast<size_t>(pending.back())];
        pending.pop_back();
        if (node.is_leaf) continue;
        number[static_cast<size_t>(node.left)] = next;
        number[static_cast<size_t>(node.right)] = next + 1;
        next += 2;
        pending.push_back(node.right);
        pending.push_back(node.left);
    }
    return number;
}

Tree renumbered(Tree tree, const std::vector<int32_t>& number) {
    Tree out;
    out.nodes.resize(tree.nodes.size());
    for (size_t index = 0; index < tree.nodes.size(); ++index) {
        TreeNode& node = tree.nodes[index];
        if (!node.is_leaf) {
            node.left = number[static_cast<size_t>(node.left)];
            node.right = number[static_cast<size_t>(node.right)];
        }
        out.nodes[static_cast<size_t>(number[index])] = std::move(node);
    }
    out.root = number[static_cast<size_t>(tree.root)];
    return out;
}

// Rows of the root residuals a summary takes at a time.
constexpr int32_t kRootSummaryBlockRows = 1024;

}  // namespace

TreeGrower::TreeGrower(const GrowthInputs& inputs, AxisOrderSource order_source)
    : inputs_(inputs),
      membership_(inputs.sorted_columns != nullptr ? inputs.sorted_columns->n_rows() : 0),
      axis_space_(inputs.sorted_columns, inputs.sorted_columns != nullptr ? &membership_ : nullptr,
                  order_source) {}

Tree TreeGrower::grow(const std::vector<int32_t>& rows, RandomStream& stream, KnownRoot* root) {
    stream_ = &stream;
    tree_ = Tree{};
    tree_.nodes.emplace_back();
    tree_.root = 0;
    known_root_ = root;
    leaf_bounds_.clear();
    if (grows_by_levels(rows)) {
        grow_by_levels(rows);
    } else {
        grow_depth_first(rows);
    }
    known_root_ = nullptr;
    return std::move(tree_);
}

std::vector<KnownRoot> TreeGrower::root_searches(const std::vector<int32_t>& rows, const ResidualSets& sets) {
    if (!holds_every_row(rows)) return {};
    // The rows are every matrix row in order: node order is row order, and
    // the root's weights are the fit's.
    const int32_t m = static_cast<int32_t>(rows.size());
    const double* weights = inputs_.weights;
    // The stop rules each root's start_search applies.
    std::vector<ResidualSummary> summaries(static_cast<size_t>(sets.count()));
    ResidualBlocks blocks(sets.count(), kRootSummaryBlockRows);
    for (int32_t first = 0; first < m; first += kRootSummaryBlockRows) {
        const int32_t n = std::min(kRootSummaryBlockRows, m - first);
        blocks.fill(sets, first, n);
        for (int32_t set = 0; set < sets.count(); ++set) {
            add_to_summary(summaries[static_cast<size_t>(set)], blocks.of_set(set),
                           weights != nullptr ? weights + first : nullptr, n);
        }
    }
    std::vector<SearchedSet> searched;
    for (int32_t set = 0; set < sets.count(); ++set) {
        const std::optional<double> mass =
            splittable_residual_mass(m, summaries[static_cast<size_t>(set)], 0, inputs_.settings);
        if (mass) searched.push_back(SearchedSet{set, *mass});
    }
    std::vector<KnownRoot> roots(static_cast<size_t>(sets.count()));
    for (const SearchedSet& set : searched) roots[static_cast<size_t>(set.set)].searched = true;
    if (searched.empty()) return roots;
    level_slot_.assign(rows.size(), 0);  // the root holds every row
    const NodeView root{inputs_.features, inputs_.n_features, rows.data(), m, nullptr, &inputs_.kernels,
                        inputs_.parallelism, inputs_.monotone};
    std::vector<std::optional<std::vector<double>>> found =
        sefr_directions_sharing_rows(root, weights, sets, searched, inputs_.settings.min_samples_leaf,
                                     RangeSource::mapped(inputs_.sorted_columns, LevelSlots{level_slot_.data()}, 0));
    std::vector<const std::vector<double>*> directions;
    std::vector<KnownRoot*> projected;
    for (size_t s = 0; s < searched.size(); ++s) {
        KnownRoot& known = roots[static_cast<size_t>(searched[s].set)];
        known.direction = std::move(found[s]);
        if (!known.direction) continue;
        directions.push_back(&*known.direction);
        projected.push_back(&known);
    }
    std::vector<ScratchVector<double>> projections = sefr_projections_sharing_rows(root, directions);
    for (size_t s = 0; s < projected.size(); ++s) projected[s]->projections = std::move(projections[s]);
    return roots;
}

// Level by level only where the result cannot tell: the split choice draws
// nothing, so the order nodes are searched in changes no tree, and the tree
// holds every matrix row in row order, so that one pass over the matrix
// serves every node of a level. Not in hybrid, whose full axis searches of
// every node hold buffers of their own: with a whole level's arrays held
// beside them, a fit's peak memory rose from 1.28 to 1.43 times the training
// matrix, for a few per cent of its time.
bool TreeGrower::grows_by_levels(const std::vector<int32_t>& rows) const {
    if (split_choice_draws(inputs_.settings) || inputs_.settings.split_mode == SplitMode::hybrid) return false;
    return holds_every_row(rows);
}

// Every row of the matrix in row order, whose sorted columns the grower has.
bool TreeGrower::holds_every_row(const std::vector<int32_t>& rows) const {
    const SortedColumns* columns = inputs_.sorted_columns;
    if (columns == nullptr || static_cast<int64_t>(rows.size()) != columns->n_rows()) return false;
    for (size_t k = 0; k < rows.size(); ++k) {
        if (rows[k] != static_cast<int32_t>(k)) return false;
    }
    return true;
}

void TreeGrower::grow_depth_first(const std::vector<int32_t>& rows) {
    tasks_.clear();
    tasks_.push_back(NodeTask{rows, 0, 0});
    grow_tasks();
}

void TreeGrower::grow_tasks() {
    // From an explicit stack so that deep trees cannot exhaust the machine
    // stack; the left child is pushed last and grown next.
    while (!tasks_.empty()) {
        NodeTask task = std::move(tasks_.back());
        tasks_.pop_back();
        grow_node(std::move(task));
    }
}

void TreeGrower::grow_node(NodeTask task) {
    std::optional<SearchedNode> searched = start_search(task);
    if (!searched) return;
    const NodeView node = searched->view(inputs_);
    std::optional<SplitCandidate> split =
        take_known_root(*searched) ? cut_and_choose(*searched)
                                   : search_split(node, searched->residual_mass, searched->task.known_axis_cut);
    std::vector<NodeTask> children;
    finish_node(searched->task, searched->stats, std::move(split), children);
    if (children.empty()) return;
    // The left child is pushed last and grown next.
    tasks_.push_back(std::move(children[1]));
    tasks_.push_back(std::move(children[0]));
}

std::optional<TreeGrower::SearchedNode> TreeGrower::start_search(NodeTask& task) {
    // A leaf by depth or size needs only its value: no statistics stored.
    if (leaf_by_depth_or_size(static_cast<int32_t>(task.rows.size()), task.depth, inputs_.settings)) {
        const double value = leaf_value_of_rows(inputs_.residuals, inputs_.row_curvature(), inputs_.weights,
                                                task.rows, inputs_.settings.reg_lambda);
        set_leaf(task, value);
        return std::nullopt;
    }
    // The node's own arrays, released when it is done: kept from node to
    // node, they would be held alongside the searches' working arrays and
    // raise the fit's peak memory.
    SearchedNode searched;
    gather_node_statistics(inputs_.residuals, inputs_.row_curvature(), inputs_.weights, task.rows,
                           searched.stats, inputs_.parallelism);
    const std::optional<double> residual_mass =
        splittable_residual_mass(searched.stats, task.depth, inputs_.settings);
    if (!residual_mass) {
        set_leaf(task, leaf_value(searched.stats, inputs_.settings.reg_lambda));
        return std::nullopt;
    }
    searched.residual_mass = *residual_mass;
    searched.task = std::move(task);
    return searched;
}

std::optional<SplitCandidate> TreeGrower::search_split(
    const NodeView& node, double residual_mass, const KnownAxisCut& known_axis_cut) {
    const SortedColumns* columns = inputs_.sorted_columns;
    const EnteredNode entered(columns != nullptr ? &membership_ : nullptr, node);
    // The two searches take turns with one set of working arrays, released
    // with the node.
    SearchScratch scratch;
    const AxisSearchSpace::SharedScratch shared(axis_space_, scratch);
    SearchAids aids{columns, columns != nullptr ? &membership_ : nullptr, &axis_space_, &scratch};
    if (known_axis_cut.found) aids.known_axis_cut = &known_axis_cut.cut;
    aids.row_has_nonfinite = inputs_.row_has_nonfinite;
    return choose_split(node, residual_mass, inputs_.settings, *stream_, aids);
}

void TreeGrower::finish_node(NodeTask& task, NodeStatistics& stats, std::optional<SplitCandidate> split,
                             std::vector<NodeTask>& children) {
    if (!split) {
        set_leaf(task, leaf_value(stats, inputs_.settings.reg_lambda));
        return;
    }
    // The rows are partitioned by the bias that is stored, with the rule
    // traversal applies, so prediction routes each training row as here.
    const double bias = bias_for_threshold(split->threshold);
    RowPartition partition = partition_rows(task.rows, split->projections, bias, inputs_.parallelism);
    if (!partition_respects_leaf_size(partition, inputs_.settings.min_samples_leaf)) {
        set_leaf(task, leaf_value(stats, inputs_.settings.reg_lambda));
        return;
    }
    const ChildBounds bounds = bounds_of_children(task, *split, partition);
    const ChildIndices indices = make_inner_node(tree_, task.node, *split, bias);
    // Done with the node's own arrays: released before its children's
    // searches may start (search_siblings_together), which would otherwise
    // hold them.
    split.reset();
    stats = NodeStatistics{};
    const int32_t child_depth = task.depth + 1;
    children.push_back(NodeTask{std::move(partition.left_rows), child_depth, indices.left, {}, bounds.left});
    children.push_back(NodeTask{std::move(partition.right_rows), child_depth, indices.right, {}, bounds.right});
    if (inputs_.settings.split_mode == SplitMode::hybrid) {
        search_siblings_together(children[children.size() - 2], children.back());
    }
}

// The parent's bounds, or under a split on a constrained feature, the
// bounds its children's values give them (child_bounds): the values as
// their leaves would take them, clamped to the parent's bounds.
ChildBounds TreeGrower::bounds_of_children(const NodeTask& task, const SplitCandidate& split,
                                           const RowPartition& partition) const {
    if (inputs_.monotone == nullptr) return ChildBounds{task.bounds, task.bounds};
    const int32_t feature = constrained_feature(*inputs_.monotone, split.coefficients);
    if (feature < 0) return ChildBounds{task.bounds, task.bounds};
    const auto value_of = [&](const std::vector<int32_t>& rows) {
        return task.bounds.clamp(leaf_value_of_rows(inputs_.residuals, inputs_.row_curvature(), inputs_.weights, rows,
                                                    inputs_.settings.reg_lambda));
    };
    return child_bounds(task.bounds, inputs_.monotone->of(feature), value_of(partition.left_rows),
                        value_of(partition.right_rows));
}

int32_t TreeGrower::roots_searched_together() const {
    // Axis-only trees have no use for a root's direction.
    if (inputs_.settings.oblique.axis_only) return 0;
    // A root's projections are one double per row, the matrix n_features.
    return std::min(inputs_.n_features / 4, kMaxSharedDirections);
}

bool TreeGrower::take_known_root(SearchedNode& searched) {
    if (searched.task.depth != 0 || known_root_ == nullptr) return false;
    // A root searched for another tree, or taken already, would grow a
    // tree of the wrong direction.
    if (!known_root_->searched) throw std::logic_error("grow: the known root was not searched for this tree");
    searched.direction = std::move(known_root_->direction);
    searched.projections = std::move(known_root_->projections);
    *known_root_ = KnownRoot{};
    return true;
}

void TreeGrower::set_leaf(NodeTask& task, double value) {
    TreeNode& node = tree_.nodes[static_cast<size_t>(task.node)];
    node.is_leaf = true;
    node.value = value;
    if (inputs_.monotone != nullptr) {
        node.value = task.bounds.clamp(value);
        if (leaf_bounds_.size() <= static_cast<size_t>(task.node)) leaf_bounds_.resize(tree_.nodes.size());
        leaf_bounds_[static_cast<size_t>(task.node)] = task.bounds;
    }
    if (inputs_.leaf_of_row == nullptr) return;
    if (numbering_pending_) {
        // Written once the node has its depth-first number.
        pending_leaves_.push_back(PendingLeaf{task.node, std::move(task.rows)});
        return;
    }
    for (int32_t row : task.rows) inputs_.leaf_of_row[row] = task.node;
}

// ---------------------------------------------------------------- growth by levels

// Every node of a level is searched in steps, each step for the whole level:
// the SEFR directions, then the rows of all the level's nodes projected in
// one pass over the matrix, then the cuts, the split choices and the
// partitions. Levels of more nodes than one projection pass takes are left
// to depth-first growth: a level's nodes hold their arrays at once, and the
// wider the level, the more memory that takes for no gain. The nodes are
// numbered as they split and renumbered at the end as depth-first growth
// numbers them, so that the tree is the same.
void TreeGrower::grow_by_levels(const std::vector<int32_t>& rows) {
    numbering_pending_ = true;
    pending_leaves_.clear();
    every_row_ = rows;  // every matrix row in order (grows_by_levels)
    std::vector<NodeTask> level;
    level.push_back(NodeTask{rows, 0, 0});
    while (!level.empty() && level.size() <= static_cast<size_t>(kMaxNodesProjectedTogether)) {
        std::vector<SearchedNode> searched;
        for (NodeTask& task : level) {
            std::optional<SearchedNode> node = start_search(task);
            if (node) searched.push_back(std::move(*node));
        }
        level.clear();
        map_level(searched);
        find_directions(searched);
        project_directions(searched);
        for (SearchedNode& node : searched) {
            std::optional<SplitCandidate> split = cut_and_choose(node);
            finish_node(node.task, node.stats, std::move(split), level);
            node = SearchedNode{};  // its arrays released before the next node's search
        }
    }
    tasks_.assign(std::make_move_iterator(level.rbegin()), std::make_move_iterator(level.rend()));
    grow_tasks();
    numbering_pending_ = false;
    const std::vector<int32_t> number = depth_first_numbers(tree_);
    tree_ = renumbered(std::move(tree_), number);
    if (!leaf_bounds_.empty()) {
        std::vector<LeafBounds> renumbered_bounds(tree_.nodes.size());
        for (size_t index = 0; index < leaf_bounds_.size(); ++index) {
            renumbered_bounds[static_cast<size_t>(number[index])] = leaf_bounds_[index];
        }
        leaf_bounds_ = std::move(renumbered_bounds);
    }
    if (inputs_.leaf_of_row != nullptr) {
        for (const PendingLeaf& leaf : pending_leaves_) {
            const int32_t index = number[static_cast<size_t>(leaf.index)];
            for (int32_t row : leaf.rows) inputs_.leaf_of_row[row] = index;
        }
    }
    pending_leaves_.clear();
    every_row_ = {};
}

// The level's map of which node holds each row (a node's slot is its place
// in the level), which the range walks and the projection pass read.
void TreeGrower::map_level(const std::vector<SearchedNode>& level) {
    if (level.empty()) return;
    level_slot_.assign(every_row_.size(), LevelSlots::kNoSlot);
    for (size_t s = 0; s < level.size(); ++s) {
        for (int32_t row : level[s].task.rows) level_slot_[static_cast<size_t>(row)] = static_cast<uint8_t>(s);
    }
}

// Each node's direction is a computation of its own (no draw, no shared
// output), so a level's nodes take the fit's threads a node each, every
// node's passes then running on its thread alone: the group sums, which
// bound the search and run on one thread, go side by side. A level of one
// node keeps the threads for its passes. A node index runs on the same thread
// at every level and tree, so that the buffers its passes free are reused by
// that thread's next node rather than kept by a new thread's allocator.
void TreeGrower::find_directions(std::vector<SearchedNode>& level) {
    std::vector<size_t> searched;
    for (size_t s = 0; s < level.size(); ++s) {
        if (!take_known_root(level[s])) searched.push_back(s);
    }
    const int64_t n = static_cast<int64_t>(searched.size());
    const bool node_per_thread = inputs_.parallelism.chunk_count(n, 1) > 1;
    inputs_.parallelism.for_ranges_with_thread(n, 1, [&](int32_t, int64_t first, int64_t end) {
        for (int64_t k = first; k < end; ++k) {
            const size_t s = searched[static_cast<size_t>(k)];
            NodeView node = level[s].view(inputs_);
            if (node_per_thread) node.parallelism = Parallelism{};
            const RangeSource source = RangeSource::mapped(inputs_.sorted_columns, LevelSlots{level_slot_.data()},
                                                           static_cast<uint8_t>(s));
            level[s].direction =
                sefr_direction(node, level[s].residual_mass, inputs_.settings.min_samples_leaf, source);
        }
    });
}

void TreeGrower::project_directions(std::vector<SearchedNode>& level) {
    std::vector<NodeView> nodes;
    std::vector<const std::vector<double>*> directions;
    std::vector<uint8_t> slots;
    std::vector<SearchedNode*> owners;
    for (size_t s = 0; s < level.size(); ++s) {
        // A known root comes projected; a node with a direction holds rows.
        if (!level[s].direction || !level[s].projections.empty()) continue;
        nodes.push_back(level[s].view(inputs_));
        directions.push_back(&*level[s].direction);
        slots.push_back(static_cast<uint8_t>(s));
        owners.push_back(&level[s]);
    }
    const int32_t n_rows = static_cast<int32_t>(every_row_.size());
    if (projections_go_together(nodes, directions, n_rows)) {
        // Kept by the grower rather than asked of the fit's scratch blocks:
        // held in that pool next to the level's arrays of each node, a block
        // of every matrix row raised the fit's peak memory by half the
        // training matrix, and asked of the system at every level it was
        // mapped and zeroed anew.
        level_projections_.resize(every_row_.size());
        std::vector<ScratchVector<double>> projections =
            sefr_projections_together(nodes, directions, LevelSlots{level_slot_.data()}, slots, every_row_.data(),
                                      n_rows, level_projections_.data());
        for (size_t s = 0; s < owners.size(); ++s) owners[s]->projections = std::move(projections[s]);
        return;
    }
    for (size_t s = 0; s < owners.size(); ++s) owners[s]->projections = sefr_projections(nodes[s], *directions[s]);
}

std::optional<SplitCandidate> TreeGrower::cut_and_choose(SearchedNode& searched) {
    const NodeView node = searched.view(inputs_);
    const TreeSettings& settings = inputs_.settings;
    SearchScratch scratch;
    std::optional<SplitCandidate> sefr;
    const std::vector<int32_t> ranked = searched.direction ? ranked_axis_features(node, *searched.direction, settings)
                                                           : std::vector<int32_t>{};
    if (searched.direction && !settings.oblique.axis_only) {
        sefr = oblique_candidate(node, std::move(searched.direction), std::move(searched.projections),
                                 settings.oblique, settings.min_samples_leaf, settings.reg_lambda, *stream_,
                                 inputs_.row_has_nonfinite, &scratch);
    }
    if (!axis_search_may_run(settings.split_mode, sefr.has_value()) && inputs_.monotone == nullptr) {
        return choose_split_given_sefr(node, std::move(sefr), settings, *stream_);
    }
    const EnteredNode entered(&membership_, node);
    const AxisSearchSpace::SharedScratch shared(axis_space_, scratch);
    SearchAids aids{inputs_.sorted_columns, &membership_, &axis_space_, &scratch};
    aids.row_has_nonfinite = inputs_.row_has_nonfinite;
    aids.ranked_features = &ranked;
    return choose_split_given_sefr(node, std::move(sefr), settings, *stream_, aids);
}

NodeView TreeGrower::SearchedNode::view(const GrowthInputs& inputs) const {
    return NodeView{inputs.features, inputs.n_features, task.rows.data(), static_cast<int32_t>(task.rows.size()),
                    &stats, &inputs.kernels, inputs.parallelism, inputs.monotone, task.bounds};
}

// hybrid searches every feature at every node, with no draw from the stream,
// so the axis cuts of two siblings can be found before either is grown: one
// pass over each sorted column serves both, where each would filter the
// whole column on its own. Only siblings that will both be searched. Each
// child gathers its statistics again when grown: holding the right one's
// through the left subtree would raise the peak memory more than the second
// gather costs.
void TreeGrower::search_siblings_together(NodeTask& left, NodeTask& right) {
    if (inputs_.sorted_columns == nullptr) return;
    NodeTask* const tasks[2] = {&left, &right};
    NodeStatistics sibling_stats[2];
    NodeView views[2];
    for (int side = 0; side < 2; ++side) {
        NodeStatistics& stats = sibling_stats[side];
        gather_node_statistics(inputs_.residuals, inputs_.row_curvature(), inputs_.weights, tasks[side]->rows,
                               stats, inputs_.parallelism);
        if (!splittable_residual_mass(stats, tasks[side]->depth, inputs_.settings)) return;
        views[side] = NodeView{inputs_.features, inputs_.n_features, tasks[side]->rows.data(),
                               static_cast<int32_t>(tasks[side]->rows.size()), &stats, &inputs_.kernels,
                               inputs_.parallelism, inputs_.monotone, tasks[side]->bounds};
    }
    if (!axis_space_.filters_siblings(views[0], views[1])) return;
    SearchScratch scratch;
    const AxisSearchSpace::SharedScratch shared(axis_space_, scratch);
    const EnteredSiblings entered(membership_, views[0], views[1]);
    SiblingCuts cuts = best_axis_cuts_of_siblings(views[0], views[1], all_features(inputs_.n_features),
                                                  inputs_.settings.min_samples_leaf, inputs_.settings.reg_lambda,
                                                  axis_space_);
    left.known_axis_cut = KnownAxisCut{true, std::move(cuts.left)};
    right.known_axis_cut = KnownAxisCut{true, std::move(cuts.right)};
}

void clamp_leaves(Tree& tree, const std::vector<LeafBounds>& bounds) {
    const size_t n = std::min(tree.nodes.size(), bounds.size());
    for (size_t index = 0; index < n; ++index) {
        TreeNode& node = tree.nodes[index];
        if (node.is_leaf) node.value = bounds[index].clamp(node.value);
    }
}

Tree grow_tree(const GrowthInputs& inputs, const std::vector<int32_t>& rows, RandomStream& stream,
               AxisOrderSource order_source) {
    TreeGrower grower(inputs, order_source);
    return grower.grow(rows, stream);
}

}  // namespace pexil
