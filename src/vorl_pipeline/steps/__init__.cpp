// The steps package: the concrete step classes, the error-handler strategies and the step factories.
#include "native/bridge.hpp"

#include <string>
#include <utility>

namespace py = pybind11;

VP_MODULE("vorl_pipeline.steps", true) {
    module.doc() = "Contains the base classes and implementations of pipeline steps.";
    static const char *const factories[] = {"bundle", "copy", "goto", "guard", "if_else", "interrupt", "log",
                                            "map_reduce", "no_op", "parallel", "pause", "step", "subgraph", "switch",
                                            "terminate", "toggle", "transform", "try_catch", "while_do"};
    vp::Module func = vp::Module::import("vorl_pipeline.steps._func");
    for (const char *name : factories) {
        module.attr(name) = func.attr(name);
    }
    // (module under vorl_pipeline.steps, class), in the order of the module paths.
    static const std::pair<const char *, const char *> classes[] = {
        {"component_step", "ComponentStep"},
        {"conditional_step", "ConditionalStep"},
        {"goto_step", "GoToStep"},
        {"guard_step", "GuardStep"},
        {"interrupt_step", "InterruptStep"},
        {"log_step", "LogStep"},
        {"map_reduce_step", "MapReduceStep"},
        {"no_op_step", "NoOpStep"},
        {"parallel_step", "ParallelStep"},
        {"pause_step", "PauseStep"},
        {"state_operator_step", "StateOperatorStep"},
        {"step_error_handler.empty_step_error_handler", "EmptyStepErrorHandler"},
        {"step_error_handler.fallback_step_error_handler", "FallbackStepErrorHandler"},
        {"step_error_handler.keep_step_error_handler", "KeepStepErrorHandler"},
        {"step_error_handler.raise_step_error_handler", "RaiseStepErrorHandler"},
        {"subgraph_step", "SubgraphStep"},
        {"terminator_step", "TerminatorStep"},
        {"try_catch_step", "TryCatchStep"},
        {"while_do_step", "WhileDoStep"},
    };
    for (const auto &[submodule, name] : classes) {
        module.attr(name) = vp::Module::import((std::string("vorl_pipeline.steps.") + submodule).c_str()).attr(name);
    }
    vp::set_all(module, {"ComponentStep", "ConditionalStep", "GoToStep", "GuardStep", "InterruptStep", "LogStep",
                         "MapReduceStep", "NoOpStep", "ParallelStep", "PauseStep", "StateOperatorStep",
                         "SubgraphStep", "TerminatorStep", "TryCatchStep", "WhileDoStep", "EmptyStepErrorHandler",
                         "FallbackStepErrorHandler", "KeepStepErrorHandler", "RaiseStepErrorHandler", "bundle",
                         "copy", "goto", "guard", "if_else", "interrupt", "log", "map_reduce", "no_op", "parallel",
                         "pause", "step", "subgraph", "switch", "terminate", "toggle", "transform", "try_catch",
                         "while_do"});
}
