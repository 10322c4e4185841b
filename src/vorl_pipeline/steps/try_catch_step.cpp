// TryCatchStep: runs a body of steps inside one node and, on a failure its catch filter matches,
// a fallback in the body's place. This file builds the class and holds its definition, structure and
// diagram; the parts (try_catch_step.<concern>.cpp) add the body's run and the fallback.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/child_steps.hpp"
#include "vorl_pipeline/steps/step_types.hpp"
#include "vorl_pipeline/steps/try_catch_step.parts.hpp"
#include "vorl_pipeline/utils/mermaid.hpp"

#include <string>

namespace vorl::steps::try_catch {
namespace {
using vp::Args;

const py::object &base_step() { return VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep"); }
const py::object &composite_step() { return VP_IMPORT("vorl_pipeline.steps.composite_step", "BaseCompositeStep"); }
using vorl::errors::type_error;

// A single step as a new one-element list; a list as it is.
py::list step_list(py::handle value) {
    // A list is returned as the same object, so the step and its caller share it and a later
    // change to it shows in both. A tuple is not a list: `(a, b)` becomes `[(a, b)]`, which
    // all_steps then rejects.
    if (PyList_Check(value.ptr())) {
        return py::reinterpret_borrow<py::list>(value);
    }
    py::list steps;
    steps.append(value);
    return steps;
}

// True for an empty list, which is why init tests the body for emptiness separately while an empty
// fallback passes.
bool all_steps(py::handle steps) {
    for (py::handle item : steps) {
        if (!vp::isinstance(item, base_step())) {
            return false;
        }
    }
    return true;
}

// The PyType_Check must come first, because the cast is valid for type objects alone. The bound is
// Exception, not BaseException, so KeyboardInterrupt, SystemExit and asyncio.CancelledError are
// refused as filter classes.
bool is_exception_class(py::handle value) {
    return PyType_Check(value.ptr()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(value.ptr()),
                                                         reinterpret_cast<PyTypeObject *>(PyExc_Exception));
}

// Checks body, fallback and catch in that order and stores the four attributes after the last
// check passes, so a rejected argument raises before any of them is set. The composite base's
// constructor has already run by then.
void init(Args &a) {
    py::handle self = a["self"];
    composite_step().attr("__init__")(self, py::arg("name") = a["name"], py::arg("retry_config") = a["retry_config"],
                                      py::arg("error_handler") = a["error_handler"], py::arg("cache") = a["cache"]);
    const py::object &body = a["body"];
    // Tested before step_list wraps the value: None would otherwise become `[None]` and get the
    // message about step instances, and an empty list would pass all_steps.
    if (!vp::truthy(body)) {
        vp::raise(type_error(), "TryCatchStep body cannot be empty. Pass at least one pipeline step and retry.");
    }
    py::list body_steps = step_list(body);
    if (!all_steps(body_steps)) {
        vp::raise(type_error(),
                  "TryCatchStep body must contain only pipeline step instances. Pass only pipeline steps and retry.");
    }
    const py::object &fallback = a["fallback"];
    // None becomes an empty list, so later code can loop over the attribute or test its truth
    // without a None case. With no fallback steps, _handle_fallback raises the caught exception
    // again.
    py::list fallback_steps = fallback.is_none() ? py::list() : step_list(fallback);
    if (!all_steps(fallback_steps)) {
        vp::raise(type_error(), "TryCatchStep fallback must contain only pipeline step instances. Pass only pipeline "
                                "steps and retry.");
    }
    const py::object &catch_filter = a["catch"];
    // The tuple check guards the unchecked PyTuple macros, and `valid_catch` in the loop condition
    // keeps them from running on anything else. For `(ValueError, 3)`, index 0 passes, index 1
    // clears the flag and the loop stops. A bare `ValueError` fails at once, since it is not a
    // tuple.
    bool valid_catch = PyTuple_Check(catch_filter.ptr()) && PyTuple_GET_SIZE(catch_filter.ptr()) > 0;
    for (size_t i = 0; valid_catch && i < static_cast<size_t>(PyTuple_GET_SIZE(catch_filter.ptr())); ++i) {
        valid_catch = is_exception_class(PyTuple_GET_ITEM(catch_filter.ptr(), i));
    }
    if (!valid_catch) {
        vp::raise(type_error(), "TryCatchStep 'catch' must be a non-empty tuple of Exception subclasses. Pass a tuple "
                                "of Exception subclasses and retry.");
    }
    self.attr(VP_STR("body")) = body_steps;
    self.attr(VP_STR("fallback")) = fallback_steps;
    // Kept as a tuple because _matches_catch_filter hands it whole to an isinstance test.
    self.attr(VP_STR("catch")) = catch_filter;
    self.attr(VP_STR("caught_exception_state")) = a["caught_exception_state"];
}

// Which path will run is not known ahead of a run, so the keys are gathered for both: the children
// passed on include body and fallback steps, and the caught-exception key is added whenever it is
// set, even though a successful body never writes it.
py::object output_state_keys(py::handle self) {
    py::set keys;
    py::object caught_key = self.attr(VP_STR("caught_exception_state"));
    if (vp::truthy(caught_key)) {
        keys.add(VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "_top_level_state_key")(caught_key));
    }
    return vorl::steps::with_child_output_keys(keys, self.attr(VP_STR("_get_child_steps"))());
}

// ---------------------------------------------------------------- structure

// A new list: the body steps, then the fallback steps.
py::object child_steps(py::handle self) {
    // Changing the returned list leaves `body` and `fallback` as they are, but the step objects in
    // it are the same ones, so changes made to a step through it reach the real child.
    py::list steps;
    for (const char *part : {"body", "fallback"}) {
        for (py::handle step : self.attr(part)) {
            steps.append(step);
        }
    }
    return steps;
}

// For a step named `load`, the node ids are made from `load_try` and `load_catch`. The Catch node
// and the dashed Exception edge appear only when there are fallback steps. The child steps are not
// drawn here.
py::object base_diagram(py::handle self) {
    namespace mermaid = vorl::mermaid;
    const std::string name = py::str(self.attr(VP_STR("name")));
    const std::string try_node = mermaid::made_node_id(self.ptr(), name + "_try");
    std::string text =
        mermaid::subgraph_line(self.ptr(), name, "TryCatchStep: " + name) + "\n    " + try_node + "([Try])\n";
    if (vp::truthy(self.attr(VP_STR("fallback")))) {
        const std::string catch_node = mermaid::made_node_id(self.ptr(), name + "_catch");
        text += "    " + catch_node + "([Catch])\n    " + try_node + " -. Exception .-> " + catch_node + "\n";
    }
    // Closes the block that subgraph_line opened, on both paths.
    return py::str(text + "end\n");
}

}  // namespace
}  // namespace vorl::steps::try_catch

