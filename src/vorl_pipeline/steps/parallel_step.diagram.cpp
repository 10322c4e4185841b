// ParallelStep members: its Mermaid diagram, the branches' steps inside the step's subgraph meeting in its
// merger node.
#include "vorl_pipeline/steps/parallel_step.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/mermaid.hpp"

#include <string>

namespace vorl::steps::parallel {
namespace {

// Draws a squashed step as Mermaid text: the opening lines with the merger node, then each
// branch's nodes and edges, then the closing "end". One list of lines and two sets, of drawn step
// names and of drawn edges, are passed down through the branch members and changed in place. The
// sets are shared by all branches, so a node or edge that occurs in several is drawn once. The
// members call each other through `self`, so a subclass can replace one stage and keep the rest.
std::string node_line(const std::string &id, const std::string &name) {
    return "    " + id + "[" + vorl::mermaid::quoted(name) + "]";
}

// The merger node the step draws for itself.
std::string merger_id(py::handle self, py::handle merger) {
    return vorl::mermaid::made_node_id(self.ptr(), vp::str_text(merger));
}

// Steps are told apart by name alone: two branches that each hold a step named "load" share one
// node.
void add_node_line(py::handle lines, py::handle added_steps, py::handle name) {
    if (!vorl::steps::contains(added_steps, name)) {
        const std::string text = vp::str_text(name);
        lines.attr("append")(py::str(node_line(vorl::mermaid::node_id(text), text)));
        added_steps.attr("add")(name);
    }
}

// The edge from the step `source` to `target`, drawn as `target_text`.
void add_edge_line(py::handle lines, py::handle added_edges, py::handle source, py::handle target,
                   const std::string &target_text) {
    // The key is made of the two names, as in "load-->merge", and leaves out `target_text`. For a
    // given pair the first form drawn is therefore the one that stays.
    py::str key(vp::str_text(source) + "-->" + vp::str_text(target));
    if (!vorl::steps::contains(added_edges, key)) {
        lines.attr("append")(py::str("    " + vorl::mermaid::node(vp::str_text(source)) + " --> " + target_text));
        added_edges.attr("add")(key);
    }
}

void add_step_edge_line(py::handle lines, py::handle added_edges, py::handle source, py::handle target) {
    add_edge_line(lines, added_edges, source, target, vorl::mermaid::node(vp::str_text(target)));
}

// The target's id comes from `merger_id`, as it does where the merger node is drawn, so the edge
// ends at that node. An id made from the name alone, as for ordinary steps, need not match it.
void add_merger_edge_line(py::handle self, py::handle lines, py::handle added_edges, py::handle source,
                          py::handle merger) {
    add_edge_line(lines, added_edges, source, merger,
                  vorl::mermaid::labelled(merger_id(self, merger), vp::str_text(merger)));
}

py::object get_base_diagram(py::handle self) {
    // An expanded step has no diagram of its own here and gives an empty string.
    if (!vp::truthy(self.attr(VP_STR("squash")))) {
        return py::str("");
    }
    // The branches run inside the step's node: their steps are drawn in a namespace of their own.
    vorl::mermaid::Apart apart(self.ptr(), vp::str_text(name_of(self)));
    py::list lines(self.attr(VP_STR("_create_diagram_structure"))());
    // Made once per diagram, outside the loop; fresh sets for each branch would repeat the nodes
    // and edges that branches have in common.
    py::set added_steps, added_edges;
    py::object add_branch = self.attr(VP_STR("_add_branch_to_diagram"));
    for (py::handle branch : self.attr(VP_STR("branches")).attr("values")()) {
        add_branch(branch, lines, added_steps, added_edges);
    }
    // Closes the subgraph that `_create_diagram_structure` opened.
    lines.append(py::str("end"));
    return py::str("\n").attr("join")(lines);
}

// Leaves the subgraph open: the caller adds the branches and the closing line. The merger node is
// drawn here, ahead of the branches, because all of them lead to it.
py::object create_diagram_structure(py::handle self) {
    py::list lines;
    lines.append(VP_IMPORT("vorl_pipeline.utils.mermaid", "MERMAID_HEADER"));
    const std::string name = vp::str_text(name_of(self));
    lines.append(py::str(vorl::mermaid::subgraph_line(self.ptr(), name, name)));
    py::object merger = merger_name(self);
    lines.append(py::str(node_line(merger_id(self, merger), vp::str_text(merger))));
    return lines;
}

void add_branch_to_diagram(py::handle self, py::handle branch, py::handle lines, py::handle added_steps,
                           py::handle added_edges) {
    py::object merger = merger_name(self);
    // A branch that is neither a list with items nor a step adds no lines. The name of the merger
    // is worked out once here and handed on to either member.
    if (is_step_list(branch) && py::len(branch) > 0) {
        self.attr(VP_STR("_add_sequential_branch_to_diagram"))(branch, lines, added_steps, added_edges, merger);
    } else if (is_step(branch)) {
        self.attr(VP_STR("_add_single_step_branch_to_diagram"))(branch, lines, added_steps, added_edges, merger);
    }
}

// Chains the steps in list order and joins only the last one to the merger. Steps a, b, c give
// three nodes and the edges a to b, b to c and c to the merger.
void add_sequential_branch_to_diagram(py::handle self, py::handle branch, py::handle lines, py::handle added_steps,
                                      py::handle added_edges, py::handle merger) {
    py::object previous = py::none();
    for (py::handle step : branch) {
        py::object name = name_of(step);
        add_node_line(lines, added_steps, name);
        // `previous` is None for the first step, which has no edge leading to it from within the
        // branch.
        if (vp::truthy(previous)) {
            add_step_edge_line(lines, added_edges, previous, name);
        }
        previous = name;
    }
    // An empty branch leaves `previous` at None and so gets no edge to the merger.
    if (vp::truthy(previous)) {
        add_merger_edge_line(self, lines, added_edges, previous, merger);
    }
}

// The same as a sequential branch of one step: a node and its edge to the merger, each left out
// when another branch has already drawn it.
void add_single_step_branch_to_diagram(py::handle self, py::handle step, py::handle lines, py::handle added_steps,
                                       py::handle added_edges, py::handle merger) {
    py::object name = name_of(step);
    add_node_line(lines, added_steps, name);
    add_merger_edge_line(self, lines, added_edges, name, merger);
}

}  // namespace

void add_diagram_members(vp::ClassBuilder &step) {
    step.def("_get_base_diagram", "self", get_base_diagram)
        .def("_create_diagram_structure", "self", create_diagram_structure)
        .def("_add_branch_to_diagram", "self, branch, lines, added_steps, added_edges", add_branch_to_diagram)
        .def("_add_sequential_branch_to_diagram", "self, branch, lines, added_steps, added_edges, merger_name",
             [](py::handle self, py::handle branch, py::handle lines, py::handle added_steps, py::handle added_edges,
                py::handle merger) {
                 add_sequential_branch_to_diagram(self, branch, lines, added_steps, added_edges, merger);
             })
        .def("_add_single_step_branch_to_diagram", "self, branch, lines, added_steps, added_edges, merger_name",
             [](py::handle self, py::handle branch, py::handle lines, py::handle added_steps, py::handle added_edges,
                py::handle merger) {
                 add_single_step_branch_to_diagram(self, branch, lines, added_steps, added_edges, merger);
             });
}

}  // namespace vorl::steps::parallel
