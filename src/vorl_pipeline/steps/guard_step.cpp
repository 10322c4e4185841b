// GuardStep: a conditional step that goes on only while its condition holds.
#include "native/bridge.hpp"
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/step_types.hpp"
#include "vorl_pipeline/utils/argument_checks.hpp"

namespace {
namespace py = pybind11;
using vp::Args;

constexpr const char *kModule = "vorl_pipeline.steps.guard_step";

const py::object &terminator_class() { return VP_IMPORT("vorl_pipeline.steps.terminator_step", "TerminatorStep"); }

// The failure branch as a new list of steps that ends in a terminator step.
py::object ensure_terminator(py::handle name, py::handle branch) {
    // Starts empty, so each path below fills a list that belongs to this call, and the guard never
    // shares it with its caller.
    py::list failure;
    // Only a real list is read as several steps. Any other value except None, a tuple included,
    // becomes the single entry of the new list.
    if (PyList_Check(branch.ptr())) {
        if (!vp::truthy(VP_IMPORT("vorl_pipeline.utils.step_execution", "is_step_list")(branch))) {
            vp::raise(vorl::errors::type_error(),
                      "GuardStep failure_branch must contain only pipeline step instances. Pass only pipeline steps "
                      "and retry.");
        }
        // Copying matters because a terminator may be appended below; without the copy it would
        // show up in the list the caller passed in.
        failure = py::reinterpret_steal<py::list>(PySequence_List(branch.ptr()));
        // A null result means the copy failed with a Python error already set, which is passed on
        // as it is.
        if (!failure) {
            throw py::error_already_set();
        }
    } else if (!branch.is_none()) {
        failure.append(branch);
    }
    // The empty test must come first, since size minus one has no valid index in an empty list.
    // Only the last entry counts: for a guard named "check", None gives [check_terminator], [a, b]
    // gives [a, b, check_terminator], and a list already ending in a terminator step gains
    // nothing.
    if (failure.empty() || !vp::isinstance(failure[failure.size() - 1], terminator_class())) {
        failure.append(terminator_class()(py::str(name) + py::str("_terminator")));
    }
    return failure;
}

// A condition result holds unless it is false by the truth test or the text "false" in any letter case.
bool holds(py::handle result) {
    // Non-empty text is true in Python, so a condition that answers "False" would pass the truth
    // test. Lowering the case catches "False" and "FALSE" too, while other non-empty text such as
    // "no" or "0" still holds, and empty text fails in the return below.
    if (PyUnicode_Check(result.ptr())) {
        py::object text = py::reinterpret_borrow<py::str>(result).attr("lower")();
        if (text.equal(py::str("false"))) {
            return false;
        }
    }
    return vp::truthy(result);
}

// Stops at the first result that does not hold: True, "False", 1 gives "failure" at the second
// item. With no results the loop never runs and the answer is "success". Both strings must match
// the branch keys set in init.
py::object guard_route(py::handle results) {
    for (py::handle result : results) {
        if (!holds(result)) {
            return py::str("failure");
        }
    }
    return py::str("success");
}

// The aggregator arrives through the capture made at module setup, ahead of the call's own
// arguments, so guards share one routing function.
void init(py::handle aggregator, Args &a) {
    py::object self = a["self"];
    vorl::arguments::check_name("name", a["name"]);  // the terminator is named after it
    // Called through self rather than directly, so a subclass that replaces _ensure_terminator
    // decides how its failure branch ends.
    py::object failure = self.attr("_ensure_terminator")(a["name"], a["failure_branch"]);
    py::dict branches;
    branches["success"] = a["success_branch"];
    branches["failure"] = failure;
    // The default key holds the same list object as "failure", so a route that falls to the
    // default runs the failure steps and reaches the same terminator.
    branches[VP_IMPORT("vorl_pipeline.steps.conditional_step", "DEFAULT_BRANCH")] = failure;
    VP_IMPORT("vorl_pipeline.steps.conditional_step", "ConditionalStep")
        .attr("__init__")(self, py::arg("name") = a["name"], py::arg("condition") = a["condition"],
                          py::arg("branches") = branches,
                          py::arg("condition_aggregator") = aggregator,
                          py::arg("output_state") = a["output_state"], py::arg("input_map") = a["input_map"],
                          py::arg("retry_config") = a["retry_config"], py::arg("error_handler") = a["error_handler"],
                          py::arg("cache") = a["cache"]);
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.guard_step", false) {
    module.doc() = "The step that lets a run go on only while its condition holds.";
    py::object aggregator = vp::make_function("guard_route", "guard_route", kModule, "results",
                                              [](py::handle results) { return guard_route(results); },
                                              {.doc = "'success' when every condition result holds (true, and not the text 'false'), else 'failure'."});
    py::object conditional = vp::Module::import("vorl_pipeline.steps.conditional_step").attr("ConditionalStep");
    const vp::TypeNames types = vorl::steps::step_types();
    vorl::steps::bind_step_list_types(module);
    vp::ClassBuilder step(module, "GuardStep", py::make_tuple(conditional));
    step.doc("Runs the success branch and goes on when every condition result is true; otherwise runs the failure "
             "branch, which always ends in a terminator step, and the run ends there.")
        .def("__init__",
             vorl::steps::constructor_signature("self, name, condition, success_branch, failure_branch=None, "
                                                "output_state=None, input_map=None, retry_config=None, "
                                                "error_handler=None, cache=None")
                 .annotate("condition", types("Condition | list[Condition]"))
                 .annotate("success_branch", types("BasePipelineStep | list[_Steps]"))
                 .annotate("failure_branch", types("BasePipelineStep | list[_OtherSteps] | None"))
                 .annotate("output_state", types("str | None")),
             vp::Captures{aggregator}, init)
        .def_staticmethod("_ensure_terminator", "name, branch",
                          [](py::handle name, py::handle branch) { return ensure_terminator(name, branch); },
                          {.doc = "The failure branch as a new list of steps ending in a terminator step (one named "
                                  "after the guard is added when it has none)."});
    step.build();
}
