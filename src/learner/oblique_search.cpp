#include "learner/oblique_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/scratch_memory.h"
#include "core/tree_model.h"
#include "learner/gain_scan.h"
#include "learner/sefr_split.h"

namespace pexil {

void check_oblique_search_options(const ObliqueSearchOptions& options) {
    if (options.sparse_candidates < 0) {
        throw std::invalid_argument("oblique_candidates must be at least 0, got " +
                                    std::to_string(options.sparse_candidates));
    }
    if (options.features_per_candidate < 1) {
        throw std::invalid_argument("features_per_candidate must be at least 1, got " +
                                    std::to_string(options.features_per_candidate));
    }
    if (options.sparse_weights != SparseWeights::sefr && options.sparse_weights != SparseWeights::random_sign) {
        throw std::invalid_argument("oblique_weights must be 'sefr' or 'random_sign'");
    }
    if (options.rows_per_dense_term < 0) {
        throw std::invalid_argument("rows_per_dense_term must be at least 0, got " +
                                    std::to_string(options.rows_per_dense_term));
    }
}

std::vector<uint8_t> rows_with_nonfinite_values(const double* features, int64_t n_rows, int32_t n_features) {
    std::vector<uint8_t> marked(static_cast<size_t>(std::max<int64_t>(n_rows, 0)), 0);
    for (int64_t i = 0; i < n_rows; ++i) {
        const double* row = features + i * n_features;
        bool finite = true;
        for (int32_t j = 0; j < n_features; ++j) finite = finite && std::isfinite(row[j]);
        marked[static_cast<size_t>(i)] = finite ? 0 : 1;
    }
    return marked;
}

std::vector<std::vector<int32_t>> draw_candidate_subsets(const std::vector<double>& direction, int32_t count,
                                                         int32_t features_per_candidate, RandomStream& stream) {
    std::vector<int32_t> weighed;
    for (size_t j = 0; j < direction.size(); ++j) {
        if (direction[j] != 0.0) weighed.push_back(static_cast<int32_t>(j));
    }
    std::vector<std::vector<int32_t>> subsets;
    // One feature is an axis cut the full direction's own feature would
    // give: nothing sparse to draw.
    if (weighed.size() < 2) return subsets;
    const size_t taken = std::min(weighed.size(), static_cast<size_t>(features_per_candidate));
    subsets.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int32_t c = 0; c < count; ++c) {
        // The first `taken` places of a Fisher-Yates shuffle of the pool;
        // the pool is left as the swaps leave it for the next candidate.
        for (size_t k = 0; k < taken; ++k) {
            const size_t remaining = weighed.size() - k;
            const size_t pick = k + stream.uniform_index(static_cast<uint32_t>(remaining));
            std::swap(weighed[k], weighed[pick]);
        }
        std::vector<int32_t> subset(weighed.begin(), weighed.begin() + static_cast<std::ptrdiff_t>(taken));
        std::sort(subset.begin(), subset.end());
        subsets.push_back(std::move(subset));
    }
    return subsets;
}

namespace {


// max - min of each of the features over the node's rows, NaN left out (as
// the SEFR ranges leave it out), 0.0 for a feature constant on the node or
// with no number; in one pass over the rows, where a feature at a time
// would read the matrix a column at a time, one cache line per value.
std::vector<double> feature_spans(const NodeView& node, const std::vector<int32_t>& features) {
    std::vector<double> low(features.size(), std::numeric_limits<double>::infinity());
    std::vector<double> high(features.size(), -std::numeric_limits<double>::infinity());
    for (int32_t i = 0; i < node.n_rows; ++i) {
        const double* row = node.features + static_cast<int64_t>(node.rows[i]) * node.n_features;
        for (size_t k = 0; k < features.size(); ++k) {
            const double value = row[features[k]];
            low[k] = value < low[k] ? value : low[k];
            high[k] = value > high[k] ? value : high[k];
        }
    }
    std::vector<double> spans(features.size(), 0.0);
    for (size_t k = 0; k < features.size(); ++k) {
        const double span = high[k] - low[k];
        spans[k] = high[k] > low[k] && std::isfinite(span) ? span : 0.0;
    }
    return spans;
}

std::vector<int32_t> nonzero_terms(const std::vector<double>& coefficients) {
    std::vector<int32_t> terms;
    for (size_t j = 0; j < coefficients.size(); ++j) {
        if (coefficients[j] != 0.0) terms.push_back(static_cast<int32_t>(j));
    }
    return terms;
}

// A candidate's gain and threshold, all a thread's share of the candidates
// hands back: its projections and sort buffers stay on the thread that made
// them.
struct ScoredCandidate {
    bool found = false;
    double gain = 0.0;
    double threshold = 0.0;
};

}  // namespace

