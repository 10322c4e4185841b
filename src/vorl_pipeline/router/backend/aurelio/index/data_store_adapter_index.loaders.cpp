// The data-store index's loaders: routes given as Route objects, a dict or a JSON file, checked and stored.
#include "vorl_pipeline/router/backend/aurelio/index/data_store_adapter_index.parts.hpp"

#include "vorl_pipeline/exceptions.hpp"

#include <string>

namespace vorl::aurelio::index::data_store {

using vorl::errors::value_error;

namespace {

// Turns routes from a JSON file, a dict or a list of Route objects into two parallel lists and
// stores them with a single `add` call. A file is decoded and passed to the dict loader, which
// normalises its input through `_parse_routes` and then checks each name and utterance, applying
// the optional transform on the way. Because `add` comes after the whole loop, an error at any
// entry means nothing from that call has been written.
bool is_text_or_bytes(py::handle value) { return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()); }

// A text of only spaces or tabs strips to "" and counts as blank. Callers confirm the value is a
// str first, since other types may have no `strip`.
bool is_blank(py::handle text) { return !vp::truthy(text.attr("strip")()); }

}  // namespace

py::object parse_routes(py::object self, py::object routes) {
    // Accepts lists and their subclasses; a tuple of Route objects falls through to the error at
    // the end.
    if (PyList_Check(routes.ptr())) {
        const py::object &route_class = VP_IMPORT("semantic_router", "Route");
        py::dict mapping;
        for (py::handle route : routes) {
            if (!vp::isinstance(route, route_class)) {
                vp::raise(value_error(), "Expected list of Route but got another item type in the list. Pass only "
                                         "Route objects and retry.");
            }
            // This has to be the list held inside `mapping`, since the appends below are what
            // fills the result.
            py::list utterances = vorl::aurelio::index::route_list(mapping, route.attr(VP_STR("name")));
            for (py::handle utterance : route.attr(VP_STR("utterances"))) {
                utterances.append(utterance);
            }
        }
        return mapping;
    }
    if (PyDict_Check(routes.ptr())) {
        // The caller's own dict, neither copied nor checked; load_routes_from_dict examines its
        // names and values afterwards.
        return routes;
    }
    vp::raise(value_error(), "Invalid routes format: expected a list of `Route` objects or a dict[str, list], but "
                             "received another type. Pass a list of Route objects or a dict and retry.");
}

// Every route name and utterance checked (and transformed) before the one write.
void load_routes_from_dict(py::object self, py::object routes, py::object transform_utterance, py::dict kwargs) {
    // Entry i of one list belongs to entry i of the other: {"hi": ["a", "b"], "bye": ["c"]}
    // becomes ["hi", "hi", "bye"] and ["a", "b", "c"].
    py::list route_list;
    py::list utterance_list;
    py::object routes_dict = self.attr("_parse_routes")(routes);
    const bool transform = vp::truthy(transform_utterance);
    // The borrow does no type check, so an overriding `_parse_routes` must return a real dict.
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(routes_dict)) {
        if (!PyUnicode_Check(name.ptr()) || is_blank(name)) {
            vp::raise(value_error(), "Invalid route name: expected non-empty string, got: " + vp::safe_repr(name) +
                                         ". Use a non-empty string as the route name and retry.");
        }
        // Without this check a plain string would be iterated by character, turning "abc" into
        // three utterances.
        if (!PyList_Check(value.ptr())) {
            vp::raise(value_error(), "Expected a list of utterances for route " + vp::safe_repr(name) +
                                         ". Pass a list of utterances for each route and retry.");
        }
        const std::string plain_name = py::str(name);
        size_t position = 0;
        for (py::handle utterance : value) {
            // Zero-based and restarted for each route, so the second utterance of a route is
            // reported as index 1.
            const std::string at = std::to_string(position++);
            // The blank test applies to str only; bytes are accepted on their type alone.
            if (!is_text_or_bytes(utterance) || (PyUnicode_Check(utterance.ptr()) && is_blank(utterance))) {
                vp::raise(value_error(), "Invalid utterance at route '" + plain_name + "' index " + at +
                                             ": expected non-empty string or bytes, got " + vp::safe_repr(utterance) +
                                             ". Use non-empty strings or bytes as utterances and retry.");
            }
            py::object processed = py::reinterpret_borrow<py::object>(utterance);
            if (transform) {
                try {
                    processed = transform_utterance(utterance);
                } catch (py::error_already_set &e) {
                    // The original exception is kept as the cause, so the transform's own
                    // traceback remains visible behind the PipelineValueError.
                    py::object error = vp::catch_exception(e);
                    vp::raise_from(value_error(),
                                   "Error preprocessing utterance at route " + vp::safe_repr(name) + " index " + at +
                                       ". Check the utterance transform and retry.",
                                   error);
                }
            }
            // Can only fail after a transform, since an untransformed utterance passed the same
            // type test above.
            if (!is_text_or_bytes(processed)) {
                vp::raise(value_error(), "Processed utterance at route '" + plain_name + "' index " + at +
                                             " must be str or bytes, but the transform returned another type. Return "
                                             "str or bytes from the utterance transform and retry.");
            }
            route_list.append(name);
            utterance_list.append(processed);
        }
    }
    // The embeddings argument is an empty list because `add` does not use it. The call is made
    // even when there are no routes, with empty lists.
    self.attr("add")(py::list(), route_list, utterance_list, **kwargs);
}

void load_routes_from_json(py::object self, py::object file_path, py::object transform_utterance, py::dict) {
    py::object path = VP_IMPORT("pathlib", "Path")(file_path);
    py::object suffix = path.attr("suffix");
    // The comparison is exact and looks at the last suffix only: "routes.JSON" and
    // "routes.json.bak" are both refused, before the file is opened.
    if (!suffix.equal(py::str(".json"))) {
        vp::raise(value_error(),
                  "Expected a '.json' file, got " + vp::safe_repr(suffix) + " instead. Use a '.json' file and retry.");
    }
    // Python's decoder keeps the last value when an object repeats a key, so a route name listed
    // twice keeps only its later utterances.
    py::object document = VP_IMPORT("json", "loads")(path.attr("read_text")(py::arg("encoding") = "utf-8"));
    self.attr("load_routes_from_dict")(document, transform_utterance);
}

}  // namespace vorl::aurelio::index::data_store
