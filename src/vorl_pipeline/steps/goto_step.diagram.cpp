// GoToStep members: its diagram, the go-to node and its jump to the target's node.
#include "vorl_pipeline/steps/goto_step.parts.hpp"
#include "vorl_pipeline/utils/mermaid.hpp"

#include <string>

namespace vorl::steps::go_to {
namespace {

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
    return py::str(std::string(spaces > 0 ? static_cast<size_t>(spaces) : 0, ' ') + vorl::mermaid::node_id(name) + "[" +
                   label + "] --> |goto| " + target_node(self.attr(VP_STR("target"))) + "\n");
}

}  // namespace

void add_diagram_members(vp::ClassBuilder &step) { step.def("get_mermaid_diagram", "self, indent=0", mermaid_diagram); }

}  // namespace vorl::steps::go_to
