#include "boosting/weighted_quantile.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace pexil {

double weighted_quantile(std::vector<WeightedValue>& values, double alpha) {
    // Zero weights out first: they would otherwise decide which of two
    // values a cumulative weight that does not move lands on.
    values.erase(std::remove_if(values.begin(), values.end(),
                                [](const WeightedValue& entry) { return !(entry.weight > 0.0); }),
                 values.end());
    if (values.empty()) return 0.0;
    // Stable, so that equal values keep the order given and the sums below
    // add the same weights in the same order on every machine.
    std::stable_sort(values.begin(), values.end(),
                     [](const WeightedValue& a, const WeightedValue& b) { return a.value < b.value; });
    double total = 0.0;
    for (const WeightedValue& entry : values) total = total + entry.weight;
    const double target = alpha * total;
    double cumulative = 0.0;
    for (const WeightedValue& entry : values) {
        cumulative = cumulative + entry.weight;
        if (cumulative >= target) return entry.value + 0.0;
    }
    // Rounding can leave the last cumulative weight a hair below the target.
    return values.back().value + 0.0;
}

double unit_weight_quantile(std::vector<double>& values, double alpha) {
    if (values.empty()) return 0.0;
    // The cumulative weight of the k smallest is k, exact: the first k that
    // reaches alpha * m (one rounding, as the weighted form's target) is its
    // ceiling. Equal values are one value, whichever the selection takes,
    // but for the sign of a zero, which the + 0.0 removes.
    const double target = alpha * static_cast<double>(values.size());
    const double smallest_count = std::ceil(target);
    size_t rank = smallest_count >= 1.0 ? static_cast<size_t>(smallest_count) - 1 : 0;
    rank = std::min(rank, values.size() - 1);
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
    return values[rank] + 0.0;
}

}  // namespace pexil
