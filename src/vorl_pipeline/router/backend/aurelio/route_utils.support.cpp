// What the modules of the Aurelio backend share, declared in aurelio_support.hpp: the model configuration
// for native methods, the encoder class set-up and embedding call, and the route layer's construction.
#include "vorl_pipeline/router/backend/aurelio/aurelio_support.hpp"

namespace vorl::aurelio {

// Calls the base class's `__init__` unbound, with `self` passed by hand. Looking it up on the
// object would find the subclass's own constructor and run that one again.
void init_dense_encoder(py::handle self, py::dict fields) { dense_encoder().attr("__init__")(self, **fields); }

// Pydantic rejects a class attribute that has no annotation unless its type is ignored. Listing
// the native function type here lets models carry native methods.
py::object native_model_config() {
    py::dict config;
    config["ignored_types"] = py::make_tuple(py::handle(reinterpret_cast<PyObject *>(vp::function_type())));
    return VP_IMPORT("pydantic", "ConfigDict")(**config);
}

// Returns the builder before the class is built, so the caller can still add its methods and must
// then build it.
vp::ClassBuilder wrapping_encoder_class(vp::Module module, const char *name) {
    module.attr("PrivateAttr") = vp::Module::import("pydantic").attr("PrivateAttr");
    py::object base = vp::Module::import("semantic_router.encoders.base").attr("DenseEncoder");
    module.attr("DenseEncoder") = base;
    vp::ClassBuilder encoder(module, name, py::make_tuple(base));
    encoder.attr("model_config", native_model_config());
    return encoder;
}

// Packs the two common fields and passes them to the overload that takes a dict.
void init_dense_encoder(py::handle self, py::handle name, py::handle score_threshold) {
    py::dict fields;
    fields["name"] = name;
    fields["score_threshold"] = score_threshold;
    init_dense_encoder(self, fields);
}

vp::Coro acall_or_in_thread(py::object encoder, py::object docs, py::object asyncify) {
    // Both the call and the await are inside the try, because NotImplementedError may be raised by
    // either: at once by a plain method, or on awaiting by an async one.
    try {
        py::object embedding = encoder.attr("acall")(docs);
        py::object vectors = co_await embedding;
        co_return vectors;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_NotImplementedError)) {
            throw;
        }
    }
    // The fallback sits after the handler because C++ does not allow `co_await` inside a catch
    // block. Other errors were rethrown above and never reach it.
    py::object blocking = asyncify(encoder)(docs);
    py::object vectors = co_await blocking;
    co_return vectors;
}

py::object route_layer(py::handle encoder, py::handle routes, py::handle index, py::handle auto_sync,
                       py::handle kwargs) {
    // The class is looked up only if its module is already loaded. If it is not, no index can be
    // an instance of it, and the import is saved.
    const py::object outside =
        vp::class_if_loaded("vorl_pipeline.router.backend.aurelio.index.aurelio_index", "BaseAurelioIndex");
    const bool retrieval_only = outside && vp::isinstance(index, outside);
    py::object layer =
        vp::Module::import("semantic_router.routers")
            .attr("SemanticRouter")(py::arg("encoder") = encoder, py::arg("routes") = routes, py::arg("index") = index,
                                    py::arg("auto_sync") = retrieval_only ? py::none() : auto_sync,
                                    **py::reinterpret_borrow<py::dict>(kwargs));
    // For these indexes the constructor saw None as `auto_sync`; the caller's value is set only
    // now, once the layer exists.
    if (retrieval_only) {
        layer.attr("auto_sync") = auto_sync;
    }
    return layer;
}

}  // namespace vorl::aurelio
