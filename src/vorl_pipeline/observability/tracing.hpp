// What other modules of the package call of the tracing module directly from C++.
#pragma once

#include "native/bridge.hpp"

namespace vorl::tracing {

// False while the package's tracer (`get_tracer()`, made at the first call as the first span would make it) is
// OpenTelemetry's proxy and no tracer provider is installed: the proxy then answers every span with a
// non-recording one, and step nodes and invocations open no span at all. A provider installed later is
// noticed at the next call.
bool spans_may_record();

// A name of OpenTelemetry's trace API (`opentelemetry.trace.<name>`), looked up now.
pybind11::object trace_api(pybind11::handle name);

// `with tracer.start_as_current_span(name) as span: return await block(span)` (the package's tracer when
// `tracer` is None), except that the graph's control flow (interrupts, parent commands, cancellations) leaves
// the span as if the block had ended normally and is raised after it. A failure is recorded as
// `CurrentSpan::exit` records it. While the package's tracer can record no span (`spans_may_record`), the
// block gets OpenTelemetry's invalid span and no span is opened.
vp::Coro in_current_span(pybind11::object name, pybind11::object tracer, vp::AsyncBlock block);

// `span.add_event(event, attributes=attributes)`.
void add_span_event(pybind11::handle span, pybind11::handle event, pybind11::handle attributes);

// `span.record_exception(error)` with the event's `exception.message` and `exception.stacktrace` (causes and
// contexts included) masked by the redaction helper.
void record_exception(pybind11::handle span, pybind11::handle error);

// A span opened with the tracer's `start_as_current_span` and held current until `exit`, for a coroutine frame
// that awaits in between (its members are frame Locals). A frame dropped while its span is open is left by the
// collector before it finalizes anything of the frame's (see `watch_`).
class CurrentSpan {
  public:
      CurrentSpan() = default;
      CurrentSpan(const CurrentSpan &) = delete;
      CurrentSpan &operator=(const CurrentSpan &) = delete;
      ~CurrentSpan();
      // The new span, now current; `tracer` defaults to the package's.
      pybind11::object enter(pybind11::handle name, pybind11::handle tracer = pybind11::handle());
      // Leaves the block with `error` in flight (when given, and then being handled meanwhile). An Exception is
      // recorded on a recording span first, its text masked: the exception event and status ERROR, as the
      // tracer's own recording would show them. Closed outside the context it was entered in (a dropped run
      // collected), the block is left in that context. Once left, does nothing.
      void exit(pybind11::handle error = pybind11::handle());

  private:
      void unwatch();

      vp::EnteredContext block_;
      vp::Local span_;
      vp::Local context_;
      // An object only this frame holds, and a weak reference to it that outlives the frame, whose callback
      // leaves the block. The collector calls such callbacks before it finalizes anything it found unreachable:
      // were the block's generator finalized first, it would leave the block outside its context.
      vp::Local sentinel_;
      PyObject *watch_ = nullptr;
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
