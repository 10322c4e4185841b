// ParallelStep members: its place in the graph, as one node (squashed) or as the branch steps and a merger
// node (expanded).
#include "vorl_pipeline/steps/parallel_step.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

namespace vorl::steps::parallel {
namespace {

using vp::Coro;

const py::object &create_edge() { return VP_IMPORT("vorl_pipeline.utils.graph", "create_edge"); }

// A truthy policy passed by the caller wins, and None falls back to the step's own `retry_policy`.
// Resolving twice, as the path from add_to_graph to the squashed variant does, gives the same
// result as resolving once.
py::object effective_policy(py::handle self, py::handle retry_policy) {
    return vp::truthy(retry_policy) ? py::reinterpret_borrow<py::object>(retry_policy)
                                    : self.attr(VP_STR("retry_policy"));
}

bool has_node(py::handle graph, py::handle name) { return vorl::steps::contains(graph.attr(VP_STR("nodes")), name); }

// Wraps a single node name in a new list, so that callers handle one endpoint and several in the
// same way.
py::object one_endpoint(py::handle name) {
    py::list endpoints;
    endpoints.append(name);
    return endpoints;
}

// The policy is settled here, before the mode is chosen, so an expanded step hands its own policy
// down to its branch steps when the caller gave none. The call goes through the Python attribute,
// so a subclass's override of `_add_children_to_graph` takes effect.
py::object add_to_graph(py::handle self, py::handle graph, py::handle previous_endpoints, py::handle retry_policy) {
    return self.attr(VP_STR("_add_children_to_graph"))(graph, previous_endpoints, effective_policy(self, retry_policy));
}

py::object add_children_to_graph(py::handle self, py::handle graph, py::handle previous_endpoints,
                                 py::handle retry_policy) {
    const char *mode = vp::truthy(self.attr(VP_STR("squash"))) ? "_add_to_graph_squashed" : "_add_to_graph_expanded";
    return self.attr(mode)(graph, previous_endpoints, retry_policy);
}

py::object add_to_graph_squashed(py::handle self, py::handle graph, py::handle previous_endpoints,
                                 py::handle retry_policy) {
    return self.attr(VP_STR("_add_entry_node_to_graph"))(graph, previous_endpoints,
                                                         effective_policy(self, retry_policy));
}

// Chains the steps of one branch: the endpoints one step returns become the previous endpoints of
// the next, and those of the last step are returned. The chain starts from an empty list because
// the edges into the branch are made later, by add_to_graph_expanded. For steps a and b that each
// return their own name, a is added after [], b after ["a"], and the result is ["b"].
py::object process_sequential_branch(py::handle graph, py::handle branch, py::handle retry_policy) {
    py::object endpoints = py::list();
    for (py::handle step : branch) {
        py::object name = name_of(step);
        // A name the graph already holds is not added a second time. The existing node is linked
        // behind the current endpoints and becomes the sole endpoint for the next step.
        if (has_node(graph, name)) {
            create_edge()(graph, endpoints, name);
            endpoints = one_endpoint(name);
        } else {
            endpoints = step.attr(VP_STR("add_to_graph"))(graph, endpoints, retry_policy);
        }
    }
    return endpoints;
}

// The nodes that open `step` in the graph: its own node, or, for an expanded parallel step (which
// has none), the entries of its branches, or its merger when no branch is wired.
py::list entries_of(py::handle step) {
    py::handle parallel = VP_IMPORT("vorl_pipeline.steps.parallel_step", "ParallelStep");
    if (!vp::isinstance(step, parallel) || vp::truthy(step.attr(VP_STR("squash")))) {
        return one_endpoint(name_of(step));
    }
    // A nested expanded step is asked for its own entries, which comes back to this function for
    // the steps that open its branches, so nesting of any depth resolves to real node names. The
    // merger can stand in for an empty answer because add_to_graph_expanded adds that node even
    // when no branch is wired.
    py::list entries(step.attr(VP_STR("_get_branch_entry_points"))());
    return entries.empty() ? py::list(one_endpoint(merger_name(step))) : entries;
}

// Takes the first step that is not excluded from each branch and lists the nodes that open it.
// With the branches [a, b] and c, where a is excluded, the result is the entries of b followed by
// those of c. The choice must agree with the steps add_to_graph_expanded adds, since the names
// returned here receive the incoming edges.
py::object get_branch_entry_points(py::handle self) {
    py::list entries;
    for (py::handle branch : self.attr(VP_STR("branches")).attr("values")()) {
        py::object first;
        if (is_step_list(branch)) {
            for (py::handle step : branch) {
                if (!is_excluded(step)) {
                    first = py::reinterpret_borrow<py::object>(step);
                    break;
                }
            }
        } else if (is_step(branch) && !is_excluded(branch)) {
            first = py::reinterpret_borrow<py::object>(branch);
        }
        // Still null when the branch has no step to run, in which case it contributes no entry.
        if (first) {
            for (py::handle entry : entries_of(first)) {
                entries.append(entry);
            }
        }
    }
    return entries;
}

Coro pass_state_through(py::object state) { co_return py::none(); }

// Builds the nodes from the inside out: first the branches without incoming edges, then the
// merger, then the edges from the previous endpoints to the branch entries, and last the edges
// from the branch ends to the merger.
py::object add_to_graph_expanded(py::handle self, py::handle graph, py::handle previous_endpoints,
                                 py::handle retry_policy, py::handle merge_action) {
    py::list branch_endpoints;
    for (py::handle branch : self.attr(VP_STR("branches")).attr("values")()) {
        py::object endpoints;
        if (is_step_list(branch)) {
            py::list included = counted_steps(branch);
            // Skipped before anything is added, so a branch whose steps are all excluded leaves
            // neither an entry nor an endpoint.
            if (included.empty()) {
                continue;
            }
            endpoints = self.attr(VP_STR("_process_sequential_branch"))(graph, included, retry_policy);
        } else if (is_step(branch) && !is_excluded(branch)) {
            py::object name = name_of(branch);
            // The empty list leaves the new node without a predecessor for now; the loop over the
            // entries below links it to the previous endpoints.
            endpoints = has_node(graph, name) ? one_endpoint(name)
                                              : branch.attr(VP_STR("add_to_graph"))(graph, py::list(), retry_policy);
        } else {
            continue;
        }
        for (py::handle endpoint : endpoints) {
            branch_endpoints.append(endpoint);
        }
    }
    py::object merger = merger_name(self);
    graph.attr(VP_STR("add_node"))(merger, VP_IMPORT("langchain_core.runnables", "RunnableLambda")(merge_action));
    py::list entries(self.attr(VP_STR("_get_branch_entry_points"))());
    // One call per entry, each with the full list of previous endpoints: from ["p"] to the entries
    // a and b, the calls link p to a and p to b.
    for (py::handle entry : entries) {
        create_edge()(graph, previous_endpoints, entry);
    }
    if (entries.empty()) {
        create_edge()(graph, previous_endpoints, merger);  // nothing wired: pass through to what follows
    }
    // The branch ends go in together as one list, unlike the entries above. The list is empty when
    // no branch was wired.
    create_edge()(graph, branch_endpoints, merger);
    // Whatever the number of branches, what follows attaches to the merger alone.
    return one_endpoint(merger);
}

}  // namespace

void add_graph_members(vp::Module module, vp::ClassBuilder &step) {
    // Created once while the class is built and captured below, so expanded steps share this one
    // function. That works because it keeps no state and ignores its argument.
    py::object merge_action = vp::def_async(
        module, "_merge_branches", "state", pass_state_through,
        {.doc = "The merger node of an expanded parallel step: the branches have written their updates, so it adds "
                "none."});
    step.def("add_to_graph", "self, graph, previous_endpoints, retry_policy=None", add_to_graph,
             {.doc = "Adds the step as one node (squashed) or as its branch steps and a merger node (expanded); "
                     "returns the new endpoints."})
        .def("_add_children_to_graph", "self, graph, previous_endpoints, retry_policy", add_children_to_graph)
        .def("_add_to_graph_squashed", "self, graph, previous_endpoints, retry_policy=None", add_to_graph_squashed)
        .def("_add_to_graph_expanded", "self, graph, previous_endpoints, retry_policy=None", vp::Captures{merge_action},
             [](py::handle action, py::handle self, py::handle graph, py::handle previous_endpoints,
                py::handle retry_policy) {
                 return add_to_graph_expanded(self, graph, previous_endpoints, retry_policy, action);
             })
        .def("_process_sequential_branch", "self, graph, branch, retry_policy=None",
             [](py::handle self, py::handle graph, py::handle branch, py::handle retry_policy) {
                 return process_sequential_branch(graph, branch, retry_policy);
             })
        .def("_get_branch_entry_points", "self", get_branch_entry_points)
        .def("_get_entry_nodes", "self", [](py::handle self) { return entries_of(self); },
             {.doc = "The nodes that open the step in the graph: its own node, or an expanded step's branch "
                     "entries (its merger when no branch is wired)."});
}

}  // namespace vorl::steps::parallel
