// vorl_pipeline.steps.step_error_handler.keep_step_error_handler: a failed step leaves the state unchanged.
#include "native/bridge.hpp"

namespace {
namespace py = pybind11;
using vp::Args;

py::handle the_class;

py::object init(Args &a) {
    vp::super_of(the_class, a[0]).attr("__init__")(py::arg("log_level") = 30);
    return py::none();
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.step_error_handler.keep_step_error_handler", false) {
    module.doc() = "Step error handler that leaves the state as it was.";
    py::object base = py::module_::import("vorl_pipeline.steps.step_error_handler.step_error_handler")
                          .attr("BaseStepErrorHandler");
    vp::ClassBuilder cls(module, "KeepStepErrorHandler", py::make_tuple(base));
    cls.doc("Absorbs a failure without an update.")
        .def("__init__", "self", init)
        .def("_handle", "self, error, state, runtime, context", [](Args &) { return py::none(); });
    the_class = cls.build().release();
}
