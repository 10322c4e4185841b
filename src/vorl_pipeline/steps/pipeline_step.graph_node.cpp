// Part of vorl_pipeline.steps.pipeline_step: the callable a step adds to the graph as its node. For a step whose
// `_execute_step` is the base's own it is a small object of its own, called by vectorcall, that takes the graph
// library's `runtime=` and `config=` keywords without binding them generically and starts the node's coroutine
// directly; it calls and describes itself as the bound `_execute_step` does.
#include "vorl_pipeline/steps/pipeline_step.hpp"
#include "vorl_pipeline/steps/pipeline_step.parts.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace vorl::steps {
namespace {

struct StepNodeObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *step;
};

StepNodeObject *as_node(PyObject *self) { return reinterpret_cast<StepNodeObject *>(self); }

// The base's own `_execute_step`, the function the node stands for (borrowed, kept for the process).
PyObject *base_function() {
    return vp::own_member(reinterpret_cast<PyTypeObject *>(step_class.ptr()), VP_STR("_execute_step").ptr());
}

// `step._execute_step(*args)` through the base's function, for the calls the node does not take apart itself:
// the same binding, the same errors.
PyObject *call_bound(PyObject *step, PyObject *const *args, size_t nargs, PyObject *kwnames) {
    const size_t total = nargs + (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    std::vector<PyObject *> stack(total + 1);
    stack[0] = step;
    std::copy(args, args + total, stack.begin() + 1);
    return PyObject_Vectorcall(base_function(), stack.data(), nargs + 1, kwnames);
}

PyObject *node_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    PyObject *step = as_node(callable)->step;
    const size_t nargs = PyVectorcall_NARGS(nargsf);
    // (state, runtime[, config]) by position, or state by position and the rest by the keywords the graph passes.
    PyObject *found[3] = {nullptr, nullptr, Py_None};
    bool taken = nargs >= 1 && nargs <= 3;
    for (size_t i = 0; taken && i < nargs; ++i) {
        found[i] = args[i];
    }
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; taken && k < keywords; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        const size_t index = key == VP_STR("runtime").ptr() ? 1 : key == VP_STR("config").ptr() ? 2 : 0;
        taken = index >= nargs;
        if (taken) {
            found[index] = args[nargs + static_cast<size_t>(k)];
        }
    }
    if (!taken || !found[1]) {
        return call_bound(step, args, nargs, kwnames);
    }
    return vp::answering([&] {
        auto borrow = [](PyObject *value) { return py::reinterpret_borrow<py::object>(value); };
        return execute_step(borrow(step), borrow(found[0]), borrow(found[1]), borrow(found[2]))
            .into_python(VP_STR("_execute_step"), VP_STR("BasePipelineStep._execute_step"), callable);
    });
}

// The bound `_execute_step`'s signature: the function's without `self`.
PyObject *get_signature(PyObject *, void *) {
    return vp::answering([] {
        return VP_CACHED([] {
            py::object signature = VP_IMPORT("inspect", "signature")(py::handle(base_function()));
            py::list parameters(signature.attr("parameters").attr("values")());
            return signature.attr("replace")(py::arg("parameters") = parameters[py::slice(1, std::nullopt, 1)]);
        }());
    });
}
PyObject *get_doc(PyObject *, void *) { return PyObject_GetAttr(base_function(), VP_STR("__doc__").ptr()); }
PyObject *get_self(PyObject *self, void *) { return Py_NewRef(as_node(self)->step); }
PyObject *get_function(PyObject *, void *) { return Py_NewRef(base_function()); }

// Forwarded to the function: name, qualified name, module, doc, annotations and the coroutine marker.
PyObject *node_getattro(PyObject *self, PyObject *name) {
    PyObject *value = PyObject_GenericGetAttr(self, name);
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    return PyObject_GetAttr(base_function(), name);
}

PyObject *node_repr(PyObject *self) {
    return PyUnicode_FromFormat("<step node BasePipelineStep._execute_step of %R>", as_node(self)->step);
}

// Copied or pickled, the node becomes the step's bound `_execute_step`, which it stands for.
PyObject *node_reduce(PyObject *self, PyObject *) {
    return vp::answering([self] {
        return py::make_tuple(VP_IMPORT("builtins", "getattr"), py::make_tuple(py::handle(as_node(self)->step),
                                                                               VP_STR("_execute_step")));
    });
}

int node_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_node(self)->step);
    return 0;
}

// No clear slot: as a bound method, the node holds its step for its whole life (the collector breaks a cycle
// through it at the step or at whatever else the cycle holds), so whatever reaches the node finds its step.
void node_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_DECREF(as_node(self)->step);
    PyTypeObject *type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef node_methods[] = {
    {"__reduce__", node_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef node_getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__self__", get_self, nullptr, nullptr, nullptr},
    {"__func__", get_function, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef node_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(StepNodeObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject *node_type() {
    static PyTypeObject *type = [] {
        static PyType_Slot slots[] = {
            {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
            {Py_tp_getattro, reinterpret_cast<void *>(node_getattro)},
            {Py_tp_repr, reinterpret_cast<void *>(node_repr)},
            {Py_tp_methods, node_methods},
            {Py_tp_getset, node_getset},
            {Py_tp_members, node_members},
            {Py_tp_traverse, reinterpret_cast<void *>(node_traverse)},
            {Py_tp_dealloc, reinterpret_cast<void *>(node_dealloc)},
            {0, nullptr},
        };
        static PyType_Spec spec = {
            "vorl_pipeline.steps.pipeline_step.step_node",
            sizeof(StepNodeObject),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                Py_TPFLAGS_IMMUTABLETYPE,
            slots,
        };
        PyObject *made = PyType_FromSpec(&spec);
        if (!made) {
            throw py::error_already_set();
        }
        return reinterpret_cast<PyTypeObject *>(made);
    }();
    return type;
}

}  // namespace

py::object graph_node_of(py::handle self) {
    if (!resolves_to_base(self, VP_STR("_execute_step"))) {
        return self.attr(VP_STR("_execute_step"));
    }
    auto *node = PyObject_GC_New(StepNodeObject, node_type());
    if (!node) {
        throw py::error_already_set();
    }
    node->vectorcall = node_vectorcall;
    node->step = Py_NewRef(self.ptr());
    PyObject_GC_Track(node);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(node));
}

}  // namespace vorl::steps
