// DMRouter: a decision model chooses the route by answering one choice question over the routes.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/native/adapter_support.hpp"
#include "vorl_pipeline/router/backend_call.hpp"
#include "vorl_pipeline/router/base_route.hpp"
#include "vorl_pipeline/router/instance_check.hpp"
#include "vorl_pipeline/router/selections.hpp"
#include "vorl_pipeline/router/valid_routes.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

namespace {
namespace py = pybind11;
using vp::Args;
using vp::Coro;

// Chooses a route by asking a decision model adapter and brings its answer into a form the base
// router can use. The constructor takes the valid routes from the keys of `route_criteria` and
// gives the same mapping to the adapter, so both work from one set of names. `route` runs the body
// of BaseRouter, while select_route awaits backend_output, which runs the adapter's own attempt
// directly or calls its `route` method. A None answer becomes the default route with a reason, and
// an output that carries a fallback reason is logged.
constexpr const char *kAdapterModule = "vorl_pipeline.router.backend.native.dm_router.dm_router_adapter";

// A function rather than a global object, so the import waits for the first call instead of
// running while the library is being loaded.
const py::object &base_router() { return VP_IMPORT("vorl_pipeline.router.router", "BaseRouter"); }
using vorl::errors::value_error;

void init(Args &a) {
    py::object self = a["self"];
    py::object route_criteria = a["route_criteria"];
    py::object instructions = a["instructions"];
    // The type is checked first because the emptiness test and the keys() call below rely on a
    // mapping. Another Mapping than a dict passes as well.
    if (!vp::isinstance(route_criteria, VP_IMPORT("collections.abc", "Mapping"))) {
        vorl::arguments::refuse(vorl::errors::type_error(), "route_criteria",
                                "a dict mapping route names to descriptions", route_criteria);
    }
    if (!vp::truthy(route_criteria)) {
        vp::raise(value_error(), "`route_criteria` must contain at least one route. Add a route and retry.");
    }
    // Text made only of whitespace strips to an empty string, so it is refused like empty text.
    if (!vp::truthy(instructions.attr("strip")())) {
        vp::raise(value_error(), "`instructions` must not be blank. Provide instructions and retry.");
    }
    // The set is a snapshot of the keys: {"billing": "Invoices", "general": None} gives the valid
    // routes "billing" and "general". The descriptions go to the adapter alone.
    base_router().attr("__init__")(self, a["default_route"], py::set(route_criteria.attr("keys")()),
                                   py::arg("output_analytics") = a["output_analytics"]);
    // Built after the base constructor, so no adapter is made when the base refuses its arguments.
    self.attr(VP_STR("backend")) = VP_IMPORT(kAdapterModule, "DMRouterAdapter")(
        py::arg("dm_invoker") = a["dm_invoker"], py::arg("route_criteria") = route_criteria,
        py::arg("instructions") = instructions, py::arg("hyperparameters") = a["hyperparameters"],
        py::arg("default_route") = a["default_route"]);
}

// Returns the base's coroutine itself instead of awaiting it, which saves a frame; the arguments
// are moved because nothing here uses them afterwards.
Coro route(py::object self, py::object source, py::object route_filter, py::object output_analytics) {
    return vorl::router::base_route(std::move(self), std::move(source), std::move(route_filter),
                                    std::move(output_analytics));
}

// A dict, or an instance of a dict subclass, is accepted without a look at its contents; anything
// else, such as a tuple of texts, gets the base's check. The base's method is called through the
// class because calling it through `self` would come back here without end.
void validate_source(py::object self, py::object source) {
    if (!PyDict_Check(source.ptr())) {
        base_router().attr("_validate_source")(self, source);
    }
}

// The backend's RouterOutput (or None) for `source`: the DM adapter's own attempt in this frame when its
// `route` and `_select` are the adapter's own, else its `route` with analytics.
Coro backend_output(py::handle backend, py::object source, py::object route_filter) {
    if (const auto *own = vorl::router::dm_selections().find(backend)) {
        // A subclass can inherit the registered selection and still replace `route`; running the
        // body directly would bypass that replacement.
        if (!vp::overrides(backend, own->cls, VP_STR("route"))) {
            // `backend` arrives as a bare handle, so the coroutine is given a reference of its own
            // that keeps the adapter alive while it is suspended.
            return own->body(py::reinterpret_borrow<py::object>(backend), std::move(source), std::move(route_filter));
        }
    }
    // The filter goes by keyword, as every backend takes it (an adapter may take it only among **kwargs).
    static const py::object &keywords = VP_CACHED(py::make_tuple(VP_STR("route_filter"), VP_STR("output_analytics")));
    // The keyword tuple names the last two values in their order, so the filter must come before
    // the True that asks for analytics. `source` stays positional.
    return vorl::router::awaited(vp::call_method_with_names(backend, VP_STR("route"), keywords, source, route_filter,
                                                            py::handle(Py_True)));
}

// A text such as "billing" becomes RouterOutput(route="billing"), a RouterOutput is kept, None
// becomes the default route with a reason, and any other object is handed back as it is. Nothing
// is caught here, so an error of the backend leaves this coroutine.
Coro select_route(py::object self, py::object source, py::object route_filter) {
    Coro selecting = backend_output(VP_FIELD(self, "backend"), source, route_filter);
    py::object output = co_await std::move(selecting);
    const py::object &router_output = VP_IMPORT("vorl_pipeline.router.schema", "RouterOutput");
    py::object default_route = self.attr(VP_STR("default_route"));
    if (PyUnicode_Check(output.ptr())) {
        co_return router_output(py::arg("route") = output);
    }
    if (!output.is_none() && !vorl::router::is_instance_of(output, router_output)) {
        co_return output;  // no route name: the base router falls back for it
    }
    // Must come before `fallback_reason` is read, since None has no such attribute.
    if (output.is_none()) {
        output = vorl::router::default_route_output(default_route, vorl::router::no_answer());
    }
    // Covers the default output made just above as well as an output in which the adapter itself
    // fell back, so both are logged at this one place.
    if (!output.attr(VP_STR("fallback_reason")).is_none()) {
        self.attr(VP_STR("logger"))
            .attr("warning")("Unable to determine route from backend. Falling back to default route: " +
                             vp::safe_str(default_route) + ".");
    }
    co_return output;
}

}  // namespace

