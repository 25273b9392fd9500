#pragma once
// Members that both core classes bind the same way.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "core/hyper_params.h"
#include "core/model_size.h"

namespace pexil::bindings {

namespace py = pybind11;

inline constexpr HyperParams kDefaults{};

template <typename Core>
void bind_constructor(py::class_<Core>& cls) {
    cls.def(py::init([](int32_t n_estimators, double learning_rate, int32_t max_depth,
                        int32_t min_samples_leaf, int32_t min_samples_split, double subsample,
                        const std::string& split_mode, double reg_lambda, int32_t random_state) {
                auto core = std::make_unique<Core>();
                core->params = make_hyper_params(n_estimators, learning_rate, max_depth,
                                                 min_samples_leaf, min_samples_split, subsample,
                                                 split_mode, reg_lambda, random_state);
                return core;
            }),
            // The defaults are HyperParams' own.
            py::arg("n_estimators") = kDefaults.n_estimators,
            py::arg("learning_rate") = kDefaults.learning_rate,
            py::arg("max_depth") = kDefaults.max_depth,
            py::arg("min_samples_leaf") = kDefaults.min_samples_leaf,
            py::arg("min_samples_split") = kDefaults.min_samples_split,
            py::arg("subsample") = kDefaults.subsample,
            py::arg("split_mode") = split_mode_name(static_cast<int32_t>(kDefaults.split_mode)),
            py::arg("reg_lambda") = kDefaults.reg_lambda,
            py::arg("random_state") = kDefaults.random_state);
}

template <typename Core>
void bind_history_properties(py::class_<Core>& cls) {
    // A fresh list on every read: callers may change it without touching the core.
    cls.def_property_readonly("validation_loss",
                              [](const Core& core) { return core.model.val_losses; });
    cls.def_property_readonly("best_iteration",
                              [](const Core& core) { return core.model.best_iteration; });
}

template <typename Core>
void bind_state_properties(py::class_<Core>& cls) {
    cls.def_property_readonly("fitted", [](const Core& core) { return core.fitted; });
    cls.def_property_readonly("n_features_in",
                              [](const Core& core) { return core.n_features_in; });
}

template <typename Core>
void bind_model_size(py::class_<Core>& cls) {
    cls.def("model_size_bytes", [](const Core& core) { return model_size_bytes(core); });
}

}  // namespace pexil::bindings
