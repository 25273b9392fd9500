#pragma once
// The model byte format of both cores: a 7-byte magic, the hyperparameters
// (reg_lambda aside), the core's flags, the block length L and the model block.
// Little-endian, unpadded; see byte_io.h for the encoding of each value and
// docs/model-format.md for the layout as a table.

#include <cstdint>
#include <span>
#include <vector>

#include "core/core_state.h"

namespace pexil {

inline constexpr char kClassifierMagic[] = "PEXILC1";
inline constexpr char kRegressorMagic[] = "PEXILR1";

std::vector<uint8_t> to_bytes(const PexilClassifierCore& core);
std::vector<uint8_t> to_bytes(const PexilRegressorCore& core);

// Rebuild a core from bytes written by to_bytes. Failures, in the order they
// are checked:
//   std::runtime_error "Pexil deserialize: buffer too small"      fewer than 7 bytes
//   std::runtime_error "Pexil deserialize: invalid magic header"  magic of the other core
//   std::runtime_error "Pexil deserialize: unexpected end of buffer"
//   std::length_error  "vector too long"                          negative count
//   std::runtime_error "Pexil deserialize: <kind> model length mismatch"
//   std::runtime_error "Pexil deserialize: ..."  a record that prediction could
//                      not evaluate safely (broken tree links, coefficient or
//                      init_scores lengths, a fitted core whose widths or class
//                      counts disagree with its record)
// Bytes after the model block are ignored.
PexilClassifierCore classifier_from_bytes(std::span<const uint8_t> data);
PexilRegressorCore regressor_from_bytes(std::span<const uint8_t> data);

}  // namespace pexil