std::vector<double> candidate_coefficients(const NodeView& node, const std::vector<double>& direction,
                                           const std::vector<int32_t>& subset, SparseWeights weights,
                                           RandomStream& stream) {
    std::vector<double> coefficients(direction.size(), 0.0);
    if (weights == SparseWeights::sefr) {
        for (int32_t feature : subset) coefficients[static_cast<size_t>(feature)] = direction[static_cast<size_t>(feature)];
        return coefficients;
    }
    const std::vector<double> spans = feature_spans(node, subset);
    for (size_t k = 0; k < subset.size(); ++k) {
        const bool negative = (stream.next() & 1u) != 0;
        if (spans[k] > 0.0) coefficients[static_cast<size_t>(subset[k])] = (negative ? -1.0 : 1.0) / spans[k];
    }
    return coefficients;
}

namespace {

// The sum over a row's terms, in their order, from 0.0: kTerms of them when
// kTerms is above 0 (a loop the compiler unrolls), else n_terms.
template <int kTerms>
inline double sum_of_terms(const double* values, const int32_t* terms, const double* term_coefficients,
                           size_t n_terms) {
    const size_t count = kTerms > 0 ? static_cast<size_t>(kTerms) : n_terms;
    double score = 0.0;
    for (size_t t = 0; t < count; ++t) score = score + term_coefficients[t] * values[terms[t]];
    return score;
}

template <int kTerms>
void project_terms(const NodeView& node, const std::vector<double>& coefficients, const std::vector<int32_t>& terms,
                   const uint8_t* row_has_nonfinite, double* projections) {
    const int32_t axis_feature = axis_split_feature(coefficients, node.n_features);
    const size_t n_terms = terms.size();
    std::vector<double> term_coefficients(n_terms);
    for (size_t t = 0; t < n_terms; ++t) term_coefficients[t] = coefficients[static_cast<size_t>(terms[t])];
    const int32_t* term = terms.data();
    const double* term_coefficient = term_coefficients.data();
    for (int32_t i = 0; i < node.n_rows; ++i) {
        const int32_t row = node.rows[i];
        const double* values = node.features + static_cast<int64_t>(row) * node.n_features;
        if (axis_feature >= 0 || row_has_nonfinite == nullptr || row_has_nonfinite[row] != 0) {
            projections[i] = split_projection(coefficients, axis_feature, values, node.n_features);
            continue;
        }
        // The dense sum's other terms are zeros times finite values: they
        // change at most the sign of a zero sum, which no cut tells apart.
        projections[i] = sum_of_terms<kTerms>(values, term, term_coefficient, n_terms);
    }
}

// sparse_projections into projections (node.n_rows values); the usual
// counts of terms each with a loop of its own.
void project_sparse(const NodeView& node, const std::vector<double>& coefficients, const std::vector<int32_t>& terms,
                    const uint8_t* row_has_nonfinite, double* projections) {
    switch (terms.size()) {
        case 2: return project_terms<2>(node, coefficients, terms, row_has_nonfinite, projections);
        case 3: return project_terms<3>(node, coefficients, terms, row_has_nonfinite, projections);
        case 4: return project_terms<4>(node, coefficients, terms, row_has_nonfinite, projections);
        default: return project_terms<0>(node, coefficients, terms, row_has_nonfinite, projections);
    }
}

// A candidate of a group projected in one pass over the rows: its terms,
// their coefficients in term order, and where its projections go.
struct GroupMember {
    const std::vector<double>* coefficients = nullptr;
    const int32_t* terms = nullptr;
    std::vector<double> term_coefficients;
    double* projections = nullptr;
};

// project_sparse of every member (none an axis split, each of n_terms
// terms, kTerms when above 0) in one pass over the rows: each row's values
// are read into the cache once for all of them, and each member's sums are
// the ones project_sparse forms.
template <int kTerms>
void project_group(const NodeView& node, const std::vector<GroupMember>& members, size_t n_terms,
                   const uint8_t* row_has_nonfinite) {
    for (int32_t i = 0; i < node.n_rows; ++i) {
        const int32_t row = node.rows[i];
        const double* values = node.features + static_cast<int64_t>(row) * node.n_features;
        if (row_has_nonfinite[row] != 0) {
            for (const GroupMember& member : members) {
                member.projections[i] = split_projection(*member.coefficients, -1, values, node.n_features);
            }
            continue;
        }
        for (const GroupMember& member : members) {
            member.projections[i] = sum_of_terms<kTerms>(values, member.terms, member.term_coefficients.data(), n_terms);
        }
    }
}

// The most projections a thread holds at once for a group: 256 KiB, which
// the rows' cache lines, read once for the group, repay many times over.
constexpr size_t kGroupProjectionValues = size_t{1} << 15;

}  // namespace

