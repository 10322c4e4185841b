// What other modules of the package call of the tracing module directly from C++.
#pragma once

namespace vorl::tracing {

// False while no tracer provider is installed (OpenTelemetry's proxy answers every span with a
// non-recording one): a step node then opens no span at all. A provider installed later is noticed
// at the next call.
bool spans_may_record();

}  // namespace vorl::tracing
