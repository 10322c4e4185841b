// The vector-store index's writes and its local route cache, which its own writes keep up to date.
#include "vorl_pipeline/router/aurelio_semantic_router/index/vector_store_adapter_index.parts.hpp"

#include "vorl_pipeline/exceptions.hpp"

#include <string>

namespace vorl::aurelio::index::vector_store {

using vp::Coro;

namespace {

// Writes utterances to the vector store and folds them into the route list cached in
// `_local_routes`. A write first checks that its parallel lists match, then sends one
// `add_embeddings` call, and merges into the cache only after that call returns, so a store error
// leaves the cached routes as they were. The merge groups utterances by route name and hands a
// rebuilt list to `set_local_routes`. `build_route_list` does similar grouping for its caller
// without reading or changing the cache.
py::object content_type_value(py::handle content) {
    return vorl::aurelio::index::content_type_of(content).attr("value");
}

// A route of the cache: its metadata names the content kind of its first utterance.
py::object make_route(py::handle name, py::list utterances) {
    // A route without utterances keeps empty metadata, since there is no first utterance to take a
    // content kind from.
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

// What a stored record's metadata holds for an utterance: bytes as base64 text, anything else as given.
py::object utterance_text(py::handle utterance) {
    return VP_IMPORT("vorl_pipeline.router.utils", "encode_bytes")(utterance);
}

}  // namespace

void add(py::object self, py::object embeddings, py::object routes, py::object utterances, py::object function_schemas,
         py::object metadata_list) {
    const size_t count = py::len(utterances);
    // Checked before the store is touched: the loop below reads all three lists at one index, so
    // unequal lengths would pair an utterance with the wrong route or run off the end.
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
        // The store gets the utterance as given next to its embedding, while the metadata and the
        // route cache get the encoded text. The content kind is likewise read from the original,
        // before encoding.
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

void set_local_routes(py::object self, py::object routes) { self.attr("_local_routes") = routes; }

void update_local_routes(py::object self, py::object new_routes, py::object new_utterances) {
    py::dict utterances_by_route;
    py::object cached = self.attr("_local_routes");
    // None means that no routes are cached yet, and the merge then starts from an empty dict.
    if (!cached.is_none()) {
        for (py::handle route : cached) {
            utterances_by_route[route.attr("name")] = py::list(route.attr("utterances"));
        }
    }
    const size_t count = py::len(new_routes);
    for (size_t i = 0; i < count; ++i) {
        py::list utterances = vorl::aurelio::index::route_list(utterances_by_route, new_routes[py::int_(i)]);
        py::object text = new_utterances[py::int_(i)];
        // Skips a text its route already holds, so adding the same utterance again does not grow
        // the cache. With "a" cached as ["hi"], adding routes ["a", "a", "b"] with texts ["hi",
        // "yo", "hey"] gives "a" ["hi", "yo"] and "b" ["hey"].
        if (!contains(utterances, text)) {
            utterances.append(text);
        }
    }
    self.attr("set_local_routes")(routes_of(utterances_by_route));
}

py::object build_route_list(py::object self, py::object routes, py::object utterances) {
    py::dict utterances_by_route;
    // The length of `routes` sets the number of steps: a shorter `utterances` list raises at the
    // first missing index.
    const size_t count = py::len(routes);
    for (size_t i = 0; i < count; ++i) {
        vorl::aurelio::index::append_to_route(utterances_by_route, routes[py::int_(i)], utterances[py::int_(i)]);
    }
    return routes_of(utterances_by_route);
}

}  // namespace vorl::aurelio::index::vector_store
