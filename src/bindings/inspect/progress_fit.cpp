// The cores' fits with a callback after every round, for the estimators'
// `verbose`. The same entry checks, drivers and install step as the cores'
// own fit methods; only the round_finished hook is added.

#include <optional>
#include <stdexcept>
#include <string>

#include "bindings/inspect/inspect_bindings.h"
#include "bindings/interrupts.h"
#include "boosting/classification_booster.h"
#include "boosting/fit_checks.h"
#include "boosting/regression_booster.h"
#include "core/core_state.h"

namespace pexil::inspect {

namespace {

template <typename Target>
using TargetArray = py::array_t<Target, py::array::c_style>;

template <typename Target>
TargetArray<Target> private_targets(const py::object& values, const char* name) {
    py::module_ numpy = py::module_::import("numpy");
    const char* dtype = std::is_same_v<Target, double> ? "float64" : "int64";
    TargetArray<Target> array = numpy.attr("array")(values, py::arg("dtype") = dtype,
                                                     py::arg("order") = "C", py::arg("copy") = true)
                                    .template cast<TargetArray<Target>>();
    if (array.ndim() != 1) throw std::invalid_argument(std::string(name) + " must be a 1-D array");
    return array;
}

// The converted arguments, alive for the length of the fit; checked in the
// order of the cores' fit methods.
template <typename Target>
struct ProgressFitArguments {
    RowArray X;
    TargetArray<Target> targets;
    std::vector<double> weights;
    std::optional<RowArray> X_val;
    std::optional<TargetArray<Target>> validation_targets;

    std::optional<ValidationSet<Target>> validation() const {
        if (!X_val) return std::nullopt;
        return ValidationSet<Target>{feature_matrix(*X_val), validation_targets->data()};
    }
};

template <typename Target>
ProgressFitArguments<Target> convert_arguments(const py::object& X, const py::object& targets,
                                               const py::object& sample_weight,
                                               const py::object& X_val,
                                               const py::object& validation_targets,
                                               int32_t early_stopping_rounds,
                                               const TargetNames& names) {
    ProgressFitArguments<Target> arguments{private_rows(X, "X"),
                                           private_targets<Target>(targets, names.targets),
                                           {}, std::nullopt, std::nullopt};
    const int32_t n_rows = static_cast<int32_t>(arguments.X.shape(0));
    check_target_rows(n_rows, arguments.targets.shape(0), names);
    if (!sample_weight.is_none()) {
        const TargetArray<double> weights = private_targets<double>(sample_weight, "sample_weight");
        check_sample_weight_rows(weights.shape(0), n_rows);
        arguments.weights.assign(weights.data(), weights.data() + n_rows);
    } else {
        arguments.weights = copy_weights(nullptr, n_rows);
    }
    check_early_stopping_rounds(early_stopping_rounds, !X_val.is_none());
    if (X_val.is_none()) return arguments;
    arguments.X_val = private_rows(X_val, "X_val");
    check_validation_features(arguments.X_val->shape(1), arguments.X.shape(1));
    check_validation_targets_given(!validation_targets.is_none(), names);
    arguments.validation_targets = private_targets<Target>(validation_targets, names.validation_targets);
    check_validation_target_rows(arguments.X_val->shape(0), arguments.validation_targets->shape(0),
                                 names);
    return arguments;
}

// The cores' Ctrl-C check, and on_round(round, validation loss or None)
// after every round. An exception raised by on_round ends the fit and
// leaves the core as it was.
FitControls controls_with_progress(int32_t early_stopping_rounds, double time_limit,
                                   const py::function& on_round) {
    FitControls controls{early_stopping_rounds, time_limit, bindings::signal_checking_hooks()};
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

void fit_regressor(PexilRegressorCore& core, const py::object& X, const py::object& y,
                   const py::object& sample_weight, const py::object& X_val,
                   const py::object& y_val, int32_t early_stopping_rounds, double time_limit,
                   const py::function& on_round) {
    const ProgressFitArguments<double> arguments = convert_arguments<double>(
        X, y, sample_weight, X_val, y_val, early_stopping_rounds, kRegressionTargets);
    const FeatureMatrix matrix = feature_matrix(arguments.X);
    const FitControls controls = controls_with_progress(early_stopping_rounds, time_limit, on_round);
    RegressorModel model = run_driver(controls, [&](const FitControls& c) {
        return boost_regressor(matrix, arguments.targets.data(), arguments.weights,
                               arguments.validation(), c, core.params);
    });
    bindings::raise_pending_signals();
    // Installed only once the whole fit has succeeded, as the core's own fit does.
    core.model = std::move(model);
    core.n_features_in = matrix.n_features;
    core.fitted = true;
}

void fit_classifier(PexilClassifierCore& core, const py::object& X, const py::object& y_idx,
                    const py::object& sample_weight, const py::object& X_val,
                    const py::object& y_val_idx, int32_t early_stopping_rounds, double time_limit,
                    const py::function& on_round) {
    const ProgressFitArguments<int64_t> arguments = convert_arguments<int64_t>(
        X, y_idx, sample_weight, X_val, y_val_idx, early_stopping_rounds, kClassificationTargets);
    const FeatureMatrix matrix = feature_matrix(arguments.X);
    const int32_t n_classes = class_count(arguments.targets.data(), matrix.n_rows);
    const FitControls controls = controls_with_progress(early_stopping_rounds, time_limit, on_round);
    ClassifierModel model = run_driver(controls, [&](const FitControls& c) {
        return boost_classifier(matrix, arguments.targets.data(), arguments.weights, n_classes,
                                arguments.validation(), c, core.params);
    });
    bindings::raise_pending_signals();
    // Installed only once the whole fit has succeeded, as the core's own fit does.
    core.model = std::move(model);
    core.n_features_in = matrix.n_features;
    core.n_classes = n_classes;
    core.fitted = true;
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
