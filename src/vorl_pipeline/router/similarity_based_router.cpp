// SimilarityBasedRouter: the self-contained router over the native similarity backend. It checks its
// examples itself, falls back to its default route when the backend fails, and exposes the backend's
// route embedding cache.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/native/adapter_support.hpp"
#include "vorl_pipeline/router/backend_call.hpp"
#include "vorl_pipeline/router/selections.hpp"
#include "vorl_pipeline/router/similarity_threshold.hpp"
#include "vorl_pipeline/router/valid_routes.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"

#include <string>

namespace {
namespace py = pybind11;
using vp::Coro;

using vorl::errors::value_error;

// Builds a router around one native similarity adapter and forwards routing, embedding and cache
// calls to it. Construction checks the arguments, stores them, creates the adapter and then runs
// the base initialiser; a failed check is logged before it is raised as a value error. A routing
// call works out the route filter, awaits the backend's answer, and turns a backend failure or a
// no-route answer into the default route. The embedding cache lives on the adapter, so the cache
// methods here and the filter all go through the same backend attribute.
void refuse(py::handle logger, const std::string &message) {
    logger.attr("error")(message);
    vp::raise(value_error(), message);
}

// The dictionary test comes first because the later steps take the argument's keys and iterate it
// as a dict. Nothing is set on `self` until the last check has passed, so a refused call leaves no
// half-filled router behind.
void init(py::object self, py::object em_invoker, py::object route_examples, py::object default_route,
          py::object similarity_threshold) {
    py::object class_name = py::str(vp::type_name(self));
    py::object logger = VP_IMPORT("vorl_core.utils", "LoggerManager")().attr("get_logger")(class_name);
    if (!PyDict_Check(route_examples.ptr()) || PyDict_GET_SIZE(route_examples.ptr()) == 0) {
        refuse(logger, "route_examples must be a non-empty dictionary mapping route names to lists of example texts. "
                       "Pass a non-empty dictionary and retry.");
    }
    // Both ends are allowed: 0 and 1 pass, while 1.01, True and NaN are refused.
    if (!vorl::router::is_unit_threshold(similarity_threshold)) {
        refuse(logger, "The similarity threshold must be between 0 and 1. Pass a threshold in this range and retry.");
    }
    // The set is a snapshot of the keys, so a route added to the dictionary afterwards does not
    // become valid through it.
    py::set valid_routes(route_examples.attr("keys")());
    if (!valid_routes.contains(default_route)) {
        refuse(logger, "The default route " + vp::safe_repr(default_route) +
                           " must be present in route_examples keys: " + vp::safe_str(valid_routes) +
                           ". Use one of these routes as the default route.");
    }
    py::list empty;
    // Gathers the routes without examples before refusing, so that one message names them
    // together: {"a": ["x"], "b": [], "c": []} reports 'b' and 'c'.
    for (auto [route, examples] : py::reinterpret_borrow<py::dict>(route_examples)) {
        if (!vp::truthy(examples)) {
            empty.append(route);
        }
    }
    if (py::len(empty)) {
        refuse(logger, "Empty example lists found for routes: " + vp::safe_repr(empty) +
                           ". Add at least one example to each route and retry.");
    }
    // The caller's dictionary is stored without a copy, and the same object is handed to the
    // backend below.
    self.attr(VP_STR("em_invoker")) = em_invoker;
    self.attr(VP_STR("route_examples")) = route_examples;
    self.attr(VP_STR("similarity_threshold")) = similarity_threshold;
    py::object backend = vp::Module::import("vorl_pipeline.router.backend.native")
                             .attr("NativeSimilarityAdapter")(py::arg("em_invoker") = em_invoker,
                                                              py::arg("route_examples") = route_examples,
                                                              py::arg("similarity_threshold") = similarity_threshold);
    backend.attr(VP_STR("_trace_component_name")) = "SimilarityBasedRouter";
    self.attr(VP_STR("backend")) = backend;
    // The attributes `default_route` and `valid_routes`, which `select_route` and `backend_filter`
    // read, are not set here; the checked values go to the base class instead.
    VP_IMPORT("vorl_pipeline.router.router", "BaseRouter").attr("__init__")(self, default_route, valid_routes);
}

// The filter the backend gets: the caller's; without one, for the native backend, the valid routes
// it has examples or vectors for (routes added to the shared example dictionary later are no
// candidates), or None when it has none of them.
py::object backend_filter(py::handle self, py::handle route_filter) {
    py::object backend = self.attr(VP_STR("backend"));
    // An empty filter is falsy, so with the native backend it counts as no filter and is replaced
    // by the computed one. Another kind of backend gets the caller's value unchanged.
    if (vp::truthy(route_filter) ||
        !vp::isinstance(backend, VP_IMPORT("vorl_pipeline.router.backend.native", "NativeSimilarityAdapter"))) {
        return py::reinterpret_borrow<py::object>(route_filter);
    }
    // A route with cached vectors stays a candidate even without examples. With examples for a and
    // b, vectors for c, and valid routes a, c and d, the candidates are a and c.
    py::set available(backend.attr(VP_STR("route_examples")));
    for (py::handle route : backend.attr(VP_STR("_route_embeddings"))) {
        available.add(route);
    }
    py::set candidates;
    for (py::handle route : self.attr(VP_STR("valid_routes"))) {
        if (available.contains(route)) {
            candidates.add(route);
        }
    }
    return py::len(candidates) ? py::object(candidates) : py::object(py::none());
}

Coro select_route(py::object self, py::object source, py::object route_filter) {
    py::object route;
    // Worked out before the `try`, so an error raised while building the filter reaches the caller
    // instead of becoming a fallback.
    vp::Local candidates = backend_filter(self, route_filter);
    try {
        // The call is made inside the `try` as well, so an exception raised while creating the
        // awaitable is handled like one raised while awaiting it.
        py::object routing =
            vorl::router::call_with_route_filter(self.attr(VP_STR("backend")), VP_STR("route"), source, candidates);
        route = co_await routing;
    } catch (py::error_already_set &e) {
        py::object error = vp::catch_exception(e);
        // The backend's own checks, made before it calls the provider, raise coded value errors (an
        // invalid route filter); a provider's failure comes wrapped, whatever it was.
        if (vp::isinstance(error, value_error())) {
            throw;
        }
        py::object default_route = self.attr(VP_STR("default_route"));
        // The error text passes through the redaction helper before it enters the log; the raw
        // message is not written here.
        self.attr(VP_STR("logger"))
            .attr("warning")("An error occurred while processing the similarity-based routing. Falling back to the "
                             "default route: " +
                             vp::safe_str(default_route) + ".\nError message: " + vorl::redaction::redacted_text(error));
        // Under analytics the fallback tells a failure from a genuine choice of the default route.
        co_return vorl::router::default_route_output(default_route, vorl::router::invoke_error());
    }
    // Finding no route is an ordinary outcome: the default route is returned bare, with no warning
    // and without the error mark that the failure path adds.
    if (vorl::router::is_no_route(route)) {
        co_return self.attr(VP_STR("default_route"));
    }
    co_return route;
}

// Awaits the backend's own filling routine and drops its result, so the caller gets None.
Coro ensure_route_embeddings(py::object self) {
    py::object filling = self.attr(VP_STR("backend")).attr("_ensure_route_embeddings")();
    co_await filling;
    co_return py::none();
}

// Empties the cache object in place rather than assigning a new one.
void clear_cache(py::object self) { self.attr(VP_STR("backend")).attr(VP_STR("_route_embeddings")).attr("clear")(); }

py::object get_route_embeddings(py::object self) {
    return self.attr(VP_STR("backend")).attr(VP_STR("_route_embeddings"));
}

// The value is assigned unchecked. It must iterate over route names for `backend_filter` and offer
// `clear` for `clear_cache`, as a dict does.
void set_route_embeddings(py::object self, py::object value) {
    self.attr(VP_STR("backend")).attr(VP_STR("_route_embeddings")) = value;
}

}  // namespace

