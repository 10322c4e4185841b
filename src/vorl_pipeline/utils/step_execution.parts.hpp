// Private to the module vorl_pipeline.utils.step_execution: what its parts (step_execution.<concern>.cpp)
// share. step_execution.cpp runs steps directly; step_execution.state_keys.cpp holds the declared state keys'
// reducers and their with block.
#pragma once

#include "native/bridge.hpp"

namespace vorl::direct_run {
namespace py = pybind11;

// The reducers a state type declares with Annotated[..., reducer], by key.
py::object state_reducers(py::handle state_type);
// The class of state_keys_context's with blocks.
py::object build_state_keys_context(vp::Module module);

}  // namespace vorl::direct_run
