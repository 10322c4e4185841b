// What other modules of the package call of the tracing module directly from C++.
#pragma once

#include <pybind11/pybind11.h>

namespace vorl::tracing {

// False while no tracer provider is installed (OpenTelemetry's proxy answers every span with a
// non-recording one): a step node then opens no span at all. A provider installed later is noticed
// at the next call.
bool spans_may_record();

// The thread id a running invocation generated but did not hand to the graph library (no checkpointer,
// none given): step nodes show it in the configuration their step sees. None outside such an invocation.
pybind11::object invocation_thread_id();
// The context variable holding it, set for the length of one invocation.
const pybind11::object &invocation_thread_id_var();

}  // namespace vorl::tracing
