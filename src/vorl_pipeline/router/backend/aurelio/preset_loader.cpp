// The Aurelio backend's presets: route examples per (modality, preset name), with the guarded
// download that turns the multimodal preset's example URLs into attachments.
#include "native/bridge.hpp"
#include "vorl_pipeline/router/preset/image_examples.hpp"

#include <string>

namespace py = pybind11;

VP_MODULE("vorl_pipeline.router.backend.aurelio.preset_loader", false) {
    module.doc() = "Preset route examples of the Aurelio backend, with the guarded image download of the "
                   "multimodal preset.";
    // The module's own name serves twice: it names the logger and is what the path of the
    // multimodal routes is worked out from.
    const std::string name = py::str(module.attr("__name__"));
    py::object logger = VP_IMPORT("vorl_core.utils", "LoggerManager")().attr("get_logger")(name);
    module.attr("logger") = logger;

    py::object path = vorl::router::preset::multimodal_routes_path(name);
    module.attr("_MULTIMODAL_ROUTES_PATH") = path;
    // Read while the module loads, so the preset mapping below holds the routes themselves and not
    // a path to open later.
    py::object multimodal_routes = vorl::router::preset::read_multimodal_routes(path);
    module.attr("IMAGE_MULTIMODAL_ROUTES") = multimodal_routes;

    module.attr("DEFAULT_IMAGE_ENCODER_MODEL") = "openai/clip-vit-base-patch32";
    // The returned value carries the function together with its scheme and host lists, and all
    // three go into the multimodal preset below.
    vorl::router::preset::ImageDownload download = vorl::router::preset::def_image_download(
        module, "_download_file", logger, "file",
        "An Attachment of the file at `url` when the URL passes the scheme and host allow-lists, else None; a "
        "failed download is logged and gives None. Extra keywords are ignored.");

    // The built-in types are wrapped as objects so that they can be subscripted like Python
    // annotations, as in `dict[str, list[str]]`.
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type));
    py::object list_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyList_Type));
    py::object any_type = VP_IMPORT("typing", "Any");
    py::list fields;
    // `routes` has no default and must stay first: a dataclass does not accept a field without a
    // default after one that has one.
    fields.append(py::make_tuple("routes", dict_type[py::make_tuple(str_type, list_type[str_type])]));
    fields.append(py::make_tuple("prepare_fn", vp::type_union({VP_IMPORT("collections.abc", "Callable"), py::none()}),
                                 py::none()));
    fields.append(py::make_tuple("prepare_kwargs", vp::type_union({dict_type[py::make_tuple(str_type, any_type)], py::none()}),
                                 py::none()));
    // Frozen means that the fields of a preset cannot be reassigned; the dicts and lists they
    // refer to can still be changed.
    py::object preset_config = vp::make_frozen_dataclass(module, "_PresetConfig", fields);
    preset_config.attr("__doc__") = "Default route examples of a preset, with the preparation applied to each "
                                    "example before it is embedded.";

    py::object image = vp::Module::import("vorl_pipeline.router.schema").attr("ModalityType").attr("IMAGE");
    // These are the downloader's own lists, so the preset's keywords and the function they are
    // meant for start from the same values.
    py::dict prepare_kwargs;
    prepare_kwargs["allowed_url_schemes"] = download.schemes;
    prepare_kwargs["allowed_hostname_suffixes"] = download.hosts;
    py::dict mapping;
    // The key is the pair of modality and preset name, in that order. This preset passes routes
    // only, so both preparation fields stay None.
    mapping[py::make_tuple(image, "domain_specific")] = preset_config(
        vp::Module::import("vorl_pipeline.router.preset.semantic.image_domain_specific").attr("IMAGE_DOMAIN_SPECIFIC_ROUTES"));
    // Nothing is downloaded here: the entry stores the function and its keywords next to routes
    // that are still unprepared.
    mapping[py::make_tuple(image, "multimodal")] = preset_config(
        multimodal_routes, py::arg("prepare_fn") = download.function, py::arg("prepare_kwargs") = prepare_kwargs);
    module.attr("AURELIO_PRESET_MAPPING") = mapping;
}
