#include "learner/gain_kernels.h"

#include <cstring>

#include "common/numeric_constants.h"

namespace pexil {

namespace {

double cut_gain(double la, double lb, const GainTerms& terms) {
    const double right_a = terms.total_a - la;
    // Right, then left, then minus the parent; the right denominator holds
    // the floor twice (once inside parent_curvature), the left one once.
    const double right_term = (right_a * right_a) / ((terms.parent_curvature - lb) + kGainDenominatorFloor);
    const double left_term = (la * la) / ((lb + terms.reg_lambda) + kGainDenominatorFloor);
    return (right_term + left_term) - terms.parent_term;
}

void gains_scalar(const double* left_a, const double* left_b, const GainTerms& terms, double* gain) {
    for (int32_t i = 0; i < kGainBlock; ++i) gain[i] = cut_gain(left_a[i], left_b[i], terms);
}

#ifdef PEXIL_X86_VECTORS

template <typename Lanes>
__attribute__((always_inline)) inline void gains_lanes(const double* left_a, const double* left_b,
                                                       const GainTerms& terms, double* gain) {
    constexpr int32_t kLanes = sizeof(Lanes) / sizeof(double);
    static_assert(kGainBlock % kLanes == 0);
    // A scalar operand stands for itself in every lane.
    const double total_a = terms.total_a;
    const double parent_curvature = terms.parent_curvature;
    const double parent_term = terms.parent_term;
    const double reg_lambda = terms.reg_lambda;
    for (int32_t i = 0; i < kGainBlock; i += kLanes) {
        Lanes la, lb;
        std::memcpy(&la, left_a + i, sizeof la);
        std::memcpy(&lb, left_b + i, sizeof lb);
        const Lanes right_a = total_a - la;
        const Lanes right_term = (right_a * right_a) / ((parent_curvature - lb) + kGainDenominatorFloor);
        const Lanes left_term = (la * la) / ((lb + reg_lambda) + kGainDenominatorFloor);
        const Lanes result = (right_term + left_term) - parent_term;
        std::memcpy(gain + i, &result, sizeof result);
    }
}

void gains_sse2(const double* left_a, const double* left_b, const GainTerms& terms, double* gain) {
    gains_lanes<Lanes2>(left_a, left_b, terms, gain);
}

__attribute__((target("avx2"))) void gains_avx2(const double* left_a, const double* left_b,
                                                const GainTerms& terms, double* gain) {
    gains_lanes<Lanes4>(left_a, left_b, terms, gain);
}

__attribute__((target("avx512f"))) void gains_avx512(const double* left_a, const double* left_b,
                                                     const GainTerms& terms, double* gain) {
    gains_lanes<Lanes8>(left_a, left_b, terms, gain);
}
#endif

}  // namespace

GainBlock gain_block(VectorWidth width) {
#ifdef PEXIL_X86_VECTORS
    return kernel_for(width, gains_scalar, gains_sse2, gains_avx2, gains_avx512);
#else
    return kernel_for(width, gains_scalar);
#endif
}

}  // namespace pexil
