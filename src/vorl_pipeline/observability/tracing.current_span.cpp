// The span held current across awaits: entered, left with the failure recorded masked, and the block run in it.
#include "vorl_pipeline/observability/tracing.hpp"
#include "vorl_pipeline/observability/tracing.parts.hpp"

#include "native/bridge.hpp"

#include <unordered_map>
#include <utility>

namespace {
namespace py = pybind11;

// The contextvars context the thread runs in (null before any was made).
PyObject *running_context() { return PyThreadState_Get()->context; }

// While alive, the thread runs in `context` when that is not the running one and is entered nowhere (the
// context of a dropped run, which the collector closes from another); otherwise it changes nothing.
class RunningIn {
public:
    explicit RunningIn(py::handle context) {
        if (context && context.ptr() != running_context()) {
            if (PyContext_Enter(context.ptr()) == 0) {
                entered_ = context.ptr();
            } else {
                vp::catch_exception(py::error_already_set());  // entered elsewhere: left where it runs
            }
        }
    }
    ~RunningIn() {
        if (entered_ && vp::thread_state_attached() && PyContext_Exit(entered_) < 0) {
            PyErr_WriteUnraisable(entered_);
        }
    }
    RunningIn(const RunningIn &) = delete;
    RunningIn &operator=(const RunningIn &) = delete;

private:
    PyObject *entered_ = nullptr;
};

// The weak references of the open spans' sentinels, each with the span it leaves. They are kept alive here: the
// collector calls the callback of a weak reference only while the reference itself is reachable.
std::unordered_map<PyObject *, vorl::tracing::CurrentSpan *> &watched_spans() {
    static auto *watched = new std::unordered_map<PyObject *, vorl::tracing::CurrentSpan *>();
    return *watched;
}

// The weak reference's callback; what leaving the block raised is reported by whoever calls it (the collector).
PyObject *leave_dropped_span(PyObject *, PyObject *watch) {
    return vp::answering([&] {
        auto found = watched_spans().find(watch);
        if (found != watched_spans().end()) {
            found->second->exit();
        }
        return py::none();
    });
}

PyMethodDef leave_dropped_span_def = {"leave_dropped_span", leave_dropped_span, METH_O, nullptr};

}  // namespace

vorl::tracing::CurrentSpan::~CurrentSpan() {
    if (vp::thread_state_attached()) {
        unwatch();
    }
}

void vorl::tracing::CurrentSpan::unwatch() {
    if (watch_) {
        watched_spans().erase(watch_);
        Py_CLEAR(watch_);
    }
}

py::object vorl::tracing::CurrentSpan::enter(py::handle name, py::handle tracer) {
    py::object source = tracer && !tracer.is_none() ? py::reinterpret_borrow<py::object>(tracer)
                                                    : VP_IMPORT("vorl_pipeline.observability.tracing", "get_tracer")();
    // The failure is recorded masked by `exit`, not by the block.
    py::object block = vp::call_method_with_names(
        source, VP_STR("start_as_current_span"),
        VP_CACHED(py::make_tuple(VP_STR("record_exception"), VP_STR("set_status_on_exception"))), name,
        py::handle(Py_False), py::handle(Py_False));
    static PyObject *leave = PyCFunction_New(&leave_dropped_span_def, nullptr);
    sentinel_ = vp::steal_checked(PySet_New(nullptr));
    watch_ = vp::steal_checked(PyWeakref_NewRef(sentinel_.ptr(), leave)).release().ptr();
    watched_spans().emplace(watch_, this);
    span_ = block_.enter(block);
    context_ = py::reinterpret_borrow<py::object>(running_context());
    return span_;
}

void vorl::tracing::CurrentSpan::exit(py::handle error) {
    if (!span_) {
        return;
    }
    unwatch();
    py::object span = std::move(span_);
    py::object context = std::move(context_);
    RunningIn running(context);
    if (!error) {
        block_.exit();
        return;
    }
    vp::HandlingScope handling(error);
    try {
        if (vp::isinstance(error, PyExc_Exception) && vp::truthy(vp::call_method(span, VP_STR("is_recording")))) {
            record_exception(span, error);
            py::object description = py::str(vp::type_name(error)) + py::str(": ") + masked_text(error);
            vp::call_method(span, VP_STR("set_status"), error_status(description));
        }
    } catch (py::error_already_set &) {
        block_.exit(error);  // the span still ends and the context is restored; the recording's failure is raised
        throw;
    }
    block_.exit(error);
}

vp::Coro vorl::tracing::in_current_span(py::object name, py::object tracer, vp::AsyncBlock block) {
    if (!may_record_through(tracer)) {
        // Every span would be a non-recording one: the block runs with one, and no span is made current.
        vp::Coro inner = block(trace_api(VP_STR("INVALID_SPAN")));
        co_return co_await std::move(inner);
    }
    CurrentSpan current;
    vp::Local span = current.enter(name, tracer);
    vp::Local result, passing, failure;
    try {
        vp::Coro inner = block(std::move(span));
        result = co_await std::move(inner);
    } catch (py::error_already_set &e) {
        if (vp::is_control_flow(e.value())) {
            passing = e.value();
        } else {
            failure = e.value();
        }
    } VP_CATCH_ALL {
        failure = vp::translated_error().value();
    }
    current.exit(failure);
    if (failure) {
        vp::detail::reraise(failure);
    }
    if (passing) {
        vp::detail::reraise(passing);
    }
    co_return result;
}
