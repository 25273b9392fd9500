#pragma once
// The entry checks of both fit methods. The binding converts one argument at
// a time and calls these in between, so that the first failing check of the
// fixed order is the one reported.

#include <cstdint>
#include <vector>

namespace pexil {

// The argument names that differ between the two cores.
struct TargetNames {
    const char* targets;             // "y" or "y_idx"
    const char* validation_targets;  // "y_val" or "y_val_idx"
};

inline constexpr TargetNames kRegressionTargets{"y", "y_val"};
inline constexpr TargetNames kClassificationTargets{"y_idx", "y_val_idx"};

void check_target_rows(int64_t x_rows, int64_t target_rows, const TargetNames& names);
void check_sample_weight_rows(int64_t weight_rows, int64_t x_rows);
void check_early_stopping_rounds(int32_t early_stopping_rounds, bool has_validation);
void check_validation_features(int64_t validation_features, int64_t features);
void check_validation_targets_given(bool given, const TargetNames& names);
void check_validation_target_rows(int64_t validation_rows, int64_t target_rows,
                                  const TargetNames& names);

// The fit's private weights: a copy of the caller's, or all 1.0 when absent.
std::vector<double> copy_weights(const double* sample_weight, int32_t n);

// A class count above the number of training rows is allowed up to this
// many classes, so that tiny fits with sparse class indices keep working.
inline constexpr int64_t kClassCountAllowance = 1024;

// K = max(0, 1 + largest index); refuses negative training indices, indices
// that would make K overflow int32, and K above both n and
// kClassCountAllowance (memory must stay bounded by the input).
int32_t class_count(const int64_t* y_idx, int32_t n);

}  // namespace pexil
