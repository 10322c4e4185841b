// AurelioSimilarityAdapter: routes by embedding similarity through the route layer of the Aurelio
// semantic-router library, built at construction or deferred to `embed_routes`. The library, the
// encoders and the bytes-compatible route are imported only by the operations that use them.
#include "vorl_pipeline/router/backend/aurelio/aurelio_adapter.parts.hpp"

#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/aurelio/aurelio_support.hpp"

#include <set>
#include <string>

namespace vorl::aurelio::adapter {

using vorl::errors::value_error;
using vp::Coro;

namespace {

// Looked up at the call rather than bound as a module attribute, so loading this module does not
// import the encoder's module. The import happens on the first `is_invoker_encoder` or
// `wrap_invoker`, which means even an adapter over a plain dense encoder triggers it in its
// constructor.
py::object em_invoker_encoder() {
    return library("vorl_pipeline.router.backend.aurelio.encoders.em_invoker_encoder", "EMInvokerEncoder");
}

}  // namespace

// The adapter's similarity threshold becomes the encoder's `score_threshold` here and nowhere
// else. An encoder handed in ready-made keeps its own threshold, and `similarity_threshold` is
// then only checked for its range.
py::object wrap_invoker(py::handle invoker, py::handle score_threshold) {
    return em_invoker_encoder()(py::arg("em_invoker") = invoker, py::arg("score_threshold") = score_threshold);
}

// Takes a mapping from route name to utterances, not a list of Routes: the argument goes straight
// to `routes_of_mapping` without the checks of `parse_routes`. The embedding is one blocking
// encoder call; `async_build_index_from_routes` is the awaited counterpart.
py::object build_index_from_routes(py::object routes, py::object encoder) {
    return vorl::aurelio::build_local_index(vorl::aurelio::routes_of_mapping(routes), encoder);
}

// True for the wrapper class only, so a bare BaseEMInvoker must go through `wrap_invoker` before
// this is asked. `init`, `route` and the embedding of a source all choose their path by this test.
bool is_invoker_encoder(py::handle encoder) { return vp::isinstance(encoder, em_invoker_encoder()); }

// A list of Routes comes back as the same object, not a copy, while a mapping yields a new list.
// Either way the caller gets a list holding nothing but library Routes, or a ValueError-style
// refusal.
py::object parse_routes(py::object route_examples, py::object index) {
    // A truthy index wins and `route_examples` is then ignored. With None, as in the call from
    // `embed_routes`, the examples are the source.
    py::object source = vp::truthy(index) ? index.attr("get_routes")() : route_examples;
    if (PyDict_Check(source.ptr())) {
        source = vorl::aurelio::routes_of_mapping(source);
    }
    // Runs on whichever source was taken, after any mapping was converted, so what an index
    // returns from `get_routes` is held to the same rule as the caller's examples. An empty list
    // passes here and is refused later by code that has to build an index from it.
    if (!vorl::aurelio::is_route_list(source)) {
        vp::raise(value_error(), "If provided, the `route_examples` parameter must be either a list of Aurelio Labs "
                                 "Routes or a dictionary mapping from route names to the list of samples for the "
                                 "route. Pass routes in this format and retry.");
    }
    return source;
}

// The new routes carry only names and utterances, so whatever else a route held is dropped.
// Callers therefore convert only when `has_content_utterance` says the routes need it.
py::object convert_to_bytes_compat_routes(py::object routes) { return vorl::aurelio::bytes_compat_routes(routes); }

// One content utterance converts the whole list: with {"a": ["hi"], "b": [b"x"]} both routes
// become BytesCompatRoutes. Routes of plain texts are returned as they are, with all their fields.
py::object layer_routes(py::object routes) {
    return vorl::aurelio::has_content_utterance(routes) ? convert_to_bytes_compat_routes(routes) : routes;
}

Coro async_build_index_from_routes(py::object routes, py::object encoder) {
    // Raises when the routes hold no utterance, so the encoder is never called with an empty list.
    vp::Local flattened = vorl::aurelio::flatten_routes_to_index(routes);
    // Slot 0 holds the utterances in flattened order. They go out in a single call because
    // `filled_local_index` matches embeddings to names and metadata by position, so the encoder
    // must return one embedding per utterance in the same order.
    py::object embedding = encoder.attr("acall")(flattened[py::int_(0)]);
    py::object embeddings = co_await embedding;
    co_return vorl::aurelio::filled_local_index(flattened, embeddings);
}

}  // namespace vorl::aurelio::adapter

