// SemanticRouter: one router over a semantic backend (native similarity, Aurelio or a KNN classifier),
// built directly, from a route file or from a preset. The Aurelio and classifier backends are
// imported only by the factories that build them.
#include "vorl_pipeline/router/semantic_router.parts.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend_call.hpp"
#include "vorl_pipeline/router/selections.hpp"
#include "vorl_pipeline/router/valid_routes.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"

#include <string>

namespace {
using namespace vorl::router::semantic_routers;
using vorl::errors::value_error;
using vp::Coro;

// The type check comes first, so a wrong backend is rejected before anything is set on the
// instance.
void init(py::object self, py::object backend, py::object default_route, py::object valid_routes) {
    if (!vp::isinstance(backend, VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter"))) {
        vp::raise(value_error(), "`backend` must be a router adapter instance. Pass a valid adapter and retry.");
    }
    // The base initialiser is called explicitly with `self`, as a Python subclass would do. The
    // backend is stored only afterwards, so if the base rejects the routes the instance is left
    // without a `backend` attribute.
    VP_IMPORT("vorl_pipeline.router.router", "BaseRouter").attr("__init__")(self, default_route, valid_routes);
    self.attr(VP_STR("backend")) = backend;
}

// Awaits the adapter's own `embed_routes` and drops its result, so callers get None whichever
// backend is in use. An exception from the adapter passes through the await.
Coro embed_routes(py::object self) {
    py::object embedding = self.attr(VP_STR("backend")).attr("embed_routes")();
    co_await embedding;
    co_return py::none();
}

// Whether a native similarity backend can score `route`: it has examples or vectors for it.
bool scores_route(py::handle backend, py::handle route) {
    // Either source is enough: a route given only as ready-made vectors has no examples yet can be
    // scored. The vectors are looked at only when the examples lack the route.
    return py::object(backend.attr(VP_STR("route_examples"))).contains(route) ||
           py::object(backend.attr(VP_STR("_route_embeddings"))).contains(route);
}

// The backend's routing call for `route_filter`, or a null object when only the default route can be
// chosen. A native similarity backend refuses a filter name it cannot score; a default route without
// examples or vectors is one, and it is the answer anyway when no other route wins, so it is left out
// of the filter the backend scores.
py::object backend_routing(py::handle self, py::handle source, py::object route_filter) {
    py::object backend = self.attr(VP_STR("backend"));
    // A None or empty filter, and a filter meant for another kind of adapter, skip this block and
    // reach the backend unchanged.
    if (vp::truthy(route_filter) && vp::isinstance(backend, module_name("NativeSimilarityAdapter"))) {
        py::object default_route = self.attr(VP_STR("default_route"));
        // Both conditions are needed: a default route that can be scored stays in the filter and
        // competes with the rest. With default "other" lacking examples and vectors, the filter
        // {"billing", "other"} becomes {"billing"}, while {"other"} alone leaves nothing to score.
        if (route_filter.contains(default_route) && !scores_route(backend, default_route)) {
            // Removing the name from `route_filter` itself would change the set the caller still
            // holds.
            py::object others = py::reinterpret_steal<py::object>(PySet_New(route_filter.ptr()));  // a copy
            // PySet_New returns null with a Python error set, for instance when the filter cannot
            // be iterated, and that error is rethrown here.
            if (!others) {
                throw py::error_already_set();
            }
            others.attr("discard")(default_route);
            // Nothing is left to score, so the null object tells `select_route` to answer with the
            // default route without calling the backend.
            if (!vp::truthy(others)) {
                return {};
            }
            route_filter = others;
        }
    }
    // The call is started here but not awaited; `select_route` awaits what it returns. The filter
    // passed on is either the caller's own object or the reduced copy.
    return vorl::router::call_with_route_filter(backend, VP_STR("route"), source, route_filter);
}

// Runs both as the Python method `_select_route` and, through the registration at the end of the
// module, directly in the frame of `BaseRouter.route`. A change here therefore affects both paths.
Coro select_route(py::object self, py::object source, py::object route_filter) {
    py::object routing = backend_routing(self, source, route_filter);
    // Tests for the null object from `backend_routing`, which is distinct from a Python None.
    if (!routing) {
        co_return py::object(self.attr(VP_STR("default_route")));
    }
    py::object route = co_await routing;
    // A falsy answer such as None or an empty string means that no route won, and the default
    // route takes its place. Exceptions are not caught, so a failing backend is not turned into
    // the default route.
    co_return vp::truthy(route) ? route : py::object(self.attr(VP_STR("default_route")));
}

}  // namespace

VP_MODULE(kModule, false) {
    module.doc() = "The semantic router: routing by meaning through a native, Aurelio or KNN backend.";
    // The factories and backend helpers fetch several of these names through `module_name` at call
    // time, so removing or renaming an attribute breaks them when they run, not when the module
    // loads.
    module.attr("check_optional_packages") = VP_IMPORT("vorl_core.utils.imports", "check_optional_packages");
    module.attr("build_em_invoker") = VP_IMPORT("vorl_inference.em_invoker", "build_em_invoker");
    module.attr("BaseEMInvoker") = VP_IMPORT("vorl_inference.em_invoker.em_invoker", "BaseEMInvoker");
    module.attr("ModelId") = VP_IMPORT("vorl_inference.schema", "ModelId");
    module.attr("PipelineValueError") = value_error();
    // Loaded together with the module because the native strategy mapping and the filter handling
    // in `backend_routing` both read it from here.
    module.attr("NativeSimilarityAdapter") =
        vp::Module::import("vorl_pipeline.router.backend.native").attr("NativeSimilarityAdapter");
    module.attr("BaseAdapter") = VP_IMPORT("vorl_pipeline.router.backend.base_adapter", "BaseAdapter");
    module.attr("BaseRouter") = VP_IMPORT("vorl_pipeline.router.router", "BaseRouter");
    for (const char *name : {"BackendType", "ModalityType", "RouteExamples", "RouterInput", "SemanticRouterStrategy"}) {
        module.attr(name) = schema(name);
    }
    // Read by the preset factory when an embedding invoker is wrapped and no
    // `similarity_threshold` was passed. The signatures of `aurelio` and `native` spell out 0.5
    // themselves, so a new default has to be changed there too.
    module.attr("DEFAULT_SIMILARITY_THRESHOLD") = py::float_(0.5);
    // These three functions expose the mappings to Python. The C++ factories call the underlying
    // functions directly, so replacing one of these attributes does not change which adapter a
    // factory picks.
    vp::def(module, "_get_native_strategy_mapping", "", native_mapping,
            {.doc = "The adapter class of each semantic strategy of the native backend."});
    vp::def(module, "_get_aurelio_strategy_mapping", "", aurelio_mapping,
            {.doc = "The adapter class of each semantic strategy of the Aurelio backend."});
    vp::def(module, "_get_backend_mapping", "backend_type",
            [](py::handle backend_type) { return backend_mapping(backend_type); },
            {.doc = "The strategy mapping of a backend type: the native one for BackendType.NATIVE, else Aurelio's."});

    // Serves as the default `strategy` of `from_preset`, `aurelio` and `native`.
    py::object similarity = similarity_strategy();
    vp::ClassBuilder router(module, "SemanticRouter",
                            py::make_tuple(VP_IMPORT("vorl_pipeline.router.router", "BaseRouter")));
    // The signature strings name the enum defaults as text, and the chained `.def` calls supply
    // the actual members. Bodies taking `vp::Args` look arguments up by name, so a renamed
    // parameter must be renamed in the body too; the others take them as C++ parameters, whose
    // order must follow the signature.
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
        .def_classmethod(
            "from_preset",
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
        .def_classmethod(
            "from_file",
            vorl::router::router_signature("cls, backend_type, strategy, file_path, default_route, "
                                           "valid_routes, **kwargs")
                .annotate("file_path", vp::TypeNames{{"PathLike", VP_IMPORT("os", "PathLike")}}("str | PathLike[str]"))
                .returns(py::str("SemanticRouter")),
            from_file,
            {.doc = "A router whose adapter loads itself from a route file; the keyword arguments go to "
                    "the adapter (`em_invoker` for the native backend, `encoder` for Aurelio)."})
        .def_classmethod(
            "aurelio",
            vorl::router::router_signature("cls, default_route, valid_routes, encoder, "
                                           "strategy=SemanticRouterStrategy.SIMILARITY, similarity_threshold=0.5, "
                                           "route_examples=None, index=None, **kwargs")
                .def("strategy", similarity)
                .annotate("similarity_threshold", vp::TypeNames{}("float"))
                .returns(py::str("SemanticRouter")),
            aurelio, {.doc = "A router over the Aurelio semantic-router backend."})
        .def_classmethod(
            "native",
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
                         knn, {.doc = "A router over a trained KNN routing model."})
        .def_async("_select_route", "self, source, route_filter=None", select_route);
    // Must come after the whole chain and before the next line, which reads the finished class
    // back from the module.
    router.build();
    // Registers the same function that was bound as `_select_route`, keyed by class and method
    // name, so `BaseRouter.route` can run it natively with the same result.
    vorl::router::native_selections().add(module.attr("SemanticRouter"), VP_STR("_select_route"), select_route);
}
