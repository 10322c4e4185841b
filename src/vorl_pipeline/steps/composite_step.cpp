// BaseCompositeStep: the base of steps that contain steps.
#include "vorl_pipeline/steps/composite_step.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/steps/step_types.hpp"
#include "vorl_pipeline/utils/step_execution.hpp"

#include <unordered_set>
#include <vector>

namespace vorl::steps::composite {
namespace {
using vorl::steps::not_implemented;
using vp::Coro;

constexpr const char *kExitSuffix = "__exit";

py::handle pass_through;  // the exit node's function

// The exit node of a composite step named `name`, where it has one.
py::str exit_of(py::handle name) { return py::str(name) + py::str(kExitSuffix); }

const py::object &base_step() { return VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"); }

// The policy handed in when set, else the step's own.
py::object effective_policy(py::handle self, py::handle retry_policy) {
    if (vp::truthy(retry_policy)) {
        return py::reinterpret_borrow<py::object>(retry_policy);
    }
    return self.attr(VP_STR("retry_policy"));
}

void init(py::handle self, py::handle name, py::handle retry_config, py::handle error_handler, py::handle cache) {
    base_step().attr("__init__")(self, py::arg("name") = name, py::arg("retry_config") = retry_config,
                                 py::arg("error_handler") = error_handler, py::arg("cache") = cache);
}

py::object add_to_graph(py::handle self, py::handle graph, py::handle previous_endpoints, py::handle retry_policy) {
    py::object policy = effective_policy(self, retry_policy);
    py::object entry = self.attr(VP_STR("_add_entry_node_to_graph"))(graph, previous_endpoints, policy);
    if (entry.is_none()) {
        py::list own;
        own.append(self.attr(VP_STR("name")));
        entry = own;
    }
    return self.attr(VP_STR("_add_children_to_graph"))(graph, entry, policy);
}

// Whether the step runs its children inside its own node and a terminator stands among them (in nested
// branches included; a nested pipeline ends only its own run).
bool may_end_path_inline(py::handle self) {
    if (!runs_children_inline(self)) {
        return false;
    }
    py::handle terminator = VP_IMPORT("vorl_pipeline.steps.terminator_step", "TerminatorStep");
    py::handle composite = VP_IMPORT("vorl_pipeline.steps.composite_step", "BaseCompositeStep");
    py::handle subgraph = VP_IMPORT("vorl_pipeline.steps.subgraph_step", "SubgraphStep");
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(self)};
    std::unordered_set<PyObject *> seen{self.ptr()};
    while (!pending.empty()) {
        py::object step = std::move(pending.back());
        pending.pop_back();
        for (py::handle child : step.attr(VP_STR("_get_child_steps"))()) {
            if (vp::isinstance(child, terminator)) {
                return true;
            }
            if (vp::isinstance(child, composite) && !vp::isinstance(child, subgraph) &&
                seen.insert(child.ptr()).second) {
                pending.push_back(py::reinterpret_borrow<py::object>(child));
            }
        }
    }
    return false;
}

// The entry node: the step's node function, with the graph's reducers current for the steps it runs
// inline, so their updates fold into the state as the graph folds a node's. With an exit node, the node
// routes itself: to the exit, or to the end when a terminator among its children ended the path.
Coro run_entry_node(py::object reducers, py::object exit_name, py::object self, py::object state, py::object runtime,
                    py::object config) {
    vp::Local keys_token, reducers_token;
    {
        auto tokens = vorl::direct_run::set_state_keys(py::none(), reducers);
        keys_token = std::move(tokens.first);
        reducers_token = std::move(tokens.second);
    }
    vp::Local outcome;
    try {
        if (exit_name.is_none()) {  // nothing the node runs ends the path: no watch
            py::object running = vp::call_method(self, VP_STR("_execute_step"), state, runtime, config);
            outcome = co_await running;
        } else {
            Coro watched = vorl::direct_run::run_watched(
                self, vp::call_method(self, VP_STR("_execute_step"), state, runtime, config));
            outcome = co_await std::move(watched);
        }
    } VP_CATCH_ALL {
        vorl::direct_run::reset_state_keys(keys_token, reducers_token);
        throw;
    }
    vorl::direct_run::reset_state_keys(keys_token, reducers_token);
    if (exit_name.is_none()) {
        co_return outcome;
    }
    py::tuple done(outcome);
    py::object target = vp::truthy(done[1]) ? VP_IMPORT("langgraph.graph", "END") : exit_name;
    co_return VP_IMPORT("langgraph.types", "Command")(py::arg("update") = done[0], py::arg("goto") = target);
}

// Adds the entry node after the previous endpoints; gives the endpoints the step's children follow.
py::object add_entry_node_to_graph(py::handle self, py::handle graph, py::handle previous_endpoints,
                                   py::handle retry_policy) {
    py::object name = self.attr(VP_STR("name"));
    py::object exit_name = may_end_path_inline(self) ? py::object(exit_of(name)) : py::none();
    py::object node =
        vp::make_async_function("_execute_step", "BaseCompositeStep._execute_step",
                                "vorl_pipeline.steps.composite_step", "self, state, runtime, config=None",
                                vp::Captures{vorl::direct_run::channel_reducers(graph), exit_name}, run_entry_node);
    graph.attr(VP_STR("add_node"))(name, VP_IMPORT("types", "MethodType")(node, self),
                                   py::arg("retry_policy") = effective_policy(self, retry_policy));
    VP_IMPORT("vorl_pipeline.utils.graph", "create_edge")(graph, previous_endpoints, name);
    py::list endpoints;
    if (exit_name.is_none()) {
        endpoints.append(name);
    } else {
        graph.attr(VP_STR("add_node"))(exit_name, pass_through);
        endpoints.append(exit_name);
    }
    return endpoints;
}

// The exit node for the entry node `node`, which a result that is no jump goes on through; None when the step
// has no exit (a plain edge leads on from its entry node) or for any other node.
py::object recovery_exit(py::handle self, py::handle graph, py::handle node) {
    py::object name = self.attr(VP_STR("name"));
    py::str exit_name = exit_of(name);
    if (!name.equal(node) || !vorl::steps::contains(graph.attr(VP_STR("nodes")), exit_name)) {
        return py::none();
    }
    return exit_name;
}

}  // namespace

bool runs_children_inline(py::handle self) {
    return vp::isinstance(self, VP_IMPORT("vorl_pipeline.steps.try_catch_step", "TryCatchStep")) ||
           (vp::isinstance(self, VP_IMPORT("vorl_pipeline.steps.parallel_step", "ParallelStep")) &&
            vp::truthy(self.attr(VP_STR("squash"))));
}

}  // namespace vorl::steps::composite

