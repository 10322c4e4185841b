// Small helpers shared by every module: interned names, cached lookups, raising coded errors.
#pragma once

#include "native/python.hpp"
#include "native/thread_exit.hpp"

#include <atomic>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace vp {
namespace py = pybind11;

// An interned string created once per call site and kept for the life of the process.
#define VP_STR(literal)                                                              \
    ([]() -> ::pybind11::handle {                                                    \
        static PyObject *interned_ = PyUnicode_InternFromString(literal);            \
        return interned_;                                                            \
    }())

// The value of `expr`, computed once per call site (GIL-safe: imports may release the GIL).
#define VP_CACHED(expr)                                                                          \
    ([&]() -> const ::pybind11::object & {                                                      \
        static constinit ::vp::detail::CachedSlot slot_;                                         \
        if (slot_.ready.load(std::memory_order_acquire)) {                                       \
            return slot_.value();                                                                \
        }                                                                                        \
        auto make_ = [&]() { return ::pybind11::object(expr); };                                 \
        return ::vp::detail::fill_cached(                                                        \
            slot_, [](void *make) { return (*static_cast<decltype(make_) *>(make))(); }, &make_); \
    }())

namespace detail {
// One VP_CACHED call site: its value, made once and kept for the life of the process (never
// destroyed: the interpreter may be gone when static destructors run).
struct CachedSlot {
    std::atomic<bool> ready{false};
    std::once_flag once;
    alignas(py::object) unsigned char storage[sizeof(py::object)]{};

    const py::object &value() const { return *std::launder(reinterpret_cast<const py::object *>(storage)); }
};
// Makes the slot's value with `make(context)` unless another thread has; waits for that thread
// without holding the GIL. A failure leaves the slot empty for the next call.
const py::object &fill_cached(CachedSlot &slot, py::object (*make)(void *), void *context);
// The same for `module.attr` (a name, or an attribute name object).
const py::object &fill_imported(CachedSlot &slot, const char *module, const char *attr);
const py::object &fill_imported(CachedSlot &slot, const char *module, py::handle attr);
}  // namespace detail

// `module.attr`, imported and looked up once per call site (the import and lookup are out of line, in
// detail::fill_imported).
#define VP_IMPORT(module_name, attr_name)                                                                              \
    ([&]() -> const ::pybind11::object & {                                                                             \
        static constinit ::vp::detail::CachedSlot slot_;                                                               \
        return slot_.ready.load(std::memory_order_acquire)                                                             \
                   ? slot_.value()                                                                                     \
                   : ::vp::detail::fill_imported(slot_, module_name, attr_name);                                       \
    }())
#define VP_MODULE_OBJ(module_name) VP_CACHED(::vp::Module::import(module_name))

// Raise `cls(message)` as the current Python error (optionally chained to `cause`), as Python's
// `raise cls(message) from cause` does: TypeError when the call returns something that is not an exception.
[[noreturn]] void raise(py::handle cls, const std::string &message);
[[noreturn]] void raise_from(py::handle cls, const std::string &message, py::handle cause);
// Raise an already built exception instance (`raise exc [from cause]`).
[[noreturn]] void raise_instance(py::handle exc, py::handle cause = py::handle());

// The exception object held by a caught error_already_set.
inline py::object exception_of(const py::error_already_set &e) { return e.value(); }

// True for exceptions no handler of the package may absorb: asyncio.CancelledError, GeneratorExit,
// KeyboardInterrupt, SystemExit and LangGraph's GraphBubbleUp family (interrupts, parent commands).
bool is_control_flow(py::handle exc);
// True for BaseExceptions outside the Exception family (GeneratorExit, KeyboardInterrupt, SystemExit, ...).
bool is_base_only(py::handle exc);
// What Python's `except Exception:` catches, less LangGraph's GraphBubbleUp family: an Exception
// that is not control flow.
bool is_exception(py::handle exc);
// `except Exception as error:` for a caught error: its exception when is_exception(), otherwise the
// error is rethrown. Use inside a catch block:
//     catch (py::error_already_set &e) { py::object error = vp::catch_exception(e); ... }
py::object catch_exception(const py::error_already_set &e);

namespace detail {
// The answer of a C-API predicate (1 true, 0 false), or what it raised when it answered -1.
inline bool checked_truth(int answer) {
    if (answer < 0) {
        raise_pending();
    }
    return answer == 1;
}
}  // namespace detail