ScratchVector<double> sparse_projections(const NodeView& node, const std::vector<double>& coefficients,
                                         const std::vector<int32_t>& terms, const uint8_t* row_has_nonfinite) {
    ScratchVector<double> projections(static_cast<size_t>(node.n_rows));
    project_sparse(node, coefficients, terms, row_has_nonfinite, projections.data());
    return projections;
}

namespace {

// The weighed features with their strength, strongest first, the lower
// index first among equals.
std::vector<std::pair<double, int32_t>> ranked_strengths(const NodeView& node, const std::vector<double>& direction) {
    const std::vector<int32_t> terms = nonzero_terms(direction);
    const std::vector<double> spans = feature_spans(node, terms);
    std::vector<std::pair<double, int32_t>> strength;
    for (size_t k = 0; k < terms.size(); ++k) {
        strength.emplace_back(std::fabs(direction[static_cast<size_t>(terms[k])]) * spans[k], terms[k]);
    }
    std::stable_sort(strength.begin(), strength.end(),
                     [](const auto& x, const auto& y) { return x.first > y.first; });
    return strength;
}

}  // namespace

std::vector<int32_t> strongest_features(const NodeView& node, const std::vector<double>& direction, int64_t count) {
    const std::vector<std::pair<double, int32_t>> strength = ranked_strengths(node, direction);
    std::vector<int32_t> features;
    for (size_t k = 0; k < strength.size() && static_cast<int64_t>(k) < count; ++k) {
        features.push_back(strength[k].second);
    }
    return features;
}

std::optional<std::vector<double>> guarded_dense_direction(const NodeView& node, std::vector<double> direction,
                                                           int32_t rows_per_dense_term) {
    if (rows_per_dense_term <= 0) return direction;
    const int64_t allowed = node.n_rows / rows_per_dense_term;
    if (static_cast<int64_t>(nonzero_terms(direction).size()) <= allowed) return direction;
    const std::vector<std::pair<double, int32_t>> strength = ranked_strengths(node, direction);
    // Where the rows are too few for the terms, most weights are noise: the
    // median strength stands for it, and a term must stand well above it.
    const double noise = strength[strength.size() / 2].first;
    std::vector<double> capped(direction.size(), 0.0);
    int64_t kept = 0;
    for (; kept < allowed && kept < static_cast<int64_t>(strength.size()); ++kept) {
        if (!(strength[static_cast<size_t>(kept)].first > kNoiseStrengthMultiple * noise)) break;
        const int32_t j = strength[static_cast<size_t>(kept)].second;
        capped[static_cast<size_t>(j)] = direction[static_cast<size_t>(j)];
    }
    if (kept < 2) return std::nullopt;
    return capped;
}

