// Running steps directly, outside the graph: one step, or a sequence sharing one state dictionary.
#include "native/bridge.hpp"

namespace {
namespace py = pybind11;
using vp::Coro;

PyObject *state_keys_var = nullptr;      // ContextVar "state_keys": declared keys of the direct run
PyObject *state_reducers_var = nullptr;  // ContextVar "state_reducers": key -> reducer of the direct run

py::object context_value(PyObject *var) {
    PyObject *value = nullptr;
    if (PyContextVar_Get(var, Py_None, &value) < 0) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

// The step class `name` of module `module_name`, imported now; null when that module does not exist.
py::object step_class(const char *module_name, const char *name) {
    try {
        return py::module_::import(module_name).attr(name);
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ModuleNotFoundError) && py::getattr(e.value(), "name", py::none()).equal(py::str(module_name))) {
            return py::object();
        }
        throw;
    }
}

bool is_instance(py::handle obj, py::handle cls) {
    int result = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (result < 0) {
        throw py::error_already_set();
    }
    return result == 1;
}

bool is_step_list(py::handle branch) {
    if (!PyList_Check(branch.ptr())) {
        return false;
    }
    py::object step = py::module_::import("vorl_pipeline.steps.pipeline_step").attr("BasePipelineStep");
    for (py::handle item : branch) {
        if (!is_instance(item, step)) {
            return false;
        }
    }
    return true;
}

bool contains_interrupt(py::handle steps, py::handle interrupt, py::handle composite) {
    for (py::handle step : steps) {
        if (interrupt && is_instance(step, interrupt)) {
            return true;
        }
        if (composite && is_instance(step, composite)) {
            if (contains_interrupt(step.attr(VP_STR("_get_child_steps"))(), interrupt, composite)) {
                return true;
            }
        } else if (PyList_Check(step.ptr()) || PyTuple_Check(step.ptr())) {
            if (contains_interrupt(step, interrupt, composite)) {
                return true;
            }
        }
    }
    return false;
}

bool has_interrupt_step(py::handle steps) {
    py::object composite = step_class("vorl_pipeline.steps.composite_step", "BaseCompositeStep");
    py::object interrupt = step_class("vorl_pipeline.steps.interrupt_step", "InterruptStep");
    return contains_interrupt(steps, interrupt, composite);
}

py::object run_direct(py::handle step, py::handle state, py::handle runtime, py::handle config) {
    py::object execute = step.attr(VP_STR("execute_direct"));
    return config.is_none() ? execute(state, runtime) : execute(state, runtime, config);
}

Coro execute_step_direct(py::object step, py::object state, py::object runtime, py::object config) {
    py::object running = run_direct(step, state, runtime, config);
    co_return co_await running;
}

// target[key] = value, folded through the key's reducer when the key already holds a value.
void merge_value(py::handle target, py::handle key, py::handle value, py::handle reducers) {
    if (!reducers.is_none()) {
        PyObject *reducer = nullptr;
        if (PyDict_GetItemRef(reducers.ptr(), key.ptr(), &reducer) < 0) {
            throw py::error_already_set();
        }
        py::object held_reducer = py::reinterpret_steal<py::object>(reducer);
        if (held_reducer && !held_reducer.is_none()) {
            int present = PySequence_Contains(target.ptr(), key.ptr());
            if (present < 0) {
                throw py::error_already_set();
            }
            if (present) {
                py::object current = py::reinterpret_borrow<py::object>(target)[key];
                py::reinterpret_borrow<py::object>(target)[key] = held_reducer(current, value);
                return;
            }
        }
    }
    if (PyObject_SetItem(target.ptr(), key.ptr(), value.ptr()) < 0) {
        throw py::error_already_set();
    }
}

bool declared(py::handle keys, py::handle key) {
    int present = PySequence_Contains(keys.ptr(), key.ptr());
    if (present < 0) {
        throw py::error_already_set();
    }
    return present == 1;
}

Coro execute_sequential_steps(py::object steps, py::object state, py::object runtime, py::object config) {
    py::dict accumulated;
    py::object keys = context_value(state_keys_var);
    py::object reducers = context_value(state_reducers_var);
    for (py::handle step : py::list(steps)) {
        py::object running = run_direct(step, state, runtime, config);
        py::object result = co_await running;
        if (!vp::truthy(result)) {
            continue;
        }
        py::dict update = PyDict_Check(result.ptr()) ? py::reinterpret_borrow<py::dict>(result) : py::dict(result);
        for (auto [key, value] : update) {
            merge_value(accumulated, key, value, reducers);
        }
        for (auto [key, value] : update) {
            if (keys.is_none() || declared(keys, key)) {
                merge_value(state, key, value, reducers);
            }
        }
    }
    co_return PyDict_GET_SIZE(accumulated.ptr()) ? py::object(accumulated) : py::object(py::none());
}

