// What the steps call of vorl_pipeline.utils.async_utils directly from C++.
#pragma once

#include "native/bridge.hpp"

namespace vorl::async_utils {
namespace py = pybind11;

// A run of `func(arg)` started now: a coroutine function's own coroutine, or the loop's future of the run in a
// worker thread (`in_worker` set), whose result the caller awaits in turn when it is awaitable.
py::object start_callable(py::handle func, py::handle arg, bool &in_worker);

// Whether `value` is awaitable: its type awaits, or it is a generator-based coroutine.
bool is_awaitable(py::handle value);

}  // namespace vorl::async_utils
