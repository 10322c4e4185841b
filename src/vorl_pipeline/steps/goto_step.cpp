// GoToStep: moves the run to another node of the pipeline's graph at run time.
// This file builds the class and holds its construction, run and graph wiring; the parts
// (goto_step.<concern>.cpp) add the target's resolution and the diagram.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/goto_step.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/steps/step_types.hpp"

#include <string>

namespace vorl::steps::go_to {

PyObject *running_node = nullptr;
py::handle pass_through;

namespace {
using vp::Args;
using vp::Coro;

constexpr const char *kModule = "vorl_pipeline.steps.goto_step";
constexpr const char *kExitSuffix = "__goto_exit";

const py::object &inputs_mixin() { return VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin"); }
using vorl::errors::type_error;
using vorl::errors::value_error;

// The node a go-to named `name` goes on through when its run ends without a jump.
py::str exit_of(py::handle name) { return py::str(std::string(py::str(name)) + kExitSuffix); }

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
    } VP_CATCH_ALL {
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
    py::object policy =
        vp::truthy(retry_policy) ? py::reinterpret_borrow<py::object>(retry_policy) : self.attr(VP_STR("retry_policy"));
    py::object name = self.attr(VP_STR("name"));
    py::str exit_name = exit_of(name);
    py::object node =
        vp::make_async_function("_execute_step", "GoToStep._execute_step", kModule, "self, state, runtime, config=None",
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

}  // namespace
}  // namespace vorl::steps::go_to

VP_MODULE("vorl_pipeline.steps.goto_step", false) {
    using namespace vorl::steps::go_to;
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
    const vp::TypeNames types = vorl::steps::step_types();
    vp::ClassBuilder step(module, "GoToStep", py::make_tuple(base_step(), inputs_mixin()));
    step.doc("Jumps to a node named by a literal (Val), by the value of a state or context key, or by what a "
             "callable computes from its inputs; run directly it only records the target.")
        .annotate("target", vp::TypeNames{{"Val", val_type()}}("Val | str | Callable[[dict[str, Any]], str]"))
        .annotate("output_state", "str | None")
        .annotate("allow_end", "bool")
        .def("__init__",
             vorl::steps::constructor_signature("self, name, target, input_map=None, output_state=None, "
                                                "allow_end=True, retry_config=None, error_handler=None, cache=None")
                 .annotate("target", types("Val | str | Callable"))
                 .annotate("output_state", types("str | None"))
                 .annotate("allow_end", types("bool")),
             init)
        .def_property("output_state_keys", output_state_keys);
    add_target_members(step);
    step.def_async("execute", "self, state, runtime, config=None", execute,
                   {.doc = "Resolves the target and returns the Command that jumps there."})
        .def_async("execute_direct", "self, state, runtime, config=None", execute_direct,
                   {.doc = "Resolves the target and returns only the update that records it; no jump."})
        .def("add_to_graph", "self, graph, previous_endpoints, retry_policy=None", add_to_graph,
             {.doc = "Adds the node after each previous endpoint; nothing is chained after it."})
        .def("_recovery_exit", "self, graph, node", recovery_exit,
             {.doc = "The go-to's exit node for its own node, else None."});
    add_diagram_members(step);
    step.build();
}
