// The engine fit's oblique_search argument: a dict of the search's options
// (ObliqueSearchOptions), None for the split mode's own search.

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "bindings/engine/engine_bindings.h"
#include "learner/oblique_search.h"

namespace pexil::engine {

namespace {

int32_t int_option(const py::handle& value, const std::string& name) {
    if (py::isinstance<py::bool_>(value) || !py::isinstance<py::int_>(value)) {
        throw py::type_error("oblique_search['" + name + "'] must be an int");
    }
    const long long number = value.cast<long long>();
    if (number < INT32_MIN || number > INT32_MAX) {
        throw std::invalid_argument(name + " must fit in 32 bits, got " + std::to_string(number));
    }
    return static_cast<int32_t>(number);
}

SparseWeights weights_option(const py::handle& value) {
    if (!py::isinstance<py::str>(value)) throw py::type_error("oblique_search['oblique_weights'] must be a str");
    const std::string name = value.cast<std::string>();
    if (name == "sefr") return SparseWeights::sefr;
    if (name == "random_sign") return SparseWeights::random_sign;
    throw std::invalid_argument("oblique_weights must be 'sefr' or 'random_sign', got '" + name + "'");
}

// Whether the axis sample is ranked: 'sefr_ranked', or 'random'.
bool axis_sample_option(const py::handle& value) {
    if (!py::isinstance<py::str>(value)) throw py::type_error("oblique_search['axis_sample'] must be a str");
    const std::string name = value.cast<std::string>();
    if (name == "sefr_ranked") return true;
    if (name == "random") return false;
    throw std::invalid_argument("axis_sample must be 'random' or 'sefr_ranked', got '" + name + "'");
}

}  // namespace

ObliqueSearchOptions oblique_search_options(const py::object& given) {
    ObliqueSearchOptions options;
    if (given.is_none()) return options;
    if (!py::isinstance<py::dict>(given)) throw py::type_error("oblique_search must be a dict or None");
    for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(given)) {
        const std::string name = py::str(key).cast<std::string>();
        if (name == "oblique_candidates") {
            options.sparse_candidates = int_option(value, name);
        } else if (name == "features_per_candidate") {
            options.features_per_candidate = int_option(value, name);
        } else if (name == "oblique_weights") {
            options.sparse_weights = weights_option(value);
        } else if (name == "axis_only") {
            if (!py::isinstance<py::bool_>(value)) throw py::type_error("oblique_search['axis_only'] must be a bool");
            options.axis_only = value.cast<bool>();
        } else if (name == "axis_sample") {
            options.ranked_axis_sample = axis_sample_option(value);
        } else if (name == "rows_per_dense_term") {
            options.rows_per_dense_term = int_option(value, name);
        } else {
            throw std::invalid_argument(
                "oblique_search has no option '" + name +
                "' (oblique_candidates, features_per_candidate, oblique_weights, axis_only, rows_per_dense_term, axis_sample)");
        }
    }
    check_oblique_search_options(options);
    return options;
}

}  // namespace pexil::engine
