// What other step modules use of vorl_pipeline.steps.pipeline_step from C++.
#pragma once

#include "native/bridge.hpp"

namespace vorl::steps {

// Declares that `cls`'s own `execute` never reads its `config` argument: the node of a step whose `execute`
// is that entry hands it the graph's configuration as it is, without the copy that would show the generated
// thread id under "configurable". Called once by the module that builds `cls`.
void declare_config_unread_execute(pybind11::handle cls);

}  // namespace vorl::steps
