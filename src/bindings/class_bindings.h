#pragma once
// Registration of the two core classes, one function each.

#include <pybind11/pybind11.h>

namespace pexil::bindings {

void bind_classifier(pybind11::module_& module);
void bind_regressor(pybind11::module_& module);

}  // namespace pexil::bindings
