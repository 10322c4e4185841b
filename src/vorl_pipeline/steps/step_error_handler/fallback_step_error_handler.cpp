// vorl_pipeline.steps.step_error_handler.fallback_step_error_handler: a failed step takes a fallback's update.
#include "native/bridge.hpp"

namespace {
namespace py = pybind11;
using vp::Args;

py::handle the_class;

py::object init(Args &a) {
    vp::super_of(the_class, a[0]).attr("__init__")(py::arg("log_level") = 30);
    a[0].attr(VP_STR("fallback")) = a[1];
    return py::none();
}

py::object call_fallback(Args &a) { return a[0].attr(VP_STR("fallback"))(a[1], a[2], a[3], a[4]); }

}  // namespace

VP_MODULE("vorl_pipeline.steps.step_error_handler.fallback_step_error_handler", false) {
    module.doc() = "Step error handler that takes the update a fallback callable returns.";
    py::object base = py::module_::import("vorl_pipeline.steps.step_error_handler.step_error_handler")
                          .attr("BaseStepErrorHandler");
    vp::ClassBuilder cls(module, "FallbackStepErrorHandler", py::make_tuple(base));
    cls.doc("Absorbs a failure with the update that fallback(error, state, runtime, context) returns; "
            "a step awaits an awaitable result.")
        .def("__init__", "self, fallback", init)
        .def("_handle", "self, error, state, runtime, context", call_fallback);
    the_class = cls.build().release();
}
