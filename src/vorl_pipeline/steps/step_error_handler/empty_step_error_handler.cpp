// vorl_pipeline.steps.step_error_handler.empty_step_error_handler: a failed step sets keys to None.
#include "native/bridge.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

namespace {
namespace py = pybind11;
using vp::Args;

py::handle the_class;

py::object init(Args &a) {
    vp::super_of(the_class, a[0]).attr("__init__")(py::arg("log_level") = 30);
    a[0].attr(VP_STR("output_state")) = vorl::steps::output_keys(a[1]);
    return py::none();
}

py::object empty_update(Args &a) {
    py::dict update;
    for (py::handle key : a[0].attr(VP_STR("output_state"))) {
        if (!update.contains(key)) {
            update[key] = py::none();
        }
    }
    return update;
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.step_error_handler.empty_step_error_handler", false) {
    module.doc() = "Step error handler that sets the named output keys to None.";
    py::object base = py::module_::import("vorl_pipeline.steps.step_error_handler.step_error_handler")
                          .attr("BaseStepErrorHandler");
    vp::ClassBuilder cls(module, "EmptyStepErrorHandler", py::make_tuple(base));
    cls.doc("Absorbs a failure by setting each of its output keys to None.")
        .def("__init__", "self, output_state", init)
        .def("_handle", "self, error, state, runtime, context", empty_update);
    the_class = cls.build().release();
}
