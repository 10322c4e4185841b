// AurelioSemanticRouter (deprecated): routes by embedding similarity through the route layer of the
// semantic_router library, over routes given directly, read from a route index, a route file or a preset.
#include "vorl_pipeline/router/backend/aurelio/aurelio_support.hpp"
#include "vorl_pipeline/router/backend/aurelio/route_layer_file.hpp"
#include "vorl_pipeline/router/backend/native/adapter_support.hpp"

#include <string>

namespace {
namespace py = pybind11;
using vp::Coro;

// Chooses a route for an input by having the route layer compare its embedding with those of
// example utterances. Construction runs the base constructor, checks the routes in
// `_parse_routes`, converts them if they hold content items, and builds the layer. `from_file`
// loads a finished layer instead, and `from_preset` turns a configuration into a normal
// constructor call. The paths meet in `self.route_layer`, which `_select_route` reads to encode
// the source and then pick a route. Helpers such as `asyncify` and the error class are looked up
// on the module at call time, so the module attributes must exist first.
constexpr const char *kModule = "vorl_pipeline.router.aurelio_semantic_router.aurelio_semantic_router";

// A name the module imported when it loaded, read when used (so it can be replaced on the module).
py::object module_name(const char *name) { return vp::Module::import(kModule).attr(name); }

// The library class is asked for inside a function, so the import belongs to the call and not to
// the loading of this module.
const py::object &route_layer_class() { return VP_IMPORT("semantic_router.routers", "SemanticRouter"); }

// The function never returns, so callers go on after it without an else branch.
[[noreturn]] void refuse(const std::string &message) { vp::raise(module_name("PipelineValueError"), message); }

void init(py::object self, py::object default_route, py::object valid_routes, py::object encoder, py::object routes,
          py::object index, py::object auto_sync, py::dict kwargs) {
    // The base constructor comes first because `_parse_routes` reads `self.valid_routes`.
    module_name("BaseRouter").attr("__init__")(self, default_route, valid_routes);
    // The call goes through the Python object, so a subclass that overrides `_parse_routes` is
    // respected.
    py::object parsed = self.attr("_parse_routes")(routes, index);
    // Routes without content utterances, and an empty list, reach the route layer as they are. The
    // conversion keeps only names and utterances, so running it for every list would drop the
    // other route settings.
    if (py::len(parsed) && vorl::aurelio::has_content_utterance(parsed)) {
        parsed = self.attr("_convert_to_bytes_compat_routes")(parsed);
        // An index given by the caller is passed on even when it is empty; one is built here only
        // when the argument is None.
        if (index.is_none()) {
            // The route layer's own filling of a LocalIndex fails on content items after a text.
            index = vorl::aurelio::build_local_index(parsed, encoder);
        }
    }
    // The layer is built last because it needs the final routes and index. Keywords the
    // constructor does not name itself are handed over in `kwargs`.
    self.attr("route_layer") = vorl::aurelio::route_layer(encoder, parsed, index, auto_sync, kwargs);
}

// Settles where the routes come from, brings them to one list form, and then checks their names.
// Each failed check raises, so a list that is returned holds only names found in `valid_routes`.
py::object parse_routes(py::object self, py::object routes, py::object index) {
    vp::Module::import("semantic_router");  // a missing library fails before anything is checked
    // Python truth decides here, so an index whose length is zero counts as absent. With an empty
    // index and `routes` of {"a": ["hi"]}, the mapping is used; with an empty index and no routes,
    // the call is refused.
    const bool usable_index = !index.is_none() && vp::truthy(index);
    // An empty list or mapping is falsy as well, so it is refused like None unless the index can
    // supply routes.
    if (!vp::truthy(routes) && !usable_index) {
        refuse("At least one of `routes` or `index` must be provided. Pass one of them and retry.");
    }
    // The index wins over the argument: routes passed alongside a usable index are replaced, not
    // merged.
    if (usable_index) {
        routes = index.attr("get_routes")();
    }
    // Dictionaries and their subclasses are turned into a route list first, so the checks below
    // see a single shape. Other mapping types are not converted and go straight to the list check.
    if (PyDict_Check(routes.ptr())) {
        routes = vorl::aurelio::routes_of_mapping(routes);
    }
    if (!vorl::aurelio::is_route_list(routes)) {
        refuse("If provided, the `routes` parameter must be either a list of Aurelio Labs Routes or a dictionary "
               "mapping from route names to the list of samples for the route. Pass routes in this format and retry.");
    }
    // A set collapses repeated names, so a name used by several routes is reported once.
    py::set names;
    for (py::handle route : routes) {
        names.add(route.attr("name"));
    }
    // The difference works one way only. Routes named a, b and b against valid routes a and c
    // leave b, which is refused, while the unused c is no error.
    py::object invalid = names.attr("difference")(self.attr("valid_routes"));
    if (py::len(invalid)) {
        refuse("Invalid routes found: " + py::str(invalid).cast<std::string>() +
               ". Use only routes that are defined in the router.");
    }
    return routes;
}

py::object convert_to_bytes_compat_routes(py::object self, py::object routes) {
    return vorl::aurelio::bytes_compat_routes(routes);
}

// The encoder is called with a batch, so the single source is wrapped in a list.
py::list one_item_list(py::handle item) {
    py::list items;
    items.append(item);
    return items;
}

// Works in two awaited steps: the encoder turns the source into a vector, then the route layer
// picks a route for that vector. Both use the `asyncify` found on the module at the time of the
// call.
Coro select_route(py::object self, py::object source, py::object route_filter) {
    // None or an empty filter is passed on unchanged; anything else becomes a set, whatever
    // iterable the caller used.
    if (vp::truthy(route_filter)) {
        route_filter = VP_IMPORT("builtins", "set")(route_filter);
    }
    vp::Local layer = self.attr("route_layer");
    vp::Local batch = one_item_list(source);
    vp::Local vector =
        co_await vorl::aurelio::acall_or_in_thread(layer.attr("encoder"), batch, module_name("asyncify"));
    // The layer receives the vector and no text. The vector is the encoder's result for the batch
    // of one, passed on without unwrapping.
    py::object choosing =
        module_name("asyncify")(layer)(py::arg("vector") = vector, py::arg("route_filter") = route_filter);
    py::object choice = co_await choosing;
    // A missing choice shows up as a None or empty name, and both lead to the default route.
    py::object name = choice.attr("name");
    co_return vp::truthy(name) ? name : py::object(self.attr("default_route"));
}

// Creates the object without running the constructor of the class, which would ask for an encoder
// and routes that here come from the file. A subclass must not count on its own `__init__` having
// run on such a router.
py::object from_file(py::object cls, py::object default_route, py::object valid_routes, py::object file_path) {
    py::object layer_class = route_layer_class();
    py::object router = cls.attr("__new__")(cls);
    // `__new__` alone leaves the base state unset, so the base constructor is called by hand.
    module_name("BaseRouter").attr("__init__")(router, default_route, valid_routes);
    // The file is data: one loader with the adapter's, which refuses llm entries and remote encoders.
    py::object layer = vorl::aurelio::load_route_layer_file(file_path);
    router.attr("route_layer") = layer;
    return router;
}

// Merges the preset's configuration with the caller's keywords and calls the class, so the usual
// constructor checks apply to presets too.
py::object from_preset(py::object cls, py::object modality, py::object preset_name, py::object preset_kwargs,
                       py::dict kwargs) {
    // None becomes an empty dictionary, because the options are unpacked as keywords below.
    py::dict preset_options = vp::truthy(preset_kwargs) ? py::dict(preset_kwargs) : py::dict();
    py::object config = module_name("get_preset")("aurelio", modality, preset_name, **preset_options);
    // Checked before the conversion to a dictionary, which would also accept a list of pairs such
    // as [("a", 1)].
    if (!vp::isinstance(config, VP_IMPORT("collections.abc", "Mapping"))) {
        vp::raise(PyExc_TypeError, "The preset gave " + vp::safe_repr(py::type::handle_of(config)) +
                                       " instead of a mapping of constructor arguments.");
    }
    const std::string callee = py::str(cls.attr("__name__")).cast<std::string>();
    return cls(**vorl::router::with_keywords(py::dict(config), kwargs, callee));
}

// `function`, marked deprecated since 0.5 for removal in 0.6 by the core library's decorator.
py::object deprecated(py::object function, const char *details) {
    // The decorator takes its settings in a first call and gives back the function that does the
    // marking.
    py::object mark = module_name("deprecated")(py::arg("deprecated_in") = "0.5", py::arg("removed_in") = "0.6",
                                                py::arg("details") = details);
    return mark(function);
}

}  // namespace

