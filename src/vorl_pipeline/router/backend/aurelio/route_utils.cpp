// Route flattening: one entry per example utterance, with its route's name and metadata.
#include "vorl_pipeline/router/backend/aurelio/aurelio_support.hpp"

namespace vorl::aurelio {

// Routes a with x and y and b with z give the texts x, y, z and the names a, a, b. A route without
// utterances adds no row, so its name does not appear in the result at all.
py::tuple flatten_routes(py::handle routes) {
    py::list utterance_texts;
    py::list route_names;
    py::list metadata_list;
    for (py::handle route : routes) {
        py::object utterances = route.attr(VP_STR("utterances"));
        for (py::handle utterance : utterances) {
            utterance_texts.append(utterance);
            route_names.append(route.attr(VP_STR("name")));
            py::object metadata = route.attr(VP_STR("metadata"));
            // Rows of one route share the same metadata object when it is truthy, so code that
            // adds an entry for one utterance must copy it first.
            metadata_list.append(vp::truthy(metadata) ? metadata : py::object(py::dict()));
        }
    }
    return py::make_tuple(utterance_texts, route_names, metadata_list);
}

// Makes one Route per entry, in the mapping's own order. The library is imported at call time,
// which keeps this file loadable without it.
py::list routes_of_mapping(py::handle examples) {
    py::object route = vp::Module::import("semantic_router").attr("Route");
    py::list routes;
    for (auto [name, utterances] : py::reinterpret_borrow<py::dict>(examples)) {
        routes.append(route(py::arg("name") = name, py::arg("utterances") = utterances));
    }
    return routes;
}

// Only a list, or a subclass of it, can pass: a tuple of Route objects gives false. An empty list
// gives true, since no element fails the test.
bool is_route_list(py::handle routes) {
    if (!PyList_Check(routes.ptr())) {
        return false;
    }
    py::object route = vp::Module::import("semantic_router").attr("Route");
    for (size_t i = 0; i < py::len(routes); ++i) {
        if (!vp::isinstance(routes[py::int_(i)], route)) {
            return false;
        }
    }
    return true;
}

namespace {

// A JSON scalar: what the route layer's hash can hold as it is.
bool is_json_scalar(py::handle value) {
    // Booleans pass too, because in Python they are a subclass of int. Bytes, lists, dicts and
    // other objects do not.
    return value.is_none() || PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
}

}  // namespace

// Stops at the first utterance that is not a JSON scalar, such as bytes. Routes without utterances
// give false.
bool has_content_utterance(py::handle routes) {
    for (py::handle route : routes) {
        py::object utterances = route.attr(VP_STR("utterances"));
        for (py::handle utterance : utterances) {
            if (!is_json_scalar(utterance)) {
                return true;
            }
        }
    }
    return false;
}

namespace {

// The utterances as LocalIndex.add stores them unchanged: it makes a text array of them when the
// first one is a text, which fails on (or silently decodes) bytes further on, so anything but texts
// alone goes in as an object array.
py::object storable_utterances(py::handle utterances) {
    // An empty sequence leaves this true and is returned as it came, just like one that holds
    // texts alone.
    bool texts_only = true;
    for (py::handle utterance : utterances) {
        texts_only = texts_only && PyUnicode_Check(utterance.ptr());
    }
    if (texts_only) {
        return py::reinterpret_borrow<py::object>(utterances);
    }
    // The array is created at its final length and filled slot by slot so that each utterance
    // stays one element. Converting the list directly would let numpy unpack nested sequences: two
    // utterances of two parts each would become a 2 by 2 array.
    py::object array = VP_IMPORT("numpy", "empty")(py::len(utterances), py::arg("dtype") = VP_IMPORT("builtins", "object"));
    size_t position = 0;
    for (py::handle utterance : utterances) {
        array[py::int_(position++)] = utterance;
    }
    return array;
}

}  // namespace

// The embeddings must be in the order of the flattened texts, one per text, since the index
// receives names, texts and metadata as parallel lists.
py::object filled_local_index(py::handle flattened, py::handle embeddings) {
    py::object index = vp::Module::import("semantic_router.index").attr("LocalIndex")();
    index.attr("add")(py::arg("embeddings") = embeddings, py::arg("routes") = flattened[py::int_(1)],
                      py::arg("utterances") = storable_utterances(flattened[py::int_(0)]),
                      py::arg("metadata_list") = flattened[py::int_(2)]);
    // Taken from the first embedding, so at least one is needed; vectors of 384 numbers give 384.
    index.attr("dimensions") = py::len(embeddings[py::int_(0)]);
    return index;
}

// Blocking build: the encoder gets all texts in a single call, and its answer is used in the same
// order. `EmbeddedLocalIndex.from_routes` is the batched, asynchronous way to a filled index.
py::object build_local_index(py::handle routes, py::handle encoder) {
    py::tuple flattened = flatten_routes_to_index(routes);
    py::object embeddings = encoder(flattened[0]);
    return filled_local_index(flattened, embeddings);
}

// Builds new objects in a new list and leaves the given routes as they were. Only the name and the
// utterances are carried over.
py::list bytes_compat_routes(py::handle routes) {
    py::object compat =
        vp::Module::import("vorl_pipeline.router.backend.aurelio.bytes_compat_route").attr("BytesCompatRoute");
    py::list converted;
    for (py::handle route : routes) {
        converted.append(compat(py::arg("name") = route.attr("name"), py::arg("utterances") = route.attr("utterances")));
    }
    return converted;
}

}  // namespace vorl::aurelio

namespace py = pybind11;

VP_MODULE("vorl_pipeline.router.backend.aurelio.route_utils", false) {
    module.doc() = "Helpers over the routes of the Aurelio semantic-router library.";
    vp::def(module, "flatten_routes", "routes", [](py::handle routes) -> py::object {
        return vorl::aurelio::flatten_routes(routes);
    },
            {.doc = "The routes' utterances, their route names and their route metadata as three lists aligned "
                    "by position (one entry per utterance; a route's truthy metadata is shared, else a new "
                    "empty dict per utterance)."});
}
