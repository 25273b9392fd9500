/*
 * Declares the entry point that fits a regression model from features, targets and row weights.
 */
#pragma once
// Least-squares gradient boosting.

#include <optional>
#include <vector>

#include "boosting/fit_inputs.h"
#include "core/feature_matrix.h"
#include "core/hyper_params.h"
#include "core/tree_model.h"

namespace pexil {

// Both y and weights need one entry per row of X.
RegressorModel boost_regressor(const FeatureMatrix& X, const double* y,
                               const std::vector<double>& weights,
                               const std::optional<ValidationSet<double>>& validation,
                               const FitControls& controls, const HyperParams& params);

}  // namespace pexil
