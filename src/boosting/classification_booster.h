#pragma once
// Logistic gradient boosting for up to two classes, softmax boosting with one
// tree per class per round for more.

#include <cstdint>
#include <optional>
#include <vector>

#include "boosting/fit_inputs.h"
#include "core/feature_matrix.h"
#include "core/hyper_params.h"
#include "core/tree_model.h"

namespace pexil {

// y_idx holds class indices in [0, n_classes); validation indices may be
// negative (a class unseen in training) but must stay below n_classes.
ClassifierModel boost_classifier(const FeatureMatrix& X, const int64_t* y_idx,
                                 const std::vector<double>& weights, int32_t n_classes,
                                 const std::optional<ValidationSet<int64_t>>& validation,
                                 const FitControls& controls, const HyperParams& params);

}  // namespace pexil
