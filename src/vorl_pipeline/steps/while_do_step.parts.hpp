// Private to the module vorl_pipeline.steps.while_do_step: what its parts (while_do_step.<concern>.cpp)
// share. while_do_step.cpp builds the WhileDoStep class and holds its definition; the parts add the graph
// wiring and the condition's evaluation.
#pragma once

#include "native/bridge.hpp"

#include <string>

namespace vorl::steps::while_do {
namespace py = pybind11;

inline constexpr const char *kModule = "vorl_pipeline.steps.while_do_step";
inline constexpr const char *kTrue = "true";
inline constexpr const char *kFalse = "false";
inline constexpr const char *kConditionSuffix = "__loop_condition";

extern py::handle while_do_class;  // WhileDoStep itself, kept for the life of the process (while_do_step.cpp)

inline const py::object &component_type() { return VP_IMPORT("vorl_core", "Component"); }
inline const py::object &command_type() { return VP_IMPORT("langgraph.types", "Command"); }

inline py::str suffixed(py::handle name, const char *suffix) { return py::str(std::string(py::str(name)) + suffix); }

// ---- the members each part adds (in the order the class lists them) ---------------------------------------

void add_wiring_members(vp::ClassBuilder &step);      // while_do_step.wiring.cpp
void add_evaluation_members(vp::ClassBuilder &step);  // while_do_step.evaluation.cpp

}  // namespace vorl::steps::while_do
