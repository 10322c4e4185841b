// What other modules of the package call of the tracing module directly from C++.
#pragma once

#include "native/bridge.hpp"

namespace vorl::tracing {

// False while the package's tracer is OpenTelemetry's proxy and no tracer provider is installed (the
// proxy then answers every span with a non-recording one): step nodes and invocations then open no
// span at all. A provider installed later is noticed at the next call.
bool spans_may_record();

// `tracer.start_as_current_span(name)` (the package's tracer when `tracer` is not given) as a context
// manager for vp::with_async or vp::EnteredContext around code that awaits; its span is what `__enter__`
// returns. Closed outside the context that ran it (a dropped run collected), it leaves that context alone
// instead of logging a failed detach.
pybind11::object current_span(pybind11::handle name, pybind11::handle tracer = pybind11::handle());

// `with current_span(name, tracer) as span: return await block(span)`, except that the graph's control
// flow (interrupts, parent commands, cancellations) leaves the span as if the block had ended normally and
// is raised after it.
vp::Coro in_current_span(pybind11::object name, pybind11::object tracer, vp::AsyncBlock block);

// `span.add_event(event, attributes=attributes)`.
void add_span_event(pybind11::handle span, pybind11::handle event, pybind11::handle attributes);

// The span `current_span(name)` makes current, held until `exit` without the context manager object: for a
// coroutine frame that awaits in between (its members are frame Locals).
class CurrentSpan {
  public:
    // The new span, now current.
    pybind11::object enter(pybind11::handle name);
    // Leaves it as the context manager's exit does: the context restored, `error` (when given, and then
    // being handled meanwhile) recorded, the span ended.
    void exit(pybind11::handle error = pybind11::handle());

  private:
    vp::Local span_;
    vp::Local token_;
};

// `set_span_success(span, result)` and `set_span_error(span, error, category)` of the module, without the call
// through Python.
void mark_span_success(pybind11::handle span, pybind11::handle result);
void mark_span_error(pybind11::handle span, pybind11::handle error, pybind11::handle category);

// A copy of the trace attributes active in the current context (`get_trace_attributes()` of the module).
pybind11::object trace_attributes();

// The thread id a running invocation generated but did not hand to the graph library (no checkpointer,
// none given): step nodes show it in the configuration their step sees. None outside such an invocation.
pybind11::object invocation_thread_id();
// The context variable holding it, set for the length of one invocation.
const pybind11::object &invocation_thread_id_var();

}  // namespace vorl::tracing