VP_MODULE("vorl_pipeline.steps.composite_step", false) {
    using namespace vorl::steps::composite;
    if (!pass_through) {
        pass_through = vorl::steps::make_pass_through("vorl_pipeline.steps.composite_step");
    }
    module.doc() = "The base of steps that contain other steps.";
    vp::ClassBuilder composite(module, "BaseCompositeStep", py::make_tuple(base_step(), VP_IMPORT("abc", "ABC")));
    composite
        .doc("Base of steps that contain steps: one entry node of its own with the children wired after it, "
             "a diagram of its structure followed by its children's, and an error context naming the failed "
             "child.")
        .def("__init__",
             vorl::steps::constructor_signature("self, name, retry_config=None, error_handler=None, cache=None"), init)
        .def("add_to_graph", "self, graph, previous_endpoints, retry_policy=None", add_to_graph,
             {.doc = "Adds the entry node, then the children behind it; returns the exit endpoints."})
        .def("apply_exclusions", "self, exclusions", not_implemented<py::handle, py::handle>, {.abstract = true})
        .def("_add_entry_node_to_graph", "self, graph, previous_endpoints, retry_policy=None", add_entry_node_to_graph)
        .def("_recovery_exit", "self, graph, node", recovery_exit,
             {.doc = "The node the run goes on through when the step's node `node` ends without a jump (a "
                     "handler recovered from its failure); None when it has no such node."})
        .def("_get_child_steps", "self", not_implemented<py::handle>, {.abstract = true})
        .def("_add_children_to_graph", "self, graph, previous_endpoints, retry_policy",
             not_implemented<py::handle, py::handle, py::handle, py::handle>, {.abstract = true})
        .def("_get_base_diagram", "self", not_implemented<py::handle>, {.abstract = true});
    add_description_members(composite);
    composite.build();
}
