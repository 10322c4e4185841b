// TerminatorStep: ends a path of the pipeline at the graph's end.
#include "native/bridge.hpp"
#include "vorl_pipeline/steps/pipeline_step.hpp"

namespace {
namespace py = pybind11;
using vp::Coro;

// The step's own policy wins over one handed down by an enclosing step.
py::object add_to_graph(py::handle self, py::handle graph, py::handle previous_endpoints, py::handle retry_policy) {
    // A policy of None counts as unset, and the caller's then takes its place; if that is None
    // too, add_node receives None.
    py::object policy = self.attr(VP_STR("retry_policy"));
    if (policy.is_none()) {
        policy = py::reinterpret_borrow<py::object>(retry_policy);
    }
    py::object name = self.attr(VP_STR("name"));
    graph.attr(VP_STR("add_node"))(name, vorl::steps::graph_node_of(self), py::arg("retry_policy") = policy);
    const py::object &create_edge = VP_IMPORT("vorl_pipeline.utils.graph", "create_edge");
    // With previous endpoints `a` and `b` and a step named `stop`, this loop adds a to stop and b
    // to stop, and the add_edge below leads stop to END. With no previous endpoints the node gets
    // no incoming edge here.
    for (py::handle endpoint : previous_endpoints) {
        create_edge(graph, endpoint, name);
    }
    graph.attr(VP_STR("add_edge"))(name, VP_IMPORT("langgraph.graph", "END"));
    // An empty list leaves a caller that links the next step from the returned endpoints nothing
    // to link from.
    return py::list();
}

// Ignores its arguments and returns None, so the node contributes no state update; in the graph
// its effect comes from the edges that add_to_graph gives it.
Coro execute(py::object, py::object, py::object, py::object) { co_return py::none(); }

}  // namespace

VP_MODULE("vorl_pipeline.steps.terminator_step", false) {
    module.doc() = "The step that ends a path of the pipeline.";
    py::object base = vp::Module::import("vorl_pipeline.steps.pipeline_step").attr("BasePipelineStep");
    vp::ClassBuilder step(module, "TerminatorStep", py::make_tuple(base));
    step.doc("Ends the path it stands on: its node leads to the graph's end and nothing is chained after it.")
        .def_property("output_state_keys", [](py::handle) { return py::set(); })
        .def("add_to_graph", "self, graph, previous_endpoints, retry_policy=None", add_to_graph,
             {.doc = "Adds the node with an edge from each previous endpoint and one to the end; returns no endpoints."})
        .def_async("execute", "self, state, runtime, config=None", execute);
    step.build();
}
