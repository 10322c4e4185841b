// A callable standing for the bound method `self.<name>` of one class's own function, called by vectorcall
// through a native fast path: it calls, describes, copies and pickles itself as that bound method does.
#pragma once

#include "native/support.hpp"

namespace vp {
namespace py = pybind11;

// What the callables of one kind share (a static of their module, alive for the process).
struct BoundCallKind {
    const char *type_name;     // qualified name of the kind's type
    const char *description;   // shown by the repr: "<description of self!r>"
    PyObject *(*function)();   // the function it stands for (borrowed, alive for the process)
    const char *name;          // the method's name: the pickled form is `getattr(self, name)`
    // The fast path, `callable(*args)`: takes the call apart itself, or hands it to call_bound.
    vectorcallfunc call;
    PyTypeObject *type = nullptr;  // made on first use
    PyObject *signature = nullptr;  // the function's signature without `self`, made on first use
};

// A new callable of `kind` bound to `self`.
py::object make_bound_call(BoundCallKind &kind, py::handle self);
// The object a callable of a kind is bound to (borrowed).
PyObject *bound_self(PyObject *callable);
// `function(self, *args)` for a callable of a kind: the bound method's call, with its binding and its errors.
PyObject *call_bound(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames);

}  // namespace vp
