#pragma once
// The ascending order of sort keys shared by both split searches.

#include <cmath>
#include <cstdint>
#include <vector>

namespace pexil {

// Ascending, with NaN after every number and NaNs equivalent to each other.
// A bare < stops being a strict weak ordering once a NaN key appears, which
// would make the sort undefined; NaN last matches the partition, which always
// sends a NaN key right, and the scan never cuts next to a NaN.
inline bool key_sorts_before(double x, double y) {
    return x < y || (!std::isnan(x) && std::isnan(y));
}

// Positions 0 .. count-1 stably sorted by keys[position]: equal keys keep
// their original order.
std::vector<int32_t> stable_key_order(const double* keys, int32_t count);

}  // namespace pexil
