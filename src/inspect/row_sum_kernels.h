#pragma once
// The kernel of the node statistics' sums (cover_and_gain.h): rows added,
// feature by feature, to the sums of the nodes they reach. Each feature's
// sum is its own: the vector forms add a row's features a register at a
// time, every lane the scalar form's one multiplication and one addition,
// so every width gives the same bits. Chosen once per pass, by
// default_vector_width() (which tests can force).

#include <cstddef>
#include <cstdint>

#include "kernels/vector_width.h"

namespace pexil {

// For k = 0 .. count - 1 in order, the row r = order[k] (row-major rows
// of n_features doubles) added to one node's sums: over every feature j,
// sums[j] += weights[r] * rows[r * n_features + j] (the row's value itself
// when weights is null). With present (not null), a NaN value adds +0.0 to
// its sum and the others add weights[r] (or 1.0) to present[j]: sums that
// start at +0.0 never become -0.0, so that +0.0 leaves them as skipping the
// value would. The sums stay in registers while the rows go by, a few
// registers of features at a time.
using RowAdder = void (*)(const double* rows, size_t n_features, const int32_t* order, int32_t count,
                          const double* weights, double* sums, double* present);

struct RowSumKernels {
    VectorWidth width = VectorWidth::scalar;
    RowAdder add_rows = nullptr;
};

// The kernels of a width; the width must be in supported_widths().
const RowSumKernels& row_sum_kernels(VectorWidth width);

}  // namespace pexil
