#pragma once
// Every check of the core's two fit methods, in the order they run; the
// first that fails is the one reported. (The estimators in python/pexil make
// their own checks first, before they call the core.)
//
// In the binding (convert_fit_arguments in bindings/fit_arguments.h), each
// argument converted just before the first check that needs it:
//   1. X: a 2-D array of at most int32 rows and columns  (bindings/array_args)
//   2. y / y_idx: a 1-D array                             (bindings/array_args)
//   3. check_target_rows
//   4. sample_weight, when given: a 1-D array, then check_sample_weight_rows
//   5. check_early_stopping_rounds
//   6. X_val, when given: a 2-D array, then check_validation_features
//   7. check_validation_targets_given, y_val / y_val_idx a 1-D array, then
//      check_validation_target_rows
// In the classifier binding, once the arguments are converted:
//   8. class_count
// In the drivers (boosting/booster.cpp), before any work:
//   9. check_validation_labels (classifier, non-empty validation set only)
//  10. check_tree_count

#include <cstdint>

#include "boosting/fit_inputs.h"

namespace pexil {

// The argument names that differ between the two cores.
struct TargetNames {
    const char* targets;             // "y" or "y_idx"
    const char* validation_targets;  // "y_val" or "y_val_idx"
};

inline constexpr TargetNames kRegressionTargets{"y", "y_val"};
inline constexpr TargetNames kClassificationTargets{"y_idx", "y_val_idx"};

// 3 - 7: the binding's checks between conversions.
void check_target_rows(int64_t x_rows, int64_t target_rows, const TargetNames& names);
void check_sample_weight_rows(int64_t weight_rows, int64_t x_rows);
void check_early_stopping_rounds(int32_t early_stopping_rounds, bool has_validation);
void check_validation_features(int64_t validation_features, int64_t features);
void check_validation_targets_given(bool given, const TargetNames& names);
void check_validation_target_rows(int64_t validation_rows, int64_t target_rows,
                                  const TargetNames& names);

// 8. A class count above the number of training rows is allowed up to this
// many classes, so that tiny fits with sparse class indices keep working.
inline constexpr int64_t kClassCountAllowance = 1024;

// K = max(0, 1 + largest index); refuses negative training indices, indices
// that would make K overflow int32, and K above both n and
// kClassCountAllowance (memory must stay bounded by the input).
int32_t class_count(const int64_t* y_idx, int32_t n);

// 9. Validation class indices must be below n_classes, and at least one row
// must have a class seen in training (index >= 0).
void check_validation_labels(const ValidationSet<int64_t>& validation, int32_t n_classes);

// 10. Refuses a tree count (n_estimators x trees_per_round, formed in 64
// bits) that is negative or beyond int32 with std::length_error.
void check_tree_count(int32_t n_estimators, int32_t trees_per_round);

}  // namespace pexil