namespace {

bool same_bits(const std::vector<double>& first, const std::vector<double>& second) {
    return std::equal(first.begin(), first.end(), second.begin(), second.end(), [](double x, double y) {
        return std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
    });
}

// Whether the candidate repeats an earlier one that is scored (terms not
// empty), bit for bit; the whole vectors are compared only where the terms
// agree, so that wide tables pay for their width only on repeats.
bool repeats_an_earlier_one(const std::vector<std::vector<double>>& coefficients,
                            const std::vector<std::vector<int32_t>>& terms, size_t candidate) {
    for (size_t earlier = 0; earlier < candidate; ++earlier) {
        if (!terms[earlier].empty() && terms[earlier] == terms[candidate] &&
            same_bits(coefficients[earlier], coefficients[candidate])) {
            return true;
        }
    }
    return false;
}

// The projections of candidates first .. end - 1 (those with terms) into
// projections[c - first]: where every row's finiteness is known, those of
// the usual shape (no axis split, all with as many terms) in one pass over
// the rows, the others each on its own.
void project_candidates(const NodeView& node, const std::vector<std::vector<double>>& coefficients,
                        const std::vector<std::vector<int32_t>>& terms, int64_t first, int64_t end,
                        const uint8_t* row_has_nonfinite, std::vector<ScratchVector<double>>& projections) {
    std::vector<GroupMember> members;
    size_t n_terms = 0;
    for (int64_t c = first; c < end; ++c) {
        const size_t k = static_cast<size_t>(c);
        if (terms[k].empty()) continue;
        double* out = projections[static_cast<size_t>(c - first)].data();
        const bool joins = row_has_nonfinite != nullptr &&
                           axis_split_feature(coefficients[k], node.n_features) < 0 &&
                           (members.empty() || terms[k].size() == n_terms);
        if (!joins) {
            project_sparse(node, coefficients[k], terms[k], row_has_nonfinite, out);
            continue;
        }
        n_terms = terms[k].size();
        GroupMember& member = members.emplace_back();
        member.coefficients = &coefficients[k];
        member.terms = terms[k].data();
        for (int32_t j : terms[k]) member.term_coefficients.push_back(coefficients[k][static_cast<size_t>(j)]);
        member.projections = out;
    }
    if (members.empty()) return;
    switch (n_terms) {
        case 2: return project_group<2>(node, members, n_terms, row_has_nonfinite);
        case 3: return project_group<3>(node, members, n_terms, row_has_nonfinite);
        case 4: return project_group<4>(node, members, n_terms, row_has_nonfinite);
        default: return project_group<0>(node, members, n_terms, row_has_nonfinite);
    }
}

// A share of candidates holds, for the node's rows, its projections (8 bytes
// a row, more in a group), its order (4) and the sort's buffers (about 26).
constexpr double kShareBytesPerRow = 40.0;
// What the shares beyond the first may hold together. Each grows to the
// largest node it scores and keeps that memory for the fit, beside the
// axis search's own buffers on the same threads: 4 candidates of a
// 1,000,000 x 20 fit, one share per thread, raised its peak from 1.29 to
// 1.84 times the matrix on 4 threads. Small nodes, where threads make the
// candidates faster, still take one share per thread.
constexpr double kExtraSharesBytes = 16.0 * 1024 * 1024;

// How many shares the candidates are cut into: one per thread, no more
// than there are candidates, and the shares beyond the first no more than
// kExtraSharesBytes pays for. A large node's candidates are scored one
// after another, each sorting its projections on the fit's threads.
// Which share a candidate falls in changes no result.
int64_t candidate_shares(const NodeView& node, int64_t count) {
    const double share_bytes = kShareBytesPerRow * static_cast<double>(std::max(node.n_rows, 1));
    const int64_t beyond_first = static_cast<int64_t>(kExtraSharesBytes / share_bytes);
    return std::max<int64_t>(1, std::min<int64_t>({static_cast<int64_t>(node.parallelism.threads()), count,
                                                   1 + beyond_first}));
}

}  // namespace

