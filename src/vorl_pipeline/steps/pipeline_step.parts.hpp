// Private to the module vorl_pipeline.steps.pipeline_step: what its parts (pipeline_step.<concern>.cpp) share.
#pragma once

#include "native/bridge.hpp"

namespace vorl::steps {
namespace py = pybind11;

// The default cache key of one call of a step's node: a digest of what the step reads (its resolved
// inputs; without an input map the state keys it declares, or the whole state and context). A null
// object when those values have no stable rendering, so the call cannot be cached.
py::object default_cache_key(py::handle step, py::handle state, py::handle runtime);  // pipeline_step.cache_key.cpp

}  // namespace vorl::steps
