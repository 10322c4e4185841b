// ClassifierRouter: a trained classifier chooses the route; a failing backend gives the default route.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/llmrouter/classifier/llmrouter_adapter.hpp"
#include "vorl_pipeline/router/backend/native/adapter_support.hpp"
#include "vorl_pipeline/router/backend_call.hpp"
#include "vorl_pipeline/router/selections.hpp"
#include "vorl_pipeline/router/valid_routes.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"

#include <string>

namespace {
namespace py = pybind11;
using vp::Args;
using vp::Coro;

using vorl::errors::value_error;

// Routes a source through the classifier adapter held in `backend` and turns that adapter's
// failures into the default route. select_route picks between two paths: the routing coroutine of
// the classifier adapters, which is handed kRouterSide, and a plain awaited call of the backend's
// `route`. Both are given the same two functions for a missing answer and for a failure, so the
// result does not depend on the path. The constructor checks the backend, runs BaseRouter's
// constructor and then stores the backend; `mlp` and `svm` build an adapter first and go through
// that same constructor.
void init(py::object self, py::object backend, py::object default_route, py::object valid_routes) {
    if (!vp::isinstance(backend, VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter"))) {
        vp::raise(value_error(), "backend must be a router adapter instance. Pass a valid adapter and retry.");
    }
    VP_IMPORT("vorl_pipeline.router.router", "BaseRouter").attr("__init__")(self, default_route, valid_routes);
    self.attr(VP_STR("backend")) = backend;
}

// Calls `cls` rather than a fixed class, so `mlp` or `svm` called on a subclass builds that
// subclass. Its constructor must therefore accept these three names as keywords.
py::object router_over(py::handle cls, py::object adapter, py::handle default_route, py::handle valid_routes) {
    return cls(py::arg("backend") = adapter, py::arg("default_route") = default_route,
               py::arg("valid_routes") = valid_routes);
}

// Reads its arguments by name from one pack, so each name used here must also stand in the
// signature text registered for `mlp`.
py::object mlp(Args &a) {
    py::object adapter = VP_IMPORT("vorl_pipeline.router.backend.llmrouter", "LLMRouterMLPAdapter")(
        py::arg("model_path") = a["model_path"], py::arg("config") = a["config"], py::arg("encoder") = a["encoder"],
        py::arg("device") = a["device"], py::arg("hyperparameters") = a["hyperparameters"]);
    return router_over(a["cls"], adapter, a["default_route"], a["valid_routes"]);
}

// The parameters follow the order of the signature text registered for `svm`. They are all Python
// objects, so the compiler would not notice if one order changed without the other.
py::object svm(py::handle cls, py::object model_path, py::object default_route, py::object valid_routes,
               py::object config, py::object encoder) {
    py::object adapter = VP_IMPORT("vorl_pipeline.router.backend.llmrouter", "LLMRouterSVMAdapter")(
        py::arg("model_path") = model_path, py::arg("config") = config, py::arg("encoder") = encoder);
    return router_over(cls, adapter, default_route, valid_routes);
}

// Errors of the router's set-up rather than of the backend's work: they reach the caller.
bool is_configuration_error(py::handle error) {
    // An isinstance test, so subclasses of the two error classes count as configuration errors
    // too.
    return vp::isinstance(error, value_error()) ||
           vp::isinstance(error, vorl::errors::not_implemented_error());
}

// The default route of a failed backend call, logged with the (redacted) failure while it is handled.
py::object fallback_after(py::handle self, py::handle error) {
    vp::HandlingScope handling(error);
    py::object default_route = self.attr(VP_STR("default_route"));
    self.attr(VP_STR("logger"))
        .attr("warning")("Classifier routing failed: " + vorl::redaction::redacted_text(error) +
                         ". Falling back to default route: " + py::str(default_route).cast<std::string>() + ".");
    // Only a failure is marked with this reason. A backend that answers None gets the bare default
    // route from route_or_default, with no fallback reason attached.
    return vorl::router::default_route_output(default_route, vorl::router::invoke_error());
}

// The route of a backend's answer: the default route when it has none.
py::object route_or_default(py::handle self, py::handle route) {
    // Only None counts as no answer; an empty string or another falsy value is passed on
    // unchanged.
    return route.is_none() ? py::object(self.attr(VP_STR("default_route"))) : py::reinterpret_borrow<py::object>(route);
}

// A failed backend call: configuration errors reach the caller, any other failure gives the default route.
py::object route_after_failure(py::handle self, const py::error_already_set &failure) {
    py::object error = vp::catch_exception(failure);
    if (is_configuration_error(error)) {
        // Throws the caught failure itself, not a new error, so the caller sees the exception the
        // backend raised.
        throw failure;
    }
    return fallback_after(self, error);
}

// Has static storage, so the pointer to it that select_route hands over stays valid however long
// the routing coroutine is suspended.
constexpr vorl::router::classifier::RoutingCaller kRouterSide{route_or_default, route_after_failure};

// The general path, for a backend that brings its own `route` or cannot be read. The attribute
// lookup, the call and the await all stand inside the try, so a missing `backend`, an error before
// an awaitable exists and an error while it runs are handled alike.
Coro select_through_backend(py::object self, py::object source, py::object route_filter) {
    vp::Local route;
    try {
        py::object routing =
            vorl::router::call_with_route_filter(self.attr(VP_STR("backend")), VP_STR("route"), source, route_filter);
        route = co_await routing;
    } catch (py::error_already_set &failure) {
        route = route_after_failure(self, failure);
    }
    // With the default route "general", an answer of "billing" stays "billing", None becomes
    // "general", and a RuntimeError has already become an output for "general" with the invoke
    // error reason, which passes through here untouched.
    co_return route_or_default(self, route);
}

// A backend whose `route` is the classifier adapters' own runs its steps in this call's frame.
Coro select_route(py::object self, py::object source, py::object route_filter) {
    const py::object &adapter_class = vorl::router::classifier::classifier_base_adapter();
    // The raw C call reports a missing attribute as null with a Python error pending; that error
    // has to be cleared before further Python calls are made.
    PyObject *backend = PyObject_GetAttr(self.ptr(), VP_STR("backend").ptr());
    if (!backend) {
        PyErr_Clear();  // read again, and reported, by the call through the backend
        return select_through_backend(self, source, route_filter);
    }
    // PyObject_GetAttr returns a new reference, so it is taken over here; borrowing it would leak
    // one reference per routed source.
    py::object adapter = py::reinterpret_steal<py::object>(backend);
    // Being an instance is not enough: a subclass may define its own `route`, and the shared steps
    // would silently skip it.
    if (!vp::isinstance(adapter, adapter_class) || vp::overrides(adapter, adapter_class, VP_STR("route"))) {
        return select_through_backend(self, source, route_filter);
    }
    // The router goes along as the last argument because both functions in kRouterSide take it as
    // their first.
    return vorl::router::classifier::routing(adapter_class, adapter, source, route_filter, &kRouterSide, self);
}

}  // namespace

VP_MODULE("vorl_pipeline.router.classifier_router", false) {
    module.doc() = "A router whose route is chosen by a trained classifier.";
    vp::Module::import("vorl_pipeline.router.backend.llmrouter");
    vp::ClassBuilder router(module, "ClassifierRouter",
                            py::make_tuple(VP_IMPORT("vorl_pipeline.router.router", "BaseRouter")));
    router
        .doc("Routes by a trained classifier held in `backend`, as a rule an SVM or MLP adapter over an LLMRouter "
             "routing model (`svm` and `mlp` build one from a model file).\n\n"
             "When the backend finds no route the default route is returned. When the backend fails, the failure "
             "is logged as a warning and the default route is returned, with the fallback reason `INVOKE_ERROR` "
             "under analytics; configuration errors (PipelineValueError, such as a non-text source without an "
             "embedding invoker) reach the caller. Model files are code: load only trusted ones.")
        .annotate("backend", VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter"))
        .def("__init__", vorl::router::router_signature("self, backend, default_route, valid_routes"), init)
        .def_classmethod("mlp",
                         vorl::router::router_signature("cls, model_path, default_route, valid_routes, config, "
                                                        "encoder=None, device='cpu', hyperparameters=None"),
                         mlp,
                         {.doc = "A router over a new MLP adapter for the trained model at `model_path` (an "
                                 "`MLPConfig` describes it); the model is loaded on first use."})
        .def_classmethod("svm",
                         vorl::router::router_signature("cls, model_path, default_route, valid_routes, config, "
                                                        "encoder=None"),
                         svm,
                         {.doc = "A router over a new SVM adapter for the trained model at `model_path` (an "
                                 "`SVMConfig` describes it); the model is loaded now."})
        .def_async("_select_route", "self, source, route_filter=None", select_route);
    router.build();
    // Needs the built class, so it follows build(). The function registered here must stay the one
    // given to def_async, or native and Python callers would select routes differently.
    vorl::router::native_selections().add(module.attr("ClassifierRouter"), VP_STR("_select_route"), select_route);
}