std::optional<SplitCandidate> best_sparse_candidate(const NodeView& node,
                                                    const std::vector<std::vector<double>>& coefficients,
                                                    int32_t min_samples_leaf, double reg_lambda,
                                                    const uint8_t* row_has_nonfinite, double gain_to_beat) {
    const int64_t count = static_cast<int64_t>(coefficients.size());
    std::vector<ScoredCandidate> scored(coefficients.size());
    std::vector<std::vector<int32_t>> terms(coefficients.size());
    for (size_t c = 0; c < coefficients.size(); ++c) {
        terms[c] = nonzero_terms(coefficients[c]);
        // A repeat of an earlier candidate, bit for bit (the same subset
        // drawn again, as a node weighing few features often does), has its
        // gain and can only tie it: the earlier one wins. Left without terms,
        // it is not scored.
        if (repeats_an_earlier_one(coefficients, terms, c)) terms[c].clear();
    }
    // Candidates are independent: each goes to a thread whole, its sort and
    // scan on that thread alone (one chunk of the pool must not run another
    // pool job). A single candidate keeps the threads for its own passes.
    const int64_t shares = candidate_shares(node, count);
    const int64_t per_share = (count + shares - 1) / shares;
    const bool candidate_per_thread = node.parallelism.chunk_count(count, per_share) > 1;
    // Share c always runs on the same thread (for_ranges_with_thread), so
    // that the buffers a share frees serve that thread's share at the next
    // node instead of staying, freed, with whichever thread took it.
    node.parallelism.for_ranges_with_thread(count, per_share, [&](int32_t, int64_t first, int64_t end) {
        NodeView own = node;
        if (candidate_per_thread) own.parallelism = Parallelism{};
        // The candidates of a share use arrays of the same sizes one after
        // another: the same ones, kept on this thread for the share.
        const ScratchReuse reuse;
        KeyOrderBuffers sort_buffers;
        ScratchVector<int32_t> order;
        const size_t m = static_cast<size_t>(own.n_rows);
        const size_t group_size = std::clamp<size_t>(kGroupProjectionValues / std::max<size_t>(m, 1), 1,
                                                     static_cast<size_t>(end - first));
        std::vector<ScratchVector<double>> projections(group_size);
        for (ScratchVector<double>& values : projections) values.resize(m);
        // A candidate can win only with a gain above every gain before it
        // (the first of equals wins): the share's best so far is what each
        // scan must beat, and the scan skips the blocks of cuts a bound
        // shows unable to. A candidate that finds no such cut would have
        // lost; one that does gets the cut and gain a scan from zero gives.
        double share_best = std::max(gain_to_beat, 0.0);
        for (int64_t group_first = first; group_first < end; group_first += static_cast<int64_t>(group_size)) {
            const int64_t group_end = std::min(end, group_first + static_cast<int64_t>(group_size));
            project_candidates(own, coefficients, terms, group_first, group_end, row_has_nonfinite, projections);
            for (int64_t c = group_first; c < group_end; ++c) {
                const size_t k = static_cast<size_t>(c);
                if (terms[k].empty()) continue;
                const double* keys = projections[static_cast<size_t>(c - group_first)].data();
                stable_key_order(keys, own.n_rows, sort_buffers, order, own.parallelism);
                const ScanResult scan =
                    scan_sorted_projections(own, keys, order.data(), min_samples_leaf, reg_lambda, share_best);
                if (!scan.accepted) continue;
                scored[k] = ScoredCandidate{true, scan.gain, scan.threshold};
                share_best = scan.gain;
            }
        }
    });
    std::optional<size_t> best;
    for (size_t c = 0; c < scored.size(); ++c) {
        if (scored[c].found && (!best || scored[c].gain > scored[*best].gain)) best = c;
    }
    if (!best) return std::nullopt;
    SplitCandidate candidate;
    candidate.coefficients = coefficients[*best];
    candidate.threshold = scored[*best].threshold;
    candidate.gain = scored[*best].gain;
    // Projected again on this thread, to the same values, for the partition.
    candidate.projections = sparse_projections(node, candidate.coefficients, terms[*best], row_has_nonfinite);
    return candidate;
}

std::optional<SplitCandidate> oblique_candidate(const NodeView& node, std::optional<std::vector<double>> direction,
                                                ScratchVector<double> direction_projections,
                                                const ObliqueSearchOptions& options, int32_t min_samples_leaf,
                                                double reg_lambda, RandomStream& stream,
                                                const uint8_t* row_has_nonfinite, SearchScratch* shared) {
    if (!direction) return std::nullopt;
    // Drawn first, before the full direction may be capped: the pool is
    // every feature the node weighs.
    std::vector<std::vector<int32_t>> subsets;
    std::vector<std::vector<double>> coefficients;
    if (options.sparse_candidates > 0) {
        subsets = draw_candidate_subsets(*direction, options.sparse_candidates, options.features_per_candidate,
                                         stream);
        for (const std::vector<int32_t>& subset : subsets) {
            coefficients.push_back(candidate_coefficients(node, *direction, subset, options.sparse_weights, stream));
        }
    }
    std::optional<SplitCandidate> best;
    const size_t terms_before = options.rows_per_dense_term > 0 ? nonzero_terms(*direction).size() : 0;
    std::optional<std::vector<double>> dense = guarded_dense_direction(node, std::move(*direction),
                                                                       options.rows_per_dense_term);
    if (dense) {
        const bool changed = options.rows_per_dense_term > 0 && nonzero_terms(*dense).size() != terms_before;
        if (changed || direction_projections.empty()) direction_projections = sefr_projections(node, *dense);
        best = sefr_cut(node, std::move(*dense), std::move(direction_projections), min_samples_leaf, reg_lambda,
                        shared);
    }
    direction_projections = ScratchVector<double>{};
    if (coefficients.empty()) return best;
    std::optional<SplitCandidate> sparse = best_sparse_candidate(node, coefficients, min_samples_leaf, reg_lambda,
                                                                 row_has_nonfinite, best ? best->gain : 0.0);
    if (sparse && (!best || sparse->gain > best->gain)) return sparse;
    return best;
}

}  // namespace pexil
