#pragma once
// The constants of the training arithmetic, each named once with its reason.
// Their values, and the place each joins its sum, are part of every fitted
// model: changing one changes models bit for bit.

namespace pexil {

// Added to weight sums that divide (the initial scores): all-zero weights give
// a finite 0 instead of 0/0.
inline constexpr double kWeightSumFloor = 1e-15;

// A node whose residual mass S = sum |g| * w is not above this becomes a leaf:
// S divides the SEFR row weights, and a zero mass carries no direction.
inline constexpr double kMinResidualMass = 1e-15;

// Floor of each row's curvature p(1 - p) in classification: a saturated
// probability still counts as a little curvature, and a NaN one takes it.
inline constexpr double kCurvatureFloor = 1e-10;

// Added to the denominator of the leaf's Newton step: a leaf whose rows carry
// no curvature (zero weights, lambda 0) gets a finite value.
inline constexpr double kLeafDenominatorFloor = 1e-10;

// Classification leaves are clamped to [-20, 20] (NaN becomes +20): one step
// beyond that moves a probability past the clip anyway.
inline constexpr double kLeafValueBound = 20.0;

// Added to the curvature sums of the gain's denominators: a side without
// curvature divides by a positive number.
inline constexpr double kGainDenominatorFloor = 1e-12;

// Added to the SEFR weight's denominator (the sum of the two group means):
// a feature whose means are both zero gets a finite weight.
inline constexpr double kSefrDenominatorFloor = 1e-7;

// SEFR coefficients on the raw scale are clamped to [-1e4, 1e4]: a feature of
// tiny range would otherwise dominate the projection.
inline constexpr double kSefrCoefficientBound = 1e4;

}  // namespace pexil
