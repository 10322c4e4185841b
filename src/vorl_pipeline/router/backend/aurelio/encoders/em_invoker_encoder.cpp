// EMInvokerEncoder: an embedding-model invoker of vorl_inference as a dense encoder of the route layer.
#include "vorl_pipeline/router/backend/aurelio/aurelio_support.hpp"

namespace {
namespace py = pybind11;
using vp::Coro;

void init(py::object self, py::object em_invoker, py::object name, py::object score_threshold) {
    vorl::aurelio::init_dense_encoder(self, name, score_threshold);
    self.attr(VP_STR("_em_invoker")) = em_invoker;
}

// The invoker's embedding of the documents, raw bytes turned into attachments.
py::object invoking(py::handle self, py::handle docs) {
    py::list prepared;
    for (py::handle doc : docs) {
        prepared.append(PyBytes_Check(doc.ptr()) ? VP_IMPORT("vorl_inference.schema", "Attachment").attr("from_bytes")(doc)
                                                 : py::reinterpret_borrow<py::object>(doc));
    }
    return self.attr(VP_STR("_em_invoker")).attr("invoke")(prepared);
}

Coro acall(py::object self, py::object docs, py::dict kwargs) {
    py::object embedding = invoking(self, docs);
    py::object vectors = co_await embedding;
    co_return vectors;
}

// Runs `acall` to completion on a loop of the calling thread's own (a helper thread's when a loop runs in
// this one): never on another thread's loop, whose thread may itself be waiting for this call.
py::object call(py::object self, py::object docs) { return VP_IMPORT("vorl_core.utils", "syncify")(self.attr("acall"))(docs); }

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.aurelio.encoders.em_invoker_encoder", false) {
    module.doc() = "A dense encoder of the Aurelio library over an embedding-model invoker of vorl_inference.";
    module.attr("syncify") = VP_IMPORT("vorl_core.utils", "syncify");
    module.attr("BaseEMInvoker") = vp::Module::import("vorl_inference.em_invoker.em_invoker").attr("BaseEMInvoker");
    module.attr("Attachment") = vp::Module::import("vorl_inference.schema").attr("Attachment");
    vp::ClassBuilder encoder = vorl::aurelio::wrapping_encoder_class(module, "EMInvokerEncoder");
    py::object private_attr = module.attr("PrivateAttr");
    encoder
        .doc("Embeds through an embedding-model invoker: `acall` hands the documents (raw bytes turned into "
             "attachments) to the invoker in one call; the blocking call runs `acall` to completion through "
             "syncify, on an event loop of its own.")
        .attr("_em_invoker", private_attr())
        .def("__init__", "self, em_invoker, name='em-invoker-encoder', score_threshold=0.0", init)
        .def("__call__", "self, docs", call, {.doc = "One vector per document, in order (blocking)."})
        .def_async("acall", "self, docs, **kwargs", acall,
                   {.doc = "One vector per document, in order; extra keywords are accepted and ignored."});
    encoder.build();
}
