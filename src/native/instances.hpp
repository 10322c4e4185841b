// pybind11's call and cast templates as most module files use them, compiled once (instances.cpp and
// instances.keyword_calls.cpp): a module file calls these instead of compiling them again (each costs a file
// 10-40 ms of compile time). A call site whose argument types are not listed instantiates its own as before;
// an entry is the argument types as call sites pass them (`obj.attr("name")(text)` with a `py::str text`
// passes `py::str &`).
#pragma once

#include <pybind11/cast.h>

#include <string>

// The keyword calls of one accessor: one to six keywords, alone or after a handle, an object or a name.
#define VP_PYBIND11_KEYWORD_CALLS_(CALL, accessor)                                                                     \
    CALL(accessor, (arg_v &&), arg_v)                                                                                  \
    CALL(accessor, (arg_v &&, arg_v &&), arg_v, arg_v)                                                                 \
    CALL(accessor, (arg_v &&, arg_v &&, arg_v &&), arg_v, arg_v, arg_v)                                                \
    CALL(accessor, (arg_v &&, arg_v &&, arg_v &&, arg_v &&), arg_v, arg_v, arg_v, arg_v)                               \
    CALL(accessor, (arg_v &&, arg_v &&, arg_v &&, arg_v &&, arg_v &&), arg_v, arg_v, arg_v, arg_v, arg_v)              \
    CALL(accessor, (arg_v &&, arg_v &&, arg_v &&, arg_v &&, arg_v &&, arg_v &&), arg_v, arg_v, arg_v, arg_v, arg_v,    \
         arg_v)                                                                                                        \
    CALL(accessor, (handle &, arg_v &&), handle &, arg_v)                                                              \
    CALL(accessor, (object &, arg_v &&), object &, arg_v)                                                              \
    CALL(accessor, (object &, arg_v &&, arg_v &&), object &, arg_v, arg_v)                                             \
    CALL(accessor, (const char *&, arg_v &&), const char *&, arg_v)

// CALL(accessor, parameters, argument types...): the call operator of `obj.attr("name")`
// (detail::str_attr_accessor), `obj.attr(name)` (detail::obj_attr_accessor) or a handle.
// OTHER(declaration): any other function template specialization.
// Two lists, each compiled in a source of its own: the positional calls (instances.cpp), and the keyword calls
// with the other specializations (instances.keyword_calls.cpp).
#define VP_PYBIND11_INSTANCES(CALL, OTHER)                                                                             \
    VP_PYBIND11_POSITIONAL_CALLS(CALL) VP_PYBIND11_KEYWORD_CALLS_AND_OTHERS(CALL, OTHER)

// An entry names the object called, the parameter list as the instantiated function has it, and
// the template arguments that produce it. The last two must agree under reference collapsing: a
// named `object` is deduced as `object &` and stays `object &`, while a temporary is deduced as
// `object` and arrives as `object &&`. The parentheses keep the commas of a parameter list inside
// one macro argument. The `handle` entries also serve `py::object` and its subclasses, which
// inherit that call operator. Listing an entry twice would define one specialization twice in
// instances.cpp, which is an error.
#define VP_PYBIND11_POSITIONAL_CALLS(CALL)                                                                             \
    CALL(detail::str_attr_accessor, ())                                                                                \
    CALL(detail::str_attr_accessor, (pybind11::str &), pybind11::str &)                                                \
    CALL(detail::str_attr_accessor, (object &), object &)                                                              \
    CALL(detail::str_attr_accessor, (const object &), const object &)                                                  \
    CALL(detail::str_attr_accessor, (object &&), object)                                                               \
    CALL(detail::str_attr_accessor, (handle &), handle &)                                                              \
    CALL(detail::str_attr_accessor, (handle &&), handle)                                                               \
    CALL(detail::str_attr_accessor, (list &), list &)                                                                  \
    CALL(detail::str_attr_accessor, (std::string &&), std::string)                                                     \
    CALL(detail::str_attr_accessor, (const std::string &), const std::string &)                                        \
    CALL(detail::str_attr_accessor, (const char *const &), const char *const &)                                        \
    CALL(detail::str_attr_accessor, (detail::str_attr_accessor &&), detail::str_attr_accessor)                         \
    CALL(detail::str_attr_accessor, (detail::obj_attr_accessor &&), detail::obj_attr_accessor)                         \
    CALL(detail::str_attr_accessor, (object &, object &), object &, object &)                                          \
    CALL(detail::str_attr_accessor, (handle &, handle &), handle &, handle &)                                          \
    CALL(detail::str_attr_accessor, (object &, object &, object &), object &, object &, object &)                      \
    CALL(detail::obj_attr_accessor, ())                                                                                \
    CALL(detail::obj_attr_accessor, (handle &), handle &)                                                              \
    CALL(detail::obj_attr_accessor, (object &), object &)                                                              \
    CALL(detail::obj_attr_accessor, (pybind11::str &&), pybind11::str)                                                 \
    CALL(detail::obj_attr_accessor, (object &&), object)                                                               \
    CALL(detail::obj_attr_accessor, (handle &, handle &), handle &, handle &)                                          \
    CALL(detail::obj_attr_accessor, (object &, object &), object &, object &)                                          \
    CALL(detail::obj_attr_accessor, (object &, object &, object &), object &, object &, object &)                      \
    CALL(handle, ())                                                                                                   \
    CALL(handle, (handle &), handle &)                                                                                 \
    CALL(handle, (object &), object &)                                                                                 \
    CALL(handle, (const object &), const object &)                                                                     \
    CALL(handle, (object &&), object)                                                                                  \
    CALL(handle, (list &), list &)                                                                                     \
    CALL(handle, (detail::kwargs_proxy &&), detail::kwargs_proxy)                                                      \
    CALL(handle, (const std::string &, arg_v &&), const std::string &, arg_v)                                          \
    CALL(handle, (detail::str_attr_accessor &&), detail::str_attr_accessor)                                            \
    CALL(detail::str_attr_accessor, (detail::kwargs_proxy &&), detail::kwargs_proxy)                                   \
    CALL(handle, (pybind11::str &), pybind11::str &)

