/*
 * Turns invalid fit arguments into exceptions whose messages name the offending argument. The
 * functions keep no state and return silently when the input passes, except class_count, which
 * also derives the number of classes that later checks and the fit depend on.
 */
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
    // The sign is tested first, so -1 without validation data is reported as negative, not as
    // lacking X_val. Zero passes either way.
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

int32_t class_count(const int64_t* y_idx, int32_t n) {
    // Starting at -1 makes an empty target array yield 0 classes; labels {0, 2} yield 3, counting
    // the unused index 1.
    int64_t largest = -1;
    for (int32_t i = 0; i < n; ++i) {
        if (y_idx[i] < 0) throw std::invalid_argument("y_idx must not contain negative class indices");
        if (y_idx[i] > largest) largest = y_idx[i];
    }
    // The maximum itself is refused because the count is one more than the index: 2147483646 still
    // gives a count that fits int32.
    if (largest >= std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument("y_idx class indices must be less than 2147483647");
    }
    const int64_t classes = largest + 1;
    // Everything the fit allocates grows with K: sparse indices such as
    // {0, 10^7} would build a ten-million-class model from two rows.
    if (classes > n && classes > kClassCountAllowance) {
        // Both limits must be exceeded. With 2 rows, largest index 1023 gives 1024 classes and
        // passes, while 1024 gives 1025 and is refused; 2000 rows may have 2000 classes.
        throw std::invalid_argument(
            "y_idx implies " + std::to_string(classes) + " classes (1 + the largest index), more than both the " +
            std::to_string(n) + " training rows and " + std::to_string(kClassCountAllowance) +
            "; map the labels to consecutive indices 0, 1, ...");
    }
    return static_cast<int32_t>(classes);
}

// A set with only negative labels would leave the validation loss averaging over zero rows.
void check_validation_labels(const ValidationSet<int64_t>& validation, int32_t n_classes) {
    bool any_seen_class = false;
    for (int32_t j = 0; j < validation.features.n_rows; ++j) {
        const int64_t label = validation.targets[j];
        if (label >= n_classes) {
            throw std::invalid_argument("validation labels must be less than the number of classes");
        }
        if (label >= 0) any_seen_class = true;
    }
    if (!any_seen_class) {
        throw std::invalid_argument("validation set has no rows with a class seen in training");
    }
}

void check_tree_count(int32_t n_estimators, int32_t trees_per_round) {
    // Widening before the multiplication matters: 1,000,000 rounds of 3,000 trees make
    // 3,000,000,000, which int32 cannot hold. Zero rounds pass.
    const int64_t total = static_cast<int64_t>(n_estimators) * trees_per_round;
    if (total < 0) throw std::length_error("n_estimators must be non-negative");
    if (total > std::numeric_limits<int32_t>::max()) {
        throw std::length_error("n_estimators times the number of classes exceeds 2147483647 trees");
    }
}

}  // namespace pexil