VP_MODULE("vorl_pipeline.router.similarity_based_router", false) {
    module.doc() = "The similarity-based router: routing by embedding similarity to example texts.";
    vp::ClassBuilder router(module, "SimilarityBasedRouter",
                            py::make_tuple(VP_IMPORT("vorl_pipeline.router.router", "BaseRouter")));
    // `router_signature` annotates just the route parameters it knows, here `default_route`, so
    // the type of the threshold is added by hand.
    router
        .doc("Routes a source to the route whose example texts are most similar to it in embedding space.\n\n"
             "The valid routes are the keys of `route_examples`. When no route reaches `similarity_threshold`, or "
             "the embedding backend fails (a warning is logged; analytics then report `INVOKE_ERROR`), the router "
             "answers `default_route`. Invalid values and configuration errors are raised.")
        .annotate("em_invoker", VP_IMPORT("vorl_inference.em_invoker.em_invoker", "BaseEMInvoker"))
        .annotate("route_examples", "dict[str, list[str]]")
        .annotate("similarity_threshold", "float")
        .annotate("backend", VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter"))
        .def("__init__",
             vorl::router::router_signature("self, em_invoker, route_examples, default_route, similarity_threshold=0.5")
                 .annotate("similarity_threshold", vp::TypeNames{}("float")),
             init)
        .def_async("_select_route", "self, source, route_filter=None", select_route)
        .def_async("_ensure_route_embeddings", "self", ensure_route_embeddings,
                   {.doc = "Embed every route not yet cached, ahead of routing."})
        .def("clear_cache", "self", clear_cache,
             {.doc = "Empty the route embedding cache; later routing calls embed the routes again."})
        .def_property("_route_embeddings", get_route_embeddings, set_route_embeddings,
                      {.doc = "The backend's route embedding cache (route name to its example vectors)."});
    router.build();
    // The same coroutine function is bound as the Python method and registered here. The class is
    // read back from the module, so it has to be built first.
    vorl::router::native_selections().add(module.attr("SimilarityBasedRouter"), VP_STR("_select_route"), select_route);
}
