#include "inspect/row_sum_kernels.h"

#include <array>
#include <cstring>

#include "kernels/lanes.h"

namespace pexil {

namespace {

// Features [first, n_features): a scalar sum each, down the rows in order.
void add_features_scalar(const double* rows, size_t n_features, const int32_t* order, int32_t count,
                         const double* weights, double* sums, double* present, size_t first) {
    for (size_t j = first; j < n_features; ++j) {
        double sum = sums[j];
        double present_weight = present == nullptr ? 0.0 : present[j];
        for (int32_t k = 0; k < count; ++k) {
            const size_t row = static_cast<size_t>(order[k]);
            const double value = rows[row * n_features + j];
            const double weight = weights == nullptr ? 1.0 : weights[row];
            if (present == nullptr) {
                sum += weights == nullptr ? value : weight * value;
                continue;
            }
            const bool has_value = value == value;
            sum += has_value ? weight * value : 0.0;
            present_weight += has_value ? weight : 0.0;
        }
        sums[j] = sum;
        if (present != nullptr) present[j] = present_weight;
    }
}

void add_rows_scalar(const double* rows, size_t n_features, const int32_t* order, int32_t count,
                     const double* weights, double* sums, double* present) {
    add_features_scalar(rows, n_features, order, count, weights, sums, present, 0);
}

#ifdef PEXIL_X86_VECTORS

// Features [first, first + kRegisters * lanes) of the rows added to their
// sums, which stay in kRegisters registers of Lanes meanwhile. The
// comparison x == x is all ones in a lane that holds a number, so that the
// masked values are the scalar form's, and +0.0 where it holds NaN.
template <typename Lanes, int kRegisters>
__attribute__((always_inline)) inline void add_feature_run(const double* rows, size_t n_features,
                                                           const int32_t* order, int32_t count,
                                                           const double* weights, double* sums,
                                                           double* present, size_t first) {
    constexpr size_t kLanes = sizeof(Lanes) / sizeof(double);
    using Mask = decltype(Lanes{} == Lanes{});
    Lanes sum[kRegisters];
    Lanes present_weight[kRegisters] = {};
    std::memcpy(sum, sums + first, sizeof sum);
    if (present != nullptr) std::memcpy(present_weight, present + first, sizeof present_weight);
    for (int32_t k = 0; k < count; ++k) {
        const size_t row = static_cast<size_t>(order[k]);
        const double* values = rows + row * n_features + first;
        Lanes weight = {};
        weight += weights == nullptr ? 1.0 : weights[row];
        for (int v = 0; v < kRegisters; ++v) {
            Lanes x;
            std::memcpy(&x, values + static_cast<size_t>(v) * kLanes, sizeof x);
            if (present == nullptr) {
                sum[v] = weights == nullptr ? sum[v] + x : sum[v] + weight * x;
                continue;
            }
            const Mask has_value = x == x;
            sum[v] = sum[v] + (Lanes)((Mask)(weight * x) & has_value);
            present_weight[v] = present_weight[v] + (Lanes)((Mask)weight & has_value);
        }
    }
    std::memcpy(sums + first, sum, sizeof sum);
    if (present != nullptr) std::memcpy(present + first, present_weight, sizeof present_weight);
}

// Four registers of Lanes at a time while they fill, then one, then the
// narrower widths, then the features left one at a time.
template <typename Lanes, typename... Narrower>
__attribute__((always_inline)) inline size_t add_features(const double* rows, size_t n_features,
                                                          const int32_t* order, int32_t count,
                                                          const double* weights, double* sums,
                                                          double* present, size_t first) {
    constexpr size_t kLanes = sizeof(Lanes) / sizeof(double);
    size_t j = first;
    for (; j + 4 * kLanes <= n_features; j += 4 * kLanes) {
        add_feature_run<Lanes, 4>(rows, n_features, order, count, weights, sums, present, j);
    }
    for (; j + kLanes <= n_features; j += kLanes) {
        add_feature_run<Lanes, 1>(rows, n_features, order, count, weights, sums, present, j);
    }
    if constexpr (sizeof...(Narrower) > 0) {
        return add_features<Narrower...>(rows, n_features, order, count, weights, sums, present, j);
    }
    return j;
}

template <typename... Widths>
__attribute__((always_inline)) inline void add_rows_lanes(const double* rows, size_t n_features,
                                                          const int32_t* order, int32_t count,
                                                          const double* weights, double* sums,
                                                          double* present) {
    const size_t j = add_features<Widths...>(rows, n_features, order, count, weights, sums, present, 0);
    add_features_scalar(rows, n_features, order, count, weights, sums, present, j);
}

void add_rows_sse2(const double* rows, size_t n_features, const int32_t* order, int32_t count,
                   const double* weights, double* sums, double* present) {
    add_rows_lanes<Lanes2>(rows, n_features, order, count, weights, sums, present);
}

__attribute__((target("avx2"))) void add_rows_avx2(const double* rows, size_t n_features, const int32_t* order,
                                                   int32_t count, const double* weights, double* sums,
                                                   double* present) {
    add_rows_lanes<Lanes4, Lanes2>(rows, n_features, order, count, weights, sums, present);
}

__attribute__((target("avx512f"))) void add_rows_avx512(const double* rows, size_t n_features,
                                                        const int32_t* order, int32_t count,
                                                        const double* weights, double* sums, double* present) {
    add_rows_lanes<Lanes8, Lanes4, Lanes2>(rows, n_features, order, count, weights, sums, present);
}

#endif

}  // namespace

const RowSumKernels& row_sum_kernels(VectorWidth width) {
#ifdef PEXIL_X86_VECTORS
    static const std::array<RowSumKernels, kVectorWidthCount> kByWidth = {{
        {VectorWidth::scalar, add_rows_scalar},
        {VectorWidth::sse2, add_rows_sse2},
        {VectorWidth::avx2, add_rows_avx2},
        {VectorWidth::avx512, add_rows_avx512},
    }};
#else
    static const RowSumKernels kScalar = {VectorWidth::scalar, add_rows_scalar};
    static const std::array<RowSumKernels, kVectorWidthCount> kByWidth = {kScalar, kScalar, kScalar, kScalar};
#endif
    return forms_for(width, kByWidth);
}

}  // namespace pexil
