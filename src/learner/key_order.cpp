#include "learner/key_order.h"

#include <cstddef>
#include <algorithm>
#include <numeric>

namespace pexil {

std::vector<int32_t> stable_key_order(const double* keys, int32_t count) {
    std::vector<int32_t> order(static_cast<size_t>(std::max(count, 0)));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [keys](int32_t left, int32_t right) {
        return key_sorts_before(keys[left], keys[right]);
    });
    return order;
}

}  // namespace pexil
