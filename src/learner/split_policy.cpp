/*
 * Builds the settings of one tree, decides whether a node may split, and picks its split.
 * choose_split finds a SEFR direction, ranks axis features by it, runs the oblique search on it
 * and hands the resulting candidate to choose_split_given_sefr, which weighs it against axis cuts
 * as the split mode says. Nothing is kept between calls; buffers and known results come in through
 * SearchAids. The random stream is shared by the oblique search and the feature sample, so the
 * order of those two steps is part of the result.
 */
#include "learner/split_policy.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>

#include "common/numeric_constants.h"
#include "learner/sefr_split.h"

namespace pexil {

TreeSettings tree_settings(const HyperParams& params, const ObliqueSearchOptions& oblique) {
    check_oblique_search_options(oblique);
    TreeSettings settings;
    settings.max_depth = params.max_depth;
    settings.min_samples_leaf = params.min_samples_leaf;
    settings.min_samples_split = params.min_samples_split;
    settings.split_mode = params.split_mode;
    settings.reg_lambda = params.reg_lambda;
    settings.oblique = oblique;
    // Overriding the mode gives the full axis search with no oblique candidate. Left at sefr_only,
    // a node without monotone constraints would find no split at all.
    if (oblique.axis_only) settings.split_mode = SplitMode::hybrid;
    return settings;
}

// ---------------------------------------------------------------- stop rules

bool leaf_by_depth_or_size(int32_t n_rows, int32_t depth, const TreeSettings& settings) {
    // With max_depth 3 a node at depth 2 may still split and one at depth 3 may not. A node of
    // exactly min_samples_split rows passes.
    return depth >= settings.max_depth || n_rows < settings.min_samples_split;
}

std::optional<double> splittable_residual_mass(int32_t n_rows, const ResidualSummary& summary, int32_t depth,
                                               const TreeSettings& settings) {
    if (leaf_by_depth_or_size(n_rows, depth, settings) || !(summary.has_positive && summary.has_negative)) {
        return std::nullopt;
    }
    // Also the divisor of the SEFR row weights; a NaN mass does not stop here.
    if (summary.residual_mass <= kMinResidualMass) {
        return std::nullopt;
    }
    return summary.residual_mass;
}

std::optional<double> splittable_residual_mass(const NodeStatistics& stats, int32_t depth,
                                               const TreeSettings& settings) {
    // Initialised by position, so the values must follow the field order of ResidualSummary.
    const ResidualSummary summary{stats.residual_mass, stats.has_positive, stats.has_negative};
    return splittable_residual_mass(stats.size(), summary, depth, settings);
}

// ---------------------------------------------------------------- split choice

std::vector<int32_t> all_features(int32_t n_features) {
    // A negative count is clamped to an empty list; cast to size_t as it is, it would ask for a
    // huge one.
    std::vector<int32_t> features(static_cast<size_t>(std::max(n_features, 0)));
    std::iota(features.begin(), features.end(), 0);
    return features;
}

namespace {

// The axis cut replaces the SEFR candidate only with a strictly larger gain;
// only a winning cut is made into a candidate.
std::optional<SplitCandidate> better_of(const NodeView& node, std::optional<SplitCandidate> sefr,
                                        const std::optional<AxisCut>& axis) {
    // The test for an empty sefr comes first because the comparison reads its gain. Equal gains,
    // or a NaN on either side, keep the SEFR candidate.
    if (axis && (!sefr || axis->gain > sefr->gain)) {
        return axis_split_candidate(node, *axis);
    }
    return sefr;
}

// What an axis cut must exceed to replace the SEFR candidate (better_of):
// the axis search need not find the cuts that would lose anyway.
double gain_to_beat(const std::optional<SplitCandidate>& sefr) {
    return sefr ? sefr->gain : -std::numeric_limits<double>::infinity();
}

int32_t sampled_feature_count(int32_t n_features) {
    // The cast truncates: 10 features give sqrt 3.16, hence 3. Zero features still give 1, so
    // callers must cap the count by the features they have.
    return std::max<int32_t>(1, static_cast<int32_t>(std::sqrt(static_cast<double>(std::max(n_features, 0)))));
}

}  // namespace

std::vector<int32_t> ranked_axis_features(const NodeView& node, const std::vector<double>& direction,
                                          const TreeSettings& settings) {
    if (!settings.oblique.ranked_axis_sample || settings.split_mode != SplitMode::hybrid_sampled) return {};
    return strongest_features(node, direction, sampled_feature_count(node.n_features));
}

std::vector<int32_t> sample_features(int32_t n_features, RandomStream& stream) {
    const int32_t wanted = sampled_feature_count(n_features);
    std::vector<int32_t> features = all_features(n_features);
    // The whole list is shuffled even though few entries are kept, so the draws depend on the
    // number of features and not on the sample size.
    shuffle_indices(features, stream);
    // For zero features the wanted count is 1 but the list is empty; without the min, resize would
    // append an index 0 that names no feature.
    features.resize(std::min(features.size(), static_cast<size_t>(wanted)));
    return features;
}

std::optional<SplitCandidate> choose_split(const NodeView& node, double residual_mass,
                                           const TreeSettings& settings, RandomStream& stream,
                                           const SearchAids& aids) {
    if (settings.oblique.axis_only) return choose_split_given_sefr(node, std::nullopt, settings, stream, aids);
    std::optional<std::vector<double>> direction =
        sefr_direction(node, residual_mass, settings.min_samples_leaf,
                       RangeSource::entered(aids.columns, aids.membership));
    // Ranked before the next statement moves the direction away.
    const std::vector<int32_t> ranked = direction ? ranked_axis_features(node, *direction, settings)
                                                  : std::vector<int32_t>{};
    // Called even when there is no direction. Its draws come before those of sample_features, and
    // swapping the two would change the trees grown from a given seed.
    std::optional<SplitCandidate> oblique =
        oblique_candidate(node, std::move(direction), {}, settings.oblique, settings.min_samples_leaf,
                          settings.reg_lambda, stream, aids.row_has_nonfinite, aids.scratch);
    // The caller's aids are const, so a copy carries the pointer. It points to a local vector and
    // is valid only until this call returns.
    SearchAids ranked_aids = aids;
    ranked_aids.ranked_features = &ranked;
    return choose_split_given_sefr(node, std::move(oblique), settings, stream, ranked_aids);
}

bool split_choice_draws(SplitMode mode) {
    // Written as exclusions so that a code outside the enumeration counts as drawing, in step with
    // the fall-through at the end of choose_split_given_sefr.
    return mode != SplitMode::sefr_only && mode != SplitMode::axis_fallback && mode != SplitMode::hybrid;
}

bool split_choice_draws(const TreeSettings& settings) {
    // The oblique search can draw whatever the split mode, so either source is enough to make the
    // order of nodes matter.
    return split_choice_draws(settings.split_mode) || settings.oblique.draws();
}

bool axis_search_may_run(SplitMode mode, bool has_sefr) {
    switch (mode) {
        case SplitMode::sefr_only:
            return false;
        case SplitMode::axis_fallback:
            return !has_sefr;
        case SplitMode::hybrid:
        case SplitMode::hybrid_sampled:
            break;
    }
    return true;
}

std::optional<SplitCandidate> choose_split_given_sefr(const NodeView& node, std::optional<SplitCandidate> sefr,
                                                      const TreeSettings& settings, RandomStream& stream,
                                                      const SearchAids& aids) {
    AxisSearchSpace* const axis_space = aids.axis_space;
    // A constrained feature enters no oblique direction: in the modes that
    // cut axes only for want of one, its own axis cuts compete with the
    // oblique candidate at every node, as every feature's do in hybrid.
    const auto or_constrained_cut = [&](std::optional<SplitCandidate> oblique) {
        if (node.monotone == nullptr) return oblique;
        // Kept as a statement of its own so that the gain is read before the candidate is moved
        // into better_of.
        const std::optional<AxisCut> cut =
            best_axis_cut(node, constrained_features(*node.monotone), settings.min_samples_leaf,
                          settings.reg_lambda, axis_space, gain_to_beat(oblique));
        return better_of(node, std::move(oblique), cut);
    };
    switch (settings.split_mode) {
        case SplitMode::sefr_only:
            return or_constrained_cut(std::move(sefr));
        case SplitMode::axis_fallback:
            if (sefr) {
                return or_constrained_cut(std::move(sefr));
            }
            // Every feature is scanned here, constrained ones included, so no separate constrained
            // search follows.
            return axis_candidate(node, all_features(node.n_features), settings.min_samples_leaf,
                                  settings.reg_lambda, axis_space);
        case SplitMode::hybrid:
            // A null pointer means the cut is not known; a pointer to an empty optional means the
            // node is known to have none, and the SEFR candidate stands. A known cut may have a
            // lower gain than the candidate, which better_of settles.
            if (aids.known_axis_cut != nullptr) return better_of(node, std::move(sefr), *aids.known_axis_cut);
            {
                // Searched before sefr is moved from: the search reads its gain.
                const std::optional<AxisCut> cut =
                    best_axis_cut(node, all_features(node.n_features), settings.min_samples_leaf,
                                  settings.reg_lambda, axis_space, gain_to_beat(sefr));
                return better_of(node, std::move(sefr), cut);
            }
        case SplitMode::hybrid_sampled:
            break;
    }
    // hybrid_sampled, and any code outside the enumeration, which stored
    // models also read as hybrid_sampled.
    std::vector<int32_t> features = sample_features(node.n_features, stream);
    if (aids.ranked_features != nullptr) {
        // After the random ones, which keep settling ties as they did.
        for (int32_t j : *aids.ranked_features) {
            // A feature both drawn and ranked is scanned once, at its random place: drawn 4, 1, 7
            // with ranked 1, 9, 4 gives 4, 1, 7, 9.
            if (std::find(features.begin(), features.end(), j) == features.end()) features.push_back(j);
        }
    }
    const std::optional<AxisCut> cut =
        best_axis_cut(node, features, settings.min_samples_leaf, settings.reg_lambda, axis_space, gain_to_beat(sefr));
    return better_of(node, std::move(sefr), cut);
}

}  // namespace pexil
