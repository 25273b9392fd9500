#pragma once
// Conversion of Python objects into numpy arrays of the element type the core
// needs, with the dimension checks and messages of every array argument.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "core/feature_matrix.h"

namespace pexil::bindings {

namespace py = pybind11;

// Any element type, layout and number of dimensions: what numpy's forced cast
// gives. Used for arguments converted when the call's arguments are bound.
using AnyFloat64Array = py::array_t<double, py::array::forcecast>;
using AnyInt64Array = py::array_t<int64_t, py::array::forcecast>;

// Row-major contiguous arrays, ready for the core to read through a pointer.
using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using Int64Array = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// Optional arguments are converted inside the call; numpy's own exception
// reaches Python unchanged when the object can't be converted.
AnyFloat64Array to_float64_array(py::handle object);
AnyInt64Array to_int64_array(py::handle object);

Float64Array require_2d_float64(const AnyFloat64Array& array, const char* name);
Float64Array require_1d_float64(const AnyFloat64Array& array, const char* name);
Int64Array require_1d_int64(const AnyInt64Array& array, const char* name);

// The array must come from require_2d_float64 and outlive the view.
FeatureMatrix as_feature_matrix(const Float64Array& array);

// Length of a vector from require_1d_*; fits in int32 by construction.
template <typename T, int Flags>
int32_t vector_length(const py::array_t<T, Flags>& array) {
    return static_cast<int32_t>(array.shape(0));
}

}  // namespace pexil::bindings
