#pragma once
// New numpy arrays owned by the caller, filled from the core's results.

#include <pybind11/numpy.h>

#include <algorithm>
#include <vector>

#include "core/prediction.h"

namespace pexil::bindings {

namespace py = pybind11;

template <typename T>
py::array_t<T> to_vector_array(const std::vector<T>& values) {
    py::array_t<T> result(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), result.mutable_data());
    return result;
}

inline py::array_t<double> to_array(const ScoreTable& table) {
    if (table.one_dimensional) return to_vector_array(table.values);
    py::array_t<double> result({static_cast<py::ssize_t>(table.n_rows),
                                static_cast<py::ssize_t>(table.n_columns)});
    std::copy(table.values.begin(), table.values.end(), result.mutable_data());
    return result;
}

}  // namespace pexil::bindings
