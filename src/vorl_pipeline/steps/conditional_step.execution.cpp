// ConditionalStep members: a run of the step, in the graph (a jump to the chosen branch) or direct (the branch
// run inline).
#include "vorl_pipeline/exceptions.hpp"
#include "vorl_pipeline/observability/tracing.hpp"
#include "vorl_pipeline/steps/conditional_step.parts.hpp"
#include "vorl_pipeline/steps/step_failure.hpp"
#include "vorl_pipeline/utils/redaction.hpp"
#include "vorl_pipeline/utils/step_execution.hpp"

namespace vorl::steps::conditional {
namespace {

using vp::Coro;

// Records the branches and the chosen route on the evaluation span, and marks it successful; a span that
// records nothing is left alone.
void record_route(py::handle self, py::handle span, py::handle route) {
    if (!vp::truthy(vp::call_method(span, VP_STR("is_recording")))) {
        return;
    }
    // Keys need not be strings but the join does, so each is converted: branches True and False
    // are recorded as "True,False".
    py::list keys;
    for (py::handle key : self.attr(VP_STR("branches"))) {
        keys.append(py::str(key));
    }
    vp::call_method(span, VP_STR("set_attribute"), py::str("vorl.condition.branches"),
                    vp::call_method(py::str(","), VP_STR("join"), keys));
    py::dict attributes;
    attributes["result"] = py::str(route);
    vp::call_method_with_names(
        span, VP_STR("add_event"), VP_CACHED(py::make_tuple(VP_STR("attributes"))),
        VP_IMPORT("vorl_pipeline.observability.tracing", "SpanEvents").attr("CONDITION_EVALUATED"), attributes);
    vp::call_method(span, VP_STR("set_status"),
                    vp::call(vorl::tracing::trace_api(VP_STR("Status")),
                             vorl::tracing::trace_api(VP_STR("StatusCode")).attr(VP_STR("OK"))));
}

// A step named "triage" gives "pipeline.step.triage.condition_evaluation".
py::str evaluation_span_name(py::handle self) {
    return py::str("pipeline.step." + vp::safe_str(self.attr(VP_STR("name"))) + ".condition_evaluation");
}

// select_path under the step's condition-evaluation span; an evaluation failure gives the default
// route, while cancellations and the graph's interrupts leave the step.
Coro evaluate_route(py::object self, py::object state, py::object runtime) {
    // The lambda captures by reference. What it refers to are this coroutine's own parameters,
    // which stay alive in its frame because the evaluation is awaited below before the frame ends.
    Coro evaluation =
        vorl::tracing::in_current_span(evaluation_span_name(self), py::none(), [&](py::object span) -> Coro {
            try {
                py::object selecting = vp::call_method(self, VP_STR("select_path"), state, runtime);
                vp::Local route = co_await selecting;
                record_route(self, span, route);
                co_return route;
            } catch (py::error_already_set &e) {
                py::object error = e.value();
                // Swallowing these would turn a cancelled run or a pause requested by the graph
                // into an ordinary jump to the default branch.
                if (vorl::steps::is_cancellation(error) || vp::is_control_flow(error)) {
                    throw;
                }
                warn(self, "Error during condition evaluation for step " + quoted(self.attr(VP_STR("name"))) + ": " +
                               vorl::redaction::redacted_text(error) + ". Returning " + quoted(default_branch()) +
                               " as logical route.");
                // The error does not leave the lambda, so the span would not learn of it unless it
                // is recorded here.
                vp::call(VP_IMPORT("vorl_pipeline.observability.tracing", "set_span_error"), span, error,
                         VP_IMPORT("vorl_pipeline.observability.tracing", "ErrorCategory").attr("GENERIC"));
            }
            // Reached only after a handled failure. Whether the step can go on is settled by
            // choose_branch, which raises when there is no default branch.
            co_return py::reinterpret_borrow<py::object>(default_branch());
        });
    co_return co_await std::move(evaluation);
}

// The effective route is the key the branch was actually found under. After a fallback it is the
// default key rather than the requested route, and this is the value written to the output state.
struct Choice {
    py::object branch;  // null: no branch under the route nor under the default key
    py::object effective_route;
};

// A key whose value is None counts as missing: with {"a": None, "__default__": s}, route "a"
// yields s and the effective route "__default__". An empty list is not None, so it is a valid
// choice that runs no step.
Choice choose_branch(py::handle self, py::handle route) {
    py::object branches = self.attr(VP_STR("branches"));
    py::object branch = vp::call_method(branches, VP_STR("get"), route);
    if (!branch.is_none()) {
        return {branch, py::reinterpret_borrow<py::object>(route)};
    }
    if (contains(branches, default_branch())) {
        py::object fallback = branches[default_branch()];
        if (!fallback.is_none()) {
            return {fallback, py::reinterpret_borrow<py::object>(default_branch())};
        }
    }
    // Neither the route nor the default key gave a branch. The keys are listed as text so that the
    // error names the routes that exist.
    py::list valid;
    for (py::handle key : branches) {
        valid.append(py::str(key));
    }
    vp::raise(vorl::errors::value_error(), "Route " + quoted(route) + " of step " + quoted(self.attr(VP_STR("name"))) +
                                               " has no branch and the step has no default branch. Valid routes: " +
                                               vorl::steps::quoted_list(valid) + ". Add a branch for this route or a " +
                                               quoted(default_branch()) + " branch and retry.");
}

// Runs none of the branch's steps itself: it returns a Command, and the graph then runs the nodes
// it names. Those names must match the nodes that add_children_to_graph put into the graph.
Coro execute(py::object self, py::object state, py::object runtime, py::object config) {
    Coro evaluation = evaluate_route(self, vorl::steps::state_view(state), runtime);
    py::object route = co_await std::move(evaluation);
    Choice choice = choose_branch(self, route);
    py::list entries = vp::truthy(choice.branch) ? branch_entry_nodes(choice.branch) : py::list();
    // One entry is passed as a bare name and several as a list; goto accepts both forms.
    py::object target = entries.size() == 1 ? py::object(entries[0]) : py::object(entries);
    // A branch that runs no step has no node to jump to, so the run goes on at the join node.
    // add_children_to_graph creates that node whenever some route passes through, even if there
    // are fewer than two branch ends.
    if (entries.empty() && passes_through(choice.branch)) {
        target = join_name(self);
    } else if (entries.empty()) {
        warn(self, "No valid branch entry point found for logical route " + quoted(choice.effective_route) +
                       " in step " + quoted(self.attr(VP_STR("name"))) + ". Routing to END.");
        // With neither an entry nor a pass-through, the graph run is sent to its end after a
        // warning instead of failing.
        target = VP_IMPORT("langgraph.graph", "END");
    }
    py::object output_state = self.attr(VP_STR("output_state"));
    // Without an output state the update stays None, so the Command only jumps and writes nothing.
    py::object update = py::none();
    if (vp::truthy(output_state)) {
        py::dict written;
        written[output_state] = choice.effective_route;
        update = written;
    }
    co_return vp::call_with_names(VP_IMPORT("langgraph.types", "Command"),
                                  VP_CACHED(py::make_tuple(VP_STR("update"), VP_STR("goto"))), update, target);
}

// Runs the chosen branch inline; a terminator that ends it ends this step's path as well.
Coro execute_direct(py::object self, py::object state, py::object runtime, py::object config) {
    Coro evaluation = evaluate_route(self, state, runtime);
    // These outlive the inner block, while the route and the Choice are released at its end,
    // before the possibly long run of the branch.
    vp::Local branch, effective_route;
    {
        py::object route = co_await std::move(evaluation);
        Choice choice = choose_branch(self, route);
        branch = choice.branch;
        effective_route = choice.effective_route;
    }
    vp::Local output_state = self.attr(VP_STR("output_state"));
    const bool writes_route = vp::truthy(output_state);
    if (writes_route) {
        // The route goes into a copy, so the caller's state is left as it was while the branch's
        // steps can already read the route under the output key.
        py::dict routed = copy_of(vorl::steps::state_view(state));
        routed[output_state] = effective_route;
        state = routed;
    }
    vp::Local result = py::none();
    bool ended = false;
    if (is_step(branch)) {
        // An excluded step is not run: the result stays None and the path is not ended.
        if (!is_excluded_step(branch)) {
            Coro running = vorl::direct_run::run_step(branch, state, runtime, config);
            py::object done = co_await std::move(running);
            // The outcome is a pair: the updates first, then a flag telling whether a terminator
            // ended the path.
            py::tuple outcome(done);
            result = outcome[0];
            ended = vp::truthy(outcome[1]);
        }
    } else {
        // A list branch runs only its live items and gets its own copy of the state, apart from
        // the one held here.
        Coro running =
            vorl::direct_run::run_steps(live_items(branch), copy_of(vorl::steps::state_view(state)), runtime, config);
        py::object done = co_await std::move(running);
        py::tuple outcome(done);
        result = outcome[0];
        ended = vp::truthy(outcome[1]);
    }
    if (ended) {
        vorl::direct_run::end_path(self);
    }
    // With no route to record, the branch's result is handed back as it is, which may be None.
    if (!writes_route) {
        co_return result;
    }
    // The route goes in first, so an update from the branch under the same key wins: output key
    // "route" with effective route "a" and a result {"route": "b", "x": 1} returns {"route": "b",
    // "x": 1}. If the result is None, the route alone is returned.
    py::dict combined;
    combined[output_state] = effective_route;
    if (!result.is_none()) {
        vp::call_method(combined, VP_STR("update"), result);
    }
    co_return combined;
}

}  // namespace

void add_execution_members(vp::ClassBuilder &step) {
    step.def_async("execute", "self, state, runtime, config=None", execute,
                   {.doc = "Evaluates the conditions and returns the Command that writes the route and jumps to "
                           "the chosen branch."})
        .def_async("execute_direct", "self, state, runtime, config=None", execute_direct,
                   {.doc = "Evaluates the conditions and runs the chosen branch inline; returns the route and the "
                           "branch's updates."});
}

}  // namespace vorl::steps::conditional
