// asyncio's helpers as the bridge calls them (gather, to_thread, sleep, the async iteration), and the
// `with` / `async with` blocks around a body that awaits.
#include "native/coroutine.hpp"

#include "native/support.hpp"

#include <utility>

namespace vp {

py::object gather(py::handle awaitables, bool return_exceptions) {
    py::handle asyncio_gather = VP_IMPORT("asyncio", "gather");
    // Any iterable is accepted because it is unpacked into a tuple first; an empty one calls
    // gather with no awaitables.
    py::tuple items = py::tuple(py::reinterpret_borrow<py::object>(awaitables));
    py::dict kwargs;
    if (return_exceptions) {
        kwargs["return_exceptions"] = true;
    }
    return asyncio_gather(*items, **kwargs);
}

py::object to_thread(py::handle func, py::args args, py::kwargs kwargs) {
    return VP_IMPORT("asyncio", "to_thread")(func, *args, **kwargs);
}

py::object sleep(double seconds) { return VP_IMPORT("asyncio", "sleep")(seconds); }

py::object aiter(py::handle iterable) { return VP_IMPORT("builtins", "aiter")(iterable); }

// A plain object() equals only itself, so no item an iterator yields can be mistaken for it;
// compare by identity.
py::handle end_of_iteration() { return VP_CACHED(Module::import("builtins").attr("object")()); }

// Passing the default makes exhaustion arrive as a return value instead of StopAsyncIteration.
py::object anext(py::handle iterator) { return VP_IMPORT("builtins", "anext")(iterator, end_of_iteration()); }

namespace {

// `with`/`async with` around a block that awaits; `exit` is awaited when the manager is asynchronous.
Coro run_block(py::object cm, AsyncBlock body, bool asynchronous) {
    Local exit;
    Local value;
    {
        // The pair is not a Local, so this scope destroys it before the first co_await.
        auto methods = detail::context_methods(cm, asynchronous);
        exit = std::move(methods.second);
        value = methods.first();
    }
    if (asynchronous) {
        value = co_await value;
    }
    Local result;
    Local failure;
    try {
        // The callable stays in this frame as a parameter, so captures the block refers to outlive
        // the block's own frame.
        Coro block = body(std::move(value));
        result = co_await std::move(block);
    } catch (py::error_already_set &e) {
        // The error is only stored here, since C++ forbids co_await inside a catch handler and the
        // exit method may need awaiting.
        failure = e.value();
    } VP_CATCH_ALL {
        failure = translated_error().value();
    }
    if (!failure) {
        // This runs outside the try, so an error from the exit method propagates without calling
        // it a second time.
        py::object exiting = exit(py::none(), py::none(), py::none());
        if (asynchronous) {
            co_await exiting;
        }
        co_return result;
    }
    Local suppress;
    {
        // The scope spans the co_await too, because an async exit method's body runs only while
        // awaited.
        HandlingScope handling(failure);
        suppress = exit(py::type::handle_of(failure), failure, failure.attr("__traceback__"));
        if (asynchronous) {
            suppress = co_await suppress;
        }
    }
    if (!truthy(suppress)) {
        detail::reraise(failure);
    }
    // A suppressed error leaves no block result, hence None.
    co_return py::none();
}

}  // namespace

py::object EnteredContext::enter(py::handle cm) {
    auto methods = detail::context_methods(cm, false);
    exit_ = std::move(methods.second);
    return methods.first();
}

bool EnteredContext::exit(py::handle error) {
    // Taking the method out means one exit() for each enter().
    py::object exit = std::move(exit_);
    if (!error) {
        exit(py::none(), py::none(), py::none());
        return false;
    }
    HandlingScope handling(error);
    return truthy(exit(py::type::handle_of(error), error, error.attr("__traceback__")));
}

Coro async_with(py::object cm, AsyncBlock body) { return run_block(std::move(cm), std::move(body), true); }

Coro with_async(py::object cm, AsyncBlock body) { return run_block(std::move(cm), std::move(body), false); }

}  // namespace vp
