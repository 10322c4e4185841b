// vorl_pipeline.steps.step_error_handler.raise_step_error_handler: the default strategy, which raises.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/step_error_handler/strategy_class.hpp"
#include "vorl_pipeline/steps/step_failure.hpp"

namespace {
namespace py = pybind11;

// Builds the strategy that lets a failure out of the step, choosing by the error's class whether
// to raise it untouched, prefix its message or wrap it. The order of the tests matters, since one
// error can match several.
py::object raise_error(py::handle, py::handle error, py::handle, py::handle, py::handle context) {
    bool cancellation = vorl::steps::is_cancellation(error);
    // Cancellations are excluded here so that they reach the prefixing branch below.
    if (!cancellation && vp::is_control_flow(error)) {
        vp::raise_instance(error);
    }
    const py::object &runtime_error = vorl::errors::runtime_error();
    if (vp::isinstance(error, vorl::errors::base_error()) &&
        !vp::isinstance(error, runtime_error)) {
        vp::raise_instance(error);
    }
    py::str context_text = py::str(context);
    if (cancellation || vp::isinstance(error, VP_IMPORT("vorl_inference.exceptions", "BaseInvokerError")) ||
        vp::isinstance(error, PyExc_TimeoutError)) {
        // Edits the error in place, keeping its class for callers that catch it:
        // TimeoutError("slow") with context "Step a" reads "Step a slow". A message already
        // starting with the context is not prefixed again.
        vorl::steps::prefix_message_once(error, context_text, " ");
        vp::raise_instance(error);
    }
    // A runtime error is wrapped again under this step's context, so its debug_info is carried
    // over to the new one.
    py::object debug_info = vp::isinstance(error, runtime_error) ? py::getattr(error, VP_STR("debug_info"), py::none())
                                                              : py::object(py::none());
    // original_error also keeps the inner error reachable for find_failed_child, which follows
    // that attribute.
    py::object wrapped = runtime_error(context_text, py::arg("debug_info") = debug_info,
                                       py::arg("original_error") = error);
    vp::raise_instance(wrapped, error);
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.step_error_handler.raise_step_error_handler", false) {
    module.doc() = "The default step error handler: a failed step's error leaves the step.";
    vorl::steps::build_strategy_class(
        module, {.name = "RaiseStepErrorHandler",
                 .doc = "Raises every failure: coded pipeline errors unchanged, invoker, timeout and cancellation "
                        "errors with the step's context in front of their message, anything else as a "
                        "PipelineRuntimeError.",
                 .log_level = 40,
                 .handle = raise_error});
}
