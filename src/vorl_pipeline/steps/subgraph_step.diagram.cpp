// SubgraphStep's diagram: the nested pipeline's steps as one Mermaid subgraph.
#include "vorl_pipeline/steps/subgraph_step.parts.hpp"
#include "vorl_pipeline/utils/mermaid.hpp"

#include <string>
#include <vector>

namespace vorl::steps::subgraph {
namespace {

py::object get_base_diagram(py::handle self) {
    py::list steps = nested_steps(self);
    std::vector<std::string> names;
    std::vector<bool> included;
    for (py::handle step : steps) {
        names.push_back(py::str(step.attr(VP_STR("name"))).cast<std::string>());
        included.push_back(!vp::truthy(step.attr(VP_STR("is_excluded"))));
    }
    const std::string name = py::str(self.attr(VP_STR("name")));
    // The nested pipeline's steps are nodes of its own graph: they are drawn in a namespace of their own.
    vorl::mermaid::Apart apart(self.ptr(), name);
    std::string text = py::str(VP_IMPORT("vorl_pipeline.utils.mermaid", "MERMAID_HEADER")).cast<std::string>();
    text += "\n" + vorl::mermaid::subgraph_line(self.ptr(), name, name);
    for (size_t i = 0; i < names.size(); ++i) {
        if (included[i]) {
            text += "\n    " + vorl::mermaid::node(names[i]);
        }
    }
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        if (included[i] && included[i + 1]) {
            text += "\n    " + vorl::mermaid::edge(names[i], names[i + 1]);
        }
    }
    return py::str(text + "\nend");
}

}  // namespace

void add_diagram_members(vp::ClassBuilder &step) { step.def("_get_base_diagram", "self", get_base_diagram); }

}  // namespace vorl::steps::subgraph
