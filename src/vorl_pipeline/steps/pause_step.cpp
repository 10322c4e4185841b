// PauseStep: a named node where interrupt points can stop a run.
#include "native/bridge.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/steps/step_types.hpp"

namespace {
namespace py = pybind11;
using vp::Coro;

// Leaves the setup to the shared initializer for steps without a cache, and supplies the message
// that belongs to a `cache` argument.
void init(py::handle self, py::handle name, const py::dict &kwargs) {
    vorl::steps::init_uncached_step(self, name, kwargs,
                                    "PauseStep is a no-op marker and cannot be cached. Do not pass `cache`.");
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.pause_step", false) {
    module.doc() = "The marker step where interrupt points can stop a run.";
    py::object base = vp::Module::import("vorl_pipeline.steps.pipeline_step").attr("BasePipelineStep");
    vp::ClassBuilder step(module, "PauseStep", py::make_tuple(base));
    // Returning None from `execute` means there is no update to merge into the state.
    // `output_state_keys` agrees with that and builds a new empty set on each read, so a caller
    // that changes the set it received does not alter the step.
    step.doc("Does nothing and changes nothing; its node gives interrupt_before and interrupt_after a named place "
             "to stop the run. Cannot be cached.")
        .def("__init__", vorl::steps::constructor_signature("self, name, **kwargs"), init)
        .def_async("execute", "self, state, runtime, config=None",
                   [](py::object, py::object, py::object, py::object) -> Coro { co_return py::none(); })
        .def_property("output_state_keys", [](py::handle) { return py::set(); },
                      {.doc = "No keys: the step writes nothing."});
    // Comes last, once the members above have been registered on the builder.
    step.build();
}
