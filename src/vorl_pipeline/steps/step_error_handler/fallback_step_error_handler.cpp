// vorl_pipeline.steps.step_error_handler.fallback_step_error_handler: a failed step takes a fallback's update.
#include "vorl_pipeline/steps/step_error_handler/strategy_class.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"

namespace {
namespace py = pybind11;

// Builds a strategy that hands the failure to a user's callable and returns whatever it gives. The
// callable is checked at construction and stored on the handler, then looked up again at each
// failure.
py::object checked_fallback(py::handle fallback) {
    vorl::arguments::check_callable("fallback", fallback, "a callable taking (error, state, runtime, context)");
    return py::reinterpret_borrow<py::object>(fallback);
}

py::object call_fallback(py::handle self, py::handle error, py::handle state, py::handle runtime, py::handle context) {
    // The result goes back as it is, even an awaitable, which the step awaits. Nothing is caught
    // here, so an exception raised by the fallback replaces the update and leaves the handler.
    return self.attr(VP_STR("fallback"))(error, state, runtime, context);
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.step_error_handler.fallback_step_error_handler", false) {
    module.doc() = "Step error handler that takes the update a fallback callable returns.";
    // The generated __init__ runs checked_fallback before the base constructor, so a refused value
    // leaves the handler without a level, logger or fallback.
    vorl::steps::build_strategy_class(
        module, {.name = "FallbackStepErrorHandler",
                 .doc = "Absorbs a failure with the update that fallback(error, state, runtime, context) returns; "
                        "a step awaits an awaitable result.",
                 .log_level = 30,
                 .handle = call_fallback,
                 .field = "fallback",
                 .field_type = "Callable[..., Any]",
                 .store = checked_fallback});
}
