// The engine fit's monotonic_cst argument: one integer per feature of the
// fit's matrix, -1, 0 or 1; None for no constraint.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "bindings/engine/engine_bindings.h"

namespace pexil::engine {

MonotoneConstraints monotone_constraints(const py::object& given) {
    MonotoneConstraints constraints;
    if (given.is_none()) return constraints;
    const auto values = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(given);
    if (!values || values.ndim() != 1) {
        throw std::invalid_argument("monotonic_cst must be None or a 1-D array of integers");
    }
    constraints.direction.reserve(static_cast<size_t>(values.shape(0)));
    for (py::ssize_t j = 0; j < values.shape(0); ++j) {
        const int64_t value = values.at(j);
        // Checked before narrowing, so that no value wraps into range.
        if (value < -1 || value > 1) {
            throw std::invalid_argument("monotonic_cst must hold -1, 0 or 1, got " + std::to_string(value) +
                                        " for feature " + std::to_string(j));
        }
        constraints.direction.push_back(static_cast<int8_t>(value));
    }
    return constraints;
}

}  // namespace pexil::engine
