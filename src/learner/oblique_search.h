#pragma once
// The oblique search of a node beyond its full SEFR direction: sparse
// candidates over random subsets of the features, each scored by the same
// gain scan, and a guard that keeps a dense direction from winning a node
// with too few rows for its many terms. Every option off, the search is the
// full SEFR direction alone, as the split modes have always had it.
//
// A sparse candidate draws its features from those the node's SEFR direction
// weighs (a feature constant on the node, or weighed 0, cannot help a cut),
// from the fit's random stream, candidate after candidate, in a fixed order:
// the draws never depend on the threads. Its weights are either the SEFR
// weights of its features (SEFR restricted to the subset: each feature's
// weight comes from its own two class means, so the restriction is the full
// direction with the other weights set to zero) or random signs over each
// feature's range on the node (the random sparse projections of sparse
// oblique forests). A candidate is a coefficient vector with zeros outside
// its subset, stored and evaluated as any oblique split.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/random_stream.h"
#include "learner/node_statistics.h"
#include "learner/search_scratch.h"

namespace pexil {

enum class SparseWeights : int32_t {
    sefr = 0,         // the SEFR weights of the subset's features
    random_sign = 1,  // +1 or -1 each, over the feature's range on the node
};

struct ObliqueSearchOptions {
    // Sparse candidates drawn at each node beside the full direction.
    int32_t sparse_candidates = 0;
    // Features of each candidate (fewer when the node weighs fewer).
    int32_t features_per_candidate = 4;
    SparseWeights sparse_weights = SparseWeights::sefr;
    // Trees of axis cuts only: no oblique search at all.
    bool axis_only = false;
    // When above 0, the full direction keeps at most n_rows /
    // rows_per_dense_term of its terms, those of the largest weight over
    // their range; below two such terms it is not a candidate at all.
    int32_t rows_per_dense_term = 0;
    // hybrid_sampled's axis search over its floor(sqrt(d)) random features
    // and as many more: those the node's SEFR direction weighs most.
    bool ranked_axis_sample = false;

    // Whether the search draws from the stream (then the order in which
    // nodes are searched changes the tree).
    bool draws() const { return sparse_candidates > 0 && !axis_only; }
};

// Refuses options outside their ranges, naming the option.
void check_oblique_search_options(const ObliqueSearchOptions& options);

// Marks each row of a row-major matrix that holds a value that is not
// finite. A sparse projection sums only its own terms, which equals the
// dense sum traversal computes (whose zero terms add nothing) on rows of
// finite values alone: 0 * inf is NaN.
std::vector<uint8_t> rows_with_nonfinite_values(const double* features, int64_t n_rows, int32_t n_features);

// The features of each of count candidates: features_per_candidate of the
// indices where direction is not zero, drawn without replacement (a partial
// shuffle), each subset in ascending order. Draws nothing when fewer than
// two features are weighed.
std::vector<std::vector<int32_t>> draw_candidate_subsets(const std::vector<double>& direction, int32_t count,
                                                         int32_t features_per_candidate, RandomStream& stream);

// The candidate's coefficients: zero outside subset; inside, the SEFR
// weights of direction, or signs drawn from the stream (one draw per
// feature, in subset order) over the feature's range on the node.
std::vector<double> candidate_coefficients(const NodeView& node, const std::vector<double>& direction,
                                           const std::vector<int32_t>& subset, SparseWeights weights,
                                           RandomStream& stream);

// The node's rows projected on a coefficient vector that is zero outside
// terms (its nonzero features, ascending): the dense sum of traversal
// (split_projection) in value, from the terms alone wherever the row's
// values are finite. row_has_nonfinite (one entry per matrix row) may be
// null: then every row takes the dense sum.
ScratchVector<double> sparse_projections(const NodeView& node, const std::vector<double>& coefficients,
                                         const std::vector<int32_t>& terms, const uint8_t* row_has_nonfinite);

// The count features the direction weighs most over their range on the
// node (|weight| times the feature's span there: SEFR's weight of the
// normalised feature, one scale for all), strongest first, the lower index
// first among equals; fewer when fewer are weighed.
std::vector<int32_t> strongest_features(const NodeView& node, const std::vector<double>& direction, int64_t count);

// How far above the median strength of a direction's terms a term must
// stand to be kept by the guard. Measured on a 5,000 x 2,000 table of ten
// informative columns (bench/oblique_search.py, 5-fold): 3 kept too much
// noise (accuracy 0.76), 4 0.85, 6 0.88, 10 0.86; tables with rows enough
// for their terms are never capped.
inline constexpr double kNoiseStrengthMultiple = 6.0;

// The full direction as the guard lets it compete: unchanged when it has at
// most n_rows / rows_per_dense_term terms (or rows_per_dense_term is 0);
// else only its strongest terms, at most that many, each more than
// kNoiseStrengthMultiple times the median strength of all its terms
// (strongest_features); none when fewer than two are kept.
std::optional<std::vector<double>> guarded_dense_direction(const NodeView& node, std::vector<double> direction,
                                                           int32_t rows_per_dense_term);

// The best of the sparse candidates (coefficients as
// candidate_coefficients made them): each projected, sorted and scanned,
// on the node's threads a candidate each; the first of equal gains wins.
// None when no candidate has a cut of gain above gain_to_beat (at least
// 0.0: a cut must have a positive gain).
std::optional<SplitCandidate> best_sparse_candidate(const NodeView& node,
                                                    const std::vector<std::vector<double>>& coefficients,
                                                    int32_t min_samples_leaf, double reg_lambda,
                                                    const uint8_t* row_has_nonfinite, double gain_to_beat = 0.0);

// The node's oblique candidate: the full direction (after the guard) and,
// when asked for, the sparse candidates drawn from the stream; a sparse one
// replaces the full direction only with a strictly larger gain. direction
// is the node's SEFR direction, none when it has none.
std::optional<SplitCandidate> oblique_candidate(const NodeView& node, std::optional<std::vector<double>> direction,
                                                ScratchVector<double> direction_projections,
                                                const ObliqueSearchOptions& options, int32_t min_samples_leaf,
                                                double reg_lambda, RandomStream& stream,
                                                const uint8_t* row_has_nonfinite, SearchScratch* shared);

}  // namespace pexil
