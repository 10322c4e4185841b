// The step error handler package: the ready-made strategies.
#include "native/bridge.hpp"

// Gathers four strategy classes into the package by importing each one's module and binding the
// class here under its own name.
VP_MODULE("vorl_pipeline.steps.step_error_handler", true) {
    module.doc() = "Step error handlers: what a failed step does to the pipeline.";
    static constexpr const char *exports[][2] = {
        {"EmptyStepErrorHandler", "vorl_pipeline.steps.step_error_handler.empty_step_error_handler"},
        {"FallbackStepErrorHandler", "vorl_pipeline.steps.step_error_handler.fallback_step_error_handler"},
        {"KeepStepErrorHandler", "vorl_pipeline.steps.step_error_handler.keep_step_error_handler"},
        {"RaiseStepErrorHandler", "vorl_pipeline.steps.step_error_handler.raise_step_error_handler"},
    };
    // entry[0] is both the attribute read from the strategy's module and the name set on the
    // package. set_all repeats these names, so a new strategy must be added in both places.
    for (const auto &entry : exports) {
        module.attr(entry[0]) = vp::Module::import(entry[1]).attr(entry[0]);
    }
    vp::set_all(module, {"EmptyStepErrorHandler", "FallbackStepErrorHandler", "KeepStepErrorHandler",
                         "RaiseStepErrorHandler"});
}
