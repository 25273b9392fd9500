// The cores' prediction methods on n_jobs threads: what a prediction reads of
// the core is taken first, with the interpreter lock (scoring_of), then runs
// of rows go to a pool's threads without the lock, supervised (Ctrl-C stops
// them between groups of rows). Calls of few rows run on the calling thread
// with the lock, as the cores' own methods do: they must not pay for threads.

#include <algorithm>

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

// The checks the cores' prediction methods make, in their order, then
// compute(scoring, matrix, stop_request, parallelism).
template <typename Core, typename Compute>
auto predict_on_threads(const Core& core, const AnyFloat64Array& X, int32_t n_jobs, Compute compute) {
    const int32_t threads = checked_thread_count(n_jobs);
    require_fitted(core.fitted);
    const bindings::Float64Array rows = bindings::require_2d_float64(X, "X");
    const FeatureMatrix matrix = bindings::as_feature_matrix(rows);
    require_feature_count(matrix, core.n_features_in);
    const CoreScoring scoring = scoring_of(core);
    if (matrix.n_rows < kThreadedFrom) return compute(scoring, matrix, StopRequest{}, Parallelism{});
    // No more threads than shares of rows: a thread started for none costs
    // more than a share's work.
    const int64_t shares = static_cast<int64_t>(matrix.n_rows) / FlatForest::kRowsPerThread;
    const int32_t useful = static_cast<int32_t>(std::min<int64_t>(threads, shares));
    Supervision supervision;
    const StopRequest stop_requested = [&supervision] { return supervision.stop_requested(); };
    return supervision.run_on_threads(useful, [&](const Parallelism& parallelism) {
        return compute(scoring, matrix, stop_requested, parallelism);
    });
}

py::array_t<double> regressor_predict(const PexilRegressorCore& core, const AnyFloat64Array& X, int32_t n_jobs) {
    return bindings::to_vector_array(predict_on_threads(
        core, X, n_jobs, [](const CoreScoring& scoring, const FeatureMatrix& matrix, const StopRequest& stop,
                            const Parallelism& parallelism) {
            return decision_scores(scoring, matrix, stop, parallelism).values;
        }));
}

py::array_t<int64_t> classifier_predict(const PexilClassifierCore& core, const AnyFloat64Array& X, int32_t n_jobs) {
    return bindings::to_vector_array(predict_on_threads(
        core, X, n_jobs, [](const CoreScoring& scoring, const FeatureMatrix& matrix, const StopRequest& stop,
                            const Parallelism& parallelism) {
            return most_probable_class(class_probabilities(scoring, matrix, stop, parallelism));
        }));
}

py::array_t<double> predict_proba(const PexilClassifierCore& core, const AnyFloat64Array& X, int32_t n_jobs) {
    return bindings::to_array(predict_on_threads(
        core, X, n_jobs, [](const CoreScoring& scoring, const FeatureMatrix& matrix, const StopRequest& stop,
                            const Parallelism& parallelism) {
            return class_probabilities(scoring, matrix, stop, parallelism);
        }));
}

py::array_t<double> decision_function(const PexilClassifierCore& core, const AnyFloat64Array& X, int32_t n_jobs) {
    return bindings::to_array(predict_on_threads(
        core, X, n_jobs, [](const CoreScoring& scoring, const FeatureMatrix& matrix, const StopRequest& stop,
                            const Parallelism& parallelism) { return decision_scores(scoring, matrix, stop, parallelism); }));
}

}  // namespace

void bind_prediction(py::module_& module) {
    module.def("predict", &regressor_predict, py::arg("core"), py::arg("X"), py::arg("n_jobs"),
               "core.predict(X) on n_jobs threads: the same bits.");
    module.def("predict", &classifier_predict, py::arg("core"), py::arg("X"), py::arg("n_jobs"),
               "core.predict(X) on n_jobs threads: the same labels.");
    module.def("predict_proba", &predict_proba, py::arg("core"), py::arg("X"), py::arg("n_jobs"),
               "core.predict_proba(X) on n_jobs threads: the same bits.");
    module.def("decision_function", &decision_function, py::arg("core"), py::arg("X"), py::arg("n_jobs"),
               "core.decision_function(X) on n_jobs threads: the same bits.");
}

}  // namespace pexil::engine
