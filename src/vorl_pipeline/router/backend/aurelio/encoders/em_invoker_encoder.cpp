// EMInvokerEncoder: an embedding-model invoker of vorl_inference as a dense encoder of the route layer.
#include "vorl_pipeline/router/backend/aurelio/aurelio_support.hpp"

namespace {
namespace py = pybind11;
using vp::Coro;

py::object running_loop() { return VP_IMPORT("asyncio", "_get_running_loop")(); }

bool is_live(py::handle loop) {
    return !loop.is_none() && vp::truthy(loop.attr("is_running")()) && !vp::truthy(loop.attr("is_closed")());
}

void init(py::object self, py::object em_invoker, py::object name, py::object score_threshold) {
    vorl::aurelio::init_dense_encoder(self, name, score_threshold);
    self.attr(VP_STR("_em_invoker")) = em_invoker;
    self.attr(VP_STR("_home_loop")) = running_loop();
}

Coro acall(py::object self, py::object docs, py::dict kwargs) {
    // The loop the invoker is used on: a worker thread's blocking call goes back to it.
    if (!is_live(self.attr(VP_STR("_home_loop")))) {
        self.attr(VP_STR("_home_loop")) = running_loop();
    }
    py::list prepared;
    for (py::handle doc : docs) {
        prepared.append(PyBytes_Check(doc.ptr()) ? VP_IMPORT("vorl_inference.schema", "Attachment").attr("from_bytes")(doc)
                                                 : py::reinterpret_borrow<py::object>(doc));
    }
    py::object embedding = self.attr(VP_STR("_em_invoker")).attr("invoke")(prepared);
    py::object vectors = co_await embedding;
    co_return vectors;
}

// From a worker thread while the invoker's loop runs elsewhere, the call runs on that loop (the
// invoker's clients stay on it); otherwise syncify runs it to completion.
py::object call(py::object self, py::object docs) {
    py::object home = self.attr(VP_STR("_home_loop"));
    if (running_loop().is_none() && is_live(home)) {
        py::object pending = VP_IMPORT("asyncio", "run_coroutine_threadsafe")(self.attr("acall")(docs), home);
        return pending.attr("result")();
    }
    return VP_IMPORT("vorl_core.utils", "syncify")(self.attr("acall"))(docs);
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.aurelio.encoders.em_invoker_encoder", false) {
    module.doc() = "A dense encoder of the Aurelio library over an embedding-model invoker of vorl_inference.";
    module.attr("syncify") = VP_IMPORT("vorl_core.utils", "syncify");
    module.attr("BaseEMInvoker") = py::module_::import("vorl_inference.em_invoker.em_invoker").attr("BaseEMInvoker");
    module.attr("Attachment") = py::module_::import("vorl_inference.schema").attr("Attachment");
    vp::ClassBuilder encoder = vorl::aurelio::wrapping_encoder_class(module, "EMInvokerEncoder");
    py::object private_attr = module.attr("PrivateAttr");
    encoder
        .doc("Embeds through an embedding-model invoker: `acall` hands the documents (raw bytes turned into "
             "attachments) to the invoker in one call; the blocking call runs `acall` to completion, on the "
             "invoker's own event loop when it is called from a worker thread while that loop runs.")
        .attr("_em_invoker", private_attr())
        .attr("_home_loop", private_attr(py::arg("default") = py::none()))
        .def("__init__", "self, em_invoker, name='em-invoker-encoder', score_threshold=0.0", init)
        .def("__call__", "self, docs", call, {.doc = "One vector per document, in order (blocking)."})
        .def_async("acall", "self, docs, **kwargs", acall,
                   {.doc = "One vector per document, in order; extra keywords are accepted and ignored."});
    encoder.build();
}
