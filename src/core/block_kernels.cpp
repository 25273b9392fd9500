#include "core/block_kernels.h"

#include <cstring>
#include <stdexcept>

#include "core/tree_model.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pexil {

namespace {

void project_scalar(const double* coef, int32_t terms, const double* columns, double* out) {
    for (int32_t r = 0; r < kBlockRows; ++r) {
        double score = 0.0;
        for (int32_t j = 0; j < terms; ++j) score = score + coef[j] * columns[j * kBlockRows + r];
        out[r] = score;
    }
}

static_assert(kBlockRows == 64, "a block's decisions are the bits of one 64-bit word");

uint64_t decide_scalar(const double* column, double bias) {
    uint64_t left = 0;
    for (int32_t r = 0; r < kBlockRows; ++r) {
        if (goes_left_of(column[r], bias)) left |= uint64_t{1} << r;
    }
    return left;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PEXIL_X86_VECTORS 1

// Element-wise vector arithmetic of the compiler: each lane is one IEEE
// multiply and one IEEE add, exactly the scalar loop's operations (the build
// forbids contracting them into a fused multiply-add).
typedef double Lanes2 __attribute__((vector_size(16)));
typedef double Lanes4 __attribute__((vector_size(32)));
typedef double Lanes8 __attribute__((vector_size(64)));

// Eight vectors of sums in flight hide the latency of the additions.
constexpr int32_t kVectorsInFlight = 8;

template <typename Lanes>
__attribute__((always_inline)) inline void project_lanes(const double* coef, int32_t terms,
                                                         const double* columns, double* out) {
    constexpr int32_t kLanes = sizeof(Lanes) / sizeof(double);
    constexpr int32_t kRowsPerPass = kLanes * kVectorsInFlight;
    static_assert(kBlockRows % kRowsPerPass == 0);
    for (int32_t first = 0; first < kBlockRows; first += kRowsPerPass) {
        Lanes sums[kVectorsInFlight];
        for (Lanes& sum : sums) sum = Lanes{};  // +0.0 in every lane
        for (int32_t j = 0; j < terms; ++j) {
            // A scalar operand stands for itself in every lane.
            const double c = coef[j];
            const double* column = columns + j * kBlockRows + first;
            for (int32_t v = 0; v < kVectorsInFlight; ++v) {
                Lanes x;
                std::memcpy(&x, column + v * kLanes, sizeof x);
                sums[v] = sums[v] + c * x;
            }
        }
        std::memcpy(out + first, sums, sizeof sums);
    }
}

void project_sse2(const double* coef, int32_t terms, const double* columns, double* out) {
    project_lanes<Lanes2>(coef, terms, columns, out);
}

__attribute__((target("avx2"))) void project_avx2(const double* coef, int32_t terms,
                                                  const double* columns, double* out) {
    project_lanes<Lanes4>(coef, terms, columns, out);
}

__attribute__((target("avx512f"))) void project_avx512(const double* coef, int32_t terms,
                                                       const double* columns, double* out) {
    project_lanes<Lanes8>(coef, terms, columns, out);
}

// The decisions: one IEEE add per lane, then an ordered <= 0 (false for NaN).
uint64_t decide_sse2(const double* column, double bias) {
    const __m128d b = _mm_set1_pd(bias);
    const __m128d zero = _mm_setzero_pd();
    uint64_t left = 0;
    for (int32_t r = 0; r < kBlockRows; r += 2) {
        const __m128d sum = _mm_add_pd(_mm_loadu_pd(column + r), b);
        left |= static_cast<uint64_t>(_mm_movemask_pd(_mm_cmple_pd(sum, zero))) << r;
    }
    return left;
}

__attribute__((target("avx2"))) uint64_t decide_avx2(const double* column, double bias) {
    const __m256d b = _mm256_set1_pd(bias);
    const __m256d zero = _mm256_setzero_pd();
    uint64_t left = 0;
    for (int32_t r = 0; r < kBlockRows; r += 4) {
        const __m256d sum = _mm256_add_pd(_mm256_loadu_pd(column + r), b);
        left |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(sum, zero, _CMP_LE_OQ))) << r;
    }
    return left;
}

__attribute__((target("avx512f"))) uint64_t decide_avx512(const double* column, double bias) {
    const __m512d b = _mm512_set1_pd(bias);
    const __m512d zero = _mm512_setzero_pd();
    uint64_t left = 0;
    for (int32_t r = 0; r < kBlockRows; r += 8) {
        const __m512d sum = _mm512_add_pd(_mm512_loadu_pd(column + r), b);
        left |= static_cast<uint64_t>(_mm512_cmp_pd_mask(sum, zero, _CMP_LE_OQ)) << r;
    }
    return left;
}

bool runs(VectorWidth width) {
    switch (width) {
        case VectorWidth::scalar:
        case VectorWidth::sse2:
            return true;
        case VectorWidth::avx2:
            return __builtin_cpu_supports("avx2");
        case VectorWidth::avx512:
            return __builtin_cpu_supports("avx512f");
    }
    return false;
}
#else
bool runs(VectorWidth width) { return width == VectorWidth::scalar; }
#endif

}  // namespace

int32_t lane_count(VectorWidth width) {
    switch (width) {
        case VectorWidth::scalar:
            return 1;
        case VectorWidth::sse2:
            return 2;
        case VectorWidth::avx2:
            return 4;
        case VectorWidth::avx512:
            return 8;
    }
    return 1;
}

std::vector<VectorWidth> supported_widths() {
    std::vector<VectorWidth> widths;
    for (VectorWidth width : {VectorWidth::scalar, VectorWidth::sse2, VectorWidth::avx2,
                              VectorWidth::avx512}) {
        if (runs(width)) widths.push_back(width);
    }
    return widths;
}

VectorWidth widest_supported_width() {
    static const VectorWidth widest = supported_widths().back();
    return widest;
}

BlockDecider block_decider(VectorWidth width) {
    if (!runs(width)) throw std::invalid_argument("vector width not supported by this processor");
    switch (width) {
        case VectorWidth::scalar:
            return decide_scalar;
#ifdef PEXIL_X86_VECTORS
        case VectorWidth::sse2:
            return decide_sse2;
        case VectorWidth::avx2:
            return decide_avx2;
        case VectorWidth::avx512:
            return decide_avx512;
#endif
        default:
            break;
    }
    return decide_scalar;
}

BlockProjector block_projector(VectorWidth width) {
    if (!runs(width)) throw std::invalid_argument("vector width not supported by this processor");
    switch (width) {
        case VectorWidth::scalar:
            return project_scalar;
#ifdef PEXIL_X86_VECTORS
        case VectorWidth::sse2:
            return project_sse2;
        case VectorWidth::avx2:
            return project_avx2;
        case VectorWidth::avx512:
            return project_avx512;
#endif
        default:
            break;
    }
    return project_scalar;
}

}  // namespace pexil
