// vorl_pipeline.steps.step_error_handler.step_error_handler: the error-handler strategy base.
#include "native/bridge.hpp"
#include "vorl_pipeline/steps/step_failure.hpp"

namespace {
namespace py = pybind11;
using vp::Args;

py::object init(Args &a) {
    py::handle self = a[0];
    self.attr(VP_STR("log_level")) = a[1];
    py::object cls_name = py::type::handle_of(self).attr(VP_STR("__name__"));
    self.attr(VP_STR("logger")) = VP_IMPORT("logging", "getLogger")(cls_name);
    return py::none();
}

py::object log_error(Args &a) {
    py::handle self = a[0];
    py::str message = py::str("Step error occurred: {}").format(a[2]);
    py::dict kwargs;
    kwargs["exc_info"] = a[1];
    self.attr(VP_STR("logger")).attr(VP_STR("log"))(self.attr(VP_STR("log_level")), message, **kwargs);
    return py::none();
}

// Logs, then lets the strategy decide. Control flow (interrupts, parent commands, exit signals)
// passes untouched and unlogged; a cancellation is logged and handed to the strategy, but never
// turned into an update.
py::object handle(Args &a) {
    py::handle self = a[0];
    py::handle error = a[1];
    bool cancellation = vorl::steps::is_cancellation(error);
    if (!cancellation && vp::is_control_flow(error)) {
        vp::raise_instance(error);
    }
    self.attr(VP_STR("_log_error"))(error, a[4]);
    if (!cancellation) {
        return self.attr(VP_STR("_handle"))(error, a[2], a[3], a[4]);
    }
    try {
        self.attr(VP_STR("_handle"))(error, a[2], a[3], a[4]);
    } catch (py::error_already_set &e) {
        if (e.value().is(error) || (vp::is_control_flow(e.value()) && !vorl::steps::is_cancellation(e.value()))) {
            throw;
        }
        PyException_SetContext(error.ptr(), py::object(e.value()).release().ptr());
    }
    vp::raise_instance(error);
}

py::object abstract_handle(Args &) {
    vp::raise_instance(VP_IMPORT("vorl_pipeline.exceptions", "PipelineNotImplementedError")());
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.step_error_handler.step_error_handler", false) {
    module.doc() = "The base of step error handlers: strategies that decide what a failed step does.";
    vp::ClassBuilder base(module, "BaseStepErrorHandler", py::make_tuple(VP_IMPORT("abc", "ABC")));
    base.doc("Strategy a step hands its failures to: logs the failure, then returns an update or raises.")
        .def("__init__", vp::Signature("self, log_level=40"), init)
        .def("_log_error", "self, error, context", log_error,
             {.doc = "Logs 'Step error occurred: ' and the error context, with the error attached."})
        .def("handle", "self, error, state, runtime, context", handle,
             {.doc = "Logs the failure, then returns what the strategy's _handle returns."})
        .def("_handle", "self, error, state, runtime, context", abstract_handle,
             {.doc = "Returns the state update that replaces the step's result, None for no update, or raises.",
              .abstract = true});
    base.build();
}
