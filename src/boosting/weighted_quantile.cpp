#include "boosting/weighted_quantile.h"

#include <algorithm>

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
        if (cumulative >= target) return entry.value;
    }
    // Rounding can leave the last cumulative weight a hair below the target.
    return values.back().value;
}

}  // namespace pexil
