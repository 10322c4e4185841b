// NoOpStep: a step that does nothing.
#include "native/bridge.hpp"

namespace {
namespace py = pybind11;
using vp::Coro;

// Completes at once with None, whatever it is given, and declares that it writes no state keys.
Coro execute(py::object, py::object, py::object, py::object) { co_return py::none(); }

}  // namespace

VP_MODULE("vorl_pipeline.steps.no_op_step", false) {
    module.doc() = "The step that does nothing.";
    py::object base = vp::Module::import("vorl_pipeline.steps.pipeline_step").attr("BasePipelineStep");
    vp::ClassBuilder step(module, "NoOpStep", py::make_tuple(base));
    step.doc("Reads nothing, writes nothing and always completes; fills a place where a step is needed.")
        .def_async("execute", "self, state, runtime, config=None", execute)
        .def_property("output_state_keys", [](py::handle) { return py::set(); });
    step.build();
}
