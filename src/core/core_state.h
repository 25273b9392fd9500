#pragma once
// What each core owns: its hyperparameters, its flags and its model record.
// Plain values, copied deeply.

#include <cstdint>

#include "core/hyper_params.h"
#include "core/tree_model.h"

namespace pexil {

struct PexilClassifierCore {
    HyperParams params;
    bool fitted = false;
    int32_t n_features_in = 0;
    int32_t n_classes = 0;
    ClassifierModel model;
};

struct PexilRegressorCore {
    HyperParams params;
    bool fitted = false;
    int32_t n_features_in = 0;
    RegressorModel model;
};

}  // namespace pexil
