// Native functions: one callable type for every function and method the package defines.
//
// A native function binds arguments like a Python function (positional, keyword, defaults, *args,
// **kwargs), binds as a method on instances, has __name__/__qualname__/__module__/__doc__/__dict__,
// an inspect-able __signature__, optional __isabstractmethod__, and, when async, the marker that
// inspect.iscoroutinefunction reads. Async functions return native coroutines.
#pragma once

#include "native/coroutine.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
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

// Arguments bound to a signature, one slot per parameter in order (a *args slot holds a tuple, a
// **kwargs slot a dict).
class Args {
public:
    py::object &operator[](size_t i) { return values_[i]; }
    const py::object &operator[](size_t i) const { return values_[i]; }
    // True when the caller passed parameter `i` (rather than its default).
    bool given(size_t i) const { return (given_ >> i) & 1u; }
    size_t size() const { return values_.size(); }

private:
    std::vector<py::object> values_;
    std::uint64_t given_ = 0;
    friend struct FunctionBinder;
};

using SyncImpl = std::function<py::object(Args &)>;
using AsyncImpl = std::function<Coro(Args)>;

struct FunctionOptions {
    const char *doc = nullptr;
    bool abstract = false;
};

// A new native function object.
py::object make_function(const std::string &name, const std::string &qualname, const std::string &module,
                         Signature signature, SyncImpl impl, FunctionOptions options = {});
py::object make_async_function(const std::string &name, const std::string &qualname,
                               const std::string &module, Signature signature, AsyncImpl impl,
                               FunctionOptions options = {});

// Module-level functions, set as attributes of `module`.
py::object def(py::module_ module, const char *name, Signature signature, SyncImpl impl,
               FunctionOptions options = {});
py::object def_async(py::module_ module, const char *name, Signature signature, AsyncImpl impl,
                     FunctionOptions options = {});

// The Python type of native functions (for pydantic's ignored_types and isinstance checks).
PyTypeObject *function_type();

}  // namespace vp
