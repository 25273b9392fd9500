#pragma once
// The two boosting drivers: least squares, or the loss LossOptions names,
// for the regressor; for the
// classifier, logistic boosting up to two classes and softmax boosting with
// one tree per class per round for more.

#include <cstdint>
#include <optional>
#include <vector>

#include "boosting/fit_inputs.h"
#include "boosting/loss_options.h"
#include "core/feature_matrix.h"
#include "core/hyper_params.h"
#include "core/tree_model.h"

namespace pexil {

RegressorModel boost_regressor(const FeatureMatrix& X, const double* y,
                               const std::vector<double>& weights,
                               const std::optional<ValidationSet<double>>& validation,
                               const FitControls& controls, const HyperParams& params);

// The regressor fitted to the loss options name, after their checks and
// those of the targets (check_loss_options, check_regression_targets);
// squared_error gives the model of the form above, bit for bit.
RegressorModel boost_regressor(const FeatureMatrix& X, const double* y,
                               const std::vector<double>& weights,
                               const std::optional<ValidationSet<double>>& validation,
                               const FitControls& controls, const HyperParams& params,
                               const LossOptions& options);

// y_idx holds class indices in [0, n_classes); validation indices may be
// negative (a class unseen in training) but must stay below n_classes.
ClassifierModel boost_classifier(const FeatureMatrix& X, const int64_t* y_idx,
                                 const std::vector<double>& weights, int32_t n_classes,
                                 const std::optional<ValidationSet<int64_t>>& validation,
                                 const FitControls& controls, const HyperParams& params);

}  // namespace pexil
