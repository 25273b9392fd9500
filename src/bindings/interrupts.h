#pragma once
// Ctrl-C during a fit. A fit holds the interpreter lock from start to end,
// so Python's own signal handling would only run after it returns (and
// after the new model was installed). The drivers ask a hook between rounds
// and between the trees of a multiclass round; here the hook runs the
// pending signal handlers, and an interrupt surfaces as KeyboardInterrupt
// with the core left as it was.

#include <pybind11/pybind11.h>

#include "boosting/fit_inputs.h"

namespace pexil::bindings {

namespace py = pybind11;

// A handler that raised (KeyboardInterrupt for SIGINT) leaves its exception
// set; the driver then throws FitInterrupted.
inline FitHooks signal_checking_hooks() {
    FitHooks hooks;
    hooks.stop_requested = [] { return PyErr_CheckSignals() != 0; };
    return hooks;
}

// Runs a driver with signal_checking_hooks() and turns an interruption
// into the Python exception the signal handler raised.
template <typename Driver>
auto run_interruptible(FitControls controls, Driver driver) {
    controls.hooks = signal_checking_hooks();
    try {
        return driver(controls);
    } catch (const FitInterrupted&) {
        throw py::error_already_set();
    }
}

// Called just before a fit's result is installed: a signal that arrived
// after the last check still fails the fit instead of surfacing after it.
inline void raise_pending_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

}  // namespace pexil::bindings
