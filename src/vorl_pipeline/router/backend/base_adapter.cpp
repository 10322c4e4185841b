// BaseAdapter: the interface every router backend follows. Backends handle the provider-specific
// logic, model initialisation and routing execution.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/base_adapter.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

namespace {
namespace py = pybind11;
using vp::Coro;

using vorl::errors::not_implemented_error;

// The logger is named after the object's actual class, so each backend logs under its own name.
// `validate_route` reads `_logger`, so a subclass with its own `__init__` must call this one or
// set the attribute itself.
void init(py::object self) {
    py::object class_name = py::str(vp::type_name(self));
    self.attr(VP_STR("_logger")) = VP_IMPORT("vorl_core.utils", "LoggerManager")().attr("get_logger")(class_name);
}

Coro route(py::object self, py::object source, py::dict kwargs) {
    vp::raise_instance(not_implemented_error()());
    // Never reached, but needed: a C++ function is a coroutine only if its body contains a `co_`
    // keyword.
    co_return py::none();
}

// Does nothing and gives None, so callers can await `embed_routes` on an adapter without asking
// first whether it deferred anything.
Coro embed_routes(py::object self) { co_return py::none(); }

// Both arguments are left unread: the base knows no file format, and an adapter that can load from
// a file replaces this method.
py::object from_file(py::handle cls, py::handle file_path, py::dict kwargs) {
    vp::raise(not_implemented_error(), "from_file is not supported for this adapter. Use the adapter constructor directly instead.");
}

py::object train(py::handle self, py::handle training_data) {
    vp::raise(not_implemented_error(), "Training is not supported for this backend. Use a backend that supports training.");
}

// Checks in a fixed order: a missing name fails first, even without a filter; then an absent or
// empty filter accepts any name; only then is membership tested. Rejections are logged and
// returned as false, not raised.
bool validate_route(py::handle self, py::handle route_name, py::handle route_filter) {
    if (route_name.is_none()) {
        self.attr(VP_STR("_logger")).attr("warning")("Routing returned no result.");
        return false;
    }
    // None and an empty filter mean the same here, no restriction. An empty list does not mean
    // that no route is allowed.
    if (!vp::truthy(route_filter)) {
        return true;
    }
    // A name that is not a string is in no filter of route names (and may not even be hashable).
    int found = PyUnicode_Check(route_name.ptr()) ? PySequence_Contains(route_filter.ptr(), route_name.ptr()) : 0;
    // A negative result means the membership test itself raised, for example because the filter is
    // not a container. The pending Python error has to be thrown now, or it would surface at some
    // later, unrelated call.
    if (found < 0) {
        throw py::error_already_set();
    }
    if (!found) {
        self.attr(VP_STR("_logger")).attr("warning")("Route " + vorl::redaction::redact_secrets(vp::safe_repr(route_name)) +
                               " not in filter " + vp::safe_str(route_filter) + ".");
    }
    // With the filter billing, sales, the name billing gives 1 and true, while refunds gives 0, a
    // warning and false. The number 7 is never looked up and also ends as false.
    return found == 1;
}

}  // namespace

// Saves the trip through Python when the adapter keeps the base's check, by calling the C++
// function directly. The override test must stay, or an adapter's own `_validate_route` would be
// skipped.
bool vorl::router::route_passes(py::handle adapter, py::handle route_name, py::handle route_filter) {
    if (vp::overrides(adapter, VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter"),
                      VP_STR("_validate_route"))) {
        return vp::truthy(adapter.attr(VP_STR("_validate_route"))(route_name, route_filter));
    }
    return validate_route(adapter, route_name, route_filter);
}

VP_MODULE("vorl_pipeline.router.backend.base_adapter", false) {
    module.doc() = "The interface that all router backend implementations must follow.\n\n"
                   "Backends handle the provider-specific logic, model initialisation and routing execution.";
    py::object type_var = VP_IMPORT("typing", "TypeVar")("T");
    module.attr("T") = type_var;
    // Used only to annotate `training_data`; the class itself does not derive from Generic.
    py::object generic_t = VP_IMPORT("typing", "Generic")[type_var];

    // With ABC as its base and `route` marked abstract, Python refuses to create an adapter that
    // does not define `route`. The other methods have bodies that a backend may simply inherit.
    vp::ClassBuilder adapter(module, "BaseAdapter", py::make_tuple(VP_IMPORT("abc", "ABC")));
    adapter.doc("Base of router backend adapters: routes one source, answering a route name or None.")
        .def("__init__", "self", init)
        .def_async("route", "self, source, **kwargs", route,
                   {.doc = "The selected route name for `source`, or None. Per-call options such as `route_filter` "
                           "come as keywords.",
                    .abstract = true})
        .def_async("embed_routes", "self", embed_routes,
                   {.doc = "Embed what the adapter deferred at construction; nothing for adapters that defer nothing."})
        .def_classmethod("from_file", "cls, file_path, **kwargs", from_file,
                         {.doc = "Load an adapter from a configuration file; not supported by this adapter."})
        .def("train", vp::Signature("self, training_data").annotate("training_data", generic_t), train,
             {.doc = "Train the backend; not supported by this backend."})
        .def("_validate_route", "self, route_name, route_filter=None", validate_route,
             {.doc = "Whether a backend's answer may go back to the router: a route name inside the filter, or any "
                     "route name when the filter is absent or empty."});
    adapter.build();
}
