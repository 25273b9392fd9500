#pragma once
// pexil._engine: the cores' fits and predictions on several threads, with
// the interpreter lock released while they work (supervision.h). Every
// result is the same bits at every thread count, and the same as the cores'
// own methods give.

#include <pybind11/pybind11.h>

#include <cstdint>

#include "learner/monotone.h"
#include "learner/oblique_search.h"

namespace pexil::engine {

namespace py = pybind11;

// Refuses a thread count below 1 (Python resolves None and -1).
int32_t checked_thread_count(int32_t n_jobs);

// The fit's oblique_search argument read into its options and checked:
// None gives every option off.
ObliqueSearchOptions oblique_search_options(const py::object& given);

// The fit's monotonic_cst argument read into its constraints: None gives
// none; a value outside {-1, 0, 1} is refused.
MonotoneConstraints monotone_constraints(const py::object& given);

void bind_fit(py::module_& module);
void bind_prediction(py::module_& module);

}  // namespace pexil::engine