namespace {
namespace py = pybind11;
using vorl::errors::value_error;
using vp::Args;
using vp::Coro;
using namespace vorl::aurelio::adapter;  // the members its parts define

// The route layer's constructor takes no other keywords; anything else would fail inside it.
void check_route_layer_keywords(py::handle kwargs) {
    // Only keywords that `__init__` does not declare itself reach this check. A misspelt
    // `embed_on_int=False` lands in `kwargs` and is refused here instead of being silently passed
    // on.
    static const std::set<std::string> accepted = {"llm", "top_k", "aggregation", "init_async_index"};
    for (py::handle key : kwargs) {
        if (!accepted.count(py::str(key).cast<std::string>())) {
            vp::raise(VP_IMPORT("builtins", "TypeError"),
                      "AurelioSimilarityAdapter got an unexpected keyword argument " + vp::safe_repr(key) +
                          ". Further keywords go to the route layer, which takes only llm, top_k, aggregation and "
                          "init_async_index.");
        }
    }
}

// Ends in one of two states: `route_layer` built and ready, or `route_layer` None with the saved
// arguments that `embed_routes` needs. Threshold, examples and keywords are checked before the
// encoder is touched, so a bad argument fails without wrapping an invoker.
py::object init(Args &a) {
    py::object self = a["self"];
    base_adapter().attr("__init__")(self);
    py::object threshold = a["similarity_threshold"];
    // Python floats make the comparisons below Python's own: an int such as 1 is accepted, and a
    // string raises TypeError.
    py::object low = py::float_(0.0), high = py::float_(1.0);
    if (!(low <= threshold && threshold <= high)) {  // as 0.0 <= threshold <= 1.0: NaN fails
        vp::raise(value_error(), "similarity_threshold must be between 0.0 and 1.0, got " + vp::safe_repr(threshold) +
                                     ". Pass a threshold between 0.0 and 1.0 and retry.");
    }
    py::object route_examples = a["route_examples"];
    py::object index = a["index"];
    // Tests truth rather than None, so an empty mapping or list counts as not given:
    // `route_examples={}` without an index is refused.
    if (!vp::truthy(route_examples) && !vp::truthy(index)) {
        vp::raise(value_error(), "At least one of `route_examples` or `index` must be provided. Pass one of them and retry.");
    }
    py::dict kwargs = a["kwargs"];
    check_route_layer_keywords(kwargs);

    py::object encoder = a["encoder"];
    // Must come before `is_invoker_encoder` below, which would answer false for a bare invoker and
    // send it down the synchronous path.
    if (vp::isinstance(encoder, base_em_invoker())) {
        encoder = wrap_invoker(encoder, threshold);
    }
    self.attr(VP_STR("encoder")) = encoder;
    const bool invoker_encoder = is_invoker_encoder(encoder);
    // Deferring makes sense only when there is something to embed and an asynchronous way to do
    // it. A supplied index turns it off even for an invoker encoder.
    const bool should_defer = index.is_none() && invoker_encoder;
    // None leaves the choice to the adapter: an invoker encoder without an index gives
    // should_defer true and embed_now false, and a dense encoder gives false and true. An explicit
    // value overrides this, subject to the two checks that follow.
    const bool embed_now = a["embed_on_init"].is_none() ? !should_defer : vp::truthy(a["embed_on_init"]);
    // Only a warning: construction goes on and embeds at once, as the caller asked.
    if (embed_now && should_defer) {
        self.attr(VP_STR("_logger")).attr("warning")(
            "embed_on_init=True with an EMInvokerEncoder may bind its persistent client to the wrong event loop "
            "(unsafe with a shared/external client, e.g. ClientManager). Pass embed_on_init=False and call `await "
            "embed_routes()` instead.");
    }
    // The deferred build awaits `encoder.acall` directly, with no fallback to a worker thread, so
    // an encoder that only works synchronously cannot be deferred.
    if (!embed_now && index.is_none() && !invoker_encoder) {
        vp::raise(value_error(), "embed_on_init=False is only supported with an EMInvokerEncoder (async `acall`). The "
                                 "provided encoder is synchronous; either omit embed_on_init/pass True, or provide an "
                                 "`index` built ahead of time.");
    }
    // With embed_on_init=False and an index, should_defer is false, so control falls through and
    // the layer is built here over that index.
    if (!embed_now && should_defer) {
        // The examples are stored unparsed, so a malformed table raises from `embed_routes` and
        // not from the constructor. These underscore attributes exist only on a deferred adapter.
        self.attr(VP_STR("_route_examples")) = route_examples;
        self.attr(VP_STR("_auto_sync")) = a["auto_sync"];
        self.attr(VP_STR("_route_layer_kwargs")) = kwargs;
        // Lets concurrent `embed_routes` calls take turns; each looks at `route_layer` again once
        // it holds the lock, so the utterances are embedded once.
        self.attr(VP_STR("_route_layer_lock")) = VP_IMPORT("asyncio", "Lock")();
        // None is the marker for a layer still to be built: `route` raises on it and
        // `embed_routes` builds on it.
        self.attr(VP_STR("route_layer")) = py::none();
        return py::none();
    }
    py::object routes = parse_routes(route_examples, index);
    // Spelled out instead of calling `layer_routes` because the answer also decides whether the
    // index has to be filled here.
    if (vorl::aurelio::has_content_utterance(routes)) {
        routes = convert_to_bytes_compat_routes(routes);
        if (index.is_none()) {
            // The route layer's own filling of a LocalIndex fails on bytes after a text.
            index = vorl::aurelio::build_local_index(routes, encoder);
        }
    }
    // For plain-text routes without an index, `index` is still None at this point and is left to
    // the route layer to provide.
    self.attr(VP_STR("route_layer")) = vorl::aurelio::route_layer(encoder, routes, index, a["auto_sync"], kwargs);
    return py::none();
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.aurelio.aurelio_adapter", false) {
    module.doc() = "The router backend adapter over the route layer of the Aurelio semantic-router library.";
    module.attr("asyncio") = vp::Module::import("asyncio");
    module.attr("logger") = VP_IMPORT("vorl_core.utils", "LoggerManager")().attr("get_logger")(module_name);
    module.attr("check_optional_packages") = VP_IMPORT("vorl_core.utils", "check_optional_packages");
    module.attr("BaseEMInvoker") = base_em_invoker();
    module.attr("BaseAdapter") = base_adapter();
    vp::Module schema = vp::Module::import("vorl_pipeline.router.schema");
    py::object modality = schema.attr("ModalityType");
    module.attr("ModalityType") = modality;
    module.attr("RouteExamples") = schema.attr("RouteExamples");
    module.attr("RouterInput") = schema.attr("RouterInput");
    py::object image_routes =
        vp::Module::import("vorl_pipeline.router.preset.semantic.image_domain_specific").attr("IMAGE_DOMAIN_SPECIFIC_ROUTES");
    module.attr("IMAGE_DOMAIN_SPECIFIC_ROUTES") = image_routes;

    py::dict mapping;
    py::object image = modality.attr("IMAGE");
    py::object domain_specific = py::str("domain_specific");
    // Entries are keyed by the pair of modality and preset name, so one preset name can exist for
    // several modalities.
    mapping[py::make_tuple(image, domain_specific)] = image_routes;
    module.attr("AURELIO_PRESET_MAPPING") = mapping;
    module.attr("DEFAULT_IMAGE_ENCODER_MODEL") = "openai/clip-vit-base-patch32";
    // The type objects belong to the interpreter; borrowing takes a new reference, which the
    // wrapper gives back when it is destroyed.
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    py::object dict_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type));
    py::object list_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyList_Type));
    py::dict annotations;
    py::object key_type = VP_IMPORT("builtins", "tuple")[py::make_tuple(modality, str_type)];
    py::object routes_type = list_type[str_type];
    py::object value_type = dict_type[py::make_tuple(str_type, routes_type)];
    // Subscripting the real types gives dict[tuple[ModalityType, str], dict[str, list[str]]], the
    // annotation a Python module would have recorded.
    annotations["AURELIO_PRESET_MAPPING"] = dict_type[py::make_tuple(key_type, value_type)];
    module.attr("__annotations__") = annotations;

    const std::string qualname = "AurelioSimilarityAdapter.";
    // Made apart from the builder chain because it has to be wrapped in `staticmethod` before it
    // becomes a class attribute; otherwise a call on an instance would pass `self` as `routes`.
    py::object async_builder = vp::make_async_function(
        "_async_build_index_from_routes", qualname + "_async_build_index_from_routes", module_name, "routes, encoder",
        async_build_index_from_routes,
        {.doc = "A LocalIndex of every utterance of the routes, embedded with one `await encoder.acall(...)`."});

    vp::ClassBuilder adapter(module, "AurelioSimilarityAdapter", py::make_tuple(base_adapter()));
    // `init` reads its arguments by the names in the signature text, so renaming a parameter means
    // changing both. The `_` default of `modality` in `from_preset` is filled in by name, since an
    // enum member has no literal form in that text.
    adapter
        .doc("Routes by embedding similarity through the Aurelio library's route layer. With a dense encoder, or "
             "with an index, the route layer is built at construction; with an embedding-model invoker (wrapped "
             "into an EMInvokerEncoder) and no index it is built by `await embed_routes()`, on the loop routing "
             "will use. Further keywords go to the route layer: llm, top_k, aggregation, init_async_index.")
        .annotate("encoder", "Any")
        .annotate("route_layer", "Any")
        .def("__init__",
             "self, encoder, route_examples=None, index=None, auto_sync='local', similarity_threshold=0.5, "
             "embed_on_init=None, **kwargs",
             init)
        .def_async("route", "self, source, **kwargs", route,
                   {.doc = "The name of the route chosen for `source`, or None. Keywords such as `route_filter` go "
                           "to the route layer's call."})
        .def_async("embed_routes", "self", embed_routes,
                   {.doc = "Build a deferred route layer, embedding every utterance in one asynchronous call; does "
                           "nothing once the route layer exists."})
        .def_classmethod(
            "from_file", "cls, file_path, encoder, **kwargs", from_file,
            {.doc = "An adapter over the route layer configured by a JSON ('.json') or YAML ('.yaml') file, with "
                    "that layer's encoder (`encoder` and the keywords are not used). The file is data: its "
                    "encoder_type must be a local encoder (clip or base, fastembed, huggingface or vit) and no "
                    "route may name an llm."})
        .def_classmethod(
            "from_preset",
            vp::Signature("cls, preset_name, modality=_, routes=None, encoder=None, index=None, "
                          "similarity_threshold=0.5, **kwargs")
                .def("modality", modality.attr("IMAGE")),
            from_preset,
            {.doc = "An adapter over a preset route table (or `routes`), with its utterances embedded into a new "
                    "local index unless `index` is given. Without an encoder it falls back, with a deprecation "
                    "warning, to CLIP over DEFAULT_IMAGE_ENCODER_MODEL."})
        .attr("_async_build_index_from_routes", VP_IMPORT("builtins", "staticmethod")(async_builder))
        .def_staticmethod("_flatten_routes", "routes", [](py::object routes) { return vorl::aurelio::flatten_routes(routes); })
        .def_staticmethod("_build_index_from_routes", "routes, encoder", build_index_from_routes)
        .def_staticmethod("_parse_routes", "route_examples, index", parse_routes)
        .def_staticmethod("_convert_to_bytes_compat_routes", "route_examples", convert_to_bytes_compat_routes)
        .def_staticmethod("_is_em_invoker_encoder", "encoder",
                          [](py::object encoder) { return py::bool_(is_invoker_encoder(encoder)); });
    adapter.build();
}
