// ConditionalStep members: the branches added to the graph, their ends and the join node where they meet.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/conditional_step.parts.hpp"
#include "vorl_pipeline/steps/pipeline_step.hpp"

namespace vorl::steps::conditional {
namespace {

// A node name already in the graph may be reused only by what made it (`owner`, None for a join node).
void require_own_node(py::handle graph, py::handle name, py::handle owner) {
    if (!node_owner(graph, name).is(owner)) {
        refuse_shared_node_name(vp::safe_str(name));
    }
}

// The ends of a nested conditional step: the last step of each of its branches, terminators left out and
// nested conditional steps expanded in turn. With the graph, a step that joined its ends gives its join node.
void collect_tails(py::handle self, py::handle conditional, py::handle graph, py::set &visiting, py::list &tails) {
    if (!graph.is_none()) {
        py::str join = py::str(conditional.attr(VP_STR("name"))) + py::str("__merge");
        if (contains(graph.attr("nodes"), join)) {
            tails.append(join);
            return;
        }
    }
    visiting.add(py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(conditional.ptr())));
    py::object last_of = self.attr(VP_STR("_get_branch_last_step"));
    for (py::handle branch : vp::call_method(conditional.attr(VP_STR("branches")), VP_STR("values"))) {
        py::object last = vp::call(last_of, branch);
        if (last.is_none() || is_terminator(last)) {
            continue;
        }
        if (is_conditional(last)) {
            if (!visiting.contains(py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(last.ptr())))) {
                collect_tails(self, last, graph, visiting, tails);
            }
            continue;
        }
        tails.append(last.attr(VP_STR("name")));
    }
}

py::list conditional_tails(py::handle self, py::handle conditional, py::handle graph) {
    py::set visiting;
    py::list tails;
    collect_tails(self, conditional, graph, visiting, tails);
    return tails;
}

// The decision node jumps into a branch by node name: every node the jump enters must be in the graph.
void require_entry_nodes(py::handle self, py::handle graph, py::handle route, py::handle branch) {
    py::object nodes = graph.attr("nodes");
    for (py::handle entry : branch_entry_nodes(branch)) {
        if (!contains(nodes, entry)) {
            vp::raise(vorl::errors::value_error(),
                      "Route " + quoted(route) + " of step " + quoted(self.attr(VP_STR("name"))) +
                          " enters the branch at " + quoted(entry) +
                          ", which is not a node of the graph. Make the branch's first step add a "
                          "node under its own name and retry.");
        }
    }
}

// An excluded branch's no-op step is named after the branch alone; where another step's node already has
// that name, it takes this step's name as well.
void name_replacement_apart(py::handle self, py::handle graph, py::handle step) {
    py::object name = step.attr(VP_STR("name"));
    if (!contains(graph.attr("nodes"), name) || node_owner(graph, name).is(step) ||
        !vp::isinstance(step, VP_IMPORT("vorl_pipeline.steps.no_op_step", "NoOpStep"))) {
        return;
    }
    for (py::handle original : vp::call_method(self.attr(VP_STR("_original_branches")), VP_STR("values"))) {
        for (py::handle placed : branch_steps(original)) {
            if (placed.is(step)) {
                return;  // a no-op step the caller placed keeps its name
            }
        }
    }
    std::string branch_name = vp::safe_str(name);
    if (branch_name.rfind("NoOp_", 0) == 0) {
        branch_name.erase(0, 5);
    }
    step.attr(VP_STR("name")) = py::str("NoOp_" + vp::safe_str(self.attr(VP_STR("name"))) + "_" + branch_name);
}

py::object add_branch_to_graph(py::handle self, py::handle branch, py::handle graph, py::handle previous,
                               py::handle retry_policy) {
    py::object current = py::reinterpret_borrow<py::object>(previous);
    py::object nodes = graph.attr("nodes");
    for (py::handle step : branch_steps(branch)) {
        if (is_excluded_step(step)) {
            continue;
        }
        name_replacement_apart(self, graph, step);
        py::object name = step.attr(VP_STR("name"));
        if (contains(nodes, name)) {
            require_own_node(graph, name, step);
            vp::call(create_edge(), graph, current, name);
            // A conditional step routes by jumps: what follows it starts from its ends, never from it.
            current =
                is_conditional(step) ? py::object(conditional_tails(self, step, graph)) : py::object(list_of({name}));
        } else {
            current = vp::call_method(step, VP_STR("add_to_graph"), graph, current, retry_policy);
        }
        if (is_terminator(step)) {
            break;
        }
    }
    return current;
}

py::object flatten_endpoints(py::handle branch_endpoints) {
    py::list flat;
    for (py::handle endpoints : vp::call_method(branch_endpoints, VP_STR("values"))) {
        for (py::handle endpoint : endpoints) {
            flat.append(endpoint);
        }
    }
    return flat;
}

