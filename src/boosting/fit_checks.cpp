#include "boosting/fit_checks.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace pexil {

void check_target_rows(int64_t x_rows, int64_t target_rows, const TargetNames& names) {
    if (x_rows != target_rows) {
        throw std::invalid_argument(std::string("X and ") + names.targets +
                                    " must have the same number of rows");
    }
}

void check_sample_weight_rows(int64_t weight_rows, int64_t x_rows) {
    if (weight_rows != x_rows) throw std::invalid_argument("sample_weight length must match X rows");
}

void check_early_stopping_rounds(int32_t early_stopping_rounds, bool has_validation) {
    if (early_stopping_rounds < 0) {
        throw std::invalid_argument("early_stopping_rounds must be non-negative");
    }
    // The same words for both cores.
    if (!has_validation && early_stopping_rounds != 0) {
        throw std::invalid_argument("early_stopping_rounds requires X_val and y_val");
    }
}

void check_validation_features(int64_t validation_features, int64_t features) {
    if (validation_features != features) {
        throw std::invalid_argument("X_val has incorrect number of features");
    }
}

void check_validation_targets_given(bool given, const TargetNames& names) {
    if (!given) throw std::invalid_argument(std::string("X_val requires ") + names.validation_targets);
}

void check_validation_target_rows(int64_t validation_rows, int64_t target_rows,
                                  const TargetNames& names) {
    if (validation_rows != target_rows) {
        throw std::invalid_argument(std::string("X_val and ") + names.validation_targets +
                                    " must have the same number of rows");
    }
}

std::vector<double> copy_weights(const double* sample_weight, int32_t n) {
    if (sample_weight == nullptr) return std::vector<double>(static_cast<size_t>(n), 1.0);
    return std::vector<double>(sample_weight, sample_weight + n);
}

int32_t class_count(const int64_t* y_idx, int32_t n) {
    int64_t largest = -1;
    for (int32_t i = 0; i < n; ++i) {
        if (y_idx[i] < 0) throw std::invalid_argument("y_idx must not contain negative class indices");
        if (y_idx[i] > largest) largest = y_idx[i];
    }
    if (largest >= std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument("y_idx class indices must be less than 2147483647");
    }
    const int64_t classes = largest + 1;
    // Everything the fit allocates grows with K: sparse indices such as
    // {0, 10^7} would build a ten-million-class model from two rows.
    if (classes > n && classes > kClassCountAllowance) {
        throw std::invalid_argument(
            "y_idx implies " + std::to_string(classes) + " classes (1 + the largest index), more than both the " +
            std::to_string(n) + " training rows and " + std::to_string(kClassCountAllowance) +
            "; map the labels to consecutive indices 0, 1, ...");
    }
    return static_cast<int32_t>(classes);
}

}  // namespace pexil
