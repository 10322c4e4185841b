// The one check of a router's `valid_routes` argument, and the annotated signatures of the routers' methods.
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"

#include <string>
#include <utility>

namespace vorl::router {
namespace py = pybind11;

// `valid_routes` is a collection of route names; a text (whose membership test would match parts of
// a name) or any value that is no collection is refused with PipelineTypeError.
inline void check_valid_routes(py::handle valid_routes) {
    PyObject *value = valid_routes.ptr();
    if (PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value) ||
        !vp::isinstance(valid_routes, VP_IMPORT("collections.abc", "Collection"))) {
        vorl::arguments::refuse(vorl::errors::type_error(), "valid_routes", "a set of route names", valid_routes);
    }
}

// `text` with the route parameters annotated where it has them: `default_route` a route name,
// `valid_routes` and `route_filter` sets of route names (each optional where its default is None).
inline vp::Signature router_signature(const char *text) {
    vp::TypeNames types;
    vp::Signature result(text);
    for (const auto &[param, type] : {std::pair{"default_route", "str"}, std::pair{"valid_routes", "set[str]"},
                                      std::pair{"route_filter", "set[str]"}}) {
        for (const auto &given : result.params) {
            if (given.name == param) {
                const bool optional = given.default_value && given.default_value.is_none();
                result.annotate(param, types((std::string(type) + (optional ? " | None" : "")).c_str()));
            }
        }
    }
    return result;
}

// The signature of a router's `route(source, route_filter=None, output_analytics=None)`, `source` of
// `source_type` unless it is null, and its overloads on `output_analytics`: left out, None or False answers the
// route name; True answers the whole RouterOutput; a flag known only at run time, either.
inline vp::Signature route_signature(py::object source_type = py::object()) {
    const py::object &output = VP_IMPORT("vorl_pipeline.router.schema", "RouterOutput");
    vp::TypeNames types{{"Literal", VP_IMPORT("typing", "Literal")}, {"RouterOutput", output}};
    auto variant = [&](const char *text, const char *analytics, py::object returns) {
        vp::Signature signature = router_signature(text);
        if (source_type) {
            signature.annotate("source", source_type);
        }
        return signature.annotate("route_filter", types("set[str] | None"))
            .annotate("output_analytics", types(analytics))
            .returns(std::move(returns));
    };
    constexpr const char *kText = "self, source, route_filter=None, output_analytics=None";
    vp::Signature either = variant(kText, "bool | None", types("str | RouterOutput"));
    return vp::Signature(either)
        .overload(variant(kText, "Literal[False] | None", py::type::of(py::str())))
        .overload(variant("self, source, route_filter, output_analytics", "Literal[True]", output))
        .overload(variant("self, source, route_filter=None, *, output_analytics", "Literal[True]", output))
        .overload(std::move(either));
}

}  // namespace vorl::router
