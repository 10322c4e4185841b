// NativeLMBasedAdapter (deprecated): asks a language model for the route through an LM request
// processor of the inference library.
#include "native/bridge.hpp"
#include "vorl_pipeline/router/backend/native/adapter_support.hpp"

#include <utility>

namespace {
namespace py = pybind11;
using vp::Coro;
namespace router = vorl::router;

// Asks an LM request processor for the route and reads it from the answer. The code here supplies
// the steps particular to the processor, namely building the request and choosing the wording for
// the reading, while the attempt, the guard and the reading itself are shared helpers. `route` and
// `_select` are bound straight to those helpers, and the class's own processing and reading
// functions are registered as hooks at the end. `from_preset` is the other way to construct an
// adapter: it assembles invoker, prompt builder and processor, then calls the class.
const router::OutputWording kWording{"The LM request processor", false};

void init(py::object self, py::object lm_request_processor, py::object lm_output_key) {
    VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter").attr("__init__")(self);
    self.attr(VP_STR("lm_request_processor")) = lm_request_processor;
    self.attr(VP_STR("lm_output_key")) = lm_output_key;
    // Logged each time this constructor runs, which includes adapters made by `from_preset`. It
    // goes to the logger and not through Python's `warnings`, so warning filters do not silence
    // it.
    self.attr(VP_STR("_logger"))
        .attr("warning")("NativeLMBasedAdapter is deprecated and will be removed in v0.6.0. Use LMRouterAdapter instead.");
}

py::object processor_call(py::handle self, py::handle source, py::dict kwargs) {
    // With `false`, bytes or a lone attachment are sent without an empty text beside them. A
    // caller's keyword that the request already holds, such as `text` for a text source, raises
    // TypeError and does not replace the value.
    py::dict request = router::with_keywords(router::lm_request_keywords(source, false), kwargs, "process");
    return vp::call_with_keywords(self.attr(VP_STR("lm_request_processor")).attr(VP_STR("process")), request);
}

Coro process_lm_input(py::object self, py::object source, py::dict kwargs) {
    // Building the call is outside the guard: a bad source or a keyword given twice is the caller's error.
    vp::Coro guarded = router::guarded_lm_request(self, processor_call(self, source, kwargs));
    co_return co_await std::move(guarded);
}

// Bound as the Python method and registered as the hook, so both readings use the same wording.
py::object extract_route(py::handle self, py::handle lm_output) { return router::route_from_output(self, lm_output, kWording); }

// The first two parameters are the captures bound when the module loads; Python callers supply the
// rest, starting with the class.
py::object from_preset(py::handle presets, py::handle output_transformer, py::handle cls, py::handle modality,
                       py::handle lm_invoker_kwargs, py::handle prompt_builder_kwargs, py::handle lm_output_key) {
    // Comes first so that an unsupported modality raises before anything is built.
    py::tuple preset = router::preset_of(presets, modality);
    py::object invoker = router::build_json_lm_invoker(preset[0], lm_invoker_kwargs, output_transformer);
    py::dict templates;
    templates["system_template"] = preset[1];
    templates["user_template"] = preset[2];
    // The templates are already in the dict when the caller's keywords are added, so passing
    // `system_template` or `user_template` in `prompt_builder_kwargs` is a TypeError, not an
    // override. `copied_dict` turns None into an empty dict, which adds nothing.
    py::object prompt_builder = VP_IMPORT("vorl_inference.prompt_builder", "PromptBuilder")(
        **router::with_keywords(templates, router::copied_dict(prompt_builder_kwargs), "PromptBuilder"));
    py::object processor = VP_IMPORT("vorl_inference.request_processor", "LMRequestProcessor")(
        py::arg("lm_invoker") = invoker, py::arg("prompt_builder") = prompt_builder);
    // Calling `cls` gives a subclass its own instance, provided its constructor accepts these two
    // keywords.
    return cls(py::arg("lm_request_processor") = processor, py::arg("lm_output_key") = lm_output_key);
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.native.lm_based.lm_based_adapter", false) {
    module.doc() = "Native LM-based router backend adapter.";
    // Must precede the two reads below, which take the published constants back from the module.
    router::publish_lm_adapter_constants(module);
    py::object presets = module.attr("DEFAULT_PRESET_MAPPING");
    py::object output_transformer = module.attr("DEFAULT_OUTPUT_TRANSFORMER");
    // The preset table and the transformer are captured here, so rebinding the module's names
    // later does not change which objects `from_preset` uses.
    py::object preset_constructor = router::preset_classmethod(
        module, "NativeLMBasedAdapter",
        "cls, modality='image', lm_invoker_kwargs=None, prompt_builder_kwargs=None, lm_output_key='route'",
        vp::Captures{presets, output_transformer}, from_preset,
        "An adapter of the class it is called on, over a request processor made of the modality's preset invoker "
        "(JSON output) and a prompt builder of the preset's prompts.");

    vp::ClassBuilder adapter(module, "NativeLMBasedAdapter",
                             py::make_tuple(VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter")));
    adapter
        .doc("Native LM-based router backend adapter.\n\n"
             "Deprecated: use LMRouterAdapter, which calls the LM invoker itself. The source goes to the request "
             "processor's `process` as `text` and `extra_contents`; the answer holds the route under "
             "`lm_output_key`. A failed request or an unusable answer is logged and answers None.")
        .annotate("lm_request_processor", VP_IMPORT("vorl_inference.request_processor", "LMRequestProcessor"))
        .annotate("lm_output_key", "str")
        .def("__init__", "self, lm_request_processor, lm_output_key='route'", init)
        .def_async("route", "self, source, route_filter=None, **kwargs", router::route_or_none,
                   {.doc = "The route the model names for `source` when it passes `route_filter`, else None. "
                           "Further keywords go to the request processor."})
        .def_async("_select", "self, source, route_filter=None, **kwargs", router::select_route_or_reason,
                   {.doc = "The route the model names, or the FallbackReason why there is none."})
        .attr("from_preset", preset_constructor)
        .def_async("_process_lm_input", "self, source, **kwargs", process_lm_input,
                   {.doc = "The request processor's answer for `source`, or FallbackReason.INVOKE_ERROR when the "
                           "request failed (logged)."})
        .def("_extract_route_from_output", "self, lm_output", extract_route);
    adapter.build();
    // Needs the built class, read back from the module. The two functions are the ones bound as
    // `_process_lm_input` and `_extract_route_from_output` above, and should be changed together
    // with them.
    router::register_lm_adapter_hooks(module.attr("NativeLMBasedAdapter"), process_lm_input, extract_route);
}
