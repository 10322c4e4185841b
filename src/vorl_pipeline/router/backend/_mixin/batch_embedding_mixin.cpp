// BatchEmbeddingMixin: embeds many items in concurrent batches; an item whose preparation fails and a
// batch whose embedding call fails become None entries instead of ending the run.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

#include <string>
#include <vector>

namespace {
namespace py = pybind11;
using vp::Coro;

const char *const kModule = "vorl_pipeline.router.backend._mixin.batch_embedding_mixin";
constexpr long kDefaultBatchSize = 10;

const py::object &logger() { return VP_IMPORT(kModule, "logger"); }
const py::object &mixin() { return VP_IMPORT(kModule, "BatchEmbeddingMixin"); }
const py::object &parallel_gather() { return VP_IMPORT("vorl_core.concurrency", "parallel_gather"); }

std::string batch_label(py::handle batch_num, py::handle total_batches) {
    return vp::safe_str(batch_num) + "/" + vp::safe_str(total_batches);
}

py::list nones(size_t count) {
    py::list result;
    for (size_t i = 0; i < count; ++i) {
        result.append(py::none());
    }
    return result;
}

bool is_async_callable(py::handle fn) {
    const py::object &iscoroutinefunction = VP_IMPORT("inspect", "iscoroutinefunction");
    if (vp::truthy(iscoroutinefunction(fn))) {
        return true;
    }
    py::object call = py::getattr(py::type::of(fn), "__call__", py::none());
    return !call.is_none() && vp::truthy(iscoroutinefunction(call));
}

// One `_embed_batch` coroutine per batch of `contents`, in order, for the gathering of one run.
py::tuple batch_coroutines(py::handle contents, py::handle embed_fn, py::handle config) {
    const size_t count = py::len(contents);
    const size_t batch_size = config.attr("batch_size").cast<size_t>();
    py::object configured_kwargs = config.attr("prepare_kwargs");
    py::dict prepare_kwargs = PyDict_Check(configured_kwargs.ptr()) && vp::truthy(configured_kwargs)
                                  ? py::reinterpret_borrow<py::dict>(configured_kwargs)
                                  : py::dict();
    py::object max_concurrency = config.attr("max_concurrency");
    // One semaphore per run bounds every preparation call of every batch.
    py::object semaphore = vp::truthy(max_concurrency) ? VP_IMPORT("asyncio", "Semaphore")(max_concurrency)
                                                       : py::none();
    py::int_ total_batches((count + batch_size - 1) / batch_size);
    py::list coroutines;
    for (size_t start = 0; start < count; start += batch_size) {
        py::object batch = contents[py::slice(static_cast<py::ssize_t>(start),
                                              static_cast<py::ssize_t>(start + batch_size), 1)];
        coroutines.append(mixin().attr("_embed_batch")(batch, embed_fn, config.attr("prepare_fn"), semaphore,
                                                       prepare_kwargs, py::int_(start / batch_size + 1),
                                                       total_batches));
    }
    return py::tuple(coroutines);
}

Coro embed_in_batches(py::object contents, py::object embed_fn, py::object config) {
    if (py::len(contents) == 0) {
        co_return py::list();
    }
    py::object gathering = parallel_gather()(*batch_coroutines(contents, embed_fn, config),
                                             py::arg("max_concurrency") = config.attr("max_concurrency"));
    py::object per_batch = co_await gathering;
    py::list merged;
    for (py::handle batch_result : per_batch) {
        for (py::handle entry : batch_result) {
            merged.append(entry);
        }
    }
    co_return merged;
}

// The prepared values that are not None, in order; their positions in the batch go to `indices`.
py::list survivors(py::handle prepared, std::vector<size_t> &indices) {
    py::list inputs;
    for (size_t i = 0; i < py::len(prepared); ++i) {
        py::object value = prepared[py::int_(i)];
        if (!value.is_none()) {
            indices.push_back(i);
            inputs.append(value);
        }
    }
    return inputs;
}

Coro embed_batch(vp::Args a) {
    py::object preparing = mixin().attr("_prepare_batch")(a["batch"], a["prepare_fn"], a["prepare_semaphore"],
                                                          a["prepare_kwargs"]);
    vp::Local prepared = co_await preparing;
    const std::string label = batch_label(a["batch_num"], a["total_batches"]);
    std::vector<size_t> survivor_indices;
    vp::Local inputs = survivors(prepared, survivor_indices);
    vp::Local result = nones(py::len(a["batch"]));
    if (survivor_indices.empty()) {
        logger().attr("info")("Processed batch " + label);
        co_return result;
    }
    vp::Local embeddings;
    try {
        py::object embedding = a["embed_fn"](inputs);
        embeddings = co_await embedding;
    } catch (py::error_already_set &e) {
        py::object error = vp::catch_exception(e);
        if (vp::isinstance(error, PyExc_NotImplementedError)) {
            throw;
        }
        logger().attr("warning")("Batch " + label + " failed to embed, skipping: " +
                                 vorl::redaction::redacted_text(error));
        co_return result;
    }
    const size_t produced = py::len(embeddings);
    if (produced != survivor_indices.size()) {
        vp::raise(vorl::errors::value_error(),
                  "embed_fn produced " + std::to_string(produced) + " value(s) for " +
                      std::to_string(survivor_indices.size()) + " prepared item(s) in this batch; the two must have the same length. Make the embedding "
                      "invoker return one embedding per input and retry.");
    }
    for (size_t k = 0; k < survivor_indices.size(); ++k) {
        result[py::int_(survivor_indices[k])] = embeddings[py::int_(k)];
    }
    logger().attr("info")("Processed batch " + label);
    co_return result;
}

// One `_safe_prepare` coroutine per item of `batch`, in order.
py::tuple item_coroutines(py::handle batch, py::handle prepare_fn, py::handle prepare_semaphore,
                          py::handle prepare_kwargs) {
    py::object prepare = is_async_callable(prepare_fn) ? py::reinterpret_borrow<py::object>(prepare_fn)
                                                       : VP_IMPORT("vorl_core.concurrency", "asyncify")(prepare_fn);
    py::list coroutines;
    for (py::handle item : batch) {
        coroutines.append(mixin().attr("_safe_prepare")(prepare, item, prepare_semaphore, prepare_kwargs));
    }
    return py::tuple(coroutines);
}

Coro prepare_batch(py::object batch, py::object prepare_fn, py::object prepare_semaphore, py::object prepare_kwargs) {
    if (prepare_fn.is_none()) {
        co_return py::list(batch);
    }
    py::object gathering =
        parallel_gather()(*item_coroutines(batch, prepare_fn, prepare_semaphore, prepare_kwargs));
    py::object prepared = co_await gathering;
    co_return prepared;
}

// The prepared value of one item, a returned awaitable awaited too.
Coro run_prepare(py::object prepare, py::object item, py::object prepare_kwargs) {
    py::object call = prepare(item, **py::reinterpret_borrow<py::dict>(prepare_kwargs));
    py::object value = co_await call;
    if (vp::truthy(VP_IMPORT("inspect", "isawaitable")(value))) {
        py::object awaited = co_await value;
        co_return awaited;
    }
    co_return value;
}

Coro safe_prepare(py::object prepare, py::object item, py::object prepare_semaphore, py::object prepare_kwargs) {
    try {
        if (prepare_semaphore.is_none()) {
            co_return co_await run_prepare(prepare, item, prepare_kwargs);
        }
        Coro preparing = vp::async_with(prepare_semaphore,
                                        [&](py::object) { return run_prepare(prepare, item, prepare_kwargs); });
        co_return co_await std::move(preparing);
    } catch (py::error_already_set &e) {
        py::object error = vp::catch_exception(e);
        logger().attr("warning")("Failed to prepare item " + vorl::redaction::redact_secrets(vp::safe_repr(item)) +
                                 ", skipping: " + vorl::redaction::redacted_text(error));
    }
    co_return py::none();
}

// A static coroutine member of the mixin class.
py::object static_coroutine(vp::Module module, const char *name, vp::Signature signature, auto impl, const char *doc) {
    return VP_IMPORT("builtins", "staticmethod")(vp::make_async_function(
        name, std::string("BatchEmbeddingMixin.") + name, kModule, std::move(signature), std::move(impl), {.doc = doc}));
}

}  // namespace

