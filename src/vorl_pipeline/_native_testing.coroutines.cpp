// Probes of the native layer's coroutine bodies: awaiting, closing, frame Locals, nested coroutines, blocks.
#include "vorl_pipeline/_native_testing.parts.hpp"

#include "native/bridge.hpp"

#include <utility>

namespace {
namespace py = pybind11;
using vorl::native_testing::fail_natively;
using vp::Coro;

// Appends `text` to a Python list when it goes out of scope.
struct ScopeLog {
    vp::Local log;
    const char *text;
    ~ScopeLog() {
        // Appending runs Python code, so the entry is dropped when the thread has no thread state
        // left to run it with.
        if (vp::thread_state_attached()) {
            log.attr("append")(text);
        }
    }
};

Coro await_value(py::object awaitable) { co_return co_await awaitable; }

// Nothing is awaited here, so the body runs to its end without suspending.
Coro return_value(py::object value) { co_return value; }

// The log shows the order in which the frame ends. An awaitable that raises gives ("caught",
// error) and then "cleanup", because the guard stands outside the try block and outlives the
// handler. One that succeeds gives "cleanup" alone.
Coro await_logged(py::object awaitable, py::object log) {
    ScopeLog guard{log, "cleanup"};
    try {
        py::object result = co_await awaitable;
        co_return result;
    } catch (py::error_already_set &e) {
        log.attr("append")(py::make_tuple("caught", e.value()));
        throw;
    }
}

Coro await_and_wrap(py::object awaitable, py::object error_type) {
    try {
        co_return co_await awaitable;
    } catch (py::error_already_set &e) {
        // Control-flow exceptions have to leave unchanged, since whoever drives the coroutine acts
        // on their type; wrapped in error_type they would look like ordinary failures.
        if (vp::is_control_flow(e.value())) {
            throw;
        }
        vp::raise_from(error_type, "wrapped", e.value());
    }
}

// Returns `value` when closed while awaiting.
Coro return_on_close(py::object awaitable, py::object value) {
    bool closed = false;
    try {
        co_await awaitable;
    } catch (py::error_already_set &e) {
        // close() throws GeneratorExit in at the await. Other errors are no sign of closing and go
        // on to the caller.
        if (!e.matches(PyExc_GeneratorExit)) {
            throw;
        }
        closed = true;
    }
    // An awaitable that finishes normally gives None, and its own result is dropped; only closing
    // gives `value`.
    co_return closed ? value : py::none();
}

// A coroutine hands its return value to its driver in a StopIteration, so one raised by the body
// must not be taken for a return; Python's own coroutines turn it into a RuntimeError. The
// co_return is what makes this function a coroutine.
Coro raise_stop_iteration() {
    vp::raise(PyExc_StopIteration, "escaped");
    co_return py::none();
}

// The factory is called afresh in each round, because a coroutine object can be awaited only once.
// With count 3 and awaitables that give 2 the sum is 6; a count of zero or less gives 0 without
// calling the factory.
Coro sum_awaits(py::object factory, py::object count) {
    long total = 0;
    for (long i = 0, n = count.cast<long>(); i < n; ++i) {
        py::object step = factory();
        py::object value = co_await step;
        total += value.cast<long>();
    }
    co_return py::int_(total);
}

// The handler also swallows the GeneratorExit of close() and the loop awaits again, which Python
// reports for its own coroutines as a RuntimeError. The awaitable has to suspend: one that
// finishes at once in every round would keep the loop from giving control back.
Coro ignore_exit(py::object awaitable) {
    for (;;) {
        try {
            py::object again = awaitable;
            co_await again;
        } catch (py::error_already_set &) {
        }
    }
}

Coro collect_async(py::object iterable) {
    vp::LocalList items;
    vp::Local it = vp::aiter(iterable);
    for (;;) {
        py::object next = vp::anext(it);
        py::object item = co_await next;
        // The end is a sentinel compared by identity, and it is checked before the append. An item
        // of None is therefore collected like any other, and an empty iterable gives an empty
        // list.
        if (item.is(vp::end_of_iteration())) {
            break;
        }
        items.append(item);
    }
    co_return items;
}

// Awaits `body(value)` inside the block `open` makes of `cm`.
Coro in_block(Coro (*open)(py::object, vp::AsyncBlock), py::object cm, py::object body) {
    // The lambda refers to `body` in this coroutine's frame. That holds because the block is
    // awaited to its end below, before the frame goes away.
    Coro block = open(cm, [&body](py::object value) -> Coro {
        py::object awaited = body(value);
        co_return co_await awaited;
    });
    co_return co_await std::move(block);
}

Coro raise_error(py::object error) {
    vp::raise_instance(error);
    co_return py::none();
}

// Keeps what `factory()` makes in a Local while it awaits.
Coro keep_across_await(py::object factory, py::object awaitable) {
    vp::Local made = factory();
    co_await awaitable;
    co_return made;
}

// Keeps a list of what `factory()` makes in a LocalList while it awaits.
Coro keep_in_list_across_await(py::object factory, py::object awaitable) {
    vp::LocalList made;
    made.append(factory());
    co_await awaitable;
    co_return made;
}

Coro inner_await(py::object awaitable) { co_return co_await awaitable; }

// Awaits `awaitable` through a nested native coroutine (named after its function).
Coro await_through_inner(py::object awaitable) {
    // The reference is moved into the inner coroutine's frame, so that this frame does not keep
    // the awaitable alive as well.
    Coro inner = inner_await(std::move(awaitable));
    co_return co_await std::move(inner);
}

// The lambda has no co_await or co_return, so it is an ordinary function that returns a Coro, and
// its exception comes out of the call itself rather than out of a step of the coroutine.
Coro async_with_native_failure(py::object cm) {
    // The body fails while making its coroutine, before any of it runs.
    Coro block = vp::async_with(cm, [](py::object) -> Coro { fail_natively(); });
    co_return co_await std::move(block);
}

Coro run_in_thread(py::object func) {
    py::object running = vp::to_thread(func);
    co_return co_await running;
}

Coro gather_all(py::object awaitables) {
    py::object gathered = vp::gather(awaitables);
    co_return co_await gathered;
}

// Reports the thread the body ran on and the runtime and config it was called with, so that a
// caller can check both. The state is accepted but not reported, and config is None when the
// caller leaves it out.
Coro node(py::object state, py::object runtime, py::object config) {
    py::dict update;
    update["thread"] = VP_IMPORT("threading", "get_ident")();
    update["runtime"] = runtime;
    update["config"] = config;
    co_return update;
}

}  // namespace

