// LangchainEmbeddingsEncoder: a LangChain Core Embeddings object as a dense encoder of the route layer.
#include "vorl_pipeline/router/backend/aurelio/aurelio_support.hpp"

namespace {
namespace py = pybind11;
using vp::Coro;

void init(py::object self, py::object embeddings, py::object name, py::object score_threshold) {
    // Initialises the model first, because pydantic takes the private attribute set next only on
    // an initialised model.
    vorl::aurelio::init_dense_encoder(self, name, score_threshold);
    self.attr(VP_STR("_embeddings")) = embeddings;
}

py::object call(py::object self, py::object docs) {
    // Looked up by name on the stored object, whose class is not checked here; an object without
    // `embed_documents` fails at this call, not at construction.
    return self.attr(VP_STR("_embeddings")).attr("embed_documents")(docs);
}

// Takes no extra keywords, so passing one is a TypeError. An error from the embeddings object
// reaches the caller unchanged through the await.
Coro acall(py::object self, py::object docs) {
    py::object embedding = self.attr(VP_STR("_embeddings")).attr("aembed_documents")(docs);
    py::object vectors = co_await embedding;
    co_return vectors;
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.aurelio.encoders.langchain_encoder", false) {
    module.doc() = "A dense encoder of the Aurelio library over a LangChain Core Embeddings object.";
    module.attr("Embeddings") = vp::Module::import("langchain_core.embeddings").attr("Embeddings");
    vp::ClassBuilder encoder = vorl::aurelio::wrapping_encoder_class(module, "LangchainEmbeddingsEncoder");
    // The builder is chained only after `wrapping_encoder_class` has run, since `PrivateAttr` is
    // read from the module below and this function does not set it itself.
    encoder
        .doc("Embeds through an Embeddings object: the blocking call forwards the documents to "
             "`embed_documents`, `acall` to `aembed_documents`, unchanged.")
        .attr("_embeddings", module.attr("PrivateAttr")())
        .def("__init__", "self, embeddings, name='langchain-embeddings-encoder', score_threshold=0.5", init)
        .def("__call__", "self, docs", call, {.doc = "The embeddings object's `embed_documents(docs)`."})
        .def_async("acall", "self, docs", acall, {.doc = "The embeddings object's `aembed_documents(docs)`."});
    encoder.build();
}
