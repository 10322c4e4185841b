// Whether a URL may be fetched: an allowed scheme, no user information, a public host from the
// allow-list. It guards downloads against server-side request forgery.
#include "native/bridge.hpp"

#include <vector>

namespace {
namespace py = pybind11;

// The address a host names literally (the usual forms and the short and numeric IPv4 forms that
// resolvers also read); null for a host name.
py::object address_literal(const py::str &host) {
    py::object text = host.attr("rstrip")(".");
    try {
        return VP_IMPORT("ipaddress", "ip_address")(text);
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);
    }
    try {
        return VP_IMPORT("ipaddress", "IPv4Address")(VP_IMPORT("socket", "inet_aton")(text));
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);
    }
    return py::object();
}

// An address no download should reach unless named: loopback, private, link-local, multicast,
// unspecified and every other address outside the public internet (an IPv4-mapped IPv6 address too).
bool is_internal(py::handle address) {
    py::object mapped = py::getattr(address, "ipv4_mapped", py::none());
    if (!mapped.is_none()) {
        return is_internal(mapped);
    }
    return !vp::truthy(address.attr("is_global")) || vp::truthy(address.attr("is_multicast"));
}

bool is_local_name(const py::str &host) {
    py::object name = host.attr("rstrip")(".");
    return py::str("localhost").equal(name) || vp::truthy(name.attr("endswith")(".localhost"));
}

// The IDNA (ASCII) form of a host name in lower case; null for a name without one (an empty label,
// a character IDNA refuses).
py::object ascii_name(py::handle name) {
    try {
        return py::str(name).attr("encode")("idna").attr("decode")("ascii").attr("lower")();
    } catch (py::error_already_set &e) {
        vp::catch_exception(e);
        return py::object();
    }
}

// The allow-list entries as comparable names; empty and malformed entries are dropped.
std::vector<py::object> allow_list(py::handle allowed_hostname) {
    std::vector<py::object> entries;
    for (py::handle entry : allowed_hostname) {
        py::str text = py::str(entry);
        if (PyUnicode_GetLength(text.ptr()) == 0) {
            continue;
        }
        if (py::object name = ascii_name(text); name && vp::truthy(name)) {
            entries.push_back(name);
        }
    }
    return entries;
}

// Whether an allow-list entry admits the host: an address only by naming it, a name also by being one
// of the names it ends in after a dot (unless `exactly`).
bool admits(const py::object &entry, const py::object &host, const py::object &address, bool exactly) {
    if (address) {
        py::object named = address_literal(entry);
        return named && named.equal(address);
    }
    return host.equal(entry) || (!exactly && vp::truthy(host.attr("endswith")(py::str(".") + py::str(entry))));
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
    py::str raw_host = py::reinterpret_borrow<py::str>(hostname);
    py::object address = address_literal(raw_host);
    py::object host = address ? py::object(raw_host) : ascii_name(raw_host);
    if (!host) {
        return false;
    }
    // an internal host passes only when the allow-list names it
    bool internal = address ? is_internal(address) : is_local_name(raw_host);
    if (allowed_hostname.is_none()) {
        return !internal;
    }
    for (const py::object &entry : allow_list(allowed_hostname)) {
        if (admits(entry, host, address, internal)) {
            return true;
        }
    }
    return false;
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
            {.doc = "True when the URL has an allowed scheme, no user information and a host that may be "
                    "fetched: with an allow-list, a listed name or any of its subdomains (compared in lower-case "
                    "IDNA form; empty entries are ignored); without one (None), any public host. Address "
                    "literals of loopback, private, link-local, multicast, unspecified and other non-public "
                    "ranges, and localhost names, pass only when the allow-list names them exactly. False on "
                    "any error."});
}
