// Native functions: one callable type for every function and method the package defines.
//
// A native function binds arguments like a Python function (positional, keyword, defaults, *args,
// **kwargs), binds as a method on instances, has __name__/__qualname__/__module__/__doc__/__dict__,
// an inspect-able __signature__ and __annotations__, optional __isabstractmethod__, and, when async,
// the marker that inspect.iscoroutinefunction reads. Async functions return native coroutines.
//
// A body takes one C++ parameter per Python parameter of its signature text, in order:
//
//     def(module, "greet", "name, *, punctuation='!'",
//         [](py::handle name, py::handle punctuation) -> py::object { ... });
//
// Sync bodies take `py::object`, `const py::object &` or `py::handle` (`py::tuple` for `*args`,
// `py::dict` for `**kwargs`) and return a py::object (or a subclass), a bool, or void (None).
// Async bodies return vp::Coro and take every parameter by value (`py::object`, `py::tuple`,
// `py::dict`), so the coroutine frame owns its arguments and the GC sees them. A body with a long
// signature takes the whole binding instead (`vp::Args &`, or `vp::Args` by value when async) and
// reads it by parameter name. Python objects a body needs besides its arguments are never captured
// by the lambda: they are given as `Captures`, kept in a GC-traversed slot of the function object,
// and passed as the body's leading parameters. Parameter counts and kinds are checked when the
// function object is made.
#pragma once

#include "native/args.hpp"
#include "native/coroutine.hpp"

#include "native/python.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vp {
namespace py = pybind11;

enum class ParamKind { PositionalOnly, PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };

struct Param {
    std::string name;
    ParamKind kind;
    py::object default_value;  // null: required
    py::object annotation;     // null: none
    py::object name_object;    // interned name
};

// Parameters written as a Python parameter list, e.g. "self, state, /, runtime=None, *, config=None".
// Literal defaults: None, True, False, numbers, quoted strings, (). Any other default text must be
// given as an object with `def(name, value)`.
class Signature {
public:
    Signature(const char *spec);  // NOLINT(google-explicit-constructor): written as literals
    Signature &def(const char *name, py::object value);
    Signature &annotate(const char *name, py::object annotation);
    Signature &returns(py::object annotation);
    // Drops the default of `name`: the parameter is required (for an overload that needs it given).
    Signature &required(const char *name);
    // One way to call the function as type checkers read it (`typing.overload`), its defaults given: a
    // function with overloads lists them as inspect signatures in `__overloads__`, and its stub declares
    // them in place of this signature, which still binds every call.
    Signature &overload(Signature variant);

    // Out of line: every function a module defines passes one.
    Signature(const Signature &);
    Signature(Signature &&) noexcept;
    Signature &operator=(const Signature &);
    Signature &operator=(Signature &&) noexcept;
    ~Signature();

    std::vector<Param> params;
    py::object return_annotation;
    std::vector<Signature> overloads;

private:
    Param &find(const char *name);
    std::vector<std::pair<std::string, std::string>> pending_;  // name, default text
    friend struct FunctionSpec;
};

// Objects a function body uses besides its arguments, owned by the function object.
using Captures = std::vector<py::object>;

struct FunctionOptions {
    const char *doc = nullptr;
    bool abstract = false;
};

namespace detail {

// What a body's C++ parameter accepts: any object, or only the tuple of *args / dict of **kwargs.
enum class SlotType { Object, Tuple, Dict, Binding };

// A body's C++ parameters, captures first: a view of the array kept for the body's type.
struct BodyShape {
    const SlotType *parameters;
    size_t count;
};

// The adapter made for one body type: calls the body kept at `impl` with the bound arguments, after the
// first `capture_count` items of the captures tuple.
using SyncCall = py::object (*)(const void *impl, Args &args, PyObject *captures, size_t capture_count);
using AsyncCall = Coro (*)(const void *impl, Args &args, PyObject *captures, size_t capture_count);

// A body with its type erased: its own copy of the callable, the adapter for its type (`sync` or
// `async`) and its parameter kinds. Everything else about a function is made out of line, once.
class Body {
public:
    Body(void *impl, void (*destroy)(void *), BodyShape shape, SyncCall sync, AsyncCall async)
        : impl_(impl), destroy_(destroy), shape_(shape), sync_(sync), async_(async) {}
    Body(Body &&other) noexcept;
    Body(const Body &) = delete;
    Body &operator=(const Body &) = delete;
    ~Body();

