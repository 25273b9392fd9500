// The cores' fits on n_jobs threads, with a callback after every round (the
// estimators' `verbose`): the cores' own fit (fit_core.h), its driver run
// without the interpreter lock under supervision, its passes split over a
// pool of threads. A Ctrl-C, or an exception from on_round, stops the fit
// between trees and leaves the core as it was.

#include <stdexcept>

#include "bindings/engine/engine_bindings.h"
#include "bindings/engine/supervision.h"
#include "bindings/fit_core.h"
#include "common/worker_pool.h"

namespace pexil::engine {

namespace {

using bindings::AnyFloat64Array;
using bindings::AnyInt64Array;

// on_round(round, validation loss or None) after every round, when given.
std::function<void(const RoundReport&)> progress_of(const py::object& on_round) {
    if (on_round.is_none()) return {};
    return [on_round](const RoundReport& report) {
        py::object loss = report.has_validation_loss ? py::object(py::float_(report.validation_loss))
                                                     : py::object(py::none());
        on_round(report.round, loss);
    };
}

// fit_core's driver, on a thread of its own with a pool of n_jobs threads
// (that thread and n_jobs - 1 more), the calling thread supervising.
struct Supervised {
    int32_t n_jobs = 1;
    std::function<void(const RoundReport&)> deliver;
    ObliqueSearchOptions oblique_search;

    template <typename Driver>
    auto operator()(FitControls controls, Driver driver) const {
        controls.oblique_search = oblique_search;
        Supervision supervision;
        controls.hooks.stop_requested = [&supervision] { return supervision.stop_requested(); };
        controls.hooks.round_finished = [&supervision](const RoundReport& report) { supervision.post(report); };
        return supervision.run(
            [&] {
                WorkerPool pool(n_jobs);
                controls.parallelism = Parallelism{&pool};
                return driver(controls);
            },
            deliver);
    }
};

void fit_regressor(PexilRegressorCore& core, const AnyFloat64Array& X, const AnyFloat64Array& y,
                   const py::object& sample_weight, const py::object& X_val, const py::object& y_val,
                   int32_t early_stopping_rounds, double time_limit, const py::object& on_round, int32_t n_jobs,
                   const py::object& oblique_search) {
    bindings::fit_core(core, X, y, sample_weight, X_val, y_val, early_stopping_rounds, time_limit,
                       Supervised{checked_thread_count(n_jobs), progress_of(on_round),
                                  oblique_search_options(oblique_search)});
}

void fit_classifier(PexilClassifierCore& core, const AnyFloat64Array& X, const AnyInt64Array& y_idx,
                    const py::object& sample_weight, const py::object& X_val, const py::object& y_val_idx,
                    int32_t early_stopping_rounds, double time_limit, const py::object& on_round, int32_t n_jobs,
                    const py::object& oblique_search) {
    bindings::fit_core(core, X, y_idx, sample_weight, X_val, y_val_idx, early_stopping_rounds, time_limit,
                       Supervised{checked_thread_count(n_jobs), progress_of(on_round),
                                  oblique_search_options(oblique_search)});
}

}  // namespace

int32_t checked_thread_count(int32_t n_jobs) {
    if (n_jobs < 1) throw std::invalid_argument("n_jobs must be at least 1");
    return n_jobs;
}

void bind_fit(py::module_& module) {
    const char* doc =
        "core.fit(...) on n_jobs threads without the interpreter lock, calling on_round(round, "
        "validation_loss or None) after each round when it is not None. The same model, bit for bit, "
        "as core.fit gives. oblique_search, a dict, widens the split search: oblique_candidates (>= 0) "
        "sparse candidates per node of features_per_candidate (>= 1, default 4) features each, weighed by "
        "oblique_weights ('sefr' or 'random_sign'); axis_only (bool) for trees of axis cuts only; "
        "rows_per_dense_term (>= 0, 0 for none) caps the full direction's terms at the node's rows over it; "
        "axis_sample ('random' or 'sefr_ranked') adds the features SEFR weighs most to hybrid_sampled's "
        "axis search.";
    module.def("fit", &fit_regressor, py::arg("core"), py::arg("X"), py::arg("y"), py::arg("sample_weight"),
               py::arg("X_val"), py::arg("y_val"), py::arg("early_stopping_rounds"), py::arg("time_limit"),
               py::arg("on_round"), py::arg("n_jobs"),
               py::arg("oblique_search") = py::none(), doc);
    module.def("fit", &fit_classifier, py::arg("core"), py::arg("X"), py::arg("y_idx"), py::arg("sample_weight"),
               py::arg("X_val"), py::arg("y_val_idx"), py::arg("early_stopping_rounds"), py::arg("time_limit"),
               py::arg("on_round"), py::arg("n_jobs"),
               py::arg("oblique_search") = py::none(), doc);
}

}  // namespace pexil::engine