VP_MODULE("vorl_pipeline.router.backend._mixin.batch_embedding_mixin", false) {
    module.doc() = "Embedding many items in concurrent batches, with failed items and batches left as None.";
    py::object field = VP_IMPORT("pydantic", "Field");
    py::object config_dict = VP_IMPORT("pydantic", "ConfigDict");
    py::object any = VP_IMPORT("typing", "Any");
    py::handle int_type = reinterpret_cast<PyObject *>(&PyLong_Type);
    py::handle str_type = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    py::object str_dict = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type))
                              .attr("__class_getitem__")(py::make_tuple(str_type, any));

    module.attr("DEFAULT_BATCH_SIZE") = py::int_(kDefaultBatchSize);
    module.attr("logger") = VP_IMPORT("vorl_core.utils", "LoggerManager")().attr("get_logger")(kModule);

    py::dict model_config;
    model_config["frozen"] = true;
    model_config["arbitrary_types_allowed"] = true;
    vp::ClassBuilder config(module, "BatchEmbedConfig", py::make_tuple(VP_IMPORT("pydantic", "BaseModel")));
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
    module.attr("DEFAULT_BATCH_EMBED_CONFIG") = config_class();

    vp::def(module, "_is_async_callable", "fn", [](py::handle fn) { return is_async_callable(fn); },
            {.doc = "Whether calling `fn` is asynchronous: a coroutine function, or an object whose class declares "
                    "an asynchronous __call__."});

    vp::ClassBuilder batch_mixin(module, "BatchEmbeddingMixin");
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
