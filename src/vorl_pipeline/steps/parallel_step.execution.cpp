// ParallelStep members: the squashed run, every branch at once inside the step's node on its own state, in
// its turn to ask, at most `max_concurrency` at a time, and the merge of the branches' updates.
#include "vorl_pipeline/steps/asking_turn.hpp"
#include "vorl_pipeline/steps/fan_out.hpp"
#include "vorl_pipeline/steps/parallel_step.parts.hpp"
#include "vorl_pipeline/steps/step_support.hpp"
#include "vorl_pipeline/utils/step_execution.hpp"

namespace vorl::steps::parallel {
namespace {

using vp::Coro;

void validate_inputs(py::handle self, py::handle state, py::handle runtime) {
    try {
        vp::call_method(self, VP_STR("_validate_mapped_inputs"), state, runtime);
    } catch (py::error_already_set &e) {
        if (vp::is_control_flow(e.value())) {
            throw;
        }
        py::object context =
            vp::call_with_names(VP_IMPORT("vorl_pipeline.utils.error_handling", "create_error_context"),
                                VP_CACHED(py::make_tuple(VP_STR("branches_count"), VP_STR("squashed"))), e.value(),
                                name_of(self), py::str(vp::type_name(self)), state, py::str("state validation"),
                                py::int_(py::len(self.attr(VP_STR("branches")))), self.attr(VP_STR("squash")));
        vp::raise_from(VP_IMPORT("vorl_pipeline.utils.error_handling", "ValidationError"), vp::str_text(context),
                       e.value());
    }
}

// The coroutine that runs one branch on its own state, or None for a branch that does not run.
py::object branch_run(py::handle self, py::handle branch, py::handle projected, py::handle copy_plan,
                      py::handle branch_name, py::handle runtime, py::handle config) {
    py::object steps;
    if (is_step_list(branch)) {
        steps = counted_steps(branch);
        if (py::len(steps) == 0) {
            return py::none();
        }
    } else if (!is_step(branch) || is_excluded(branch)) {
        return py::none();
    }
    py::object input_keys = vp::call_method(self, VP_STR("_get_branch_input_keys"), branch);
    py::object branch_state =
        vp::call_method(self, VP_STR("_safe_deepcopy_state"),
                        vp::call_method(self, VP_STR("_project_state_for_branch"), projected, input_keys),
                        py::object(copy_plan[branch_name]));
    if (!steps) {
        steps = py::list();
        vp::call_method(steps, VP_STR("append"), branch);
    }
    return vp::call_method(self, VP_STR("_run_branch"), steps, branch_state, runtime, config);
}

// A branch run again from its start (it asked out of turn, asking_turn.hpp): a new state.
py::object branch_run_anew(vp::Args &a) {
    return branch_run(a["self"], a["branch"], a["projected"], a["copy_plan"], a["branch_name"], a["runtime"],
                      a["config"]);
}

// One branch's steps in order on its own state, stopping where a terminator ends the path: (the merged
// updates or None, whether the path ended).
Coro run_branch(py::object self, py::object steps, py::object state, py::object runtime, py::object config) {
    Coro running = vorl::direct_run::run_steps(steps, state, runtime, config);
    co_return co_await std::move(running);
}

// Every branch state is made before the first branch starts; a failure on the way closes the branch
// coroutines already made. Each branch runs in its turn to ask (asking_turn.hpp), from its start again when
// it asked out of turn (`run_anew`, _branch_run_anew), unless a branch before it stopped at a question.
py::list branch_runs(py::handle self, py::handle run_anew, py::handle projected, py::handle runtime, py::handle config,
                     py::handle asking_config, py::list &runs) {
    py::object copy_plan = vp::call_method(self, VP_STR("_resolve_copy_plan"), projected);
    py::object semaphore = vorl::steps::run_semaphore(self.attr(VP_STR("_max_concurrency")));
    py::object wrap = self.attr(VP_STR("_wrap_with_semaphore"));
    py::list wrapped;
    // the branches that run, in branch order
    py::object gathering = vorl::steps::new_gathering(asking_config, self.attr(VP_STR("name")));
    try {
        for (py::handle item : vp::call_method(self.attr(VP_STR("branches")), VP_STR("items"))) {
            py::object run =
                branch_run(self, item[py::int_(1)], projected, copy_plan, item[py::int_(0)], runtime, config);
            if (run.is_none()) {
                continue;
            }
            runs.append(run);
            py::object turn = vorl::steps::next_member_turn(gathering, item[py::int_(0)]);
            py::object again_args =
                py::make_tuple(self, item[py::int_(1)], projected, copy_plan, item[py::int_(0)], runtime, config);
            wrapped.append(vp::call(wrap,
                                    vorl::steps::run_in_turn(turn, py::none(), run,
                                                             py::reinterpret_borrow<py::object>(run_anew), again_args)
                                        .into_python(),
                                    semaphore));
        }
    } catch (py::error_already_set &e) {
        vp::HandlingScope handling(e.value());
        vorl::steps::close_coroutines(wrapped);
        vorl::steps::close_coroutines(runs);
        throw;
    }
    return wrapped;
}

// The branches' updates as one, in branch order: a key with a reducer folds them all, any other key takes
// the later branch's value. A branch that a terminator ended ends the step's path, as its own node would.
py::object merged_updates(py::handle self, py::handle outcomes) {
    py::dict merged;
    bool ended = false;
    for (py::handle outcome : outcomes) {
        py::object result = outcome[py::int_(0)];
        if (!result.is_none()) {
            vorl::direct_run::merge_update(merged, result);
        }
        ended = ended || vp::truthy(outcome[py::int_(1)]);
    }
    if (ended) {
        vorl::direct_run::end_path(self);
    }
    return merged.empty() ? py::object(py::none()) : py::object(merged);
}

// What the branches start from: the step's mapped inputs when it has an input map, else the state.
py::object branch_input(py::handle self, py::handle state, py::handle runtime) {
    return vp::truthy(self.attr(VP_STR("input_map"))) ? vp::call_method(self, VP_STR("_prepare_inputs"), state, runtime)
                                                      : vorl::steps::state_view(state);
}

// Runs every branch at once, each on its own state, and merges their updates in branch order (a later
// branch wins on a shared key). An expanded step only runs here when it is run directly, not as nodes.
Coro execute(py::object run_anew, py::object self, py::object state, py::object runtime, py::object config) {
    validate_inputs(self, state, runtime);
    vp::LocalList runs;
    vp::Local asking_config = vorl::steps::turn_keeping_config();
    vp::Coro gathering =
        vorl::steps::gather_members(asking_config, branch_runs(self, run_anew, branch_input(self, state, runtime),
                                                               runtime, config, asking_config, runs));
    vp::Local results;
    try {
        results = co_await std::move(gathering);
    } catch (py::error_already_set &) {
        vorl::steps::close_coroutines(runs);  // branches that never got their turn
        throw;
    }
    co_return merged_updates(self, results);
}

Coro wrap_with_semaphore(py::object self, py::object coro, py::object sem) {
    Coro bounded = vorl::steps::holding_permit(sem, coro);
    co_return co_await std::move(bounded);
}

}  // namespace

void add_execution_members(vp::Module module, vp::ClassBuilder &step) {
    py::object run_anew =
        vp::def(module, "_branch_run_anew", "self, branch, projected, copy_plan, branch_name, runtime, config",
                branch_run_anew, {.doc = "A squashed branch's run from its start again, after it asked out of turn."});
    step.def_async("execute", "self, state, runtime, config=None", vp::Captures{run_anew}, execute,
                   {.doc = "Runs the branches at once on their own states and returns their merged updates, or None."})
        .def_async("_run_branch", "self, steps, state, runtime, config", run_branch)
        .def_async("_wrap_with_semaphore", "self, coro, sem=None", wrap_with_semaphore);
}

}  // namespace vorl::steps::parallel
