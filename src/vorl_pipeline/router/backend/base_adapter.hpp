// What other modules call of the router adapters' base.
#pragma once

#include "native/bridge.hpp"

namespace vorl::router {
namespace py = pybind11;

// `adapter._validate_route(route_name, route_filter)`: the base's own check, run here unless the adapter
// replaces it.
bool route_passes(py::handle adapter, py::handle route_name, py::handle route_filter);

}  // namespace vorl::router
