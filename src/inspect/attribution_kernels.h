#pragma once
// The path attribution's passes (contributions.h) over a dense split, whose
// terms read consecutive features into consecutive input columns, each
// term's weight |scale_k (x_k - offset_k)|: the weights of one term added
// to the totals of many rows side by side (the rows' values of the feature
// consecutive), and one row's shares of the step added to its columns. Every
// lane does the scalar form's operations; wider vector instructions are
// chosen at run time (default_vector_width(), which tests can force) and
// give the same bits.

#include <cstddef>

#include "kernels/vector_width.h"

namespace pexil {

// A split's totals for the rows of a node: for every term k < n_terms in
// order, then every row r < count, total[r] += |scale[k] * (x[k *
// feature_stride + r] - offset[k])| (x: the rows' values of the split's
// first feature, consecutive, each next feature feature_stride further; the
// magnitude's sign bit cleared, as fabs does).
using AddDeviationTotals = void (*)(const double* x, size_t feature_stride, const double* scale,
                                    const double* offset, size_t n_terms, size_t count, double* total);

// Each row's shares of its step: for every i < count, with x the row
// rows[i] of rows (row_stride doubles apart, from the split's first
// feature) and into its values (value_stride apart, from the split's first
// column), for every k < n_terms: into[k] += |scale[k] * (x[k] -
// offset[k])| * part[i].
using AddDeviationShares = void (*)(const double* rows, size_t row_stride, double* values, size_t value_stride,
                                    const int32_t* rows_taken, const double* part, size_t count,
                                    const double* scale, const double* offset, size_t n_terms);

// The attribution kernels of one width.
struct AttributionKernels {
    AddDeviationTotals add_deviation_totals = nullptr;
    AddDeviationShares add_deviation_shares = nullptr;
};

// The kernels of a width; the width must be in supported_widths().
const AttributionKernels& attribution_kernels(VectorWidth width);

}  // namespace pexil