VP_MODULE("vorl_pipeline.router.aurelio_semantic_router.aurelio_semantic_router", false) {
    module.doc() = "The deprecated semantic router over the route layer of AurelioLabs' semantic_router library.";
    vp::Module core_utils = vp::Module::import("vorl_core.utils");
    module.attr("asyncify") = core_utils.attr("asyncify");
    // Needed before the class is put together, because the `deprecated` helper reads this
    // attribute while the members below are being listed.
    module.attr("deprecated") = core_utils.attr("deprecated");
    module.attr("PipelineValueError") = vp::Module::import("vorl_pipeline.exceptions").attr("PipelineValueError");
    module.attr("get_preset") = vp::Module::import("vorl_pipeline.router.preset.preset_loader").attr("get_preset");
    module.attr("BaseRouter") = vp::Module::import("vorl_pipeline.router.router").attr("BaseRouter");
    vp::Module schema = vp::Module::import("vorl_pipeline.router.schema");
    module.attr("RouteExamples") = schema.attr("RouteExamples");
    module.attr("RouterInput") = schema.attr("RouterInput");

    const std::string name = "AurelioSemanticRouter";
    // Gives the qualified name of a method, for example "AurelioSemanticRouter.from_file".
    auto member = [&](const char *method) { return name + "." + method; };
    vp::ClassBuilder router(module, name, py::make_tuple(module.attr("BaseRouter")));
    // The deprecated members are added with `attr` because they are wrapped first. For the two
    // factories the mark goes around the classmethod object, so the decorator receives that and
    // not a plain function.
    router
        .doc("Deprecated router that chooses the route whose example utterances are most similar to the input, "
             "through the route layer of the semantic_router library.\n\n"
             "The routes come from `index` when it holds any, otherwise from `routes` (a list of Route objects or "
             "a mapping from route name to its examples); every route name must be one of `valid_routes`. Routes "
             "with byte-string examples are carried as BytesCompatRoute. Further keywords go to the route layer. "
             "Use SemanticRouter.aurelio() from vorl_pipeline.router.semantic_router instead.")
        .attr("__init__",
              deprecated(vp::make_function("__init__", member("__init__"), kModule,
                                           "self, default_route, valid_routes, encoder, routes=None, index=None, "
                                           "auto_sync='local', **kwargs",
                                           init),
                         "Use SemanticRouter.aurelio() from vorl_pipeline.router.semantic_router instead."))
        .attr("from_preset",
              deprecated(VP_IMPORT("builtins", "classmethod")(vp::make_function(
                             "from_preset", member("from_preset"), kModule,
                             "cls, modality, preset_name, preset_kwargs=None, **kwargs", from_preset,
                             {.doc = "A router of the class it is called on, built from the preset's configuration "
                                     "(`preset_kwargs` go to the preset) and the further keywords, which may add "
                                     "to the configuration but not repeat its keys."})),
                         "Use SemanticRouter.from_preset(backend_type=BackendType.AURELIO) from "
                         "vorl_pipeline.router.semantic_router instead."))
        .attr("from_file",
              deprecated(VP_IMPORT("builtins", "classmethod")(vp::make_function(
                             "from_file", member("from_file"), kModule, "cls, default_route, valid_routes, file_path",
                             from_file,
                             {.doc = "A router of the class it is called on over the route layer (encoder and routes "
                                     "included) configured by a '.json' or '.yaml' file. The file is data: its "
                                     "encoder_type must be a local encoder (clip or base, fastembed, huggingface "
                                     "or vit) and no route may name an llm."})),
                         "Use SemanticRouter.from_file(backend_type=BackendType.AURELIO) from "
                         "vorl_pipeline.router.semantic_router instead."))
        .annotate("route_layer", "Any")
        .def_async("_select_route", "self, source, route_filter=None", select_route,
                   {.doc = "The route layer's choice for the source, or the default route when it chooses none."})
        .def("_parse_routes", "self, routes, index", parse_routes,
             {.doc = "The routes as a list of Route objects: the index's when it holds any, checked against the "
                     "valid routes."})
        .def("_convert_to_bytes_compat_routes", "self, routes", convert_to_bytes_compat_routes,
             {.doc = "A new list with one BytesCompatRoute per route, keeping only names and utterances."});
    // Comes last, once all members have been given to the builder.
    router.build();
}
