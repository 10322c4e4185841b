// What the LM router and the deprecated LM-based router share, declared in lm_router_support.hpp: the record of
// preset arguments, the constructor keywords it gives, and route selection through the backend.
#include "vorl_pipeline/router/lm_router_support.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/router/backend/native/adapter_support.hpp"
#include "vorl_pipeline/router/backend_call.hpp"
#include "vorl_pipeline/router/preset/image_domains.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

#include <string>

namespace vorl::router {

namespace {

// Whether `backend` is one of the package's LM adapters (those whose hooks are registered) and its
// `route` is the class's own: then its `_select` gives the same answer and says why it found no route.
bool gives_fallback_reasons(py::handle backend) {
    // Two passes look for the adapter class behind `backend`, and the first match decides. With a
    // match, the answer depends on whether `route` is overridden: a subclass with its own `route`
    // gives false, so that method is asked instead of being bypassed through `_select`.
    const auto &adapters = lm_selections().entries();
    for (const auto &adapter : adapters) {
        // This checks the object's real type and its bases, so instances of adapter subclasses
        // match too.
        if (PyObject_TypeCheck(backend.ptr(), reinterpret_cast<PyTypeObject *>(adapter.cls))) {
            return !vp::overrides(backend, adapter.cls, VP_STR("route"));
        }
    }
    // The vp::isinstance pass is reached only when no registered class matched by real type.
    for (const auto &adapter : adapters) {
        if (vp::isinstance(backend, adapter.cls)) {
            return !vp::overrides(backend, adapter.cls, VP_STR("route"));
        }
    }
    // A backend unrelated to the registered adapters is asked through its public `route`.
    return false;
}

// The backend's answer: its `_select`'s (run in this frame when it is the adapter's own) when it gives
// fallback reasons, else its `route`'s.
vp::Coro backend_selection(py::object backend, py::object source, py::object route_filter, bool with_reasons) {
    // The arguments are taken by value so that the coroutine frame owns references to them; the
    // caller's `backend` variable is gone before the first await finishes.
    if (!with_reasons) {
        py::object routing = call_with_route_filter(backend, VP_STR("route"), source, route_filter);
        co_return co_await routing;
    }
    // find() answers null when the backend's `_select` is not the registered one. The native body
    // is called without argument binding, so the empty keyword dict has to be supplied here.
    if (const auto *own = lm_selections().find(backend)) {
        vp::Coro selecting = own->body(backend, source, route_filter, py::dict());
        co_return co_await std::move(selecting);
    }
    // A replaced `_select` is called as an ordinary Python method, which keeps the override in
    // effect.
    py::object selecting = call_with_route_filter(backend, VP_STR("_select"), source, route_filter);
    co_return co_await selecting;
}

}  // namespace

// Each field needs both an annotation and a Field default: pydantic takes the type from the first
// and makes the argument optional through the second.
py::object make_preset_kwargs_model(vp::Module module, const char *name, const char *doc) {
    py::object field = VP_IMPORT("pydantic", "Field");
    py::object any = VP_IMPORT("typing", "Any");
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type));
    py::object set_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PySet_Type));
    // The type is `dict[str, Any] | None`, shared by both keyword fields.
    py::object keywords_type = vp::type_union({dict_type[py::make_tuple(str_type, any)], py::none()});
    // The default routes are read from the domain table when the model is built, so a domain added
    // there becomes a default route without a change here.
    py::set image_routes;
    for (const auto &domain : preset::image_domains()) {
        image_routes.add(py::str(domain.name));
    }
    py::dict config;
    // An unknown key, such as a misspelled field name, fails validation instead of being ignored.
    config["extra"] = "forbid";
    vp::ClassBuilder model(module, name, py::make_tuple(VP_IMPORT("pydantic", "BaseModel")));
    model.doc(doc)
        .attr("model_config", VP_IMPORT("pydantic", "ConfigDict")(**config))
        .annotate("lm_invoker_kwargs", keywords_type)
        .attr("lm_invoker_kwargs", field(py::arg("default") = py::none()))
        .annotate("prompt_builder_kwargs", keywords_type)
        .attr("prompt_builder_kwargs", field(py::arg("default") = py::none()))
        .annotate("lm_output_key", str_type)
        .attr("lm_output_key", field(py::arg("default") = kDefaultLmOutputKey))
        .annotate("default_route", str_type)
        .attr("default_route", field(py::arg("default") = kImageDefaultRoute))
        .annotate("valid_routes", set_type[str_type])
        .attr("valid_routes", field(py::arg("default") = image_routes));
    return model.build();
}

// For the router "LMRouter" the record is named "LMRouterPresetKwargs", and its doc begins
// "Arguments of `LMRouter.from_preset`".
py::object begin_lm_router_module(vp::Module module, const char *adapter_module, const std::string &router) {
    vp::Module::import(adapter_module);
    vorl::extras::require("vorl_inference", "inference");
    module.attr("DEFAULT_LM_OUTPUT_KEY") = py::str(kDefaultLmOutputKey);
    static const std::string doc_tail =
        ".from_preset`: invoker and prompt-builder keywords, the output key and the routes (by default the image "
        "domains, falling back to general_image).";
    const std::string name = router + "PresetKwargs";
    const std::string doc = "Arguments of `" + router + doc_tail;
    return make_preset_kwargs_model(module, name.c_str(), doc.c_str());
}

// `own` is a handle to the caller's dict, not a copy, so the three assignments below change that
// dict as well.
py::dict preset_constructor_keywords(py::dict own, py::handle validated, py::handle cls, py::handle kwargs) {
    own["default_route"] = validated.attr("default_route");
    own["valid_routes"] = validated.attr("valid_routes");
    own["lm_output_key"] = validated.attr("lm_output_key");
    return with_keywords(own, kwargs, py::str(cls.attr("__name__")).cast<std::string>());
}

// The answer ends in one of three ways: a fallback reason from the backend, no route, or a route.
// The first two give the default route with a reason; a route is returned unchanged, with no check
// against `valid_routes` here.
vp::Coro select_route_through_backend(py::object self, py::object source, py::object route_filter) {
    bool with_reasons = false;
    // The lambda runs at once and sets `with_reasons` before anything is awaited. `backend` is
    // read anew on each call, so a replaced backend is used from the next selection on.
    vp::Coro selecting = [&] {
        py::object backend = self.attr(VP_STR("backend"));
        with_reasons = gives_fallback_reasons(backend);
        return backend_selection(backend, source, route_filter, with_reasons);
    }();
    // An exception raised by the backend passes through to the caller; only an answer without a
    // route leads to the default.
    py::object selected = co_await std::move(selecting);
    py::object reason;
    // A plain str is a route name, never a FallbackReason member.
    if (with_reasons && !PyUnicode_CheckExact(selected.ptr()) && vp::isinstance(selected, fallback_reason())) {
        reason = selected;
    } else if (is_no_route(selected)) {
        reason = no_answer();
    } else {
        co_return selected;
    }
    // The warning names the default route but not the reason, which travels in the returned
    // output.
    py::object default_route = self.attr(VP_STR("default_route"));
    self.attr(VP_STR("logger"))
        .attr("warning")("Unable to determine route from backend. Falling back to default route: " +
                         vp::safe_str(default_route) + ".");
    co_return default_route_output(default_route, reason);
}

}  // namespace vorl::router
