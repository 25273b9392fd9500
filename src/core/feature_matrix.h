#pragma once
// A read-only view of a row-major float64 matrix, valid for one call.

#include <cstdint>

namespace pexil {

struct FeatureMatrix {
    const double* data = nullptr;
    int32_t n_rows = 0;
    // Also the row stride: rows follow each other with no gap.
    int32_t n_features = 0;

    const double* row(int32_t i) const {
        return data + static_cast<int64_t>(i) * n_features;
    }
};

}  // namespace pexil
