// The data-store index's reads: the stored routes and utterances, the similarity query and the size.
#include "vorl_pipeline/router/backend/aurelio/index/data_store_adapter_index.parts.hpp"

#include "vorl_pipeline/exceptions.hpp"

namespace vorl::aurelio::index::data_store {

using vorl::errors::value_error;
using vp::Coro;

namespace {

// Answers the index's reads from the store: full retrievals for the routes and utterances, a
// vector search for queries, and the record count. get_routes and get_all share retrieve_all and
// pick values out of each record's metadata, skipping records that lack the keys they need. The
// store's operations are asynchronous, so the blocking members run them through syncify, while
// ais_ready awaits the size on the caller's event loop.
py::object retrieve_all(py::handle self, py::handle options, py::dict extra = py::dict()) {
    // Writes into the dict it was given. The C++ default argument makes a new dict per call, and
    // get_routes passes one it built itself, so no caller's keywords are altered.
    extra["query"] = "";
    extra["options"] = options;
    return blocking(self.attr(VP_STR("index")).attr("vector").attr("retrieve"))(**extra);
}

// A record's metadata value under `key`, or None when it is absent.
py::object metadata_value(py::handle record, py::handle key) {
    py::object value = lookup(record.attr(VP_STR("metadata")), key);
    // The null object is turned into a real None here, so callers can hand the value to Python
    // operations.
    return value ? value : py::none();
}

}  // namespace

// metadata[key], or a null object when the key is absent (a dict is read without a method call).
py::object lookup(py::handle metadata, py::handle key) {
    // Exact dicts only: a subclass may override `__contains__` or `__getitem__`, and the slower
    // path below respects that.
    if (PyDict_CheckExact(metadata.ptr())) {
        PyObject *value = PyDict_GetItemWithError(metadata.ptr(), key.ptr());
        // Null alone means the key is absent; null with an error set means hashing or comparing
        // the key failed, and that must not pass for a missing key.
        if (value == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        // The dict still owns the value, so a new reference is taken. Borrowing null gives the
        // null object that signals absence, which stays distinct from a stored None.
        return py::reinterpret_borrow<py::object>(value);
    }
    return vp::truthy(metadata.attr("__contains__")(key)) ? py::object(metadata[key]) : py::object();
}

py::object get_routes(py::object self, py::dict kwargs) {
    py::dict extra;
    py::object options = self.attr(VP_STR("_query_option"));
    for (auto [key, value] : kwargs) {
        if (py::str(key).equal(py::str("options"))) {
            options = py::reinterpret_borrow<py::object>(value);
        } else {
            extra[key] = value;
        }
    }
    // retrieve_all sets "query" itself and would silently overwrite the caller's value, so it is
    // rejected the way Python rejects a doubled argument.
    if (extra.contains("query")) {
        vp::raise(VP_IMPORT("builtins", "TypeError"), "get_routes() got multiple values for keyword argument 'query'");
    }
    py::dict routes;
    for (py::handle record : retrieve_all(self, options, extra)) {
        py::object metadata = record.attr(VP_STR("metadata"));
        py::object route = lookup(metadata, route_key());
        if (!route) {
            continue;
        }
        py::object utterance = lookup(metadata, utterance_key());
        // The null test must come first, as truthiness needs a real object. Empty utterances are
        // dropped here, whereas get_all skips only absent ones.
        if (!utterance || !vp::truthy(utterance)) {
            continue;
        }
        vorl::aurelio::index::append_to_route(routes, route, utterance);
    }
    return routes;
}

py::tuple get_all(py::object self, py::object prefix, py::object include_metadata) {
    py::list utterances;
    py::list metadata_list;
    const bool with_metadata = vp::truthy(include_metadata);
    // Uses the module-wide option and not `_query_option`, so a limit configured on this index
    // shortens get_routes but not this listing.
    for (py::handle record : retrieve_all(self, default_query_option())) {
        py::object metadata = record.attr(VP_STR("metadata"));
        py::object utterance = lookup(metadata, utterance_key());
        if (!utterance) {
            continue;
        }
        if (!vorl::aurelio::index::matches_prefix(utterance, prefix)) {
            continue;
        }
        utterances.append(utterance);
        if (with_metadata) {
            // Appended together with its utterance, so the two lists match by position; without
            // `include_metadata` the second list stays empty.
            metadata_list.append(metadata);
        }
    }
    return py::make_tuple(utterances, metadata_list);
}

// The stored utterances as the route layer sees them: a content type the index derived itself is not
// route metadata, so a layer over unchanged routes finds nothing to write again.
py::object get_utterances(py::object self, py::object include_metadata) {
    // Called on the base class with `self` passed explicitly; calling it on `self` would come
    // straight back to this override.
    py::object utterances = VP_IMPORT("vorl_pipeline.router.backend.aurelio.index.aurelio_index", "BaseAurelioIndex")
                                .attr("get_utterances")(self, include_metadata);
    for (py::handle utterance : utterances) {
        py::object metadata = utterance.attr(VP_STR("metadata"));
        if (!vp::truthy(metadata) || !metadata.contains(kContentTypeKey)) {
            continue;
        }
        py::object derived = self.attr("_determine_content_type")(utterance.attr(VP_STR("utterance"))).attr("value");
        // Only a value equal to the derived one is removed. If "hello" derives PLAINTEXT but was
        // stored with another type, that type was set deliberately as far as a reader can tell and
        // stays in the metadata.
        if (derived.equal(metadata[kContentTypeKey])) {
            metadata.attr("pop")(kContentTypeKey);
        }
    }
    return utterances;
}

py::tuple query(vp::Args &a) {
    py::object self = a["self"];
    // The vector must offer `tolist`, as a numpy array does; the store receives plain Python
    // numbers.
    py::object vector = a["vector"].attr("tolist")();
    py::object route_filter = a["route_filter"];
    // None and an empty list both mean no restriction. The None test comes first because None has
    // no length.
    py::object filters =
        !route_filter.is_none() && py::len(route_filter) > 0 ? in_filter()(kRouteField, route_filter) : py::none();
    py::object options = VP_IMPORT("vorl_datastore.core.filters.schema", "QueryOptions")(py::arg("limit") = a["top_k"]);
    py::object records = blocking(self.attr(VP_STR("index")).attr("vector").attr("retrieve_by_vector"))(
        py::arg("vector") = vector, py::arg("filters") = filters, py::arg("options") = options);
    py::list scores;
    py::list route_names;
    for (py::handle record : records) {
        py::object name = metadata_value(record, route_key());
        // Records without a route name are skipped after the store has applied the limit, so top_k
        // 5 with one such record yields four results. Testing before both appends keeps scores and
        // names aligned.
        if (!vp::truthy(name)) {
            continue;
        }
        scores.append(record.attr(VP_STR("score")));
        route_names.append(name);
    }
    if (route_names.empty()) {
        // With no score to infer a type from, float64 is stated explicitly, so callers still get a
        // numeric array.
        return py::make_tuple(VP_IMPORT("numpy", "array")(py::list(), py::arg("dtype") = VP_IMPORT("numpy", "float64")),
                              route_names);
    }
    return py::make_tuple(VP_IMPORT("numpy", "array")(scores), route_names);
}

py::object length(py::object self) { return blocking(self.attr(VP_STR("index")).attr("get_size"))(); }

Coro ais_ready(py::object self, py::dict) {
    // Calling get_size only produces the awaitable; the await on the next line runs it without
    // blocking the caller's loop, unlike `is_ready`, which goes through the blocking length.
    py::object sizing = self.attr(VP_STR("index")).attr("get_size")();
    py::object size = co_await sizing;
    co_return py::bool_(size > py::int_(0));
}

}  // namespace vorl::aurelio::index::data_store
