// What other step modules use of vorl_pipeline.steps.pipeline_step from C++.
#pragma once

#include "native/bridge.hpp"

namespace vorl::steps {

// The body of a native step class's `execute`, which never reads its `config` argument.
using NativeExecuteBody = vp::Coro (*)(pybind11::object self, pybind11::object state, pybind11::object runtime,
                                       pybind11::object config);

// Declares `body` as what `cls`'s own `execute` runs. The node of a step whose `execute` is that class entry
// awaits `body` in its own frame and hands it the graph's configuration as it is, without the copy that would
// show the generated thread id under "configurable". Called once by the module that builds `cls`.
void declare_native_execute(pybind11::handle cls, NativeExecuteBody body);

}  // namespace vorl::steps