// The names in each signature string are in the order of the C++ parameters, so the two have to be
// changed together.
void vorl::native_testing::add_coroutine_probes(vp::Module module) {
    vp::def_async(module, "await_value", "awaitable", await_value);
    vp::def_async(module, "return_value", "value", return_value);
    vp::def_async(module, "await_logged", "awaitable, log", await_logged);
    vp::def_async(module, "await_and_wrap", "awaitable, error_type", await_and_wrap);
    vp::def_async(module, "return_on_close", "awaitable, value", return_on_close);
    vp::def_async(module, "raise_stop_iteration", "", raise_stop_iteration);
    vp::def_async(module, "sum_awaits", "factory, count", sum_awaits);
    vp::def_async(module, "ignore_exit", "awaitable", ignore_exit);
    vp::def_async(module, "collect_async", "iterable", collect_async);
    // This probe and the next share in_block and differ only in the function that opens the block.
    vp::def_async(module, "in_async_with", "cm, body",
                  [](py::object cm, py::object body) { return in_block(vp::async_with, cm, body); });
    vp::def_async(module, "in_with_async", "cm, body",
                  [](py::object cm, py::object body) { return in_block(vp::with_async, cm, body); });
    vp::def_async(module, "raise_error", "error", raise_error);
    vp::def_async(module, "keep_across_await", "factory, awaitable", keep_across_await);
    vp::def_async(module, "keep_in_list_across_await", "factory, awaitable", keep_in_list_across_await);
    vp::def_async(module, "await_through_inner", "awaitable", await_through_inner);
    vp::def_async(module, "async_with_native_failure", "cm", async_with_native_failure);
    vp::def_async(module, "run_in_thread", "func", run_in_thread);
    vp::def_async(module, "gather_all", "awaitables", gather_all);
    vp::def_async(module, "node", "state, runtime, config=None", node);
}
