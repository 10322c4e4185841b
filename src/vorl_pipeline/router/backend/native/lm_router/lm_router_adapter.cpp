// LMRouterAdapter: asks a language model, through the inference library's LM component, for a
// JSON answer naming the route; build_preset_lm_invoker makes the invoker of a modality preset.
#include "native/bridge.hpp"
#include "vorl_pipeline/router/backend/native/adapter_support.hpp"

namespace {
namespace py = pybind11;
using vp::Coro;
namespace router = vorl::router;

// The flag is what route_from_output reads as reads_models: with it, a pydantic model in
// structured_output is dumped to a dict and an empty dict is still looked up for the key. The text
// opens each warning about an unusable answer, so it has to read as the start of a sentence.
const router::OutputWording kWording{"The language model", true};

// Both bases are initialised through their classes, with no super() call here. lm_output_key is
// kept as a plain attribute that route_from_output reads again for each answer, so a value
// assigned later applies from the next answer on.
void init(py::object self, py::object lm_invoker, py::object lm_output_key, py::object fallback_lms) {
    VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter").attr("__init__")(self);
    self.attr(VP_STR("lm_output_key")) = lm_output_key;
    VP_IMPORT("vorl_inference.component", "LMComponent")
        .attr("__init__")(self, py::arg("lm_invoker") = lm_invoker, py::arg("fallback_lms") = fallback_lms);
}

// Builds the call without awaiting it. The source becomes keywords first and the caller's keywords
// are merged in after, so the source "hi" with a further keyword reaches _invoke_lm as text="hi"
// plus that keyword. _invoke_lm is looked up on self, which lets a subclass replace it.
py::object model_call(py::handle self, py::handle source, py::dict kwargs) {
    py::dict request = router::with_keywords(router::lm_request_keywords(source, true), kwargs, "_invoke_lm");
    return vp::call_with_keywords(self.attr(VP_STR("_invoke_lm")), request);
}

Coro process_lm_input(py::object self, py::object source, py::dict kwargs) {
    // Building the call is outside the guard: a bad source or a keyword given twice is the caller's error.
    vp::Coro guarded = router::guarded_lm_request(self, model_call(self, source, kwargs));
    // The coroutine is moved into the await, so guarded must not be used after this point.
    co_return co_await std::move(guarded);
}

// The first two arguments are bound at module start through the captures; Python callers pass only
// the last three.
py::object build_preset_lm_invoker(py::handle presets, py::handle output_transformer, py::handle modality,
                                   py::handle lm_invoker_kwargs, py::handle prompt_builder_kwargs) {
    // The tuple holds model id, system prompt and user prompt, in the order
    // publish_lm_adapter_constants stores them. Reordering it there without changing the indexes
    // here would send a prompt as the model id.
    py::tuple preset = router::preset_of(presets, modality);
    py::object invoker = router::build_json_lm_invoker(preset[0], lm_invoker_kwargs, output_transformer);
    // None or an empty mapping becomes a new empty dict, so build does not receive None for
    // prompt_builder_kwargs.
    return invoker.attr("prompt").attr("build")(
        py::arg("system_template") = preset[1], py::arg("user_template") = preset[2],
        py::arg("prompt_builder_kwargs") = vp::truthy(prompt_builder_kwargs)
                                               ? py::reinterpret_borrow<py::object>(prompt_builder_kwargs)
                                               : py::object(py::dict()));
}

// Gives the name as the model wrote it, or None; whether the name is acceptable is decided
// afterwards by route_passes in select_route_or_reason.
py::object extract_route(py::handle self, py::handle lm_output) { return router::route_from_output(self, lm_output, kWording); }

py::object from_preset(py::handle cls, py::handle modality, py::handle lm_invoker_kwargs,
                       py::handle prompt_builder_kwargs, py::handle lm_output_key) {
    // Goes through the published Python function because that one already carries the preset
    // mapping and the output transformer, which are not at hand in a class method.
    py::object invoker = VP_IMPORT("vorl_pipeline.router.backend.native.lm_router.lm_router_adapter",
                                   "build_preset_lm_invoker")(py::arg("modality") = modality,
                                                              py::arg("lm_invoker_kwargs") = lm_invoker_kwargs,
                                                              py::arg("prompt_builder_kwargs") = prompt_builder_kwargs);
    // Calling cls makes a subclass build its own kind, so its constructor has to accept these two
    // keywords. fallback_lms is not passed and keeps its default.
    return cls(py::arg("lm_invoker") = invoker, py::arg("lm_output_key") = lm_output_key);
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.native.lm_router.lm_router_adapter", false) {
    module.doc() = "LM router backend adapter: a language model names the route in a JSON answer.";
    // Has to run before the two reads below, since it creates the constants they fetch.
    router::publish_lm_adapter_constants(module);
    // This is the published dict itself: a preset added to it in place is seen by later calls,
    // while rebinding the module's name is not.
    py::object presets = module.attr("DEFAULT_PRESET_MAPPING");
    py::object output_transformer = module.attr("DEFAULT_OUTPUT_TRANSFORMER");

    vp::def(
        module, "build_preset_lm_invoker", "modality='image', lm_invoker_kwargs=None, prompt_builder_kwargs=None",
        vp::Captures{presets, output_transformer}, build_preset_lm_invoker,
        {.doc = "An LM invoker of the modality's preset: its model (or `lm_invoker_kwargs['model_id']`), JSON "
                "output, and the preset's system and user prompts. The caller's mappings are not changed."});

    // BaseAdapter stands first, so a method defined by both bases resolves to its version.
    vp::ClassBuilder adapter(module, "LMRouterAdapter",
                             py::make_tuple(VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter"),
                                            VP_IMPORT("vorl_inference.component", "LMComponent")));
    adapter
        .doc("Router backend that asks a language model for the route.\n\n"
             "The source goes to the model as `text` (a string, or the strings of a tuple joined by line feeds) "
             "and `extra_contents` (bytes, attachments and the attachments of a tuple); the model answers JSON "
             "that holds the route name under `lm_output_key`. A failed call or an unusable answer is logged "
             "and answers None.")
        .annotate("lm_output_key", "str")
        .def("__init__", "self, lm_invoker, lm_output_key='route', fallback_lms=None", init)
        .def("_get_trace_component_name", "self", [](py::handle self) { return py::str("LMRouter"); })
        .def_async("route", "self, source, route_filter=None, **kwargs", router::route_or_none,
                   {.doc = "The route the model names for `source` when it passes `route_filter`, else None. "
                           "Further keywords go to the model call."})
        .def_async("_select", "self, source, route_filter=None, **kwargs", router::select_route_or_reason,
                   {.doc = "The route the model names, or the FallbackReason why there is none."})
        .def_classmethod(
            "from_preset", "cls, modality='image', lm_invoker_kwargs=None, prompt_builder_kwargs=None, lm_output_key='route'",
            from_preset,
            {.doc = "An adapter of the class it is called on, over the invoker of the modality's preset."})
        .def_async("_process_lm_input", "self, source, **kwargs", process_lm_input,
                   {.doc = "The model's answer for `source`, or FallbackReason.INVOKE_ERROR when the call failed "
                           "(logged)."})
        .def("_extract_route_from_output", "self, lm_output", extract_route);
    // The class is read back from the module on the next line, so it must be built first.
    adapter.build();
    // These are the same two functions bound as methods above. Replace them in both places
    // together, or a routing attempt could run a different body from the one a Python caller gets.
    router::register_lm_adapter_hooks(module.attr("LMRouterAdapter"), process_lm_input, extract_route);
}
