#include "bindings/class_bindings.h"
#include "bindings/core_members.h"
#include "bindings/byte_format_members.h"
#include "core/core_state.h"

namespace pexil::bindings {

void bind_classifier(py::module_& module) {
    py::class_<PexilClassifierCore> cls(module, "PexilClassifierCore");
    bind_constructor(cls);
    bind_history_properties(cls);
    bind_state_properties(cls);
    cls.def_property_readonly("n_classes",
                              [](const PexilClassifierCore& core) { return core.n_classes; });
    bind_model_size(cls);
    // Byte format: keep to_bytes and from_bytes the last two members.
    bind_byte_format(cls, classifier_from_bytes);
}

}  // namespace pexil::bindings
