#pragma once
// Estimate of the memory a fitted model holds, with fixed per-record costs so
// that the figure is the same on every platform.

#include <cstdint>

#include "core/core_state.h"

namespace pexil {

uint64_t tree_size_bytes(const Tree& tree);
uint64_t model_size_bytes(const PexilClassifierCore& core);
uint64_t model_size_bytes(const PexilRegressorCore& core);

}  // namespace pexil
