// The names the annotations of the step classes and factories are written with, so that a class's constructor
// and the factory building it say the same.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

namespace vorl::steps {
namespace py = pybind11;

// Beside the builtins and typing's names (vp::TypeNames): `BasePipelineStep`, `Component`, `Val`;
// `PipelineSteps`, one step or a sequence of steps; `_Steps` and `_OtherSteps`, the type variables of a list of
// steps of one class each (`BasePipelineStep | list[_Steps]` takes `list[MyStep]`, not a tuple); `Condition`, a
// component or a callable of the state whose result is read as a judgement or a route; `InputKeys` and
// `OutputKeys`, the state keys a step reads and writes. Module initialisation only.
inline vp::TypeNames step_types() {
    vp::Module steps = vp::Module::import("vorl_pipeline.steps.pipeline_step");
    const py::object &base_step = VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep");
    const py::object &component = VP_IMPORT("vorl_core", "Component");
    vp::TypeNames base{{"BasePipelineStep", base_step}, {"Component", component}};
    return vp::TypeNames{{"BasePipelineStep", base_step},
                         {"Component", component},
                         {"Val", VP_IMPORT("vorl_pipeline.types", "Val")},
                         {"PipelineSteps", base("BasePipelineStep | Sequence[BasePipelineStep]")},
                         {"_Steps", steps.attr("_Steps")},
                         {"_OtherSteps", steps.attr("_OtherSteps")},
                         {"Condition", base("Component | Callable[[dict[str, Any]], Any]")},
                         {"InputKeys", base("list[str] | tuple[str, ...]")},
                         {"OutputKeys", base("str | Sequence[str]")}};
}

// Binds `_Steps` and `_OtherSteps` into a module whose annotations use them, so that its stub declares them.
inline void bind_step_list_types(vp::Module module) {
    vp::Module steps = vp::Module::import("vorl_pipeline.steps.pipeline_step");
    for (const char *name : {"_Steps", "_OtherSteps"}) {
        py::setattr(module, name, steps.attr(name));
    }
}

// A step class's constructor signature: the settings every step takes annotated (step_signature), `name` a str.
inline vp::Signature constructor_signature(const char *text) { return step_signature(text, py::type::of(py::str())); }

}  // namespace vorl::steps
