// The cores' prediction methods on n_jobs threads: what a prediction reads of
// the core is taken first, with the interpreter lock (scoring_of), then runs
// of rows go to a pool's threads without the lock, supervised (Ctrl-C stops
// them between groups of rows). Calls of few rows run on the calling thread
// with the lock, as the cores' own methods do: they must not pay for threads.
//
// The estimators pass a matrix they have not checked straight here when it
// is already the core's input, asking that it hold only the values their
// checks would let through (`accept`): a matrix holding another is not
// predicted (None is returned) and takes the estimator's checks, which name
// its column. The test reads the rows on the prediction's own threads.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "bindings/array_args.h"
#include "bindings/engine/engine_bindings.h"
#include "bindings/engine/supervision.h"
#include "bindings/result_arrays.h"
#include "common/worker_pool.h"
#include "core/core_state.h"
#include "core/flat_forest.h"
#include "core/prediction.h"

namespace pexil::engine {

namespace {

using bindings::AnyFloat64Array;

// Fewer rows than two threads' shares run without threads.
constexpr int32_t kThreadedFrom = static_cast<int32_t>(2 * FlatForest::kRowsPerThread);

// The values a call takes: any, finite ones only, or any but an infinity.
enum class Accepted { kAny, kFinite, kNoInfinity };

Accepted accepted_values(const std::string& accept) {
    if (accept == "any") return Accepted::kAny;
    if (accept == "finite") return Accepted::kFinite;
    if (accept == "no_infinity") return Accepted::kNoInfinity;
    throw std::invalid_argument("accept must be 'any', 'finite' or 'no_infinity', got '" + accept + "'");
}

bool refused(double value, Accepted accepted) {
    return accepted == Accepted::kFinite ? !std::isfinite(value) : std::isinf(value);
}

// Whether some value of the matrix is not one the call takes.
bool holds_refused_value(const FeatureMatrix& matrix, Accepted accepted, const Parallelism& parallelism) {
    if (accepted == Accepted::kAny) return false;
    std::atomic<bool> found{false};
    const int64_t values = static_cast<int64_t>(matrix.n_rows) * matrix.n_features;
    parallelism.for_balanced_ranges(values, FlatForest::kRowsPerChunk * matrix.n_features,
                                    [&](int64_t first, int64_t end) {
                                        bool here = false;
                                        for (int64_t i = first; i < end; ++i) here |= refused(matrix.data[i], accepted);
                                        if (here) found.store(true, std::memory_order_relaxed);
                                    });
    return found.load();
}

// The checks the cores' prediction methods make, in their order, then
// compute(scoring, matrix, stop_request, parallelism); nothing when the
// matrix holds a value the call does not take.
template <typename Core, typename Compute>
auto predict_on_threads(const Core& core, const AnyFloat64Array& X, int32_t n_jobs, const std::string& accept,
                        Compute compute) {
    const int32_t threads = checked_thread_count(n_jobs);
    const Accepted accepted = accepted_values(accept);
    require_fitted(core.fitted);
    const bindings::Float64Array rows = bindings::require_2d_float64(X, "X");
    const FeatureMatrix matrix = bindings::as_feature_matrix(rows);
    require_feature_count(matrix, core.n_features_in);
    const CoreScoring scoring = scoring_of(core);
    using Result = decltype(compute(scoring, matrix, StopRequest{}, Parallelism{}));
    if (matrix.n_rows < kThreadedFrom) {
        if (holds_refused_value(matrix, accepted, Parallelism{})) return std::optional<Result>{};
        return std::optional<Result>{compute(scoring, matrix, StopRequest{}, Parallelism{})};
    }
    // No more threads than shares of rows: a thread started for none costs
    // more than a share's work.
    const int64_t shares = static_cast<int64_t>(matrix.n_rows) / FlatForest::kRowsPerThread;
    const int32_t useful = static_cast<int32_t>(std::min<int64_t>(threads, shares));
    Supervision supervision;
    const StopRequest stop_requested = [&supervision] { return supervision.stop_requested(); };
    return supervision.run_on_threads(useful, [&](const Parallelism& parallelism) {
        if (holds_refused_value(matrix, accepted, parallelism)) return std::optional<Result>{};
        return std::optional<Result>{compute(scoring, matrix, stop_requested, parallelism)};
    });
}

// The array of a prediction, or None for a matrix the call did not take.
template <typename Result, typename ToArray>
py::object array_or_none(std::optional<Result> result, ToArray to_array) {
    if (!result) return py::none();
    return to_array(std::move(*result));
}

py::object regressor_predict(const PexilRegressorCore& core, const AnyFloat64Array& X, int32_t n_jobs,
                             const std::string& accept) {
    return array_or_none(
        predict_on_threads(core, X, n_jobs, accept,
                           [](const CoreScoring& scoring, const FeatureMatrix& matrix, const StopRequest& stop,
                              const Parallelism& parallelism) {
                               return decision_scores(scoring, matrix, stop, parallelism).values;
                           }),
        [](std::vector<double> values) { return bindings::to_vector_array(std::move(values)); });
}

py::object classifier_predict(const PexilClassifierCore& core, const AnyFloat64Array& X, int32_t n_jobs,
                              const std::string& accept) {
    return array_or_none(
        predict_on_threads(core, X, n_jobs, accept,
                           [](const CoreScoring& scoring, const FeatureMatrix& matrix, const StopRequest& stop,
                              const Parallelism& parallelism) {
                               return most_probable_class(class_probabilities(scoring, matrix, stop, parallelism));
                           }),
        [](auto labels) { return bindings::to_vector_array(std::move(labels)); });
}

py::object predict_proba(const PexilClassifierCore& core, const AnyFloat64Array& X, int32_t n_jobs,
                         const std::string& accept) {
    return array_or_none(
        predict_on_threads(core, X, n_jobs, accept,
                           [](const CoreScoring& scoring, const FeatureMatrix& matrix, const StopRequest& stop,
                              const Parallelism& parallelism) {
                               return class_probabilities(scoring, matrix, stop, parallelism);
                           }),
        [](ScoreTable table) { return bindings::to_array(table); });
}

py::object decision_function(const PexilClassifierCore& core, const AnyFloat64Array& X, int32_t n_jobs,
                             const std::string& accept) {
    return array_or_none(
        predict_on_threads(core, X, n_jobs, accept,
                           [](const CoreScoring& scoring, const FeatureMatrix& matrix, const StopRequest& stop,
                              const Parallelism& parallelism) {
                               return decision_scores(scoring, matrix, stop, parallelism);
                           }),
        [](ScoreTable table) { return bindings::to_array(table); });
}

}  // namespace

void bind_prediction(py::module_& module) {
    // accept: "any" (the cores' own rule), "finite", or "no_infinity"; a
    // matrix holding another value is not predicted and None is returned.
    module.def("predict", &regressor_predict, py::arg("core"), py::arg("X"), py::arg("n_jobs"),
               py::arg("accept") = "any", "core.predict(X) on n_jobs threads: the same bits.");
    module.def("predict", &classifier_predict, py::arg("core"), py::arg("X"), py::arg("n_jobs"),
               py::arg("accept") = "any", "core.predict(X) on n_jobs threads: the same labels.");
    module.def("predict_proba", &predict_proba, py::arg("core"), py::arg("X"), py::arg("n_jobs"),
               py::arg("accept") = "any", "core.predict_proba(X) on n_jobs threads: the same bits.");
    module.def("decision_function", &decision_function, py::arg("core"), py::arg("X"), py::arg("n_jobs"),
               py::arg("accept") = "any", "core.decision_function(X) on n_jobs threads: the same bits.");
}

}  // namespace pexil::engine
