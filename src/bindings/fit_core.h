#pragma once
// A core's whole fit from Python arguments, the one path of every fit
// function of both modules (the cores' own `fit`, pexil._engine's fit with
// threads and progress): the arguments converted and checked in their fixed
// order (fit_arguments.h) with the interpreter lock held, the driver run by
// run_driver(controls, driver), and the model installed, with the lock, only
// once the whole fit has succeeded, so that a fit that throws leaves the
// core as it was. run_driver decides how the driver runs: on the calling
// thread asking for Ctrl-C (run_interruptible), or on threads of its own
// with the lock released (the engine's supervision).

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "bindings/fit_arguments.h"
#include "bindings/interrupts.h"
#include "boosting/booster.h"
#include "boosting/fit_checks.h"
#include "core/core_state.h"
#include "core/prediction.h"

namespace pexil::bindings {

// loss_of(arguments), when given, names the loss and its settings (see
// loss_options.h) once the arguments are converted; else least squares.
template <typename RunDriver, typename LossOf = std::nullptr_t>
void fit_core(PexilRegressorCore& core, const AnyFloat64Array& X, const AnyFloat64Array& y,
              const py::object& sample_weight, const py::object& X_val, const py::object& y_val,
              int32_t early_stopping_rounds, double time_limit, RunDriver run_driver, LossOf loss_of = nullptr) {
    const FitArguments<double> arguments = convert_fit_arguments<double>(
        X, y, sample_weight, X_val, y_val, early_stopping_rounds, time_limit, kRegressionTargets);
    const FeatureMatrix matrix = arguments.X();
    const HyperParams params = core.params;
    std::optional<LossOptions> loss;
    if constexpr (!std::is_same_v<LossOf, std::nullptr_t>) loss = loss_of(arguments);
    RegressorModel model = run_driver(arguments.controls, [&](const FitControls& controls) {
        if (loss) {
            return boost_regressor(matrix, arguments.targets(), arguments.weights(), arguments.validation(),
                                   controls, params, *loss);
        }
        return boost_regressor(matrix, arguments.targets(), arguments.weights(), arguments.validation(), controls,
                               params);
    });
    raise_pending_signals();
    install_fitted_model(core, std::move(model), matrix.n_features);
}

template <typename RunDriver>
void fit_core(PexilClassifierCore& core, const AnyFloat64Array& X, const AnyInt64Array& y_idx,
              const py::object& sample_weight, const py::object& X_val, const py::object& y_val_idx,
              int32_t early_stopping_rounds, double time_limit, RunDriver run_driver) {
    const FitArguments<int64_t> arguments = convert_fit_arguments<int64_t>(
        X, y_idx, sample_weight, X_val, y_val_idx, early_stopping_rounds, time_limit, kClassificationTargets);
    const FeatureMatrix matrix = arguments.X();
    const int32_t n_classes = class_count(arguments.targets(), matrix.n_rows);
    const HyperParams params = core.params;
    ClassifierModel model = run_driver(arguments.controls, [&](const FitControls& controls) {
        return boost_classifier(matrix, arguments.targets(), arguments.weights(), n_classes,
                                arguments.validation(), controls, params);
    });
    raise_pending_signals();
    install_fitted_model(core, std::move(model), matrix.n_features, n_classes);
}

// The cores' own way: the driver on the calling thread, the lock held,
// Ctrl-C asked between rounds and trees.
struct OnCallingThread {
    template <typename Driver>
    auto operator()(const FitControls& controls, Driver driver) const {
        return run_interruptible(controls, driver);
    }
};

}  // namespace pexil::bindings
