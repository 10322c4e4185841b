// LMRouter: a language model chooses the route, through an LMRouterAdapter over the caller's invoker.
#include "native/bridge.hpp"
#include "vorl_pipeline/router/lm_router_support.hpp"
#include "vorl_pipeline/router/selections.hpp"
#include "vorl_pipeline/router/valid_routes.hpp"

namespace {
namespace py = pybind11;
namespace router = vorl::router;

// init, from_preset and the module body share this path, so the adapter class, the preset invoker
// builder and the early import come from one module.
constexpr const char *kAdapterModule = "vorl_pipeline.router.backend.native.lm_router.lm_router_adapter";

// The routes go to the base constructor, while the invoker, the fallback models and the output key
// go to the adapter kept as `backend`. select_route_through_backend later reads that attribute by
// name, so a rename has to be made in both places.
void init(py::object self, py::object lm_invoker, py::object default_route, py::object valid_routes,
          py::object fallback_lms, py::object lm_output_key) {
    // The constructor is taken from the class and given `self` explicitly; looked up on `self`, it
    // would find this router's own `__init__` again.
    VP_IMPORT("vorl_pipeline.router.router", "BaseRouter").attr("__init__")(self, default_route, valid_routes);
    self.attr(VP_STR("lm_output_key")) = lm_output_key;
    self.attr(VP_STR("backend")) = VP_IMPORT(kAdapterModule, "LMRouterAdapter")(
        py::arg("lm_invoker") = lm_invoker, py::arg("fallback_lms") = fallback_lms,
        py::arg("lm_output_key") = lm_output_key);
}

// Validation runs first, so a bad `preset_kwargs` fails before an invoker is built. `own` then
// collects the invoker and the validated routes and key, and the caller's keywords join last.
py::object from_preset(py::handle preset_model, py::handle cls, py::handle modality, py::handle preset_kwargs,
                       py::handle kwargs) {
    py::object validated = router::validated_preset_kwargs(preset_model, preset_kwargs);
    py::dict own;
    // Either keyword set may be None, the field's default, and is handed on as it is.
    own["lm_invoker"] = VP_IMPORT(kAdapterModule, "build_preset_lm_invoker")(
        py::arg("modality") = modality, py::arg("lm_invoker_kwargs") = validated.attr("lm_invoker_kwargs"),
        py::arg("prompt_builder_kwargs") = validated.attr("prompt_builder_kwargs"));
    // Calling `cls` gives a subclass an instance of itself. The arguments go by name, so its
    // constructor has to accept `lm_invoker`, `default_route`, `valid_routes` and `lm_output_key`.
    // `fallback_lms` is not a preset field and can come only from `kwargs`.
    return cls(**router::preset_constructor_keywords(own, validated, cls, kwargs));
}

}  // namespace

VP_MODULE("vorl_pipeline.router.lm_router", false) {
    module.doc() = "A router that lets a language model choose the route.";
    // This has to precede the import of BaseLMInvoker below, because it requires the inference
    // extra that the import relies on. The returned model is captured by from_preset.
    py::object preset_model = router::begin_lm_router_module(module, kAdapterModule, "LMRouter");
    py::object lm_invoker_type = VP_IMPORT("vorl_inference.lm_invoker.lm_invoker", "BaseLMInvoker");

    // Subscripting the built-in list type gives `list[BaseLMInvoker]` for the annotation of
    // `fallback_lms`.
    py::object list_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyList_Type));
    vp::ClassBuilder lm_router(module, "LMRouter", py::make_tuple(VP_IMPORT("vorl_pipeline.router.router", "BaseRouter")));
    lm_router
        .doc("A router that lets a language model choose the route.\n\n"
             "The prompt takes the source under the key \"text\" (attachments travel beside it) and makes the model "
             "answer a JSON object that holds the selected route, one of `valid_routes`, as a string under "
             "`lm_output_key`. When the model fails or gives no usable route, the router answers its default route "
             "with the FallbackReason.")
        .annotate("lm_output_key", "str")
        .annotate("backend", VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter"))
        .def("__init__",
             vorl::router::router_signature("self, lm_invoker, default_route, valid_routes, fallback_lms=None, "
                                            "lm_output_key='route'")
                 .annotate("lm_invoker", lm_invoker_type)
                 .annotate("fallback_lms", vp::type_union({list_type[lm_invoker_type], py::none()})),
             init)
        .attr("from_preset",
              router::preset_classmethod(module, "LMRouter", "cls, modality, preset_kwargs=None, **kwargs",
                                         vp::Captures{preset_model}, from_preset,
                                         "A router of the class it is called on, over the invoker of the modality's "
                                         "preset; `preset_kwargs` holds the fields of LMRouterPresetKwargs, further "
                                         "keywords go to the constructor."))
        .def_async("_select_route", "self, source, route_filter=None", router::select_route_through_backend);
    lm_router.build();
    // Registration reads the hook from the class's `__dict__`, so it has to follow build(). The
    // registered body is the function `_select_route` was defined with, so a direct run and an
    // ordinary call take the same path.
    router::native_selections().add(module.attr("LMRouter"), VP_STR("_select_route"), router::select_route_through_backend);
}
