// Assembling one Mermaid flowchart from a container's own diagram and the diagrams of its steps.
#include "native/bridge.hpp"

namespace {
namespace py = pybind11;

#define MERMAID_HEADER_TEXT "graph TD;"

py::object extract_step_diagrams(py::handle steps) {
    py::list lines;
    py::handle header = VP_STR(MERMAID_HEADER_TEXT);
    for (py::handle step : steps) {
        py::object diagram = step.attr(VP_STR("get_mermaid_diagram"))();
        if (!vp::truthy(diagram)) {
            continue;
        }
        if (!vp::truthy(diagram.attr(VP_STR("startswith"))(header))) {
            lines.append(diagram);
            continue;
        }
        py::list pieces = diagram.attr(VP_STR("split"))(VP_STR("\n"));
        for (size_t i = 1; i < pieces.size(); ++i) {
            lines.append(pieces[i]);
        }
    }
    return lines;
}

py::object combine_mermaid_diagrams(const py::object &base_diagram, py::handle step_diagrams) {
    if (!vp::truthy(step_diagrams)) {
        return base_diagram;
    }
    return py::str(base_diagram) + VP_STR("\n") + py::str(step_diagrams);
}

}  // namespace

VP_MODULE("vorl_pipeline.utils.mermaid", false) {
    module.doc() = "Mermaid diagram helpers.";
    module.attr("MERMAID_HEADER") = py::str(MERMAID_HEADER_TEXT);
    vp::def(module, "extract_step_diagrams", "steps", extract_step_diagrams,
            {.doc = "The diagram lines of the steps: a complete diagram gives its lines after the header, a "
                    "fragment is kept whole, an empty diagram gives nothing."});
    vp::def(module, "combine_mermaid_diagrams", "base_diagram, step_diagrams", combine_mermaid_diagrams,
            {.doc = "`base_diagram`, followed by a line feed and `step_diagrams` when there are any."});
}
