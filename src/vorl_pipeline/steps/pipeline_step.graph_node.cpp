// Part of vorl_pipeline.steps.pipeline_step: what a step adds to the graph as its node. For a step whose
// `_execute_step` is the base's own it is a `_GraphNode`: a langchain Runnable, which the graph library runs as it
// is, whose `ainvoke` hands the graph's task the step's coroutine itself (no wrapping coroutine, no keywords filled
// per call). Its `afunc` is a vp::BoundCallKind callable that takes the graph library's `runtime=` and `config=`
// keywords without binding them generically and starts the node's coroutine directly; it calls and describes
// itself as the bound `_execute_step` does.
#include "vorl_pipeline/steps/pipeline_step.hpp"
#include "vorl_pipeline/steps/pipeline_step.parts.hpp"

#include "native/bound_call.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/langgraph_internals.hpp"

namespace vorl::steps {
namespace {

// The base's own `_execute_step`, the function the node stands for (borrowed, kept for the process).
PyObject *base_function() {
    return vp::own_member(reinterpret_cast<PyTypeObject *>(step_class.ptr()), VP_STR("_execute_step").ptr());
}

// The node's coroutine for one run of the step that `callable` (a node of the kind below) is bound to.
py::object start_node(PyObject *callable, PyObject *state, PyObject *runtime, PyObject *config) {
    auto borrow = [](PyObject *value) { return py::reinterpret_borrow<py::object>(value); };
    return execute_step(borrow(vp::bound_self(callable)), borrow(state), borrow(runtime), borrow(config))
        .into_python(VP_STR("_execute_step"), VP_STR("BasePipelineStep._execute_step"), callable);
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
    return vp::answering([&] { return start_node(callable, found[0], found[1], found[2]); });
}

vp::BoundCallKind step_node{
    .type_name = "vorl_pipeline.steps.pipeline_step.step_node",
    .description = "step node BasePipelineStep._execute_step",
    .function = base_function,
    .name = "_execute_step",
    .call = node_vectorcall,
};

constexpr const char *kModule = "vorl_pipeline.steps.pipeline_step";

// The node's name in the graph library's messages.
std::string node_name(py::handle node) { return utf8(text_of(VP_FIELD(node, "name"))); }

// `afunc(input, runtime=..., config=...)` with the runtime the graph library keeps in the task's configuration,
// filled in as the graph library's own wrapper of a node function fills them; keywords given to `ainvoke` go on
// to `afunc` in their place.
py::object node_ainvoke(py::handle node, py::handle input, py::object config, py::dict kwargs) {
    if (config.is_none()) {
        config = VP_IMPORT("langchain_core.runnables.config", "ensure_config")();
    }
    py::object configurable = run_configurable(config);
    py::object runtime = configurable.is_none() ? py::object(py::none())
                                                : entry_or_none(configurable, VP_STR(vorl::langgraph::kRuntimeKey));
    const bool runtime_given = kwargs.contains(VP_STR("runtime"));
    if (!runtime_given && !vp::truthy(runtime)) {
        vp::raise(PyExc_ValueError, "Missing required config key 'N/A' for '" + node_name(node) + "'.");
    }
    py::object afunc = VP_FIELD(node, "afunc");
    if (kwargs.empty()) {
        // the node the step made, started without a call through it; any other `afunc` is called
        return Py_TYPE(afunc.ptr()) == step_node.type ? start_node(afunc.ptr(), input.ptr(), runtime.ptr(), config.ptr())
                                                      : vp::call(afunc, input, runtime, config);
    }
    if (!runtime_given) {
        kwargs[VP_STR("runtime")] = runtime;
    }
    if (!kwargs.contains(VP_STR("config"))) {
        kwargs[VP_STR("config")] = config;
    }
    return vp::call_with_keywords(afunc, kwargs, input);
}

[[noreturn]] void node_invoke(py::handle node, py::handle, py::handle, py::handle) {
    vp::raise(PyExc_TypeError, "No synchronous function provided to \"" + node_name(node) +
                                   "\".\nEither initialize with a synchronous function or invoke via the async API "
                                   "(ainvoke, astream, etc.)");
}

}  // namespace

void add_graph_node_class(vp::Module module) {
    vp::ClassBuilder node(module, "_GraphNode", py::make_tuple(VP_IMPORT("langchain_core.runnables", "Runnable")));
    node.doc("The runnable a step adds to the graph as its node: runs the step's `_execute_step` (its `afunc`).")
        .def("__init__", "self, name, afunc",
             [](py::handle self, py::handle name, py::handle afunc) {
                 self.attr(VP_STR("name")) = name;
                 self.attr(VP_STR("afunc")) = afunc;
             })
        .def("ainvoke", "self, input, config=None, **kwargs", node_ainvoke,
             {.doc = "The node's coroutine for one run, with the runtime the task's configuration holds."})
        .def("invoke", "self, input, config=None, **kwargs", node_invoke,
             {.doc = "Refused: the node runs only through the async API."})
        .build();
}

py::object graph_node_of(py::handle self) {
    if (!resolves_to_base(self, VP_STR("_execute_step"))) {
        return self.attr(VP_STR("_execute_step"));
    }
    py::object node_class = vp::Module::import(kModule).attr("_GraphNode");
    return node_class(self.attr(VP_STR("name")), vp::make_bound_call(step_node, self));
}

}  // namespace vorl::steps
