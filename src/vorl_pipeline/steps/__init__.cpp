// The steps package: the concrete step classes, the error-handler strategies and the step factories.
#include "native/bridge.hpp"

#include <string>

namespace py = pybind11;

namespace {

// A name the package exports and the module under vorl_pipeline.steps that defines it.
struct Export {
    const char *name;
    const char *module;
};

constexpr const char *kFactories = "_func";

// Everything the package exports, in the order of `__all__`: the step classes, the error handlers, the factories.
constexpr Export kExports[] = {
    {"ComponentStep", "component_step"},
    {"ConditionalStep", "conditional_step"},
    {"GoToStep", "goto_step"},
    {"GuardStep", "guard_step"},
    {"InterruptStep", "interrupt_step"},
    {"LogStep", "log_step"},
    {"MapReduceStep", "map_reduce_step"},
    {"NoOpStep", "no_op_step"},
    {"ParallelStep", "parallel_step"},
    {"PauseStep", "pause_step"},
    {"StateOperatorStep", "state_operator_step"},
    {"SubgraphStep", "subgraph_step"},
    {"TerminatorStep", "terminator_step"},
    {"TryCatchStep", "try_catch_step"},
    {"WhileDoStep", "while_do_step"},
    {"EmptyStepErrorHandler", "step_error_handler.empty_step_error_handler"},
    {"FallbackStepErrorHandler", "step_error_handler.fallback_step_error_handler"},
    {"KeepStepErrorHandler", "step_error_handler.keep_step_error_handler"},
    {"RaiseStepErrorHandler", "step_error_handler.raise_step_error_handler"},
    {"bundle", kFactories},
    {"copy", kFactories},
    {"goto", kFactories},
    {"guard", kFactories},
    {"if_else", kFactories},
    {"interrupt", kFactories},
    {"log", kFactories},
    {"map_reduce", kFactories},
    {"no_op", kFactories},
    {"parallel", kFactories},
    {"pause", kFactories},
    {"step", kFactories},
    {"subgraph", kFactories},
    {"switch", kFactories},
    {"terminate", kFactories},
    {"toggle", kFactories},
    {"transform", kFactories},
    {"try_catch", kFactories},
    {"while_do", kFactories},
};

}  // namespace

VP_MODULE("vorl_pipeline.steps", true) {
    module.doc() = "Contains the base classes and implementations of pipeline steps.";
    py::list all;
    for (const auto &[name, submodule] : kExports) {
        module.attr(name) = vp::Module::import((std::string("vorl_pipeline.steps.") + submodule).c_str()).attr(name);
        all.append(name);
    }
    module.attr("__all__") = all;
}
