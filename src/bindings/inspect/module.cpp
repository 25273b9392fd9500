// pexil._inspect: what the estimators need to look inside a fitted core
// (staged scores, node tables and statistics, contributions and leaf indices) and the cores' exp and log.
// It takes the objects _pexil_core creates: both modules are built from the
// same library with the same pybind11, so they share the core types.

#include <pybind11/pybind11.h>

#include "bindings/inspect/inspect_bindings.h"

namespace py = pybind11;

PYBIND11_MODULE(_inspect, module, py::multiple_interpreters::not_supported()) {
    module.doc() = "Inspection of fitted Pexil cores.";
    // The core types must be registered before any function here is called with them.
    py::module_::import("_pexil_core");
    pexil::inspect::bind_staged(module);
    pexil::inspect::bind_model_tables(module);
    pexil::inspect::bind_arithmetic(module);
    pexil::inspect::bind_contributions(module);
}
