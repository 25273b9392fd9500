#include "inspect/attribution_kernels.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/lanes.h"

namespace pexil {

namespace {

// The scalar forms, the reference.
void add_weights_scalar(const double* x, double scale, double offset, size_t n, double* total) {
    for (size_t r = 0; r < n; ++r) total[r] += std::fabs(scale * (x[r] - offset));
}

void add_shares_scalar(const double* x, const double* scale, const double* offset, double part, size_t n,
                       double* into) {
    for (size_t k = 0; k < n; ++k) into[k] += std::fabs(scale[k] * (x[k] - offset[k])) * part;
}

// The kernels from a form of one term's weights over the rows and one row's
// shares over the terms.
template <auto add_weights>
void add_deviation_totals_from(const double* x, size_t feature_stride, const double* scale, const double* offset,
                               size_t n_terms, size_t count, double* total) {
    for (size_t k = 0; k < n_terms; ++k) add_weights(x + k * feature_stride, scale[k], offset[k], count, total);
}

template <auto add_shares>
void add_deviation_shares_from(const double* rows, size_t row_stride, double* values, size_t value_stride,
                               const int32_t* rows_taken, const double* part, size_t count, const double* scale,
                               const double* offset, size_t n_terms) {
    for (size_t i = 0; i < count; ++i) {
        const size_t row = static_cast<size_t>(rows_taken[i]);
        add_shares(rows + row * row_stride, scale, offset, part[i], n_terms, values + row * value_stride);
    }
}

#ifdef PEXIL_X86_VECTORS

typedef uint64_t Bits2 __attribute__((vector_size(16)));
typedef uint64_t Bits4 __attribute__((vector_size(32)));
typedef uint64_t Bits8 __attribute__((vector_size(64)));

// The lanes' magnitudes: the sign bit cleared, as fabs does (a comparison
// would keep the sign of -0.0 and of NaN).
template <typename Lanes, typename Bits>
__attribute__((always_inline)) inline void clear_signs(Lanes& value) {
    Bits bits;
    std::memcpy(&bits, &value, sizeof bits);
    bits &= ~(uint64_t{1} << 63);
    std::memcpy(&value, &bits, sizeof value);
}

template <typename Lanes, typename Bits>
__attribute__((always_inline)) inline void add_deviation_weights_lanes(const double* x, double scale, double offset,
                                                                       size_t n, double* total) {
    constexpr size_t kLanes = sizeof(Lanes) / sizeof(double);
    size_t r = 0;
    for (; r + kLanes <= n; r += kLanes) {
        Lanes values, sums;
        std::memcpy(&values, x + r, sizeof values);
        std::memcpy(&sums, total + r, sizeof sums);
        Lanes weights = scale * (values - offset);
        clear_signs<Lanes, Bits>(weights);
        sums += weights;
        std::memcpy(total + r, &sums, sizeof sums);
    }
    // The rest narrower, down to one value at a time.
    if constexpr (kLanes > 2) {
        typedef double Half __attribute__((vector_size(sizeof(Lanes) / 2)));
        typedef uint64_t HalfBits __attribute__((vector_size(sizeof(Lanes) / 2)));
        add_deviation_weights_lanes<Half, HalfBits>(x + r, scale, offset, n - r, total + r);
    } else {
        add_weights_scalar(x + r, scale, offset, n - r, total + r);
    }
}

template <typename Lanes, typename Bits>
__attribute__((always_inline)) inline void add_deviation_shares_lanes(const double* x, const double* scale,
                                                                      const double* offset, double part, size_t n,
                                                                      double* into) {
    constexpr size_t kLanes = sizeof(Lanes) / sizeof(double);
    size_t k = 0;
    for (; k + kLanes <= n; k += kLanes) {
        Lanes values, scales, offsets, sums;
        std::memcpy(&values, x + k, sizeof values);
        std::memcpy(&scales, scale + k, sizeof scales);
        std::memcpy(&offsets, offset + k, sizeof offsets);
        std::memcpy(&sums, into + k, sizeof sums);
        Lanes weights = scales * (values - offsets);
        clear_signs<Lanes, Bits>(weights);
        sums += weights * part;
        std::memcpy(into + k, &sums, sizeof sums);
    }
    if constexpr (kLanes > 2) {
        typedef double Half __attribute__((vector_size(sizeof(Lanes) / 2)));
        typedef uint64_t HalfBits __attribute__((vector_size(sizeof(Lanes) / 2)));
        add_deviation_shares_lanes<Half, HalfBits>(x + k, scale + k, offset + k, part, n - k, into + k);
    } else {
        add_shares_scalar(x + k, scale + k, offset + k, part, n - k, into + k);
    }
}

void add_deviation_totals_sse2(const double* x, size_t feature_stride, const double* scale, const double* offset,
                               size_t n_terms, size_t count, double* total) {
    add_deviation_totals_from<add_deviation_weights_lanes<Lanes2, Bits2>>(x, feature_stride, scale, offset, n_terms,
                                                                          count, total);
}

void add_deviation_shares_sse2(const double* rows, size_t row_stride, double* values, size_t value_stride,
                               const int32_t* rows_taken, const double* part, size_t count, const double* scale,
                               const double* offset, size_t n_terms) {
    add_deviation_shares_from<add_deviation_shares_lanes<Lanes2, Bits2>>(rows, row_stride, values, value_stride,
                                                                         rows_taken, part, count, scale, offset,
                                                                         n_terms);
}

__attribute__((target("avx2"))) void add_deviation_totals_avx2(const double* x, size_t feature_stride,
                                                               const double* scale, const double* offset,
                                                               size_t n_terms, size_t count, double* total) {
    add_deviation_totals_from<add_deviation_weights_lanes<Lanes4, Bits4>>(x, feature_stride, scale, offset, n_terms,
                                                                          count, total);
}

__attribute__((target("avx2"))) void add_deviation_shares_avx2(const double* rows, size_t row_stride,
                                                               double* values, size_t value_stride,
                                                               const int32_t* rows_taken, const double* part,
                                                               size_t count, const double* scale,
                                                               const double* offset, size_t n_terms) {
    add_deviation_shares_from<add_deviation_shares_lanes<Lanes4, Bits4>>(rows, row_stride, values, value_stride,
                                                                         rows_taken, part, count, scale, offset,
                                                                         n_terms);
}

__attribute__((target("avx512f"))) void add_deviation_totals_avx512(const double* x, size_t feature_stride,
                                                                    const double* scale, const double* offset,
                                                                    size_t n_terms, size_t count, double* total) {
    add_deviation_totals_from<add_deviation_weights_lanes<Lanes8, Bits8>>(x, feature_stride, scale, offset, n_terms,
                                                                          count, total);
}

__attribute__((target("avx512f"))) void add_deviation_shares_avx512(const double* rows, size_t row_stride,
                                                                    double* values, size_t value_stride,
                                                                    const int32_t* rows_taken, const double* part,
                                                                    size_t count, const double* scale,
                                                                    const double* offset, size_t n_terms) {
    add_deviation_shares_from<add_deviation_shares_lanes<Lanes8, Bits8>>(rows, row_stride, values, value_stride,
                                                                         rows_taken, part, count, scale, offset,
                                                                         n_terms);
}

#endif

}  // namespace

const AttributionKernels& attribution_kernels(VectorWidth width) {
#ifdef PEXIL_X86_VECTORS
    static const std::array<AttributionKernels, kVectorWidthCount> kByWidth = {{
        {add_deviation_totals_from<add_weights_scalar>, add_deviation_shares_from<add_shares_scalar>},
        {add_deviation_totals_sse2, add_deviation_shares_sse2},
        {add_deviation_totals_avx2, add_deviation_shares_avx2},
        {add_deviation_totals_avx512, add_deviation_shares_avx512},
    }};
#else
    static const AttributionKernels kScalar = {add_deviation_totals_from<add_weights_scalar>,
                                               add_deviation_shares_from<add_shares_scalar>};
    static const std::array<AttributionKernels, kVectorWidthCount> kByWidth = {kScalar, kScalar, kScalar, kScalar};
#endif
    return forms_for(width, kByWidth);
}

}  // namespace pexil
