#pragma once
// Whether a node splits and how: the settings of one tree, the stop rules a
// node must pass before any search, and the choice among the SEFR candidate
// and, by split mode, an axis search over all features or a random few.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/random_stream.h"
#include "core/hyper_params.h"
#include "learner/axis_split.h"
#include "learner/node_statistics.h"
#include "learner/oblique_search.h"

namespace pexil {

// The hyperparameters one tree is grown with. The defaults are the cores'
// own, read from HyperParams so that there is one source for each.
struct TreeSettings {
    int32_t max_depth = HyperParams{}.max_depth;
    int32_t min_samples_leaf = HyperParams{}.min_samples_leaf;
    int32_t min_samples_split = HyperParams{}.min_samples_split;
    SplitMode split_mode = HyperParams{}.split_mode;
    double reg_lambda = HyperParams{}.reg_lambda;
    ObliqueSearchOptions oblique;
};

// Axis-only trees are grown as hybrid grows them, without the oblique
// search; the model keeps the split mode of params.
TreeSettings tree_settings(const HyperParams& params, const ObliqueSearchOptions& oblique = {});

// ---------------------------------------------------------------- stop rules

// The node's residual mass S = sum |g_i| * w_i (node order) when it may split;
// none when it must become a leaf: at max_depth, fewer than min_samples_split
// rows, residuals not of both signs, or S <= kMinResidualMass.
std::optional<double> splittable_residual_mass(const NodeStatistics& stats, int32_t depth,
                                               const TreeSettings& settings);
// The same from a node's size and the summary of its residuals.
std::optional<double> splittable_residual_mass(int32_t n_rows, const ResidualSummary& summary, int32_t depth,
                                               const TreeSettings& settings);

// The stop rules that need no statistics: at max_depth, or fewer than
// min_samples_split rows. Such a node is a leaf whatever its rows hold.
bool leaf_by_depth_or_size(int32_t n_rows, int32_t depth, const TreeSettings& settings);

// ---------------------------------------------------------------- split choice

// floor(sqrt(d)), at least 1 and at most d, features taken from the front of
// a shuffled 0 .. d-1, in shuffled order (the order settles axis ties).
std::vector<int32_t> sample_features(int32_t n_features, RandomStream& stream);

// What the searches may read besides the node: the fit's sorted columns with
// the membership that holds the node while it is searched, and the searches'
// buffers. Any may be null; none changes the candidate found.
struct SearchAids {
    const SortedColumns* columns = nullptr;
    const NodeMembership* membership = nullptr;
    AxisSearchSpace* axis_space = nullptr;
    // Working arrays the two searches of the node take turns with.
    SearchScratch* scratch = nullptr;
    // In hybrid, the node's axis cut over every feature when it is already
    // known (found together with its sibling's); the search then uses it.
    const std::optional<AxisCut>* known_axis_cut = nullptr;
    // One entry per matrix row, nonzero for a row holding a value that is
    // not finite (rows_with_nonfinite_values); null when not known.
    const uint8_t* row_has_nonfinite = nullptr;
    // In hybrid_sampled with a ranked sample, the features the node's SEFR
    // direction weighs most, which the axis search scans beside its random
    // ones (ranked_axis_features).
    const std::vector<int32_t>* ranked_features = nullptr;
};

// The features a ranked axis sample adds at this node: as many as
// sample_features draws, those the direction weighs most; none unless the
// settings ask for a ranked sample of hybrid_sampled.
std::vector<int32_t> ranked_axis_features(const NodeView& node, const std::vector<double>& direction,
                                          const TreeSettings& settings);

// 0 .. n_features - 1, the features the full axis search scans, in order.
std::vector<int32_t> all_features(int32_t n_features);

// The node must have passed the stop rules; residual_mass is its S. Only
// hybrid_sampled draws from the stream: one shuffle of d features per call,
// whatever the node's size; and the sparse candidates of the oblique search,
// drawn before it.
std::optional<SplitCandidate> choose_split(const NodeView& node, double residual_mass,
                                           const TreeSettings& settings, RandomStream& stream,
                                           const SearchAids& aids = {});

// choose_split once the node's SEFR candidate (or none) is known.
std::optional<SplitCandidate> choose_split_given_sefr(const NodeView& node, std::optional<SplitCandidate> sefr,
                                                      const TreeSettings& settings, RandomStream& stream,
                                                      const SearchAids& aids = {});

// Whether choose_split draws from the stream in this mode (hybrid_sampled,
// and any code outside the enumeration, read as hybrid_sampled). Where it
// does not, the order in which nodes are searched cannot change a tree.
bool split_choice_draws(SplitMode mode);
bool split_choice_draws(const TreeSettings& settings);

// Whether choose_split_given_sefr may search axis cuts (and read the
// membership of aids) in this mode, given whether the node has a SEFR
// candidate; none of its axis cuts known beforehand.
bool axis_search_may_run(SplitMode mode, bool has_sefr);

}  // namespace pexil