    const BodyShape &shape() const { return shape_; }
    bool is_async() const { return async_ != nullptr; }
    py::object call(Args &args, PyObject *captures, size_t capture_count) const {
        return sync_(impl_, args, captures, capture_count);
    }
    Coro call_async(Args &args, PyObject *captures, size_t capture_count) const {
        return async_(impl_, args, captures, capture_count);
    }

private:
    void *impl_;
    void (*destroy_)(void *);
    BodyShape shape_;
    SyncCall sync_;
    AsyncCall async_;
};

template <typename F>
struct callable_traits : callable_traits<decltype(&std::remove_cvref_t<F>::operator())> {};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...) const> {
    using result = R;
    using parameters = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (C::*)(A...) const> {};
template <typename R, typename... A>
struct callable_traits<R (*)(A...)> {
    using result = R;
    using parameters = std::tuple<A...>;
};
template <typename R, typename... A>
struct callable_traits<R (&)(A...)> : callable_traits<R (*)(A...)> {};
template <typename R, typename... A>
struct callable_traits<R(A...)> : callable_traits<R (*)(A...)> {};

template <typename T>
constexpr SlotType slot_type_of() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, Args>) {
        return SlotType::Binding;
    } else if constexpr (std::is_same_v<U, py::tuple>) {
        return SlotType::Tuple;
    } else if constexpr (std::is_same_v<U, py::dict>) {
        return SlotType::Dict;
    } else {
        static_assert(std::is_same_v<U, py::object> || std::is_same_v<U, py::handle>,
                      "a native function body takes py::object, py::handle, py::tuple (*args), "
                      "py::dict (**kwargs) or vp::Args parameters");
        return SlotType::Object;
    }
}

template <typename T, bool async>
constexpr bool check_parameter_type() {
    if constexpr (async) {
        static_assert(!std::is_reference_v<T> && !std::is_same_v<std::remove_cv_t<T>, py::handle>,
                      "an async body takes its parameters by value (the frame must own them)");
    } else {
        static_assert(!std::is_rvalue_reference_v<T>, "a sync body takes parameters by value or lvalue reference");
        static_assert(std::is_same_v<std::remove_cvref_t<T>, Args> || !std::is_reference_v<T> ||
                          std::is_const_v<std::remove_reference_t<T>>,
                      "a sync body takes Python objects by value or by const reference");
    }
    return true;
}

// The parameter kinds of a body type, one array per parameter list (shared by every body taking the same).
template <bool async, typename... A>
inline constexpr SlotType slot_types[sizeof...(A) + 1] = {(check_parameter_type<A, async>(), slot_type_of<A>())...,
                                                          SlotType::Object};

template <bool async, typename Parameters>
struct shape_of;
template <bool async, typename... A>
struct shape_of<async, std::tuple<A...>> {
    static BodyShape get() { return {slot_types<async, A...>, sizeof...(A)}; }
};

// The C++ argument for parameter `index` of a body: a capture first, then a bound argument.
template <typename T>
decltype(auto) argument(Args &args, PyObject *captures, size_t capture_count, size_t index);

template <typename R>
py::object to_python(R &&value) {
    using U = std::remove_cvref_t<R>;
    if constexpr (std::is_convertible_v<U, py::object>) {
        return py::object(std::forward<R>(value));
    } else if constexpr (std::is_same_v<U, bool>) {
        return py::bool_(value);
    } else {
        return py::cast(std::forward<R>(value));
    }
}

template <typename F>
py::object call_sync(const void *impl, Args &args, PyObject *captures, size_t capture_count) {
    using traits = callable_traits<F>;
    using parameters = typename traits::parameters;
    const F &body = *static_cast<const F *>(impl);
    return [&]<size_t... I>(std::index_sequence<I...>) -> py::object {
        if constexpr (std::is_void_v<typename traits::result>) {
            body(argument<std::tuple_element_t<I, parameters>>(args, captures, capture_count, I)...);
            return py::none();
        } else {
            return to_python(body(argument<std::tuple_element_t<I, parameters>>(args, captures, capture_count, I)...));
        }
    }(std::make_index_sequence<std::tuple_size_v<parameters>>());
}

template <typename F>
Coro call_async(const void *impl, Args &args, PyObject *captures, size_t capture_count) {
    using traits = callable_traits<F>;
    using parameters = typename traits::parameters;
    static_assert(std::is_same_v<typename traits::result, Coro>, "an async body returns vp::Coro");
    const F &body = *static_cast<const F *>(impl);
    return [&]<size_t... I>(std::index_sequence<I...>) -> Coro {
        return body(argument<std::tuple_element_t<I, parameters>>(args, captures, capture_count, I)...);
    }(std::make_index_sequence<std::tuple_size_v<parameters>>());
}

