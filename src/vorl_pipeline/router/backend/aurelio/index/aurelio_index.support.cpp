// What the route index modules share, declared in index_support.hpp: the content kind of an utterance and the
// stand-in class of an index whose extra is not installed.
#include "vorl_pipeline/router/backend/aurelio/index/index_support.hpp"

#include <string>

namespace vorl::aurelio::index {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The scheme of a URL as RFC 3986 delimits it, in lower case, or an empty text when there is none; as a
// standard URL split does, leading blanks and control characters are skipped and tabs and line breaks
// dropped first.
std::string url_scheme(const std::string &raw) {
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

}  // namespace

py::object content_type_of(py::handle utterance) {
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
    const std::string scheme = url_scheme(text);
    return content_type.attr(scheme == "http" || scheme == "https" ? "URL" : "PLAINTEXT");
}

void define_guarded(vp::Module module, const char *class_name, void (*define)(vp::Module)) {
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
        substitute.doc(doc.c_str())
            .def("__init__", "self, *args, **kwargs", vp::Captures{error},
                 [](py::handle stored, py::handle, py::tuple, py::dict) { vp::raise_instance(stored); });
        substitute.build();
    }
}

}  // namespace vorl::aurelio::index
