#pragma once
// Shared pieces of the inspection module's bindings.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "core/feature_matrix.h"

namespace pexil::inspect {

namespace py = pybind11;

// A row-major float64 copy owned by the module (never a view of the caller's
// array, which Python code could change while a stage generator is paused).
using RowArray = py::array_t<double, py::array::c_style>;

// Refuses counts the core cannot index (it reads rows and columns as int32).
int32_t checked_rows(py::ssize_t count, const char* name);

// A 2-D float64 copy of any array-like; ValueError naming the argument otherwise.
RowArray private_rows(const py::object& X, const char* name);

// The same rows read in place when they already are a row-major float64
// array (converted once otherwise), for a call that reads them before it
// returns.
RowArray rows_in_place(const py::object& X, const char* name);

// An optional 1-D float64 copy of n values (None stays empty).
std::vector<double> optional_vector(const py::object& values, const char* name, int64_t n);

FeatureMatrix feature_matrix(const RowArray& rows);

// A new array of n_rows x n_columns values, or (n_rows,) when one_dimensional.
py::array_t<double> score_array(const std::vector<double>& values, py::ssize_t n_rows,
                                int32_t n_columns, bool one_dimensional);

void bind_staged(py::module_& module);
void bind_model_tables(py::module_& module);
void bind_arithmetic(py::module_& module);
void bind_contributions(py::module_& module);

}  // namespace pexil::inspect
