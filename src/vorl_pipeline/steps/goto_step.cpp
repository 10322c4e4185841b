// GoToStep: moves the run to another node of the pipeline's graph at run time.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/mermaid.hpp"

#include <string>

namespace {
namespace py = pybind11;
using vp::Args;
using vp::Coro;

constexpr const char *kModule = "vorl_pipeline.steps.goto_step";
constexpr const char *kEnd = "END";
constexpr const char *kExitSuffix = "__goto_exit";

// (step, state graph) of the go-to node running in this context; unset in direct runs.
PyObject *running_node = nullptr;
// The node a recovered go-to goes on through to the next step: a pass-through.
py::handle pass_through;

const py::object &base_step() { return VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"); }
const py::object &inputs_mixin() { return VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin"); }
const py::object &val_type() { return VP_IMPORT("vorl_pipeline.types", "Val"); }
using vorl::errors::value_error;
using vorl::errors::type_error;

// The node a go-to named `name` goes on through when its run ends without a jump.
py::str exit_of(py::handle name) { return py::str(std::string(py::str(name)) + kExitSuffix); }

bool is_end(py::handle target) {
    return PyUnicode_Check(target.ptr()) && PyUnicode_CompareWithASCIIString(target.ptr(), kEnd) == 0;
}

// ---------------------------------------------------------------- construction

void init(Args &a) {
    py::handle self = a["self"];
    base_step().attr("__init__")(self, py::arg("name") = a["name"], py::arg("retry_config") = a["retry_config"],
                                 py::arg("error_handler") = a["error_handler"], py::arg("cache") = a["cache"]);
    inputs_mixin().attr("__init__")(self, py::arg("input_map") = a["input_map"]);
    py::handle target = a["target"];
    const bool is_text = PyUnicode_Check(target.ptr());
    if (!vp::isinstance(target, val_type()) && !is_text && !PyCallable_Check(target.ptr())) {
        vp::raise(type_error(), "Target must be a Val, a string, or a callable. Pass one of these and retry.");
    }
    if (is_text && PyUnicode_GET_LENGTH(target.ptr()) == 0) {
        vp::raise(value_error(), "Target cannot be empty. Pass a non-empty target and retry.");
    }
    self.attr(VP_STR("target")) = target;
    self.attr(VP_STR("output_state")) = a["output_state"];
    self.attr(VP_STR("allow_end")) = a["allow_end"];
}

py::object output_state_keys(py::handle self) { return vorl::steps::own_output_state_keys(self); }

// ---------------------------------------------------------------- target resolution

void validate_target(py::handle self, py::handle target) {
    if (target.is_none()) {
        vp::raise(value_error(), "Target cannot be None. Make the target resolve to a string and retry.");
    }
    if (!PyUnicode_Check(target.ptr())) {
        vp::raise(value_error(), "Target must resolve to a string. Make the target resolve to a string and retry.");
    }
    if (PyUnicode_GET_LENGTH(target.ptr()) == 0) {
        vp::raise(value_error(), "Target cannot be empty. Pass a non-empty target and retry.");
    }
    if (is_end(target) && !vp::truthy(self.attr(VP_STR("allow_end")))) {
        vp::raise(value_error(),
                  "Target 'END' is not allowed when allow_end=False. Set allow_end=True or use another target.");
    }
}

py::object resolve_val_target(py::handle self) {
    py::object target = self.attr(VP_STR("target")).attr(VP_STR("value"));
    self.attr(VP_STR("_validate_target"))(target);
    return target;
}

// Context entries first, then the state's: the state wins on a shared key.
py::object merged_state_and_context(py::handle state, py::handle runtime) {
    py::dict merged;
    merged.attr("update")(vorl::steps::context_view(runtime));
    merged.attr("update")(vorl::steps::state_view(state));
    return merged;
}

Coro resolve_string_target(py::object self, py::object state, py::object runtime) {
    py::object merged = self.attr(VP_STR("_get_merged_state_and_context"))(state, runtime);
    py::object key = self.attr(VP_STR("target"));
    if (!vorl::steps::contains(merged, key)) {
        vp::raise(vorl::errors::key_error(),
                  "Missing required keys in state/config: " + vorl::steps::quoted_list(py::make_tuple(key)) +
                      ". Available keys: " + vorl::steps::quoted_list(merged) +
                      ". Add the key to the state or config and retry.");
    }
    py::object target = merged[key];
    self.attr(VP_STR("_validate_target"))(target);
    co_return target;
}

// The callable's inputs: its mapped arguments, or the merged state and context without an input map.
py::object callable_inputs(py::handle self, py::handle state, py::handle runtime) {
    if (vp::truthy(self.attr(VP_STR("input_map")))) {
        return self.attr(VP_STR("_prepare_inputs_from_dicts"))(
            vorl::steps::state_view(state), vorl::steps::context_view(runtime), py::arg("safe") = false);
    }
    return self.attr(VP_STR("_get_merged_state_and_context"))(state, runtime);
}

Coro resolve_callable_target(py::object self, py::object state, py::object runtime) {
    py::object computing = VP_IMPORT("vorl_pipeline.utils.async_utils", "execute_callable")(
        self.attr(VP_STR("target")), callable_inputs(self, state, runtime));
    py::object target = co_await computing;
    if (!PyUnicode_Check(target.ptr())) {
        vp::raise(value_error(),
                  "Target resolution must result in a string. Make the target resolve to a string and retry.");
    }
    self.attr(VP_STR("_validate_target"))(target);
    co_return target;
}

// The runnable's function behind a node: the step whose method it is, or None.
py::object node_owner(py::handle node_spec) {
    py::object runnable = node_spec.attr(VP_STR("runnable"));
    py::object function = py::getattr(runnable, VP_STR("func"), py::none());
    if (function.is_none()) {
        function = py::getattr(runnable, VP_STR("afunc"), py::none());
    }
    py::object owner = py::getattr(function, VP_STR("__self__"), py::none());
    return vp::isinstance(owner, base_step()) ? owner : py::object(py::none());
}

bool is_exit_node(py::handle node_spec) {
    py::object runnable = py::getattr(node_spec, VP_STR("runnable"), py::none());
    return py::getattr(runnable, VP_STR("func"), py::none()).is(pass_through);
}

// Whether a jump may reach the node `name` of `nodes`: any node but the graph's error handlers and go-to
// exits; with `steps_only`, only a node named after a step (a step's entry, never one of its helper nodes).
bool is_jump_target(py::dict nodes, py::handle name, bool steps_only) {
    PyObject *found = PyDict_GetItemWithError(nodes.ptr(), name.ptr());
    if (!found) {
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return false;
    }
    py::handle spec(found);
    if (vp::truthy(py::getattr(spec, VP_STR("is_error_handler"), py::bool_(false))) || is_exit_node(spec)) {
        return false;
    }
    if (!steps_only) {
        return true;
    }
    auto owned_by_step_named = [&](py::handle node_spec) {
        py::object owner = node_owner(node_spec);
        if (owner.is_none()) {
            return false;
        }
        py::object owner_name = owner.attr(VP_STR("name"));
        return owner_name.equal(name);
    };
    if (owned_by_step_named(spec)) {
        return true;
    }
    // A step whose own node runs something else (a loop's entry) is known by its other nodes.
    for (auto [node_name, node_spec] : nodes) {
        if (owned_by_step_named(node_spec)) {
            return true;
        }
    }
    return false;
}

// Refuses a target that names no node the running graph lets this jump reach. Targets read from the
// state or context (`from_data`) may only name the pipeline's steps.
void check_reachable(py::handle self, py::handle target, bool from_data) {
    PyObject *running = nullptr;
    if (PyContextVar_Get(running_node, nullptr, &running) < 0) {
        throw py::error_already_set();
    }
    py::object node = py::reinterpret_steal<py::object>(running);
    // A direct run makes no jump; nor does a go-to run directly by code that this node calls.
    if (!node || PyTuple_GET_ITEM(node.ptr(), 0) != self.ptr() || is_end(target)) {
        return;
    }
    py::dict nodes = py::handle(PyTuple_GET_ITEM(node.ptr(), 1)).attr(VP_STR("nodes"));
    if (is_jump_target(nodes, target, from_data)) {
        return;
    }
    py::list targets;
    for (auto [node_name, spec] : nodes) {
        if (is_jump_target(nodes, node_name, from_data)) {
            targets.append(node_name);
        }
    }
    if (vp::truthy(self.attr(VP_STR("allow_end")))) {
        targets.append(py::str(kEnd));
    }
    vp::raise(value_error(), "Target " + std::string(py::repr(target)) +
                                 (from_data ? " read from the state or context names no step of the pipeline."
                                            : " names no node of the pipeline.") +
                                 " Valid targets: " + vorl::steps::quoted_list(targets) +
                                 ". Use one of these and retry.");
}

Coro resolve_target(py::object self, py::object state, py::object runtime) {
    vp::Local target = self.attr(VP_STR("target"));
    vp::Local resolved;
    bool from_data = false;
    if (vp::isinstance(target, val_type())) {
        resolved = self.attr(VP_STR("_resolve_val_target"))();
    } else if (PyUnicode_Check(target.ptr())) {
        py::object resolving = self.attr(VP_STR("_resolve_string_target"))(state, runtime);
        resolved = co_await resolving;
        from_data = true;
    } else if (PyCallable_Check(target.ptr())) {
        py::object resolving = self.attr(VP_STR("_resolve_callable_target"))(state, runtime);
        resolved = co_await resolving;
    } else {
        vp::raise(type_error(), "Invalid target type. Pass a Val, a string, or a callable and retry.");
    }
    check_reachable(self, resolved, from_data);
    co_return resolved;
}

// ---------------------------------------------------------------- execution

py::object recorded_target(py::handle self, py::handle target) {
    py::object key = self.attr(VP_STR("output_state"));
    if (!vp::truthy(key)) {
        return py::none();
    }
    py::dict update;
    update[key] = target;
    return update;
}

Coro execute(py::object self, py::object state, py::object runtime, py::object config) {
    py::object resolving = self.attr(VP_STR("_resolve_target"))(state, runtime);
    py::object target = co_await resolving;
    py::object destination = is_end(target) ? VP_IMPORT("langgraph.graph", "END") : target;
    co_return VP_IMPORT("langgraph.types", "Command")(py::arg("goto") = destination,
                                                     py::arg("update") = recorded_target(self, target));
}

Coro execute_direct(py::object self, py::object state, py::object runtime, py::object config) {
    py::object resolving = self.attr(VP_STR("_resolve_target"))(state, runtime);
    py::object target = co_await resolving;
    co_return recorded_target(self, target);
}

// The go-to node: the step's node function, run with the graph it jumps in known to the resolution. A run
// that ends without a jump (its error handler recovered) goes on to the next step through the exit node.
Coro run_node(py::object graph, py::object exit_name, py::object self, py::object state, py::object runtime,
              py::object config) {
    PyObject *token = PyContextVar_Set(running_node, py::make_tuple(self, graph).ptr());
    if (!token) {
        throw py::error_already_set();
    }
    vp::Local held_token = py::reinterpret_steal<py::object>(token);
    py::object result;
    try {
        py::object running = self.attr(VP_STR("_execute_step"))(state, runtime, config);
        result = co_await running;
    } catch (...) {
        if (PyContextVar_Reset(running_node, held_token.ptr()) < 0) {
            PyErr_Clear();
        }
        throw;
    }
    if (PyContextVar_Reset(running_node, held_token.ptr()) < 0) {
        throw py::error_already_set();
    }
    const py::object &command = VP_IMPORT("langgraph.types", "Command");
    if (vp::isinstance(result, command)) {
        co_return result;
    }
    co_return command(py::arg("goto") = exit_name, py::arg("update") = result);
}

// One edge from each previous endpoint and no edge out of the go-to node: the run goes on where the command
// jumps. The next step is wired from the exit node, which only a recovered go-to jumps to.
py::object add_to_graph(py::handle self, py::handle graph, py::handle previous_endpoints, py::handle retry_policy) {
    py::object policy = vp::truthy(retry_policy) ? py::reinterpret_borrow<py::object>(retry_policy)
                                                 : self.attr(VP_STR("retry_policy"));
    py::object name = self.attr(VP_STR("name"));
    py::str exit_name = exit_of(name);
    py::object node = vp::make_async_function(
        "_execute_step", "GoToStep._execute_step", kModule, "self, state, runtime, config=None",
        vp::Captures{py::reinterpret_borrow<py::object>(graph), exit_name}, run_node);
    graph.attr(VP_STR("add_node"))(name, VP_IMPORT("types", "MethodType")(node, self),
                                   py::arg("retry_policy") = policy);
    const py::object &create_edge = VP_IMPORT("vorl_pipeline.utils.graph", "create_edge");
    for (py::handle endpoint : previous_endpoints) {
        create_edge(graph, endpoint, name);
    }
    graph.attr(VP_STR("add_node"))(exit_name, pass_through);
    py::list endpoints;
    endpoints.append(exit_name);
    return endpoints;
}

// The exit node for the go-to node, which a result that is no jump goes on through; None for any other node.
py::object recovery_exit(py::handle self, py::handle, py::handle node) {
    py::object name = self.attr(VP_STR("name"));
    if (!name.equal(node)) {
        return py::none();
    }
    return exit_of(name);
}

// ---------------------------------------------------------------- diagram

// The node a jump is drawn to: the literal target's own node, else a node that stands for the target's
// source, which the go-to steps of one namespace share.
std::string target_node(py::handle target) {
    if (vp::isinstance(target, val_type())) {
        return vorl::mermaid::node(std::string(py::str(target.attr(VP_STR("value")))));
    }
    std::string source = "unknown";
    if (PyUnicode_Check(target.ptr())) {
        source = "${" + std::string(py::str(target)) + "}";
    } else if (PyCallable_Check(target.ptr())) {
        source = "compute(" + std::string(py::str(py::getattr(target, VP_STR("__name__"), py::str("callable")))) + ")";
    }
    return vorl::mermaid::labelled(vorl::mermaid::made_node_id(nullptr, source), source);
}

py::object mermaid_diagram(py::handle self, py::handle indent) {
    const long spaces = PyLong_AsLong(indent.ptr());
    if (spaces == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    vorl::mermaid::Drawing drawing;
    const std::string name = py::str(self.attr(VP_STR("name")));
    const std::string label = vorl::mermaid::is_id(name) ? name : vorl::mermaid::quoted(name);
    return py::str(std::string(spaces > 0 ? static_cast<size_t>(spaces) : 0, ' ') + vorl::mermaid::node_id(name) +
                   "[" + label + "] --> |goto| " + target_node(self.attr(VP_STR("target"))) + "\n");
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.goto_step", false) {
    module.doc() = "The step that jumps the run to another node of the pipeline.";
    if (!running_node) {
        running_node = PyContextVar_New("goto_running_node", nullptr);
        if (!running_node) {
            throw py::error_already_set();
        }
    }
    if (!pass_through) {
        pass_through = vorl::steps::make_pass_through(kModule);
    }
    vp::ClassBuilder step(module, "GoToStep", py::make_tuple(base_step(), inputs_mixin()));
    step.doc("Jumps to a node named by a literal (Val), by the value of a state or context key, or by what a "
             "callable computes from its inputs; run directly it only records the target.")
        .annotate("target", vp::TypeNames{{"Val", val_type()}}("Val | str | Callable[[dict[str, Any]], str]"))
        .annotate("output_state", "str | None")
        .annotate("allow_end", "bool")
        .def("__init__",
             "self, name, target, input_map=None, output_state=None, allow_end=True, retry_config=None, "
             "error_handler=None, cache=None",
             init)
        .def_property("output_state_keys", output_state_keys)
        .def_async("_resolve_target", "self, state, runtime", resolve_target,
                   {.doc = "The name of the node to jump to, checked."})
        .def("_resolve_val_target", "self", resolve_val_target)
        .def("_get_merged_state_and_context", "self, state, runtime",
             [](py::handle, py::handle state, py::handle runtime) { return merged_state_and_context(state, runtime); })
        .def_async("_resolve_string_target", "self, state, runtime", resolve_string_target)
        .def_async("_resolve_callable_target", "self, state, runtime", resolve_callable_target)
        .def("_validate_target", "self, target", validate_target)
        .def_async("execute", "self, state, runtime, config=None", execute,
                   {.doc = "Resolves the target and returns the Command that jumps there."})
        .def_async("execute_direct", "self, state, runtime, config=None", execute_direct,
                   {.doc = "Resolves the target and returns only the update that records it; no jump."})
        .def("add_to_graph", "self, graph, previous_endpoints, retry_policy=None", add_to_graph,
             {.doc = "Adds the node after each previous endpoint; nothing is chained after it."})
        .def("_recovery_exit", "self, graph, node", recovery_exit,
             {.doc = "The go-to's exit node for its own node, else None."})
        .def("get_mermaid_diagram", "self, indent=0", mermaid_diagram);
    step.build();
}
