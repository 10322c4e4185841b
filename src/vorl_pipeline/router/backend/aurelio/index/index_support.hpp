// What the route index modules share: grouping utterances by route and the stored-utterance prefix test.
#pragma once

#include "vorl_pipeline/router/backend/aurelio/aurelio_support.hpp"

namespace vorl::aurelio::index {
namespace py = pybind11;

// The utterance list under `name`, created the first time the route is seen.
inline py::list route_list(py::dict routes, py::handle name) {
    if (!routes.contains(name)) {
        routes[name] = py::list();
    }
    return routes[name];
}

inline void append_to_route(py::dict routes, py::handle name, py::handle utterance) {
    route_list(routes, name).append(utterance);
}

// Whether a stored utterance is listed under `prefix`: any utterance without one, else text starting with it.
inline bool matches_prefix(py::handle utterance, py::handle prefix) {
    return prefix.is_none() || (PyUnicode_Check(utterance.ptr()) && vp::truthy(utterance.attr("startswith")(prefix)));
}

}  // namespace vorl::aurelio::index
