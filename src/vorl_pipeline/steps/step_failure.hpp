// What the step node and the error handlers share about a caught failure: whether it is a
// cancellation, and how the step's context text goes in front of an error's message.
#pragma once

#include "native/bridge.hpp"

namespace vorl::steps {
namespace py = pybind11;

// asyncio.CancelledError, or LangGraph's NodeCancelledError (a cancelled node of a nested graph).
inline bool is_cancellation(py::handle exc) {
    if (PyObject_IsInstance(exc.ptr(), VP_IMPORT("asyncio", "CancelledError").ptr()) == 1) {
        return true;
    }
    // NodeCancelledError only exists once langgraph.errors is loaded; never import it just to check.
    static PyObject *node_cancelled = nullptr;
    if (!node_cancelled) {
        PyObject *errors = PyDict_GetItemString(PyImport_GetModuleDict(), "langgraph.errors");
        if (!errors) {
            return false;
        }
        node_cancelled = PyObject_GetAttrString(errors, "NodeCancelledError");
        if (!node_cancelled) {
            PyErr_Clear();
            return false;
        }
    }
    return PyObject_IsInstance(exc.ptr(), node_cancelled) == 1;
}

// Puts `context` in front of the error's message once: the first argument becomes one joined text
// (context + separator + old first argument), the other arguments stay; an error without arguments
// gets the context alone; an error whose message already starts with the context is left as it is.
// A `message` attribute that mirrored the first argument follows it, so str() of coded errors agrees.
inline void prefix_message_once(py::handle exc, const py::str &context, const char *separator) {
    py::tuple args = py::reinterpret_borrow<py::tuple>(exc.attr(VP_STR("args")));
    if (args.empty()) {
        exc.attr(VP_STR("args")) = py::make_tuple(context);
        return;
    }
    py::object first = args[0];
    py::str first_text = PyUnicode_Check(first.ptr()) ? py::reinterpret_borrow<py::str>(first)
                                                      : py::str(vp::safe_str(first));
    if (PyUnicode_Tailmatch(first_text.ptr(), context.ptr(), 0, PY_SSIZE_T_MAX, -1) == 1) {
        return;
    }
    py::str joined = py::reinterpret_steal<py::str>(PyUnicode_Concat(context.ptr(), py::str(separator).ptr()));
    joined = py::reinterpret_steal<py::str>(PyUnicode_Concat(joined.ptr(), first_text.ptr()));
    py::list rewritten;
    rewritten.append(joined);
    for (size_t i = 1; i < args.size(); ++i) {
        rewritten.append(args[i]);
    }
    exc.attr(VP_STR("args")) = py::tuple(rewritten);
    py::object message = py::getattr(exc, VP_STR("message"), py::none());
    if (!message.is_none() && message.equal(first)) {
        exc.attr(VP_STR("message")) = joined;
    }
}

}  // namespace vorl::steps
