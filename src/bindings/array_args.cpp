#include "bindings/array_args.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace pexil::bindings {

namespace {

// numpy's PyArray_FromAny with forced casting and a plain ndarray as result;
// a failure leaves numpy's exception pending, and we rethrow it as it is.
template <typename T, int Flags>
py::array_t<T, Flags> from_any(py::handle object, int extra_flags) {
    auto& api = py::detail::npy_api::get();
    PyObject* result = api.PyArray_FromAny_(
        object.ptr(), py::dtype::of<T>().release().ptr(), 0, 0,
        static_cast<int>(py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_) |
            static_cast<int>(py::array::forcecast) | extra_flags,
        nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::array_t<T, Flags>>(result);
}

void require_ndim(const py::array& array, py::ssize_t ndim, const char* name) {
    if (array.ndim() != ndim) {
        throw std::invalid_argument(std::string(name) + (ndim == 2 ? " must be a 2-D array"
                                                                    : " must be a 1-D array"));
    }
}

// Row and column counts are int32 throughout the core; refuse what would not
// fit rather than keep the low 32 bits.
void require_int32_dimensions(const py::array& array, const char* name) {
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
        if (array.shape(axis) > std::numeric_limits<int32_t>::max()) {
            throw std::invalid_argument(std::string(name) +
                                        " has more than 2147483647 rows or columns");
        }
    }
}

template <typename T>
py::array_t<T, py::array::c_style | py::array::forcecast> require_ndim_contiguous(
    const py::array_t<T, py::array::forcecast>& array, py::ssize_t ndim, const char* name) {
    require_ndim(array, ndim, name);
    require_int32_dimensions(array, name);
    // Already row-major contiguous, aligned arrays come back as they are,
    // without a copy. A misaligned one (a view at an odd byte offset into a
    // buffer) is copied: the core reads elements through typed pointers.
    return from_any<T, py::array::c_style | py::array::forcecast>(
        array, static_cast<int>(py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) |
                   static_cast<int>(py::detail::npy_api::NPY_ARRAY_ALIGNED_));
}

}  // namespace

AnyFloat64Array to_float64_array(py::handle object) {
    return from_any<double, py::array::forcecast>(object, 0);
}

AnyInt64Array to_int64_array(py::handle object) {
    return from_any<int64_t, py::array::forcecast>(object, 0);
}

Float64Array require_2d_float64(const AnyFloat64Array& array, const char* name) {
    return require_ndim_contiguous<double>(array, 2, name);
}

Float64Array require_1d_float64(const AnyFloat64Array& array, const char* name) {
    return require_ndim_contiguous<double>(array, 1, name);
}

Int64Array require_1d_int64(const AnyInt64Array& array, const char* name) {
    return require_ndim_contiguous<int64_t>(array, 1, name);
}

FeatureMatrix as_feature_matrix(const Float64Array& array) {
    FeatureMatrix matrix;
    matrix.data = array.data();
    matrix.n_rows = static_cast<int32_t>(array.shape(0));
    matrix.n_features = static_cast<int32_t>(array.shape(1));
    return matrix;
}

}  // namespace pexil::bindings
