// BaseAurelioIndex: the base of route indexes whose examples live outside the process. It speaks the
// route layer's index protocol (size, readiness, stored utterances) on top of `get_routes` and `query`.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/aurelio/index/index_support.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

namespace {
namespace py = pybind11;
using vp::Coro;

using vorl::errors::not_implemented_error;

// Shared body of the abstract methods. It raises and so never yields a value, even when a subclass
// calls up to it.
void abstract_body(py::handle) { vp::raise_instance(not_implemented_error()()); }

void refuse_add(vp::Args &a) {
    // Takes the class name from the object, so the message names the concrete subclass and not
    // this base.
    std::string cls = vp::type_name(a["self"]);
    vp::raise(not_implemented_error(), "The method `" + cls +
                                     ".add` is not implemented. Subclasses should override this method to provide "
                                     "the intended functionality.");
}

// The stored utterances and, when asked, one route/utterance metadata dict per utterance, from
// `get_routes`; with a prefix only the text utterances that start with it.
py::tuple get_all(py::object self, py::object prefix, py::object include_metadata) {
    // The two lists are parallel: with metadata, entry i describes utterance i. For {"a": ["x",
    // "y"], "b": ["z"]} the utterances are x, y, z and the metadata routes a, a, b. Without
    // metadata the second list stays empty.
    py::list utterances;
    py::list metadata;
    bool with_metadata = vp::truthy(include_metadata);
    py::object routes = self.attr("get_routes")();
    for (auto [route, route_utterances] : py::reinterpret_borrow<py::dict>(routes)) {
        for (py::handle utterance : route_utterances) {
            // Filters before either list is touched, which keeps them aligned.
            if (!vorl::aurelio::index::matches_prefix(utterance, prefix)) {
                continue;
            }
            // Repeated utterances are kept, so one stored twice also counts twice in `length`.
            utterances.append(utterance);
            if (with_metadata) {
                py::dict entry;
                entry["sr_route"] = route;
                entry["sr_utterance"] = utterance;
                metadata.append(entry);
            }
        }
    }
    return py::make_tuple(utterances, metadata);
}

// The layer's view of the stored utterances (route, utterance and, when asked, their metadata).
py::object get_utterances(py::object self, py::object include_metadata) {
    // Metadata is requested even when the caller wants none, because the route tuples are built
    // from it and not from the plain utterance list.
    py::tuple all = self.attr("_get_all")(py::arg("include_metadata") = true);
    py::object route_tuples = VP_IMPORT("semantic_router.index.base", "parse_route_info")(py::arg("metadata") = all[1]);
    const py::object &from_tuple = VP_IMPORT("semantic_router.schema", "Utterance").attr("from_tuple");
    bool with_metadata = vp::truthy(include_metadata);
    py::list result;
    for (py::handle entry : route_tuples) {
        // Without metadata the slice keeps only the first two items of the tuple, the route and
        // the utterance.
        result.append(from_tuple(with_metadata ? py::reinterpret_borrow<py::object>(entry) : entry[py::slice(0, 2, 1)]));
    }
    return result;
}

py::object length(py::object self) {
    // Nothing is cached: each call lists the whole store through `get_routes`. A subclass whose
    // store can count its documents does better to override `__len__`.
    py::tuple all = self.attr("_get_all")();
    return py::int_(py::len(all[0]));
}

// Goes through `__len__`, so a subclass that overrides the count changes readiness with it. An
// error while reading the store is raised, not turned into false.
bool is_ready(py::object self, py::dict) { return py::len(self) > 0; }

Coro ais_ready(py::object self, py::dict) {
    // Counting may read the outside store and block, so it runs in a worker thread. The method is
    // looked up on the object, which lets an overridden `is_ready` take effect.
    py::object checking = vp::to_thread(self.attr("is_ready"));
    py::object ready = co_await checking;
    co_return ready;
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.aurelio.index.aurelio_index", false) {
    module.doc() = "The base of the Aurelio backend's route indexes over outside stores.";
    module.attr("np") = vp::Module::import("numpy");
    // Comes before the import of `semantic_router`, so the requirement is checked first and the
    // module goes no further if that raises.
    vorl::extras::require("semantic_router", "aurelio");
    py::object base = vp::Module::import("semantic_router.index").attr("BaseIndex");
    module.attr("BaseIndex") = base;

    // `ABC` marks the class as a base to be derived from; a usable index supplies at least
    // `get_routes` and `query`, on which the other hooks rest. Writing is optional: `add` refuses
    // and `_remove_and_sync` does nothing until overridden.
    vp::ClassBuilder index(module, "BaseAurelioIndex", py::make_tuple(base, VP_IMPORT("abc", "ABC")));
    index
        .doc("A route index over examples kept in an outside store: subclasses read all routes (`get_routes`) and "
             "search by vector (`query`); one that can write into its store overrides `add`. The route layer's "
             "size, readiness and stored-utterance hooks are answered from `get_routes`.")
        .attr("model_config", vorl::aurelio::native_model_config())
        .def("get_routes", "self", abstract_body,
             {.doc = "Every stored route: route name to the list of its utterances.", .abstract = true})
        .def("query", "self, vector, top_k=5, route_filter=None",
             [](py::handle self, py::handle, py::handle, py::handle) { abstract_body(self); },
             {.doc = "At most `top_k` hits for `vector` as (array of scores, list of route names), restricted to "
                     "`route_filter` when it is given.",
              .abstract = true})
        .def("add", "self, embeddings, routes, utterances, function_schemas=None, metadata_list=None", refuse_add,
             {.doc = "Refused: this index does not write into its store."})
        .def("_remove_and_sync", "self, routes_to_delete", [](py::handle, py::handle) {},
             {.doc = "Leaves the store unchanged."})
        .def("_get_all", "self, prefix=None, include_metadata=False", get_all,
             {.doc = "The stored utterances (those starting with `prefix` when given) and, with `include_metadata`, "
                     "their sr_route/sr_utterance metadata."})
        .def("get_utterances", "self, include_metadata=False", get_utterances,
             {.doc = "The stored utterances as the route layer's Utterance records."})
        .def("__len__", "self", length, {.doc = "The number of stored utterances."})
        .def("is_ready", "self, **kwargs", is_ready, {.doc = "Whether the index holds at least one utterance."})
        .def_async("ais_ready", "self, **kwargs", ais_ready,
                   {.doc = "`is_ready`, run in a worker thread so the event loop is not blocked."});
    index.build();
}
