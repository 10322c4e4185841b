// DMRouterAdapter: asks a decision model one choice question whose options are the routes, and
// turns its answer into a RouterOutput with the model's confidence, probabilities and token usage.
#include "vorl_pipeline/router/backend/native/dm_router/dm_router_adapter.parts.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/router/selections.hpp"

namespace {
namespace py = pybind11;
using vp::Coro;
using namespace vorl::router::dm;  // the members its part defines

// Builds the Python class of the DM adapter and holds its construction and `route`. Construction
// initialises both bases and stores the settings that each attempt later reads from the instance.
// `route` awaits one attempt through `_select` and either hands back the whole output or reduces
// it to a route name. The module body publishes the shared constants, binds these functions and
// those of the routing attempt as methods, and registers the attempt's native body once the class
// exists.
void init(py::object self, py::object dm_invoker, py::object route_criteria, py::object instructions,
          py::object hyperparameters, py::object default_route) {
    // Each base is initialised by its own explicit call; only the second one takes the invoker.
    VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter").attr("__init__")(self);
    VP_IMPORT("vorl_inference.component", "DMComponent").attr("__init__")(self, py::arg("dm_invoker") = dm_invoker);
    // The settings are stored as given, without a check, and the attempt reads them anew each
    // time, so a value assigned later applies from the next attempt on.
    self.attr(VP_STR("route_criteria")) = route_criteria;
    self.attr(VP_STR("instructions")) = instructions;
    self.attr(VP_STR("hyperparameters")) = hyperparameters;
    self.attr(VP_STR("default_route")) = default_route;
}

Coro route(py::object self, py::object source, py::object route_filter, py::object output_analytics, py::dict kwargs) {
    // Looked up on the instance, so a subclass's `_select` is the one that runs.
    py::object selecting = self.attr(VP_STR("_select"))(source, route_filter);
    py::object output = co_await selecting;
    if (vp::truthy(output_analytics)) {
        co_return output;
    }
    // Without analytics a fallback becomes None even when it carries a default route: with
    // `default_route` "general" and an unknown answer, the output holds "general" and a reason,
    // yet the caller gets None. The None test comes first because an attempt without a default
    // route leaves no output to read a reason from.
    if (output.is_none() || !output.attr(VP_STR("fallback_reason")).is_none()) {
        co_return py::none();
    }
    co_return output.attr(VP_STR("route"));
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.native.dm_router.dm_router_adapter", false) {
    module.doc() = "DM router backend adapter: a decision model answers one choice question over the routes.";
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object tuple_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyTuple_Type));
    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type));
    // The source shapes `_build_state` accepts, in Python terms str | tuple[str, ...] | dict[str,
    // Any]; the ellipsis allows a tuple of any length.
    module.attr("DMRouterInput") =
        vp::type_union({str_type, tuple_type[py::make_tuple(str_type, py::ellipsis())],
                        dict_type[py::make_tuple(str_type, VP_IMPORT("typing", "Any"))]});
    module.attr("ROUTE_QUESTION_KEY") = py::str(kRouteQuestionKey);
    module.attr("TEXT_SOURCE_SEPARATOR") = py::str(kTextSourceSeparator);
    module.attr("TRACE_COMPONENT_NAME") = py::str(kTraceComponentName);
    module.attr("DEFAULT_DM_INSTRUCTIONS") = py::str(kDefaultInstructions);

    // BaseAdapter stands first among the bases, so where both define a name and the class does
    // not, its version is found.
    vp::ClassBuilder adapter(module, "DMRouterAdapter",
                             py::make_tuple(VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter"),
                                            VP_IMPORT("vorl_inference.component", "DMComponent")));
    adapter
        .doc("Router backend that asks a decision model which route fits.\n\n"
             "One choice question offers the routes of `route_criteria` (each with its optional description) that "
             "pass the route filter. The answer becomes a RouterOutput with the chosen route, the model's "
             "confidence as `score`, its probabilities of the offered routes as `scores` and its token usage. "
             "When no offered route is chosen the output holds `default_route` and the FallbackReason, or is None "
             "when there is no default route.")
        .annotate("route_criteria", "dict[str, str | None]")
        .annotate("instructions", "str")
        .annotate("hyperparameters", "dict[str, Any] | None")
        .annotate("default_route", "str | None")
        .def("__init__",
             vp::Signature("self, dm_invoker, route_criteria, instructions=DEFAULT_DM_INSTRUCTIONS, hyperparameters=None, default_route=None")
                 .def("instructions", py::str(kDefaultInstructions)),
             init)
        .def("_get_trace_component_name", "self", [](py::handle self) { return py::str(kTraceComponentName); })
        .def_async("route", "self, source, route_filter=None, output_analytics=False, **kwargs", route,
                   {.doc = "The RouterOutput of one attempt when `output_analytics`, else the chosen route or None "
                           "on a fallback. Further keywords are ignored."})
        .def_async("_select", "self, source, route_filter=None", select_attempt,
                   {.doc = "One routing attempt: the selection, a fallback output, or None when falling back without "
                           "a default route."})
        .def("_fallback", "self, reason, token_usage=None", fallback)
        .def_staticmethod("_build_state", "source", build_state,
                          {.doc = "The decision model's state for `source`: a text or a dict unchanged, a tuple of "
                                  "texts joined by line feeds."})
        .def("_extract_answer", "self, answer, criteria", extract_answer,
             {.doc = "The choice answer with its probabilities cut down to the offered routes, or the "
                     "FallbackReason when it chooses no offered route."});
    adapter.build();
    // Runs after `build()`, since the class is read back from the module. The function registered
    // is the one bound as `_select` above; change both together, or the registered body and the
    // Python method would differ.
    vorl::router::dm_selections().add(module.attr("DMRouterAdapter"), VP_STR("_select"), select_attempt);
}
