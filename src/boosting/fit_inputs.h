#pragma once
// What the entry checks hand to a boosting driver.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include "common/worker_pool.h"
#include "core/feature_matrix.h"
#include "learner/monotone.h"
#include "learner/oblique_search.h"

namespace pexil {

// Validation rows with their targets: float64 values for regression, int64
// class indices for classification (negative: a class not seen in training).
template <typename Target>
struct ValidationSet {
    FeatureMatrix features;
    const Target* targets = nullptr;

    // An empty validation set passes the checks but disables validation.
    bool active() const { return features.n_rows > 0; }
};

// What a driver tells its caller after each boosting round.
struct RoundReport {
    int32_t round = 0;  // counted from 1
    bool has_validation_loss = false;
    double validation_loss = 0.0;
};

// Ways for the caller to watch and stop a fit without the algorithm knowing
// who the caller is (the Python binding checks for Ctrl-C here). Empty
// functions are never called.
struct FitHooks {
    // Asked before every round and before each tree of a multiclass round;
    // true abandons the fit with FitInterrupted.
    std::function<bool()> stop_requested;
    std::function<void(const RoundReport&)> round_finished;
};

// The fit was abandoned because FitHooks::stop_requested returned true.
class FitInterrupted : public std::exception {
public:
    const char* what() const noexcept override { return "fit interrupted"; }
};

// Throws FitInterrupted when the caller asks the fit to stop.
inline void stop_if_requested(const FitHooks& hooks) {
    if (hooks.stop_requested && hooks.stop_requested()) throw FitInterrupted();
}

inline void report_round(const FitHooks& hooks, const RoundReport& report) {
    if (hooks.round_finished) hooks.round_finished(report);
}

// The fit's private weights: a copy of the caller's, or all 1.0 when absent.
inline std::vector<double> copy_weights(const double* sample_weight, int32_t n) {
    if (sample_weight == nullptr) return std::vector<double>(static_cast<size_t>(n), 1.0);
    return std::vector<double>(sample_weight, sample_weight + n);
}

// Settings of one fit call, passed through to the drivers unchanged.
struct FitControls {
    int32_t early_stopping_rounds = 0;
    double time_limit = 0.0;
    FitHooks hooks;
    // Where the fit's passes may run their chunks: none (the calling thread
    // alone, as the cores of _pexil_core fit) or a pool; the model is the
    // same bits either way.
    Parallelism parallelism;
    // The oblique search beyond the split mode's own (all off in the cores'
    // own fits).
    ObliqueSearchOptions oblique_search;
    // Per feature, +1 / -1 for a prediction that may only rise / fall with
    // it, 0 free; empty or all zeros for none (the cores' own fits).
    MonotoneConstraints monotone;
};

}  // namespace pexil
