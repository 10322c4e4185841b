// Private to the module vorl_pipeline.steps.component_step: what its parts (component_step.<concern>.cpp) share.
// component_step.cpp builds ComponentStep and holds its runs: the inputs checked and prepared, the component
// called, its result written; its part reads the component's parameters: the required arguments and whether it takes
// the run's event emitter (`parameters`).
#pragma once

#include "native/bridge.hpp"

namespace vorl::steps::components {
namespace py = pybind11;

// The key of the run's event emitter among a component's inputs.
inline py::handle emitter_key() { return VP_STR("event_emitter"); }

py::object input_params_of(py::handle component);

// (name, info) pairs of every parameter of every signature in the component's run profile.
template <typename Visit>
bool any_profile_parameter(py::handle component, Visit visit) {
    py::object profile = component.attr(VP_STR("run_profile"));
    for (py::handle signature : profile.attr(VP_STR("method_signatures")).attr("values")()) {
        for (py::handle item : signature.attr(VP_STR("parameters")).attr("items")()) {
            if (visit(item[py::int_(0)], item[py::int_(1)])) {
                return true;
            }
        }
    }
    return false;
}

// ---- component_step.parameters.cpp ---------------------------------------------------------------

// Sets up the per-class record of required arguments: the core library's own `input_params`, and the callback
// that drops a class's entry when the class goes.
void keep_required_arguments_by_class();
py::object required_arguments(py::handle self, bool shared);
py::object get_required_arguments(py::handle self);
py::object legacy_get_required_arguments(py::handle self);
bool component_accepts_event_emitter(py::handle self);

}  // namespace vorl::steps::components