// The reducers a state type declares: key -> the last callable of its Annotated metadata, when that
// callable takes two positional arguments (the rule the graph applies to its channels).
py::object state_reducers(py::handle state_type) {
    py::dict reducers;
    py::dict hints = VP_IMPORT("typing", "get_type_hints")(state_type, py::arg("include_extras") = true);
    py::handle required = VP_IMPORT("typing", "Required");
    py::handle not_required = VP_IMPORT("typing", "NotRequired");
    py::handle parameter = VP_IMPORT("inspect", "Parameter");
    py::object positional_kinds = py::make_tuple(parameter.attr("POSITIONAL_ONLY"), parameter.attr("POSITIONAL_OR_KEYWORD"));
    for (auto [key, hint] : hints) {
        py::object annotation = py::reinterpret_borrow<py::object>(hint);
        py::object origin = py::getattr(annotation, "__origin__", py::none());
        if (origin.is(required) || origin.is(not_required)) {
            annotation = annotation.attr("__args__")[py::int_(0)];
        }
        py::object metadata = py::getattr(annotation, "__metadata__", py::none());
        if (metadata.is_none() || !py::len(metadata)) {
            continue;
        }
        py::object reducer = metadata[py::int_(-1)];
        if (!PyCallable_Check(reducer.ptr())) {
            continue;
        }
        size_t positional = 0;
        for (py::handle param : VP_IMPORT("inspect", "signature")(reducer).attr("parameters").attr("values")()) {
            positional += positional_kinds.contains(param.attr("kind")) ? 1 : 0;
        }
        if (positional == 2) {
            reducers[key] = reducer;
        }
    }
    return reducers;
}

py::object build_state_keys_context(py::module_ module) {
    vp::ClassBuilder context(module, "_StateKeysContext");
    context.doc("Sets the declared state keys (and reducers) of direct runs inside a with block.")
        .def("__init__", "self, keys, reducers=None",
             [](py::handle self, py::handle keys, const py::object &reducers) {
                 self.attr(VP_STR("keys")) = keys;
                 self.attr(VP_STR("reducers")) = reducers.is_none() ? reducers : py::dict(reducers);
                 self.attr(VP_STR("_tokens")) = py::list();
             })
        .def("__enter__", "self",
             [](py::handle self) {
                 PyObject *keys_token = PyContextVar_Set(state_keys_var, self.attr(VP_STR("keys")).ptr());
                 if (!keys_token) {
                     throw py::error_already_set();
                 }
                 py::object first = py::reinterpret_steal<py::object>(keys_token);
                 PyObject *reducers_token = PyContextVar_Set(state_reducers_var, self.attr(VP_STR("reducers")).ptr());
                 if (!reducers_token) {
                     PyContextVar_Reset(state_keys_var, first.ptr());
                     throw py::error_already_set();
                 }
                 self.attr(VP_STR("_tokens")).attr("append")(
                     py::make_tuple(first, py::reinterpret_steal<py::object>(reducers_token)));
             })
        .def("__exit__", "self, exc_type, exc, traceback", [](py::handle self, py::handle, py::handle, py::handle) {
            py::tuple tokens = self.attr(VP_STR("_tokens")).attr("pop")();
            if (PyContextVar_Reset(state_reducers_var, tokens[1].ptr()) < 0 ||
                PyContextVar_Reset(state_keys_var, tokens[0].ptr()) < 0) {
                throw py::error_already_set();
            }
            return false;
        });
    return context.build(false);
}

}  // namespace

VP_MODULE("vorl_pipeline.utils.step_execution", false) {
    module.doc() = "Direct and sequential step execution outside the graph.";
    py::module_::import("langchain_core.runnables");
    py::module_::import("langgraph.runtime");

    if (!state_keys_var) {
        state_keys_var = PyContextVar_New("state_keys", Py_None);
        state_reducers_var = PyContextVar_New("state_reducers", Py_None);
        if (!state_keys_var || !state_reducers_var) {
            throw py::error_already_set();
        }
    }
    module.attr("_state_keys_var") = py::handle(state_keys_var);
    module.attr("_state_reducers_var") = py::handle(state_reducers_var);

    vp::def(module, "is_step_list", "branch", is_step_list,
            {.doc = "True when `branch` is a list whose items are all pipeline steps."});
    vp::def_async(module, "execute_sequential_steps", "steps, state, runtime, config=None", execute_sequential_steps,
                  {.doc = "Runs the steps one after another on `state`, passing each update (only the declared "
                          "state keys, within state_keys_context) to the next step; returns all updates merged, "
                          "or None."});
    py::object context_class = build_state_keys_context(module);
    vp::def(module, "state_keys_context", "keys, reducers=None", {context_class},
            [](py::handle context_class, py::handle keys, py::handle reducers) { return context_class(keys, reducers); },
            {.doc = "A with block in which direct sequential runs pass on only `keys`, folding updates of keys "
                    "that have a reducer through it; the previous keys hold again after the block."});
    vp::def(module, "state_reducers", "state_type", state_reducers,
            {.doc = "The reducers a state type declares with Annotated[..., reducer], by key."});
    vp::def_async(module, "execute_step_direct", "step, state, runtime, config=None", execute_step_direct,
                  {.doc = "Awaits the step's direct execution (with the configuration only when one is given)."});
    vp::def(module, "has_interrupt_step", "steps", has_interrupt_step,
            {.doc = "True when an interrupt step is among the steps, at any depth of composite steps and "
                    "nested step lists."});
}
