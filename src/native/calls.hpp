// Calls for hot paths: by vectorcall, with interned names, without the bound method, the argument tuple and the
// keyword dict that `obj.attr(name)(args...)` builds; and calls with an argument tuple already made, which
// `callable(*args)` would copy. Everywhere else, call through pybind11.
#pragma once

#include "native/support.hpp"

#include <array>

namespace vp {
namespace py = pybind11;

namespace detail {

// How many of `count` arguments go by position when the last `len(kwnames)` go by name.
inline size_t positional_count(size_t count, py::handle kwnames) {
    return count - static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
}

}  // namespace detail

// `callable(args...)`.
template <typename... Args>
py::object call(py::handle callable, const Args &...args) {
    std::array<PyObject *, sizeof...(Args)> stack{py::handle(args).ptr()...};
    return steal_checked(PyObject_Vectorcall(callable.ptr(), stack.data(), stack.size(), nullptr));
}

// `callable(args...)` whose last `len(kwnames)` arguments go by the keyword names in `kwnames` (a tuple of
// interned names).
template <typename... Args>
py::object call_with_names(py::handle callable, py::handle kwnames, const Args &...args) {
    std::array<PyObject *, sizeof...(Args)> stack{py::handle(args).ptr()...};
    return steal_checked(PyObject_Vectorcall(callable.ptr(), stack.data(),
                                                   detail::positional_count(stack.size(), kwnames), kwnames.ptr()));
}

// `callable(*args, **kwargs)` for a dict of keyword arguments.
template <typename... Args>
py::object call_with_keywords(py::handle callable, py::handle kwargs, const Args &...args) {
    std::array<PyObject *, sizeof...(Args)> stack{py::handle(args).ptr()...};
    return steal_checked(PyObject_VectorcallDict(callable.ptr(), stack.data(), stack.size(), kwargs.ptr()));
}

// `callable(*args, **kwargs)` for a tuple of arguments and a dict of keyword arguments (null: none).
inline py::object call_unpacked(py::handle callable, py::handle args, py::handle kwargs = py::handle()) {
    return steal_checked(PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr()));
}

// `obj.<name>(args...)`: found on the instance or its type as attribute lookup finds it.
template <typename... Args>
py::object call_method(py::handle obj, py::handle name, const Args &...args) {
    std::array<PyObject *, sizeof...(Args) + 1> stack{obj.ptr(), py::handle(args).ptr()...};
    return steal_checked(PyObject_VectorcallMethod(name.ptr(), stack.data(), stack.size(), nullptr));
}

// `obj.<name>(args...)` whose last `len(kwnames)` arguments go by the keyword names in `kwnames`.
template <typename... Args>
py::object call_method_with_names(py::handle obj, py::handle name, py::handle kwnames, const Args &...args) {
    std::array<PyObject *, sizeof...(Args) + 1> stack{obj.ptr(), py::handle(args).ptr()...};
    return steal_checked(PyObject_VectorcallMethod(name.ptr(), stack.data(),
                                                         detail::positional_count(stack.size(), kwnames),
                                                         kwnames.ptr()));
}

}  // namespace vp
