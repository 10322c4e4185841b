// The adapter's other constructors: over a route-layer file, and over a preset route table.
#include "vorl_pipeline/router/backend/aurelio/aurelio_adapter.parts.hpp"

#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/aurelio/aurelio_support.hpp"
#include "vorl_pipeline/router/backend/aurelio/route_layer_file.hpp"
#include "vorl_pipeline/router/backend/native/adapter_support.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

namespace vorl::aurelio::adapter {

using vorl::errors::value_error;
using vp::Args;

// Builds adapters in two ways other than the plain constructor. `from_file` loads a finished route
// layer and attaches it to a bare instance, taking the encoder from that layer. `from_preset`
// settles routes, encoder and index in that order, each falling back to a default when not given,
// and then calls the class itself. The order is needed because the index is built from the chosen
// routes and encoder.
py::object from_file(py::object cls, py::object file_path, py::object encoder, py::dict kwargs) {
    library("semantic_router.routers", "SemanticRouter");
    // `__new__` creates the instance without running the class's own `__init__`, which would build
    // a route layer from arguments; the base initializer is therefore called by hand on the next
    // line.
    py::object adapter = cls.attr("__new__")(cls);
    base_adapter().attr("__init__")(adapter);
    adapter.attr(VP_STR("route_layer")) = vorl::aurelio::load_route_layer_file(file_path);
    adapter.attr(VP_STR("encoder")) = adapter.attr(VP_STR("route_layer")).attr("encoder");
    return adapter;
}

py::object from_preset(Args &a) {
    py::object cls = a["cls"];
    vp::Module module = vp::Module::import(module_name);
    // The preset table is keyed by (modality, preset name), so the modality is converted before
    // the lookup.
    py::object modality = VP_IMPORT("vorl_pipeline.router.schema", "ModalityType")(a["modality"]);
    py::object mapping = module.attr("AURELIO_PRESET_MAPPING");
    py::object preset = mapping.attr("get")(py::make_tuple(modality, a["preset_name"]));
    py::object routes = a["routes"];
    // An unknown preset name is an error only when no routes were passed; explicit routes make a
    // custom preset name acceptable.
    if (preset.is_none() && routes.is_none()) {
        vp::raise(value_error(),
                  "No preset found for modality: " + vp::safe_str(a["modality"]) +
                      ", preset_name: " + vp::safe_str(a["preset_name"]) +
                      ". Supported (modality, preset_name) combinations: " + vp::safe_str(mapping.attr("keys")()) +
                      ". Provide explicit `routes` for custom presets.");
    }
    // Explicit routes win over the preset, and an empty list counts as not given.
    if (!vp::truthy(routes)) {
        routes = preset;
    }
    py::object encoder = a["encoder"];
    if (encoder.is_none()) {
        // The requirement is checked before the fallback encoder is created, and only on this
        // path, so callers who pass an encoder do not need the extra.
        vorl::extras::require("transformers", "aurelio-image");
        module.attr("logger").attr("warning")(
            "No `encoder` or `model_id` provided, falling back to CLIPEncoder. This fallback is deprecated and "
            "requires "
            "the `aurelio-image` extra; pass `model_id` (e.g. via `SemanticRouter.from_preset(model_id=...)`) to use a "
            "vorl-inference EM Invoker instead.");
        encoder = vorl::aurelio::clip_image_encoder(module.attr("DEFAULT_IMAGE_ENCODER_MODEL"));
    } else if (vp::isinstance(encoder, base_em_invoker())) {
        // An invoker embeds through its encoder (never called as a function).
        encoder = wrap_invoker(encoder, a["similarity_threshold"]);
    }
    py::object index = a["index"];
    // Comes after the encoder is settled, so that an invoker has already been wrapped when the
    // index is built with it.
    if (index.is_none()) {
        index = build_index_from_routes(routes, encoder);
    }
    py::dict arguments;
    arguments["encoder"] = encoder;
    arguments["route_examples"] = routes;
    arguments["index"] = index;
    arguments["similarity_threshold"] = a["similarity_threshold"];
    // Calls `cls` instead of a fixed class, so a subclass gets an instance of its own type and its
    // own `__init__` runs, unlike in `from_file`.
    return cls(**vorl::router::with_keywords(arguments, a["kwargs"], py::str(cls.attr("__name__"))));
}

}  // namespace vorl::aurelio::adapter
