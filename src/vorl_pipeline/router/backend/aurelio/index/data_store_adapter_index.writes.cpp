// The data-store index's writes: one record per utterance, and the incremental building that writes only the
// (route, utterance) pairs the store does not hold yet.
#include "vorl_pipeline/router/backend/aurelio/index/data_store_adapter_index.parts.hpp"

#include "vorl_pipeline/exceptions.hpp"

namespace vorl::aurelio::index::data_store {

using vorl::errors::value_error;
using vp::Coro;

namespace {

// The store's write of one record per utterance.
py::object writing_records(vp::Args &a) {
    // Arguments are read by name from the bound call, so the `embeddings` entry that callers of
    // `aadd` pass is not read: the store embeds each record's text itself. The chunks come from
    // `_prepare_chunks`, which raises on bad input before `create` is reached.
    py::object self = a["self"];
    py::object chunks = self.attr("_prepare_chunks")(a["routes"], a["utterances"], a["metadata_list"]);
    return self.attr(VP_STR("index")).attr("vector").attr("create")(chunks, py::arg("batch_size") = a["batch_size"]);
}

// The store's retrieval of every record of these routes.
py::object reading_route_records(py::handle self, py::handle route_names) {
    // Flattening repeats a route's name for each of its utterances. The set drops the repeats and
    // sorting gives the filter a fixed order, so names b, a, b are asked for as a, b.
    py::list distinct = VP_IMPORT("builtins", "sorted")(py::set(py::reinterpret_borrow<py::object>(route_names)));
    py::dict arguments;
    arguments["query"] = "";
    arguments["filters"] = in_filter()(kRouteField, distinct);
    arguments["options"] = self.attr(VP_STR("_query_option"));
    return self.attr(VP_STR("index")).attr("vector").attr("retrieve")(**arguments);
}

// The index's write of the flattened (route, utterance) pairs missing from `existing`, or None when
// every pair is stored.
py::object writing_missing(py::handle index, py::handle flattened, py::handle existing, py::handle batch_size) {
    py::object utterance_texts = flattened[py::int_(0)];
    py::object route_names = flattened[py::int_(1)];
    py::object metadata_list = flattened[py::int_(2)];
    py::list missing_routes;
    py::list missing_utterances;
    py::list missing_metadata;
    for (size_t i = 0; i < py::len(utterance_texts); ++i) {
        py::object name = route_names[py::int_(i)];
        py::object utterance = utterance_texts[py::int_(i)];
        // The key must have the shape `existing_route_pairs` returns: route name first, then the
        // utterance in its stored form, since `prepare_chunks` writes the stored form. Looking up
        // the raw utterance would miss a stored record wherever the two forms differ, and write it
        // again.
        if (existing.contains(py::make_tuple(name, stored_form(utterance)))) {
            continue;
        }
        // A new dict for each pair keeps one utterance's content type out of the flattened
        // metadata, which the caller still holds. The content type goes in first, so a route's own
        // entry under the same key replaces it in the update.
        py::dict metadata;
        metadata[kContentTypeKey] = index.attr("_determine_content_type")(utterance).attr("value");
        metadata.attr("update")(metadata_list[py::int_(i)]);
        missing_routes.append(name);
        missing_utterances.append(utterance);
        missing_metadata.append(metadata);
    }
    // None tells `from_routes` that there is nothing to await, so a fully stored set of routes
    // makes no write call.
    if (missing_routes.empty()) {
        return py::none();
    }
    py::dict arguments;
    arguments["embeddings"] = py::list();
    arguments["routes"] = missing_routes;
    arguments["utterances"] = missing_utterances;
    arguments["metadata_list"] = missing_metadata;
    arguments["batch_size"] = batch_size;
    // The awaitable is handed back and not awaited here; the caller has to await it. Going through
    // the attribute lets a subclass's own `aadd` take the write.
    return index.attr("aadd")(**arguments);
}

}  // namespace

// One record per utterance; refuses bytes utterances, whose base64 text the store would embed as text.
py::list prepare_chunks(py::object self, py::object routes, py::object utterances, py::object metadata_list) {
    // The length checks run before the first chunk is built. Three utterances with two routes
    // raise here, where reading by position would otherwise run past the shorter list.
    const size_t count = py::len(utterances);
    if (py::len(routes) != count) {
        vp::raise(value_error(),
                  "`routes` and `utterances` must have the same length. Pass lists of equal length and retry.");
    }
    if (!metadata_list.is_none() && py::len(metadata_list) != count) {
        vp::raise(value_error(), "`metadata_list` must have the same length as `utterances` when provided. Pass a list "
                                 "of equal length and retry.");
    }
    const py::object &chunk = VP_IMPORT("vorl_core.schema.chunk", "Chunk");
    py::list chunks;
    for (size_t i = 0; i < count; ++i) {
        py::object route = routes[py::int_(i)];
        py::object utterance = utterances[py::int_(i)];
        // The refusal happens while chunks are still being collected, so a bytes example at
        // position 5 stops the whole call and the five chunks built before it are never returned
        // to the writer.
        if (PyBytes_Check(utterance.ptr())) {
            vp::raise(value_error(), "Route " + vp::safe_repr(route) + " has an image (bytes) example at position " +
                                         std::to_string(i) +
                                         ", but the data store embeds each record's text and would "
                                         "embed its base64 text. Keep image examples in an index over an image "
                                         "embedding model, or pass text examples, and retry.");
        }
        // A new dict (py::dict(x) would share a dict argument): the caller's entry is never changed.
        py::dict metadata =
            metadata_list.is_none() ? py::dict() : py::dict(VP_IMPORT("builtins", "dict")(metadata_list[py::int_(i)]));
        // These two keys are set after the caller's metadata is copied, so they win over entries
        // of the same name. `existing_route_pairs` reads them back to decide what is already
        // stored.
        metadata[route_key()] = route;
        metadata[utterance_key()] = stored_form(utterance);
        chunks.append(chunk(py::arg("content") = stored_form(utterance), py::arg("metadata") = metadata));
    }
    return chunks;
}

// The synchronous counterpart of `aadd`: the same chunks and batch size, with the store's `create`
// passed through `blocking` instead of being awaited. The store's answer is dropped.
void add(vp::Args &a) {
    py::object self = a["self"];
    py::object chunks = self.attr("_prepare_chunks")(a["routes"], a["utterances"], a["metadata_list"]);
    blocking(self.attr(VP_STR("index")).attr("vector").attr("create"))(chunks, py::arg("batch_size") = a["batch_size"]);
}

Coro aadd(vp::Args a) {
    py::object writing = writing_records(a);
    co_await writing;
    co_return py::none();
}

// Collects (route, stored utterance) tuples into a set, which makes the test in `writing_missing`
// one hash lookup per utterance however many records the routes have.
Coro existing_route_pairs(py::object self, py::object route_names) {
    py::object reading = reading_route_records(self, route_names);
    py::object records = co_await reading;
    py::set pairs;
    for (py::handle record : records) {
        py::object metadata = record.attr(VP_STR("metadata"));
        py::object route = lookup(metadata, route_key());
        py::object utterance = lookup(metadata, utterance_key());
        // A record where either lookup finds nothing adds no pair, so it never counts as a stored
        // utterance.
        if (route && utterance) {
            pairs.add(py::make_tuple(route, utterance));
        }
    }
    co_return pairs;
}

// Builds an index over `data_store` and writes only the (route, utterance) pairs it does not hold yet.
Coro from_routes(py::object cls, py::object routes, py::object data_store, py::object batch_size) {
    vp::Local flattened = vorl::aurelio::flatten_routes_to_index(routes);
    vp::Local index = cls(data_store);
    index.attr("set_local_routes")(routes);
    // The read has to finish before the missing pairs are worked out. If route a lists x and y and
    // the store holds (a, x), only y is written; running the same build again then finds both and
    // writes nothing.
    py::object reading = index.attr("_existing_route_pairs")(flattened[py::int_(1)]);
    vp::Local existing = co_await reading;
    py::object writing = writing_missing(index, flattened, existing, batch_size);
    if (!writing.is_none()) {
        co_await writing;
    }
    co_return index;
}

}  // namespace vorl::aurelio::index::data_store
