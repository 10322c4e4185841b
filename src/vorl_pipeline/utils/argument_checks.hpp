// Checks of constructor arguments: a wrong argument is refused with a coded error that names the
// argument, what it must be and what was given.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"

#include <string>

namespace vorl::arguments {
namespace py = pybind11;

// A given value as a message shows it: the short representation of a plain value, else its class.
inline std::string describe(py::handle value) {
    constexpr Py_ssize_t kShownLength = 60;
    PyObject *v = value.ptr();
    if (value.is_none() || PyBool_Check(v) || PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v)) {
        if (PyObject *text = PyObject_Repr(v)) {
            py::str shown = py::reinterpret_steal<py::str>(text);
            if (PyUnicode_GetLength(shown.ptr()) > kShownLength) {
                shown = py::str(shown[py::slice(0, kShownLength, 1)]) + py::str("...");
            }
            return vp::safe_str(shown);
        }
        PyErr_Clear();  // an integer too long to print
    }
    if (PyType_Check(v)) {
        return "the class " + vp::safe_str(py::getattr(value, "__qualname__", py::str("?")));
    }
    return "a " + vp::safe_str(py::type::handle_of(value).attr("__qualname__")) + " object";
}

// Raises `error_class`: "<argument> must be <expected>, not <given>. Pass <expected> and retry."
[[noreturn]] inline void refuse(py::handle error_class, const std::string &argument, const std::string &expected,
                                py::handle given) {
    vp::raise(error_class,
              argument + " must be " + expected + ", not " + describe(given) + ". Pass " + expected + " and retry.");
}

// `value` is None or an instance of `cls`; PipelineTypeError otherwise.
inline void check_optional_instance(const char *argument, py::handle value, py::handle cls, const char *expected) {
    if (!value.is_none() && !vp::isinstance(value, cls)) {
        refuse(errors::type_error(), argument, expected, value);
    }
}

// A string that UTF-8 can encode (logs, spans and node names carry it); PipelineValueError otherwise.
inline void check_text(const char *argument, py::handle text) {
    Py_ssize_t size = 0;
    if (!PyUnicode_AsUTF8AndSize(text.ptr(), &size)) {
        PyErr_Clear();
        vp::raise(errors::value_error(), std::string(argument) + " must be text that UTF-8 can encode, not " + describe(text) +
                                     " (it holds a lone surrogate). Pass valid text and retry.");
    }
}

// Text that names something: a string (PipelineTypeError otherwise) that UTF-8 can encode.
inline void check_name(const char *argument, py::handle name) {
    if (!PyUnicode_Check(name.ptr())) {
        refuse(errors::type_error(), argument, "a string", name);
    }
    check_text(argument, name);
}

// A string among the items that `argument` names ("<argument> must be strings"); PipelineTypeError otherwise.
inline void check_string_item(const std::string &argument, py::handle item) {
    if (!PyUnicode_Check(item.ptr())) {
        refuse(errors::type_error(), argument, "strings", item);
    }
}

// A callable; PipelineTypeError otherwise.
inline void check_callable(const char *argument, py::handle value, const char *expected) {
    if (!PyCallable_Check(value.ptr())) {
        refuse(errors::type_error(), argument, expected, value);
    }
}

// An object with a callable `method`, whatever its class; PipelineTypeError otherwise.
inline void check_has_method(const char *argument, py::handle value, const char *method, const char *expected) {
    if (!PyCallable_Check(py::getattr(value, method, py::none()).ptr())) {
        refuse(errors::type_error(), argument, expected, value);
    }
}

}  // namespace vorl::arguments
