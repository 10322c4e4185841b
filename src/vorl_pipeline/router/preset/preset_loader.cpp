// The router presets by (router type, modality, preset name), and the function that builds one.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"

namespace {
namespace py = pybind11;

// Finds a preset function by a three-part tuple key and calls it with the caller's keyword
// arguments. Module setup imports the preset functions first, publishes each as a module
// attribute, and then enters the same objects in one dict. That dict and the error class are bound
// to `get_preset` as leading captures, so a lookup uses the dict it was given and does not read
// `PRESET_REGISTRY`; rebinding that attribute leaves lookups unchanged.
py::object get_preset(py::handle registry, py::handle value_error, py::handle router_type, py::handle modality,
                      py::handle preset_name, py::dict kwargs) {
    py::tuple key = py::make_tuple(router_type, modality, preset_name);
    // The result is a borrowed reference. Null means either a missing key or a failed lookup, and
    // only the error indicator tells them apart.
    PyObject *preset = PyDict_GetItemWithError(registry.ptr(), key.ptr());
    if (!preset) {
        // An unhashable key part, such as a list given as modality, sets a TypeError here, which
        // passes on as it is instead of being reported as an unknown preset.
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        // Creates the KeyError without raising it, only to serve as the cause of the error raised
        // next.
        py::object missing = py::handle(PyExc_KeyError)(key);
        vp::raise_from(value_error, "Preset not found for key: " + vp::safe_repr(key) + ". Use a key of an available preset.",
                       missing);
    }
    // The borrowed function is turned into an owned reference before the call, so it stays alive
    // even if the registry entry is replaced while it runs.
    return py::reinterpret_borrow<py::object>(preset)(**kwargs);
}

}  // namespace

VP_MODULE("vorl_pipeline.router.preset.preset_loader", false) {
    module.doc() = "Router preset loader.";
    py::object value_error = vorl::errors::value_error();
    py::object aurelio_domain_specific = vp::Module::import("vorl_pipeline.router.preset.aurelio.router_image_domain_specific")
                                             .attr("get_router_image_domain_specific");
    py::object aurelio_multimodal =
        vp::Module::import("vorl_pipeline.router.preset.aurelio.router_image_multimodal").attr("get_router_image_multimodal");
    py::object lm_based_domain_specific = vp::Module::import("vorl_pipeline.router.preset.lm_based.router_image_domain_specific")
                                              .attr("get_router_image_domain_specific");
    // Two of the source modules use the same function name, so the prefix keeps both reachable
    // here.
    module.attr("aurelio_domain_specific") = aurelio_domain_specific;
    module.attr("aurelio_multimodal") = aurelio_multimodal;
    module.attr("lm_based_domain_specific") = lm_based_domain_specific;

    // Keys match exactly: ("aurelio", "image", "multimodal") finds `aurelio_multimodal`, while
    // ("lm_based", "image", "multimodal") has no entry and ends in the value error.
    py::dict registry;
    registry[py::make_tuple("lm_based", "image", "domain_specific")] = lm_based_domain_specific;
    registry[py::make_tuple("aurelio", "image", "domain_specific")] = aurelio_domain_specific;
    registry[py::make_tuple("aurelio", "image", "multimodal")] = aurelio_multimodal;
    module.attr("PRESET_REGISTRY") = registry;

    vp::def(module, "get_preset", "router_type, modality, preset_name, **kwargs", vp::Captures{registry, value_error},
            get_preset,
            {.doc = "The router components of the preset registered under (router_type, modality, preset_name), "
                    "built by its preset function from `kwargs`. PipelineValueError for a key that is not "
                    "registered."});
}
