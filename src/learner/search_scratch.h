#pragma once
// The working arrays a node's two split searches share.

#include <cstdint>

#include "common/scratch_vector.h"
#include "learner/key_order.h"

namespace pexil {

// Per-row working arrays that the two split searches of a node use one after
// the other: the sort's buffers and its order. One set per node serves both
// searches, so that they never hold two copies at once.
struct SearchScratch {
    KeyOrderBuffers sort;
    ScratchVector<int32_t> order;
};

}  // namespace pexil
