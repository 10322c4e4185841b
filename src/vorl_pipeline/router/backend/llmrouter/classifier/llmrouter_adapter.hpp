// The routing steps of the classifier adapters' base, for a router that runs them in its own frame.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/router/backend/llmrouter/classifier/classifier_support.hpp"

namespace vorl::router::classifier {
namespace py = pybind11;

// What a router running the adapter's steps makes of them: `answer` turns the adapter's route (None
// when it has none) into the router's, `failed` the adapter's failure, raised as `route` raises it,
// into a route or an error of its own (both called while `router`'s frame runs).
struct RoutingCaller {
    py::object (*answer)(py::handle router, py::handle route);
    py::object (*failed)(py::handle router, const py::error_already_set &failure);
};

// The base adapter's `route(source, route_filter)` of `self` (`cls` being the base adapter class);
// with a `caller`, its answer and failures go through `caller` for `router`.
vp::Coro routing(py::object cls, py::object self, py::object source, py::object route_filter,
                 const RoutingCaller *caller, py::object router);

}  // namespace vorl::router::classifier
