#pragma once
// The argument checks of both fit methods, in their fixed order: each
// argument is converted just before the check that needs it, and optional
// arguments only when they are looked at.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

#include "bindings/array_args.h"
#include "boosting/fit_checks.h"
#include "boosting/fit_inputs.h"

namespace pexil::bindings {

// Conversion functions for each kind of target.
template <typename Target>
struct TargetConversion;

template <>
struct TargetConversion<double> {
    using AnyArray = AnyFloat64Array;
    using Array = Float64Array;
    static AnyArray convert(py::handle object) { return to_float64_array(object); }
    static Array require_1d(const AnyArray& array, const char* name) {
        return require_1d_float64(array, name);
    }
};

template <>
struct TargetConversion<int64_t> {
    using AnyArray = AnyInt64Array;
    using Array = Int64Array;
    static AnyArray convert(py::handle object) { return to_int64_array(object); }
    static Array require_1d(const AnyArray& array, const char* name) {
        return require_1d_int64(array, name);
    }
};

// Holds the converted arrays alive for the length of the fit.
template <typename Target>
struct FitArguments {
    using Array = typename TargetConversion<Target>::Array;

    Float64Array X_array;
    Array targets_array;
    std::optional<Float64Array> weights_array;
    std::optional<Float64Array> validation_X_array;
    std::optional<Array> validation_targets_array;
    FitControls controls;

    FeatureMatrix X() const { return as_feature_matrix(X_array); }
    const Target* targets() const { return targets_array.data(); }

    std::vector<double> weights() const {
        return copy_weights(weights_array ? weights_array->data() : nullptr, X().n_rows);
    }

    std::optional<ValidationSet<Target>> validation() const {
        if (!validation_X_array) return std::nullopt;
        return ValidationSet<Target>{as_feature_matrix(*validation_X_array),
                                     validation_targets_array->data()};
    }
};

template <typename Target>
FitArguments<Target> convert_fit_arguments(
    const AnyFloat64Array& X, const typename TargetConversion<Target>::AnyArray& targets,
    const py::object& sample_weight, const py::object& X_val, const py::object& validation_targets,
    int32_t early_stopping_rounds, double time_limit, const TargetNames& names) {
    using Conversion = TargetConversion<Target>;
    FitArguments<Target> arguments{require_2d_float64(X, "X"),
                                   Conversion::require_1d(targets, names.targets),
                                   std::nullopt, std::nullopt, std::nullopt,
                                   FitControls{early_stopping_rounds, time_limit, FitHooks{}}};
    const FeatureMatrix matrix = arguments.X();
    check_target_rows(matrix.n_rows, arguments.targets_array.shape(0), names);

    if (!sample_weight.is_none()) {
        arguments.weights_array = require_1d_float64(to_float64_array(sample_weight), "sample_weight");
        check_sample_weight_rows(arguments.weights_array->shape(0), matrix.n_rows);
    }

    check_early_stopping_rounds(early_stopping_rounds, !X_val.is_none());
    if (X_val.is_none()) return arguments;  // the validation targets are never looked at

    arguments.validation_X_array = require_2d_float64(to_float64_array(X_val), "X_val");
    check_validation_features(arguments.validation_X_array->shape(1), matrix.n_features);
    check_validation_targets_given(!validation_targets.is_none(), names);
    arguments.validation_targets_array =
        Conversion::require_1d(Conversion::convert(validation_targets), names.validation_targets);
    check_validation_target_rows(arguments.validation_X_array->shape(0),
                                 arguments.validation_targets_array->shape(0), names);
    return arguments;
}

}  // namespace pexil::bindings
