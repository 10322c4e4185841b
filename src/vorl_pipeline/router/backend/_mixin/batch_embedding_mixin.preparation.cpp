// The items of a batch prepared concurrently, a failed preparation leaving its item None.
#include "vorl_pipeline/router/backend/_mixin/batch_embedding_mixin.parts.hpp"

#include "native/bridge.hpp"
#include "vorl_pipeline/utils/redaction.hpp"

#include <utility>

namespace vorl::router::batch_embedding {

using vp::Coro;

namespace {

// One `_safe_prepare` coroutine per item of `batch`, in order.
py::tuple item_coroutines(py::handle batch, py::handle prepare_fn, py::handle prepare_semaphore,
                          py::handle prepare_kwargs) {
    // `run_prepare` always awaits the call, so a synchronous function is wrapped by `asyncify`
    // first. The choice is made once per batch, and all its items share the resulting callable.
    py::object prepare = is_async_callable(prepare_fn) ? py::reinterpret_borrow<py::object>(prepare_fn)
                                                       : VP_IMPORT("vorl_core.concurrency", "asyncify")(prepare_fn);
    py::list coroutines;
    for (py::handle item : batch) {
        coroutines.append(mixin().attr("_safe_prepare")(prepare, item, prepare_semaphore, prepare_kwargs));
    }
    return py::tuple(coroutines);
}

// The prepared value of one item, a returned awaitable awaited too.
Coro run_prepare(py::object prepare, py::object item, py::object prepare_kwargs) {
    py::object call = prepare(item, **py::reinterpret_borrow<py::dict>(prepare_kwargs));
    py::object value = co_await call;
    // A synchronous function may itself return an awaitable, such as a lambda that calls a
    // coroutine function. The first await then yields only that awaitable, and without a second
    // one it would be passed on as the prepared value.
    if (vp::truthy(VP_IMPORT("inspect", "isawaitable")(value))) {
        py::object awaited = co_await value;
        co_return awaited;
    }
    co_return value;
}

}  // namespace

Coro prepare_batch(py::object batch, py::object prepare_fn, py::object prepare_semaphore, py::object prepare_kwargs) {
    // Items pass through as they are, but one that is already None is still left out of the
    // embedding call by `survivors`.
    if (prepare_fn.is_none()) {
        co_return py::list(batch);
    }
    // No bound is given here, because each `_safe_prepare` takes the semaphore shared by the whole
    // run.
    py::object gathering = parallel_gather()(*item_coroutines(batch, prepare_fn, prepare_semaphore, prepare_kwargs));
    py::object prepared = co_await gathering;
    co_return prepared;
}

Coro safe_prepare(py::object prepare, py::object item, py::object prepare_semaphore, py::object prepare_kwargs) {
    // The awaits must stay inside this block, so that a failure during preparation is caught here
    // and costs one item: if b fails in [a, b, c], the batch becomes [a', None, c'].
    try {
        if (prepare_semaphore.is_none()) {
            co_return co_await run_prepare(prepare, item, prepare_kwargs);
        }
        // The semaphore is held until `run_prepare` ends, including its second await. The lambda
        // may capture by reference because this coroutine's frame outlives the await below.
        Coro preparing =
            vp::async_with(prepare_semaphore, [&](py::object) { return run_prepare(prepare, item, prepare_kwargs); });
        co_return co_await std::move(preparing);
    } catch (py::error_already_set &e) {
        py::object error = vp::catch_exception(e);
        logger().attr("warning")("Failed to prepare item " + vorl::redaction::redact_secrets(vp::safe_repr(item)) +
                                 ", skipping: " + vorl::redaction::redacted_text(error));
    }
    co_return py::none();
}

}  // namespace vorl::router::batch_embedding
