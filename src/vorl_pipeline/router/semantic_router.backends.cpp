// SemanticRouter's backends: the adapter class of each strategy, native or Aurelio, and the check that the
// Aurelio library is installed.
#include "vorl_pipeline/router/semantic_router.parts.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

#include <string>

namespace vorl::router::semantic_routers {

using vorl::errors::value_error;
py::object schema(const char *name) { return VP_MODULE_OBJ("vorl_pipeline.router.schema").attr(name); }

py::object module_name(const char *name) { return vp::Module::import(kModule).attr(name); }

// Handed out by reference from a cache, so both mappings and the default arguments in
// semantic_router.cpp use the same enum member.
const py::object &similarity_strategy() { return VP_CACHED(schema("SemanticRouterStrategy").attr("SIMILARITY")); }

// Builds a new dict on each call, so a caller that changes the result does not affect later
// lookups.
py::dict native_mapping() {
    py::dict mapping;
    mapping[similarity_strategy()] = module_name("NativeSimilarityAdapter");
    return mapping;
}

py::dict aurelio_mapping() {
    py::dict mapping;
    // The import runs while the mapping is being built, before a strategy is looked up, so a
    // failing import surfaces ahead of an invalid strategy.
    mapping[similarity_strategy()] = vorl::extras::with_extra(
        "aurelio", [] { return vp::Module::import("vorl_pipeline.router.backend").attr("AurelioSimilarityAdapter"); });
    return mapping;
}

void require_aurelio_library() {
    vorl::extras::with_extra("aurelio", [] {
        py::list extras;
        extras.append("aurelio");
        module_name("check_optional_packages")("semantic_router", py::arg("extras") = extras);
    });
}

// Uses Python equality, not identity. A value that does not equal NATIVE sends `backend_mapping`
// to the Aurelio mapping.
bool is_native(py::handle backend_type) { return backend_type.equal(py::object(schema("BackendType").attr("NATIVE"))); }

py::dict backend_mapping(py::handle backend_type) {
    return is_native(backend_type) ? native_mapping() : aurelio_mapping();
}

py::object adapter_class_for(py::dict mapping, py::handle strategy) {
    PyObject *found = nullptr;
    // The call has three outcomes: 1 with a new reference in `found`, 0 with `found` null for an
    // absent key, and -1 with a Python error set.
    if (PyDict_GetItemRef(mapping.ptr(), strategy.ptr(), &found) < 0) {
        // Hashing a list or dict raises TypeError, which counts as "not offered" and is cleared;
        // another error, such as one raised by a key's own `__eq__`, goes on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
    }
    // Steals because the lookup already returned a strong reference; borrowing here would leak one
    // per call. A null `found` becomes a null object.
    return py::reinterpret_steal<py::object>(found);
}

std::string keys_text(py::dict mapping) { return vp::safe_str(py::list(mapping.attr("keys")())); }

py::object strategy_adapter(py::handle backend_type, py::handle strategy, const char *backend_name) {
    py::dict mapping = backend_mapping(backend_type);
    py::object adapter_class = adapter_class_for(mapping, strategy);
    // Tests for a null handle, not Python truthiness. `backend_name` serves only the message.
    if (!adapter_class) {
        vp::raise(value_error(), "Invalid strategy=" + vp::safe_repr(strategy) + " for " + backend_name +
                                     " backend. Available: " + keys_text(mapping) +
                                     ". Use one of the available strategies.");
    }
    return adapter_class;
}

}  // namespace vorl::router::semantic_routers
