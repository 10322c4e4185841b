// A router's call of a backend method that takes the source and the route filter by keyword, and the
// coroutine that awaits such a call.
#pragma once

#include "native/bridge.hpp"

namespace vorl::router {
namespace py = pybind11;

// `backend.<name>(source, route_filter=route_filter)`, by vectorcall: no argument tuple or dictionary.
inline py::object call_with_route_filter(py::handle backend, py::handle name, py::handle source,
                                         py::handle route_filter) {
    return vp::call_method_with_names(backend, name, VP_CACHED(py::make_tuple(VP_STR("route_filter"))), source,
                                      route_filter);
}

// A native coroutine answering what `awaitable` answers.
inline vp::Coro awaited(py::object awaitable) { co_return co_await awaitable; }

}  // namespace vorl::router
