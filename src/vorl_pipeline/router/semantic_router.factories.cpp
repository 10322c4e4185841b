// SemanticRouter's factories: a router over the native similarity backend, the Aurelio backend, a KNN
// classifier, a route file or an Aurelio preset.
#include "vorl_pipeline/router/semantic_router.parts.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

namespace vorl::router::semantic_routers {

using vorl::errors::value_error;

namespace {

// An embedding invoker as the encoder of the Aurelio backend: wrapped, so that the route layer and
// the preset's index builder call it through the encoder interface rather than directly.
py::object preset_encoder(py::handle encoder, py::handle kwargs) {
    // Anything that is not an embedding invoker, None included, is handed back unchanged.
    if (!vp::isinstance(encoder, module_name("BaseEMInvoker"))) {
        return py::reinterpret_borrow<py::object>(encoder);
    }
    // This cast does not check the type, so `kwargs` must really be a dict.
    py::dict options = py::reinterpret_borrow<py::dict>(kwargs);
    // A caller's threshold of 0.7 becomes the encoder's score threshold as well; without one the
    // module default applies. The key is only read, so it also stays among the arguments for the
    // adapter.
    py::object threshold = options.contains("similarity_threshold") ? py::object(options["similarity_threshold"])
                                                                    : module_name("DEFAULT_SIMILARITY_THRESHOLD");
    return vp::Module::import("vorl_pipeline.router.backend.aurelio.encoders.em_invoker_encoder")
        .attr("EMInvokerEncoder")(py::arg("em_invoker") = encoder, py::arg("score_threshold") = threshold);
}

}  // namespace

// Resolves the strategy first, so an unknown one fails before an adapter is built. Calling `cls`
// rather than a fixed class lets a subclass of SemanticRouter build instances of itself.
py::object native(vp::Args &a) {
    py::object adapter_class = strategy_adapter(schema("BackendType").attr("NATIVE"), a["strategy"], "Native");
    py::object adapter =
        adapter_class(py::arg("em_invoker") = a["em_invoker"], py::arg("route_examples") = a["route_examples"],
                      py::arg("similarity_threshold") = a["similarity_threshold"],
                      py::arg("route_embeddings") = a["route_embeddings"]);
    return a["cls"](adapter, a["default_route"], a["valid_routes"]);
}

py::object aurelio(vp::Args &a) {
    py::object adapter_class = strategy_adapter(schema("BackendType").attr("AURELIO"), a["strategy"], "Aurelio");
    py::dict arguments;
    arguments["encoder"] = a["encoder"];
    arguments["route_examples"] = a["route_examples"];
    arguments["index"] = a["index"];
    arguments["similarity_threshold"] = a["similarity_threshold"];
    // Extra keyword arguments are merged last and go to the adapter's constructor as they are.
    arguments.attr("update")(a["kwargs"]);  // the named parameters are never among them
    // Construction runs inside `with_extra`, as the class lookup does, because building the
    // adapter can itself need the optional library.
    py::object adapter = vorl::extras::with_extra("aurelio", [&] { return adapter_class(**arguments); });
    return a["cls"](adapter, a["default_route"], a["valid_routes"]);
}

// Takes no strategy and consults no mapping: the adapter class is fixed and imported on the call.
// The routes go only to the router; the adapter gets the model path, config and encoder.
py::object knn(py::object cls, py::object default_route, py::object valid_routes, py::object model_path,
               py::object config, py::object encoder) {
    py::object adapter_class =
        vp::Module::import("vorl_pipeline.router.backend.llmrouter.classifier.knn_adapter").attr("LLMRouterKNNAdapter");
    py::object adapter =
        adapter_class(py::arg("model_path") = model_path, py::arg("config") = config, py::arg("encoder") = encoder);
    return cls(adapter, default_route, valid_routes);
}

py::object from_file(py::object cls, py::object backend_type, py::object strategy, py::object file_path,
                     py::object default_route, py::object valid_routes, py::dict kwargs) {
    py::dict mapping = backend_mapping(backend_type);
    py::object adapter_class = adapter_class_for(mapping, strategy);
    // The message gives both values because the backend type picks the mapping and the strategy is
    // then looked up in it.
    if (!adapter_class) {
        vp::raise(value_error(),
                  "Invalid backend_type=" + vp::safe_repr(backend_type) + " or strategy=" + vp::safe_repr(strategy) +
                      ". Available strategies: " + keys_text(mapping) + ". Use one of the available strategies.");
    }
    // Stays outside the try block, so its error is not reworded as a problem with the file.
    if (!is_native(backend_type)) {
        require_aurelio_library();
    }
    py::object adapter;
    // Only loading the adapter is guarded. Errors from the router's constructor below, such as
    // those about the routes, reach the caller as they are.
    try {
        adapter = adapter_class.attr("from_file")(file_path, **kwargs);
    } catch (py::error_already_set &e) {
        py::object error = vp::catch_exception(e);
        // Also matches ModuleNotFoundError, a subclass of ImportError.
        if (vp::isinstance(error, py::handle(PyExc_ImportError))) {
            throw;  // a missing library is reported as itself, naming what to install
        }
        // The original error is chained as the cause, so the traceback still shows what went wrong
        // in the file.
        vp::raise_from(value_error(), "Failed to create adapter from file. Check the file content and retry.", error);
    }
    return cls(adapter, default_route, valid_routes);
}

py::object from_preset(vp::Args &a) {
    py::object backend_type = schema("BackendType");
    py::object aurelio_backend = backend_type.attr("AURELIO");
    // Calling the enum turns the plain value "aurelio" into its member before comparing. A value
    // it does not know raises the enum's own error here; "native" and "llmrouter" are known and
    // get the message below.
    if (!backend_type(a["backend"]).equal(aurelio_backend)) {
        py::list supported;
        supported.append(aurelio_backend);
        vp::raise(value_error(), "Preset initialization is not supported for backend=" + vp::safe_repr(a["backend"]) +
                                     ". Supported backends: " + vp::safe_str(supported) +
                                     ". Use one of the supported backends.");
    }
    // The encoder entry may be replaced further down, so the work is done on a copy of the
    // caller's keyword arguments.
    py::dict kwargs = a["kwargs"].attr("copy")();
    py::object model_id = a["model_id"];
    // An explicit `encoder=None` does not conflict with `model_id`; the invoker built below
    // overwrites it.
    if (!model_id.is_none() && kwargs.contains("encoder") && !kwargs["encoder"].is_none()) {
        vp::raise(value_error(), "Provide either `model_id` or `encoder` via kwargs, not both.");
    }
    // Runs before the adapter module is imported, so a missing library is reported by the check
    // rather than by a failed import.
    require_aurelio_library();
    vp::Module aurelio_module = vp::Module::import("vorl_pipeline.router.backend.aurelio.aurelio_adapter");
    // The modality is converted to its member, so "image" and ModalityType.IMAGE look up the same
    // preset.
    py::tuple preset_keys = py::make_tuple(schema("ModalityType")(a["modality"]), a["preset_name"]);
    py::object routes = kwargs.contains("routes") ? py::object(kwargs["routes"]) : py::object(py::none());
    // Non-empty `routes` from the caller win over the preset table. If there are none and the
    // preset is unknown, `get` gives None and the route arguments stay as passed.
    py::object preset_routes =
        vp::truthy(routes) ? routes : aurelio_module.attr("AURELIO_PRESET_MAPPING").attr("get")(preset_keys);
    py::object valid_routes = a["valid_routes"];
    py::object default_route = a["default_route"];
    if (vp::truthy(preset_routes)) {
        if (valid_routes.is_none()) {
            valid_routes = py::set(preset_routes.attr("keys")());
        }
        if (default_route.is_none()) {
            // Iterating a dict yields its keys in insertion order: for routes "a" then "b" the
            // default is "a" and the valid routes are {"a", "b"}. The truthiness check above
            // ensures there is a first key.
            default_route = py::iter(preset_routes).attr("__next__")();
        }
    }
    // The invoker is stored under `encoder` so that the next step wraps it like one the caller
    // passed. `credentials` and `config` are used only here.
    if (!model_id.is_none()) {
        kwargs["encoder"] = module_name("build_em_invoker")(
            py::arg("model_id") = model_id, py::arg("credentials") = a["credentials"], py::arg("config") = a["config"]);
    }
    // Without an `encoder` key nothing is added, and the adapter's `from_preset` is called without
    // that argument.
    if (kwargs.contains("encoder")) {
        kwargs["encoder"] = preset_encoder(kwargs["encoder"], kwargs);
    }
    py::dict arguments;
    arguments["preset_name"] = a["preset_name"];
    arguments["modality"] = a["modality"];
    // Merged after the encoder was settled, so the adapter receives the wrapped one, along with
    // `routes` if the caller gave them.
    arguments.attr("update")(kwargs);
    py::object adapter = aurelio_module.attr("AurelioSimilarityAdapter").attr("from_preset")(**arguments);
    return a["cls"](adapter, default_route, valid_routes);
}

}  // namespace vorl::router::semantic_routers
