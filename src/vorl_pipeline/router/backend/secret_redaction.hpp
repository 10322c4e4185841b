// Secrets taken out of provider error texts before they are logged or kept in debug information.
#pragma once

#include "native/bridge.hpp"

#include <string>

namespace vorl::router {
namespace py = pybind11;

// `text` with URL credentials, URL query strings, key=value secrets and authorization tokens replaced
// by ***: the patterns below, applied in this order.
inline py::object redact_secrets(py::handle text) {
    struct Redaction {
        const char *pattern;
        const char *replacement;
    };
    static const Redaction kRedactions[] = {
        {R"((?P<scheme>\b[a-zA-Z][a-zA-Z0-9+.\-]*://)[^/\s@?#]+@)", R"(\g<scheme>***@)"},
        {R"((?P<address>\b[a-zA-Z][a-zA-Z0-9+.\-]*://[^\s?#'"<>]*)\?[^\s#'"<>]*)", R"(\g<address>?***)"},
        {R"((?i)\b(?P<key>api[_-]?key|access[_-]?token|refresh[_-]?token|auth[_-]?token|token|client[_-]?secret|secret|password|passwd|pwd)(?P<separator>["']?\s*[:=]\s*["']?)[^\s"',;&}]+)",
         R"(\g<key>\g<separator>***)"},
        {R"((?i)\b(?P<scheme>bearer|basic)\s+[A-Za-z0-9._~+/=\-]+)", R"(\g<scheme> ***)"},
    };
    const py::object &patterns = VP_CACHED([] {
        py::list compiled;
        for (const Redaction &redaction : kRedactions) {
            compiled.append(py::make_tuple(VP_IMPORT("re", "compile")(redaction.pattern), redaction.replacement));
        }
        return compiled;
    }());
    py::object redacted = py::reinterpret_borrow<py::object>(text);
    for (py::handle entry : patterns) {
        redacted = entry[py::int_(0)].attr("sub")(entry[py::int_(1)], redacted);
    }
    return redacted;
}

// The text of an error (never raising), secrets redacted.
inline std::string redacted_text(py::handle error) {
    return redact_secrets(py::str(vp::safe_str(error))).cast<std::string>();
}

}  // namespace vorl::router
