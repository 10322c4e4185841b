// LMBasedRouter (deprecated): a language model chooses the route through an LM request processor.
#include "native/bridge.hpp"
#include "vorl_pipeline/router/lm_router_support.hpp"
#include "vorl_pipeline/router/selections.hpp"
#include "vorl_pipeline/router/valid_routes.hpp"

namespace {
namespace py = pybind11;
namespace router = vorl::router;

// Routes through an LM request processor wrapped in a NativeLMBasedAdapter; the selection itself
// is the shared select_route_through_backend. The constructor turns the processor and the output
// key into the backend, and both `native` and `from_preset` reach it by calling the class.
// `from_preset` validates its preset fields, lets the adapter's own `from_preset` make a
// processor, and passes on that processor rather than the adapter.
constexpr const char *kAdapterModule = "vorl_pipeline.router.backend.native.lm_based.lm_based_adapter";

void init(py::object self, py::object lm_request_processor, py::object default_route, py::object valid_routes,
          py::object lm_output_key) {
    // Stored before the backend is made, because the adapter below is built from the values read
    // back off the router.
    self.attr(VP_STR("lm_request_processor")) = lm_request_processor;
    self.attr(VP_STR("lm_output_key")) = lm_output_key;
    self.attr(VP_STR("backend")) = VP_IMPORT(kAdapterModule, "NativeLMBasedAdapter")(
        self.attr(VP_STR("lm_request_processor")), self.attr(VP_STR("lm_output_key")));
    // Runs after the fields and the backend are set but before the logger is used, so the warning
    // below relies on the base's set-up being done.
    VP_IMPORT("vorl_pipeline.router.router", "BaseRouter").attr("__init__")(self, default_route, valid_routes);
    // Logged at each construction, so routers made through `native` or `from_preset` give the
    // warning too.
    self.attr(VP_STR("logger"))
        .attr("warning")("LMBasedRouter is deprecated and will be removed in v0.6.0. Use LMRouter instead.");
}

// `preset_model` is no argument of the Python caller: it is captured when the method is registered
// and arrives ahead of `cls` and the others, which follow the signature text.
py::object from_preset(py::handle preset_model, py::handle cls, py::handle modality, py::handle preset_kwargs,
                       py::handle kwargs) {
    // Comes first so that unusable preset fields raise before an adapter or a processor is built.
    // The fields below are read from the validated object, not from the caller's mapping.
    py::object validated = router::validated_preset_kwargs(preset_model, preset_kwargs);
    py::object adapter = VP_IMPORT(kAdapterModule, "NativeLMBasedAdapter")
                             .attr("from_preset")(py::arg("modality") = modality,
                                                  py::arg("lm_invoker_kwargs") = validated.attr("lm_invoker_kwargs"),
                                                  py::arg("prompt_builder_kwargs") =
                                                      validated.attr("prompt_builder_kwargs"),
                                                  py::arg("lm_output_key") = validated.attr("lm_output_key"));
    // Holds the keyword this method supplies itself. Only the processor is kept from the adapter
    // made above, as the constructor wraps it in a new NativeLMBasedAdapter.
    py::dict own;
    own["lm_request_processor"] = adapter.attr("lm_request_processor");
    // The helper joins that keyword with the validated fields and the caller's further keywords.
    // The call goes to `cls`, so a subclass gets an instance of its own kind and must accept these
    // keywords.
    return cls(**router::preset_constructor_keywords(own, validated, cls, kwargs));
}

// Passes the four values by position, so a subclass with its own constructor has to keep this
// order: processor, default route, valid routes, output key.
py::object native(py::handle cls, py::handle lm_request_processor, py::handle default_route, py::handle valid_routes,
                  py::handle lm_output_key) {
    return cls(lm_request_processor, default_route, valid_routes, lm_output_key);
}

}  // namespace

VP_MODULE("vorl_pipeline.router.lm_based_router", false) {
    module.doc() = "A deprecated router that lets a language model choose the route through an LM request processor.";
    // The returned model is needed again whenever `from_preset` is called, which is why it is
    // handed to vp::Captures below instead of being looked up each time.
    py::object preset_model = router::begin_lm_router_module(module, kAdapterModule, "LMBasedRouter");
    py::object uses_lm = VP_IMPORT("vorl_inference.request_processor", "UsesLM");
    py::object processor_type = VP_IMPORT("vorl_inference.request_processor", "LMRequestProcessor");

    // BaseRouter stands before UsesLM, so Python's method lookup finds the router's version first
    // where both define a name. Swapping them could change which method runs.
    vp::ClassBuilder lm_based_router(module, "LMBasedRouter",
                                     py::make_tuple(VP_IMPORT("vorl_pipeline.router.router", "BaseRouter"), uses_lm));
    lm_based_router
        .doc("A router that lets a language model choose the route through an LM request processor.\n\n"
             "Deprecated: use LMRouter. The request processor's prompt takes the source under the key \"text\" and "
             "makes the model answer a JSON object that holds the selected route, one of `valid_routes`, as a "
             "string under `lm_output_key`. When the model fails or gives no usable route, the router answers its "
             "default route with the FallbackReason.")
        .annotate("lm_request_processor", processor_type)
        .annotate("lm_output_key", "str")
        .annotate("backend", VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter"))
        .def("__init__",
             vorl::router::router_signature("self, lm_request_processor, default_route, valid_routes, "
                                            "lm_output_key='route'")
                 .annotate("lm_request_processor", processor_type),
             init)
        .attr("from_preset",
              router::preset_classmethod(module, "LMBasedRouter", "cls, modality, preset_kwargs=None, **kwargs",
                                         vp::Captures{preset_model}, from_preset,
                                         "A router of the class it is called on, over the request processor of the "
                                         "modality's preset; `preset_kwargs` holds the fields of "
                                         "LMBasedRouterPresetKwargs, further keywords go to the constructor."))
        .def_classmethod("native",
                         vorl::router::router_signature("cls, lm_request_processor, default_route, valid_routes, "
                                                        "lm_output_key='route'"),
                         native, {.doc = "A router of the class it is called on, built by its constructor."})
        .def_async("_select_route", "self, source, route_filter=None", router::select_route_through_backend);
    lm_based_router.build();
    // Follows build() because it reads the finished class from the module. The shared function is
    // registered for native callers under the same name def_async gives it in Python, so the two
    // entries have to be changed together.
    router::native_selections().add(module.attr("LMBasedRouter"), VP_STR("_select_route"),
                                    router::select_route_through_backend);
}
