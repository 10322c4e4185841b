// SemanticRouter: one router over a semantic backend (native similarity, Aurelio or a KNN classifier),
// built directly, from a route file or from a preset. The Aurelio and classifier backends are
// imported only by the factories that build them.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend_call.hpp"
#include "vorl_pipeline/router/selections.hpp"
#include "vorl_pipeline/router/valid_routes.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

#include <string>

namespace {
namespace py = pybind11;
using vp::Coro;

const char *const kModule = "vorl_pipeline.router.semantic_router";

using vorl::errors::value_error;
py::object schema(const char *name) { return VP_MODULE_OBJ("vorl_pipeline.router.schema").attr(name); }
const py::object &similarity_strategy() { return VP_CACHED(schema("SemanticRouterStrategy").attr("SIMILARITY")); }

// A name the module imported when it loaded, read when used (so it can be replaced on the module).
py::object module_name(const char *name) { return vp::Module::import(kModule).attr(name); }

py::dict native_mapping() {
    py::dict mapping;
    mapping[similarity_strategy()] = module_name("NativeSimilarityAdapter");
    return mapping;
}

py::dict aurelio_mapping() {
    py::dict mapping;
    mapping[similarity_strategy()] = vorl::extras::with_extra("aurelio", [] {
        return vp::Module::import("vorl_pipeline.router.backend").attr("AurelioSimilarityAdapter");
    });
    return mapping;
}

// The module's check that the Aurelio library is installed (read when used, so it can be replaced).
void require_aurelio_library() {
    vorl::extras::with_extra("aurelio", [] {
        py::list extras;
        extras.append("aurelio");
        module_name("check_optional_packages")("semantic_router", py::arg("extras") = extras);
    });
}

bool is_native(py::handle backend_type) { return backend_type.equal(py::object(schema("BackendType").attr("NATIVE"))); }

py::dict backend_mapping(py::handle backend_type) { return is_native(backend_type) ? native_mapping() : aurelio_mapping(); }

// The adapter class of `strategy`, or a null object when the mapping does not offer it (an
// unhashable strategy is offered by none).
py::object adapter_class_for(py::dict mapping, py::handle strategy) {
    PyObject *found = nullptr;
    if (PyDict_GetItemRef(mapping.ptr(), strategy.ptr(), &found) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(found);
}

std::string keys_text(py::dict mapping) { return vp::safe_str(py::list(mapping.attr("keys")())); }

py::object strategy_adapter(py::handle backend_type, py::handle strategy, const char *backend_name) {
    py::dict mapping = backend_mapping(backend_type);
    py::object adapter_class = adapter_class_for(mapping, strategy);
    if (!adapter_class) {
        vp::raise(value_error(), "Invalid strategy=" + vp::safe_repr(strategy) + " for " + backend_name +
                                     " backend. Available: " + keys_text(mapping) +
                                     ". Use one of the available strategies.");
    }
    return adapter_class;
}

void init(py::object self, py::object backend, py::object default_route, py::object valid_routes) {
    if (!vp::isinstance(backend, VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter"))) {
        vp::raise(value_error(), "`backend` must be a router adapter instance. Pass a valid adapter and retry.");
    }
    VP_IMPORT("vorl_pipeline.router.router", "BaseRouter").attr("__init__")(self, default_route, valid_routes);
    self.attr(VP_STR("backend")) = backend;
}

Coro embed_routes(py::object self) {
    py::object embedding = self.attr(VP_STR("backend")).attr("embed_routes")();
    co_await embedding;
    co_return py::none();
}

// Whether a native similarity backend can score `route`: it has examples or vectors for it.
bool scores_route(py::handle backend, py::handle route) {
    return py::object(backend.attr(VP_STR("route_examples"))).contains(route) ||
           py::object(backend.attr(VP_STR("_route_embeddings"))).contains(route);
}

// The backend's routing call for `route_filter`, or a null object when only the default route can be
// chosen. A native similarity backend refuses a filter name it cannot score; a default route without
// examples or vectors is one, and it is the answer anyway when no other route wins, so it is left out
// of the filter the backend scores.
py::object backend_routing(py::handle self, py::handle source, py::object route_filter) {
    py::object backend = self.attr(VP_STR("backend"));
    if (vp::truthy(route_filter) && vp::isinstance(backend, module_name("NativeSimilarityAdapter"))) {
        py::object default_route = self.attr(VP_STR("default_route"));
        if (route_filter.contains(default_route) && !scores_route(backend, default_route)) {
            py::object others = py::reinterpret_steal<py::object>(PySet_New(route_filter.ptr()));  // a copy
            if (!others) {
                throw py::error_already_set();
            }
            others.attr("discard")(default_route);
            if (!vp::truthy(others)) {
                return {};
            }
            route_filter = others;
        }
    }
    return vorl::router::call_with_route_filter(backend, VP_STR("route"), source, route_filter);
}

Coro select_route(py::object self, py::object source, py::object route_filter) {
    py::object routing = backend_routing(self, source, route_filter);
    if (!routing) {
        co_return py::object(self.attr(VP_STR("default_route")));
    }
    py::object route = co_await routing;
    co_return vp::truthy(route) ? route : py::object(self.attr(VP_STR("default_route")));
}

py::object native(vp::Args &a) {
    py::object adapter_class = strategy_adapter(schema("BackendType").attr("NATIVE"), a["strategy"], "Native");
    py::object adapter = adapter_class(py::arg("em_invoker") = a["em_invoker"],
                                       py::arg("route_examples") = a["route_examples"],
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
    arguments.attr("update")(a["kwargs"]);  // the named parameters are never among them
    py::object adapter = vorl::extras::with_extra("aurelio", [&] { return adapter_class(**arguments); });
    return a["cls"](adapter, a["default_route"], a["valid_routes"]);
}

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
    if (!adapter_class) {
        vp::raise(value_error(), "Invalid backend_type=" + vp::safe_repr(backend_type) + " or strategy=" +
                                     vp::safe_repr(strategy) + ". Available strategies: " + keys_text(mapping) +
                                     ". Use one of the available strategies.");
    }
    if (!is_native(backend_type)) {
        require_aurelio_library();
    }
    py::object adapter;
    try {
        adapter = adapter_class.attr("from_file")(file_path, **kwargs);
    } catch (py::error_already_set &e) {
        py::object error = vp::catch_exception(e);
        if (vp::isinstance(error, py::handle(PyExc_ImportError))) {
            throw;  // a missing library is reported as itself, naming what to install
        }
        vp::raise_from(value_error(), "Failed to create adapter from file. Check the file content and retry.", error);
    }
    return cls(adapter, default_route, valid_routes);
}

// An embedding invoker as the encoder of the Aurelio backend: wrapped, so that the route layer and
// the preset's index builder call it through the encoder interface rather than directly.
py::object preset_encoder(py::handle encoder, py::handle kwargs) {
    if (!vp::isinstance(encoder, module_name("BaseEMInvoker"))) {
        return py::reinterpret_borrow<py::object>(encoder);
    }
    py::dict options = py::reinterpret_borrow<py::dict>(kwargs);
    py::object threshold = options.contains("similarity_threshold") ? py::object(options["similarity_threshold"])
                                                                    : module_name("DEFAULT_SIMILARITY_THRESHOLD");
    return vp::Module::import("vorl_pipeline.router.backend.aurelio.encoders.em_invoker_encoder")
        .attr("EMInvokerEncoder")(py::arg("em_invoker") = encoder, py::arg("score_threshold") = threshold);
}

py::object from_preset(vp::Args &a) {
    py::object backend_type = schema("BackendType");
    py::object aurelio_backend = backend_type.attr("AURELIO");
    if (!backend_type(a["backend"]).equal(aurelio_backend)) {
        py::list supported;
        supported.append(aurelio_backend);
        vp::raise(value_error(), "Preset initialization is not supported for backend=" + vp::safe_repr(a["backend"]) +
                                     ". Supported backends: " + vp::safe_str(supported) +
                                     ". Use one of the supported backends.");
    }
    py::dict kwargs = a["kwargs"].attr("copy")();
    py::object model_id = a["model_id"];
    if (!model_id.is_none() && kwargs.contains("encoder") && !kwargs["encoder"].is_none()) {
        vp::raise(value_error(), "Provide either `model_id` or `encoder` via kwargs, not both.");
    }
    require_aurelio_library();
    vp::Module aurelio_module = vp::Module::import("vorl_pipeline.router.backend.aurelio.aurelio_adapter");
    py::tuple preset_keys = py::make_tuple(schema("ModalityType")(a["modality"]), a["preset_name"]);
    py::object routes = kwargs.contains("routes") ? py::object(kwargs["routes"]) : py::object(py::none());
    py::object preset_routes =
        vp::truthy(routes) ? routes : aurelio_module.attr("AURELIO_PRESET_MAPPING").attr("get")(preset_keys);
    py::object valid_routes = a["valid_routes"];
    py::object default_route = a["default_route"];
    if (vp::truthy(preset_routes)) {
        if (valid_routes.is_none()) {
            valid_routes = py::set(preset_routes.attr("keys")());
        }
        if (default_route.is_none()) {
            default_route = py::iter(preset_routes).attr("__next__")();
        }
    }
    if (!model_id.is_none()) {
        kwargs["encoder"] = module_name("build_em_invoker")(py::arg("model_id") = model_id,
                                                           py::arg("credentials") = a["credentials"],
                                                           py::arg("config") = a["config"]);
    }
    if (kwargs.contains("encoder")) {
        kwargs["encoder"] = preset_encoder(kwargs["encoder"], kwargs);
    }
    py::dict arguments;
    arguments["preset_name"] = a["preset_name"];
    arguments["modality"] = a["modality"];
    arguments.attr("update")(kwargs);
    py::object adapter = aurelio_module.attr("AurelioSimilarityAdapter").attr("from_preset")(**arguments);
    return a["cls"](adapter, default_route, valid_routes);
}

}  // namespace

VP_MODULE(kModule, false) {
    module.doc() = "The semantic router: routing by meaning through a native, Aurelio or KNN backend.";
    module.attr("check_optional_packages") = VP_IMPORT("vorl_core.utils.imports", "check_optional_packages");
    module.attr("build_em_invoker") = VP_IMPORT("vorl_inference.em_invoker", "build_em_invoker");
    module.attr("BaseEMInvoker") = VP_IMPORT("vorl_inference.em_invoker.em_invoker", "BaseEMInvoker");
    module.attr("ModelId") = VP_IMPORT("vorl_inference.schema", "ModelId");
    module.attr("PipelineValueError") = value_error();
    module.attr("NativeSimilarityAdapter") =
        vp::Module::import("vorl_pipeline.router.backend.native").attr("NativeSimilarityAdapter");
    module.attr("BaseAdapter") = VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter");
    module.attr("BaseRouter") = VP_IMPORT("vorl_pipeline.router.router", "BaseRouter");
    for (const char *name : {"BackendType", "ModalityType", "RouteExamples", "RouterInput", "SemanticRouterStrategy"}) {
        module.attr(name) = schema(name);
    }
    module.attr("DEFAULT_SIMILARITY_THRESHOLD") = py::float_(0.5);
    vp::def(module, "_get_native_strategy_mapping", "", native_mapping,
            {.doc = "The adapter class of each semantic strategy of the native backend."});
    vp::def(module, "_get_aurelio_strategy_mapping", "", aurelio_mapping,
            {.doc = "The adapter class of each semantic strategy of the Aurelio backend."});
    vp::def(module, "_get_backend_mapping", "backend_type", [](py::handle backend_type) {
        return backend_mapping(backend_type);
    }, {.doc = "The strategy mapping of a backend type: the native one for BackendType.NATIVE, else Aurelio's."});

    py::object similarity = similarity_strategy();
    vp::ClassBuilder router(module, "SemanticRouter", py::make_tuple(VP_IMPORT("vorl_pipeline.router.router", "BaseRouter")));
    router
        .doc("Routes by meaning through one semantic backend adapter, falling back to `default_route` when the "
             "backend finds no route.\n\n"
             "Build it with `native` (embedding similarity computed here), `aurelio` (the Aurelio semantic-router "
             "library), `knn` (a trained KNN classifier), `from_file` or `from_preset`, or hand any `BaseAdapter` "
             "to the constructor. Backend errors reach the caller.")
        .annotate("backend", VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter"))
        .def("__init__",
             vorl::router::router_signature("self, backend, default_route, valid_routes")
                 .annotate("backend", VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter")),
             init)
        .def_async("embed_routes", "self", embed_routes,
                   {.doc = "Prepare the backend's routes ahead of routing (embeds the examples of a native backend, "
                           "builds a deferred Aurelio route layer); harmless to repeat."})
        .def_classmethod("from_preset",
                         vorl::router::router_signature("cls, backend, preset_name, modality=ModalityType.IMAGE, "
                                       "strategy=SemanticRouterStrategy.SIMILARITY, default_route=None, "
                                       "valid_routes=None, model_id=None, credentials=None, config=None, **kwargs")
                             .def("modality", schema("ModalityType").attr("IMAGE"))
                             .def("strategy", similarity)
                             .annotate("preset_name", vp::TypeNames{}("str"))
                             .returns(py::str("SemanticRouter")),
                         from_preset,
                         {.doc = "A router over an Aurelio preset; valid and default routes default to the preset's "
                                 "routes (the first is the default). With `model_id`, the encoder is an embedding "
                                 "invoker built from it."})
        .def_classmethod("from_file",
                         vorl::router::router_signature("cls, backend_type, strategy, file_path, default_route, "
                                                        "valid_routes, **kwargs")
                             .annotate("file_path", vp::TypeNames{{"PathLike", VP_IMPORT("os", "PathLike")}}(
                                 "str | PathLike[str]"))
                             .returns(py::str("SemanticRouter")),
                         from_file,
                         {.doc = "A router whose adapter loads itself from a route file; the keyword arguments go to "
                                 "the adapter (`em_invoker` for the native backend, `encoder` for Aurelio)."})
        .def_classmethod("aurelio",
                         vorl::router::router_signature("cls, default_route, valid_routes, encoder, "
                                       "strategy=SemanticRouterStrategy.SIMILARITY, similarity_threshold=0.5, "
                                       "route_examples=None, index=None, **kwargs")
                             .def("strategy", similarity)
                             .annotate("similarity_threshold", vp::TypeNames{}("float"))
                             .returns(py::str("SemanticRouter")),
                         aurelio, {.doc = "A router over the Aurelio semantic-router backend."})
        .def_classmethod("native",
                         vorl::router::router_signature("cls, default_route, valid_routes, em_invoker, "
                                       "strategy=SemanticRouterStrategy.SIMILARITY, similarity_threshold=0.5, "
                                       "route_examples=None, route_embeddings=None")
                             .def("strategy", similarity)
                             .annotate("similarity_threshold", vp::TypeNames{}("float"))
                             .returns(py::str("SemanticRouter")),
                         native, {.doc = "A router over the native similarity backend and an embedding invoker."})
        .def_classmethod("knn",
                         vorl::router::router_signature("cls, default_route, valid_routes, model_path, config, "
                                                        "encoder=None")
                             .returns(py::str("SemanticRouter")),
                         knn,
                         {.doc = "A router over a trained KNN routing model."})
        .def_async("_select_route", "self, source, route_filter=None", select_route);
    router.build();
    vorl::router::native_selections().add(module.attr("SemanticRouter"), VP_STR("_select_route"), select_route);
}
