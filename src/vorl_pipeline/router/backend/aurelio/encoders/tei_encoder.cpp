// TEIEncoder: embeddings from a text-embeddings-inference endpoint, one request per document.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/aurelio/aurelio_support.hpp"

namespace {
namespace py = pybind11;
using vp::Coro;

// Stands for "no key". It has to match the `api_key` default in the `__init__` signature below; if
// the two drifted apart, `query` would send the placeholder as a bearer token.
constexpr const char *no_key = "<empty>";

// Shared by the probe in `init` and by `encode_single`, so the probe tests the same request shape
// that real documents use.
py::dict request_body(py::handle text) {
    py::dict body;
    body["inputs"] = text;
    body["parameters"] = py::dict();
    return body;
}

py::object init(vp::Args &a) {
    py::object self = a["self"];
    py::dict fields;
    fields["name"] = a["name"];
    // The inherited fields keep the base class's names, and `query` reads the URL and the key back
    // under them.
    fields["huggingface_url"] = a["base_url"];
    fields["huggingface_api_key"] = a["api_key"];
    fields["score_threshold"] = a["score_threshold"];
    fields["timeout"] = a["timeout"];
    fields["max_concurrency"] = a["max_concurrency"];
    // The library's own constructor would read HF_API_URL/HF_API_KEY and probe with retries.
    vorl::aurelio::init_dense_encoder(self, fields);
    // An empty URL is refused before the probe, which would otherwise fail with a less helpful
    // message.
    if (!vp::truthy(a["base_url"])) {
        vp::raise(vorl::errors::value_error(), "base_url must be the URL of the TEI endpoint. Pass it and retry.");
    }
    try {
        // The probe goes through the object's own `query`, so it needs the URL, key and timeout
        // fields set above. Its reply is dropped: any answer that parses as JSON passes.
        self.attr("query")(request_body(py::str("Hello World!")));
    } catch (py::error_already_set &e) {
        if (vp::is_control_flow(e.value())) {
            throw;
        }
        vp::raise_from(vorl::errors::value_error(),
                       "The TEI endpoint did not answer the probe request: " + vp::safe_str(e.value()) +
                           ". Check the endpoint URL and key, then retry.",
                       e.value());
    }
    return py::none();
}

// One POST with the encoder's timeout and no retry; the key is sent only when there is one.
py::object query(py::object self, py::object payload) {
    py::dict headers;
    headers["Accept"] = "application/json";
    headers["Content-Type"] = "application/json";
    py::object key = self.attr(VP_STR("huggingface_api_key"));
    // Both a missing or empty key and the placeholder leave the header out, so an endpoint without
    // authentication gets none.
    if (vp::truthy(key) && !py::str(key).equal(py::str(no_key))) {
        headers["Authorization"] = py::str("Bearer ") + py::str(key);
    }
    py::object data = VP_IMPORT("json", "dumps")(payload).attr("encode")("utf-8");
    py::object request = VP_IMPORT("urllib.request", "Request")(self.attr(VP_STR("huggingface_url")), py::arg("data") = data,
                                                                py::arg("headers") = headers, py::arg("method") = "POST");
    // `urlopen` raises on HTTP error statuses, so an error reply never reaches the JSON parsing.
    // The timeout bounds each blocking socket operation.
    py::object response =
        VP_IMPORT("urllib.request", "urlopen")(request, py::arg("timeout") = self.attr(VP_STR("timeout")));
    // The body is read and parsed while the response is still open; a body that is not JSON raises
    // to the caller.
    return vp::with(response, [](py::object opened) { return VP_IMPORT("json", "loads")(opened.attr("read")()); });
}

Coro encode_single(py::object self, py::object doc, py::object limit) {
    // The slot is taken outside the try block, so a wait that is cancelled does not release a slot
    // it never got. Without a limit the request starts at once.
    if (!limit.is_none()) {
        py::object acquiring = limit.attr("acquire")();
        co_await acquiring;
    }
    vp::Local failure;
    vp::Local embedding;
    try {
        // `query` blocks on the network, so it runs in a worker thread while the loop serves the
        // other documents.
        py::object request = vp::to_thread(self.attr("query"), py::make_tuple(request_body(doc)));
        py::object reply = co_await request;
        // A reply of [[0.1, 0.2]] gives [0.1, 0.2]. Because this stays inside the try block, an
        // empty list or a reply of another shape that cannot be indexed by 0 is reported like a
        // failed request.
        embedding = reply[py::int_(0)];
    } catch (py::error_already_set &e) {
        // The slot goes back before either way out of the handler; a slot kept after a failure
        // would leave fewer for the waiting documents.
        if (!limit.is_none()) {
            limit.attr("release")();
        }
        if (vp::is_control_flow(e.value())) {
            throw;
        }
        failure = e.value();
    }
    if (failure) {
        vp::raise_from(vorl::errors::value_error(),
                       "No embeddings returned for document. Check the TEI service connection and retry.", failure);
    }
    if (!limit.is_none()) {
        limit.attr("release")();
    }
    co_return embedding;
}

// One request per document, all gathered, at most `max_concurrency` of them in flight.
py::object gathering_requests(py::handle self, py::handle docs) {
    // The semaphore is new for each call, so the limit covers one call and not the encoder as a
    // whole. It also stays with the loop running this call, which matters because `call` and
    // `acall` may run on different loops.
    py::object limit = VP_IMPORT("asyncio", "Semaphore")(self.attr(VP_STR("max_concurrency")));
    py::list requests;
    for (py::handle doc : docs) {
        // With 20 documents and a limit of 8, all 20 coroutines are created here, but 12 of them
        // wait in `encode_single` until a slot is free.
        requests.append(self.attr("_encode_single")(doc, limit));
    }
    return vp::gather(requests);
}

Coro acall(py::object self, py::object docs, py::dict kwargs) {
    py::object gathering = gathering_requests(self, docs);
    py::object embeddings = co_await gathering;
    co_return py::list(embeddings);
}

py::object call(py::object self, py::object docs) {
    // Drives the async path to its end, so the blocking call has the same concurrency limit and
    // error messages as `acall`.
    return VP_IMPORT("vorl_core.utils", "syncify")(self.attr("acall"))(docs);
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.aurelio.encoders.tei_encoder", false) {
    module.doc() = "A dense encoder of the Aurelio library over a text-embeddings-inference endpoint.";
    module.attr("syncify") = VP_IMPORT("vorl_core.utils", "syncify");
    py::object base = vp::Module::import("semantic_router.encoders.huggingface").attr("HFEndpointEncoder");
    module.attr("HFEndpointEncoder") = base;
    py::handle field = VP_IMPORT("pydantic", "Field");
    py::object float_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyFloat_Type));
    py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyLong_Type));

    vp::ClassBuilder encoder(module, "TEIEncoder", py::make_tuple(base));
    // The `timeout` and `max_concurrency` defaults appear both as fields and in the `__init__`
    // signature. `init` passes its arguments on each time, so a changed default has to be changed
    // in both places.
    encoder
        .doc("Embeds each document with one POST of {\"inputs\": text, \"parameters\": {}} to the endpoint, in "
             "worker threads, at most `max_concurrency` requests of a call at once, each with `timeout` seconds "
             "and no retry. The key goes in an Authorization header unless it is the '<empty>' placeholder.")
        .attr("model_config", vorl::aurelio::native_model_config())
        .annotate("timeout", float_type)
        .attr("timeout", field(30.0, py::arg("gt") = 0))
        .annotate("max_concurrency", int_type)
        .attr("max_concurrency", field(8, py::arg("ge") = 1))
        .def("__init__",
             "self, base_url, name='tei-encoder', api_key='<empty>', score_threshold=0.0, *, timeout=30.0, "
             "max_concurrency=8",
             init)
        .def_async("acall", "self, docs, **kwargs", acall,
                   {.doc = "One embedding per document, in order; extra keywords are accepted and ignored."})
        .def("__call__", "self, docs", call, {.doc = "One embedding per document, in order (blocking)."})
        .def_async("_encode_single", "self, doc, limit=None", encode_single,
                   {.doc = "The embedding of one document (item 0 of the endpoint's reply)."})
        .def("query", "self, payload", query, {.doc = "POST the payload once and return the decoded JSON reply."});
    encoder.build();
}