py::object active_endpoints(py::handle self, py::handle branch_endpoints) {
    py::list active;
    py::set seen;
    auto keep = [&](py::handle endpoint) {
        if (!seen.contains(endpoint)) {
            seen.add(endpoint);
            active.append(endpoint);
        }
    };
    for (py::handle endpoint : vp::call_method(self, VP_STR("_flatten_endpoints"), branch_endpoints)) {
        py::object step = vp::call_method(self, VP_STR("_get_step_by_name"), endpoint);
        if (is_conditional(step)) {
            for (py::handle tail : vp::call_method(self, VP_STR("_get_nested_conditional_endpoints"), step)) {
                keep(tail);
            }
        } else if (!is_terminator(step)) {
            keep(endpoint);
        }
    }
    return active;
}

// The decision node: the step's own node, as a leaf step's. It runs no step inside it, so it needs none of
// what a composite's node sets up for the steps it runs inline.
py::object add_decision_node(py::handle self, py::handle graph, py::handle previous_endpoints,
                             py::handle retry_policy) {
    py::object name = self.attr(VP_STR("name"));
    py::object policy =
        vp::truthy(retry_policy) ? py::reinterpret_borrow<py::object>(retry_policy) : self.attr(VP_STR("retry_policy"));
    vp::call_method_with_names(graph, VP_STR("add_node"), VP_CACHED(py::make_tuple(VP_STR("retry_policy"))), name,
                               vorl::steps::graph_node_of(self), policy);
    vp::call(create_edge(), graph, previous_endpoints, name);
    return list_of({name});
}

py::object add_children_to_graph(py::handle self, py::handle graph, py::handle retry_policy, py::handle join_function) {
    py::dict by_route;
    py::dict by_identity;
    bool passing_route = false;  // a route whose branch runs no step goes on at the join node
    py::list items(vp::call_method(self.attr(VP_STR("branches")), VP_STR("items")));
    for (py::handle item : items) {
        py::object route = item[py::int_(0)];
        py::object branch = item[py::int_(1)];
        py::object identity = py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(branch.ptr()));
        if (contains(by_identity, identity)) {
            by_route[route] = copy_list(by_identity[identity]);
            continue;
        }
        passing_route = passing_route || passes_through(branch);
        py::object entry = vp::call_method(self, VP_STR("_get_branch_entry_point"), branch);
        if (entry.is_none() || !vp::truthy(entry)) {
            continue;
        }
        py::list exits(vp::call_method(self, VP_STR("_add_branch_to_graph"), branch, graph, py::list(), retry_policy));
        by_route[route] = exits;
        by_identity[identity] = copy_list(exits);
        require_entry_nodes(self, graph, route, branch);
    }
    py::list active(vp::call_method(self, VP_STR("_get_active_endpoints"), by_route));
    if (active.size() <= 1 && !passing_route) {
        return active;
    }
    py::str join = join_name(self);
    if (contains(graph.attr("nodes"), join)) {
        require_own_node(graph, join, py::none());
    } else {
        vp::call_method(graph, VP_STR("add_node"), join, join_function);
    }
    for (py::handle endpoint : active) {
        vp::call(create_edge(), graph, endpoint, join);
    }
    return list_of({join});
}

}  // namespace

void add_graph_members(vp::ClassBuilder &step) {
    // A plain function, not a coroutine function: the graph calls it inline, with no coroutine to drive.
    py::object join_function =
        vp::make_function("join_branches", "join_branches", kModule, "state", [](py::handle) { return py::none(); },
                          {.doc = "The node where branch ends meet; changes nothing."});
    step.def("_add_entry_node_to_graph", "self, graph, previous_endpoints, retry_policy=None",
             [](py::handle self, py::handle graph, py::handle previous_endpoints, py::handle retry_policy) {
                 return add_decision_node(self, graph, previous_endpoints, retry_policy);
             })
        .def("_add_children_to_graph", "self, graph, previous_endpoints, retry_policy", vp::Captures{join_function},
             [](py::handle join, py::handle self, py::handle graph, py::handle, py::handle retry_policy) {
                 return add_children_to_graph(self, graph, retry_policy, join);
             })
        .def("_add_branch_to_graph", "self, branch, graph, previous_endpoints, retry_policy",
             [](py::handle self, py::handle branch, py::handle graph, py::handle previous, py::handle retry_policy) {
                 return add_branch_to_graph(self, branch, graph, previous, retry_policy);
             })
        .def("_get_active_endpoints", "self, branch_endpoints",
             [](py::handle self, py::handle endpoints) { return active_endpoints(self, endpoints); })
        .def("_flatten_endpoints", "self, branch_endpoints",
             [](py::handle, py::handle endpoints) { return flatten_endpoints(endpoints); })
        .def("_get_nested_conditional_endpoints", "self, conditional_step",
             [](py::handle self, py::handle conditional) { return conditional_tails(self, conditional, py::none()); });
}

}  // namespace vorl::steps::conditional
