// Example utterances of each image domain, for routers that compare inputs with utterances.
#include "native/bridge.hpp"

namespace py = pybind11;
#include "vorl_pipeline/router/preset/image_domains.hpp"

// Turns the C++ table of image domains into a Python dict from domain name to a list of
// utterances, once at module setup, and publishes it with a matching type annotation. The table
// stays the single source: a change there reaches Python without an edit here.
VP_MODULE("vorl_pipeline.router.preset.semantic.image_domain_specific", false) {
    module.doc() = "Image routing preset data templates.";
    py::dict routes;
    for (const auto &domain : vorl::router::preset::image_domains()) {
        py::list utterances;
        for (const char *utterance : domain.utterances) {
            utterances.append(utterance);
        }
        // A name that occurs twice would keep only its later list.
        routes[domain.name] = utterances;
    }
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object list_of_str = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyList_Type))[str_type];
    // Module annotations are set by hand, giving `dict[str, list[str]]`.
    py::dict annotations;
    annotations["IMAGE_DOMAIN_SPECIFIC_ROUTES"] =
        py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type))[py::make_tuple(str_type, list_of_str)];
    module.attr("__annotations__") = annotations;
    module.attr("IMAGE_DOMAIN_SPECIFIC_ROUTES") = routes;
}
