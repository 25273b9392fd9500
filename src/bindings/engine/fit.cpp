// The cores' fits on n_jobs threads, with a callback after every round (the
// estimators' `verbose`): the cores' own fit (fit_core.h), its driver run
// without the interpreter lock under supervision, its passes split over a
// pool of threads. A Ctrl-C, or an exception from on_round, stops the fit
// between trees and leaves the core as it was.

#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>

#include "bindings/engine/engine_bindings.h"
#include "bindings/engine/freed_memory.h"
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
    MonotoneConstraints monotone;

    template <typename Driver>
    auto operator()(FitControls controls, Driver driver) const {
        // What the caller freed before the fit (an estimator's reading and
        // encoding of the table) is given back before the fit's own peak.
        return_freed_memory();
        controls.oblique_search = oblique_search;
        controls.monotone = monotone;
        Supervision supervision;
        controls.hooks.stop_requested = [&supervision] { return supervision.stop_requested(); };
        const bool threaded = n_jobs > 1;
        controls.hooks.round_finished = [&supervision, threaded](const RoundReport& report) {
            if (threaded) return_freed_memory();
            supervision.post(report);
        };
        return supervision.run_on_threads(
            n_jobs,
            [&](const Parallelism& parallelism) {
                controls.parallelism = parallelism;
                return driver(controls);
            },
            deliver);
    }
};

// The loss a regressor's fit minimises, as Python names it: pexil._engine.LossOptions.
struct LossArgument {
    std::string loss = "squared_error";
    double quantile = 0.5;
    double huber_delta = 0.0;
    double tweedie_power = 1.5;
    double max_delta_step = 0.0;
    py::object objective = py::none();  // f(y_true, raw_score, sample_weight) -> (gradient, hessian)
    py::object metric = py::none();     // m(y_val, raw_score) -> float
};

// A copy of n values as a new 1-D array.
py::array_t<double> array_of(const double* values, size_t n) {
    py::array_t<double> array(static_cast<py::ssize_t>(n));
    std::copy(values, values + n, array.mutable_data());
    return array;
}

// One of the two arrays a custom objective returns, as n float64 values.
py::array_t<double, py::array::c_style | py::array::forcecast> objective_part(const py::object& part,
                                                                              const char* what, size_t n) {
    auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(part);
    if (!values || values.ndim() != 1 || static_cast<size_t>(values.shape(0)) != n) {
        throw std::invalid_argument(std::string("the custom objective's ") + what +
                                    " must be a 1-D array of one value per training row (" + std::to_string(n) +
                                    "), got " + py::str(py::repr(part)).cast<std::string>().substr(0, 80));
    }
    return values;
}

// The objective as the driver calls it, from the fit's thread: it takes the
// interpreter lock for the call.
CustomObjective custom_objective(const py::object& objective, const py::object& y, const py::object& weights) {
    return [objective, y, weights](const double* raw_scores, size_t n, double* gradient, double* hessian) {
        const py::gil_scoped_acquire with_lock;
        const py::object result = objective(y, array_of(raw_scores, n), weights);
        if (!py::isinstance<py::tuple>(result) || py::len(result) != 2) {
            throw std::invalid_argument("the custom objective must return a pair (gradient, hessian), got " +
                                        py::str(py::type::of(result)).cast<std::string>());
        }
        const py::tuple pair = result;
        const auto gradient_values = objective_part(pair[0], "gradient", n);
        const auto hessian_values = objective_part(pair[1], "hessian", n);
        std::copy(gradient_values.data(), gradient_values.data() + n, gradient);
        std::copy(hessian_values.data(), hessian_values.data() + n, hessian);
    };
}

CustomMetric custom_metric(const py::object& metric, const py::object& y_val) {
    if (metric.is_none()) return {};
    return [metric, y_val](const double* raw_scores, size_t n) {
        const py::gil_scoped_acquire with_lock;
        return metric(y_val, array_of(raw_scores, n)).cast<double>();
    };
}

template <typename Arguments>
LossOptions loss_options(const LossArgument& argument, const Arguments& arguments) {
    LossOptions options;
    options.loss = regression_loss_named(argument.loss);
    options.quantile = argument.quantile;
    options.huber_delta = argument.huber_delta;
    options.tweedie_power = argument.tweedie_power;
    options.max_delta_step = argument.max_delta_step;
    if (options.loss == RegressionLoss::custom) {
        if (argument.objective.is_none()) throw std::invalid_argument("loss='custom' needs an objective");
        const py::object weights =
            arguments.weights_array ? py::object(*arguments.weights_array) : py::object(py::none());
        options.objective = custom_objective(argument.objective, arguments.targets_array, weights);
        const py::object y_val = arguments.validation_targets_array
                                     ? py::object(*arguments.validation_targets_array)
                                     : py::object(py::none());
        options.metric = custom_metric(argument.metric, y_val);
    }
    return options;
}

