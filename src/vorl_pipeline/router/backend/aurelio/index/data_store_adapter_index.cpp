// DataStoreAdapterIndex: route examples kept as records of a vorl_datastore data store with the vector
// capability, one record per utterance; the store embeds each record's text and answers similarity queries.
#include "vorl_pipeline/router/backend/aurelio/index/data_store_adapter_index.parts.hpp"

#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/aurelio/index/index_support.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace vorl::aurelio::index::data_store {
namespace {
using vorl::errors::value_error;

// Publishes a Python index class whose records live in a vector-capable data store, and vets that
// store when an index is constructed. Module setup puts general names into the module's dict, then
// hands define_index to define_guarded; define_index adds the router and data store names,
// evaluates the members' annotations against that same dict and attaches the function bodies to
// the class. The order matters, because an annotation can only use names that are already set. On
// each instance the constructor leaves the store in `index` and the retrieval options in
// `_query_option`, and the read members work from those two attributes.
void init(py::object self, py::object data_store, py::object query_option, py::dict kwargs) {
    // The base constructor gets only the leftover keywords, and it runs before the assignments
    // below because pydantic prepares the storage for private attributes such as `_query_option`
    // during model construction.
    VP_IMPORT("vorl_pipeline.router.backend.aurelio.index.aurelio_index", "BaseAurelioIndex")
        .attr("__init__")(self, **kwargs);
    py::object capabilities = data_store.attr("registered_capabilities");
    // Similarity queries and full retrievals both go through the store's `vector` attribute, so a
    // store without that capability is refused here rather than at its first read. The check
    // precedes the assignments, so a refused store is never attached to the index.
    if (!capabilities.contains(VP_IMPORT("vorl_datastore.data_store.base", "CapabilityType").attr("VECTOR"))) {
        vp::raise(value_error(), "DataStore must have vector capability registered. Registered capabilities: " +
                                     std::string(py::str(capabilities)) + ". Use a datastore that has the vector capability.");
    }
    // The reads reach the store through this attribute at call time, so replacing it redirects
    // later reads to the new store.
    self.attr(VP_STR("index")) = data_store;
    // get_routes uses these options unless the caller passes `options`; get_all ignores them and
    // takes the module-wide default instead.
    self.attr(VP_STR("_query_option")) = query_option;
}

// ------------------------------------------------------------------------------------------ module

// A member's signature with its declared types: `types` maps parameter names (and "return") to type
// expressions over the module's names.
vp::Signature typed(vp::Module module, vp::Signature signature,
                    std::initializer_list<std::pair<const char *, const char *>> types) {
    // This is the module's live dict, not a copy, so an expression sees whatever has been set on
    // the module so far. A name that is neither there nor a Python builtin raises NameError while
    // the class is being defined.
    py::dict names = module.attr("__dict__");
    for (const auto &[name, expression] : types) {
        // The expressions become real type objects rather than strings: "list[str]" yields the
        // generic alias, and "None" yields None itself.
        py::object type = VP_IMPORT("builtins", "eval")(expression, names);
        // "return" is a Python keyword and cannot be a parameter name, so using it as the marker
        // for the result type cannot clash with a real parameter.
        if (std::string(name) == "return") {
            signature.returns(type);
        } else {
            signature.annotate(name, type);
        }
    }
    // The signature was taken by value, so the annotations reach the caller only through this
    // returned object.
    return signature;
}

void define_index(vp::Module module) {
    // The extras check comes ahead of the imports below, semantic_router among them, so it has its
    // say before any of them can fail.
    vorl::extras::require("semantic_router", "aurelio-datastore");
    // The names set from here on serve as module attributes and also as the vocabulary for
    // typed(): "BaseDataStore", "QueryOptions", "Route" and "ContentType" appear in the annotation
    // expressions, so these assignments must stay above the class definition.
    module.attr("in_") = vp::Module::import("vorl_datastore.core.filters.filter").attr("in_");
    py::object query_options = vp::Module::import("vorl_datastore.core.filters.schema").attr("QueryOptions");
    module.attr("QueryOptions") = query_options;
    vp::Module data_store = vp::Module::import("vorl_datastore.data_store.base");
    module.attr("BaseDataStore") = data_store.attr("BaseDataStore");
    module.attr("CapabilityType") = data_store.attr("CapabilityType");
    module.attr("Vector") = vp::Module::import("vorl_inference.schema").attr("Vector");
    module.attr("Route") = vp::Module::import("semantic_router").attr("Route");
    // Kept in a local as well, because the class builder below needs the base class object itself
    // and not just its name in the module.
    py::object base = vp::Module::import("vorl_pipeline.router.backend.aurelio.index.aurelio_index").attr("BaseAurelioIndex");
    module.attr("BaseAurelioIndex") = base;
    module.attr("flatten_routes") = vp::Module::import("vorl_pipeline.router.backend.aurelio.route_utils").attr("flatten_routes");
    module.attr("ContentType") = vp::Module::import("vorl_pipeline.router.schema").attr("ContentType");
    module.attr("encode_bytes") = vp::Module::import("vorl_pipeline.router.utils").attr("encode_bytes");

    // One object serves two purposes: it is the constructor's default for `query_option` and,
    // through the module attribute, the option get_all passes on every call. Changing it in place
    // would therefore affect both. It is built with limit None instead of a count.
    py::object default_option = query_options(py::arg("limit") = py::none());
    module.attr("DEFAULT_GET_ALL_QUERY_OPTION") = default_option;
    // The route filter in query() uses the field "metadata.sr_route", which spells this key out
    // again behind a prefix. Changing the key means changing kRouteField too, and records already
    // stored under the old key would no longer be found by the reads.
    module.attr("ROUTE_PAYLOAD_KEY") = route_key();
    module.attr("UTTERANCE_PAYLOAD_KEY") = utterance_key();
    module.attr("CONTENT_TYPE_KEY") = kContentTypeKey;

    // Shared by `add` and `aadd`, so the blocking and the async form accept the same arguments
    // with the same defaults.
    const char *add_signature =
        "self, embeddings, routes, utterances, function_schemas=None, metadata_list=None, batch_size=None";
    // The list only refers to its backing array, which lives as long as this local variable. That
    // is sufficient here, since both typed() calls that use it finish inside this function.
    const std::initializer_list<std::pair<const char *, const char *>> add_types = {
        {"embeddings", "list[list[float]]"}, {"routes", "list[str]"}, {"utterances", "list[Any]"},
        {"function_schemas", "list[dict[str, Any]] | None"}, {"metadata_list", "list[dict[str, Any]] | None"},
        {"batch_size", "int | None"}, {"return", "None"}};

    // Called without a default, PrivateAttr leaves the attribute unset: reading `_local_routes`
    // before set_local_routes has run raises AttributeError. `_query_option` does not have that
    // gap, as the constructor assigns it.
    py::object private_attr = VP_IMPORT("pydantic", "PrivateAttr");
    vp::ClassBuilder index(module, "DataStoreAdapterIndex", py::make_tuple(base));
    // Several bodies call their sibling members through the Python object, so a subclass override
    // takes effect: load_routes_from_dict goes through `_parse_routes` and `add`, get_utterances
    // through `_determine_content_type`, and `is_ready` through `__len__`. Renaming a member here
    // without changing those lookups breaks them only when they run.
    index
        .doc("Route examples kept in a vorl_datastore data store with the vector capability, one record per "
             "utterance (metadata sr_route, sr_utterance and, when written by `from_routes`, content_type). The store "
             "embeds each record's text; `query` searches it by vector, restricted to a route filter. Image (bytes) "
             "examples are refused, since the store would embed their base64 text.")
        .attr("model_config", vorl::aurelio::native_model_config())
        .attr("_query_option", private_attr())
        .attr("_local_routes", private_attr())
        .def("__init__",
             typed(module, vp::Signature("self, data_store, query_option=_, **kwargs").def("query_option", default_option),
                   {{"data_store", "BaseDataStore"}, {"query_option", "QueryOptions"}, {"kwargs", "Any"}}),
             init)
        .def_async_classmethod("from_routes",
                               typed(module, "cls, routes, data_store, batch_size=None",
                                     {{"routes", "list[Route]"}, {"data_store", "BaseDataStore"},
                                      {"batch_size", "int | None"}, {"return", "Self"}}),
                               from_routes,
                               {.doc = "A new index over `data_store` holding every (route, utterance) pair of "
                                       "`routes`; only the pairs not stored yet are written, in one call."})
        .def_async("_existing_route_pairs",
                   typed(module, "self, route_names", {{"route_names", "list[str]"}, {"return", "set[tuple[str, Any]]"}}),
                   existing_route_pairs,
                   {.doc = "The (route, stored utterance) pairs already stored for these route names."})
        .def_staticmethod("_determine_content_type",
                          typed(module, "content", {{"content", "str"}, {"return", "ContentType"}}),
                          [](py::handle content) {
            // A static method, so calling it on an instance passes just the content.
            // get_utterances relies on that, and on the result having a `value` to compare with
            // the stored content type.
            return vorl::aurelio::index::content_type_of(content);
        }, {.doc = "ContentType of an utterance: BASE64 for bytes and data: URIs, URL for http(s), else PLAINTEXT."})
        .def("set_local_routes", typed(module, "self, routes", {{"routes", "list[Route]"}, {"return", "None"}}),
             [](py::object self, py::object routes) { self.attr(VP_STR("_local_routes")) = routes; },
             {.doc = "Keeps the given routes as `_local_routes`."})
        .def("__len__", typed(module, "self", {{"return", "int"}}), length, {.doc = "The number of records in the data store."})
        .def("_prepare_chunks",
             typed(module, "self, routes, utterances, metadata_list",
                   {{"routes", "list[str]"}, {"utterances", "list[Any]"},
                    {"metadata_list", "list[dict[str, Any]] | None"}, {"return", "list[Chunk]"}}),
             prepare_chunks,
             {.doc = "One record per utterance with its metadata and sr_route/sr_utterance, checked first."})
        .def("add", typed(module, add_signature, add_types), add, {.doc = "Writes one record per utterance through the store, which embeds them (blocking); "
                          "`embeddings` and `function_schemas` are not used."})
        .def_async("aadd", typed(module, add_signature, add_types), aadd, {.doc = "`add` on the caller's event loop."})
        .def("get_routes", typed(module, "self, **kwargs", {{"kwargs", "Any"}, {"return", "dict[str, list]"}}),
             get_routes,
             {.doc = "Route name to its stored utterances; `options` replaces the index's query options, other "
                     "keywords go to the store's retrieval."})
        .def("query",
             typed(module, "self, vector, top_k=5, route_filter=None, retrieval_params=None, **kwargs",
                   {{"vector", "np.ndarray"}, {"top_k", "int"}, {"route_filter", "list[str] | None"},
                    {"retrieval_params", "dict | None"}, {"kwargs", "Any"}, {"return", "tuple[np.ndarray, list[str]]"}}),
             query,
             {.doc = "Scores and route names of at most `top_k` records most similar to `vector`, within "
                     "`route_filter`."})
        .def("is_ready", typed(module, "self, **kwargs", {{"kwargs", "Any"}, {"return", "bool"}}),
             [](py::object self, py::dict) { return py::len(self) > 0; },
             {.doc = "Whether the store holds at least one record."})
        .def_async("ais_ready", typed(module, "self, **kwargs", {{"kwargs", "Any"}, {"return", "bool"}}), ais_ready, {.doc = "Whether the store holds at least one record."})
        .def("_get_all",
             typed(module, "self, prefix=None, include_metadata=False",
                   {{"prefix", "str | None"}, {"include_metadata", "bool"}, {"return", "tuple[list[str], list[dict]]"}}),
             get_all,
             {.doc = "The stored utterances (those starting with `prefix` when given) and, with `include_metadata`, "
                     "their records' metadata."})
        .def("get_utterances", "self, include_metadata=False", get_utterances,
             {.doc = "The stored utterances as the route layer's Utterance records, without a derived content type."})
        .def("load_routes_from_json",
             typed(module, "self, file_path, transform_utterance=None, **kwargs",
                   {{"file_path", "str"}, {"transform_utterance", "Any"}, {"kwargs", "Any"}, {"return", "None"}}),
             load_routes_from_json,
             {.doc = "Loads a JSON object of route names to utterance lists from a '.json' file and stores it."})
        .def("load_routes_from_dict",
             typed(module, "self, routes, transform_utterance=None, **kwargs",
                   {{"routes", "list[Route] | dict[str, list[Any]]"}, {"transform_utterance", "Any"}, {"kwargs", "Any"},
                    {"return", "None"}}),
             load_routes_from_dict,
             {.doc = "Stores routes given as Route objects or a dict, each utterance checked and optionally "
                     "transformed first; further keywords go to `add`."})
        .def("_parse_routes",
             typed(module, "self, routes", {{"routes", "list[Route] | dict[str, list[Any]]"}, {"return", "dict[str, list]"}}),
             parse_routes,
             {.doc = "Route name to utterance list, from a list of Route objects or a dict (returned as it is)."});
    // By now each typed() call in the chain has already evaluated its expressions, so a missing
    // annotation name fails before this step is reached.
    index.build();
}

}  // namespace
}  // namespace vorl::aurelio::index::data_store

