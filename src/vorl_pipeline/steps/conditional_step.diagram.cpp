// ConditionalStep members: its Mermaid diagram, a subgraph with the condition node and one labelled edge per
// branch.
#include "vorl_pipeline/steps/conditional_step.parts.hpp"
#include "vorl_pipeline/utils/mermaid.hpp"

namespace vorl::steps::conditional {
namespace {

using vp::Args;
namespace mermaid = vorl::mermaid;

// The id is the step name plus a suffix, so a step named "triage" gives "triage_condition". The
// structure lines and the branch edges both derive it here, which keeps the edges attached to the
// node the subgraph declares.
std::string condition_node(py::handle self) { return vp::safe_str(self.attr(VP_STR("name"))) + "_condition"; }

// Appends `line` once: `key` (defaults to the line itself) is remembered in `drawn`.
void draw_once(py::handle lines, py::handle drawn, const std::string &key, const std::string &line) {
    py::str key_text(key);
    if (contains(drawn, key_text)) {
        return;
    }
    // The set is shared by all branches of one diagram, so a step reached from two branches still
    // gets one node line.
    drawn.attr("add")(key_text);
    lines.attr("append")(py::str(line));
}

// The bare step name is the key: two different step objects with the same name collapse into one
// node.
void draw_step(py::handle lines, py::handle added_steps, py::handle step) {
    std::string name = vp::safe_str(step.attr(VP_STR("name")));
    draw_once(lines, added_steps, name, "    " + mermaid::node(name));
}

// The condition node the step draws for itself.
std::string condition_node_text(py::handle self, const std::string &condition) {
    // The opening lines and each labelled edge build their text here from the same step and
    // condition, so both refer to one node.
    return mermaid::labelled(mermaid::made_node_id(self.ptr(), condition), condition);
}

// The key holds the raw label as well as both ends, for example "triage_condition--yes-->save".
// Two routes that lead to the same step therefore keep an edge each, while a repeated route and
// step pair is drawn once.
void draw_labelled_edge(py::handle lines, py::handle added_edges, py::handle self, const std::string &condition,
                        py::handle branch_name, py::handle step) {
    std::string label = vp::safe_str(branch_name);
    std::string name = vp::safe_str(step.attr(VP_STR("name")));
    draw_once(lines, added_edges, condition + "--" + label + "-->" + name,
              "    " + condition_node_text(self, condition) + " -- " + mermaid::edge_label(label) + " --> " +
                  mermaid::node(name));
}

// Returns the header, the line that opens the subgraph and the condition node. The subgraph is
// left open here; base_diagram appends the closing "end" after the branches.
py::object create_diagram_structure(py::handle self) {
    std::string name = vp::safe_str(self.attr(VP_STR("name")));
    return list_of({py::str(VP_IMPORT("vorl_pipeline.utils.mermaid", "MERMAID_HEADER")),
                    py::str(mermaid::subgraph_line(self.ptr(), name, name)),
                    py::str("    " + condition_node_text(self, condition_node(self)))});
}

void add_single_step_branch(Args &a) {
    draw_step(a["lines"], a["added_steps"], a["branch"]);
    draw_labelled_edge(a["lines"], a["added_edges"], a["self"], vp::safe_str(a["condition_node"]), a["branch_name"],
                       a["branch"]);
}

// Draws a labelled edge from the condition to the first step and plain edges between neighbours:
// [a, b, c] under "yes" gives condition to a labelled "yes", then a to b and b to c. The branch
// must not be empty, because item 0 is read before the length; add_branch_to_diagram filters empty
// branches out.
void add_sequential_branch(Args &a) {
    py::handle branch = a["branch"], lines = a["lines"], added_steps = a["added_steps"];
    py::object first = branch[py::int_(0)];
    draw_step(lines, added_steps, first);
    draw_labelled_edge(lines, a["added_edges"], a["self"], vp::safe_str(a["condition_node"]), a["branch_name"],
                       first);
    const Py_ssize_t length = py::len(branch);
    // A branch of one step makes no pass, since 0 + 1 < 1 is false.
    for (Py_ssize_t i = 0; i + 1 < length; ++i) {
        py::object current = branch[py::int_(i)];
        py::object next = branch[py::int_(i + 1)];
        draw_step(lines, added_steps, next);
        std::string from = vp::safe_str(current.attr(VP_STR("name")));
        std::string to = vp::safe_str(next.attr(VP_STR("name")));
        // This key carries no route label, so a pair of steps that follow each other in two
        // branches gets a single edge.
        draw_once(lines, a["added_edges"], from + "-->" + to, "    " + mermaid::edge(from, to));
    }
}

// Sorts a branch by shape. A step is recognised before truthiness is looked at, and a None or
// empty branch draws neither node nor edge. The drawing members are looked up on self, so a
// subclass that overrides them is honoured.
void add_branch_to_diagram(py::handle self, py::handle branch_name, py::handle branch, py::handle lines,
                           py::handle added_steps, py::handle added_edges) {
    py::str condition(condition_node(self));
    if (is_step(branch)) {
        self.attr(VP_STR("_add_single_step_branch_to_diagram"))(branch_name, branch, lines, added_steps, added_edges,
                                                                condition);
    } else if (vp::truthy(branch)) {
        self.attr(VP_STR("_add_sequential_branch_to_diagram"))(branch_name, branch, lines, added_steps, added_edges,
                                                               condition);
    }
}

// Both sets live for one call, so every diagram starts with nothing marked as drawn.
py::object base_diagram(py::handle self) {
    py::list lines(self.attr(VP_STR("_create_diagram_structure"))());
    py::set added_steps;
    py::set added_edges;
    py::object add_branch = self.attr(VP_STR("_add_branch_to_diagram"));
    // Copying the items first keeps the loop valid if an overridden member changes the branches
    // while drawing.
    py::list items(self.attr(VP_STR("branches")).attr("items")());
    for (py::handle item : items) {
        add_branch(item[py::int_(0)], item[py::int_(1)], lines, added_steps, added_edges);
    }
    lines.append(py::str("end"));
    return py::str("\n").attr("join")(lines);
}

}  // namespace

// The two members that take Args fetch their arguments by the names in these signature strings, so
// a renamed parameter must change in both places.
void add_diagram_members(vp::ClassBuilder &step) {
    step.def("_get_base_diagram", "self", [](py::handle self) { return base_diagram(self); })
        .def("_create_diagram_structure", "self", [](py::handle self) { return create_diagram_structure(self); })
        .def("_add_branch_to_diagram", "self, branch_name, branch, lines, added_steps, added_edges",
             [](py::handle self, py::handle branch_name, py::handle branch, py::handle lines, py::handle added_steps,
                py::handle added_edges) {
                 add_branch_to_diagram(self, branch_name, branch, lines, added_steps, added_edges);
             })
        .def("_add_sequential_branch_to_diagram",
             "self, branch_name, branch, lines, added_steps, added_edges, condition_node", add_sequential_branch)
        .def("_add_single_step_branch_to_diagram",
             "self, branch_name, branch, lines, added_steps, added_edges, condition_node", add_single_step_branch);
}

}  // namespace vorl::steps::conditional
