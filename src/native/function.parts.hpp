// Private to the bridge's native functions: what function.cpp (the function type, argument binding) and its
// parts share: function.spec.cpp (a function's checked description, its inspect signature and annotations) and
// function.binding_errors.cpp (the TypeError texts of a failed binding).
#pragma once

#include "native/function.hpp"

#include <string>
#include <vector>

namespace vp {
namespace py = pybind11;

// What a native function object knows about its parameters and body.
struct FunctionSpec {
    FunctionSpec(const std::string &name_, const std::string &qualname_, Signature sig, detail::Body &&body_,
                 size_t capture_count_);

    // The body's C++ parameters must match the captures and the signature one to one.
    void check_body(const std::string &where, const detail::BodyShape &shape, size_t capture_count) const;

    py::str name;
    py::str qualname;
    std::vector<Param> params;
    py::object return_annotation;
    size_t positional = 0;
    size_t required_positional = 0;  // positional parameters up to the last one without a default
    int var_positional = -1;
    int var_keyword = -1;
    size_t capture_count;
    detail::Body body;
};

// Argument binding with Python's own error texts (the binding in function.cpp, the texts in
// function.binding_errors.cpp).
struct FunctionBinder {
    static bool fail(FunctionSpec &s, const char *format, PyObject *detail);

    static bool fail(FunctionSpec &s, const std::string &text);

    // "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as Python lists missing arguments.
    static std::string name_list(const std::vector<std::string> &names);

    // Worded as the interpreter words it: a range where positional parameters have defaults, and the keyword-only
    // arguments given beside the positional ones.
    static bool too_many_positional(FunctionSpec &s, const Args &out, size_t given);

    static bool missing(FunctionSpec &s, const Args &out, bool keyword_only);

    // The parameter a keyword names (params.size() for none): by identity first, as keyword names are interned
    // on the usual paths, and by value only when no name is the same object.
    // The parameter `key` names, the parameter count when it names none, -1 with an error set when an `__eq__` of
    // a str subclass raised. Names compare as the interpreter's own binding does: identity, then `key == name`.
    // Inline: defined in function.cpp, the only source that calls it, on the binding's path.
    static inline Py_ssize_t keyword_index(const FunctionSpec &s, PyObject *key);

    static bool bind(FunctionSpec &s, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Args &out);
};

// ---- function.spec.cpp ---------------------------------------------------------------------------------------

namespace functions {

// New references: the function's inspect.Signature, and its __annotations__ dict.
PyObject *signature_of(FunctionSpec &spec);
PyObject *annotations_of(FunctionSpec &spec);
// The inspect.Signature of each overload.
py::tuple overloads_of(const std::vector<Signature> &overloads);

}  // namespace functions

}  // namespace vp
