// What the steps that take an input map call of HasInputsMixin directly from C++.
#pragma once

#include "native/bridge.hpp"

namespace vorl::inputs {
namespace py = pybind11;

// Whether the mixin's own input-resolution hooks serve `step`: none of `_validate_mapped_inputs_from_dicts`,
// `_collect_missing_lookup_keys_from_dicts`, `_is_key_missing`, `_resolve_input_value`, `_unwrap_input_spec` is
// replaced on its class or instance.
bool uses_mixin_resolution(py::handle step);
// The same, and `_prepare_inputs_from_dicts` is the mixin's too.
bool checks_and_prepares_with_mixin(py::handle step);

// For such a step: what `_validate_mapped_inputs_from_dicts` refuses, then the inputs `_prepare_inputs_from_dicts`
// gives (not `safe`), in one walk of the input map. `after_check`, when given, runs on the same step and dicts once
// the mapped keys are found, before what preparing alone refuses (a spec that resolves to neither a key nor a Val)
// is raised.
using AfterCheck = void (*)(py::handle step, py::handle state_dict, py::handle context_dict);
py::dict checked_inputs(py::handle step, py::handle state_dict, py::handle context_dict,
                        AfterCheck after_check = nullptr);

}  // namespace vorl::inputs
