// C++20 coroutines that are Python coroutines.
//
// A function returning `vp::Coro` is a C++ coroutine; handed to Python (by an async native function)
// it becomes a `native_coroutine` object that asyncio drives like any coroutine. Inside, `co_await x`
// on any Python awaitable behaves as `yield from x.__await__()`: yielded futures go up unchanged,
// send/throw/close reach the innermost awaitable, its return value resumes the C++ code and its
// exception surfaces as `py::error_already_set` (identity, traceback and chaining intact).
//
// What a suspended frame owns must be visible to the GC, so:
// - parameters are taken by value (py::object and subclasses, vp::Args); the promise records the
//   frame's copies and the coroutine object traverses them;
// - `co_await x` takes a named, non-const py::object and empties it (the awaitable then lives in
//   the frame's delegate slot, which is traversed); temporaries do not compile;
// - other Python objects that live across a co_await are `vp::Local`s.
#pragma once

#include "native/python.hpp"

#include <concepts>
#include <coroutine>
#include <cstddef>
#include <functional>
#include <source_location>
#include <string>
#include <type_traits>
#include <vector>

namespace vp {
namespace py = pybind11;

class Coro;

namespace detail {
struct CoroPromise;

// Links the Locals of one frame into a ring whose head is the frame's promise.
struct LocalLink {
    LocalLink *prev = this;
    LocalLink *next = this;
    const py::handle *object = nullptr;  // the Local this link belongs to (none for the ring's head)
    // Joins the ring of the frame being run, if any.
    void attach(const py::handle &owner) noexcept;
    void unlink() noexcept {
        prev->next = next;
        next->prev = prev;
        prev = next = this;
    }
};

// A parameter copy the frame owns, with the function that shows its references to the GC.
struct FrameRoot {
    const void *target;
    int (*visit)(const void *target, visitproc visit, void *arg);
};

template <typename T>
concept python_object = std::derived_from<T, py::object>;
template <typename T>
concept gc_traversable = requires(const T &value, visitproc visit, void *arg) {
    { value.traverse(visit, arg) } -> std::same_as<int>;
};
// Const parameters are references to the caller's objects, never frame copies.
template <typename T>
concept frame_root = !std::is_const_v<T> && (python_object<T> || gc_traversable<T>);

template <typename T>
int visit_root(const void *target, visitproc visit, void *arg) {
    if constexpr (python_object<T>) {
        Py_VISIT(static_cast<const T *>(target)->ptr());
        return 0;
    } else {
        return static_cast<const T *>(target)->traverse(visit, arg);
    }
}

// Where the frame being constructed was allocated (set by CoroPromise::operator new).
struct FrameExtent {
    const char *begin = nullptr;
    std::size_t size = 0;
    bool contains(const void *p) const {
        auto *c = static_cast<const char *>(p);
        return c >= begin && c < begin + size;
    }
};
FrameExtent &allocating_frame() noexcept;
}  // namespace detail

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
    py::object awaitable_;  // dropped once its iterator is taken
};

namespace detail {
struct CoroPromise {
    PyObject *delegate = nullptr;  // iterator being awaited (strong)
    PyObject *yielded = nullptr;   // value to pass up to the driver (strong)
    PyObject *resumed = nullptr;   // value the delegate returned (strong)
    PyObject *error = nullptr;     // exception to raise at the await point (strong)
    PyObject *result = nullptr;    // the coroutine's return value (strong)
    PyObject *failure = nullptr;   // the exception that ended the body (strong)
    // The frame's own handled-exception slot (sys.exception() of what it runs), pushed on the
    // thread's stack whenever the frame runs, as a Python generator does with its exception state.
    _PyErr_StackItem exc_state{nullptr, nullptr};
    // The frame's parameter copies that hold Python objects (most frames have a few: no allocation).
    static constexpr std::size_t inline_roots = 6;
    FrameRoot roots[inline_roots];
    std::size_t root_count = 0;
    std::vector<FrameRoot> more_roots;
    LocalLink locals;  // the frame's registered Locals
    const char *function = nullptr;  // the C++ function the frame runs, as the compiler spells it

    // The frame is allocated here so that the promise can tell its parameter copies (inside the
    // frame) from reference parameters (outside it).
    static void *operator new(std::size_t size);
    static void operator delete(void *frame, std::size_t size) noexcept;

