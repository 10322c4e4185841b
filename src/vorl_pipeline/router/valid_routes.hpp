// The one check of a router's `valid_routes` argument.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"

namespace vorl::router {
namespace py = pybind11;

// `valid_routes` is a collection of route names; a text (whose membership test would match parts of
// a name) or any value that is no collection is refused with PipelineTypeError.
inline void check_valid_routes(py::handle valid_routes) {
    PyObject *value = valid_routes.ptr();
    if (PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value) ||
        !vp::isinstance(valid_routes, VP_IMPORT("collections.abc", "Collection"))) {
        vorl::arguments::refuse(vorl::errors::type_error(), "valid_routes", "a set of route names", valid_routes);
    }
}

}  // namespace vorl::router
