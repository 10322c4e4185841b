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
#include <functional>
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

    std::vector<Param> params;
    py::object return_annotation;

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

// The type-erased body every native function runs: the bound arguments and the captures tuple.
using SyncBody = std::function<py::object(Args &, PyObject *captures)>;
using AsyncBody = std::function<Coro(Args &, PyObject *captures)>;

struct BodyShape {
    std::vector<SlotType> parameters;  // the C++ parameters, captures first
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
constexpr void check_parameter_type() {
    if constexpr (async) {
        static_assert(!std::is_reference_v<T> && !std::is_same_v<std::remove_cv_t<T>, py::handle>,
                      "an async body takes its parameters by value (the frame must own them)");
    } else {
        static_assert(!std::is_rvalue_reference_v<T>, "a sync body takes parameters by value or lvalue reference");
        static_assert(std::is_same_v<std::remove_cvref_t<T>, Args> || !std::is_reference_v<T> ||
                          std::is_const_v<std::remove_reference_t<T>>,
                      "a sync body takes Python objects by value or by const reference");
    }
}

template <typename F, bool async>
BodyShape shape_of() {
    using parameters = typename callable_traits<F>::parameters;
    return [&]<size_t... I>(std::index_sequence<I...>) {
        (check_parameter_type<std::tuple_element_t<I, parameters>, async>(), ...);
        return BodyShape{{slot_type_of<std::tuple_element_t<I, parameters>>()...}};
    }(std::make_index_sequence<std::tuple_size_v<parameters>>());
}

struct Binding;  // reaches the slots of an Args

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
SyncBody sync_body(F impl, size_t capture_count) {
    using traits = callable_traits<F>;
    using parameters = typename traits::parameters;
    return [impl = std::move(impl), capture_count](Args &args, PyObject *captures) -> py::object {
        return [&]<size_t... I>(std::index_sequence<I...>) -> py::object {
            if constexpr (std::is_void_v<typename traits::result>) {
                impl(argument<std::tuple_element_t<I, parameters>>(args, captures, capture_count, I)...);
                return py::none();
            } else {
                return to_python(
                    impl(argument<std::tuple_element_t<I, parameters>>(args, captures, capture_count, I)...));
            }
        }(std::make_index_sequence<std::tuple_size_v<parameters>>());
    };
}

template <typename F>
AsyncBody async_body(F impl, size_t capture_count) {
    using traits = callable_traits<F>;
    using parameters = typename traits::parameters;
    static_assert(std::is_same_v<typename traits::result, Coro>, "an async body returns vp::Coro");
    return [impl = std::move(impl), capture_count](Args &args, PyObject *captures) -> Coro {
        return [&]<size_t... I>(std::index_sequence<I...>) -> Coro {
            return impl(argument<std::tuple_element_t<I, parameters>>(args, captures, capture_count, I)...);
        }(std::make_index_sequence<std::tuple_size_v<parameters>>());
    };
}

py::object make_sync(const std::string &name, const std::string &qualname, const std::string &module,
                     Signature signature, Captures captures, BodyShape shape, SyncBody body,
                     const FunctionOptions &options);
py::object make_async(const std::string &name, const std::string &qualname, const std::string &module,
                      Signature signature, Captures captures, BodyShape shape, AsyncBody body,
                      const FunctionOptions &options);

// Replaces each capture of a native function that is `placeholder` by `value` (anything else is left
// as it is).
void replace_capture(py::handle function, py::handle placeholder, py::handle value);

}  // namespace detail

// A new native function object.
template <typename F>
py::object make_function(const std::string &name, const std::string &qualname, const std::string &module,
                         Signature signature, Captures captures, F impl, FunctionOptions options = {}) {
    size_t count = captures.size();
    return detail::make_sync(name, qualname, module, std::move(signature), std::move(captures),
                             detail::shape_of<F, false>(), detail::sync_body(std::move(impl), count), options);
}
template <typename F>
py::object make_function(const std::string &name, const std::string &qualname, const std::string &module,
                         Signature signature, F impl, FunctionOptions options = {}) {
    return make_function(name, qualname, module, std::move(signature), Captures{}, std::move(impl), options);
}
template <typename F>
py::object make_async_function(const std::string &name, const std::string &qualname, const std::string &module,
                               Signature signature, Captures captures, F impl, FunctionOptions options = {}) {
    size_t count = captures.size();
    return detail::make_async(name, qualname, module, std::move(signature), std::move(captures),
                              detail::shape_of<F, true>(), detail::async_body(std::move(impl), count), options);
}
template <typename F>
py::object make_async_function(const std::string &name, const std::string &qualname, const std::string &module,
                               Signature signature, F impl, FunctionOptions options = {}) {
    return make_async_function(name, qualname, module, std::move(signature), Captures{}, std::move(impl), options);
}

// Module-level functions, set as attributes of `module`.
template <typename F>
py::object def(Module module, const char *name, Signature signature, Captures captures, F impl,
               FunctionOptions options = {}) {
    py::object f = make_function(name, name, py::str(module.attr("__name__")), std::move(signature),
                                 std::move(captures), std::move(impl), options);
    module.attr(name) = f;
    return f;
}
template <typename F>
py::object def(Module module, const char *name, Signature signature, F impl, FunctionOptions options = {}) {
    return def(module, name, std::move(signature), Captures{}, std::move(impl), options);
}
template <typename F>
py::object def_async(Module module, const char *name, Signature signature, F impl,
                     FunctionOptions options = {}) {
    py::object f = make_async_function(name, name, py::str(module.attr("__name__")), std::move(signature),
                                       std::move(impl), options);
    module.attr(name) = f;
    return f;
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
