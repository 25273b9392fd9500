#pragma once
// What the entry checks hand to a boosting driver.

#include <cstdint>
#include <optional>

#include "core/feature_matrix.h"

namespace pexil {

// Validation rows with their targets: float64 values for regression, int64
// class indices for classification (negative: a class not seen in training).
template <typename Target>
struct ValidationSet {
    FeatureMatrix features;
    const Target* targets = nullptr;

    // An empty validation set passes the checks but disables validation.
    bool active() const { return features.n_rows > 0; }
};

// Settings of one fit call, passed through to the drivers unchanged.
struct FitControls {
    int32_t early_stopping_rounds = 0;
    double time_limit = 0.0;
};

}  // namespace pexil
