// C++20 coroutines that are Python coroutines.
//
// A function returning `vp::Coro` is a C++ coroutine; handed to Python (by an async native function)
// it becomes a `native_coroutine` object that asyncio drives like any coroutine. Inside, `co_await x`
// on any Python awaitable behaves as `yield from x.__await__()`: yielded futures go up unchanged,
// send/throw/close reach the innermost awaitable, its return value resumes the C++ code and its
// exception surfaces as `py::error_already_set` (identity, traceback and chaining intact).
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <functional>
#include <string>

namespace vp {
namespace py = pybind11;

class Coro;

namespace detail {
struct CoroPromise;
}

// Awaits one Python awaitable from C++.
class PyAwaiter {
public:
    PyAwaiter(detail::CoroPromise *promise, py::object awaitable)
        : promise_(promise), awaitable_(std::move(awaitable)) {}
    bool await_ready();
    void await_suspend(std::coroutine_handle<>) noexcept {}
    py::object await_resume();

private:
    detail::CoroPromise *promise_;
    py::object awaitable_;
};

namespace detail {
struct CoroPromise {
    PyObject *delegate = nullptr;  // iterator being awaited (strong)
    PyObject *yielded = nullptr;   // value to pass up to the driver (strong)
    PyObject *resumed = nullptr;   // value the delegate returned (strong)
    PyObject *error = nullptr;     // exception to raise at the await point (strong)
    PyObject *result = nullptr;    // the coroutine's return value (strong)
    PyObject *failure = nullptr;   // the exception that ended the body (strong)

    Coro get_return_object();
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object value) { result = value.release().ptr(); }
    void unhandled_exception();

    PyAwaiter await_transform(const py::object &awaitable) { return PyAwaiter(this, awaitable); }
    PyAwaiter await_transform(py::handle awaitable) {
        return PyAwaiter(this, py::reinterpret_borrow<py::object>(awaitable));
    }
    PyAwaiter await_transform(Coro &&coro);

    ~CoroPromise();
};
}  // namespace detail

class Coro {
public:
    using promise_type = detail::CoroPromise;
    using handle_type = std::coroutine_handle<promise_type>;

    explicit Coro(handle_type handle) : handle_(handle) {}
    Coro(Coro &&other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Coro &operator=(Coro &&other) noexcept;
    Coro(const Coro &) = delete;
    Coro &operator=(const Coro &) = delete;
    ~Coro();

    // Hands the frame to a new Python coroutine object; `owner` (the native function whose body the
    // frame runs) is kept alive as long as the coroutine.
    py::object into_python(py::handle name, py::handle qualname, py::handle owner = py::handle()) &&;

private:
    handle_type handle_;
};

// The Python type of native coroutines.
PyTypeObject *coroutine_type();

// Awaitable helpers (each returns a Python awaitable to `co_await`).
py::object gather(py::handle awaitables, bool return_exceptions = false);
py::object to_thread(py::handle func, py::args args = py::args(), py::kwargs kwargs = py::kwargs());
py::object sleep(double seconds);
py::object aiter(py::handle iterable);
// Next item of an async iterator, or `end_of_iteration()` once it is exhausted.
py::object anext(py::handle iterator);
py::handle end_of_iteration();

// `async with cm as value: body(value)`; __aexit__ sees the exception and may suppress it.
Coro async_with(py::object cm, std::function<Coro(py::object)> body);

}  // namespace vp
