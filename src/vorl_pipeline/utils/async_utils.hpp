// What the steps call of vorl_pipeline.utils.async_utils directly from C++.
#pragma once

#include "native/bridge.hpp"

namespace vorl::async_utils {
namespace py = pybind11;

// What awaiting `execute_callable(func, arg)` does, started now: a coroutine function's own coroutine (awaited
// by the caller directly), or the awaitable of the run in a worker thread.
py::object start_callable(py::handle func, py::handle arg);

}  // namespace vorl::async_utils
