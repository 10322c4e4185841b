// Private to the module vorl_pipeline.router.router: what its parts (router.<concern>.cpp) share. router.cpp
// builds the BaseRouter class and holds its construction, its source checks and `_run`; its part holds routing
// (`routing`: `route`, the route-filter check and the fallback to the default route).
#pragma once

#include "native/bridge.hpp"

namespace vorl::router::base {
namespace py = pybind11;

inline const py::object &base_router() { return VP_IMPORT("vorl_pipeline.router.router", "BaseRouter"); }
inline const py::object &router_output() { return VP_IMPORT("vorl_pipeline.router.schema", "RouterOutput"); }

// isinstance(value, RouterOutput), answered without the model class's instance check for a plain str
// (router.cpp).
bool is_router_output(py::handle value);

// `item in container` (router.cpp).
bool contains(py::handle container, py::handle item);

// ---- router.routing.cpp -----------------------------------------------------------------------------------

vp::Coro route(py::object cls, py::object self, py::object source, py::object route_filter,
               py::object output_analytics);
vp::Coro get_router_output(py::object cls, py::object self, py::object source, py::object route_filter);
void validate_route_filter(py::object self, py::object route_filter);

}  // namespace vorl::router::base
