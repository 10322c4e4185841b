// The earlier names of the bridge's call helpers (native/calls.hpp), for the files that still use them.
#pragma once

#include "native/bridge.hpp"

namespace vorl::calls {
namespace py = pybind11;

using vp::call;
using vp::call_with_keywords;
using vp::call_with_names;

inline py::object checked(PyObject *result) { return vp::steal_checked(result); }

template <typename... Args>
py::object method(py::handle obj, py::handle name, const Args &...args) {
    return vp::call_method(obj, name, args...);
}

template <typename... Args>
py::object method_with_keywords(py::handle obj, py::handle name, py::handle kwnames, const Args &...args) {
    return vp::call_method_with_names(obj, name, kwnames, args...);
}

inline py::object attribute(py::handle obj, py::handle name) { return py::getattr(obj, name); }

}  // namespace vorl::calls
