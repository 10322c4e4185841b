// The native `_select_route` and `_select` bodies the routers run in their own frames (vp::NativeBodies).
#pragma once

#include "native/bridge.hpp"

namespace vorl::router {
namespace py = pybind11;

// A concrete router's `_select_route(source, route_filter)`.
using Selection = vp::Coro (*)(py::object self, py::object source, py::object route_filter);

// The `_select_route` bodies that `BaseRouter.route` runs in its own frame.
inline vp::NativeBodies<Selection> &native_selections() {
    static vp::NativeBodies<Selection> registered;
    return registered;
}

// The DM adapter's own `_select` bodies, run in the router's frame.
inline vp::NativeBodies<Selection> &dm_selections() {
    static vp::NativeBodies<Selection> registered;
    return registered;
}

}  // namespace vorl::router
