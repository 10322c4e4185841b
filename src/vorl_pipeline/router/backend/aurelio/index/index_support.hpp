// What the route index modules share: grouping utterances by route, the
// stored-utterance prefix test and the stand-in class of an index whose extra is not installed.
#pragma once

#include "vorl_pipeline/router/backend/aurelio/aurelio_support.hpp"

#include <string>

namespace vorl::aurelio::index {
namespace py = pybind11;

// The utterance list under `name`, created the first time the route is seen.
inline py::list route_list(py::dict routes, py::handle name) {
    if (!routes.contains(name)) {
        routes[name] = py::list();
    }
    return routes[name];
}

inline void append_to_route(py::dict routes, py::handle name, py::handle utterance) {
    route_list(routes, name).append(utterance);
}

// Whether a stored utterance is listed under `prefix`: any utterance without one, else text starting with it.
inline bool matches_prefix(py::handle utterance, py::handle prefix) {
    return prefix.is_none() || (PyUnicode_Check(utterance.ptr()) && vp::truthy(utterance.attr("startswith")(prefix)));
}

namespace detail {

inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The scheme of a URL as RFC 3986 delimits it, in lower case, or an empty text when there is none; as a
// standard URL split does, leading blanks and control characters are skipped and tabs and line breaks
// dropped first.
inline std::string url_scheme(const std::string &raw) {
    std::string text;
    size_t start = 0;
    while (start < raw.size() && static_cast<unsigned char>(raw[start]) <= ' ') {
        ++start;
    }
    for (size_t i = start; i < raw.size(); ++i) {
        if (raw[i] != '\t' && raw[i] != '\r' && raw[i] != '\n') {
            text += raw[i];
        }
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !is_letter(text[0])) {
        return {};
    }
    std::string scheme;
    for (size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        if (!is_letter(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
            return {};
        }
        scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return scheme;
}

}  // namespace detail

// The content kind the route indexes record for an utterance, one rule for all of them: BASE64 for
// bytes (an image) and a "data:" text, URL for an http or https link, PLAINTEXT for any other text or
// value.
inline py::object content_type_of(py::handle utterance) {
    const py::object &content_type = VP_IMPORT("vorl_pipeline.router.schema", "ContentType");
    if (PyBytes_Check(utterance.ptr())) {
        return content_type.attr("BASE64");
    }
    if (!PyUnicode_Check(utterance.ptr())) {
        return content_type.attr("PLAINTEXT");
    }
    const std::string text = py::str(utterance);
    if (text.starts_with("data:")) {
        return content_type.attr("BASE64");
    }
    const std::string scheme = detail::url_scheme(text);
    return content_type.attr(scheme == "http" || scheme == "https" ? "URL" : "PLAINTEXT");
}

// Runs `define` (imports of an optional extra, then the class); when it meets an import error, binds
// that error as the module's `exception` and defines `class_name` as a class whose constructor raises it.
inline void define_guarded(vp::Module module, const char *class_name, void (*define)(vp::Module)) {
    try {
        define(module);
    } catch (py::error_already_set &e) {
        if (!vp::isinstance(e.value(), PyExc_ImportError)) {
            throw;
        }
        py::object error = e.value();
        module.attr("exception") = error;
        const std::string doc = std::string("Dummy ") + class_name + " for when semantic_router is not installed.";
        vp::ClassBuilder substitute(module, class_name);
        substitute.doc(doc.c_str()).def("__init__", "self, *args, **kwargs", vp::Captures{error},
                                        [](py::handle stored, py::handle, py::tuple, py::dict) { vp::raise_instance(stored); });
        substitute.build();
    }
}

}  // namespace vorl::aurelio::index
