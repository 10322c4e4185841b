// BaseRouter's routing: `route` through the concrete router's `_select_route` (or a replaced
// `_get_router_output`), the route-filter check, and the fallback to the default route on an unusable answer.
#include "vorl_pipeline/router/router.parts.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend_call.hpp"
#include "vorl_pipeline/router/base_route.hpp"
#include "vorl_pipeline/router/selections.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

#include <string>
#include <utility>

namespace vorl::router::base {

using vorl::errors::value_error;
using vp::Coro;

namespace {

Coro routed(py::object cls, py::object self, py::object source, py::object route_filter, py::object output_analytics,
            bool own_filter_check);

// Whether `self` finds the base's own `_get_router_output` and `_validate_route_filter`; what its class holds is
// known per class by its version tag.
bool routes_by_own_hooks(py::handle self, py::handle cls) {
    static vp::OwnMembers own{VP_STR("_get_router_output"), VP_STR("_validate_route_filter")};
    return own.inherited(self, cls);
}

// Whether the whole output record answers: the call's choice, else the router's switch, read once routed.
bool answers_whole_output(py::handle self, py::handle output_analytics) {
    return vp::truthy(output_analytics.is_none() ? VP_FIELD(self, "output_analytics") : output_analytics);
}

Coro route_through_output(py::object self, py::object source, py::object route_filter, py::object output_analytics) {
    py::object selecting = self.attr(VP_STR("_get_router_output"))(source, route_filter);
    py::object output = co_await selecting;
    co_return answers_whole_output(self, output_analytics) ? output : py::object(output.attr(VP_STR("route")));
}

}  // namespace

// The base's own road is this call's coroutine: the output record is built only when it answers.
Coro route(py::object cls, py::object self, py::object source, py::object route_filter, py::object output_analytics) {
    const bool own_hooks = routes_by_own_hooks(self, cls);
    if (own_hooks || !vp::overrides(self, cls, VP_STR("_get_router_output"))) {
        return routed(cls, self, source, route_filter, output_analytics, own_hooks);
    }
    return route_through_output(self, source, route_filter, output_analytics);
}

namespace {

// Why `candidate` cannot be answered, or an empty text when it can.
std::string refusal(py::handle self, py::handle candidate, py::handle route_filter) {
    py::object valid_routes = VP_FIELD(self, "valid_routes");
    if (!PyUnicode_Check(candidate.ptr()) || !contains(valid_routes, candidate)) {
        return " is not in the valid routes: " + vp::str_text(valid_routes);
    }
    if (vp::truthy(route_filter) && !contains(route_filter, candidate)) {
        return " is not in the route filter: " + vp::str_text(route_filter);
    }
    return {};
}

// A route name as the output record holds it: a plain str (the text of a str subclass).
py::object plain_text(py::handle name) {
    if (PyUnicode_CheckExact(name.ptr())) {
        return py::reinterpret_borrow<py::object>(name);
    }
    PyObject *text = PyUnicode_FromObject(name.ptr());
    if (!text) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(text);
}

}  // namespace

void validate_route_filter(py::object self, py::object route_filter) {
    if (!vp::truthy(route_filter)) {
        return;
    }
    py::object invalid = py::set(route_filter).attr("difference")(self.attr(VP_STR("valid_routes")));
    if (py::len(invalid)) {
        vp::raise(value_error(),
                  "The provided route filter contains invalid routes: " + vp::str_text(py::list(invalid)) +
                      ". Use only routes that are defined in the router.");
    }
    if (!contains(route_filter, self.attr(VP_STR("default_route")))) {
        vp::raise(value_error(),
                  "If a route filter is provided, the default route must be included in the filter. Add the default "
                  "route to the filter and retry.");
    }
}

namespace {

// The selected route as `_get_router_output` answers it when the whole output answers, else only the record's
// route name. The base's own filter check (known to be so when `own_filter_check`) and a registered
// `_select_route` run here, unless replaced.
Coro routed(py::object cls, py::object self, py::object source, py::object route_filter, py::object output_analytics,
            bool own_filter_check) {
    if (!own_filter_check && vp::overrides(self, cls, VP_STR("_validate_route_filter"))) {
        self.attr(VP_STR("_validate_route_filter"))(route_filter);
    } else {
        validate_route_filter(self, route_filter);
    }
    vp::Local answer;
    if (const auto *own = vorl::router::native_selections().find(self)) {
        Coro selecting = own->body(self, source, route_filter);
        answer = co_await std::move(selecting);
    } else {
        py::object selecting = self.attr(VP_STR("_select_route"))(source, route_filter);
        answer = co_await selecting;
    }
    py::object selected = answer;
    const bool as_output = answers_whole_output(self, output_analytics);
    const bool is_output = is_router_output(selected);
    py::object candidate = is_output ? py::object(selected.attr(VP_STR("route"))) : selected;
    const std::string reason = refusal(self, candidate, route_filter);
    if (reason.empty()) {
        if (!as_output) {
            co_return plain_text(candidate);
        }
        co_return is_output
            ? selected
            : vp::call_with_names(router_output(), VP_CACHED(py::make_tuple(VP_STR("route"))), selected);
    }
    py::object default_route = self.attr(VP_STR("default_route"));
    self.attr(VP_STR("logger"))
        .attr("warning")("The selected route " + vorl::redaction::redact_secrets(vp::repr_text(candidate)) + reason +
                         ". Falling back to the default route: " + vp::str_text(default_route) + ".");
    if (!as_output) {
        co_return plain_text(default_route);
    }
    co_return router_output()(py::arg("route") = default_route,
                              py::arg("fallback_reason") =
                                  VP_IMPORT("vorl_pipeline.router.schema", "FallbackReason").attr("UNKNOWN_ROUTE"));
}

}  // namespace

Coro get_router_output(py::object cls, py::object self, py::object source, py::object route_filter) {
    return routed(cls, self, source, route_filter, py::bool_(true), false);
}

}  // namespace vorl::router::base

using vorl::router::base::base_router;
using vorl::router::base::route;

vp::Coro vorl::router::base_route(py::object self, py::object source, py::object route_filter,
                                  py::object output_analytics) {
    auto *type = reinterpret_cast<PyTypeObject *>(base_router().ptr());
    if (vp::replaces_own_member(type, type, VP_STR("route").ptr())) {
        return awaited(vp::call_method(base_router(), VP_STR("route"), self, source, route_filter, output_analytics));
    }
    return route(base_router(), self, source, route_filter, output_analytics);
}
