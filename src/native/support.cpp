#include "native/support.hpp"

#include <pybind11/detail/exception_translation.h>

#include <optional>

namespace vp {

[[noreturn]] void raise_instance(py::handle exc, py::handle cause) {
    if (cause) {
        PyException_SetCause(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
        PyException_SetContext(exc.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    }
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise(py::handle cls, const std::string &message) {
    py::object exc = cls(message);
    raise_instance(exc);
}

[[noreturn]] void raise_from(py::handle cls, const std::string &message, py::handle cause) {
    py::object exc = cls(message);
    raise_instance(exc, cause);
}

bool is_base_only(py::handle exc) {
    return !PyObject_TypeCheck(exc.ptr(), reinterpret_cast<PyTypeObject *>(PyExc_Exception));
}

bool is_control_flow(py::handle exc) {
    if (is_base_only(exc)) {
        return true;  // CancelledError, GeneratorExit, KeyboardInterrupt, SystemExit
    }
    // GraphBubbleUp can only exist once langgraph.errors is loaded; never import it just to check.
    static PyObject *bubble_up = nullptr;
    if (!bubble_up) {
        PyObject *modules = PyImport_GetModuleDict();
        PyObject *errors = PyDict_GetItemString(modules, "langgraph.errors");
        if (!errors) {
            return false;
        }
        bubble_up = PyObject_GetAttrString(errors, "GraphBubbleUp");
        if (!bubble_up) {
            PyErr_Clear();
            return false;
        }
    }
    return PyObject_IsInstance(exc.ptr(), bubble_up) == 1;
}

static std::string text_or(PyObject *text, const char *fallback) {
    if (!text) {
        PyErr_Clear();
        return fallback;
    }
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text, &size);
    std::string out = data ? std::string(data, static_cast<size_t>(size)) : std::string(fallback);
    if (!data) {
        PyErr_Clear();
    }
    Py_DECREF(text);
    return out;
}

std::string safe_str(py::handle obj, const char *fallback) {
    return text_or(PyObject_Str(obj.ptr()), fallback);
}

std::string safe_repr(py::handle obj, const char *fallback) {
    return text_or(PyObject_Repr(obj.ptr()), fallback);
}

py::object import_if_built(const char *module, const char *attr) {
    try {
        return py::module_::import(module).attr(attr);
    } catch (py::error_already_set &e) {
        py::object missing = py::getattr(e.value(), "name", py::none());
        if (!e.matches(PyExc_ModuleNotFoundError) || !py::str(module).equal(missing)) {
            throw;
        }
        return py::none();
    }
}

py::object type_union(std::initializer_list<py::handle> members) {
    py::object result;
    for (py::handle member : members) {
        if (!result) {
            result = py::reinterpret_borrow<py::object>(member);
            continue;
        }
        PyObject *joined = PyNumber_Or(result.ptr(), member.ptr());
        if (!joined) {
            throw py::error_already_set();
        }
        result = py::reinterpret_steal<py::object>(joined);
    }
    return result;
}

py::error_already_set translated_error() {
    py::detail::try_translate_exceptions();
    return py::error_already_set();
}

py::object with(py::handle cm, const std::function<py::object(py::object)> &body) {
    py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(cm));
    py::object exit = type.attr("__exit__");
    py::object value = type.attr("__enter__")(cm);
    py::object result;
    std::optional<py::error_already_set> failure;
    try {
        result = body(value);
    } catch (py::error_already_set &e) {
        failure = e;
    } catch (...) {
        failure = translated_error();
    }
    if (failure) {
        py::object exc = failure->value();
        py::object suppress = exit(cm, py::type::handle_of(exc), exc, exc.attr("__traceback__"));
        if (!truthy(suppress)) {
            throw *failure;
        }
        return py::none();
    }
    exit(cm, py::none(), py::none(), py::none());
    return result;
}

}  // namespace vp
