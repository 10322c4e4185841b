// Private to the module vorl_pipeline.steps.goto_step: what its parts (goto_step.<concern>.cpp) share.
// goto_step.cpp builds the GoToStep class and holds its construction, run and graph wiring; the parts add
// the target's resolution and the diagram.
#pragma once

#include "native/bridge.hpp"

namespace vorl::steps::go_to {
namespace py = pybind11;

inline constexpr const char *kEnd = "END";

// (step, state graph) of the go-to node running in this context; unset in direct runs (goto_step.cpp).
extern PyObject *running_node;
// The node a recovered go-to goes on through to the next step: a pass-through (goto_step.cpp).
extern py::handle pass_through;

inline const py::object &base_step() { return VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"); }
inline const py::object &val_type() { return VP_IMPORT("vorl_pipeline.types", "Val"); }

inline bool is_end(py::handle target) {
    return PyUnicode_Check(target.ptr()) && PyUnicode_CompareWithASCIIString(target.ptr(), kEnd) == 0;
}

// ---- the members each part adds (in the order the class lists them) ---------------------------------------

void add_target_members(vp::ClassBuilder &step);   // goto_step.targets.cpp
void add_diagram_members(vp::ClassBuilder &step);  // goto_step.diagram.cpp

}  // namespace vorl::steps::go_to
