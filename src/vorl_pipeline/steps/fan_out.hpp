// What the steps that run work at once share: the concurrency bound, its permits, and gathering
// that leaves nothing running or unstarted behind a failure.
#pragma once

#include "native/bridge.hpp"

#include <string>

namespace vorl::steps {
namespace py = pybind11;

// `max_concurrency` as given when it is None or an int (not a bool) of at least 1; a coded error otherwise.
inline py::object checked_max_concurrency(py::handle value) {
    if (value.is_none()) {
        return py::none();
    }
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
        vp::raise(VP_IMPORT("vorl_pipeline.exceptions", "PipelineTypeError"),
                  "max_concurrency must be an integer or None, got a value of type " +
                      vp::safe_str(py::type::handle_of(value).attr("__name__")) + ". Pass a positive integer and retry.");
    }
    if (value.cast<long long>() < 1) {
        vp::raise(VP_IMPORT("vorl_pipeline.exceptions", "PipelineValueError"),
                  "max_concurrency must be a positive integer, got " + vp::safe_str(value) +
                      ". Pass a positive integer and retry.");
    }
    return py::reinterpret_borrow<py::object>(value);
}

// A semaphore with `bound` permits for one run, or None when there is no bound.
inline py::object run_semaphore(py::handle bound) {
    if (!vp::truthy(bound)) {
        return py::none();
    }
    return VP_IMPORT("asyncio", "Semaphore")(bound);
}

// Closes each coroutine of `awaitables` (closing one that ran or finished changes nothing).
inline void close_coroutines(py::handle awaitables) {
    py::handle is_coroutine = VP_IMPORT("asyncio", "iscoroutine");
    for (py::handle awaitable : awaitables) {
        if (vp::truthy(is_coroutine(awaitable))) {
            awaitable.attr("close")();
        }
    }
}

// Awaits `awaitable`, inside one permit of `semaphore` when it is set. A failure ends the whole run, so
// its permit is not handed on: no waiting awaitable starts after it. One whose permit never comes (the
// run failed or was cancelled meanwhile) is closed unstarted.
inline vp::Coro holding_permit(py::object semaphore, py::object awaitable) {
    if (!vp::truthy(semaphore)) {
        co_return co_await awaitable;
    }
    py::object acquiring = semaphore.attr("acquire")();
    try {
        co_await acquiring;
    } catch (py::error_already_set &) {
        close_coroutines(py::make_tuple(awaitable));
        throw;
    }
    py::object result = co_await awaitable;
    semaphore.attr("release")();
    co_return result;
}

// Awaits all of `awaitables` at once and returns their results in their order. The first failure
// cancels and awaits the others before it is raised; cancelling the gathering cancels them all.
inline py::object gather_all(py::handle awaitables) {
    return VP_IMPORT("vorl_core.concurrency", "parallel_gather")(*py::reinterpret_borrow<py::object>(awaitables));
}

}  // namespace vorl::steps
