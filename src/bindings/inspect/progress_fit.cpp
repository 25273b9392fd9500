// The cores' fits with a callback after every round, for the estimators'
// `verbose`. The same argument conversion and checks (fit_arguments.h),
// drivers and install step as the cores' own fit methods; only the
// round_finished hook is added.

#include "bindings/fit_arguments.h"
#include "bindings/inspect/inspect_bindings.h"
#include "bindings/interrupts.h"
#include "boosting/booster.h"
#include "boosting/fit_checks.h"
#include "core/core_state.h"
#include "core/prediction.h"

namespace pexil::inspect {

namespace {

using bindings::AnyFloat64Array;
using bindings::AnyInt64Array;

// The cores' Ctrl-C check, and on_round(round, validation loss or None)
// after every round. An exception raised by on_round ends the fit and
// leaves the core as it was.
FitControls controls_with_progress(FitControls controls, const py::function& on_round) {
    controls.hooks = bindings::signal_checking_hooks();
    controls.hooks.round_finished = [on_round](const RoundReport& report) {
        py::object loss = report.has_validation_loss ? py::object(py::float_(report.validation_loss))
                                                     : py::object(py::none());
        on_round(report.round, loss);
    };
    return controls;
}

// Runs a driver; an interruption surfaces as the exception its signal handler set.
template <typename Driver>
auto run_driver(const FitControls& controls, Driver driver) {
    try {
        return driver(controls);
    } catch (const FitInterrupted&) {
        throw py::error_already_set();
    }
}

void fit_regressor(PexilRegressorCore& core, const AnyFloat64Array& X, const AnyFloat64Array& y,
                   const py::object& sample_weight, const py::object& X_val,
                   const py::object& y_val, int32_t early_stopping_rounds, double time_limit,
                   const py::function& on_round) {
    const bindings::FitArguments<double> arguments = bindings::convert_fit_arguments<double>(
        X, y, sample_weight, X_val, y_val, early_stopping_rounds, time_limit, kRegressionTargets);
    const FeatureMatrix matrix = arguments.X();
    const FitControls controls = controls_with_progress(arguments.controls, on_round);
    RegressorModel model = run_driver(controls, [&](const FitControls& c) {
        return boost_regressor(matrix, arguments.targets(), arguments.weights(),
                               arguments.validation(), c, core.params);
    });
    bindings::raise_pending_signals();
    // Installed only once the whole fit has succeeded, as the core's own fit does.
    install_fitted_model(core, std::move(model), matrix.n_features);
}

void fit_classifier(PexilClassifierCore& core, const AnyFloat64Array& X,
                    const AnyInt64Array& y_idx, const py::object& sample_weight,
                    const py::object& X_val, const py::object& y_val_idx,
                    int32_t early_stopping_rounds, double time_limit,
                    const py::function& on_round) {
    const bindings::FitArguments<int64_t> arguments = bindings::convert_fit_arguments<int64_t>(
        X, y_idx, sample_weight, X_val, y_val_idx, early_stopping_rounds, time_limit,
        kClassificationTargets);
    const FeatureMatrix matrix = arguments.X();
    const int32_t n_classes = class_count(arguments.targets(), matrix.n_rows);
    const FitControls controls = controls_with_progress(arguments.controls, on_round);
    ClassifierModel model = run_driver(controls, [&](const FitControls& c) {
        return boost_classifier(matrix, arguments.targets(), arguments.weights(), n_classes,
                                arguments.validation(), c, core.params);
    });
    bindings::raise_pending_signals();
    // Installed only once the whole fit has succeeded, as the core's own fit does.
    install_fitted_model(core, std::move(model), matrix.n_features, n_classes);
}

}  // namespace

void bind_progress_fit(py::module_& module) {
    module.def("fit", &fit_regressor, py::arg("core"), py::arg("X"), py::arg("y"),
               py::arg("sample_weight"), py::arg("X_val"), py::arg("y_val"),
               py::arg("early_stopping_rounds"), py::arg("time_limit"), py::arg("on_round"),
               "core.fit(...), calling on_round(round, validation_loss or None) after each round.");
    module.def("fit", &fit_classifier, py::arg("core"), py::arg("X"), py::arg("y_idx"),
               py::arg("sample_weight"), py::arg("X_val"), py::arg("y_val_idx"),
               py::arg("early_stopping_rounds"), py::arg("time_limit"), py::arg("on_round"),
               "core.fit(...), calling on_round(round, validation_loss or None) after each round.");
}

}  // namespace pexil::inspect
