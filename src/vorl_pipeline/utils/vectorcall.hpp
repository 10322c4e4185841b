// Calls on the hot path of a step run: by vectorcall, with interned names, without the bound method and
// the argument tuple that `obj.attr(name)(args...)` builds.
#pragma once

#include "native/bridge.hpp"

#include <array>

namespace vorl::calls {
namespace py = pybind11;

inline py::object checked(PyObject *result) {
    if (!result) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// `obj.<name>(args...)`: found on the instance or its type as attribute lookup finds it.
template <typename... Args>
py::object method(py::handle obj, py::handle name, const Args &...args) {
    std::array<PyObject *, sizeof...(Args) + 1> stack{obj.ptr(), py::handle(args).ptr()...};
    return checked(PyObject_VectorcallMethod(name.ptr(), stack.data(), stack.size(), nullptr));
}

// `obj.<name>(args...)` whose last `len(kwnames)` arguments go by the keyword names in `kwnames` (a tuple of
// interned names), without the dict of keyword arguments.
template <typename... Args>
py::object method_with_keywords(py::handle obj, py::handle name, py::handle kwnames, const Args &...args) {
    std::array<PyObject *, sizeof...(Args) + 1> stack{obj.ptr(), py::handle(args).ptr()...};
    const size_t positional = stack.size() - static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
    return checked(PyObject_VectorcallMethod(name.ptr(), stack.data(), positional, kwnames.ptr()));
}

// `callable(args...)`.
template <typename... Args>
py::object call(py::handle callable, const Args &...args) {
    std::array<PyObject *, sizeof...(Args)> stack{py::handle(args).ptr()...};
    return checked(PyObject_Vectorcall(callable.ptr(), stack.data(), stack.size(), nullptr));
}

// `callable(args...)` whose last `len(kwnames)` arguments go by the keyword names in `kwnames` (a tuple of
// interned names).
template <typename... Args>
py::object call_with_names(py::handle callable, py::handle kwnames, const Args &...args) {
    std::array<PyObject *, sizeof...(Args)> stack{py::handle(args).ptr()...};
    const size_t positional = stack.size() - static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
    return checked(PyObject_Vectorcall(callable.ptr(), stack.data(), positional, kwnames.ptr()));
}

// `callable(*args, **kwargs)` for a dict of keyword arguments.
template <typename... Args>
py::object call_with_keywords(py::handle callable, py::handle kwargs, const Args &...args) {
    std::array<PyObject *, sizeof...(Args)> stack{py::handle(args).ptr()...};
    return checked(PyObject_VectorcallDict(callable.ptr(), stack.data(), stack.size(), kwargs.ptr()));
}

// `obj.<name>`, the attribute lookup itself.
inline py::object attribute(py::handle obj, py::handle name) { return checked(PyObject_GetAttr(obj.ptr(), name.ptr())); }

}  // namespace vorl::calls
