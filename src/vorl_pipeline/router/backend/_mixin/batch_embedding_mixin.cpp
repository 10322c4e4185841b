// BatchEmbeddingMixin: embeds many items in concurrent batches; an item whose preparation fails and a
// batch whose embedding call fails become None entries instead of ending the run.
#include "vorl_pipeline/router/backend/_mixin/batch_embedding_mixin.parts.hpp"

#include "native/bridge.hpp"

#include <string>
#include <utility>

namespace py = pybind11;

// Builds the Python side of batch embedding: a settings model, a default instance of it, and a
// mixin whose static coroutines run the C++ implementations. Order matters in the module body,
// since the settings class must be built before its default instance, which then becomes the
// default argument of `_embed_in_batches`. The coroutines reach the logger and one another through
// the module's attributes, so those names have to stay in place. The check for asynchronous
// callables is exposed to Python and also decides how the preparation step calls its function.
bool vorl::router::batch_embedding::is_async_callable(py::handle fn) {
    const py::object &iscoroutinefunction = VP_IMPORT("inspect", "iscoroutinefunction");
    if (vp::truthy(iscoroutinefunction(fn))) {
        return true;
    }
    // An object with an asynchronous `__call__` is not itself a coroutine function, so the method
    // is checked too, on the class, where Python looks it up for a call. A plain function that
    // merely returns an awaitable gives false here; `run_prepare` awaits that returned value
    // separately.
    py::object call = py::getattr(py::type::of(fn), "__call__", py::none());
    return !call.is_none() && vp::truthy(iscoroutinefunction(call));
}

namespace {
using namespace vorl::router::batch_embedding;  // the members its parts define

// Feeds both the exported DEFAULT_BATCH_SIZE and the default of the `batch_size` field, which
// keeps the two equal.
constexpr long kDefaultBatchSize = 10;

// A static coroutine member of the mixin class.
py::object static_coroutine(vp::Module module, const char *name, vp::Signature signature, auto impl, const char *doc) {
    std::string qualname = "BatchEmbeddingMixin.";
    qualname += name;
    // The staticmethod wrapper keeps Python from passing the instance as the first argument; the
    // implementations take no `self`, so calls through an instance and through the class look the
    // same.
    return VP_IMPORT("builtins", "staticmethod")(
        vp::make_async_function(name, qualname, kModule, std::move(signature), std::move(impl), {.doc = doc}));
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend._mixin.batch_embedding_mixin", false) {
    module.doc() = "Embedding many items in concurrent batches, with failed items and batches left as None.";
    py::object field = VP_IMPORT("pydantic", "Field");
    py::object config_dict = VP_IMPORT("pydantic", "ConfigDict");
    py::object any = VP_IMPORT("typing", "Any");
    py::handle int_type = reinterpret_cast<PyObject *>(&PyLong_Type);
    py::handle str_type = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    // Builds `dict[str, Any]` for the `prepare_kwargs` annotation; the keys must be strings
    // because they become keyword argument names.
    py::object str_dict = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type))
                              .attr("__class_getitem__")(py::make_tuple(str_type, any));

    module.attr("DEFAULT_BATCH_SIZE") = py::int_(kDefaultBatchSize);
    // `logger()` in the parts header looks this attribute up by name.
    module.attr("logger") = VP_IMPORT("vorl_core.utils", "LoggerManager")().attr("get_logger")(kModule);

    py::dict model_config;
    // One default instance serves all calls that pass no config, so its fields must not be
    // reassignable.
    model_config["frozen"] = true;
    model_config["arbitrary_types_allowed"] = true;
    vp::ClassBuilder config(module, "BatchEmbedConfig", py::make_tuple(VP_IMPORT("pydantic", "BaseModel")));
    // `max_concurrency` is None for no bound, or at least 1. The lower bound matters because
    // `batch_coroutines` tests the value for truth and would take 0 as no bound.
    config
        .doc("Settings of one batch-embedding run: items per embedding call, an optional preparation function "
             "(None drops an item) with its extra keyword arguments, and an optional bound on the batches and "
             "the preparation calls in flight.")
        .attr("model_config", config_dict(**model_config))
        .annotate("batch_size", py::reinterpret_borrow<py::object>(int_type))
        .attr("batch_size", field(py::arg("default") = kDefaultBatchSize, py::arg("ge") = 1))
        .annotate("prepare_fn", vp::type_union({VP_IMPORT("collections.abc", "Callable"), py::none()}))
        .attr("prepare_fn", py::none())
        .annotate("max_concurrency", vp::type_union({int_type, py::none()}))
        .attr("max_concurrency", field(py::arg("default") = py::none(), py::arg("ge") = 1))
        .annotate("prepare_kwargs", vp::type_union({str_dict, py::none()}))
        .attr("prepare_kwargs", py::none());
    py::object config_class = config.build();
    // All defaults: batches of 10, no preparation and no concurrency bound.
    module.attr("DEFAULT_BATCH_EMBED_CONFIG") = config_class();

    vp::def(module, "_is_async_callable", "fn", [](py::handle fn) { return is_async_callable(fn); },
            {.doc = "Whether calling `fn` is asynchronous: a coroutine function, or an object whose class declares "
                    "an asynchronous __call__."});

    vp::ClassBuilder batch_mixin(module, "BatchEmbeddingMixin");
    // `embed_batch` reads its arguments by name, so the names in its signature string must match
    // the keys it asks for. `_embed_in_batches` and `_prepare_batch` in turn call `_embed_batch`
    // and `_safe_prepare` by position, so a change of parameter order has to be made on both
    // sides.
    batch_mixin
        .doc("Batch embedding for route indexes: `_embed_in_batches` cuts items into batches, prepares and embeds "
             "them concurrently, and returns one embedding or None per item, in input order.")
        .attr("_embed_in_batches",
              static_coroutine(module, "_embed_in_batches",
                               vp::Signature("contents, embed_fn, config=DEFAULT_BATCH_EMBED_CONFIG")
                                   .def("config", module.attr("DEFAULT_BATCH_EMBED_CONFIG")),
                               embed_in_batches,
                               "One embedding or None per item of `contents`, in order, embedded by `embed_fn` "
                               "in batches of `config.batch_size`."))
        .attr("_embed_batch",
              static_coroutine(module, "_embed_batch",
                               "batch, embed_fn, prepare_fn, prepare_semaphore, prepare_kwargs, batch_num, "
                               "total_batches",
                               embed_batch,
                               "Prepares one batch and embeds its surviving items in one `embed_fn` call; a failed "
                               "call leaves the whole batch None."))
        .attr("_prepare_batch",
              static_coroutine(module, "_prepare_batch", "batch, prepare_fn, prepare_semaphore, prepare_kwargs",
                               prepare_batch,
                               "Every item of a batch prepared concurrently (unchanged without `prepare_fn`)."))
        .attr("_safe_prepare",
              static_coroutine(module, "_safe_prepare", "prepare, item, prepare_semaphore, prepare_kwargs",
                               safe_prepare, "The prepared item, or None when the preparation raised."));
    batch_mixin.build();
}
