// ParallelStep: runs branches of steps at once, inside one node on isolated copies of the state
// (squashed) or as graph nodes of their own joined by a merger node (expanded). This file builds the class
// and holds its construction; the parts (parallel_step.<concern>.cpp) add the graph wiring, the squashed
// run, the copy plan and the diagram.
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/steps/fan_out.hpp"
#include "vorl_pipeline/steps/parallel_step.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/steps/step_types.hpp"

#include <string>

namespace vorl::steps::parallel {
namespace {

// Builds the ParallelStep class and checks what it is constructed with. The constructor runs both
// base initialisers, brings `copy_keys` and `branches` into one form, stores them on the instance
// and then validates the branches. Code that asks what a branch reads or writes goes through
// `counted_steps`, which treats a single step and a list alike and leaves out excluded steps. The
// module sets its refused step types before it builds the class, and validation looks them up
// there at each construction.
[[noreturn]] void raise_type_error(const std::string &message) {
    vp::raise(vorl::errors::type_error(), message);
}

// The steps of a branch: its items when it is a list of steps, else the branch itself as one item.
py::list branch_items(py::handle branch) {
    if (is_step_list(branch)) {
        return py::list(py::reinterpret_borrow<py::object>(branch));
    }
    py::list items;
    items.append(branch);
    return items;
}

// A new dict with the entries of `mapping`, in its order.
py::object copied(py::handle mapping) { return VP_IMPORT("builtins", "dict")(mapping); }

// ---- construction ------------------------------------------------------------------------------

py::object checked_copy_keys(py::handle copy_keys) {
    // None and an empty collection differ: None leaves the copy plan to be inferred from the
    // branches, while an empty set means that nothing is copied.
    if (copy_keys.is_none()) {
        return py::none();
    }
    // A string is itself iterable, so "abc" would otherwise pass as the three keys a, b and c.
    if (PyUnicode_Check(copy_keys.ptr()) || PyBytes_Check(copy_keys.ptr())) {
        raise_type_error("copy_keys must be a collection of strings, not a single string or bytes. Use a list, tuple, "
                         "or set of strings instead.");
    }
    py::list keys;
    try {
        // The items go into a list first because a generator can be read only once, and they are
        // needed twice: for the check of each item and for the frozen set.
        keys = py::list(py::reinterpret_borrow<py::object>(copy_keys));
    } catch (py::error_already_set &e) {
        // A TypeError is what Python raises for a value that cannot be iterated, and it becomes an
        // argument error. Other errors raised while the items are read go on unchanged.
        if (!e.matches(PyExc_TypeError)) {
            throw;
        }
        vorl::arguments::refuse(vorl::errors::type_error(), "copy_keys", "a collection of strings or None", copy_keys);
    }
    for (py::handle key : keys) {
        vorl::arguments::check_string_item("copy_keys items", key);
    }
    return frozen(keys);
}

// A list gets its positions as names, in order: [a, b] becomes {"0": a, "1": b}, with strings as
// keys. A dict is copied, so entries the caller adds or removes later do not reach the step; the
// branch objects themselves stay shared. Any other type raises.
py::object normalized_branches(py::handle branches) {
    if (PyDict_Check(branches.ptr())) {
        return copied(branches);
    }
    if (PyList_Check(branches.ptr())) {
        py::dict named;
        size_t position = 0;
        for (py::handle branch : branches) {
            named[py::str(std::to_string(position++))] = branch;
        }
        return named;
    }
    raise_type_error("branches must be either list or dict, got a different type. Pass a list or a dict and retry.");
}

void init(vp::Args &a) {
    py::object self = a["self"];
    VP_IMPORT("vorl_pipeline.steps.branching_step", "BranchingStep")
        .attr("__init__")(self, py::arg("name") = a["name"], py::arg("retry_config") = a["retry_config"],
                          py::arg("error_handler") = a["error_handler"], py::arg("cache") = a["cache"]);
    // An explicit `input_map` wins; `input_states` is used only when the map is None.
    py::object input_map = a["input_map"].is_none() ? vorl::steps::identity_input_map(a["input_states"]) : a["input_map"];
    VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin").attr("__init__")(self, input_map);
    self.attr(VP_STR("squash")) = a["squash"];
    self.attr(VP_STR("copy_keys")) = checked_copy_keys(a["copy_keys"]);
    self.attr(VP_STR("_max_concurrency")) = vorl::steps::checked_max_concurrency(a["max_concurrency"]);
    py::object branches = normalized_branches(a["branches"]);
    // The branches must be on the instance before the validation below, which reads them from
    // `self` and takes no argument.
    self.attr(VP_STR("branches")) = branches;
    // A separate dict, so replacing or removing an entry in `branches` leaves this one as it was
    // constructed. Both hold the same branch objects.
    self.attr(VP_STR("_original_branches")) = copied(branches);
    // This comes before the check of each branch, so a refused step type is reported first.
    self.attr(VP_STR("_validate_no_non_parallelizable_steps"))();
    const std::string owner = vorl::steps::branch_owner(self);
    for (auto [branch_name, branch] : py::reinterpret_borrow<py::dict>(branches)) {
        vorl::steps::check_branch(owner, branch_name, branch);
    }
}

// One opaque step makes the whole answer None, since a partial set would pass for a complete one.
// The keys are gathered anew at each access, so a change to `branches` or to a step's exclusion
// shows at once.
py::object output_state_keys(py::handle self) {
    py::set keys;
    for (py::handle branch : self.attr(VP_STR("branches")).attr("values")()) {
        for (py::handle step : counted_steps(branch)) {
            py::object written = step.attr(VP_STR("output_state_keys"));
            if (written.is_none()) {
                return py::none();
            }
            keys.attr("update")(written);
        }
    }
    return keys;
}

void validate_no_non_parallelizable_steps(py::handle self) {
    // Read from the module at call time, so a changed NON_PARALLELIZABLE_STEPS holds for steps
    // constructed or validated afterwards.
    py::object refused_types = VP_MODULE_OBJ("vorl_pipeline.steps.parallel_step").attr("NON_PARALLELIZABLE_STEPS");
    py::list found = VP_IMPORT("vorl_pipeline.utils.graph", "check_non_parallelizable_steps")(
        self.attr(VP_STR("branches")), refused_types);
    if (found.empty()) {
        return;
    }
    py::list type_names;
    for (py::handle refused : refused_types) {
        type_names.append(refused.attr("__name__"));
    }
    vp::raise(VP_IMPORT("vorl_pipeline.utils.error_handling", "ValidationError"),
              "Non-parallelizable step(s) " + vp::str_text(py::str(", ").attr("join")(found)) +
                  " are not allowed in parallel branches. Steps of type " +
                  vp::str_text(py::str(", ").attr("join")(type_names)) +
                  " perform operations that cannot be safely executed in parallel. Consider using conditional steps "
                  "(if_else, switch, toggle) or restructuring your pipeline.");
}

// Works on a copy, so the mapping passed in keeps its entry. The default given to `pop` makes an
// unknown name yield an unchanged copy instead of a KeyError.
py::object exclude_branch(py::handle branches, py::handle branch_name) {
    py::object remaining = copied(branches);
    remaining.attr("pop")(branch_name, py::none());
    return remaining;
}

}  // namespace

// Items that are not steps are skipped without an error, as are excluded ones, so neither adds to
// the keys a branch reads or writes. The list keeps the branch's order and may be empty.
py::list counted_steps(py::handle branch) {
    py::list counted;
    for (py::handle item : branch_items(branch)) {
        if (is_step(item) && !is_excluded(item)) {
            counted.append(item);
        }
    }
    return counted;
}

}  // namespace vorl::steps::parallel

