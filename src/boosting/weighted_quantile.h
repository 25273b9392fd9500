#pragma once
// The weighted alpha-quantile of a few values, exactly: the initial score of
// the absolute-error, quantile and Huber losses and the leaf values of the
// first two.

#include <cstddef>
#include <vector>

namespace pexil {

// One value and its weight.
struct WeightedValue {
    double value = 0.0;
    double weight = 0.0;
};

// The smallest value v whose cumulative weight (the weights of the values
// <= v, summed in ascending order of value and, among equal values, in the
// order given) reaches alpha times the total weight (summed the same way).
// No interpolation: at an exact tie (the cumulative weight equal to alpha
// times the total) the lower value is taken, so the median of an even
// number of equally weighted values is the lower middle one. Values of zero
// weight take no part; with no positive weight the result is 0.0. Reorders
// values. alpha is in (0, 1); the values are finite and the weights >= 0.
// A result of -0.0 is returned as +0.0, so that which of two equal zeros
// comes first never shows.
double weighted_quantile(std::vector<WeightedValue>& values, double alpha);

// The same for values of weight 1.0 each: the value of rank
// ceil(alpha * m) (counted from 1) among the m values in ascending order,
// found by selection in linear time. Reorders values.
double unit_weight_quantile(std::vector<double>& values, double alpha);

}  // namespace pexil
