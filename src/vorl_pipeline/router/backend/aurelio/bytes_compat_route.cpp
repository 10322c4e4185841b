// BytesCompatRoute: a library route whose dictionary form is JSON-safe with bytes utterances.
#include "vorl_pipeline/router/backend/aurelio/aurelio_support.hpp"

namespace {
namespace py = pybind11;

py::object to_dict(py::object self) {
    py::object dump = VP_IMPORT("pydantic", "BaseModel").attr("model_dump")(self);
    py::object utterances = dump.attr("get")("utterances", py::list());
    dump["utterances"] = VP_IMPORT("vorl_pipeline.router.utils", "encode_bytes")(utterances, py::arg("recursive") = true);
    return dump;
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.aurelio.bytes_compat_route", false) {
    module.doc() = "A route of the Aurelio library whose dictionary form holds bytes utterances as base64 text.";
    py::object route = py::module_::import("semantic_router.route").attr("Route");
    module.attr("Route") = route;
    vp::ClassBuilder compat(module, "BytesCompatRoute", py::make_tuple(route));
    compat.doc("A Route whose to_dict encodes bytes utterances (also inside nested lists and dict values) as "
               "base64 text, so the route layer can hash and serialise routes with image examples.")
        .attr("model_config", vorl::aurelio::native_model_config())
        .def("to_dict", "self", to_dict,
             {.doc = "The route's fields as a new dict, with bytes among the utterances as base64 text."});
    compat.build();
}
