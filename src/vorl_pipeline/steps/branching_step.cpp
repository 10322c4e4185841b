// BranchingStep: the base of composite steps with named branches.
#include "native/bridge.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

namespace {
namespace py = pybind11;

// Calls `action(step)` for the one step of a branch or each step of a list branch.
template <typename Action>
void for_each_branch_step(py::handle branch, Action action) {
    // Only a list, or a subclass of it, is walked. Any other object, a tuple included, is handed
    // to the action whole as a single step.
    if (PyList_Check(branch.ptr())) {
        for (py::handle step : branch) {
            action(step);
        }
    } else {
        action(branch);
    }
}

// A new dict with the same entries in the same order.
py::object copy_mapping(py::handle mapping) { return VP_IMPORT("builtins", "dict")(mapping); }

// The order matters. Branches are first restored from the originals, so exclusions from an earlier
// call do not pile up. Whole branches are then excluded, and only the branches left by that
// receive the narrower set. The helpers are called through `self`, so a subclass's override takes
// effect.
void apply_exclusions(py::handle self, py::handle exclusions) {
    self.attr(VP_STR("is_excluded")) = exclusions.attr(VP_STR("is_excluded"))(self.attr(VP_STR("name")));
    // The copy is shallow: the dict is new, so the originals keep their entries, but the step
    // objects and branch lists inside it are shared.
    self.attr(VP_STR("branches")) = copy_mapping(self.attr(VP_STR("_original_branches")));
    self.attr(VP_STR("_apply_whole_branch_exclusions"))(exclusions);
    self.attr(VP_STR("_propagate_child_exclusions"))(exclusions);
}

void apply_whole_branch_exclusions(py::handle self, py::handle exclusions) {
    py::object is_excluded = exclusions.attr(VP_STR("is_excluded"));
    // A branch is addressed by the step's name, a dot and its own name. Branch "left" of step
    // "fanout" is looked up as "fanout.left".
    const std::string prefix = py::str(self.attr(VP_STR("name"))).cast<std::string>() + ".";
    py::object branches = self.attr(VP_STR("branches"));
    // Names are collected before anything is replaced, so the branches are not altered while they
    // are being walked.
    py::list excluded;  // in branch order, each name once
    for (py::handle branch_name : branches) {
        if (vp::truthy(is_excluded(py::str(prefix + py::str(branch_name).cast<std::string>())))) {
            excluded.append(branch_name);
        }
    }
    // With nothing to exclude, `_exclude_branch` is not even looked up, and the branches stay as
    // they were restored.
    if (excluded.empty()) {
        return;
    }
    py::object updated = copy_mapping(branches);
    py::object exclude_branch = self.attr(VP_STR("_exclude_branch"));
    for (py::handle branch_name : excluded) {
        // The check is made against the latest mapping, because an earlier `_exclude_branch` call
        // may have returned one without this name.
        if (vorl::steps::contains(updated, branch_name)) {
            // Each call's return value is the input of the next, so an override must return the
            // complete mapping and not just its change.
            updated = exclude_branch(updated, branch_name);
        }
    }
    self.attr(VP_STR("branches")) = updated;
}

void propagate_child_exclusions(py::handle self, py::handle exclusions) {
    // The set is narrowed twice, first by this step's name and then by the branch's. Steps in
    // "left" of "fanout" thus get the set scoped to that branch, and the steps of a list branch
    // all share it.
    py::object child_exclusions = exclusions.attr(VP_STR("get_child_exclusions"))(self.attr(VP_STR("name")));
    py::object scope = child_exclusions.attr(VP_STR("get_child_exclusions"));
    // The items are copied into a list first, so a child's `apply_exclusions` that touches the
    // branches cannot disturb this loop.
    py::list items(self.attr(VP_STR("branches")).attr("items")());
    for (py::handle item : items) {
        py::object branch_exclusions = scope(item[py::int_(0)]);
        for_each_branch_step(item[py::int_(1)],
                             [&](py::handle step) { step.attr(VP_STR("apply_exclusions"))(branch_exclusions); });
    }
}

// Flattens the current branches, not the originals, in branch order and then list order. After
// exclusions it reflects what `_exclude_branch` returned. A step placed in two branches is listed
// twice.
py::object get_child_steps(py::handle self) {
    py::list steps;
    for (py::handle branch : self.attr(VP_STR("branches")).attr("values")()) {
        for_each_branch_step(branch, [&](py::handle step) { steps.append(step); });
    }
    return steps;
}

}  // namespace

VP_MODULE("vorl_pipeline.steps.branching_step", false) {
    module.doc() = "The base of composite steps with named branches.";
    py::object composite = vp::Module::import("vorl_pipeline.steps.composite_step").attr("BaseCompositeStep");
    // The annotation is resolved with the real step class, so that class has to be importable when
    // this module loads.
    py::object branches_type =
        vp::TypeNames{{"BasePipelineStep", VP_IMPORT("vorl_pipeline.steps.pipeline_step", "BasePipelineStep")}}(
            "dict[str, BasePipelineStep | list[BasePipelineStep]]");
    vp::ClassBuilder branching(module, "BranchingStep", py::make_tuple(composite));
    // `_exclude_branch` is left abstract because how a branch is taken out depends on the
    // subclass. The other members work on `branches` and `_original_branches` alone, so both must
    // be set before any of them is called.
    branching
        .doc("Base of composite steps whose children are named branches, each one step or a list of steps. "
             "Subclasses set `branches` and `_original_branches` (a shallow copy) when they are constructed.")
        .annotate("branches", branches_type)
        .annotate("_original_branches", branches_type)
        .def("apply_exclusions", "self, exclusions", apply_exclusions,
             {.doc = "Restores the branches, excludes the named whole branches and passes the rest of the "
                     "set on to the steps of each branch."})
        .def("_apply_whole_branch_exclusions", "self, exclusions", apply_whole_branch_exclusions)
        .def("_propagate_child_exclusions", "self, exclusions", propagate_child_exclusions)
        .def("_exclude_branch", "self, branches, branch_name",
             vorl::steps::not_implemented<py::handle, py::handle, py::handle>, {.abstract = true})
        .def("_get_child_steps", "self", get_child_steps);
    branching.build();
}