    // C++ passes the coroutine's parameters (the closure object first for a lambda); the frame's
    // copies of Python objects and of vp::Args are recorded for the GC, anything else is ignored.
    template <typename... P>
    explicit CoroPromise(P &...params) {
        if constexpr ((frame_root<P> || ...)) {
            const FrameExtent &frame = allocating_frame();
            if (frame.contains(this)) {
                (record(frame, params), ...);
            }
        }
    }
    CoroPromise(const CoroPromise &) = delete;
    CoroPromise &operator=(const CoroPromise &) = delete;
    ~CoroPromise();

    // Called where the coroutine function starts: the default argument is that function's location.
    Coro get_return_object(std::source_location where = std::source_location::current());
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(py::object value) { result = value.release().ptr(); }
    void unhandled_exception();

    // `co_await name` moves the awaitable out of `name`; a temporary would be destroyed twice by
    // GCC 12 and be invisible to the GC while suspended.
    PyAwaiter await_transform(py::object &awaitable) { return PyAwaiter(this, std::move(awaitable)); }
    PyAwaiter await_transform(py::object &&awaitable) = delete;
    PyAwaiter await_transform(const py::object &&awaitable) = delete;
    PyAwaiter await_transform(py::handle awaitable) {
        return PyAwaiter(this, py::reinterpret_borrow<py::object>(awaitable));
    }
    PyAwaiter await_transform(Coro &&coro);

    int traverse(visitproc visit, void *arg) const;

private:
    template <typename T>
    void record(const FrameExtent &frame, T &param) {
        if constexpr (frame_root<T>) {
            if (!frame.contains(&param)) {
                return;
            }
            FrameRoot root{&param, &visit_root<T>};
            if (root_count < inline_roots) {
                roots[root_count++] = root;
            } else {
                more_roots.push_back(root);
            }
        }
    }
};
}  // namespace detail

// A Python object that lives across a co_await in a coroutine body: registered with the frame being
// run when it is made, so the GC sees it while the frame is suspended. Use it like the object type it
// wraps (`vp::Local state = expr;`, `state = other;`, `co_await state`; `vp::LocalList tasks;`,
// `tasks.append(task)`). Made outside a running native frame it is a plain object.
template <typename T>
    requires std::derived_from<T, py::object>
class FrameLocal : public T, private detail::LocalLink {
public:
    FrameLocal() { attach(*this); }
    template <typename V>
        requires(!std::is_same_v<std::remove_cvref_t<V>, FrameLocal> && std::is_convertible_v<V, T>)
    FrameLocal(V &&value) : T(std::forward<V>(value)) {  // NOLINT: converts like T
        attach(*this);
    }
    FrameLocal(const FrameLocal &) = delete;
    FrameLocal &operator=(const FrameLocal &other) {
        T::operator=(static_cast<const T &>(other));
        return *this;
    }
    template <typename V>
        requires(!std::is_same_v<std::remove_cvref_t<V>, FrameLocal> && std::is_convertible_v<V, T>)
    FrameLocal &operator=(V &&value) {
        T::operator=(T(std::forward<V>(value)));
        return *this;
    }
    ~FrameLocal() { unlink(); }
};

using Local = FrameLocal<py::object>;
using LocalList = FrameLocal<py::list>;  // e.g. the tasks of a fan-out
using LocalDict = FrameLocal<py::dict>;
using LocalTuple = FrameLocal<py::tuple>;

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
    // The same, named after the C++ function that made the frame (a nested native coroutine).
    py::object into_python() &&;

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

// The block of a `with`/`async with` that spans awaits: a coroutine given the entered value. Python
// objects it uses are its parameter or reached through references to the enclosing frame's
// parameters and Locals (capture by reference: a by-value capture is invisible to the GC).
using AsyncBlock = std::function<Coro(py::object value)>;

// `async with cm as value: await body(value)`; __aexit__ runs while the body's error is being handled
// (sys.exception(), __context__ of an error it raises) and may suppress it.
Coro async_with(py::object cm, AsyncBlock body);
// `with cm as value: await body(value)` for a synchronous context manager whose block awaits.
Coro with_async(py::object cm, AsyncBlock body);

// A synchronous `with` whose block cannot be one function (it spans the rest of a coroutine body):
// `enter` and `exit` follow the statement's protocol as vp::with does (methods looked up on the type,
// __exit__ called while the block's error is being handled). Its exit method is a frame Local.
class EnteredContext {
public:
    // `cm.__enter__()`; refuses a non-context manager with Python's TypeError.
    py::object enter(py::handle cm);
    // Leaves the block: `__exit__(None, None, None)`, or `__exit__(type, error, traceback)` while `error`
    // is being handled. True when the manager suppressed `error`.
    bool exit(py::handle error = py::handle());

private:
    Local exit_;
};

}  // namespace vp
