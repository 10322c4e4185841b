// BaseRouter: the router contract. Checks sources and route filters, routes through the concrete
// router's _select_route and falls back to the default route on any unusable answer.
#include "vorl_pipeline/router/router.parts.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/instance_check.hpp"
#include "vorl_pipeline/router/valid_routes.hpp"

#include <string>

namespace py = pybind11;

namespace vorl::router::base {

// Defines the base class that concrete routers extend and the checks around their routing.
// Construction checks the routes before it stores them. A pipeline step enters through `run`,
// which checks the source and the filter, calls the router's `route`, and reduces the answer to a
// route name. `route` in turn relies on the concrete `_select_route`. Where a check can be
// replaced by a subclass, the code first asks whether it was, and calls the C++ body directly if
// not.
bool is_router_output(py::handle value) {
    return !PyUnicode_CheckExact(value.ptr()) && vorl::router::is_instance_of(value, router_output());
}

bool contains(py::handle container, py::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    // A negative result means that the test itself failed with a Python error set, for example an
    // unhashable item looked up in a set; it must not be read as "not found".
    if (found < 0) {
        throw py::error_already_set();
    }
    return found == 1;
}

}  // namespace vorl::router::base

namespace {
using namespace vorl::router::base;  // the members its part defines
using vp::Coro;

using vorl::errors::value_error;
const py::object &attachment() { return VP_IMPORT("vorl_inference.schema", "Attachment"); }
const py::object &url_attachment() { return VP_IMPORT("vorl_inference.schema", "URLAttachment"); }

bool is_attachment(py::handle value) {
    return vp::isinstance(value, attachment()) || vp::isinstance(value, url_attachment());
}

// All checks come before the first assignment, so a refused argument leaves none of these fields
// set by this call.
void init(py::object self, py::object default_route, py::object valid_routes, py::object output_analytics) {
    vorl::arguments::check_name("default_route", default_route);
    vorl::router::check_valid_routes(valid_routes);
    // The fallback answers `default_route` without testing it again, so its membership has to be
    // settled here.
    if (!contains(valid_routes, default_route)) {
        vp::raise(value_error(), "The provided default route " + vp::repr_text(default_route) +
                                     " is not in the valid routes: " + vp::str_text(valid_routes) +
                                     ". Use a default route that is one of the valid routes.");
    }
    self.attr(VP_STR("default_route")) = default_route;
    self.attr(VP_STR("valid_routes")) = valid_routes;
    self.attr(VP_STR("output_analytics")) = output_analytics;
    // Takes the name from the instance's own type, so a subclass logs under its own name and not
    // under BaseRouter.
    py::object class_name = py::str(vp::type_name(self));
    self.attr(VP_STR("logger")) = VP_IMPORT("vorl_core.utils", "LoggerManager")().attr("get_logger")(class_name);
}

// Text is measured after stripping, bytes are not: "  " is empty, while b"  " is not. Other types,
// attachments included, count as non-empty.
py::object is_empty_content(py::object self, py::object content) {
    if (PyUnicode_Check(content.ptr())) {
        return py::bool_(py::len(content.attr("strip")()) == 0);
    }
    if (PyBytes_Check(content.ptr())) {
        return py::bool_(PyBytes_GET_SIZE(content.ptr()) == 0);
    }
    return py::bool_(false);
}

// `self._is_empty_content(content)`: the base's own rule unless it is replaced.
bool is_empty(py::handle cls, py::handle self, py::handle content) {
    if (vp::overrides(self, cls, VP_STR("_is_empty_content"))) {
        return vp::truthy(self.attr(VP_STR("_is_empty_content"))(content));
    }
    return vp::truthy(is_empty_content(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(content)));
}

// `cls` is the class that defines the method, not the type of `self`; `is_empty` needs it to
// notice a replaced `_is_empty_content`.
void validate_source(py::object cls, py::object self, py::object source) {
    const bool text_or_bytes = PyUnicode_Check(source.ptr()) || PyBytes_Check(source.ptr());
    const bool is_tuple = PyTuple_Check(source.ptr());
    if (!text_or_bytes && !is_tuple && !is_attachment(source)) {
        vp::raise(value_error(),
                  "Invalid source type. Expected str, bytes, Attachment, URLAttachment, or tuple of str, Attachment, "
                  "and URLAttachment. Pass a supported source and retry.");
    }
    if (text_or_bytes && is_empty(cls, self, source)) {
        vp::raise(value_error(), "Source cannot be empty. Pass a non-empty source and retry.");
    }
    if (!is_tuple) {
        return;
    }
    for (py::handle item : source) {
        // Inside a tuple only str and attachments pass, so ("a", b"x") is refused although b"x"
        // alone is a valid source. An empty tuple has no item to fail on; `run` turns it away by
        // its truth test.
        if (is_empty(cls, self, item) || !(PyUnicode_Check(item.ptr()) || is_attachment(item))) {
            vp::raise(value_error(),
                      "Tuple source cannot be empty or contain invalid types.Valid tuple types: str, Attachment, "
                      "URLAttachment. Pass a supported source and retry.");
        }
    }
}

bool is_set_of_strings(py::handle value) {
    // Accepts set and its subclasses but not frozenset. An empty set passes as well, and routing
    // then treats it like no filter.
    if (!PySet_Check(value.ptr())) {
        return false;
    }
    for (py::handle member : value) {
        if (!PyUnicode_Check(member.ptr())) {
            return false;
        }
    }
    return true;
}

Coro run(py::object cls, py::object self, py::dict kwargs) {
    // Declared outside the block because it must outlive it; the block's own references to the
    // source and filter are dropped before the coroutine suspends.
    py::object routing;
    {
        py::object source = kwargs.contains(VP_STR("source")) ? py::object(kwargs[VP_STR("source")]) : py::none();
        // Catches a missing key, None, "", b"" and () alike. A blank text such as " " is truthy
        // and gets past this line, to be refused by the source check.
        if (!vp::truthy(source)) {
            vp::raise(value_error(), "Please provide `source` for the router to work.");
        }
        if (vp::overrides(self, cls, VP_STR("_validate_source"))) {
            self.attr(VP_STR("_validate_source"))(source);
        } else {
            validate_source(cls, self, source);
        }
        py::object route_filter =
            kwargs.contains(VP_STR("route_filter")) ? py::object(kwargs[VP_STR("route_filter")]) : py::none();
        if (!route_filter.is_none() && !is_set_of_strings(route_filter)) {
            vp::raise(value_error(), "The `route_filter` must be a set of strings.");
        }
        // Called through the attribute so that a replaced `route` is used. No analytics choice is
        // passed, so the router's own `output_analytics` decides and the answer may be a whole
        // record.
        routing = self.attr(VP_STR("route"))(source, route_filter);
    }
    py::object answer = co_await routing;
    // A record is reduced to its route name, while a plain route name passes through unchanged, so
    // the caller gets a name whichever way the switch is set.
    if (is_router_output(answer)) {
        co_return answer.attr(VP_STR("route"));
    }
    co_return answer;
}

// The `co_return` is what makes this body a coroutine, as the return type needs.
Coro select_route(py::object self, py::object source, py::object route_filter) {
    vp::raise_instance(vorl::errors::not_implemented_error()());
    co_return py::none();
}

}  // namespace