template <typename F>
void destroy_body(void *impl) {
    delete static_cast<F *>(impl);
}

template <typename F>
Body sync_body(F impl) {
    return Body(new F(std::move(impl)), &destroy_body<F>,
                shape_of<false, typename callable_traits<F>::parameters>::get(), &call_sync<F>, nullptr);
}

template <typename F>
Body async_body(F impl) {
    return Body(new F(std::move(impl)), &destroy_body<F>,
                shape_of<true, typename callable_traits<F>::parameters>::get(), nullptr, &call_async<F>);
}

// A native function object for `body` (sync or async).
py::object make(const std::string &name, const std::string &qualname, const std::string &module, Signature &&signature,
                Captures &&captures, Body &&body, const FunctionOptions &options);
// The same, set as `module.<name>`.
py::object define(Module module, const char *name, Signature &&signature, Captures &&captures, Body &&body,
                  const FunctionOptions &options);

// Replaces each capture of a native function that is `placeholder` by `value` (anything else is left
// as it is).
void replace_capture(py::handle function, py::handle placeholder, py::handle value);

}  // namespace detail

// A new native function object.
template <typename F>
py::object make_function(const std::string &name, const std::string &qualname, const std::string &module,
                         Signature signature, Captures captures, F impl, FunctionOptions options = {}) {
    return detail::make(name, qualname, module, std::move(signature), std::move(captures),
                        detail::sync_body(std::move(impl)), options);
}
template <typename F>
py::object make_function(const std::string &name, const std::string &qualname, const std::string &module,
                         Signature signature, F impl, FunctionOptions options = {}) {
    return detail::make(name, qualname, module, std::move(signature), Captures{}, detail::sync_body(std::move(impl)),
                        options);
}
template <typename F>
py::object make_async_function(const std::string &name, const std::string &qualname, const std::string &module,
                               Signature signature, Captures captures, F impl, FunctionOptions options = {}) {
    return detail::make(name, qualname, module, std::move(signature), std::move(captures),
                        detail::async_body(std::move(impl)), options);
}
template <typename F>
py::object make_async_function(const std::string &name, const std::string &qualname, const std::string &module,
                               Signature signature, F impl, FunctionOptions options = {}) {
    return detail::make(name, qualname, module, std::move(signature), Captures{}, detail::async_body(std::move(impl)),
                        options);
}

// Module-level functions, set as attributes of `module`.
template <typename F>
py::object def(Module module, const char *name, Signature signature, Captures captures, F impl,
               FunctionOptions options = {}) {
    return detail::define(std::move(module), name, std::move(signature), std::move(captures),
                          detail::sync_body(std::move(impl)), options);
}
template <typename F>
py::object def(Module module, const char *name, Signature signature, F impl, FunctionOptions options = {}) {
    return detail::define(std::move(module), name, std::move(signature), Captures{}, detail::sync_body(std::move(impl)),
                          options);
}
template <typename F>
py::object def_async(Module module, const char *name, Signature signature, F impl,
                     FunctionOptions options = {}) {
    return detail::define(std::move(module), name, std::move(signature), Captures{},
                          detail::async_body(std::move(impl)), options);
}

// The Python type of native functions (for pydantic's ignored_types and isinstance checks).
PyTypeObject *function_type();

// ---------------------------------------------------------------- implementation details

namespace detail {

struct Binding {
    static const py::object &slot(const Args &args, size_t index) { return args.values_[index]; }
};

template <typename T>
decltype(auto) argument(Args &args, PyObject *captures, size_t capture_count, size_t index) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, Args>) {
        if constexpr (std::is_reference_v<T>) {
            return static_cast<Args &>(args);
        } else {
            return Args(std::move(args));
        }
    } else if constexpr (std::is_same_v<U, py::handle>) {
        return index < capture_count ? py::handle(PyTuple_GET_ITEM(captures, index))
                                     : py::handle(Binding::slot(args, index - capture_count));
    } else if constexpr (std::is_same_v<T, const py::object &>) {
        // A capture binds as a temporary that lives for the call.
        return index < capture_count ? py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(captures, index))
                                     : py::object(Binding::slot(args, index - capture_count));
    } else {
        // *args and **kwargs slots always hold a tuple and a dict (checked at creation).
        PyObject *value = index < capture_count ? PyTuple_GET_ITEM(captures, index)
                                                : Binding::slot(args, index - capture_count).ptr();
        return py::reinterpret_borrow<U>(value);
    }
}

}  // namespace detail

}  // namespace vp