VP_MODULE("vorl_pipeline.router.dm_router", false) {
    module.doc() = "A router that lets a decision model choose the route.";
    // Becomes the default of `instructions` in the constructor, whose signature text only names
    // it; the wording itself is kept in the adapter module.
    py::object instructions = vp::Module::import(kAdapterModule).attr("DEFAULT_DM_INSTRUCTIONS");
    py::object source_type = VP_IMPORT(kAdapterModule, "DMRouterInput");
    // Comes before the import from vorl_inference below, so that a missing optional package is met
    // by this check first.
    vorl::extras::require("vorl_inference", "inference");
    py::object dm_invoker_type = VP_IMPORT("vorl_inference.dm_invoker.dm_invoker", "BaseDMInvoker");

    vp::ClassBuilder dm_router(module, "DMRouter", py::make_tuple(base_router()));
    dm_router
        .doc("[BETA] A router that utilizes a decision model to determine the route for a text or structured input "
             "source.\n\n"
             "The decision model answers one choice question over the routes of `route_criteria` (route to "
             "optional description). With analytics, the RouterOutput holds the model's confidence as `score`, "
             "its probabilities of the offered routes as `scores`, and its token usage.")
        .annotate("backend", VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter"))
        .def("__init__",
             vorl::router::router_signature("self, dm_invoker, route_criteria, default_route, "
                                           "instructions=DEFAULT_DM_INSTRUCTIONS, hyperparameters=None, "
                                           "output_analytics=False")
                 .def("instructions", instructions)
                 .annotate("dm_invoker", dm_invoker_type),
             init)
        .def_async("route", vorl::router::route_signature(source_type), route,
                   {.doc = "The route for a text, a tuple of texts or a dict of structured state; the whole "
                           "RouterOutput when analytics are asked for."})
        .def("_validate_source", "self, source", validate_source)
        .def_async("_select_route", "self, source, route_filter=None", select_route);
    dm_router.build();
    // Reads the finished class from the module, so it must follow build(). It registers the same
    // function that def_async exposes, which keeps native and Python selection alike.
    vorl::router::native_selections().add(module.attr("DMRouter"), VP_STR("_select_route"), select_route);
}
