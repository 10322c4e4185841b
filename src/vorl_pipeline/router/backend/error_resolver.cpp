// Turns errors raised at a router provider boundary into the package's coded errors, and describes
// provider failures without the secrets their texts may carry.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

#include <string>

namespace {
namespace py = pybind11;
using vorl::redaction::redact_secrets;

// Gives text such as "TimeoutError: timed out". When the redacted message is empty, the type name
// stands alone, without a trailing colon.
py::object describe_provider_error(py::handle error) {
    std::string description = vp::type_name(error);
    const std::string message = vorl::redaction::redacted_text(error);
    if (!message.empty()) {
        description += ": " + message;
    }
    return py::str(description);
}

py::object resolve_router_provider_error(py::object error, py::object class_name) {
    // Errors that already carry the package's code keep it and are not wrapped a second time.
    // Cancellation and exit must also pass unchanged, or callers would take a requested stop for a
    // provider failure.
    if (vp::isinstance(error, vorl::errors::base_error()) ||
        vp::is_control_flow(error)) {
        return error;
    }
    // The formatted pieces already end in line breaks, so they are joined without a separator.
    // Joining comes first so that redaction works on the whole report, chained causes included.
    py::object report = py::str("").attr("join")(VP_IMPORT("traceback", "format_exception")(error));
    // The message and the traceback are redacted separately because the traceback repeats the
    // message; masking one would leave the same text readable in the other.
    py::object debug_info = VP_IMPORT("vorl_core.exceptions", "DebugInfo")(
        py::arg("class_name") = class_name,
        py::arg("error_type") = py::str(vp::type_name(error)),
        py::arg("original_message") = redact_secrets(py::str(error)),
        py::arg("traceback") = redact_secrets(report));
    // The error's main message is a fixed sentence, and the provider's own words appear only in
    // the debug information. The error is returned, not raised, so the caller can raise it with
    // the caught error as its cause.
    return vorl::errors::router_provider_error()(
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
    // Exposed to Python next to the resolver, so adapters written there can mask text they log
    // themselves with the same function the resolver uses.
    vp::def(module, "_redact_secrets", "text", [](py::handle text) { return redact_secrets(text); },
            {.doc = "`text` with its secrets replaced by ***, as vorl_pipeline.utils._redaction.redact_secrets "
                    "masks them."});
    vp::def(module, "_describe_provider_error", "error", [](py::handle error) { return describe_provider_error(error); },
            {.doc = "The type name and the redacted message of a provider error, for logging."});
}
