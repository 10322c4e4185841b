// WhileDoStep members: its place in the graph, an entry node, the body's nodes and a condition node that
// jumps back to the entry or out of the loop.
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/steps/while_do_step.parts.hpp"

namespace vorl::steps::while_do {
namespace {
using vp::Coro;

constexpr const char *kExitSuffix = "__loop_exit";

// The function of the entry node (and of an exit node into a join): takes the state, changes nothing.
py::handle pass_through;

const py::object &create_edge() { return VP_IMPORT("vorl_pipeline.utils.graph", "create_edge"); }

void add_entry_node(py::handle self, py::handle graph, py::handle previous_endpoints) {
    py::object name = self.attr(VP_STR("name"));
    graph.attr(VP_STR("add_node"))(name, pass_through);
    create_edge()(graph, previous_endpoints, name);
}

// The nodes the run leaves the loop for: what the condition node's edges lead to. It routes itself, so
// they stand among its destinations, after the loop's entry, rather than as plain edges.
py::object loop_exits(py::handle graph, py::handle condition_name) {
    py::tuple destinations(graph.attr(VP_STR("nodes"))[condition_name].attr(VP_STR("ends")));
    return destinations[py::slice(1, static_cast<py::ssize_t>(destinations.size()), 1)];
}

// The condition node: the step's node function. A jump back to the entry goes as the step returns it;
// any other result (the loop is over, or the error handler recovered) jumps out of the loop.
Coro run_condition_node(py::object graph, py::object condition_name, py::object self, py::object state,
                        py::object runtime, py::object config) {
    py::object running = vp::call_method(self, VP_STR("_execute_step"), state, runtime, config);
    py::object result = co_await running;
    if (vp::isinstance(result, command_type())) {
        co_return result;
    }
    co_return command_type()(py::arg("goto") = loop_exits(graph, condition_name), py::arg("update") = result);
}

// The body's nodes chained behind the entry (excluded steps left out, nodes already in the graph
// reused) and the condition node behind them, whose only destination so far is the entry.
py::object add_children(py::handle self, py::handle graph, py::handle previous_endpoints, py::handle retry_policy) {
    py::object current = py::reinterpret_borrow<py::object>(previous_endpoints);
    py::object nodes = graph.attr(VP_STR("nodes"));
    for (py::handle step : self.attr(VP_STR("body"))) {
        if (vp::truthy(step.attr(VP_STR("is_excluded")))) {
            continue;
        }
        py::object step_name = step.attr(VP_STR("name"));
        if (vorl::steps::contains(nodes, step_name)) {
            create_edge()(graph, current, step_name);
            py::list reused;
            reused.append(step_name);
            current = reused;
        } else {
            current = step.attr(VP_STR("add_to_graph"))(graph, current, retry_policy);
        }
    }
    py::object name = self.attr(VP_STR("name"));
    py::str condition_name = suffixed(name, kConditionSuffix);
    py::object policy =
        vp::truthy(retry_policy) ? py::reinterpret_borrow<py::object>(retry_policy) : self.attr(VP_STR("retry_policy"));
    py::object node = vp::make_async_function(
        "_execute_step", "WhileDoStep._execute_step", kModule, "self, state, runtime, config=None",
        vp::Captures{py::reinterpret_borrow<py::object>(graph), condition_name}, run_condition_node);
    graph.attr(VP_STR("add_node"))(condition_name, VP_IMPORT("types", "MethodType")(node, self),
                                   py::arg("retry_policy") = policy, py::arg("destinations") = py::make_tuple(name));
    create_edge()(graph, current, condition_name);
    py::list endpoints;
    endpoints.append(condition_name);
    return endpoints;
}

// An edge out of the condition node becomes one of its jumps out of the loop. Into a join of several
// sources, where the node must stand among the sources, it leaves from an exit node the node jumps to.
// Gives the node the edge leaves from, or None when the condition node takes it as a jump.
py::object edge_from(py::handle self, py::handle graph, py::handle node, py::handle target, py::handle joined) {
    const bool into_join = vp::truthy(joined);
    py::object name = self.attr(VP_STR("name"));
    if (!suffixed(name, kConditionSuffix).equal(node)) {
        return py::reinterpret_borrow<py::object>(node);
    }
    py::object spec = graph.attr(VP_STR("nodes"))[node];
    py::object destination = py::reinterpret_borrow<py::object>(target);
    if (into_join) {
        destination = suffixed(name, kExitSuffix);
        if (!vorl::steps::contains(graph.attr(VP_STR("nodes")), destination)) {
            graph.attr(VP_STR("add_node"))(destination, pass_through);
        }
    }
    py::tuple destinations(spec.attr(VP_STR("ends")));
    const int known = PySequence_Contains(destinations.ptr(), destination.ptr());
    if (known < 0) {
        throw py::error_already_set();
    }
    if (!known) {
        spec.attr(VP_STR("ends")) = destinations + py::make_tuple(destination);
    }
    return into_join ? destination : py::object(py::none());
}

// Where the run leaves the loop from its condition node when a result that is no jump stands for the
// node's; None for any other node.
py::object recovery_exit(py::handle self, py::handle graph, py::handle node) {
    if (!suffixed(self.attr(VP_STR("name")), kConditionSuffix).equal(node)) {
        return py::none();
    }
    return loop_exits(graph, node);
}

}  // namespace

void add_wiring_members(vp::ClassBuilder &step) {
    if (!pass_through) {
        pass_through = vorl::steps::make_pass_through(kModule);
    }
    step.def("_add_entry_node_to_graph", "self, graph, previous_endpoints, retry_policy=None",
             [](py::handle self, py::handle graph, py::handle previous_endpoints, py::handle) {
                 add_entry_node(self, graph, previous_endpoints);
             })
        .def("_add_children_to_graph", "self, graph, previous_endpoints, retry_policy", add_children)
        .def("_edge_from", "self, graph, node, target, joined", edge_from,
             {.doc = "The node an edge from the graph's node `node` to `target` leaves from; None when the "
                     "loop's condition node takes it as a jump out of the loop."})
        .def("_recovery_exit", "self, graph, node", recovery_exit,
             {.doc = "The nodes the run leaves the loop for from its condition node, else None."});
}

}  // namespace vorl::steps::while_do
