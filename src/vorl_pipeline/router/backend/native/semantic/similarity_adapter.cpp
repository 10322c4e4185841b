// NativeSimilarityAdapter: routes an input to the route whose example utterances lie closest to it in
// embedding space, through the caller's embedding invoker. Construction, route checks, route files.
#include "vorl_pipeline/router/backend/native/adapter_support.hpp"
#include "vorl_pipeline/router/backend/native/semantic/similarity_adapter.parts.hpp"
#include "vorl_pipeline/router/similarity_threshold.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

#include <string>

namespace vorl::router::semantic {

namespace {

// None, an empty sized value, or a false one: "not given" for the route arguments.
bool is_empty_value(py::handle value) {
    if (value.is_none()) {
        return true;
    }
    // Size is asked before truth because a NumPy array with several elements raises when used as a
    // truth value, while its length is plain: an array of 2 rows has size 2 and counts as given.
    const Py_ssize_t size = PyObject_Size(value.ptr());
    if (size >= 0) {
        return size == 0;
    }
    PyErr_Clear();  // not sized: its truth decides
    // Reached only by values without a length: 0 counts as not given, a generator as given.
    return !vp::truthy(value);
}

// The routes of a routes-to-lists mapping whose list is empty (or None), in the mapping's order.
py::list routes_without_items(py::handle routes) {
    // The loop below treats routes as a dict without checking it, so callers must test the type
    // first. For {"a": [], "b": ["x"], "c": None} the result is ["a", "c"].
    py::list empty;
    for (auto [name, items] : py::reinterpret_borrow<py::dict>(routes)) {
        if (is_empty_value(items)) {
            empty.append(name);
        }
    }
    return empty;
}

// where is inserted directly after the list of names, so a non-empty one has to start with its own
// space, as in from_file.
std::string empty_routes_message(py::handle empty, const std::string &where) {
    return "Empty example lists found for routes: " + vp::safe_repr(empty) + where +
           ". Add at least one example to each route and retry.";
}

// Arguments are checked before the embedding component is set up and before the adapter's own
// state is stored, so a rejected threshold or route mapping leaves none of these attributes
// behind.
void init(py::object self, py::object em_invoker, py::object route_examples, py::object similarity_threshold,
          py::object route_embeddings) {
    VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter").attr("__init__")(self);
    if (!is_unit_threshold(similarity_threshold)) {
        // The rejected value may be anything the caller passed, so its repr is redacted before it
        // enters the message.
        vp::raise(value_error(), "similarity_threshold must be between 0.0 and 1.0, got " +
                                     vorl::redaction::redact_secrets(vp::safe_repr(similarity_threshold)) +
                                     ". Pass a threshold between 0.0 and 1.0 and retry.");
    }
    // Called through self, so a subclass can replace the check; its result must be an (examples,
    // embeddings) pair, as both places are read below.
    py::tuple routes = self.attr(VP_STR("_validate_routes"))(route_examples, route_embeddings);
    VP_IMPORT("vorl_inference.component", "EMComponent").attr("__init__")(self, em_invoker);
    self.attr(VP_STR("similarity_threshold")) = similarity_threshold;
    // The mapping is stored without a copy, so later changes the caller makes to the same dict
    // show up in the adapter.
    self.attr(VP_STR("route_examples")) = routes[0];
    // Doubles as the cache: with examples it starts empty and embed_route adds each route's
    // vectors; with precomputed vectors it starts as the given mapping.
    self.attr(VP_STR("_route_embeddings")) = routes[1];
    // None selects the component's own trace name in trace_component_name.
    self.attr(VP_STR("_trace_component_name")) = py::none();
    // Maps a route to its lock; route_lock adds entries on first need, so two calls that miss the
    // same route embed it once.
    self.attr(VP_STR("_embedding_locks")) = py::dict();
    // Turned true after the first lazy-embedding warning, so each adapter logs it at most once
    // unless the flag is reset.
    self.attr(VP_STR("_lazy_embed_warned")) = py::bool_(false);
    // Set only when a pre-warm has finished without an error, which is why a failed embed_routes
    // can be repeated.
    self.attr(VP_STR("_embed_routes_completed")) = py::bool_(false);
    // Held for a whole pre-warm, so a second embed_routes waits and then finds the work done.
    // ensure_route_embeddings also checks whether it is locked, to keep the lazy warning quiet
    // while a pre-warm runs.
    self.attr(VP_STR("_embed_routes_lock")) = VP_IMPORT("asyncio", "Lock")();
    // The normalised example matrix, derived from the cache when routes are scored.
    self.attr(VP_STR("_route_matrix")) = py::none();
}

// Returns a pair in which one side is the mapping to use and the other a new empty dict. Examples
// win when both are given.
py::object validate_routes(py::object self, py::object route_examples, py::object route_embeddings) {
    const bool examples_given = !is_empty_value(route_examples);
    bool embeddings_given = !is_empty_value(route_embeddings);
    if (!examples_given && !embeddings_given) {
        vp::raise(value_error(), "Either `route_examples` or `route_embeddings` must be provided. Pass one of them "
                                 "and retry.");
    }
    if (examples_given && embeddings_given) {
        self.attr(VP_STR("_logger"))
            .attr("warning")("Both `route_examples` and `route_embeddings` provided. Using `route_examples` "
                             "(`route_embeddings` will be ignored).");
        // Clearing the flag keeps the ignored vectors out of the returned pair; otherwise they
        // would enter the cache and their routes would count as embedded already.
        embeddings_given = false;
    }
    py::object chosen = examples_given ? route_examples : route_embeddings;
    // Emptiness alone does not prove the type: a list such as ["a"] gets this far. The check also
    // has to precede routes_without_items, which assumes a dict.
    if (!PyDict_Check(chosen.ptr())) {
        vp::raise(value_error(), "`route_examples` or `route_embeddings` must be a non-empty dictionary. Pass a dict "
                                 "with at least one route and retry.");
    }
    py::list empty = routes_without_items(chosen);
    if (py::len(empty)) {
        vp::raise(value_error(), empty_routes_message(empty, ""));
    }
    return py::make_tuple(examples_given ? route_examples : py::dict(),
                          embeddings_given ? route_embeddings : py::dict());
}

// The default in getattr covers a call made while the constructor is still running, before
// _trace_component_name has been set.
py::object trace_component_name(py::object self) {
    py::object name = py::getattr(self, VP_STR("_trace_component_name"), py::none());
    // Anything but a non-empty string is ignored, so setting the attribute to None brings back the
    // component's own name.
    if (PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0) {
        return name;
    }
    // Called on the class rather than on self, since self would lead straight back to this
    // function.
    return VP_IMPORT("vorl_inference.component", "EMComponent").attr("_get_trace_component_name")(self);
}

py::object from_file(py::object cls, py::object file_path, py::object em_invoker, py::dict kwargs) {
    py::dict document = cls.attr("_load_file")(file_path);
    // The update goes into a copy because the check below still needs to know what the file itself
    // contained. Keywords win: a threshold of 0.7 in the file and 0.9 in kwargs gives 0.9.
    py::dict arguments = document.attr("copy")();
    arguments.attr("update")(kwargs);
    // Empty route lists written in the file are reported with the file's name.
    const char *chosen = is_empty_value(arguments.attr("get")("route_examples")) ? "route_embeddings"
                                                                                  : "route_examples";
    // Only lists that really come from the file are checked here. A mapping passed as a keyword,
    // or a file value that is not a dict, is left to the constructor, whose message does not
    // mention the file.
    if (!kwargs.contains(chosen) && document.contains(chosen) && PyDict_Check(document[chosen].ptr())) {
        py::list empty = routes_without_items(document[chosen]);
        if (py::len(empty)) {
            vp::raise(value_error(), empty_routes_message(empty, " in route file " + vp::safe_repr(file_path)));
        }
    }
    py::dict call_arguments;
    call_arguments["em_invoker"] = em_invoker;
    // Each remaining key of the file becomes a constructor keyword, so a key the class does not
    // accept makes the call fail. Calling cls keeps subclasses working.
    return cls(**with_keywords(call_arguments, arguments, vp::safe_str(cls.attr("__name__"))));
}

}  // namespace

}  // namespace vorl::router::semantic

