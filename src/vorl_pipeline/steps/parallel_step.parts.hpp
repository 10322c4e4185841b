// Private to the module vorl_pipeline.steps.parallel_step: what its parts (parallel_step.<concern>.cpp)
// share. parallel_step.cpp builds the ParallelStep class; each part adds the members of one concern to it.
#pragma once

#include "native/bridge.hpp"

namespace vorl::steps::parallel {
namespace py = pybind11;

// ---- the members each part adds (in the order the class lists them) ---------------------------------------

void add_graph_members(vp::Module module, vp::ClassBuilder &step);      // parallel_step.graph.cpp
void add_execution_members(vp::Module module, vp::ClassBuilder &step);  // parallel_step.execution.cpp
void add_copy_plan_members(vp::ClassBuilder &step);                     // parallel_step.copy_plan.cpp
void add_diagram_members(vp::ClassBuilder &step);                       // parallel_step.diagram.cpp

// ---- small helpers --------------------------------------------------------------------------------------

inline const py::object &step_base() { return VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"); }

inline bool is_step(py::handle value) { return vp::isinstance(value, step_base()); }
inline bool is_step_list(py::handle value) {
    return vp::truthy(VP_IMPORT("vorl_pipeline.utils.step_execution", "is_step_list")(value));
}
inline bool is_excluded(py::handle step) { return vp::truthy(step.attr(VP_STR("is_excluded"))); }
inline py::object name_of(py::handle step) { return step.attr(VP_STR("name")); }

inline py::object merger_name(py::handle self) { return py::str(vp::str_text(name_of(self)) + "_merger"); }

inline py::object frozen(py::handle keys) { return py::frozenset(py::reinterpret_borrow<py::object>(keys)); }

// The steps of a branch that run: pipeline steps that are not excluded, in order (parallel_step.cpp).
py::list counted_steps(py::handle branch);

}  // namespace vorl::steps::parallel
