// VectorStoreAdapterIndex: a route index of the Aurelio route layer whose utterances are records of a
// vector data store, with a local route cache that its own writes keep up to date.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/aurelio/index/index_support.hpp"

#include <string>

namespace {
namespace py = pybind11;
using vp::Coro;

constexpr const char *kModule = "vorl_pipeline.router.aurelio_semantic_router.index.vector_store_adapter_index";
constexpr const char *kRouteKey = "sr_route";
constexpr const char *kUtteranceKey = "sr_utterance";
constexpr const char *kContentTypeKey = "content_type";
constexpr long kFetchLimit = 1000;

// The awaited result of the store operation `operation` (an async callable), from blocking code.
py::object run_blocking(py::handle operation, py::tuple args = py::tuple()) {
    return VP_IMPORT("vorl_core.utils", "syncify")(operation)(*args);
}

py::object content_type_value(py::handle content) {
    return vorl::aurelio::index::content_type_of(content).attr("value");
}

// A route of the cache: its metadata names the content kind of its first utterance.
py::object make_route(py::handle name, py::list utterances) {
    py::dict metadata;
    if (py::len(utterances)) {
        metadata[kContentTypeKey] = content_type_value(utterances[0]);
    }
    return VP_IMPORT("semantic_router.route", "Route")(py::arg("name") = name, py::arg("utterances") = utterances,
                                                       py::arg("metadata") = metadata);
}

py::list routes_of(py::dict utterances_by_route) {
    py::list routes;
    for (auto [name, utterances] : utterances_by_route) {
        routes.append(make_route(name, py::reinterpret_borrow<py::list>(utterances)));
    }
    return routes;
}

bool contains(py::handle container, py::handle item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

// What a stored record's metadata holds for an utterance: bytes as base64 text, anything else as given.
py::object utterance_text(py::handle utterance) {
    return VP_IMPORT("vorl_pipeline.router.utils", "encode_bytes")(utterance);
}

void init(py::object self, py::object index, py::dict kwargs) {
    VP_IMPORT(kModule, "BaseAurelioIndex").attr("__init__")(self, **kwargs);
    self.attr("index") = index;
    self.attr("_local_routes") = py::none();
    self.attr("_logger") = VP_IMPORT("vorl_core.utils.logger_manager", "LoggerManager")().attr("get_logger")(kModule);
}

py::object length(py::object self) { return run_blocking(self.attr("index").attr("get_size")); }

void add(py::object self, py::object embeddings, py::object routes, py::object utterances, py::object function_schemas,
         py::object metadata_list) {
    const size_t count = py::len(utterances);
    if (py::len(routes) != count || py::len(embeddings) != count) {
        vp::raise(vorl::errors::value_error(),
                  "`routes`, `utterances`, and `embeddings` must have the same length. Pass lists of equal length "
                  "and retry.");
    }
    self.attr("_logger").attr("info")("Adding " + std::to_string(count) + " utterances across " +
                                      std::to_string(py::len(py::set(routes))) + " routes");
    py::list pairs;
    py::list texts;
    py::list metadatas;
    for (size_t i = 0; i < count; ++i) {
        py::object utterance = utterances[py::int_(i)];
        py::object text = utterance_text(utterance);
        pairs.append(py::make_tuple(utterance, embeddings[py::int_(i)]));
        texts.append(text);
        py::dict metadata;
        metadata[kRouteKey] = routes[py::int_(i)];
        metadata[kUtteranceKey] = text;
        metadata[kContentTypeKey] = content_type_value(utterance);
        metadatas.append(metadata);
    }
    run_blocking(self.attr("index").attr("add_embeddings"), py::make_tuple(pairs, metadatas));
    self.attr("_update_local_routes")(routes, texts);
}

py::object get_routes(py::object self, py::object retrieval_params) {
    py::object cached = self.attr("_local_routes");
    if (!cached.is_none()) {
        return cached;
    }
    py::list names;
    py::list utterances;
    for (py::handle chunk : run_blocking(self.attr("_fetch_all_chunks"), py::make_tuple(retrieval_params))) {
        py::dict metadata = chunk.attr("metadata");
        // Records this index did not write are not routes.
        if (metadata.contains(kRouteKey) && metadata.contains(kUtteranceKey)) {
            names.append(metadata[kRouteKey]);
            utterances.append(metadata[kUtteranceKey]);
        }
    }
    return self.attr("_build_route_list")(names, utterances);
}

py::object query(py::object self, py::object vector, py::object top_k, py::object route_filter,
                 py::object retrieval_params, py::object min_similarity) {
    if (vp::isinstance(vector, VP_IMPORT("numpy", "ndarray"))) {
        vector = vector.attr("tolist")();
    }
    py::object hits = run_blocking(self.attr("index").attr("query_by_vector"),
                                   py::make_tuple(vector, top_k, min_similarity, retrieval_params));
    const bool filtered = vp::truthy(route_filter);
    py::list scores;
    py::list names;
    for (py::handle hit : hits) {
        py::object name = hit.attr("metadata").attr("get")(kRouteKey);
        if (!vp::truthy(name) || (filtered && !contains(route_filter, name))) {
            continue;
        }
        scores.append(hit.attr("score"));
        names.append(name);
    }
    return py::make_tuple(VP_IMPORT("numpy", "array")(scores), names);
}

void set_local_routes(py::object self, py::object routes) { self.attr("_local_routes") = routes; }

py::object is_ready(py::object self) { return py::bool_(py::len(self) > 0); }

Coro ais_ready(py::object self) {
    vp::raise(vorl::errors::not_implemented_error(),
              "The method `" + vp::type_name(self) +
                  ".ais_ready` is not implemented. Async is not supported for this class. Use the synchronous "
                  "method instead.");
    co_return py::none();
}

py::object get_all(py::object self, py::object prefix, py::object include_metadata, py::object retrieval_params) {
    const bool with_metadata = vp::truthy(include_metadata);
    py::list utterances;
    py::list metadatas;
    for (py::handle chunk : run_blocking(self.attr("_fetch_all_chunks"), py::make_tuple(retrieval_params))) {
        py::dict metadata = chunk.attr("metadata");
        if (!metadata.contains(kUtteranceKey)) {
            continue;
        }
        py::object utterance = metadata[kUtteranceKey];
        if (!vorl::aurelio::index::matches_prefix(utterance, prefix)) {
            continue;
        }
        utterances.append(utterance);
        if (with_metadata) {
            metadatas.append(metadata);
        }
    }
    return py::make_tuple(utterances, metadatas);
}

// Every record of the store, page by page. Paging ends at a short page, and also at a page that
// holds only records already read (a store that ignores `from_` repeats its first page).
Coro fetch_all_chunks(py::object self, py::object retrieval_params) {
    vp::Local filter = vp::truthy(retrieval_params) ? retrieval_params : py::object(py::dict());
    vp::Local store = self.attr("index");
    vp::Local chunks = py::list();
    vp::Local seen_ids = py::set();
    long offset = 0;
    while (true) {
        py::object paging = store.attr("query_by_field")(filter, kFetchLimit, py::arg("from_") = offset);
        py::object page = co_await paging;
        long count = 0;
        bool brought_new = false;
        for (py::handle chunk : page) {
            ++count;
            py::object id = chunk.attr("id");
            if (!contains(seen_ids, id)) {
                seen_ids.attr("add")(id);
                chunks.attr("append")(chunk);
                brought_new = true;
            }
        }
        if (count < kFetchLimit || !brought_new) {
            co_return chunks;
        }
        offset += count;
    }
}

void update_local_routes(py::object self, py::object new_routes, py::object new_utterances) {
    py::dict utterances_by_route;
    py::object cached = self.attr("_local_routes");
    if (!cached.is_none()) {
        for (py::handle route : cached) {
            utterances_by_route[route.attr("name")] = py::list(route.attr("utterances"));
        }
    }
    const size_t count = py::len(new_routes);
    for (size_t i = 0; i < count; ++i) {
        py::list utterances = vorl::aurelio::index::route_list(utterances_by_route, new_routes[py::int_(i)]);
        py::object text = new_utterances[py::int_(i)];
        if (!contains(utterances, text)) {
            utterances.append(text);
        }
    }
    self.attr("set_local_routes")(routes_of(utterances_by_route));
}

py::object build_route_list(py::object self, py::object routes, py::object utterances) {
    py::dict utterances_by_route;
    const size_t count = py::len(routes);
    for (size_t i = 0; i < count; ++i) {
        vorl::aurelio::index::append_to_route(utterances_by_route, routes[py::int_(i)], utterances[py::int_(i)]);
    }
    return routes_of(utterances_by_route);
}

}  // namespace

VP_MODULE("vorl_pipeline.router.aurelio_semantic_router.index.vector_store_adapter_index", false) {
    module.doc() = "A route index of the Aurelio route layer over a vector data store.";
    py::object base =
        vp::Module::import("vorl_pipeline.router.aurelio_semantic_router.index.aurelio_index").attr("BaseAurelioIndex");
    module.attr("BaseAurelioIndex") = base;
    module.attr("ROUTE_PAYLOAD_KEY") = py::str(kRouteKey);
    module.attr("UTTERANCE_PAYLOAD_KEY") = py::str(kUtteranceKey);
    module.attr("CONTENT_TYPE_KEY") = py::str(kContentTypeKey);
    module.attr("DEFAULT_FETCH_LIMIT") = py::int_(kFetchLimit);
    py::handle private_attr = VP_IMPORT("pydantic", "PrivateAttr");

    vp::ClassBuilder index(module, "VectorStoreAdapterIndex", py::make_tuple(base));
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
    index.build();
}