VP_MODULE("vorl_pipeline.router.router", false) {
    module.doc() = "The base class of routers: the contract every router follows.";
    // The ABC base works with the abstract mark on `_select_route`: a subclass has to define that
    // method before it can be instantiated.
    vp::ClassBuilder router(module, "BaseRouter",
                            py::make_tuple(VP_IMPORT("vorl_core.schema", "Component"), VP_IMPORT("abc", "ABC")));
    // Bodies that look for replaced methods take the defining class as a leading capture ahead of
    // `self`. The signature and the captures together must match the C++ parameter list, so a body
    // that gains or loses `cls` needs its registration changed too.
    router
        .doc("Base of routers: chooses one of `valid_routes` for a source, falling back to `default_route`.\n\n"
             "A concrete router implements `_select_route`, answering a route name or a `RouterOutput`. "
             "`route` answers the route name, or the whole `RouterOutput` when analytics are asked for; "
             "`output_analytics` is the default of that choice (from version 0.6 `route` will always answer "
             "a `RouterOutput` and the switch will be deprecated). Pipeline steps run a router through its "
             "component entry, which always answers the route name.")
        .annotate("default_route", "str")
        .annotate("valid_routes", "set[str]")
        .annotate("output_analytics", "bool")
        .annotate("logger", VP_IMPORT("logging", "Logger"))
        .def("__init__",
             vorl::router::router_signature("self, default_route, valid_routes, output_analytics=False")
                 .annotate("output_analytics", vp::TypeNames{}("bool")),
             init)
        .def("_is_empty_content", "self, content", is_empty_content)
        .def("_validate_source", "self, source", vp::Captures{vp::defining_class()}, validate_source)
        .def_async("_run", "self, **kwargs", vp::Captures{vp::defining_class()}, run)
        .def_async("route", vorl::router::route_signature(), vp::Captures{vp::defining_class()}, route)
        .def_async("_get_router_output", "self, source, route_filter=None", vp::Captures{vp::defining_class()},
                   get_router_output)
        .def_async("_select_route", "self, source, route_filter=None", select_route, {.abstract = true})
        .def("_validate_route_filter", "self, route_filter", validate_route_filter);
    router.build();
}
