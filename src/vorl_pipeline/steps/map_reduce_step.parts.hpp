// Private to the module vorl_pipeline.steps.map_reduce_step: what its parts (map_reduce_step.<concern>.cpp)
// share. map_reduce_step.cpp builds the MapReduceStep class and holds its construction; the parts add the
// run and the fanned-out inputs of its calls.
#pragma once

#include "native/bridge.hpp"

namespace vorl::steps::map_reduce {
namespace py = pybind11;

inline const py::object &component() { return VP_IMPORT("vorl_core", "Component"); }

// ---- the members each part adds (in the order the class lists them) ---------------------------------------

void add_execution_members(vp::ClassBuilder &step);  // map_reduce_step.execution.cpp
void add_inputs_members(vp::ClassBuilder &step);     // map_reduce_step.inputs.cpp

}  // namespace vorl::steps::map_reduce
