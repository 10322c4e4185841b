// Small helpers shared by every module: interned names, cached lookups, raising coded errors.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/gil_safe_call_once.h>

#include <functional>
#include <initializer_list>
#include <string>

namespace vp {
namespace py = pybind11;

// An interned string created once per call site and kept for the life of the process.
#define VP_STR(literal)                                                              \
    ([]() -> ::pybind11::handle {                                                    \
        static PyObject *interned_ = PyUnicode_InternFromString(literal);            \
        return interned_;                                                            \
    }())

// The value of `expr`, computed once per call site (GIL-safe: imports may release the GIL).
#define VP_CACHED(expr)                                                              \
    ([&]() -> const ::pybind11::object & {                                          \
        PYBIND11_CONSTINIT static ::pybind11::gil_safe_call_once_and_store<          \
            ::pybind11::object>                                                      \
            storage_;                                                                \
        return storage_                                                              \
            .call_once_and_store_result([&]() { return ::pybind11::object(expr); }) \
            .get_stored();                                                           \
    }())

// `module.attr`, imported and looked up once per call site.
#define VP_IMPORT(module_name, attr_name) \
    VP_CACHED(::pybind11::module_::import(module_name).attr(attr_name))
#define VP_MODULE_OBJ(module_name) VP_CACHED(::pybind11::module_::import(module_name))

// Raise `cls(message)` as the current Python error (optionally chained to `cause`).
[[noreturn]] void raise(py::handle cls, const std::string &message);
[[noreturn]] void raise_from(py::handle cls, const std::string &message, py::handle cause);
// Raise an already built exception instance, optionally chained to `cause`.
[[noreturn]] void raise_instance(py::handle exc, py::handle cause = py::handle());

// The exception object held by a caught error_already_set.
inline py::object exception_of(const py::error_already_set &e) { return e.value(); }

// True for exceptions no handler of the package may absorb: asyncio.CancelledError, GeneratorExit,
// KeyboardInterrupt, SystemExit and LangGraph's GraphBubbleUp family (interrupts, parent commands).
bool is_control_flow(py::handle exc);
// True for BaseExceptions outside the Exception family (GeneratorExit, KeyboardInterrupt, SystemExit, ...).
bool is_base_only(py::handle exc);

// bool(obj), raising what __bool__ raises.
inline bool truthy(py::handle obj) {
    int result = PyObject_IsTrue(obj.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

// str(obj) that never raises: `fallback` when __str__ fails.
std::string safe_str(py::handle obj, const char *fallback = "<unprintable>");
// repr(obj) that never raises.
std::string safe_repr(py::handle obj, const char *fallback = "<unrepresentable>");

// `module.attr`, or None when `module` itself is not part of the installation (a failure inside it
// still raises): lets code recognise classes of modules that may be absent without failing on them.
py::object import_if_built(const char *module, const char *attr);

// The union type `first | second | ...` of annotations (types.UnionType, as `|` builds it in Python).
py::object type_union(std::initializer_list<py::handle> members);

// Inside a `catch (...)`: the caught C++ exception as the Python error pybind11 translates it to.
py::error_already_set translated_error();

// Run `body(value)` inside `with cm as value:`; __exit__ sees the exception and may suppress it.
py::object with(py::handle cm, const std::function<py::object(py::object)> &body);

}  // namespace vp
