// BaseCompositeStep members: how the step describes itself, its diagram followed by its children's, and the
// context of its failures naming the failed child.
#include "vorl_pipeline/steps/composite_step.parts.hpp"
#include "vorl_pipeline/steps/step_failure.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/mermaid.hpp"

#include <optional>
#include <string>

namespace vorl::steps::composite {
namespace {

py::object get_mermaid_diagram(py::handle self) {
    vorl::mermaid::Drawing drawing;
    py::object base = self.attr(VP_STR("_get_base_diagram"))();
    py::object children;
    {
        // Children that run apart from the pipeline's graph are drawn in the step's own namespace.
        std::optional<vorl::mermaid::Apart> apart;
        if (runs_children_inline(self) ||
            vp::isinstance(self, VP_IMPORT("vorl_pipeline.steps.subgraph_step", "SubgraphStep"))) {
            apart.emplace(self.ptr(), vp::safe_str(self.attr(VP_STR("name"))));
        }
        children = self.attr(VP_STR("_get_child_diagrams"))();
    }
    return VP_IMPORT("vorl_pipeline.utils.mermaid", "combine_mermaid_diagrams")(base, children);
}

py::object get_child_diagrams(py::handle self) {
    py::object lines =
        VP_IMPORT("vorl_pipeline.utils.mermaid", "extract_step_diagrams")(self.attr(VP_STR("_get_child_steps"))());
    return py::str("\n").attr("join")(lines);
}

py::object get_error_context(py::handle self, py::handle exception, py::handle state) {
    py::list children(self.attr(VP_STR("_get_child_steps"))());
    py::list names;
    for (py::handle child : children) {
        names.append(child.attr(VP_STR("name")));
    }
    py::object failed = self.attr(VP_STR("_identify_failed_child_step"))(exception, children);
    std::string context =
        "Child steps: " + vorl::steps::quoted_list(names) + ". Total child steps: " + std::to_string(names.size()) +
        ". Failed step: " + (vp::truthy(failed) ? py::str(failed).cast<std::string>() : std::string("unknown"));
    return vorl::steps::error_context(self, exception, state, context);
}

// The name of the child that the failure left (the error carries the steps it left); None when none did.
py::object identify_failed_child_step(py::handle, py::handle exception, py::handle child_steps) {
    py::object child = vorl::steps::failed_child(exception, child_steps);
    return child.is_none() ? child : py::object(child.attr(VP_STR("name")));
}

}  // namespace

void add_description_members(vp::ClassBuilder &composite) {
    composite
        .def("get_mermaid_diagram", "self", get_mermaid_diagram,
             {.doc = "The step's own diagram followed by its children's."})
        .def("_get_child_diagrams", "self", get_child_diagrams)
        .def("_get_error_context", "self, exception, state", get_error_context)
        .def("_identify_failed_child_step", "self, exception, child_steps", identify_failed_child_step);
}

}  // namespace vorl::steps::composite
