// Part of vorl_pipeline.steps.pipeline_step: the callable a step adds to the graph as its node. For a step whose
// `_execute_step` is the base's own it is a vp::BoundCallKind callable that takes the graph library's `runtime=`
// and `config=` keywords without binding them generically and starts the node's coroutine directly; it calls and
// describes itself as the bound `_execute_step` does.
#include "vorl_pipeline/steps/pipeline_step.hpp"
#include "vorl_pipeline/steps/pipeline_step.parts.hpp"

#include "native/bound_call.hpp"

namespace vorl::steps {
namespace {

// The base's own `_execute_step`, the function the node stands for (borrowed, kept for the process).
PyObject *base_function() {
    return vp::own_member(reinterpret_cast<PyTypeObject *>(step_class.ptr()), VP_STR("_execute_step").ptr());
}

PyObject *node_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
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
        return vp::call_bound(callable, args, nargsf, kwnames);
    }
    return vp::answering([&] {
        auto borrow = [](PyObject *value) { return py::reinterpret_borrow<py::object>(value); };
        return execute_step(borrow(vp::bound_self(callable)), borrow(found[0]), borrow(found[1]), borrow(found[2]))
            .into_python(VP_STR("_execute_step"), VP_STR("BasePipelineStep._execute_step"), callable);
    });
}

vp::BoundCallKind step_node{
    .type_name = "vorl_pipeline.steps.pipeline_step.step_node",
    .description = "step node BasePipelineStep._execute_step",
    .function = base_function,
    .name = "_execute_step",
    .call = node_vectorcall,
};

}  // namespace

py::object graph_node_of(py::handle self) {
    if (!resolves_to_base(self, VP_STR("_execute_step"))) {
        return self.attr(VP_STR("_execute_step"));
    }
    return vp::make_bound_call(step_node, self);
}

}  // namespace vorl::steps
