/*
 * Builds callables that act as one object's bound method but reach the function through a native
 * fast path. make_bound_call makes the kind's type on first use and copies the kind's fast path
 * into the new object, where the vectorcall protocol looks for it. A fast path may hand a call to
 * call_bound, which puts the object before the arguments and calls the whole function. Type and
 * signature are cached on the shared kind, so it must outlive its callables.
 */
#include "native/bound_call.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace vp {
namespace {

struct BoundCallObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Owned: make_bound_call takes the reference and bound_dealloc gives it back.
    PyObject *self;
    BoundCallKind *kind;
};

BoundCallObject *as_bound(PyObject *callable) { return reinterpret_cast<BoundCallObject *>(callable); }
PyObject *function_of(PyObject *callable) { return as_bound(callable)->kind->function(); }

// The function's signature without its first parameter.
PyObject *get_signature(PyObject *callable, void *) {
    BoundCallKind &kind = *as_bound(callable)->kind;
    if (!kind.signature) {
        PyObject *made = answering([&] {
            py::object signature = VP_IMPORT("inspect", "signature")(py::handle(kind.function()));
            py::list parameters(signature.attr("parameters").attr("values")());
            // `parameters` is a list because a view of dict values can't be sliced. `(self, a,
            // b=1)` becomes `(a, b=1)`, with the return annotation kept by `replace`.
            return signature.attr("replace")(py::arg("parameters") = parameters[py::slice(1, std::nullopt, 1)]);
        });
        if (!made) {
            return nullptr;
        }
        kind.signature = made;  // kept for the process
    }
    return Py_NewRef(kind.signature);
}
// Needs its own getter: the type has a `__doc__` entry too, which generic lookup would find before
// bound_getattro could forward the name.
PyObject *get_doc(PyObject *callable, void *) { return PyObject_GetAttr(function_of(callable), VP_STR("__doc__").ptr()); }
PyObject *get_self(PyObject *callable, void *) { return Py_NewRef(as_bound(callable)->self); }
PyObject *get_function(PyObject *callable, void *) { return Py_NewRef(function_of(callable)); }

// Forwarded to the function: name, qualified name, module, doc, annotations and the coroutine marker.
PyObject *bound_getattro(PyObject *callable, PyObject *name) {
    PyObject *value = PyObject_GenericGetAttr(callable, name);
    // Only a missing attribute is forwarded; any other error raised by a getter reaches the caller
    // unchanged.
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    return PyObject_GetAttr(function_of(callable), name);
}

PyObject *bound_repr(PyObject *callable) {
    return PyUnicode_FromFormat("<%s of %R>", as_bound(callable)->kind->description, as_bound(callable)->self);
}

// Copied or pickled, the callable becomes the bound method it stands for.
PyObject *bound_reduce(PyObject *callable, PyObject *) {
    return answering([callable] {
        // Loading looks the name up on the restored object, so an override found there is what
        // comes back.
        return py::make_tuple(VP_IMPORT("builtins", "getattr"),
                              py::make_tuple(py::handle(as_bound(callable)->self), py::str(as_bound(callable)->kind->name)));
    });
}

int bound_traverse(PyObject *callable, visitproc visit, void *arg) {
    // Instances of a heap type own a reference to it, so the collector has to count it here.
    Py_VISIT(Py_TYPE(callable));
    Py_VISIT(as_bound(callable)->self);
    return 0;
}

// No clear slot: as a bound method, the callable holds its object for its whole life (the collector breaks a
// cycle through it at the object or at whatever else the cycle holds), so whatever reaches it finds its object.
void bound_dealloc(PyObject *callable) {
    // Must come first, so that a collection set off by the decref below never visits a
    // half-released object.
    PyObject_GC_UnTrack(callable);
    Py_DECREF(as_bound(callable)->self);
    // Read before tp_free, as the object's memory is gone afterwards; the type's own reference is
    // dropped last.
    PyTypeObject *type = Py_TYPE(callable);
    type->tp_free(callable);
    Py_DECREF(type);
}

PyMethodDef bound_methods[] = {
    {"__reduce__", bound_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef bound_getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__self__", get_self, nullptr, nullptr, nullptr},
    {"__func__", get_function, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Type specs have no slot for the vectorcall offset: this specially named member supplies it, and
// the HAVE_VECTORCALL flag depends on it.
PyMemberDef bound_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(BoundCallObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *type_of(BoundCallKind &kind) {
    if (!kind.type) {
        static PyType_Slot slots[] = {
            {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
            {Py_tp_getattro, reinterpret_cast<void *>(bound_getattro)},
            {Py_tp_repr, reinterpret_cast<void *>(bound_repr)},
            {Py_tp_methods, bound_methods},
            {Py_tp_getset, bound_getset},
            {Py_tp_members, bound_members},
            {Py_tp_traverse, reinterpret_cast<void *>(bound_traverse)},
            {Py_tp_dealloc, reinterpret_cast<void *>(bound_dealloc)},
            {0, nullptr},
        };
        // Python code can't instantiate the type, so instances come from make_bound_call with all
        // their fields set.
        PyType_Spec spec = {
            kind.type_name,
            sizeof(BoundCallObject),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                Py_TPFLAGS_IMMUTABLETYPE,
            slots,
        };
        PyObject *made = PyType_FromSpec(&spec);
        if (!made) {
            throw py::error_already_set();
        }
        kind.type = reinterpret_cast<PyTypeObject *>(made);  // kept for the process
    }
    return kind.type;
}

}  // namespace

py::object make_bound_call(BoundCallKind &kind, py::handle self) {
    // The fields after the object header start uninitialised, so each must be set before tracking,
    // when the collector may begin to visit the object.
    auto *made = PyObject_GC_New(BoundCallObject, type_of(kind));
    if (!made) {
        throw py::error_already_set();
    }
    made->vectorcall = kind.call;
    made->self = Py_NewRef(self.ptr());
    made->kind = &kind;
    PyObject_GC_Track(made);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(made));
}

PyObject *bound_self(PyObject *callable) { return as_bound(callable)->self; }

// Keyword values follow the positional ones in `args`, and `kwnames` holds just their names. For
// `callable(1, 2, k=3)`, nargs is 2 and total 3; the stack becomes self, 1, 2, 3, and the function
// is told of 3 positional arguments. The stack borrows its references, as the caller keeps the
// arguments alive during the call.
PyObject *call_bound(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const size_t nargs = PyVectorcall_NARGS(nargsf);
    const size_t total = nargs + (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    std::vector<PyObject *> stack(total + 1);
    stack[0] = as_bound(callable)->self;
    std::copy(args, args + total, stack.begin() + 1);
    return PyObject_Vectorcall(function_of(callable), stack.data(), nargs + 1, kwnames);
}

}  // namespace vp
