// EmbeddedLocalIndex: the library's local index, filled by embedding route utterances in concurrent batches.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/router/backend/aurelio/index/index_support.hpp"
#include "vorl_pipeline/utils/optional_extras.hpp"

#include <string>

namespace {
namespace py = pybind11;
using vp::Coro;

const char *const kModule = "vorl_pipeline.router.backend.aurelio.index.embedded_local_index";

using vorl::errors::runtime_error;

// Returns the shared helper's coroutine as its own, so the fallback for encoders without an
// `acall` is kept in one place, `acall_or_in_thread`.
Coro embed(py::object encoder, py::object docs) {
    return vorl::aurelio::acall_or_in_thread(std::move(encoder), std::move(docs),
                                             VP_IMPORT("vorl_core.concurrency", "asyncify"));
}

// The names, in first-seen order, of the routes none of whose utterances survived.
std::string lost_routes(const py::object &route_names, const py::object &surviving_names) {
    // `kept` holds the names that still have a vector and `reported` those already listed, because
    // `route_names` repeats a name for each utterance. With names a, a, b, c, c and only a
    // surviving, the result lists b and c once each.
    py::set kept(surviving_names);
    py::set reported;
    std::string names;
    for (py::handle name : route_names) {
        if (kept.contains(name) || reported.contains(name)) {
            continue;
        }
        reported.add(name);
        names += (names.empty() ? "" : ", ") + vp::safe_repr(name);
    }
    return names;
}

// The embedding function of one batch: the class's `_embed` with the encoder.
py::object embed_function(py::handle cls, py::handle encoder) {
    // The captures own references to the class and the encoder, so both stay alive for as long as
    // the batching code holds this function.
    return vp::make_function("embed_batch", "EmbeddedLocalIndex.from_routes.<locals>.embed_batch", kModule, "batch",
                             vp::Captures{py::reinterpret_borrow<py::object>(cls), py::reinterpret_borrow<py::object>(encoder)},
                             [](py::handle owner, py::handle bound_encoder, py::handle batch) -> py::object {
                                 // `_embed` is looked up on the class when a batch runs, so a
                                 // subclass that replaces it changes how its batches are embedded.
                                 return owner.attr("_embed")(bound_encoder, batch);
                             });
}

// Embeds all texts first, drops the rows without a vector, and creates the index only after both
// failure checks have passed, so a failed build never yields a half-filled index.
Coro from_routes(py::object cls, py::object routes, py::object encoder, py::object batch_config, py::object allow_partial) {
    vp::Local flattened = vorl::aurelio::flatten_routes_to_index(routes);
    vp::Local utterance_texts = flattened[py::int_(0)];
    vp::Local route_names = flattened[py::int_(1)];
    vp::Local metadata_list = flattened[py::int_(2)];
    // The result is matched to the texts by position, so it has to hold one entry per text, with
    // None where the text got no vector.
    py::object embedding = cls.attr("_embed_in_batches")(utterance_texts, embed_function(cls, encoder), batch_config);
    py::object embeddings = co_await embedding;

    py::list names;
    py::list utterances;
    py::list metadata;
    py::list vectors;
    // The strict zip raises when the four sequences differ in length. A plain zip would stop at
    // the shortest and drop the remaining utterances without a word.
    py::object rows = VP_IMPORT("builtins", "zip")(route_names, utterance_texts, metadata_list, embeddings,
                                                   py::arg("strict") = true);
    for (py::handle row : rows) {
        py::tuple fields = py::reinterpret_borrow<py::tuple>(row);
        // With five texts in batches of two and the second batch failed, entries 2 and 3 are None
        // and rows 0, 1 and 4 are kept. The four appends below happen together, which keeps the
        // lists aligned.
        if (fields[3].is_none()) {
            continue;
        }
        names.append(fields[0]);
        utterances.append(fields[1]);
        metadata.append(fields[2]);
        vectors.append(fields[3]);
    }
    // `allow_partial` does not lift this check: without a single vector there is nothing to add
    // and no `vectors[0]` to take the dimensions from.
    if (vectors.empty()) {
        vp::raise(runtime_error(), "Failed to encode any utterance \u2014 cannot build the router index. Check the "
                                   "embedding invoker and retry.");
    }
    // A route that lost only some of its utterances is not in this list, since its name still
    // occurs among the surviving names.
    const std::string lost = lost_routes(route_names, names);
    if (!lost.empty() && !vp::truthy(allow_partial)) {
        vp::raise(runtime_error(), "Every utterance of route(s) " + lost + " failed to embed, so the index would leave "
                                   "them out. Check the embedding invoker and retry, or pass allow_partial=True to "
                                   "build the index without them.");
    }
    // Calling `cls` and not a fixed class makes a subclass's `from_routes` return an instance of
    // that subclass.
    py::object index = cls();
    index.attr("add")(py::arg("embeddings") = vectors, py::arg("routes") = names, py::arg("utterances") = utterances,
                      py::arg("metadata_list") = metadata);
    // The width is taken from the first vector, so vectors of 512 numbers give 512. The empty
    // check above guarantees that this vector exists.
    index.attr("dimensions") = py::len(vectors[0]);
    co_return index;
}

void define_index(vp::Module module) {
    // Placed before the first `semantic_router` import, so a missing package meets this check
    // first.
    vorl::extras::require("semantic_router", "aurelio");
    py::object local_index = vp::Module::import("semantic_router.index").attr("LocalIndex");
    module.attr("LocalIndex") = local_index;
    // The library's index comes first among the bases, so where both define the same attribute,
    // its version is found before the mixin's.
    vp::ClassBuilder index(module, "EmbeddedLocalIndex",
                           py::make_tuple(local_index, VP_IMPORT(
                                                          "vorl_pipeline.router.backend._mixin.batch_embedding_mixin",
                                                          "BatchEmbeddingMixin")));
    // `_embed` is wrapped as a static method because its first parameter is the encoder; called on
    // an index object, a plain function would receive that object in its place. The default
    // `batch_config` is the mixin's object, fetched when the class is defined.
    index
        .doc("A library LocalIndex that fills itself: `from_routes` embeds every route utterance in concurrent "
             "batches and returns the index with its rows and `dimensions` set.")
        .attr("model_config", vorl::aurelio::native_model_config())
        .def_async_classmethod(
            "from_routes",
            vp::Signature("cls, routes, encoder, batch_config=_, allow_partial=False")
                .def("batch_config", VP_IMPORT("vorl_pipeline.router.backend._mixin.batch_embedding_mixin",
                                               "DEFAULT_BATCH_EMBED_CONFIG")),
            from_routes,
            {.doc = "A new index holding every utterance of `routes` whose batch embedded. Utterances of failed "
                    "batches are left out, with the mixin's warning; a route that loses all of them fails the build "
                    "unless `allow_partial` is true, and so does losing every utterance."})
        .attr("_embed", VP_IMPORT("builtins", "staticmethod")(vp::make_async_function(
                            "_embed", "EmbeddedLocalIndex._embed", kModule, "encoder, docs", embed,
                            {.doc = "The encoder's vectors for `docs`: its `acall`, or its blocking call in a "
                                    "worker thread when `acall` is not implemented."})));
    index.build();
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend.aurelio.index.embedded_local_index", false) {
    module.doc() = "A local route index filled by embedding route utterances in concurrent batches.";
    module.attr("asyncify") = VP_IMPORT("vorl_core.concurrency", "asyncify");
    module.attr("check_optional_packages") = VP_IMPORT("vorl_core.utils.imports", "check_optional_packages");
    module.attr("PipelineRuntimeError") = runtime_error();
    module.attr("PipelineValueError") = vorl::errors::value_error();
    vp::Module mixin = vp::Module::import("vorl_pipeline.router.backend._mixin.batch_embedding_mixin");
    for (const char *name : {"DEFAULT_BATCH_EMBED_CONFIG", "BatchEmbedConfig", "BatchEmbeddingMixin"}) {
        module.attr(name) = mixin.attr(name);
    }
    // Importing `route_utils` does not need the optional library, which that module imports only
    // inside the functions that use it.
    module.attr("flatten_routes") = vp::Module::import("vorl_pipeline.router.backend.aurelio.route_utils").attr("flatten_routes");
    vorl::aurelio::index::define_guarded(module, "EmbeddedLocalIndex", define_index);
}
