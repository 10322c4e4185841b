// The example images of the image presets, declared in image_examples.hpp: the packaged route file of
// example-image URLs and the guarded download of one image.
#include "vorl_pipeline/router/preset/image_examples.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

#include <algorithm>
#include <string>

namespace vorl::router::preset {

namespace {

constexpr double connect_timeout_seconds = 10.0;
constexpr double read_timeout_seconds = 30.0;
constexpr double default_download_deadline_seconds = 60.0;
constexpr Py_ssize_t max_image_bytes = 20 * 1024 * 1024;
constexpr int max_redirects = 5;

[[noreturn]] void fail(const std::string &reason) { vp::raise(PyExc_ValueError, reason); }

double monotonic() { return VP_IMPORT("time", "monotonic")().cast<double>(); }

// The end of a whole download, redirects included: a server that sends its answer a byte at a time
// passes every per-read timeout, so the download as a whole has a deadline too.
struct Deadline {
    double seconds;
    double at;
    explicit Deadline(double total) : seconds(total), at(monotonic() + total) {}
    double remaining() const { return at - monotonic(); }
    bool passed() const { return remaining() <= 0; }
    // A socket timeout that also ends at the deadline.
    double timeout(double limit) const { return std::max(0.001, std::min(limit, remaining())); }
};

double deadline_seconds(py::handle value) {
    const bool number = (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr())) && !PyBool_Check(value.ptr());
    const double seconds = number ? value.cast<double>() : 0.0;
    if (!(seconds > 0.0)) {
        vp::raise(vorl::errors::value_error(), "download_deadline must be a positive number of seconds, got " +
                                                   vp::safe_repr(value) + ". Pass a positive deadline and retry.");
    }
    return seconds;
}

// One hop's connection: closed when the fetch of the hop ends, however it ends. Once connected, a
// watchdog shuts its socket down at the deadline, which ends a read that is still waiting for data. The
// watchdog ends with the hop: stopped, or waited for while it shuts the socket down, so that it is never
// still inside its callback when the interpreter exits.
struct OpenConnection {
    py::object connection;
    py::object watchdog;
    ~OpenConnection() {
        if (!vp::thread_state_attached()) {
            return;  // the thread is being ended
        }
        try {
            if (watchdog) {
                watchdog.attr("cancel")();
                watchdog.attr("join")();
            }
            connection.attr("close")();
        } catch (py::error_already_set &) {
        }
    }
};

py::object shutdown_at(py::handle socket, const Deadline &deadline) {
    py::object shutdown = vp::make_function(
        "shutdown_download", "shutdown_download", "vorl_pipeline.router.preset.aurelio.router_image_multimodal", "",
        vp::Captures{py::reinterpret_borrow<py::object>(socket)}, [](py::handle socket) {
            try {
                socket.attr("shutdown")(VP_IMPORT("socket", "SHUT_RDWR"));
            } catch (py::error_already_set &e) {
                vp::catch_exception(e);  // the download already ended and closed its socket
            }
        });
    py::object timer = VP_IMPORT("threading", "Timer")(std::max(0.0, deadline.remaining()), shutdown);
    timer.attr("daemon") = true;
    timer.attr("start")();
    return timer;
}

// Connects to the URL's host with the connect timeout, then sends a GET with the read timeout in force;
// both end at the deadline.
py::object request(OpenConnection &open, py::handle parts, const Deadline &deadline) {
    open.connection.attr("timeout") = deadline.timeout(connect_timeout_seconds);
    open.connection.attr("connect")();
    py::object socket = open.connection.attr("sock");
    socket.attr("settimeout")(deadline.timeout(read_timeout_seconds));
    open.watchdog = shutdown_at(socket, deadline);
    std::string target = py::str(parts.attr("path"));
    if (target.empty()) {
        target = "/";
    }
    if (std::string query = py::str(parts.attr("query")); !query.empty()) {
        target += "?" + query;
    }
    py::dict headers;
    headers["Accept"] = "image/*";
    headers["User-Agent"] = "vorl-pipeline";
    open.connection.attr("request")("GET", target, py::arg("headers") = headers);
    return open.connection.attr("getresponse")();
}

py::object connection_for(py::handle parts) {
    std::string scheme = py::str(parts.attr("scheme"));
    py::object host = parts.attr("hostname");
    py::object port = parts.attr("port");
    if (scheme == "https") {
        return VP_IMPORT("http.client",
                         "HTTPSConnection")(host, port, py::arg("timeout") = connect_timeout_seconds,
                                            py::arg("context") = VP_IMPORT("ssl", "create_default_context")());
    }
    if (scheme == "http") {
        return VP_IMPORT("http.client", "HTTPConnection")(host, port, py::arg("timeout") = connect_timeout_seconds);
    }
    fail("only http and https URLs can be downloaded");
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The body of an image response, refused when it is not an image or exceeds the size limit.
py::object image_attachment(py::handle response, py::handle url) {
    std::string content_type = py::str(response.attr("headers").attr("get_content_type")());
    if (content_type.rfind("image/", 0) != 0) {
        fail("the response is " + content_type + ", not an image");
    }
    const std::string limit = std::to_string(max_image_bytes) + " bytes";
    py::object declared = response.attr("getheader")("Content-Length");
    if (!declared.is_none()) {
        py::object size;
        try {
            size = py::int_(declared);
        } catch (py::error_already_set &e) {
            vp::catch_exception(e);  // an unreadable length: the read below still stops at the limit
        }
        if (size && size > py::int_(max_image_bytes)) {
            fail("the image is larger than the limit of " + limit);
        }
    }
    py::object data = response.attr("read")(max_image_bytes + 1);
    if (py::len(data) > static_cast<size_t>(max_image_bytes)) {
        fail("the image is larger than the limit of " + limit);
    }
    py::object path = VP_IMPORT("urllib.parse", "urlsplit")(url).attr("path");
    py::object name = VP_IMPORT("pathlib", "PurePosixPath")(path).attr("name");
    return VP_IMPORT("vorl_inference.schema", "Attachment")
        .attr("from_bytes")(data, py::arg("filename") = vp::truthy(name) ? name : py::none(),
                            py::arg("mime_type") = content_type);
}

// A URL as it may be logged: its user information and query values masked.
std::string masked_url(py::handle url) { return vorl::redaction::redact_url(vp::safe_str(url)); }

// The download behind def_image_download.
py::object download_image(py::handle logger, py::handle url, py::handle allowed_schemes, py::handle allowed_hosts,
                          const Deadline &deadline, const std::string &kind) {
    const py::object &is_safe_url = VP_IMPORT("vorl_pipeline.utils.url_validation", "is_safe_url");
    py::object current = py::reinterpret_borrow<py::object>(url);
    try {
        for (int redirects = 0;; ++redirects) {
            if (!vp::truthy(is_safe_url(current, allowed_schemes, allowed_hosts))) {
                std::string hop = current.is(url) ? "" : " (redirected from " + masked_url(url) + ")";
                logger.attr("warning")("Skipping " + kind + " download from disallowed URL: " + masked_url(current) +
                                       hop);
                return py::none();
            }
            py::object parts = VP_IMPORT("urllib.parse", "urlsplit")(current);
            OpenConnection open{connection_for(parts), py::object()};
            py::object response = request(open, parts, deadline);
            const int status = response.attr("status").cast<int>();
            if (!is_redirect(status)) {
                if (status != 200) {
                    fail("HTTP " + std::to_string(status) + " " + vp::safe_str(response.attr("reason")));
                }
                py::object attachment = image_attachment(response, current);
                if (deadline.passed()) {  // the watchdog ended the read: what came may not be the whole image
                    fail("past the deadline");
                }
                return attachment;
            }
            py::object location = response.attr("getheader")("Location");
            if (location.is_none()) {
                fail("HTTP " + std::to_string(status) + " redirect without a Location header");
            }
            if (redirects == max_redirects) {
                fail("more than " + std::to_string(max_redirects) + " redirects");
            }
            current = VP_IMPORT("urllib.parse", "urljoin")(current, location);
        }
    } catch (py::error_already_set &e) {
        py::object error = vp::catch_exception(e);
        const std::string reason = deadline.passed() ? "the download did not finish within its deadline of " +
                                                           vp::safe_str(py::float_(deadline.seconds)) + " seconds"
                                                     : vorl::redaction::redacted_text(error);
        logger.attr("warning")("Failed to download " + kind + " from " + masked_url(url) + ": " + reason);
        return py::none();
    }
}

}  // namespace

py::object multimodal_routes_path(const std::string &module_name) {
    const std::string top_level = module_name.substr(0, module_name.find('.'));
    return vp::Module::import("importlib.resources").attr("files")(top_level).attr("joinpath")(multimodal_routes_file);
}

py::object read_multimodal_routes(py::handle path) {
    py::object stream = path.attr("open")("r", py::arg("encoding") = "utf-8");
    return vp::with(stream, [](py::object opened) -> py::object {
        return VP_IMPORT("yaml", "safe_load")(opened)[py::str("image_multimodal_routes")];
    });
}

ImageDownload def_image_download(vp::Module module, const char *name, py::handle logger, const std::string &kind,
                                 const char *doc) {
    ImageDownload download;
    download.schemes.add("https");
    download.hosts.add("www.dropbox.com");
    download.hosts.add("dl.dropboxusercontent.com");
    module.attr("DEFAULT_ALLOWED_URL_SCHEMES") = download.schemes;
    module.attr("DEFAULT_ALLOWED_HOSTNAME_SUFFIXES") = download.hosts;
    module.attr("DEFAULT_DOWNLOAD_DEADLINE_SECONDS") = default_download_deadline_seconds;
    download.function = vp::def(
        module, name,
        vp::Signature("url, allowed_url_schemes=_, allowed_hostname_suffixes=_, *, download_deadline=_, **kwargs")
            .def("allowed_url_schemes", download.schemes)
            .def("allowed_hostname_suffixes", download.hosts)
            .def("download_deadline", py::float_(default_download_deadline_seconds)),
        vp::Captures{py::reinterpret_borrow<py::object>(logger)},
        [kind](py::handle logger, py::handle url, py::handle allowed_url_schemes, py::handle allowed_hostname_suffixes,
               py::handle download_deadline, py::dict) -> py::object {
            const Deadline deadline(deadline_seconds(download_deadline));
            return download_image(logger, url, allowed_url_schemes, allowed_hostname_suffixes, deadline, kind);
        },
        {.doc = doc});
    return download;
}

}  // namespace vorl::router::preset
