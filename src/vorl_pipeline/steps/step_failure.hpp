// What the step node and the error handlers share about a caught failure: whether it is a
// cancellation, how the step's context text goes in front of an error's message, and which steps the
// failure left.
#pragma once

#include "native/bridge.hpp"

#include <algorithm>
#include <vector>

namespace vorl::steps {
namespace py = pybind11;

// asyncio.CancelledError, or LangGraph's NodeCancelledError (a cancelled node of a nested graph).
inline bool is_cancellation(py::handle exc) {
    if (vp::isinstance(exc, VP_IMPORT("asyncio", "CancelledError"))) {
        return true;
    }
    py::object node_cancelled = vp::class_if_loaded("langgraph.errors", "NodeCancelledError");
    return node_cancelled && vp::isinstance(exc, node_cancelled);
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

// The steps a failure left, innermost first, are carried on the error itself, so that a step holding
// other steps finds the child that failed by identity.
inline py::handle failed_steps_key() { return VP_STR("_failed_steps"); }

inline py::object failed_steps_of(py::handle error) {
    PyObject *steps = nullptr;
    if (PyObject_GetOptionalAttr(error.ptr(), failed_steps_key().ptr(), &steps) < 0) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(steps);
}

// Notes on `error` that it left `step`; an error that takes no attributes simply carries nothing.
inline void record_failed_step(py::handle error, py::handle step) {
    try {
        py::object steps = failed_steps_of(error);
        if (!steps || !PyList_Check(steps.ptr())) {
            steps = py::list();
            py::setattr(error, failed_steps_key(), steps);
        }
        Py_ssize_t count = PyList_GET_SIZE(steps.ptr());
        if (count == 0 || PyList_GET_ITEM(steps.ptr(), count - 1) != step.ptr()) {
            py::reinterpret_borrow<py::list>(steps).append(step);
        }
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);
    }
}

// The first of `children` that the failure left, looking through the error and the errors it was
// raised from (__cause__, __context__, original_error); None when it left none of them.
inline py::object find_failed_child(py::handle error, py::handle children) {
    constexpr size_t kChainLimit = 64;
    std::vector<py::object> chain{py::reinterpret_borrow<py::object>(error)};
    auto follow = [&chain](py::object next) {
        if (next && PyExceptionInstance_Check(next.ptr()) &&
            std::none_of(chain.begin(), chain.end(), [&](const py::object &seen) { return seen.is(next); })) {
            chain.push_back(std::move(next));
        }
    };
    for (size_t i = 0; i < chain.size() && i < kChainLimit; ++i) {
        py::object current = chain[i];
        py::object steps = failed_steps_of(current);
        if (steps && PyList_Check(steps.ptr())) {
            for (py::handle child : children) {
                for (py::handle step : steps) {
                    if (step.is(child)) {
                        return py::reinterpret_borrow<py::object>(child);
                    }
                }
            }
        }
        follow(py::reinterpret_steal<py::object>(PyException_GetCause(current.ptr())));
        follow(py::reinterpret_steal<py::object>(PyException_GetContext(current.ptr())));
        follow(py::getattr(current, VP_STR("original_error"), py::none()));
    }
    return py::none();
}

// find_failed_child, with None also when the error or the children cannot be read.
inline py::object failed_child(py::handle error, py::handle children) {
    try {
        return find_failed_child(error, children);
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);
        return py::none();
    }
}

}  // namespace vorl::steps