// isinstance(obj, cls) and issubclass(cls, base), raising what they raise (tuples of classes work).
inline bool isinstance(py::handle obj, py::handle cls) {
    return detail::checked_truth(PyObject_IsInstance(obj.ptr(), cls.ptr()));
}
inline bool issubclass(py::handle cls, py::handle base) {
    return detail::checked_truth(PyObject_IsSubclass(cls.ptr(), base.ptr()));
}
// `dict[key]` borrowed from a dict, or null when the key is absent; raises what the lookup raises.
inline PyObject *dict_entry(py::handle dict, py::handle key) {
    PyObject *value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!value && PyErr_Occurred()) {
        raise_pending();
    }
    return value;
}

// The new reference a C-API call returned, or what it raised when it returned null.
inline py::object steal_checked(PyObject *result) {
    if (!result) {
        raise_pending();
    }
    return py::reinterpret_steal<py::object>(result);
}

// bool(obj), raising what __bool__ raises.
inline bool truthy(py::handle obj) { return detail::checked_truth(PyObject_IsTrue(obj.ptr())); }

// str(obj) that never raises: `fallback` when __str__ fails.
std::string safe_str(py::handle obj, const char *fallback = "<unprintable>");
// repr(obj) that never raises.
std::string safe_repr(py::handle obj, const char *fallback = "<unrepresentable>");
// str(obj) and repr(obj) as UTF-8 text, raising what they raise (text UTF-8 cannot encode fails the cast).
std::string str_text(py::handle obj);
std::string repr_text(py::handle obj);
// The name of obj's class, `type(obj).__name__`, as safe_str shows it.
std::string type_name(py::handle obj);

// `module.attr`, or None when `module` itself is not part of the installation (a failure inside it
// still raises): lets code recognise classes of modules that may be absent without failing on them.
py::object import_if_built(const char *module, const char *attr);
// `module.attr` when `module` is already in sys.modules, else a null object; never imports (an
// object of the class cannot exist before its module is loaded).
py::object class_if_loaded(const char *module, const char *attr);

// The union type `first | second | ...` of annotations (types.UnionType, as `|` builds it in Python).
py::object type_union(std::initializer_list<py::handle> members);

// An annotation naming the class `name` of `module` where that module cannot be imported yet (the two
// import each other): typing.get_type_hints resolves it in that module, the stub generator by name.
py::object forward_ref(const char *name, const char *module);

// Annotations written as Python source, for the attributes a class declares and the parameters of
// functions:
//     vp::TypeNames types{{"BaseStepErrorHandler", handler_class}};
//     cls.annotate("error_handler", types("BaseStepErrorHandler | None"));
// A text is evaluated over the builtins, typing's `Any`, collections.abc's `Callable`, `Iterable`,
// `Mapping` and `Sequence`, and the names given. Meant for module initialisation, not hot paths.
class TypeNames {
public:
    TypeNames(std::initializer_list<std::pair<const char *, py::object>> names = {});
    py::object operator()(const char *text) const;

private:
    py::dict names_;
};

// Inside a catch-all (VP_CATCH_ALL): the caught C++ exception as the Python error pybind11 translates it to.
py::error_already_set translated_error();

// The object `get` makes, or null with what it raised as the pending Python error: the body of a slot. A null
// object from `get` leaves the error it set pending as it is.
template <typename F>
PyObject *answering(F &&get) {
    try {
        return get().release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } VP_CATCH_ALL {
        translated_error().restore();
    }
    return nullptr;
}

// While alive, `error` is the exception being handled, as inside a Python `except` block: it is
// sys.exception() for the code this calls or awaits, and the __context__ of what that code raises.
// In a coroutine body it may span co_awaits (it marks the frame's own exception state).
class HandlingScope {
public:
    explicit HandlingScope(py::handle error);
    ~HandlingScope();
    HandlingScope(const HandlingScope &) = delete;
    HandlingScope &operator=(const HandlingScope &) = delete;

private:
    _PyErr_StackItem *state_;
    PyObject *previous_;
};

// Run `body(value)` inside `with cm as value:`; __exit__ runs while the body's error is being handled
// (sys.exception(), __context__ of an error it raises) and may suppress it.
py::object with(py::handle cm, const std::function<py::object(py::object)> &body);

// `var.reset(token)` where the block that set `var` ends. A frame closed outside the context that ran it
// (the collector closing a dropped run) holds a token of that other context: the current context was
// never changed by it, so there is nothing to restore and the token is left alone.
void reset_context_var(py::handle var, py::handle token);
// `var.get(None)`: the variable's current value, or None when it holds none.
py::object context_value(py::handle var);

namespace detail {
// The bound (enter, exit) methods of a context manager, looked up on its type as `with` and
// `async with` do; TypeError with Python's text for an object that is not one.
std::pair<py::object, py::object> context_methods(py::handle cm, bool asynchronous);
// Raise `exc` again unchanged (no new context), as a bare `raise` does.
[[noreturn]] void reraise(py::handle exc);
}  // namespace detail

}  // namespace vp
