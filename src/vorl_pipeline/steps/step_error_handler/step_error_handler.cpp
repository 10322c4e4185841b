// vorl_pipeline.steps.step_error_handler.step_error_handler: the error-handler strategy base.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/step_failure.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

namespace {
namespace py = pybind11;

// Defines the abstract base that error strategies extend. A step calls handle, which first lets
// cancellations and control flow through, then logs the failure and returns the answer of the
// subclass's _handle. Logging relies on the level and logger that __init__ stores, so a subclass
// with its own __init__ must call this one.
void init(py::handle self, py::handle log_level) {
    // Python's bool is a subclass of int, so True would pass the first test and be stored as level
    // 1 without the second.
    if (!PyLong_Check(log_level.ptr()) || PyBool_Check(log_level.ptr())) {
        vorl::arguments::refuse(vorl::errors::type_error(), "log_level", "a logging level (an integer)", log_level);
    }
    self.attr(VP_STR("log_level")) = log_level;
    // The logger is named after the class of self, so each strategy logs under its own class name
    // and can be filtered by it.
    py::object cls_name = py::str(vp::type_name(self));
    self.attr(VP_STR("logger")) = VP_IMPORT("logging", "getLogger")(cls_name);
}

void log_error(py::handle self, py::handle error, py::handle context) {
    // The context is an argument to format, not part of the template, so braces inside it are kept
    // as plain text.
    py::str message = py::str("Step error occurred: {}").format(context);
    vorl::redaction::log_redacted(self.attr(VP_STR("logger")), self.attr(VP_STR("log_level")), message, error);
}

// Logs, then lets the strategy decide. Control flow (interrupts, parent commands, exit signals)
// passes untouched and unlogged. A cancellation is noted in one line and goes on: no strategy (and so
// no fallback of the user's) runs for it.
py::object handle(py::handle self, py::handle error, py::handle state, py::handle runtime, py::handle context) {
    // Tested before control flow, so that a cancellation gets its log line even if it would also
    // count as control flow.
    if (vorl::steps::is_cancellation(error)) {
        self.attr(VP_STR("logger")).attr(VP_STR("info"))(py::str("Step cancelled: {}").format(context));
        vp::raise_instance(error);
    }
    if (vp::is_control_flow(error)) {
        vp::raise_instance(error);
    }
    // Logging comes first, so the failure is recorded even when the strategy raises. Both calls go
    // through self, which lets subclasses override either method.
    self.attr(VP_STR("_log_error"))(error, context);
    return self.attr(VP_STR("_handle"))(error, state, runtime, context);
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.step_error_handler.step_error_handler", false) {
    module.doc() = "The base of step error handlers: strategies that decide what a failed step does.";
    // Deriving from ABC gives the abstract mark on _handle its effect: a subclass that does not
    // define _handle cannot be instantiated.
    vp::ClassBuilder base(module, "BaseStepErrorHandler", py::make_tuple(VP_IMPORT("abc", "ABC")));
    base.doc("Strategy a step hands its failures to: logs the failure, then returns an update or raises.")
        .annotate("log_level", "int")
        .annotate("logger", VP_IMPORT("logging", "Logger"))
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