VP_MODULE("vorl_pipeline.steps.try_catch_step", false) {
    using namespace vorl::steps::try_catch;
    module.doc() = "The step that runs a body of steps and, on a caught failure, a fallback instead.";
    const vp::TypeNames types = vorl::steps::step_types();
    vorl::steps::bind_step_list_types(module);
    vp::ClassBuilder step(module, "TryCatchStep", py::make_tuple(composite_step()));
    step.doc("Runs its body steps inline in one node; when they fail with an exception that the catch filter "
             "matches (also through its causes), runs the fallback steps on the state with the body's updates "
             "and, under `caught_exception_state`, the caught exception's text.")
        .annotate("body", vp::TypeNames{{"BasePipelineStep", base_step()}}("list[BasePipelineStep]"))
        .annotate("fallback", vp::TypeNames{{"BasePipelineStep", base_step()}}("list[BasePipelineStep]"))
        .annotate("catch", "tuple[type[Exception], ...]")
        .annotate("caught_exception_state", "str | None")
        .def("__init__",
             vorl::steps::constructor_signature("self, name, body, fallback=None, catch=(Exception,), "
                                                "caught_exception_state=None, retry_config=None, error_handler=None, "
                                                "cache=None")
                 .def("catch", py::make_tuple(py::handle(PyExc_Exception)))
                 .annotate("body", types("BasePipelineStep | list[_Steps]"))
                 .annotate("fallback", types("BasePipelineStep | list[_OtherSteps] | None"))
                 .annotate("catch", types("tuple[type[BaseException], ...]"))
                 .annotate("caught_exception_state", types("str | None")),
             init)
        .def_property("output_state_keys", output_state_keys);
    // The two helpers register `execute`, `_matches_catch_filter` and `_handle_fallback`.
    // `execute` looks the other two up on the instance by name, so these names must stay in step
    // across the parts.
    add_execution_members(step);
    add_fallback_members(step);
    // Adds no nodes and returns the endpoints it was given: the children run inside this step's
    // own `execute`, so giving them graph nodes as well would run them a second time.
    step.def(
            "_add_children_to_graph", "self, graph, previous_endpoints, retry_policy",
            [](py::handle, py::handle, const py::object &previous_endpoints, py::handle) { return previous_endpoints; })
        .def("apply_exclusions", "self, exclusions",
             [](py::handle self, py::handle exclusions) {
                 // Passes fallback steps along with body steps, so an exclusion can reach a child
                 // on either path.
                 vorl::steps::apply_exclusions_with_children(self, exclusions, self.attr(VP_STR("_get_child_steps"))());
             })
        .def("_get_child_steps", "self", child_steps)
        .def("_get_base_diagram", "self", base_diagram);
    step.build();
}
