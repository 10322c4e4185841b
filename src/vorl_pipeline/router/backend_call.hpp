// A router's call of a backend method that takes the source and the route filter by keyword, and the
// coroutine that awaits such a call.
#pragma once

#include "native/bridge.hpp"

namespace vorl::router {
namespace py = pybind11;

// `backend.<name>(source, route_filter=route_filter)`, by vectorcall: no argument tuple or dictionary.
inline py::object call_with_route_filter(py::handle backend, py::handle name, py::handle source,
                                         py::handle route_filter) {
    PyObject *arguments[] = {backend.ptr(), source.ptr(), route_filter.ptr()};
    PyObject *call = PyObject_VectorcallMethod(name.ptr(), arguments, 2,
                                               VP_CACHED(py::make_tuple(VP_STR("route_filter"))).ptr());
    if (!call) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(call);
}

// A native coroutine answering what `awaitable` answers.
inline vp::Coro awaited(py::object awaitable) { co_return co_await awaitable; }

}  // namespace vorl::router
