// What the modules of the Aurelio backend share: the library's base classes, the model configuration
// that lets its pydantic models carry native methods, the encoder class set-up and embedding call, the
// route layer's construction, and route flattening (defined in route_utils.cpp and route_utils.support.cpp).
#pragma once

#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"

namespace vorl::aurelio {
namespace py = pybind11;

inline const py::object &dense_encoder() { return VP_IMPORT("semantic_router.encoders.base", "DenseEncoder"); }

// model_config of a library model subclass whose methods are native functions.
py::object native_model_config();

// The class builder of an encoder over the library's dense encoder that keeps the object it wraps in a
// private attribute: the module binds pydantic's PrivateAttr and DenseEncoder, and the class carries the
// native model configuration.
vp::ClassBuilder wrapping_encoder_class(vp::Module module, const char *name);

// Runs the dense encoder base's constructor (pydantic field validation) with these fields.
void init_dense_encoder(py::handle self, py::dict fields);

// The same for an encoder whose fields are only the base's `name` and `score_threshold`.
void init_dense_encoder(py::handle self, py::handle name, py::handle score_threshold);

// The encoder's own asynchronous call on `docs`, or `asyncify(encoder)(docs)` (its blocking call in a
// worker thread) when it has none: the dense encoder base's `acall` raises NotImplementedError.
vp::Coro acall_or_in_thread(py::object encoder, py::object docs, py::object asyncify);

// The library's route layer over `routes` and `index`, with the further keywords `kwargs` (a dict). An
// outside index (a BaseAurelioIndex) is used for retrieval only: its layer is built without
// synchronising, so the layer never writes into the store (what it would write are the examples the
// store lacks, embedded as they stand), and takes the caller's mode afterwards.
py::object route_layer(py::handle encoder, py::handle routes, py::handle index, py::handle auto_sync,
                       py::handle kwargs);

// The utterances of `routes` with their route names and metadata, aligned by position.
py::tuple flatten_routes(py::handle routes);

// flatten_routes(routes), refused with PipelineValueError when there is no utterance to build an index of.
inline py::tuple flatten_routes_to_index(py::handle routes) {
    py::tuple flattened = flatten_routes(routes);
    if (py::len(flattened[0]) == 0) {
        vp::raise(errors::value_error(), "At least one route with at least one utterance is required to build the index. Add "
                                 "at least one utterance to a route and retry.");
    }
    return flattened;
}

// A LocalIndex of flattened routes (flatten_routes) and their embeddings, with its dimension set so that
// a route layer over it embeds nothing; utterances that are not all texts are stored as objects.
py::object filled_local_index(py::handle flattened, py::handle embeddings);
// A LocalIndex of every utterance of the routes, embedded with one blocking encoder call.
py::object build_local_index(py::handle routes, py::handle encoder);

// A new list of library Routes, one per entry of a mapping from route name to its utterances.
py::list routes_of_mapping(py::handle examples);
// Whether `routes` is a list whose every item is a library Route.
bool is_route_list(py::handle routes);
// Whether some route has an utterance that is not a JSON scalar (bytes, an attachment, a tuple of content
// items): the route layer hashes its routes as JSON, so such routes go to it as BytesCompatRoutes.
bool has_content_utterance(py::handle routes);
// A new list with one BytesCompatRoute per route, keeping only names and utterances.
py::list bytes_compat_routes(py::handle routes);

}  // namespace vorl::aurelio
