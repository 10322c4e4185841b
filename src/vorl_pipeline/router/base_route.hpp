// The base router's own `route`, run by a router class whose `route` only restates it.
#pragma once

#include "native/bridge.hpp"

namespace vorl::router {

// `BaseRouter.route(self, source, route_filter, output_analytics)`: the base's own body in the caller's frame,
// or the entry that replaced it on the class.
vp::Coro base_route(pybind11::object self, pybind11::object source, pybind11::object route_filter,
                    pybind11::object output_analytics);

}  // namespace vorl::router
