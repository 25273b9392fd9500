#pragma once
// The kernels of block evaluation, one row of a block per vector lane: the
// projection of the block onto a coefficient vector, the split decision of
// every row at a node, both at once for rows standing at different nodes of
// one tree level (and with the values of the leaves they lead to), and the
// leaves' values added to the rows' scores. Each lane computes exactly what
// the scalar loop computes: 0.0 + c[0] * x[0], then + c[1] * x[1], and so on
// in feature order, every product and sum rounded on its own (no fused
// multiply-add, no reassociation); a decision is projection + bias <= 0, false for NaN. Wider
// vector instructions are chosen at run time, and the results are the same
// bits on every processor.

#include <cstdint>
#include <vector>

#include "core/vector_width.h"

namespace pexil {

// Rows per block; a multiple of every lane count below.
inline constexpr int32_t kBlockRows = 64;


// out[r] = sum over j < terms of coef[j] * columns[j * kBlockRows + r], for
// every r < kBlockRows: the block's rows stored feature by feature
// (columns[j * kBlockRows + r] is feature j of row r).
using BlockProjector = void (*)(const double* coef, int32_t terms, const double* columns,
                                double* out);

// Bit r (r < kBlockRows) set when column[r] + bias <= 0: row r goes left.
using BlockDecider = uint64_t (*)(const double* column, double bias);

// Most nodes among which a ChoiceDecider picks per row: one vector register
// of doubles at the widest width.
inline constexpr int32_t kMaxChoices = 8;

// Oblique nodes that a block's rows stand at, each row at one of them at
// most: the nodes of one tree level. Coefficient j of node k is
// coef_by_feature[j * stride + k] and its bias bias_by_node[k], so that one
// vector load holds feature j of every node and each lane picks its own.
struct NodeChoices {
    const double* coef_by_feature = nullptr;  // terms * stride values
    const double* bias_by_node = nullptr;     // stride values
    // Where both children of every node are leaves (a ChoiceAdder needs
    // them): the values of node k's left and right child.
    const double* left_value_by_node = nullptr;   // stride values
    const double* right_value_by_node = nullptr;  // stride values
    const uint64_t* rows = nullptr;           // rows[k]: the rows at node k
    int32_t count = 0;                        // 1 to stride
    int32_t stride = 0;                       // 1 for one node, 4 up to four, else kMaxChoices
    int32_t terms = 0;
};

// Bit r set when row r, at node k, goes left there: 0.0 + c[0] * x[0] +
// c[1] * x[1] ... over node k's coefficients in feature order, plus its
// bias, is <= 0 (false for NaN), each lane doing exactly the scalar
// arithmetic. Bits of rows at no node are meaningless.
using ChoiceDecider = uint64_t (*)(const NodeChoices& nodes, const double* columns);

// The same decisions, where both children of every node are leaves: each
// row at a node goes to the leaf its decision picks, and scores[r] = value *
// factor + scores[r] with that leaf's value, as a BlockAdder adds it. Rows at
// no node keep their scores. A tree's last level ends here, without a pass
// over its leaves.
using ChoiceAdder = void (*)(const NodeChoices& nodes, const double* columns, double factor,
                             double* scores);

// For every k < count and every row r of rows[k]: scores[r] = values[k] *
// factor + scores[r], over a block's kBlockRows scores; the masks are
// disjoint, so a row receives one value at most. How a tree's leaves add to
// a block's scores.
using BlockAdder = void (*)(const double* values, const uint64_t* rows, int32_t count,
                            double factor, double* scores);

// The kernels of a width; the width must be in supported_widths().
BlockProjector block_projector(VectorWidth width);
BlockDecider block_decider(VectorWidth width);
ChoiceDecider choice_decider(VectorWidth width);
ChoiceAdder choice_adder(VectorWidth width);
BlockAdder block_adder(VectorWidth width);

}  // namespace pexil
