// Private to the module vorl_pipeline.observability.tracing: what its parts (tracing.<concern>.cpp) share.
// tracing.cpp builds the module; its parts hold what the rest of the package calls from C++: whether spans may
// record (`recording`), the marking of spans (`marking`) and the span held current across awaits
// (`current_span`).
#pragma once

#include "native/bridge.hpp"

namespace vorl::tracing {
namespace py = pybind11;

// ---- the module (tracing.cpp) -----------------------------------------------------------------------------

const py::object &tracing_module();

// A global of a loaded module, read from its namespace (null when unset); the namespace stays the module's own
// across a reload.
PyObject *module_global(const py::object &namespace_, py::handle name);

// ---- whether spans may record (tracing.recording.cpp) -----------------------------------------------------

// Whether a span `tracer` opens may record: the package's tracer (None stands for it) asks `spans_may_record`,
// any other answers for itself.
bool may_record_through(py::handle tracer);

// ---- span marking (tracing.marking.cpp) -------------------------------------------------------------------

// The text of an error as spans show it: its str(), secrets masked.
py::object masked_text(py::handle error);

// The keys of a mapping as telemetry texts, and those texts joined by commas.
py::list key_texts(py::handle keys);
py::object join_keys(const py::list &texts);

// A status ERROR with this description.
py::object error_status(py::handle description);

// The bodies of the module's `set_span_success` and `set_span_error`, their event given first.
void set_span_success(py::handle exit_event, py::handle span, py::handle result, py::handle output_attr);
void set_span_error(py::handle error_event, py::handle span, py::handle exception, py::handle category);

// ---- trace attributes (tracing.cpp) -----------------------------------------------------------------------

// A copy of the attributes the context variable holds (an empty dict when unset).
py::object get_trace_attributes(py::handle variable);

}  // namespace vorl::tracing