VP_MODULE(vorl::router::semantic::kModule, false) {
    using namespace vorl::router::semantic;
    module.doc() = "The native similarity backend: routing by embedding similarity to example utterances.";
    // ensure_route_embeddings reads this text from the module by this name when it warns, so the
    // attribute must keep its name.
    module.attr("LAZY_EMBED_DEPRECATION_WARNING") =
        "Implicit lazy embedding on the first route() call is deprecated and will be removed in v0.6.0. Call "
        "`await embed_routes()` before routing instead. In v0.6.0, route() will raise PipelineRuntimeError when "
        "embeddings are missing.";
    // The order of the bases decides which method is found first: BaseAdapter, then the mixin,
    // then EMComponent.
    vp::ClassBuilder adapter(
        module, "NativeSimilarityAdapter",
        py::make_tuple(VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter"),
                       VP_IMPORT("vorl_pipeline.router.backend._mixin.semantic_adapter_mixin", "SemanticAdapterMixin"),
                       VP_IMPORT("vorl_inference.component", "EMComponent")));
    // The constructor calls _validate_routes, and a pre-warm calls _ensure_route_embeddings,
    // through self; these names are therefore override points for subclasses and have to match the
    // lookups. Both route arguments default to None, so the signature accepts a call with neither
    // and _validate_routes is what rejects it.
    adapter
        .doc("Routes by embedding similarity: the route whose best example scores at least `similarity_threshold`.\n\n"
             "Give example utterances per route (`route_examples`, embedded by the adapter, lazily or all at once "
             "with `embed_routes`) or precomputed vectors per route (`route_embeddings`). Scores are cosine "
             "similarities; ties go to the route given first.")
        .annotate("similarity_threshold", "float")
        .annotate("route_examples", "dict[str, list[str]]")
        .def("__init__", "self, em_invoker, route_examples=None, similarity_threshold=0.5, route_embeddings=None", init)
        .def("_get_trace_component_name", "self", trace_component_name,
             {.doc = "The name of the adapter's embedding traces: `_trace_component_name` when set, else the "
                     "component's own."})
        .def_classmethod("from_file", "cls, file_path, em_invoker, **kwargs", from_file,
                         {.doc = "An adapter over the routes of a JSON or YAML route file; keyword arguments take "
                                 "precedence over the file's keys."})
        .def_async("route", "self, source, route_filter=None, **kwargs", route,
                   {.doc = "The route whose best example is most similar to `source`, when that similarity reaches "
                           "`similarity_threshold`; None otherwise. Missing route embeddings are computed first "
                           "(only those of the filter's routes when a filter is given)."})
        .def_async("embed_routes", "self", embed_routes,
                   {.doc = "Embed every route example not yet embedded, once; call it before routing. A failed "
                           "call can be repeated and embeds only what is still missing."})
        .def_async("_select_route", "self, input_embedding, route_filter=None", select_route,
                   {.doc = "(route, score) of the best-scoring candidate route; ties go to the route listed first."})
        .def("_validate_routes", "self, route_examples, route_embeddings", validate_routes,
             {.doc = "The (examples, embeddings) pair to keep, after checking that one of them is a dictionary of "
                     "non-empty lists."})
        .def("_validate_route_filter", "self, route_filter=None", validate_route_filter,
             {.doc = "The routes to check: every available route without a filter, else the filter itself."})
        .def_async("_ensure_route_embeddings", "self, routes_to_check=None", ensure_route_embeddings,
                   {.doc = "Embed the routes of `routes_to_check` (every available route when empty) that have no "
                           "cached vectors, one invoker call per route under that route's lock."});
    // Must come before the hooks are registered, because the next line fetches the finished class
    // from the module.
    adapter.build();
    register_own_hooks(module.attr("NativeSimilarityAdapter"));
}
