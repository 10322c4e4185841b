// vorl_pipeline.steps.step_error_handler.fallback_step_error_handler: a failed step takes a fallback's update.
#include "vorl_pipeline/steps/step_error_handler/strategy_class.hpp"

namespace {
namespace py = pybind11;
using vp::Args;

py::object store_fallback(Args &a) {
    a[0].attr(VP_STR("fallback")) = a[1];
    return py::none();
}

py::object call_fallback(Args &a) { return a[0].attr(VP_STR("fallback"))(a[1], a[2], a[3], a[4]); }

}  // namespace

VP_MODULE("vorl_pipeline.steps.step_error_handler.fallback_step_error_handler", false) {
    module.doc() = "Step error handler that takes the update a fallback callable returns.";
    vorl::steps::build_strategy_class(
        module, {.name = "FallbackStepErrorHandler",
                 .doc = "Absorbs a failure with the update that fallback(error, state, runtime, context) returns; "
                        "a step awaits an awaitable result.",
                 .init_signature = "self, fallback",
                 .log_level = 30,
                 .handle = call_fallback,
                 .set_fields = store_fallback});
}
