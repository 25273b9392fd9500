#include "bindings/class_bindings.h"
#include "bindings/core_members.h"
#include "bindings/byte_format_members.h"
#include "core/core_state.h"

namespace pexil::bindings {

void bind_regressor(py::module_& module) {
    py::class_<PexilRegressorCore> cls(module, "PexilRegressorCore");
    bind_constructor(cls);
    bind_history_properties(cls);
    bind_state_properties(cls);
    bind_model_size(cls);
    // Byte format: keep to_bytes and from_bytes the last two members.
    bind_byte_format(cls, regressor_from_bytes);
}

}  // namespace pexil::bindings