void fit_regressor(PexilRegressorCore& core, const AnyFloat64Array& X, const AnyFloat64Array& y,
                   const py::object& sample_weight, const py::object& X_val, const py::object& y_val,
                   int32_t early_stopping_rounds, double time_limit, const py::object& on_round, int32_t n_jobs,
                   const py::object& loss, const py::object& oblique_search, const py::object& monotonic_cst) {
    const Supervised supervised{checked_thread_count(n_jobs), progress_of(on_round),
                                oblique_search_options(oblique_search), monotone_constraints(monotonic_cst)};
    if (loss.is_none()) {
        bindings::fit_core(core, X, y, sample_weight, X_val, y_val, early_stopping_rounds, time_limit, supervised);
        return;
    }
    const LossArgument argument = loss.cast<LossArgument>();
    bindings::fit_core(core, X, y, sample_weight, X_val, y_val, early_stopping_rounds, time_limit, supervised,
                       [&](const auto& arguments) { return loss_options(argument, arguments); });
}

void fit_classifier(PexilClassifierCore& core, const AnyFloat64Array& X, const AnyInt64Array& y_idx,
                    const py::object& sample_weight, const py::object& X_val, const py::object& y_val_idx,
                    int32_t early_stopping_rounds, double time_limit, const py::object& on_round, int32_t n_jobs,
                    const py::object& oblique_search, const py::object& monotonic_cst) {
    bindings::fit_core(core, X, y_idx, sample_weight, X_val, y_val_idx, early_stopping_rounds, time_limit,
                       Supervised{checked_thread_count(n_jobs), progress_of(on_round),
                                  oblique_search_options(oblique_search), monotone_constraints(monotonic_cst)});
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
        "axis search. monotonic_cst (None, or one of -1, 0, 1 per column of X) makes the prediction "
        "non-increasing (-1) or non-decreasing (1) in each constrained column, the others held; two classes "
        "at most.";
    py::class_<LossArgument>(module, "LossOptions",
                             "The loss a regressor's fit minimises: loss (a name, or 'custom' with objective, "
                             "f(y_true, raw_score, sample_weight) -> (gradient, hessian) called once per round, "
                             "and optionally metric, m(y_val, raw_score) -> float, its validation loss), "
                             "quantile (alpha), huber_delta (0.0: chosen from the targets), tweedie_power and "
                             "max_delta_step (the log-link losses' bound on each leaf's value before the "
                             "learning rate; 0.0 for none).")
        .def(py::init([](std::string loss, double quantile, double huber_delta, double tweedie_power,
                         py::object objective, py::object metric, double max_delta_step) {
                 return LossArgument{std::move(loss), quantile,          huber_delta,        tweedie_power,
                                     max_delta_step,  std::move(objective), std::move(metric)};
             }),
             py::kw_only(), py::arg("loss") = "squared_error", py::arg("quantile") = 0.5,
             py::arg("huber_delta") = 0.0, py::arg("tweedie_power") = 1.5, py::arg("objective") = py::none(),
             py::arg("metric") = py::none(), py::arg("max_delta_step") = 0.0)
        .def_readonly("loss", &LossArgument::loss)
        .def_readonly("quantile", &LossArgument::quantile)
        .def_readonly("huber_delta", &LossArgument::huber_delta)
        .def_readonly("tweedie_power", &LossArgument::tweedie_power)
        .def_readonly("max_delta_step", &LossArgument::max_delta_step);
    const std::string regressor_doc =
        std::string(doc) + " loss, a LossOptions, names the regressor's loss (None: least squares, the same "
                           "model bit for bit as core.fit gives).";
    module.def("fit", &fit_regressor, py::arg("core"), py::arg("X"), py::arg("y"), py::arg("sample_weight"),
               py::arg("X_val"), py::arg("y_val"), py::arg("early_stopping_rounds"), py::arg("time_limit"),
               py::arg("on_round"), py::arg("n_jobs"), py::arg("loss") = py::none(),
               py::arg("oblique_search") = py::none(), py::arg("monotonic_cst") = py::none(), regressor_doc.c_str());
    module.def("fit", &fit_classifier, py::arg("core"), py::arg("X"), py::arg("y_idx"), py::arg("sample_weight"),
               py::arg("X_val"), py::arg("y_val_idx"), py::arg("early_stopping_rounds"), py::arg("time_limit"),
               py::arg("on_round"), py::arg("n_jobs"),
               py::arg("oblique_search") = py::none(), py::arg("monotonic_cst") = py::none(), doc);
}

}  // namespace pexil::engine