VP_MODULE("vorl_pipeline.steps.parallel_step", false) {
    using namespace vorl::steps::parallel;
    module.doc() = "The step that runs branches of steps at once.";
    py::list refused;
    // The goto step may be absent from a build; the tuple of refused types is then empty.
    py::object goto_step = vp::import_if_built("vorl_pipeline.steps.goto_step", "GoToStep");
    if (!goto_step.is_none()) {
        refused.append(goto_step);
    }
    module.attr("NON_PARALLELIZABLE_STEPS") = py::tuple(refused);

    const vp::TypeNames types = vorl::steps::step_types();

    // BranchingStep comes first among the bases, so its member is found where both bases define
    // the same name.
    vp::ClassBuilder step(module, "ParallelStep",
                          py::make_tuple(VP_IMPORT("vorl_pipeline.steps.branching_step", "BranchingStep"),
                                         VP_IMPORT("vorl_pipeline.utils.has_inputs_mixin", "HasInputsMixin")));
    step.doc("Runs its branches (each one step or a list of steps) at once. Squashed, one node runs them all on "
             "their own copies of the state, at most `max_concurrency` at a time, and merges their updates in branch "
             "order; expanded, every branch step is a graph node and the branches meet in a merger node.")
        .annotate("squash", "bool")
        .annotate("copy_keys", "frozenset[str] | None")
        .def("__init__",
             vorl::steps::constructor_signature("self, name, branches, input_states=None, squash=True, input_map=None, "
                                                "retry_config=None, error_handler=None, cache=None, copy_keys=None, "
                                                "max_concurrency=None")
                 .annotate("branches", types("Sequence[PipelineSteps] | Mapping[str, PipelineSteps]"))
                 .annotate("input_states", types("InputKeys | None"))
                 .annotate("squash", types("bool"))
                 .annotate("copy_keys", types("Iterable[str] | None"))
                 .annotate("max_concurrency", types("int | None")),
             init)
        .def_property("output_state_keys", output_state_keys,
                      {.doc = "The keys the included branch steps write; None when one of them is opaque."})
        .def("_validate_no_non_parallelizable_steps", "self", validate_no_non_parallelizable_steps)
        .def("_exclude_branch", "self, branches, branch_name",
             [](py::handle self, py::handle branches, py::handle branch_name) {
                 return exclude_branch(branches, branch_name);
             });
    // The parts add their members to this same builder, so they have to run before `build`.
    add_graph_members(module, step);
    add_execution_members(module, step);
    add_copy_plan_members(step);
    add_diagram_members(step);
    step.build();
}