// The block of keyword calls is repeated for the three callers, so a line added to it yields three
// instances. Keywords appear as `arg_v &&` because `py::arg("x") = value` makes a temporary of
// that type. The OTHER entries are whole declarations, return type included, and must match
// pybind11's own templates exactly, or the instantiation names no template and does not compile.
// Commas inside angle brackets do not shield a macro argument: the two-element `make_tuple` entry
// reaches OTHER in several pieces, so the macro passed as OTHER has to be variadic.
#define VP_PYBIND11_KEYWORD_CALLS_AND_OTHERS(CALL, OTHER)                                                              \
    VP_PYBIND11_KEYWORD_CALLS_(CALL, detail::str_attr_accessor)                                                        \
    VP_PYBIND11_KEYWORD_CALLS_(CALL, detail::obj_attr_accessor)                                                        \
    VP_PYBIND11_KEYWORD_CALLS_(CALL, handle)                                                                           \
    OTHER(typing::Tuple<object &> make_tuple<return_value_policy::automatic_reference>(object &))                      \
    OTHER(typing::Tuple<const object &> make_tuple<return_value_policy::automatic_reference>(const object &))          \
    OTHER(typing::Tuple<object &, object &> make_tuple<return_value_policy::automatic_reference>(object &, object &))  \
    OTHER(typing::Tuple<const object &, const object &> make_tuple<return_value_policy::automatic_reference>(          \
        const object &, const object &))                                                                               \
    OTHER(std::string move<std::string>(object &&))                                                                    \
    OTHER(bool move<bool>(object &&))                                                                                  \
    OTHER(double move<double>(object &&))                                                                              \
    OTHER(long move<long>(object &&))                                                                                  \
    OTHER(std::string cast<std::string>(object &&))

// Writes the declaration without a leading `template`, so that the same text serves the extern
// declarations here and the definitions in the instance sources. `CALL(handle, (object &), object
// &)` becomes `object
// detail::object_api<handle>::operator()<return_value_policy::automatic_reference, object
// &>(object &) const`. For an entry with no arguments, `__VA_OPT__` leaves out the comma after the
// policy, which would otherwise be a syntax error. The policy is the one pybind11 uses when a call
// site names none; a call with another policy is a different specialization and is not covered.
// The names are unqualified, so the expansion has to stand inside namespace pybind11.
#define VP_PYBIND11_CALL_(accessor, parameters, ...)                                                                   \
    object                                                                                                             \
    detail::object_api<accessor>::operator()<return_value_policy::automatic_reference __VA_OPT__(, ) __VA_ARGS__>      \
        parameters const

namespace pybind11 {
// An extern template declaration tells the compiler not to emit the specialization in this source
// and to leave it to the linker. Every entry therefore needs its matching definition in one linked
// source, or call sites fail with an undefined symbol. A source that defines the instances may
// include this header as well, since a declaration may come before the definition in the same
// source.
#define VP_EXTERN_CALL_(...) extern template VP_PYBIND11_CALL_(__VA_ARGS__);
// Variadic so that a declaration split at its template commas is put together again by
// `__VA_ARGS__`.
#define VP_EXTERN_OTHER_(...) extern template __VA_ARGS__;
// Expands both lists, so each file that includes this header sees every declaration, whichever
// source holds the definition. The two helper macros are only needed for this line and are
// undefined after it, while the list macros and `VP_PYBIND11_CALL_` stay defined because the
// instance sources expand them again with macros of their own. Keeping declarations and
// definitions on the same lists means that a new entry reaches both in one edit.
VP_PYBIND11_INSTANCES(VP_EXTERN_CALL_, VP_EXTERN_OTHER_)
#undef VP_EXTERN_CALL_
#undef VP_EXTERN_OTHER_
}  // namespace pybind11
