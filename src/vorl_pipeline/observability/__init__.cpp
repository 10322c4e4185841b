// The observability package: the tracer and the span vocabulary.
#include "native/bridge.hpp"

// Imports the tracing module and republishes three of its names, so callers reach them from the
// package and share the very same objects.
VP_MODULE("vorl_pipeline.observability", true) {
    namespace py = pybind11;
    module.doc() = "Observability of pipelines: tracing.";
    vp::Module tracing = vp::Module::import("vorl_pipeline.observability.tracing");
    for (const char *name : {"SpanAttributes", "SpanEvents", "get_tracer"}) {
        module.attr(name) = tracing.attr(name);
    }
    vp::set_all(module, {"get_tracer", "SpanAttributes", "SpanEvents"});
}
