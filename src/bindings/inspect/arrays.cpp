#include <limits>
#include <stdexcept>
#include <string>

#include "bindings/inspect/inspect_bindings.h"

namespace pexil::inspect {

int32_t checked_rows(py::ssize_t count, const char* name) {
    if (count > std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument(std::string(name) + " has more than 2147483647 rows or columns");
    }
    return static_cast<int32_t>(count);
}

namespace {

// A C-ordered float64 form of a 2-D array-like: always a fresh copy, or
// the array itself when it already is one and copy is false.
RowArray float64_rows(const py::object& X, const char* name, bool copy) {
    py::array source = py::array::ensure(X);
    if (!source) throw std::invalid_argument(std::string(name) + " must be an array");
    if (source.ndim() != 2) throw std::invalid_argument(std::string(name) + " must be a 2-D array");
    py::module_ numpy = py::module_::import("numpy");
    py::object converted = copy ? numpy.attr("array")(source, py::arg("dtype") = "float64", py::arg("order") = "C",
                                                      py::arg("copy") = true)
                                : numpy.attr("ascontiguousarray")(source, py::arg("dtype") = "float64");
    RowArray rows = converted.cast<RowArray>();
    checked_rows(rows.shape(0), name);
    checked_rows(rows.shape(1), name);
    return rows;
}

}  // namespace

RowArray private_rows(const py::object& X, const char* name) { return float64_rows(X, name, true); }

RowArray rows_in_place(const py::object& X, const char* name) { return float64_rows(X, name, false); }

std::vector<double> optional_vector(const py::object& values, const char* name, int64_t n) {
    if (values.is_none()) return {};
    py::module_ numpy = py::module_::import("numpy");
    const RowArray vector = numpy.attr("array")(values, py::arg("dtype") = "float64",
                                                 py::arg("order") = "C", py::arg("copy") = true)
                                .cast<RowArray>();
    if (vector.ndim() != 1 || vector.shape(0) != n) {
        throw std::invalid_argument(std::string(name) + " must be a 1-D array of one value per row");
    }
    return std::vector<double>(vector.data(), vector.data() + n);
}

FeatureMatrix feature_matrix(const RowArray& rows) {
    return FeatureMatrix{rows.data(), static_cast<int32_t>(rows.shape(0)),
                         static_cast<int32_t>(rows.shape(1))};
}

py::array_t<double> score_array(const std::vector<double>& values, py::ssize_t n_rows,
                                int32_t n_columns, bool one_dimensional) {
    py::array_t<double> result =
        one_dimensional ? py::array_t<double>(n_rows)
                        : py::array_t<double>({n_rows, static_cast<py::ssize_t>(n_columns)});
    std::copy(values.begin(), values.end(), result.mutable_data());
    return result;
}

}  // namespace pexil::inspect
