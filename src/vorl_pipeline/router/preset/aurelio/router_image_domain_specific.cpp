// The Aurelio image domain preset: the image-domain captions embedded with CLIP into a local index. The
// encoder is the project's CLIP encoder, which embeds image bytes and attachments as well as texts and
// gives every document a unit vector.
#include "native/bridge.hpp"

namespace {
namespace py = pybind11;

constexpr const char *clip_model_id = "openai/clip-vit-base-patch32";

constexpr const char *module_name = "vorl_pipeline.router.preset.aurelio.router_image_domain_specific";
constexpr const char *clip_module = "vorl_pipeline.router.backend.aurelio.encoders.clip_encoder";

py::object get_router_image_domain_specific(py::dict ignored) {
    // the CLIPEncoder slot is read on each call: it may be filled or replaced after the module loaded
    vp::Module module = vp::Module::import(module_name);
    py::object clip_encoder = module.attr("CLIPEncoder");
    if (clip_encoder.is_none()) {
        clip_encoder = vp::Module::import(clip_module).attr("CLIPImageEncoder");
    }
    py::object encoder = clip_encoder(py::arg("name") = clip_model_id);
    return VP_IMPORT("vorl_pipeline.router.preset.aurelio.router_builder", "build_router_with_local_index")(
        py::arg("encoder") = encoder, py::arg("routes_dict") = module.attr("ROUTES"));
}

}  // namespace

VP_MODULE(module_name, false) {
    module.doc() = "The Aurelio router preset that sorts images into domains by CLIP similarity to text captions.";
    vp::Module::import("vorl_pipeline.router.preset.aurelio.router_builder");
    module.attr("ROUTES") = VP_IMPORT("vorl_pipeline.router.preset.semantic.image_domain_specific", "IMAGE_DOMAIN_SPECIFIC_ROUTES");
    try {
        module.attr("CLIPEncoder") = vp::Module::import(clip_module).attr("CLIPImageEncoder");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) {
            throw;
        }
        module.attr("CLIPEncoder") = py::none();
    }
    vp::def(module, "get_router_image_domain_specific", "**_", get_router_image_domain_specific,
            {.doc = "The Aurelio router configuration of the twelve image domains: a CLIP encoder "
                    "(openai/clip-vit-base-patch32) that embeds texts, image bytes and attachments, and a local "
                    "index of the domains' captions. Keyword arguments are accepted and ignored."});
}
