#include "learner/key_order.h"

#include <algorithm>
#include <cstddef>

namespace pexil {

namespace {

struct KeyedPosition {
    double key;
    int32_t position;
};

}  // namespace

std::vector<int32_t> stable_key_order(const double* keys, int32_t count) {
    // Sorting (key, position) pairs by key, then position, gives exactly the
    // stable order (positions are distinct and start ascending) while the
    // comparisons read contiguous pairs instead of chasing positions.
    const size_t m = static_cast<size_t>(std::max(count, 0));
    std::vector<KeyedPosition> keyed(m);
    for (size_t k = 0; k < m; ++k) {
        keyed[k] = KeyedPosition{keys[k], static_cast<int32_t>(k)};
    }
    std::sort(keyed.begin(), keyed.end(), [](const KeyedPosition& left, const KeyedPosition& right) {
        if (key_sorts_before(left.key, right.key)) return true;
        if (key_sorts_before(right.key, left.key)) return false;
        return left.position < right.position;
    });
    std::vector<int32_t> order(m);
    for (size_t k = 0; k < m; ++k) {
        order[k] = keyed[k].position;
    }
    return order;
}

}  // namespace pexil
