// The language-model image preset: a prompt builder over the image-domain prompts and an invoker
// that answers JSON.
#include "native/bridge.hpp"
#include "vorl_pipeline/router/backend/native/adapter_support.hpp"

namespace {
namespace py = pybind11;

// A new dict of `kwargs`, or an empty one for None or an empty value: the caller's dicts stay unchanged.
py::dict copy_or_empty(py::handle kwargs) {
    py::dict copy;
    // None and an empty dict both skip the update, so the result is a fresh dict either way. The
    // copy is shallow: nested values are still shared with the caller.
    if (vp::truthy(kwargs)) {
        copy.attr("update")(kwargs);
    }
    return copy;
}

// Fills defaults into copies of the caller's dicts, then builds the prompt builder and the invoker
// from them. Called without arguments, it yields the default prompts, the default model and JSON
// output.
py::object get_router_image_domain_specific(py::handle lm_invoker_kwargs, py::handle prompt_builder_kwargs) {
    vp::Module prompts = vp::Module::import("vorl_pipeline.router.preset.lm_based.image_domain_specific");
    py::dict invoker_kwargs = copy_or_empty(lm_invoker_kwargs);
    // `config` is copied separately because the shallow copy above still shares it with the
    // caller. Popping it also keeps it from being passed twice in the merge below: {"model_id":
    // "m", "config": {"a": 1}} leaves {"model_id": "m"} in `invoker_kwargs` and {"a": 1} in
    // `config`.
    py::dict config = copy_or_empty(invoker_kwargs.attr("pop")("config", py::none()));
    // The test is for the key and not its value, so an explicit None from the caller is kept; the
    // same holds for `model_id` below.
    if (!config.contains("output_transformer")) {
        config["output_transformer"] = VP_IMPORT("vorl_inference.schema", "OutputTransformerType").attr("JSON");
    }
    if (!invoker_kwargs.contains("model_id")) {
        invoker_kwargs["model_id"] = prompts.attr("DEFAULT_MODEL_ID");
    }

    // The prompts are read from the module's attributes on each call, so a replaced template is
    // picked up without a reload.
    py::dict templates;
    templates["system_template"] = prompts.attr("IMAGE_ROUTER_SYSTEM_PROMPT");
    templates["user_template"] = prompts.attr("IMAGE_ROUTER_USER_PROMPT");
    py::dict builder_keywords = vorl::router::with_keywords(templates, copy_or_empty(prompt_builder_kwargs), "PromptBuilder");
    py::object prompt_builder = VP_IMPORT("vorl_inference.prompt_builder", "PromptBuilder")(**builder_keywords);

    py::dict invoker_keywords;
    // Set even when the caller gave no config, as it then carries the JSON transformer.
    invoker_keywords["config"] = config;
    invoker_keywords = vorl::router::with_keywords(invoker_keywords, invoker_kwargs, "build_lm_invoker");
    // looked up on each call: the inference library's builder may be replaced at run time
    py::object lm_invoker = vp::Module::import("vorl_inference.lm_invoker").attr("build_lm_invoker")(**invoker_keywords);

    py::dict components;
    components["prompt_builder"] = prompt_builder;
    components["lm_invoker"] = lm_invoker;
    return components;
}

}  // namespace

VP_MODULE("vorl_pipeline.router.preset.lm_based.router_image_domain_specific", false) {
    module.doc() = "A module defining the domain-specific preset for image routing.";
    // Importing the dependencies during setup makes a missing one fail when this module loads and
    // not at the first call.
    vp::Module::import("vorl_inference.lm_invoker");
    vp::Module::import("vorl_inference.lm_invoker.lm_invoker");
    vp::Module::import("vorl_inference.prompt_builder");
    vp::Module::import("vorl_inference.schema");
    vp::Module::import("vorl_pipeline.router.preset.lm_based.image_domain_specific");
    vp::def(module, "get_router_image_domain_specific", "lm_invoker_kwargs=None, prompt_builder_kwargs=None",
            get_router_image_domain_specific,
            {.doc = "Returns the domain-specific preset components for image routing.\n\n"
                    "A dict with \"prompt_builder\" (a PromptBuilder over the image-domain system and user "
                    "prompts plus `prompt_builder_kwargs`) and \"lm_invoker\" (built by build_lm_invoker from "
                    "`lm_invoker_kwargs`: model_id defaults to DEFAULT_MODEL_ID, and its \"config\" gets the JSON "
                    "output transformer unless it names one). The caller's dicts are not changed."});
}
