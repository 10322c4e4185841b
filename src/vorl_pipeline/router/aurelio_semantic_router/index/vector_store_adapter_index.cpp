// VectorStoreAdapterIndex: a route index of the Aurelio route layer whose utterances are records of a
// vector data store, with a local route cache that its own writes keep up to date.
#include "vorl_pipeline/router/aurelio_semantic_router/index/vector_store_adapter_index.parts.hpp"

#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/aurelio/index/index_support.hpp"

#include <string>

namespace vorl::aurelio::index::vector_store {

namespace {

// Assembles the Python class of a route index over a vector store, binding C++ functions to its
// method names. Construction leaves the route cache unset, and `get_routes` then reads the whole
// store; once a cache is set, it answers from that. Queries and the size go to the store either
// way. Some bodies call others through the Python object, for example `_fetch_all_chunks` and
// `_build_route_list`, so a method renamed here must be renamed in those lookups too.
void init(py::object self, py::object index, py::dict kwargs) {
    // The base is a pydantic model, which prepares its private attributes while it initializes, so
    // this call must precede the assignments below.
    VP_IMPORT(kModule, "BaseAurelioIndex").attr("__init__")(self, **kwargs);
    self.attr("index") = index;
    // None means that no cache is set. An empty list would count as a set cache, and `get_routes`
    // would return it without asking the store.
    self.attr("_local_routes") = py::none();
    self.attr("_logger") = VP_IMPORT("vorl_core.utils.logger_manager", "LoggerManager")().attr("get_logger")(kModule);
}

}  // namespace

}  // namespace vorl::aurelio::index::vector_store

namespace py = pybind11;
using namespace vorl::aurelio::index::vector_store;  // the members its parts define

VP_MODULE("vorl_pipeline.router.aurelio_semantic_router.index.vector_store_adapter_index", false) {
    module.doc() = "A route index of the Aurelio route layer over a vector data store.";
    py::object base =
        vp::Module::import("vorl_pipeline.router.aurelio_semantic_router.index.aurelio_index").attr("BaseAurelioIndex");
    // `init` finds the base class through this attribute, so it must stay although the builder is
    // given `base` directly.
    module.attr("BaseAurelioIndex") = base;
    // These are Python copies of the C++ constants. The reads use the constants, so replacing an
    // attribute on the module does not change which keys are looked up. Changing a constant hides
    // the records stored under the old key, because the reads skip records that lack it.
    module.attr("ROUTE_PAYLOAD_KEY") = py::str(kRouteKey);
    module.attr("UTTERANCE_PAYLOAD_KEY") = py::str(kUtteranceKey);
    module.attr("CONTENT_TYPE_KEY") = py::str(kContentTypeKey);
    module.attr("DEFAULT_FETCH_LIMIT") = py::int_(kFetchLimit);
    // Pydantic keeps private attributes out of the model's fields, so the cache and the logger are
    // neither validated nor accepted as constructor fields.
    py::handle private_attr = VP_IMPORT("pydantic", "PrivateAttr");

    vp::ClassBuilder index(module, "VectorStoreAdapterIndex", py::make_tuple(base));
    // Each signature string lists the parameters in the order of the bound C++ function, so the
    // two must be changed together. Defaults are written only in the string.
    index
        .doc("A route index whose utterances live in a vector data store (`index`), one record per utterance "
             "with the caller's embedding and metadata naming its route (\"sr_route\"), the utterance as text "
             "(\"sr_utterance\", bytes as base64) and its content kind (\"content_type\").\n\n"
             "Queries go to the store; the routes come from a local route cache when it is set (by "
             "`set_local_routes`, and extended by every `add`), otherwise from reading the whole store. Every "
             "operation blocks until the store answers; the async readiness check is not supported.")
        .attr("model_config", vorl::aurelio::native_model_config())
        .attr("_local_routes", private_attr(py::arg("default") = py::none()))
        .attr("_logger", private_attr(py::arg("default") = py::none()))
        .def("__init__", "self, index, **kwargs", init)
        .def("__len__", "self", length, {.doc = "The number of records in the store."})
        .def("add", "self, embeddings, routes, utterances, function_schemas=None, metadata_list=None", add,
             {.doc = "Store one record per utterance with its embedding, then merge the utterances into the route "
                     "cache. `function_schemas` and `metadata_list` are accepted and not used."})
        .def("get_routes", "self, retrieval_params=None", get_routes,
             {.doc = "The cached routes, or the routes read from every record of the store."})
        .def("query", "self, vector, top_k=5, route_filter=None, retrieval_params=None, min_similarity=0.0", query,
             {.doc = "The scores and route names of the store's hits for the vector, in the store's order, less hits "
                     "without a route or outside a non-empty `route_filter`."})
        .def("set_local_routes", "self, routes", set_local_routes,
             {.doc = "Make `routes` (the list itself) the route cache; None unsets it."})
        .def("is_ready", "self", is_ready, {.doc = "Whether the store holds any record."})
        .def_async("ais_ready", "self", ais_ready, {.doc = "Not supported: raises PipelineNotImplementedError."})
        .def("_get_all", "self, prefix=None, include_metadata=True, retrieval_params=None", get_all,
             {.doc = "The utterances of every record (only text ones starting with `prefix` when it is given) and, "
                     "with `include_metadata`, their metadata dictionaries."})
        .def_staticmethod("_determine_content_type", "content",
                          [](py::handle content) { return vorl::aurelio::index::content_type_of(content); },
                          {.doc = "BASE64 for bytes and a \"data:\" text, URL for an http or https link, PLAINTEXT "
                                  "otherwise."})
        .def_async("_fetch_all_chunks", "self, retrieval_params=None", fetch_all_chunks,
                   {.doc = "Every matching record of the store, read in pages of DEFAULT_FETCH_LIMIT."})
        .def("_update_local_routes", "self, new_routes, new_utterances", update_local_routes,
             {.doc = "Replace the route cache by its merge with these (route, utterance) pairs."})
        .def("_build_route_list", "self, routes, utterances", build_route_list,
             {.doc = "Routes grouped from parallel route names and utterances, in order of first appearance."});
    // Comes after the last member, so the builder has the full list.
    index.build();
}
