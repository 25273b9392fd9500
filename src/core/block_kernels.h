#pragma once
// The two kernels of block evaluation, one row of a block per vector lane:
// the projection of the block onto a coefficient vector, and the split
// decision of every row at a node. Each lane computes exactly what the scalar
// loop computes: 0.0 + c[0] * x[0], then + c[1] * x[1], and so on in feature
// order, every product and sum rounded on its own (no fused multiply-add, no
// reassociation); a decision is projection + bias <= 0, false for NaN. Wider
// vector instructions are chosen at run time, and the results are the same
// bits on every processor.

#include <cstdint>
#include <vector>

namespace pexil {

// Rows per block; a multiple of every lane count below.
inline constexpr int32_t kBlockRows = 64;

enum class VectorWidth {
    scalar,  // one row at a time: the reference
    sse2,    // 2 lanes, every x86-64 processor
    avx2,    // 4 lanes
    avx512,  // 8 lanes
};

// Doubles per vector register of the width (1 for scalar).
int32_t lane_count(VectorWidth width);

// The widths this processor can run, scalar first.
std::vector<VectorWidth> supported_widths();

// The widest width this processor can run.
VectorWidth widest_supported_width();

// out[r] = sum over j < terms of coef[j] * columns[j * kBlockRows + r], for
// every r < kBlockRows: the block's rows stored feature by feature
// (columns[j * kBlockRows + r] is feature j of row r).
using BlockProjector = void (*)(const double* coef, int32_t terms, const double* columns,
                                double* out);

// Bit r (r < kBlockRows) set when column[r] + bias <= 0: row r goes left.
using BlockDecider = uint64_t (*)(const double* column, double bias);

// The kernels of a width; the width must be in supported_widths().
BlockProjector block_projector(VectorWidth width);
BlockDecider block_decider(VectorWidth width);

}  // namespace pexil
