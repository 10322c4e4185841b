// WhileDoStep: a do-while loop in the pipeline's graph: an entry node, the body's nodes, and a
// condition node that jumps back to the entry while the condition holds. This file builds the class and
// holds its definition; the parts (while_do_step.<concern>.cpp) add the graph wiring and the condition's
// evaluation.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/child_steps.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/steps/step_types.hpp"
#include "vorl_pipeline/steps/while_do_step.parts.hpp"
#include "vorl_pipeline/utils/mermaid.hpp"

#include <string>

namespace vorl::steps::while_do {
namespace {
using vp::Args;

const py::object &base_step() { return VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"); }
const py::object &composite_step() { return VP_IMPORT("vorl_pipeline.steps.composite_step", "BaseCompositeStep"); }
const py::object &inputs_mixin() { return VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin"); }
using vorl::errors::type_error;

// ---------------------------------------------------------------- definition

[[noreturn]] void refuse_body() {
    // The two callers, for a body of the wrong kind and for a wrong element in a list, share this
    // one message. Because the function is marked noreturn, initialize_body can end its else
    // branch here without giving `steps` a value.
    vp::raise(type_error(),
              "WhileDoStep body must contain only pipeline step instances. Pass only pipeline steps and retry.");
}

// Accepts a list or one step. A list is borrowed, not copied, so the object returned is the
// caller's own list, and steps put into it later bypass the checks below. A single step is wrapped
// in a new list of one. A tuple is neither a list nor a step and is refused.
py::object initialize_body(py::handle body) {
    py::list steps;
    if (PyList_Check(body.ptr())) {
        steps = py::reinterpret_borrow<py::list>(body);
    } else if (vp::isinstance(body, base_step())) {
        steps.append(body);
    } else {
        refuse_body();
    }
    // Checked on its own because the element loop below would pass an empty list without an error.
    if (steps.empty()) {
        vp::raise(type_error(), "WhileDoStep body cannot be empty. Pass at least one pipeline step and retry.");
    }
    for (py::handle step : steps) {
        if (!vp::isinstance(step, base_step())) {
            refuse_body();
        }
    }
    return steps;
}

// Checks just the kind of the condition, not its parameters or what it returns: a result that is
// neither a bool nor true/false text is refused by normalize, when the loop runs. The Component
// test stands first so that a Component need not be callable itself.
py::object validate_condition(const py::object &condition) {
    if (!vp::isinstance(condition, component_type()) && !PyCallable_Check(condition.ptr())) {
        vp::raise(type_error(),
                  "WhileDoStep condition must be a Component or Callable. Pass a Component or a callable and retry.");
    }
    return condition;
}

void init(Args &a) {
    py::handle self = a["self"];
    // Each base is initialized by an explicit call with its own share of the arguments, before the
    // step sets its own fields.
    composite_step().attr("__init__")(self, py::arg("name") = a["name"], py::arg("retry_config") = a["retry_config"],
                                      py::arg("error_handler") = a["error_handler"], py::arg("cache") = a["cache"]);
    inputs_mixin().attr("__init__")(self, py::arg("input_map") = a["input_map"]);
    // Called through `self`, so a subclass that replaces `_initialize_body` or
    // `_validate_condition` has its own check run here.
    self.attr(VP_STR("body")) = self.attr(VP_STR("_initialize_body"))(a["body"]);
    self.attr(VP_STR("condition")) = self.attr(VP_STR("_validate_condition"))(a["condition"]);
    // Stored as given: with None or an empty text, execute writes no key to the state.
    self.attr(VP_STR("output_state")) = a["output_state"];
}

// The loop's own key and every key its body may write; None when a body step does not declare them.
py::object output_state_keys(py::handle self) {
    py::set keys = vorl::steps::own_output_state_keys(self);
    return vorl::steps::with_child_output_keys(keys, self.attr(VP_STR("body")));
}

// Draws the loop's frame without the body's steps. For a step named "poll" it gives the header, a
// subgraph with the node poll, and an edge labelled true from poll__loop_condition back to poll.
// The suffix is the one the wiring gives the condition node, so the diagram and the graph agree on
// its name.
py::object base_diagram(py::handle self) {
    namespace mermaid = vorl::mermaid;
    const std::string name = py::str(self.attr(VP_STR("name")));
    return py::str(std::string(py::str(VP_IMPORT("vorl_pipeline.utils.mermaid", "MERMAID_HEADER"))) + "\n" +
                   mermaid::subgraph_line(self.ptr(), name, name) + "\n    " + mermaid::node(name) + "\n    " +
                   mermaid::node(name + kConditionSuffix) + " -- true --> " + mermaid::node(name) + "\nend");
}

}  // namespace
}  // namespace vorl::steps::while_do

VP_MODULE("vorl_pipeline.steps.while_do_step", false) {
    using namespace vorl::steps::while_do;
    module.doc() = "The do-while loop step.";
    vp::Module typing = vp::Module::import("typing");
    py::object any = typing.attr("Any");
    py::object str_type = VP_IMPORT("builtins", "str");
    // Spells Callable[[dict[str, Any]], bool | str]: the outer pair holds the parameters and the
    // result, the inner tuple the single parameter.
    py::object loop_callable = typing.attr(
        "Callable")[py::make_tuple(py::make_tuple(VP_IMPORT("builtins", "dict")[py::make_tuple(str_type, any)]),
                                   vp::type_union({VP_IMPORT("builtins", "bool"), str_type}))];
    module.attr("LoopCallableType") = loop_callable;
    module.attr("LoopConditionType") = vp::type_union({component_type(), loop_callable});
    module.attr("_TRUE") = py::str(kTrue);
    module.attr("_FALSE") = py::str(kFalse);

    const vp::TypeNames types = vorl::steps::step_types();

    vorl::steps::bind_step_list_types(module);

    // The composite base stands first, so its attributes win where the mixin defines the same
    // name.
    vp::ClassBuilder step(module, "WhileDoStep", py::make_tuple(composite_step(), inputs_mixin()));
    step.doc("Runs its body at least once, then again while its condition (a Component or a callable of the "
             "state and context) holds; `output_state` receives \"true\" or \"false\" after each pass.")
        .annotate("body", vp::TypeNames{{"BasePipelineStep", base_step()}}("list[BasePipelineStep]"))
        .annotate("condition", module.attr("LoopConditionType"))
        .annotate("output_state", "str | None")
        .def("__init__",
             vorl::steps::constructor_signature("self, name, body, condition, input_map=None, output_state=None, "
                                                "retry_config=None, error_handler=None, cache=None")
                 .annotate("body", types("BasePipelineStep | list[_Steps]"))
                 .annotate("condition", module.attr("LoopConditionType"))
                 .annotate("output_state", types("str | None")),
             init)
        .def_property("output_state_keys", output_state_keys)
        .def_staticmethod("_initialize_body", "body", initialize_body)
        .def_staticmethod("_validate_condition", "condition", validate_condition)
        .def("_get_child_steps", "self", [](py::handle self) { return self.attr(VP_STR("body")); })
        .def("apply_exclusions", "self, exclusions", [](py::handle self, py::handle exclusions) {
            vorl::steps::apply_exclusions_with_children(self, exclusions, self.attr(VP_STR("body")));
        });
    // Both parts must add their members before build() creates the class.
    add_wiring_members(step);
    add_evaluation_members(step);
    step.def("_get_base_diagram", "self", base_diagram);
    // release() gives up ownership without dropping the reference, so the class outlives this
    // builder. execute compares against this handle to see whether a member was replaced, so it
    // must be set before a step runs.
    while_do_class = step.build().release();
}
