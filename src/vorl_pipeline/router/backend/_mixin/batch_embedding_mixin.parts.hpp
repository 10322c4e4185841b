// Private to the module vorl_pipeline.router.backend._mixin.batch_embedding_mixin: what its parts
// (batch_embedding_mixin.<concern>.cpp) share. batch_embedding_mixin.cpp builds the module's classes; its parts
// hold the run cut into batches and each batch's embedding (`batches`) and the items' preparation
// (`preparation`).
#pragma once

#include "native/bridge.hpp"

namespace vorl::router::batch_embedding {
namespace py = pybind11;

inline constexpr const char *kModule = "vorl_pipeline.router.backend._mixin.batch_embedding_mixin";

inline const py::object &logger() { return VP_IMPORT(kModule, "logger"); }
inline const py::object &mixin() { return VP_IMPORT(kModule, "BatchEmbeddingMixin"); }
inline const py::object &parallel_gather() { return VP_IMPORT("vorl_core.concurrency", "parallel_gather"); }

// Whether calling `fn` is asynchronous (batch_embedding_mixin.cpp).
bool is_async_callable(py::handle fn);

// ---- the mixin's static coroutines ------------------------------------------------------------------------

// batch_embedding_mixin.batches.cpp
vp::Coro embed_in_batches(py::object contents, py::object embed_fn, py::object config);
vp::Coro embed_batch(vp::Args a);

// batch_embedding_mixin.preparation.cpp
vp::Coro prepare_batch(py::object batch, py::object prepare_fn, py::object prepare_semaphore,
                       py::object prepare_kwargs);
vp::Coro safe_prepare(py::object prepare, py::object item, py::object prepare_semaphore, py::object prepare_kwargs);

}  // namespace vorl::router::batch_embedding
