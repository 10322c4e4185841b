// vorl_pipeline.steps.step_error_handler.keep_step_error_handler: a failed step leaves the state unchanged.
#include "vorl_pipeline/steps/step_error_handler/strategy_class.hpp"

namespace {

// Builds a strategy that absorbs a failure by returning None, which the base's contract reads as
// no update.
pybind11::object no_update(pybind11::handle, pybind11::handle, pybind11::handle, pybind11::handle, pybind11::handle) {
    return pybind11::none();
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.step_error_handler.keep_step_error_handler", false) {
    module.doc() = "Step error handler that leaves the state as it was.";
    // With no field given, the generated __init__ takes self alone, and the handler's only
    // settings are the level and logger from the base.
    vorl::steps::build_strategy_class(module, {.name = "KeepStepErrorHandler",
                                               .doc = "Absorbs a failure without an update.",
                                               .log_level = 30,
                                               .handle = no_update});
}
