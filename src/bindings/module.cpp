// The extension module. pybind11 supplies the interpreter version gate,
// multi-phase initialisation and the translation of standard exceptions
// (invalid_argument, domain_error, length_error and range_error to ValueError,
// out_of_range to IndexError, overflow_error to OverflowError, bad_alloc to
// MemoryError, everything else to RuntimeError).

#include <pybind11/pybind11.h>

#include "bindings/class_bindings.h"

namespace py = pybind11;

// The core keeps no per-interpreter state of its own, but numpy does not
// support sub-interpreters, and the module relies on the interpreter lock.
PYBIND11_MODULE(_pexil_core, module, py::multiple_interpreters::not_supported()) {
    module.doc() = "Native core of Pexil gradient boosting.";
    pexil::bindings::bind_classifier(module);
    pexil::bindings::bind_regressor(module);
}
