// Pipeline members: the Mermaid diagram, the graph's nodes and plain edges followed by what the steps draw of
// themselves.
#include "vorl_pipeline/pipeline/pipeline.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/mermaid.hpp"

namespace vorl::pipeline {
namespace {

#define MERMAID(name) VP_IMPORT("vorl_pipeline.utils.mermaid", name)

py::object get_step_diagrams(py::handle self) {
    py::object steps = self.attr("steps");
    if (py::len(steps) == 0) {
        return py::str("");
    }
    // The graph's nodes keep the ids their names give; a node a step draws beside them yields.
    vorl::mermaid::Drawing drawing(vorl::mermaid::Drawing::Fresh);
    py::object graph = self.attr("graph");
    if (!graph.is_none()) {
        for (py::handle node : graph.attr("nodes")) {
            drawing.claim(vp::str_text(node));
        }
    }
    py::object lines = MERMAID("extract_step_diagrams")(steps);
    return py::str("\n").attr("join")(lines);
}

py::object get_base_diagram(py::handle self, py::handle step_diagrams) {
    py::object header = MERMAID("MERMAID_HEADER");
    py::list lines;
    lines.append(header);
    py::object graph = self.attr("graph");
    if (graph.is_none()) {
        return header;
    }
    for (py::handle node : graph.attr("nodes")) {
        lines.append(py::str(vorl::mermaid::node(vp::str_text(node))));
    }
    // An edge a step already draws is left out; lines compare whole, indentation aside.
    py::set drawn;
    for (py::handle line : py::str(step_diagrams).attr("split")("\n")) {
        drawn.add(line.attr("strip")());
    }
    auto add_edge = [&](py::handle source, py::handle target) {
        py::str text(vorl::mermaid::edge(vp::str_text(source), vp::str_text(target)));
        if (!drawn.contains(text)) {
            lines.append(text);
        }
    };
    for (py::handle edge : graph.attr("edges")) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(edge);
        add_edge(pair[0], pair[1]);
    }
    // A node that waits for several sources (an expanded parallel step's merger) is entered from each of them.
    for (py::handle edge : graph.attr("waiting_edges")) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(edge);
        for (py::handle source : pair[0]) {
            add_edge(source, pair[1]);
        }
    }
    // A composite that runs a terminator inside its node jumps to its exit node, or to the end when the terminator
    // ended the path.
    py::object nodes = graph.attr("nodes");
    py::list node_names(nodes);
    for (py::handle node : node_names) {
        py::object owner = vorl::steps::node_owner(graph, node);
        if (!vp::isinstance(owner, VP_IMPORT("vorl_pipeline.steps.composite_step", "BaseCompositeStep"))) {
            continue;
        }
        py::object exit = owner.attr(VP_STR("_recovery_exit"))(graph, node);
        if (PyUnicode_Check(exit.ptr()) && vp::str_text(exit) == vp::str_text(node) + "__exit") {
            add_edge(node, exit);
            add_edge(node, VP_IMPORT("langgraph.graph", "END"));
        }
    }
    // A node that routes the run itself (a loop's condition) leads to the destinations it declares; those its
    // step draws, with a label of its own, are left out.
    for (py::handle node : nodes) {
        py::object ends = py::getattr(nodes[node], VP_STR("ends"), py::none());
        if (!vp::truthy(ends)) {
            continue;
        }
        const std::string source = vp::str_text(node);
        const std::string source_id = vorl::mermaid::node_id(source) + " ";
        for (py::handle end : ends) {
            const std::string target = vp::str_text(end);
            py::str target_id(" " + vorl::mermaid::node_id(target));
            bool shown = false;
            for (py::handle line : drawn) {
                shown = shown || (vp::truthy(line.attr("startswith")(source_id)) &&
                                  vp::truthy(line.attr("endswith")(target_id)));
            }
            if (!shown) {
                lines.append(py::str(vorl::mermaid::edge(source, target)));
            }
        }
    }
    return py::str("\n").attr("join")(lines);
}

py::object get_mermaid_diagram(py::handle self) {
    check_step_structure(self);
    py::object step_diagrams = self.attr(VP_STR("_get_step_diagrams"))();
    py::object base_diagram = self.attr("_get_base_diagram")(step_diagrams);
    return MERMAID("combine_mermaid_diagrams")(base_diagram, step_diagrams);
}

}  // namespace

void add_diagram_members(vp::ClassBuilder &pipeline) {
    pipeline
        .def("get_mermaid_diagram", vp::Signature("self").returns(vp::TypeNames{}("str")), get_mermaid_diagram,
             {.doc = "The pipeline as a Mermaid flowchart."})
        .def("_get_base_diagram", "self, step_diagrams", get_base_diagram)
        .def("_get_step_diagrams", "self", get_step_diagrams);
}

}  // namespace vorl::pipeline
