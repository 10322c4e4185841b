// Private to the module vorl_pipeline.steps._func: what its parts (_func.<concern>.cpp) share. _func.cpp
// defines the leaf factories and the naming helpers; the parts add the control-flow, the condition and the
// state-operator factories.
#pragma once

#include "native/bridge.hpp"

namespace vorl::steps::factories {
namespace py = pybind11;

inline constexpr const char *kModule = "vorl_pipeline.steps._func";

// What the factories' declarations share, made once by the module.
struct Declarations {
    py::object str_type;
    // Annotations written as the step classes' are (steps/step_types.hpp).
    vp::TypeNames type_of;
    const char *steps_type;
    const char *other_steps_type;
    // The settings every factory shares annotated, and every other parameter but `name` that the constructor of
    // `cls` takes under the same name annotated as the constructor has it.
    vp::Signature signature(const char *text, py::handle cls) const;
};

// ---- naming (_func.cpp) -------------------------------------------------------------------------------------

// The `__name__` of `value`, or null when it has none (any other failure of the lookup propagates).
py::object name_attribute(py::handle value);
const py::object &component_class();
py::object generate_name(py::handle prefix);
// The condition's `__name__`, or "condition" when it has none.
py::object condition_name(py::handle condition);
// A function's `__name__`, or `fallback` when it has none or is a lambda.
py::object function_name_or(py::handle function, const char *fallback);
// The keyword arguments of a factory call for its step class, `name` settled.
py::dict with_name(const vp::Args &a, py::object name);
// The given name, or one generated from `prefix` when it is None.
py::object settled_name(const vp::Args &a, py::handle prefix);

// ---- condition adapters (_func.condition_adapters.cpp) ----------------------------------------------------

// The condition's result as a lower-cased route text.
py::object string_condition(py::object condition);
// The condition's result as it is, for the guard step to judge.
py::object bool_condition(py::object condition);
// Whether the state's value under `key` is truthy.
py::object string_key_condition(py::object key);
// Route texts of component conditions, read like those of callables: one lower-cased text per result.
py::object lower_case_aggregator();

// ---- the factories each part adds (in the order the module lists them) ------------------------------------

void add_control_flow_factories(vp::Module module, const Declarations &declarations, const py::object &try_catch,
                                const py::object &while_do, const py::object &parallel,
                                const py::object &map_reduce);  // _func.control_flow.cpp
void add_condition_factories(vp::Module module, const Declarations &declarations, const py::object &conditional,
                             const py::object &guard_step, const py::object &no_op);  // _func.conditions.cpp
void add_state_operator_factories(vp::Module module, const Declarations &declarations,
                                  const py::object &state_operator);  // _func.state_operators.cpp

}  // namespace vorl::steps::factories
