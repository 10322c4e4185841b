// vorl_pipeline.steps.step_error_handler.step_error_handler: the error-handler strategy base.
#include "native/bridge.hpp"
#include "vorl_pipeline/steps/step_failure.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

namespace {
namespace py = pybind11;

void init(py::handle self, py::handle log_level) {
    self.attr(VP_STR("log_level")) = log_level;
    py::object cls_name = py::type::handle_of(self).attr(VP_STR("__name__"));
    self.attr(VP_STR("logger")) = VP_IMPORT("logging", "getLogger")(cls_name);
}

void log_error(py::handle self, py::handle error, py::handle context) {
    py::str message = py::str("Step error occurred: {}").format(context);
    py::dict kwargs;
    kwargs["exc_info"] = error;
    self.attr(VP_STR("logger")).attr(VP_STR("log"))(self.attr(VP_STR("log_level")), message, **kwargs);
}

// Logs, then lets the strategy decide. Control flow (interrupts, parent commands, exit signals)
// passes untouched and unlogged; a cancellation is logged and handed to the strategy, but never
// turned into an update.
py::object handle(py::handle self, py::handle error, py::handle state, py::handle runtime, py::handle context) {
    bool cancellation = vorl::steps::is_cancellation(error);
    if (!cancellation && vp::is_control_flow(error)) {
        vp::raise_instance(error);
    }
    self.attr(VP_STR("_log_error"))(error, context);
    if (!cancellation) {
        return self.attr(VP_STR("_handle"))(error, state, runtime, context);
    }
    try {
        self.attr(VP_STR("_handle"))(error, state, runtime, context);
    } catch (py::error_already_set &e) {
        if (e.value().is(error) || (vp::is_control_flow(e.value()) && !vorl::steps::is_cancellation(e.value()))) {
            throw;
        }
        PyException_SetContext(error.ptr(), py::object(e.value()).release().ptr());
    }
    vp::raise_instance(error);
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
        .def("_handle", "self, error, state, runtime, context",
             vorl::steps::not_implemented<py::handle, py::handle, py::handle, py::handle, py::handle>,
             {.doc = "Returns the state update that replaces the step's result, None for no update, or raises.",
              .abstract = true});
    base.build();
}
