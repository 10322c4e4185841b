// Whether a URL may be fetched: allowed scheme, a host from the allow-list, no user information.
#include "native/bridge.hpp"

namespace {
namespace py = pybind11;

bool host_allowed(const py::str &hostname, py::handle allowed_hostname) {
    for (py::handle entry : allowed_hostname) {
        py::str suffix = py::str(entry);
        if (hostname.equal(suffix) || vp::truthy(hostname.attr("endswith")(py::str(".") + suffix))) {
            return true;
        }
    }
    return false;
}

bool check_url(py::handle url, py::handle allowed_schemes, py::handle allowed_hostname) {
    py::object parsed = VP_IMPORT("urllib.parse", "urlparse")(url);
    py::object hostname = parsed.attr("hostname");
    int scheme_allowed = PySequence_Contains(allowed_schemes.ptr(), py::object(parsed.attr("scheme")).ptr());
    if (scheme_allowed < 0) {
        throw py::error_already_set();
    }
    if (!scheme_allowed || !PyUnicode_Check(hostname.ptr()) || !vp::truthy(hostname)) {
        return false;
    }
    if (!parsed.attr("username").is_none() || !parsed.attr("password").is_none()) {
        return false;
    }
    py::str host = py::reinterpret_borrow<py::str>(hostname);
    return allowed_hostname.is_none() || host_allowed(host, allowed_hostname);
}

bool is_safe_url(py::handle url, py::handle allowed_schemes, py::handle allowed_hostname) {
    try {
        return check_url(url, allowed_schemes, allowed_hostname);
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);
    } catch (const std::exception &) {
    }
    return false;
}

}  // namespace

VP_MODULE("vorl_pipeline.utils.url_validation", false) {
    module.doc() = "URL safety check for downloads.";
    vp::def(module, "is_safe_url", "url, allowed_schemes, allowed_hostname=None", is_safe_url,
            {.doc = "True when the URL has an allowed scheme, a host that matches the allow-list (a name or "
                    "any of its subdomains; None allows every host), and no user information. False on any "
                    "error."});
}
