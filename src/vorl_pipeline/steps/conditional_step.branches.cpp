// ConditionalStep members: what its branch values hold (their steps, entry points, last steps, written keys)
// and how exclusions change them.
#include "vorl_pipeline/steps/conditional_step.parts.hpp"

namespace vorl::steps::conditional {
namespace {

// Unites the step's own keys with those of each step in its branches that is not excluded. The
// result is either the whole set or None, so a caller must test for None before iterating.
py::object output_state_keys(py::handle self) {
    py::set keys = own_output_state_keys(self);
    for (py::handle branch : self.attr(VP_STR("branches")).attr("values")()) {
        for (py::handle step : branch_steps(branch)) {
            // branch_steps hands out a list without checking its items, so anything that is no
            // step is passed over here before its attributes are read.
            if (!is_step(step) || vp::truthy(step.attr(VP_STR("is_excluded")))) {
                continue;
            }
            py::object written = step.attr(VP_STR("output_state_keys"));
            // One unknown set makes the whole union unknown: the keys gathered so far are dropped,
            // as a partial set would look complete.
            if (written.is_none()) {
                return py::none();
            }
            for (py::handle key : written) {
                keys.add(key);
            }
        }
    }
    return keys;
}

// Gives a name, not a step: that of the first step in list order that is not excluded. For [A, B]
// with A excluded it is B's name. An excluded lone step, a list with nothing left and a value of
// another kind all give None.
py::object branch_entry_point(py::handle branch) {
    if (is_step(branch)) {
        return vp::truthy(branch.attr(VP_STR("is_excluded"))) ? py::object(py::none()) : branch.attr(VP_STR("name"));
    }
    if (!vp::truthy(is_step_list()(branch))) {
        return py::none();
    }
    for (py::handle step : branch) {
        if (!vp::truthy(step.attr(VP_STR("is_excluded")))) {
            return step.attr(VP_STR("name"));
        }
    }
    return py::none();
}

// Looks only at the steps standing directly in the branches, in the order of the dict, and the
// first match wins. Steps nested inside those are not searched, while excluded ones are still
// found.
py::object step_by_name(py::handle self, py::handle name) {
    for (py::handle branch : self.attr(VP_STR("branches")).attr("values")()) {
        if (is_step(branch)) {
            if (py::object(branch.attr(VP_STR("name"))).equal(name)) {
                return py::reinterpret_borrow<py::object>(branch);
            }
        } else if (vp::truthy(is_step_list()(branch))) {
            for (py::handle step : branch) {
                if (py::object(step.attr(VP_STR("name"))).equal(name)) {
                    return py::reinterpret_borrow<py::object>(step);
                }
            }
        }
    }
    return py::none();
}

// Unlike branch_entry_point this gives the step itself. For [A, B] with B excluded the result is
// A.
py::object last_step(py::handle branch) {
    if (is_step(branch)) {
        return vp::truthy(branch.attr(VP_STR("is_excluded"))) ? py::object(py::none())
                                                               : py::reinterpret_borrow<py::object>(branch);
    }
    if (!PyList_Check(branch.ptr())) {
        return py::none();
    }
    py::list live = live_items(branch);
    return live.empty() ? py::object(py::none()) : py::object(live[live.size() - 1]);
}

// Works on a copy because the dict handed in may also be the one held as `_original_branches`.
// Excluding route "a" puts a step named "NoOp_a" under the same key; an unknown route leaves the
// copy as it was.
py::object exclude_branch(py::handle branches, py::handle branch_name) {
    py::object no_op = vp::Module::import("vorl_pipeline.steps._func").attr("no_op");
    py::dict replaced = copy_of(branches);
    if (contains(replaced, branch_name)) {
        replaced[branch_name] = no_op(py::str("NoOp_") + py::str(branch_name));
    }
    return replaced;
}

// A branch whose every step is excluded counts as excluded as a whole, so a route to it still goes on.
void apply_exclusions(py::handle cls, py::handle self, py::handle exclusions) {
    // The lookup starts from the defining class, not from the type of `self`; otherwise an
    // instance of a subclass would be led back to this very method.
    vp::super_of(cls, self).attr("apply_exclusions")(exclusions);
    py::object branches = self.attr(VP_STR("branches"));
    py::object updated = branches;
    py::list items(branches.attr("items")());
    for (py::handle item : items) {
        py::object branch = item[py::int_(1)];
        py::list steps = branch_steps(branch);
        // An empty list does not count as excluded: without the first test the loop below would
        // leave the flag true and turn the branch into a no-op.
        bool all_excluded = !steps.empty() && (is_step(branch) || vp::truthy(is_step_list()(branch)));
        for (py::handle step : steps) {
            all_excluded = all_excluded && vp::truthy(step.attr(VP_STR("is_excluded")));
        }
        if (all_excluded) {
            // Each replacement builds on the previous result, so when routes "a" and "b" both fall
            // away the second copy still holds NoOp_a. The call goes through `self`, which lets a
            // subclass override it.
            updated = self.attr(VP_STR("_exclude_branch"))(updated, item[py::int_(0)]);
        }
    }
    // The attribute is replaced, never edited in place, and only when some branch changed; the
    // dict under `_original_branches` keeps its entries.
    if (!updated.is(branches)) {
        self.attr(VP_STR("branches")) = updated;
    }
}

}  // namespace

// A list comes back as the branch's own object, not a copy, so callers must not change it.
py::list branch_steps(py::handle branch) {
    if (is_step(branch)) {
        return list_of({branch});
    }
    return PyList_Check(branch.ptr()) ? py::reinterpret_borrow<py::list>(branch) : py::list();
}

// The nodes at which a run enters the branch: usually one name, several when a parallel step comes
// first, and an empty list when no step is left to enter.
py::list branch_entry_nodes(py::handle branch) {
    py::object entry = branch_entry_point(branch);
    if (entry.is_none()) {
        return py::list();
    }
    // branch_entry_point gives only a name, so the step is looked up again to learn its type.
    py::object first;
    for (py::handle step : branch_steps(branch)) {
        if (!is_excluded_step(step)) {
            first = py::reinterpret_borrow<py::object>(step);
            break;
        }
    }
    if (vp::isinstance(first, VP_IMPORT("vorl_pipeline.steps.parallel_step", "ParallelStep"))) {
        return first.attr(VP_STR("_get_entry_nodes"))();
    }
    return list_of({entry});
}

// True for a list of steps with none left to run. A lone excluded step gives false, as it is not a
// list.
bool passes_through(py::handle branch) {
    return PyList_Check(branch.ptr()) && vp::truthy(is_step_list()(branch)) && live_items(branch).empty();
}

// A step named "pick" gives "pick__merge". Whatever refers to this name should get it here so that
// the spellings agree.
py::str join_name(py::handle self) { return py::str(self.attr(VP_STR("name"))) + py::str("__merge"); }

// Builds a new list in the original order, which last_step relies on when it takes the final item.
py::list live_items(py::handle branch) {
    py::list live;
    for (py::handle item : branch) {
        if (!is_excluded_step(item)) {
            live.append(item);
        }
    }
    return live;
}

// Must run before the builder's build(). The C++ helpers call one another directly, so overriding
// `_get_branch_entry_point` in Python does not change what branch_entry_nodes finds;
// `_exclude_branch` is the one reached through `self`.
void add_branch_members(vp::ClassBuilder &step) {
    step.def_property("output_state_keys", [](py::handle self) { return output_state_keys(self); },
                      {.doc = "The route key's state key and the keys the branch steps write; None when one of them "
                              "is opaque."})
        .def("apply_exclusions", "self, exclusions", vp::Captures{vp::defining_class()},
             [](py::handle cls, py::handle self, py::handle exclusions) { apply_exclusions(cls, self, exclusions); },
             {.doc = "Applies the exclusions; a branch left without steps runs as a no-op step."})
        .def("_get_branch_last_step", "self, branch", [](py::handle, py::handle branch) { return last_step(branch); })
        .def("_get_step_by_name", "self, name",
             [](py::handle self, py::handle name) { return step_by_name(self, name); })
        .def("_get_branch_entry_point", "self, branch",
             [](py::handle, py::handle branch) { return branch_entry_point(branch); })
        .def("_exclude_branch", "self, branches, branch_name",
             [](py::handle, py::handle branches, py::handle name) { return exclude_branch(branches, name); });
}

}  // namespace vorl::steps::conditional