using vorl::aurelio::index::data_store::define_index;
using vorl::errors::value_error;

// These names must be in place before define_index runs, because its annotations use "Any",
// "Self", "np.ndarray" and "list[Chunk]".
VP_MODULE("vorl_pipeline.router.backend.aurelio.index.data_store_adapter_index", false) {
    module.doc() = "A route index over a vorl_datastore data store with the vector capability.";
    // The JSON loader imports `json.loads` and `pathlib.Path` from their own modules, so rebinding
    // `json` or `Path` on this module does not change how files are read.
    module.attr("json") = vp::Module::import("json");
    module.attr("Path") = VP_IMPORT("pathlib", "Path");
    module.attr("Any") = VP_IMPORT("typing", "Any");
    module.attr("Self") = VP_IMPORT("typing", "Self");
    module.attr("urlparse") = VP_IMPORT("urllib.parse", "urlparse");
    module.attr("np") = vp::Module::import("numpy");
    module.attr("Chunk") = VP_IMPORT("vorl_core.schema.chunk", "Chunk");
    module.attr("syncify") = VP_IMPORT("vorl_core.utils.concurrency", "syncify");
    module.attr("check_optional_packages") = VP_IMPORT("vorl_core.utils.imports", "check_optional_packages");
    // The same error class the constructor and the loaders raise, so callers can catch their
    // failures under this name.
    module.attr("PipelineValueError") = value_error();
    // Stays last: define_index evaluates annotations against the names assigned above.
    vorl::aurelio::index::define_guarded(module, "DataStoreAdapterIndex", define_index);
}
