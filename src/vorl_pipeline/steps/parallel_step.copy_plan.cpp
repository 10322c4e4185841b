// ParallelStep members: the copy plan (which state keys each branch gets a deep copy of) and the branch states.
#include "vorl_pipeline/steps/parallel_step.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"

namespace vorl::steps::parallel {
namespace {

// Decides which state values each branch gets as a deep copy and which it shares with the other
// branches. Explicit `copy_keys` apply alike to every branch; without them the plan is inferred
// from the keys the branches' counted steps declare to read and write. None stands for every key
// or for an unknown set, so it is tested before any set operation. A plan entry has the form
// `_safe_deepcopy_state` takes as its `copy_keys`.
py::object resolve_copy_plan(py::handle self, py::handle state) {
    py::object copy_keys = self.attr(VP_STR("copy_keys"));
    if (copy_keys.is_none()) {
        return self.attr(VP_STR("_infer_copy_keys_from_branches"))(state);
    }
    py::dict plan;
    for (py::handle branch_name : self.attr(VP_STR("branches"))) {
        plan[branch_name] = copy_keys;
    }
    return plan;
}

// Flattens the inferred plan into one set, the union over the branches. One branch that copies
// everything makes the whole answer None.
py::object resolve_copy_keys(py::handle self, py::handle state) {
    py::object copy_keys = self.attr(VP_STR("copy_keys"));
    if (!copy_keys.is_none()) {
        return copy_keys;
    }
    py::set resolved;
    for (py::handle keys : self.attr(VP_STR("_infer_copy_keys_from_branches"))(state).attr("values")()) {
        if (keys.is_none()) {
            return py::none();
        }
        resolved.attr("update")(keys);
    }
    return frozen(resolved);
}

// (keys read, keys written) by the counted steps of a branch. A step that declares no inputs may
// read any key: the branch's reads are then None. A step with opaque writes makes both None.
py::object collect_branch_state_keys(py::handle branch) {
    py::set reads, writes;
    bool reads_any = false;
    for (py::handle step : counted_steps(branch)) {
        py::object step_reads = step.attr(VP_STR("input_state_keys"));
        py::object step_writes = step.attr(VP_STR("output_state_keys"));
        if (step_writes.is_none()) {
            // The reads gathered so far are dropped: a branch with opaque writes copies every key,
            // whatever it reads.
            return py::make_tuple(py::none(), py::none());
        }
        if (step_reads.is_none()) {
            // The scan goes on, since the writes of later steps are still needed and a later
            // opaque step makes both results None.
            reads_any = true;
        } else {
            reads.attr("update")(step_reads);
        }
        writes.attr("update")(step_writes);
    }
    return py::make_tuple(reads_any ? py::object(py::none()) : py::object(reads), writes);
}

// A key is copied in every branch that reads it when any branch may write it; a branch that declares no
// inputs reads every key, and a branch whose writes are opaque copies every key. Keys no branch may
// write are shared.
py::object infer_copy_keys_from_branches(py::handle self, py::handle state) {
    // Iterating the state yields its keys. Intersecting with this set keeps declared keys that the
    // state lacks out of the plan.
    py::set state_keys(py::reinterpret_borrow<py::object>(state));
    py::list collected;
    py::set possible_writes;
    bool opaque_writes = false;
    // Two passes are needed: a write in the last branch can force a copy in the first, so all
    // writes are gathered before any entry is settled.
    for (py::handle item : self.attr(VP_STR("branches")).attr("items")()) {
        py::tuple keys = self.attr(VP_STR("_collect_branch_state_keys"))(item[py::int_(1)]);
        if (keys[1].is_none()) {
            opaque_writes = true;
        } else {
            possible_writes.attr("update")(keys[1]);
        }
        collected.append(py::make_tuple(item[py::int_(0)], keys[0], keys[1]));
    }
    py::dict plan;
    for (py::handle entry : collected) {
        py::object reads = entry[py::int_(1)];
        if (entry[py::int_(2)].is_none()) {
            plan[entry[py::int_(0)]] = py::none();
            continue;
        }
        if (reads.is_none()) {
            reads = state_keys;
        }
        // With state keys a, b, c, let X read a, b and write c, and Y read c and write a. The
        // possible writes are {a, c}, so X copies {a}, Y copies {c} and b is shared. Were a third
        // branch opaque, X would copy both a and b.
        py::object candidates = opaque_writes ? reads : reads.attr("intersection")(possible_writes);
        plan[entry[py::int_(0)]] = frozen(state_keys.attr("intersection")(candidates));
    }
    return plan;
}

// The union of the declared reads, or None as soon as one step declares none;
// `_project_state_for_branch` then passes the whole state. Writes play no part here.
py::object get_branch_input_keys(py::handle branch) {
    py::set keys;
    for (py::handle step : counted_steps(branch)) {
        py::object reads = step.attr(VP_STR("input_state_keys"));
        if (reads.is_none()) {
            return py::none();
        }
        keys.attr("update")(reads);
    }
    return keys;
}

// With None the very same state object comes back, not a copy. Otherwise the result is a new dict
// holding the same value objects, and a wanted key the state lacks is left out without an error.
py::object project_state_for_branch(py::handle state, py::handle branch_input_keys) {
    if (branch_input_keys.is_none()) {
        return py::reinterpret_borrow<py::object>(state);
    }
    py::dict projected;
    for (py::handle item : state.attr("items")()) {
        if (vorl::steps::contains(branch_input_keys, item[py::int_(0)])) {
            projected[item[py::int_(0)]] = item[py::int_(1)];
        }
    }
    return projected;
}

// The dict is new for each call, so adding or replacing a key stays within the branch. In-place
// changes stay there only for copied values; an uncopied one is the same object in every branch.
py::object safe_deepcopy_state(py::handle state, py::handle copy_keys) {
    py::handle deepcopy = VP_IMPORT("vorl_pipeline.utils.copy", "safe_deepcopy");
    py::dict branch_state;
    for (py::handle item : state.attr("items")()) {
        py::object key = item[py::int_(0)];
        const bool copied = copy_keys.is_none() || vorl::steps::contains(copy_keys, key);
        branch_state[key] = copied ? deepcopy(item[py::int_(1)]) : py::object(item[py::int_(1)]);
    }
    return branch_state;
}

}  // namespace

void add_copy_plan_members(vp::ClassBuilder &step) {
    step.def("_resolve_copy_plan", "self, state", resolve_copy_plan)
        .def("_resolve_copy_keys", "self, state", resolve_copy_keys)
        .def("_infer_copy_keys_from_branches", "self, state", infer_copy_keys_from_branches)
        .def("_collect_branch_state_keys", "self, branch",
             [](py::handle self, py::handle branch) { return collect_branch_state_keys(branch); })
        .def("_safe_deepcopy_state", "self, state, copy_keys",
             [](py::handle self, py::handle state, py::handle copy_keys) {
                 return safe_deepcopy_state(state, copy_keys);
             })
        .def("_get_branch_input_keys", "self, branch",
             [](py::handle self, py::handle branch) { return get_branch_input_keys(branch); })
        .def("_project_state_for_branch", "self, state, branch_input_keys",
             [](py::handle self, py::handle state, py::handle keys) { return project_state_for_branch(state, keys); });
}

}  // namespace vorl::steps::parallel
