// Whether spans may record: the package's tracer is OpenTelemetry's proxy and no tracer provider is set.
#include "vorl_pipeline/observability/tracing.hpp"
#include "vorl_pipeline/observability/tracing.parts.hpp"

#include "native/bridge.hpp"
#include "native/watched_dicts.hpp"

#include <cstdint>

namespace py = pybind11;

bool vorl::tracing::spans_may_record() {
    // Read from the two namespaces, kept until either changes.
    static vp::KeptWhileWatched<bool> kept;
    if (kept.holds()) {
        return kept.answer;
    }
    const py::object &own_namespace = VP_CACHED(tracing_module().attr("__dict__"));
    const py::object &api_namespace = VP_CACHED(VP_MODULE_OBJ("opentelemetry.trace").attr("__dict__"));
    PyObject *tracer = module_global(own_namespace, VP_STR("_tracer"));
    if (!tracer || tracer == Py_None) {
        // Made as the first span would make it: a tracer provider named by the environment is loaded now.
        VP_IMPORT("vorl_pipeline.observability.tracing", "get_tracer")();
        tracer = module_global(own_namespace, VP_STR("_tracer"));
    }
    vp::watch_dict(own_namespace);
    vp::watch_dict(api_namespace);
    std::uint64_t at = vp::watched_dict_changes();
    bool may_record = true;
    // A tracer put in place of the package's proxy answers for itself; the proxy reads the API module's
    // provider slot, None until a provider is set.
    const py::object &proxy = VP_IMPORT("opentelemetry.trace", "ProxyTracer");
    if (tracer && Py_TYPE(tracer) == reinterpret_cast<PyTypeObject *>(proxy.ptr())) {
        PyObject *provider = module_global(api_namespace, VP_STR("_TRACER_PROVIDER"));
        may_record = !provider || provider != Py_None;  // an API without the slot: assume spans record
    }
    kept = {at, may_record};
    return may_record;
}

bool vorl::tracing::may_record_through(py::handle tracer) {
    if (!tracer.is_none()) {
        const py::object &own_namespace = VP_CACHED(tracing_module().attr("__dict__"));
        if (tracer.ptr() != module_global(own_namespace, VP_STR("_tracer"))) {
            return true;
        }
    }
    return vorl::tracing::spans_may_record();
}
