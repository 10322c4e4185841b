// What the route index modules share: grouping utterances by route, the
// stored-utterance prefix test and the stand-in class of an index whose extra is not installed (those not
// defined here are in aurelio_index.support.cpp).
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

// The content kind the route indexes record for an utterance, one rule for all of them: BASE64 for
// bytes (an image) and a "data:" text, URL for an http or https link, PLAINTEXT for any other text or
// value.
py::object content_type_of(py::handle utterance);

// Runs `define` (imports of an optional extra, then the class); when it meets an import error, binds
// that error as the module's `exception` and defines `class_name` as a class whose constructor raises it.
void define_guarded(vp::Module module, const char *class_name, void (*define)(vp::Module));

}  // namespace vorl::aurelio::index
