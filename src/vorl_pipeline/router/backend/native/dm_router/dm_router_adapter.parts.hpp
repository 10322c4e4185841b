// Private to the module vorl_pipeline.router.backend.native.dm_router.dm_router_adapter: what its parts
// (dm_router_adapter.<concern>.cpp) share. dm_router_adapter.cpp builds the DMRouterAdapter class and holds its
// construction and `route`; its part holds the routing attempt (`selection`: the question, the decision model's
// answer and the fallback).
#pragma once

#include "native/bridge.hpp"

namespace vorl::router::dm {
namespace py = pybind11;

inline constexpr const char *kRouteQuestionKey = "route";
inline constexpr const char *kTextSourceSeparator = "\n";
inline constexpr const char *kTraceComponentName = "DMRouter";
inline constexpr const char *kDefaultInstructions = "Select the route that best matches the given input.";

// ---- dm_router_adapter.selection.cpp ----------------------------------------------------------------------

vp::Coro select_attempt(py::object self, py::object source, py::object route_filter);
py::object fallback(py::handle self, py::handle reason, py::handle token_usage);
py::object build_state(py::handle source);
py::object extract_answer(py::handle self, py::handle answer, py::handle criteria);

}  // namespace vorl::router::dm
