// Private to the module vorl_pipeline.steps.conditional_step: what its parts (conditional_step.<concern>.cpp)
// share. conditional_step.cpp builds the ConditionalStep class; each part adds the members of one concern to it.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

#include <initializer_list>
#include <string>

namespace vorl::steps::conditional {
namespace py = pybind11;

inline constexpr const char *kModule = "vorl_pipeline.steps.conditional_step";
inline constexpr const char *kDefaultBranch = "__default__";

// ---- the members each part adds (in the order the class lists them) ---------------------------------------

void add_branch_members(vp::ClassBuilder &step);      // conditional_step.branches.cpp
void add_execution_members(vp::ClassBuilder &step);   // conditional_step.execution.cpp
void add_evaluation_members(vp::ClassBuilder &step);  // conditional_step.evaluation.cpp
void add_graph_members(vp::ClassBuilder &step);       // conditional_step.graph.cpp
void add_input_members(vp::ClassBuilder &step);       // conditional_step.inputs.cpp
void add_diagram_members(vp::ClassBuilder &step);     // conditional_step.diagram.cpp

// ---- the class and the names used from other modules ------------------------------------------------------

py::handle conditional_class();  // the ConditionalStep class itself (conditional_step.cpp)

inline py::handle default_branch() { return VP_STR(kDefaultBranch); }
inline py::handle emitter_key() { return VP_STR("event_emitter"); }
inline const py::object &step_class() { return VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"); }
inline const py::object &terminator_class() {
    return VP_IMPORT("vorl_pipeline.steps.terminator_step", "TerminatorStep");
}
inline const py::object &component_class() { return VP_IMPORT("vorl_core", "Component"); }
inline const py::object &inputs_mixin() { return VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin"); }
inline const py::object &create_edge() { return VP_IMPORT("vorl_pipeline.utils.graph", "create_edge"); }
inline const py::object &is_step_list() { return VP_IMPORT("vorl_pipeline.utils.step_execution", "is_step_list"); }

inline bool is_step(py::handle obj) { return vp::isinstance(obj, step_class()); }
inline bool is_terminator(py::handle obj) { return vp::isinstance(obj, terminator_class()); }
inline bool is_conditional(py::handle obj) { return vp::isinstance(obj, conditional_class()); }
inline bool is_component(py::handle obj) { return vp::isinstance(obj, component_class()); }
inline bool is_excluded_step(py::handle obj) { return is_step(obj) && vp::truthy(obj.attr(VP_STR("is_excluded"))); }

// ---- small helpers --------------------------------------------------------------------------------------

inline std::string quoted(py::handle value) { return "'" + vp::safe_str(value) + "'"; }

inline void warn(py::handle self, const std::string &message) {
    // Native frames are not Python frames: level 1 is already the caller of the step's method.
    vp::call_method_with_names(self.attr(VP_STR("_logger")), VP_STR("warning"),
                               VP_CACHED(py::make_tuple(VP_STR("stacklevel"))), py::str(message), py::int_(1));
}

// A new dict with the entries of `mapping` in order (an empty one for None).
inline py::dict copy_of(py::handle mapping) {
    return mapping.is_none() ? py::dict() : py::dict(VP_IMPORT("builtins", "dict")(mapping));
}

// A new list of the items of `items`.
inline py::list copy_list(py::handle items) {
    PyObject *copy = PySequence_List(items.ptr());
    if (!copy) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(copy);
}

inline py::list list_of(std::initializer_list<py::handle> items) {
    py::list out;
    for (py::handle item : items) {
        out.append(item);
    }
    return out;
}

// ---- branch values (conditional_step.branches.cpp) --------------------------------------------------------

// The steps of a branch value: a single step as a one-step list, a list as itself, else nothing.
py::list branch_steps(py::handle branch);
// The branch's steps that take part in a run: excluded steps left out, any other item kept.
py::list live_items(py::handle branch);
// The graph nodes a jump into the branch enters: its first live step's node, or the branch entries of an
// expanded parallel step, which has no node of its own; empty when the branch has no step to enter.
py::list branch_entry_nodes(py::handle branch);
// A list of steps none of which runs: the route passes through to what follows the step.
bool passes_through(py::handle branch);
// The node where the step's branch ends meet, and where a route that passes through goes.
py::str join_name(py::handle self);

}  // namespace vorl::steps::conditional
