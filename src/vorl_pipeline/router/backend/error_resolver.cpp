// Turns errors raised at a router provider boundary into the package's coded errors, and describes
// provider failures without the secrets their texts may carry.
#include "native/bridge.hpp"

#include <string>

namespace {
namespace py = pybind11;

struct Redaction {
    const char *pattern;
    const char *replacement;
};

// URL credentials and query strings, key=value secrets and authorization schemes, in this order.
const Redaction kRedactions[] = {
    {R"((?P<scheme>\b[a-zA-Z][a-zA-Z0-9+.\-]*://)[^/\s@?#]+@)", R"(\g<scheme>***@)"},
    {R"((?P<address>\b[a-zA-Z][a-zA-Z0-9+.\-]*://[^\s?#'"<>]*)\?[^\s#'"<>]*)", R"(\g<address>?***)"},
    {R"((?i)\b(?P<key>api[_-]?key|access[_-]?token|refresh[_-]?token|auth[_-]?token|token|client[_-]?secret|secret|password|passwd|pwd)(?P<separator>["']?\s*[:=]\s*["']?)[^\s"',;&}]+)",
     R"(\g<key>\g<separator>***)"},
    {R"((?i)\b(?P<scheme>bearer|basic)\s+[A-Za-z0-9._~+/=\-]+)", R"(\g<scheme> ***)"},
};

const py::object &redaction_patterns() {
    return VP_CACHED([] {
        py::list patterns;
        for (const Redaction &redaction : kRedactions) {
            patterns.append(py::make_tuple(VP_IMPORT("re", "compile")(redaction.pattern), redaction.replacement));
        }
        return patterns;
    }());
}

py::object redact_secrets(py::handle text) {
    py::object redacted = py::reinterpret_borrow<py::object>(text);
    for (py::handle entry : redaction_patterns()) {
        redacted = entry[py::int_(0)].attr("sub")(entry[py::int_(1)], redacted);
    }
    return redacted;
}

py::object describe_provider_error(py::handle error) {
    std::string description = py::str(py::type::handle_of(error).attr("__name__"));
    py::object message = redact_secrets(py::str(vp::safe_str(error)));
    if (py::len(message)) {
        description += ": " + message.cast<std::string>();
    }
    return py::str(description);
}

py::object resolve_router_provider_error(py::object error, py::object class_name) {
    if (py::isinstance(error, VP_IMPORT("vorl_pipeline.exceptions", "BasePipelineError")) ||
        vp::is_control_flow(error)) {
        return error;
    }
    py::object report = py::str("").attr("join")(VP_IMPORT("traceback", "format_exception")(error));
    py::object debug_info = VP_IMPORT("vorl_core.exceptions", "DebugInfo")(
        py::arg("class_name") = class_name,
        py::arg("error_type") = py::type::handle_of(error).attr("__name__"),
        py::arg("original_message") = redact_secrets(py::str(error)),
        py::arg("traceback") = redact_secrets(report));
    return VP_IMPORT("vorl_pipeline.exceptions", "RouterProviderError")(
        "Routing failed. Check the router configuration and the provider connection, then retry.",
        py::arg("debug_info") = debug_info);
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.error_resolver", false) {
    module.doc() = "Resolves errors raised at a router vendor-call boundary into typed pipeline errors.";
    vp::def(module, "resolve_router_provider_error", "error, class_name", resolve_router_provider_error,
            {.doc = "The error an adapter should raise for `error`, caught around a provider call made by the class "
                    "`class_name`: a coded error of the package (or a cancellation or exit) as it is, anything else "
                    "as a new RouterProviderError whose debug information keeps the provider error's type, message "
                    "and traceback, secrets redacted. The caller raises the answer from the caught error."});
    vp::def(module, "redact_secrets", "text", [](py::handle text) { return redact_secrets(text); },
            {.doc = "`text` with URL credentials, URL query strings, key=value secrets and authorization tokens "
                    "replaced by ***."});
    vp::def(module, "describe_provider_error", "error", [](py::handle error) { return describe_provider_error(error); },
            {.doc = "The type name and the redacted message of a provider error, for logging."});
}
