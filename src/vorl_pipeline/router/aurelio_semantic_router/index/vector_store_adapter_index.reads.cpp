// The vector-store index's reads: its size, the routes (from the cache or the whole store), the query and the
// stored utterances.
#include "vorl_pipeline/router/aurelio_semantic_router/index/vector_store_adapter_index.parts.hpp"

#include "vorl_pipeline/exceptions.hpp"

#include <string>

namespace vorl::aurelio::index::vector_store {

using vp::Coro;

// The awaited result of the store operation `operation` (an async callable), from blocking code.
py::object run_blocking(py::handle operation, py::tuple args) {
    // The operation is passed uncalled: `syncify` wraps it, and the wrapped form is then called
    // with the unpacked arguments.
    return VP_IMPORT("vorl_core.utils", "syncify")(operation)(*args);
}

bool contains(py::handle container, py::handle item) {
    // A negative result means that the comparison or hashing raised a Python error. It is
    // rethrown, since treating it as "not found" would leave that error pending.
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

py::object length(py::object self) { return run_blocking(self.attr("index").attr("get_size")); }

// Prefers the cache, in which case `retrieval_params` has no effect. Otherwise it reads the whole
// store and groups the utterances by route.
py::object get_routes(py::object self, py::object retrieval_params) {
    py::object cached = self.attr("_local_routes");
    if (!cached.is_none()) {
        // This is the cached object itself, so a caller that changes the list changes the cache.
        return cached;
    }
    py::list names;
    py::list utterances;
    for (py::handle chunk : run_blocking(self.attr("_fetch_all_chunks"), py::make_tuple(retrieval_params))) {
        py::dict metadata = chunk.attr("metadata");
        // Records this index did not write are not routes.
        if (metadata.contains(kRouteKey) && metadata.contains(kUtteranceKey)) {
            // Name and utterance are appended together, because `_build_route_list` pairs the two
            // lists by position.
            names.append(metadata[kRouteKey]);
            utterances.append(metadata[kUtteranceKey]);
        }
    }
    return self.attr("_build_route_list")(names, utterances);
}

py::object query(py::object self, py::object vector, py::object top_k, py::object route_filter,
                 py::object retrieval_params, py::object min_similarity) {
    // The store is given a plain Python list in place of a numpy array; other vector types pass
    // through unchanged.
    if (vp::isinstance(vector, VP_IMPORT("numpy", "ndarray"))) {
        vector = vector.attr("tolist")();
    }
    // The store applies `top_k` and `min_similarity`, while the route filter is applied
    // afterwards. With `top_k` 5, five hits and two of them outside the filter, three results come
    // back.
    py::object hits = run_blocking(self.attr("index").attr("query_by_vector"),
                                   py::make_tuple(vector, top_k, min_similarity, retrieval_params));
    const bool filtered = vp::truthy(route_filter);
    py::list scores;
    py::list names;
    for (py::handle hit : hits) {
        // `get` yields None for a record without a route key, where indexing would raise.
        py::object name = hit.attr("metadata").attr("get")(kRouteKey);
        // The skip comes before either append, so scores and names stay the same length.
        if (!vp::truthy(name) || (filtered && !contains(route_filter, name))) {
            continue;
        }
        scores.append(hit.attr("score"));
        names.append(name);
    }
    // Without hits the result is an empty array and an empty list.
    return py::make_tuple(VP_IMPORT("numpy", "array")(scores), names);
}

// The length comes from `__len__`, so this check blocks on a store request.
py::object is_ready(py::object self) { return py::bool_(py::len(self) > 0); }

Coro ais_ready(py::object self) {
    vp::raise(vorl::errors::not_implemented_error(),
              "The method `" + vp::type_name(self) +
                  ".ais_ready` is not implemented. Async is not supported for this class. Use the synchronous "
                  "method instead.");
    // Not reached, since the raise above does not return; the statement is what makes this
    // function a coroutine.
    co_return py::none();
}

// With metadata requested, the two lists match by position; without it, the second list is empty.
py::object get_all(py::object self, py::object prefix, py::object include_metadata, py::object retrieval_params) {
    const bool with_metadata = vp::truthy(include_metadata);
    py::list utterances;
    py::list metadatas;
    for (py::handle chunk : run_blocking(self.attr("_fetch_all_chunks"), py::make_tuple(retrieval_params))) {
        py::dict metadata = chunk.attr("metadata");
        // Records without an utterance are left out of both lists.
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
    // The store is given an empty dictionary as the filter when there are no parameters.
    vp::Local filter = vp::truthy(retrieval_params) ? retrieval_params : py::object(py::dict());
    vp::Local store = self.attr("index");
    vp::Local chunks = py::list();
    vp::Local seen_ids = py::set();
    long offset = 0;
    while (true) {
        // The offset counts the records received so far. For 2500 records the offsets are 0, 1000
        // and 2000, and the last page of 500 ends the loop. For exactly 2000, a third, empty page
        // ends it.
        py::object paging = store.attr("query_by_field")(filter, kFetchLimit, py::arg("from_") = offset);
        py::object page = co_await paging;
        long count = 0;
        bool brought_new = false;
        for (py::handle chunk : page) {
            ++count;
            py::object id = chunk.attr("id");
            // Repeated ids are dropped, so overlapping pages add a record once. The ids go into a
            // set and must be hashable.
            if (!contains(seen_ids, id)) {
                seen_ids.attr("add")(id);
                chunks.attr("append")(chunk);
                brought_new = true;
            }
        }
        // The second condition prevents an endless loop when full pages keep repeating.
        if (count < kFetchLimit || !brought_new) {
            co_return chunks;
        }
        // Advances by the whole page, repeats included, because the store counts positions and not
        // new records.
        offset += count;
    }
}

}  // namespace vorl::aurelio::index::vector_store
